// SPDX-License-Identifier: MIT
// Set requests per second through the module service with a state file, with
// 1 and with 8 writers at once (each on a connection of its own, as
// separate programs would be), and what a reader sees meanwhile: its
// requests per second and its worst wait.  Every set changes the state, so
// every one must reach the disk before its answer.
//   service_commit XPON_IGMPD [SECONDS] [FOLDER]
// The state file goes to a fresh folder in FOLDER (default $TMPDIR, else
// /var/tmp), which should be on the disk that a real service would use.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "igmp_proto.h"
#include "wire.h"

namespace {

namespace wire = xpond::wire;
using clock_type = std::chrono::steady_clock;

int connect_to(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// One module request and its answer: rc, or 1000 when none came.
int request(int fd, int command, int index, uint64_t value)
{
    unsigned char frame[wire::max_request];
    wire::request_body body = {IGMP_REQUEST_TYPE, command, index, 0, value};
    size_t n = wire::build_frame(frame, sizeof frame, wire::op_request, &body, sizeof body);
    if (send(fd, frame, n, MSG_NOSIGNAL) < 0)
        return 1000;
    unsigned char in[wire::max_reply];
    ssize_t got = recv(fd, in, sizeof in, 0);
    wire::answer a;
    return got > 0 && wire::check_reply(in, static_cast<size_t>(got), wire::op_request, &a) ? a.rc : 1000;
}

struct service {
    pid_t pid = -1;
    int lifeline = -1;

    service(const char* program, const std::string& socket, const std::string& state)
    {
        int ready[2], life[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0)
            exit(1);
        std::vector<std::string> argv = {program, "--socket", socket, "serve", "--ready-fd", "3", "--exit-with-fd", "4"};
        if (!state.empty())
            argv.insert(argv.end(), {"--state", state});
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
        posix_spawn_file_actions_adddup2(&fa, life[0], 4);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, program, &fa, nullptr, args.data(), environ) != 0) {
            perror(program);
            exit(1);
        }
        posix_spawn_file_actions_destroy(&fa);
        close(ready[1]);
        close(life[0]);
        lifeline = life[1];
        char line[8];
        if (read(ready[0], line, sizeof line) <= 0) {
            fprintf(stderr, "the service did not start\n");
            exit(1);
        }
        close(ready[0]);
    }
    ~service()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(lifeline);
    }
};

struct figures {
    double sets_per_s;
    double reads_per_s;
    double worst_read_ms;
};

figures measure(const char* program, const std::string& dir, bool with_state, int writers, double seconds)
{
    std::string socket = dir + "/s", state = with_state ? dir + "/state" : "";
    unlink(state.c_str());
    service svc(program, socket, state);
    std::atomic<bool> stop{false};
    std::atomic<long> sets{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            int fd = connect_to(socket);
            long done = 0;
            for (uint32_t v = 1; !stop.load(std::memory_order_relaxed); v++) {
                if (request(fd, IGMP_CMD_SET_QUERY_INTERVAL, 1 + w % 4, v * 8 + static_cast<uint32_t>(w)) != 0) {
                    fprintf(stderr, "a set failed\n");
                    exit(1);
                }
                done++;
            }
            sets += done;
            close(fd);
        });
    long reads = 0;
    double worst = 0;
    int fd = connect_to(socket);
    int32_t cell = 0;
    auto t0 = clock_type::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        auto a = clock_type::now();
        request(fd, IGMP_CMD_GET_QUERY_INTERVAL, 1, reinterpret_cast<uintptr_t>(&cell));
        worst = std::max(worst, std::chrono::duration<double, std::milli>(clock_type::now() - a).count());
        reads++;
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    close(fd);
    return {static_cast<double>(sets.load()) / took, static_cast<double>(reads) / took, worst};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: service_commit XPON_IGMPD [SECONDS] [FOLDER]\n");
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 2.0;
    const char* base = argc > 3 ? argv[3] : getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/var/tmp") + "/xpon_igmp_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror(tmpl.c_str());
        return 1;
    }
    struct statfs fs{};
    statfs(tmpl.c_str(), &fs);
    constexpr long tmpfs_magic = 0x01021994;
    printf("state file in %s%s\n", tmpl.c_str(),
           static_cast<long>(fs.f_type) == tmpfs_magic ? " (tmpfs: syncing costs nothing there)" : "");

    figures one = measure(argv[1], tmpl, true, 1, seconds);
    figures eight = measure(argv[1], tmpl, true, 8, seconds);
    figures none = measure(argv[1], tmpl, false, 8, seconds);
    auto line = [](const char* what, const figures& f) {
        printf("%-34s %9.0f set requests/s; a reader meanwhile: %7.0f requests/s, worst wait %6.2f ms\n", what,
               f.sets_per_s, f.reads_per_s, f.worst_read_ms);
    };
    line("1 writer, state file:", one);
    line("8 writers, state file:", eight);
    line("8 writers, no state file:", none);
    printf("8 writers against 1 with a state file: %.2fx the set requests/s\n", eight.sets_per_s / one.sets_per_s);
    unlink((tmpl + "/state").c_str());
    rmdir(tmpl.c_str());
    return 0;
}
