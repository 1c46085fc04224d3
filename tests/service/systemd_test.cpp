// SPDX-License-Identifier: MIT
// The service under systemd, with the test in systemd's place: it holds the
// notification socket (a path, or an abstract address) and reads what the
// service tells it, and it passes the listening socket as descriptor 3 with
// LISTEN_FDS and LISTEN_PID, as socket activation does.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_harness.h"

namespace {

using namespace svc_test;

// A datagram socket where the service's notifications arrive.
class notify_socket {
public:
    // A path in dir, or (abstract) a name in the abstract namespace.
    notify_socket(const temp_dir& dir, bool abstract)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Abstract names belong to the network namespace, not to dir, so pid and serial keep them
        // apart between concurrent test processes and between sockets of one process.
        static int serial = 0;
        if (abstract)
            where_ = "@xpon_igmp_notify." + std::to_string(getpid()) + "." + std::to_string(serial++);
        else
            where_ = dir.file("notify");
        memcpy(a.sun_path, where_.c_str(), where_.size());
        // The '@' that stands for an abstract address in the environment variable becomes the
        // leading NUL byte the kernel expects, so the length stays the same.
        if (abstract)
            a.sun_path[0] = '\0';
        // An abstract name is exactly as long as the length says, so a counted trailing NUL would
        // make it another address than the one the service sends to; a path does count its NUL.
        // With /tmp/xpon_igmp_svc.XXXXXX/notify, 32 characters, the length is 2 + 32 + 1 = 35.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where_.size() + !abstract);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~notify_socket() { close(fd_); }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    bool ok() const { return ok_; }
    const std::string& where() const { return where_; }

    // The next notification, or "" after 20 s without one.
    std::string next() const
    {
        pollfd p = {fd_, POLLIN, 0};
        // Anything but 1 is a timeout or an error. The empty string then fails the caller's search
        // for READY=1 or STOPPING=1 instead of leaving the test hanging in recv.
        if (poll(&p, 1, 20000) != 1)
            return "";
        char buf[512];
        // A datagram socket hands over one message per recv, so two notifications sent in quick
        // succession are not merged; bytes past 512 would be cut off.
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string where_;
};

// Tries once, without a retry. A connect succeeds as soon as the other side has called listen,
// even before it accepts, and the socket type must match the listener's.
bool can_connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(ServiceSystemd, TellsReadinessOnceListeningAndThatItStops)
{
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract address" : "path");
        temp_dir dir;
        notify_socket ns(dir, abstract);
        ASSERT_TRUE(ns.ok()) << strerror(errno);
        int lifeline[2];
        // Close-on-exec keeps the writing end out of the service; if it held a copy, closing the
        // test's end would never show as end of file. spawn's dup2 gives the child the reading end
        // as descriptor 3.
        ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
        const std::string sock = dir.file("s");
        pid_t pid = spawn(command({SVC_DAEMON, "--socket", sock, "serve", "--exit-with-fd", "3"}, false),
                          {"NOTIFY_SOCKET=" + ns.where()}, "", dir.file("log"), {lifeline[0]});
        close(lifeline[0]);
        ASSERT_GT(pid, 0);
        std::string ready = ns.next();
        EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << read_file(dir.file("log"));
        // Checked straight after READY=1 arrives, so a service that reports readiness before it
        // listens can fail here.
        EXPECT_TRUE(can_connect(sock)) << "ready before it listens";
        kill(pid, SIGTERM);
        // The lifeline is still open at this point, so the stop being announced comes from SIGTERM
        // and not from the closed pipe.
        std::string stopping = ns.next();
        EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
        close(lifeline[1]);
        // A service that died of the signal instead of handling it would give 128 + 15 = 143.
        EXPECT_EQ(wait_status(pid), 0);
    }
}

TEST(ServiceSystemd, AnUnusableNotifySocketIsLoggedAndTheServiceServesOn)
{
    temp_dir dir;
    // The value begins with neither '/' nor '@', so it is neither form of address. The constructor
    // returns only after the ready descriptor is written or closed, so the log can be read at
    // once.
    service svc(dir, {}, "svc.sock", {"NOTIFY_SOCKET=relative/notify"});
    ASSERT_TRUE(svc.started()) << svc.log();
    EXPECT_NE(svc.log().find("NOTIFY_SOCKET=relative/notify is not a Unix socket's path or abstract address"),
              std::string::npos)
        << svc.log();
}

// What a test passes as descriptor 3.
enum class passed { listening_seqpacket, listening_stream, bound_seqpacket, pipe_end };

// Returns the descriptor, owned by the caller, or -1 with errno set by the failing call. The
// socket kinds also leave a socket file at path; the pipe leaves none.
int make_passed(passed what, const std::string& path)
{
    if (what == passed::pipe_end) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return -1;
        close(p[1]);
        return p[0];
    }
    int fd = socket(AF_UNIX, (what == passed::listening_stream ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // The short circuit keeps the order socket, bind, listen. bound_seqpacket skips listen, so it
    // differs from the good case in that one respect.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (what != passed::bound_seqpacket && listen(fd, 8) != 0))
        return -1;
    return fd;
}

struct Activation {
    const char* name;
    passed what;
    const char* listen_fds;
    bool for_this_process; // LISTEN_PID: the service's own pid, else pid 1's
    bool starts;
    // Not looked at when starts is false, because the loop moves on before it chooses a socket.
    bool on_passed;      // it serves on the passed socket, else on its own
    const char* message; // in the log or on standard error
};

TEST(ServiceSystemd, ServesOnTheSocketThatSystemdPasses)
{
    const Activation cases[] = {
        {"a listening SOCK_SEQPACKET socket", passed::listening_seqpacket, "1", true, true, true,
         "(passed by systemd)"},
        {"meant for another process", passed::listening_seqpacket, "1", false, true, false, "listening on "},
        {"a stream socket", passed::listening_stream, "1", true, false, false,
         "descriptor 3 passed by systemd is not a listening Unix SOCK_SEQPACKET socket"},
        {"a socket that does not listen", passed::bound_seqpacket, "1", true, false, false,
         "descriptor 3 passed by systemd is not a listening Unix SOCK_SEQPACKET socket"},
        {"a pipe", passed::pipe_end, "1", true, false, false,
         "descriptor 3 passed by systemd is not a listening Unix SOCK_SEQPACKET socket"},
        {"two sockets", passed::listening_seqpacket, "2", true, false, false,
         "LISTEN_FDS=2: the service takes exactly one listening socket"},
    };
    for (const Activation& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string held = dir.file("held.sock"), own = dir.file("own.sock"), log = dir.file("log");
        int fd = make_passed(c.what, held);
        ASSERT_GE(fd, 0) << strerror(errno);
        // Descriptor 3 is taken by the passed socket here, so these two pipes move up to 4 and 5.
        int ready[2], lifeline[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
        // LISTEN_PID is the pid that execs the service, as systemd sets it
        // between fork and exec.
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         c.for_this_process ? "LISTEN_PID=$$; export LISTEN_PID; exec \"$@\""
                                                            : "LISTEN_PID=1; export LISTEN_PID; exec \"$@\"",
                                         "sh"};
        // The shell takes the preceding "sh" as $0 and these words as "$@", which it execs. The
        // exec keeps the pid, so $$ matches the process that reads LISTEN_PID.
        for (const std::string& w : command({SVC_DAEMON, "--socket", own, "serve", "--ready-fd", "4",
                                             "--exit-with-fd", "5"},
                                            false))
            argv.push_back(w);
        // The list order fixes the numbers: fd becomes 3, ready[1] becomes 4 and lifeline[0]
        // becomes 5, matching the options above.
        pid_t pid = spawn(argv, {std::string("LISTEN_FDS=") + c.listen_fds}, "", log, {fd, ready[1], lifeline[0]});
        close(fd);
        // Must come before the read below: while the test held this writing end, a service that
        // exits without reporting would leave that read blocked forever.
        close(ready[1]);
        close(lifeline[0]);
        ASSERT_GT(pid, 0);
        char line[16] = {};
        // Data means the service is up; 0 is end of file, from a service that gave up. Either way
        // the log is read only after this point.
        bool started = read(ready[0], line, sizeof line) > 0;
        close(ready[0]);
        EXPECT_NE(read_file(log).find(c.message), std::string::npos) << read_file(log);
        EXPECT_EQ(started, c.starts);
        if (!started) {
            // The refused service must end by its own decision with status 1, which wait_status
            // tells apart from a signal's 128 or more.
            close(lifeline[1]);
            EXPECT_EQ(wait_status(pid), 1);
            continue;
        }
        const std::string& where = c.on_passed ? held : own;
        // The service binary acts as its own client here, so the shim is not preloaded. An answer
        // proves that the chosen socket is being served, not just bound.
        result stats = run(dir, {SVC_DAEMON, "--socket", where, "stats"}, where, false);
        EXPECT_EQ(stats.status, 0) << stats.err;
        EXPECT_NE(stats.out.find("\"requests\""), std::string::npos) << stats.out;
        kill(pid, SIGTERM);
        close(lifeline[1]);
        EXPECT_EQ(wait_status(pid), 0);
        // A socket that systemd holds stays for the next start; the service's
        // own goes with it.
        struct stat st;
        // Holds for both cases that get this far: held was either served on or left alone, and own
        // was either not used or removed at the stop.
        EXPECT_EQ(lstat(held.c_str(), &st), 0);
        EXPECT_NE(lstat(own.c_str(), &st), 0);
    }
}

} // namespace
