/* SPDX-License-Identifier: MIT */
// Tests against the module service: a service of their own on a socket in a
// fresh temporary folder, and programs run against it through the
// forwarding shim.  The service gets SIGTERM when its owner goes out of
// scope, and stops by itself when the test process dies (--exit-with-fd: it
// holds the reading end of a pipe whose writing end only the test process
// has), so it is torn down also when a test fails or crashes.
//
// Paths come from the build: SVC_DAEMON, SVC_SHIM, and SVC_EMULATOR (the
// emulator command of a cross build, words separated by '|', or empty).
#pragma once

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace svc_test {

inline std::vector<std::string> emulator()
{
    std::vector<std::string> words;
    std::stringstream ss(SVC_EMULATOR);
    for (std::string w; std::getline(ss, w, '|');)
        if (!w.empty())
            words.push_back(w);
    return words;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A fresh folder, removed with everything in it.
class temp_dir {
public:
    temp_dir()
    {
        char tmpl[] = "/tmp/xpon_igmp_svc.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        path_ = tmpl;
    }
    ~temp_dir()
    {
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p), 0; }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts argv with posix_spawn (qemu-user runs fork badly for some guests):
// stdout and stderr to the files given (inherited when empty), env added to
// this process's environment, and keep[i] (if any) as descriptor 3 + i.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out, const std::string& err, const std::vector<int>& keep = {})
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; e++) {
        std::string v = *e;
        bool replaced = false;
        for (const std::string& add : env)
            replaced = replaced || v.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
        if (!replaced)
            vars.push_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    for (size_t i = 0; i < keep.size(); i++)
        posix_spawn_file_actions_adddup2(&fa, keep[i], static_cast<int>(3 + i));
    fflush(stdout);
    fflush(stderr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Whether fork works where the tests run: qemu-user hangs in the child of
// an i386 guest's fork.
inline bool fork_works()
{
    for (const std::string& w : emulator())
        if (w.find("qemu-i386") != std::string::npos)
            return false;
    return true;
}

inline int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// argv under the build's emulator; with the shim preloaded when preload.
inline std::vector<std::string> command(const std::vector<std::string>& argv, bool preload)
{
    std::vector<std::string> cmd = emulator();
    if (preload && !cmd.empty()) {
        cmd.push_back("-E");
        cmd.push_back(std::string("LD_PRELOAD=") + SVC_SHIM);
    }
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

inline std::vector<std::string> client_env(const std::string& socket, bool preload)
{
    std::vector<std::string> env = {"XPON_IGMP_SOCKET=" + socket, "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (preload && emulator().empty())
        env.push_back(std::string("LD_PRELOAD=") + SVC_SHIM);
    return env;
}

// Starts a program against the service without waiting for it.
class running {
public:
    running(const temp_dir& dir, const std::vector<std::string>& argv, const std::string& socket,
            bool preload = true)
    {
        static int serial = 0;
        std::string tag = std::to_string(getpid()) + "." + std::to_string(serial++);
        out_ = dir.file("out." + tag);
        err_ = dir.file("err." + tag);
        pid_ = spawn(command(argv, preload), client_env(socket, preload), out_, err_);
    }
    result wait()
    {
        result r;
        r.status = wait_status(pid_);
        r.out = read_file(out_);
        r.err = read_file(err_);
        unlink(out_.c_str());
        unlink(err_.c_str());
        return r;
    }

private:
    pid_t pid_;
    std::string out_, err_;
};

// Runs a program against the service and waits for it.
inline result run(const temp_dir& dir, const std::vector<std::string>& argv, const std::string& socket,
                  bool preload = true)
{
    return running(dir, argv, socket, preload).wait();
}

// One xpon_igmpd on a socket of its own.
class service {
public:
    // Starts it and waits until it listens; started() tells whether it did.
    // An empty name leaves the socket to the service's default rule; env
    // is added to the service's environment; prefix (setpriv ..., say)
    // runs it; daemon is the program (a copy, say).
    explicit service(const temp_dir& dir, std::vector<std::string> extra = {}, const std::string& name = "svc.sock",
                     std::vector<std::string> env = {}, std::vector<std::string> prefix = {},
                     const std::string& daemon = SVC_DAEMON)
        : dir_(dir), socket_(name.empty() ? "" : dir.file(name)), log_(dir.file((name.empty() ? "svc" : name) + ".log"))
    {
        int ready[2], lifeline[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0)
            abort();
        lifeline_ = lifeline[1];
        std::vector<std::string> argv = {daemon};
        if (!socket_.empty())
            argv.insert(argv.end(), {"--socket", socket_});
        argv.insert(argv.end(), {"serve", "--ready-fd", "3", "--exit-with-fd", "4"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        std::vector<std::string> cmd = command(argv, false);
        cmd.insert(cmd.begin(), prefix.begin(), prefix.end());
        pid_ = spawn(cmd, env, "", log_, {ready[1], lifeline[0]});
        close(ready[1]);
        close(lifeline[0]);
        char line[16] = {};
        started_ = read(ready[0], line, sizeof line) > 0;
        close(ready[0]);
        if (!started_)
            status_ = wait_status(pid_), pid_ = -1;
    }
    ~service()
    {
        stop();
        close(lifeline_);
    }
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    bool started() const { return started_; }
    const std::string& socket() const { return socket_; }
    std::string log() const { return read_file(log_); }
    pid_t pid() const { return pid_; }

    // SIGTERM and the exit status (kept for a second call).
    int stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            status_ = wait_status(pid_);
            pid_ = -1;
        }
        return status_;
    }

    // Runs a program (under the emulator, with the shim) against this service.
    result run(const std::vector<std::string>& argv) const { return svc_test::run(dir_, argv, socket_); }
    // Runs xpon_igmpd's control side against this service.
    result control(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {SVC_DAEMON, "--socket", socket_});
        return svc_test::run(dir_, args, socket_, false);
    }

private:
    const temp_dir& dir_;
    std::string socket_;
    std::string log_;
    pid_t pid_ = -1;
    int lifeline_ = -1;
    bool started_ = false;
    int status_ = -1;
};

} // namespace svc_test
