// SPDX-License-Identifier: MIT
// The bridge agent's figures, in network namespaces that bridge_netns.sh
// makes (root only).  Printed, never asserted.
//
//   bridge_netns join UP HOST IF ROUNDS BR LOG -- AGENT...
//     Join to first packet.  A 1 kHz stream from the uplink host UP; the
//     host HOST joins a fresh group on IF (IP_ADD_MEMBERSHIP) and takes the
//     time from the join call to the first packet of that group
//     (CLOCK_MONOTONIC).  ROUNDS joins per side, interleaved: the agent
//     (AGENT, started in namespace BR and ready when LOG says so), then the
//     bridge's own snooping with no agent running, and so on.  Each join is
//     followed by a leave and a pause.  Before each join the host's packet
//     socket checks that the group's stream does not reach it yet (no
//     flooding).
//   bridge_netns leave UP HOST IF ROUNDS BR LOG -- AGENT...
//     Source-specific leave to last packet.  The host joins (S,G) of a
//     fresh group with IP_ADD_SOURCE_MEMBERSHIP (S: the uplink host, which
//     streams at 1 kHz), waits for the stream, and leaves the source
//     (IP_DROP_SOURCE_MEMBERSHIP: its IGMPv3 BLOCK); the figure is the time
//     from the leave to the last packet that reaches the host's interface
//     (a second without one ends it; 5 s at most).  ROUNDS per side,
//     interleaved as for the join figure; neither side leaves at once, so
//     both run their last member queries.
//   bridge_netns reports UP KIND RATE COUNT [-c CPU [-a PID]] HOST...
//     COUNT crafted IGMPv2 reports (KIND join) or leaves (KIND leave), RATE
//     a second (0: as fast as they go), round robin over the hosts (user
//     ports 1, 2, ...) and 64 groups of each (239.200.PORT.1-64); the
//     agent sends each one it handled to the uplink, where UP counts them.
//     With -c, the sending thread runs on CPU alone and the CPU time per
//     report is printed: the sending thread's (its system calls and the
//     receiving path that runs in them: the bridge's), the softirq
//     threads' of that CPU and of the agent's (-a: its process PID, which
//     runs on one CPU), and the agent's.
//
// Namespaces are named as `ip netns add` names them (/run/netns/NAME).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t stream_port = 5000;
constexpr int groups_per_port = 64;

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_s(double s)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "bridge_netns: %s: %s\n", what, strerror(errno));
    exit(1);
}

// ---- namespaces: a socket opened inside one stays there ------------------

int home_ns = -1;

void enter(const char* ns)
{
    if (home_ns < 0 && (home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) < 0)
        die("/proc/self/ns/net");
    std::string path = std::string("/run/netns/") + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) < 0)
        die(path.c_str());
    close(fd);
}

void leave_ns()
{
    if (setns(home_ns, CLONE_NEWNET) < 0)
        die("setns home");
}

// A packet socket on ifname of the current namespace (ETH_P_ALL).
int packet_socket(const char* ifname, int* ifindex = nullptr)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0)
        die("packet socket");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0)
        die(ifname);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (ifindex)
        *ifindex = sll.sll_ifindex;
    return fd;
}

// The IPv4 destination of a UDP frame (0 when it is none), network order.
uint32_t udp_destination(const uint8_t* f, ssize_t n)
{
    if (n < 14 + 20 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17)
        return 0;
    uint32_t d;
    memcpy(&d, f + 14 + 16, 4);
    return d;
}

// ---- join to first packet --------------------------------------------------

struct agent_process {
    std::vector<char*> argv;
    const char* ns;
    const char* log;
    pid_t pid = -1;

    static off_t size_of(const char* path)
    {
        struct stat st{};
        return stat(path, &st) == 0 ? st.st_size : 0;
    }
    // The log says "managing" once the agent's rules are in and its first
    // queries went out: true then, with the time it took.
    bool start(double* took)
    {
        off_t from = size_of(log);
        double t0 = now();
        pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives the benchmark
            enter(ns);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::string tail;
        for (double end = t0 + 5; now() < end; sleep_s(0.001)) {
            int fd = open(log, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[4096];
                ssize_t n = pread(fd, buf, sizeof buf, from);
                close(fd);
                if (n > 0 && memmem(buf, static_cast<size_t>(n), "bridge agent: managing", 22)) {
                    *took = now() - t0;
                    return true;
                }
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
        }
        return false;
    }
    // A clean stop: the agent takes its entries and rules away.
    void stop()
    {
        if (pid < 0)
            return;
        kill(pid, SIGTERM);
        for (double end = now() + 5; now() < end; sleep_s(0.001))
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
    return v[i == 0 ? 0 : std::min(i, v.size()) - 1];
}

// A frame of a packet socket with SO_TIMESTAMPNS, without waiting: its
// length (0: none left), whether it left the interface, the kernel's time.
ssize_t stamped_frame(int fd, uint8_t* f, size_t size, bool* outgoing, double* t)
{
    for (;;) {
        sockaddr_ll from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{f, size};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n <= 0)
            return 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                *t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
                *outgoing = from.sll_pkttype == PACKET_OUTGOING;
                return n;
            }
    }
}

// The IGMP message of a frame (nullptr when it is none).
const uint8_t* igmp_of(const uint8_t* f, ssize_t n)
{
    if (n < 14 + 20 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 2)
        return nullptr;
    size_t at = 14 + static_cast<size_t>(f[14] & 15) * 4;
    return static_cast<size_t>(n) >= at + 8 ? f + at : nullptr;
}

// On the host's interface: the time of the host's first report after the
// join and of the first packet of the group after it (-1 when missing).
void host_times(int cap, uint32_t g, double* report, double* packet)
{
    *report = *packet = -1;
    uint8_t f[2048];
    bool out;
    double t;
    for (ssize_t n; (n = stamped_frame(cap, f, sizeof f, &out, &t)) > 0;) {
        if (out && igmp_of(f, n) && *report < 0)
            *report = t;
        else if (!out && *report >= 0 && udp_destination(f, n) == g && *packet < 0)
            *packet = t;
    }
}

// On the uplink: the time of the first IGMPv2 or v3 report of the group
// that reached it (-1: none).
double uplink_report(int cap, uint32_t g)
{
    uint8_t f[2048];
    bool out;
    double t, first = -1;
    for (ssize_t n; (n = stamped_frame(cap, f, sizeof f, &out, &t)) > 0;) {
        const uint8_t* m = igmp_of(f, n);
        bool v2 = m && m[0] == 0x16 && memcmp(m + 4, &g, 4) == 0;
        bool v3 = m && m[0] == 0x22 && f + n >= m + 16 && memcmp(m + 12, &g, 4) == 0;
        if (!out && (v2 || v3) && first < 0)
            first = t;
    }
    return first;
}

// ---- what the join and leave figures share -----------------------------------

// Their arguments: UP HOST IF ROUNDS BR LOG -- AGENT...; false (usage said)
// when they do not fit.
struct figure_args {
    const char* up;
    const char* host;
    const char* ifname;
    int rounds;
};
bool read_figure_args(int argc, char** argv, const char* name, figure_args* a, agent_process* agent)
{
    if (argc < 8 || strcmp(argv[6], "--") != 0) {
        fprintf(stderr, "usage: bridge_netns %s UP HOST IF ROUNDS BR LOG -- AGENT...\n", name);
        return false;
    }
    *a = {argv[0], argv[1], argv[2], atoi(argv[3])};
    agent->ns = argv[4];
    agent->log = argv[5];
    for (int i = 7; i < argc; i++)
        agent->argv.push_back(argv[i]);
    agent->argv.push_back(nullptr);
    return true;
}

// The stream's socket, in the current namespace.
int stream_socket()
{
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int ttl = 4;
    if (tx < 0 || setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
        die("stream socket");
    return tx;
}

// The stream: one datagram a millisecond to the current group (none while
// it is 0), which the datagram also carries, until done.  phased: each
// group's stream starts at a phase of its own.
void stream_loop(int tx, const std::atomic<uint32_t>& current, const std::atomic<bool>& done, bool phased)
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint32_t was = 0;
    unsigned seed = 1;
    while (!done.load()) {
        uint32_t g = current.load();
        if (phased && g != was) {
            // The host sends its report on a timer tick, and a stream in
            // step with those ticks would favour whichever side is just
            // fast enough for the next packet.
            was = g;
            next.tv_nsec += static_cast<long>(rand_r(&seed) % 1000000);
        }
        if (g) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(stream_port);
            to.sin_addr.s_addr = g;
            char payload[64] = {};
            memcpy(payload, &g, 4);
            sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// The receiver in the current namespace: a datagram socket on the stream's
// port, which joins, and a packet socket (timestamped) that sees whatever
// reaches ifname.
void receiver(const char* ifname, int* rx, int* cap)
{
    int on = 1;
    *rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(*rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(stream_port);
    if (*rx < 0 || bind(*rx, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0)
        die("receiver socket");
    *cap = packet_socket(ifname);
    setsockopt(*cap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

int join_bench(int argc, char** argv)
{
    agent_process agent;
    figure_args a;
    if (!read_figure_args(argc, argv, "join", &a, &agent))
        return 2;
    const char* up = a.up;
    const char* host = a.host;
    const char* ifname = a.ifname;
    int rounds = a.rounds;

    // The stream, from the uplink host.
    enter(up);
    int tx = stream_socket();
    int on = 1;
    // The reports that reach the uplink (the agent's copies).
    int upcap = packet_socket("eth0");
    setsockopt(upcap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    leave_ns();
    std::atomic<uint32_t> current{0};
    std::atomic<bool> done{false};
    std::thread stream([&] { stream_loop(tx, current, done, true); });

    int rx, cap;
    enter(host);
    receiver(ifname, &rx, &cap);
    leave_ns();

    std::vector<double> lat[2], wire[2], agent_part, starts;
    int uplink_heard[2] = {};
    int missed[2] = {}, flooded[2] = {};
    const char* side_name[2] = {"agent", "kernel"};
    bool failed = false;
    uint8_t frame[2048];
    for (int r = 0; r < 2 * rounds && !failed; r++) {
        int side = r % 2;
        if (side == 0) {
            double took = 0;
            if (!agent.start(&took)) {
                fprintf(stderr, "bridge_netns: the agent did not start (see %s)\n", agent.log);
                failed = true;
                break;
            }
            starts.push_back(took);
        }
        // Both sides settle alike after the agent came or went.  The host
        // answers the agent's first general query within its maximum
        // response time (0.1 s): a join meanwhile would ride on that
        // answer.  (How long the host was idle before a join moves its
        // report's timer by a few milliseconds.)
        sleep_s(0.12);
        uint32_t g = htonl((239u << 24 | 100u << 16) + static_cast<uint32_t>(r) + 1);
        // The group's stream runs; it must not reach the host before the join.
        while (recv(cap, frame, sizeof frame, MSG_DONTWAIT) > 0) {
        }
        current.store(g);
        sleep_s(0.03);
        bool seen = false;
        for (ssize_t n; (n = recv(cap, frame, sizeof frame, MSG_DONTWAIT)) > 0;)
            seen |= udp_destination(frame, n) == g;
        flooded[side] += seen;
        while (recv(rx, frame, sizeof frame, MSG_DONTWAIT) > 0) {
        }
        while (recv(upcap, frame, sizeof frame, MSG_DONTWAIT) > 0) {
        }
        ip_mreqn mr{};
        mr.imr_multiaddr.s_addr = g;
        mr.imr_ifindex = 0;
        double t0 = now();
        if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
            die("IP_ADD_MEMBERSHIP");
        double got = -1;
        for (double end = t0 + 1; got < 0;) {
            double left = end - now();
            pollfd p{rx, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
                break;
            ssize_t n = recv(rx, frame, sizeof frame, MSG_DONTWAIT);
            if (n >= 4 && memcmp(frame, &g, 4) == 0)
                got = now();
        }
        if (got < 0) {
            missed[side]++;
        } else {
            lat[side].push_back(got - t0);
            double report, packet;
            host_times(cap, g, &report, &packet);
            if (report >= 0 && packet >= 0)
                wire[side].push_back(packet - report);
            double copy = uplink_report(upcap, g);
            if (copy >= 0) {
                uplink_heard[side]++;
                if (report >= 0 && side == 0)
                    agent_part.push_back(copy - report);
            }
        }
        setsockopt(rx, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof mr);
        current.store(0);
        // Fast leave on both sides: the group is gone at once; the pause
        // lets the leave and its repetitions pass.
        sleep_s(0.05);
        if (side == 0)
            agent.stop();
    }
    agent.stop();
    done.store(true);
    stream.join();

    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    printf("join to first packet: %d joins per side, interleaved; 1 kHz stream (1 ms steps), "
           "CLOCK_MONOTONIC resolution %ld ns\n", rounds, res.tv_nsec);
    double med[2], wmed[2];
    for (int s = 0; s < 2; s++) {
        med[s] = quantile(lat[s], 0.5);
        printf("  %-6s  median %7.3f ms  p99 %7.3f ms  min %7.3f ms  max %7.3f ms  (%zu measured, %d without "
               "a packet in 1 s, %d flooded before the join)\n",
               side_name[s], med[s] * 1e3, quantile(lat[s], 0.99) * 1e3, quantile(lat[s], 0) * 1e3,
               quantile(lat[s], 1) * 1e3, lat[s].size(), missed[s], flooded[s]);
    }
    if (med[1] > 0)
        printf("  median ratio agent/kernel %.3f (aim: at most 1.5)\n", med[0] / med[1]);
    printf(" of which from the host's report to the first packet (kernel timestamps on the host's interface):\n");
    for (int s = 0; s < 2; s++) {
        wmed[s] = quantile(wire[s], 0.5);
        printf("  %-6s  median %7.3f ms  p99 %7.3f ms  (%zu measured)\n", side_name[s], wmed[s] * 1e3,
               quantile(wire[s], 0.99) * 1e3, wire[s].size());
    }
    printf(" the agent's part, from the host's report to the agent's copy of it on the uplink (sent after the "
           "set's element, the bridge's entry and the log line):\n"
           "  agent   median %7.3f ms  p99 %7.3f ms  (%zu measured; on the kernel side the bridge passed %d of the "
           "host's reports to the uplink)\n",
           quantile(agent_part, 0.5) * 1e3, quantile(agent_part, 0.99) * 1e3, agent_part.size(), uplink_heard[1]);
    printf("  agent start until it manages the ports: median %.1f ms\n", quantile(starts, 0.5) * 1e3);
    return failed ? 1 : 0;
}

int leave_bench(int argc, char** argv)
{
    agent_process agent;
    figure_args a;
    if (!read_figure_args(argc, argv, "leave", &a, &agent))
        return 2;
    const char* up = a.up;
    const char* host = a.host;
    const char* ifname = a.ifname;
    int rounds = a.rounds;

    enter(up);
    int tx = stream_socket();
    // The stream's source: the uplink host's address (a datagram socket's
    // connect picks it).
    sockaddr_in probe{}, self{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(stream_port);
    probe.sin_addr.s_addr = htonl(232u << 24 | 1u << 16 | 1u);
    socklen_t sl = sizeof self;
    int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (q < 0 || connect(q, reinterpret_cast<sockaddr*>(&probe), sizeof probe) < 0 ||
        getsockname(q, reinterpret_cast<sockaddr*>(&self), &sl) < 0)
        die("the uplink host's address");
    close(q);
    leave_ns();
    std::atomic<uint32_t> current{0};
    std::atomic<bool> done{false};
    std::thread stream([&] { stream_loop(tx, current, done, false); });

    int rx, cap;
    enter(host);
    receiver(ifname, &rx, &cap);
    leave_ns();

    std::vector<double> lat[2];
    int missed[2] = {}, flowing[2] = {};
    const char* side_name[2] = {"agent", "kernel"};
    bool failed = false;
    uint8_t frame[2048];
    for (int r = 0; r < 2 * rounds && !failed; r++) {
        int side = r % 2;
        if (side == 0) {
            double took = 0;
            if (!agent.start(&took)) {
                fprintf(stderr, "bridge_netns: the agent did not start (see %s)\n", agent.log);
                failed = true;
                break;
            }
        }
        sleep_s(0.12);
        uint32_t g = htonl((232u << 24 | 1u << 16) + static_cast<uint32_t>(r) + 1);
        current.store(g);
        ip_mreq_source mr{};
        mr.imr_multiaddr.s_addr = g;
        mr.imr_sourceaddr = self.sin_addr;
        if (setsockopt(rx, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mr, sizeof mr) < 0)
            die("IP_ADD_SOURCE_MEMBERSHIP");
        bool got = false;
        for (double end = now() + 1; !got;) {
            double left = end - now();
            pollfd p{rx, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
                break;
            ssize_t n = recv(rx, frame, sizeof frame, MSG_DONTWAIT);
            got = n >= 4 && memcmp(frame, &g, 4) == 0;
        }
        if (!got) {
            missed[side]++;
        } else {
            sleep_s(0.2);
            while (recv(cap, frame, sizeof frame, MSG_DONTWAIT) > 0) {
            }
            double t0 = now(), last = t0;
            setsockopt(rx, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, &mr, sizeof mr);
            bool still = true;
            for (double end = t0 + 5; now() < end;) {
                pollfd p{cap, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) {
                    if (now() - last > 1) {
                        still = false;
                        break;
                    }
                    continue;
                }
                // The time it is read (the kernel's stamp is of another clock).
                bool outgoing = false;
                double t = 0;
                for (ssize_t n; (n = stamped_frame(cap, frame, sizeof frame, &outgoing, &t)) > 0;)
                    if (!outgoing && udp_destination(frame, n) == g)
                        last = now();
            }
            if (still)
                flowing[side]++;
            else
                lat[side].push_back(last - t0);
        }
        setsockopt(rx, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, &mr, sizeof mr);
        current.store(0);
        sleep_s(0.05);
        if (side == 0)
            agent.stop();
    }
    agent.stop();
    done.store(true);
    stream.join();

    printf("source-specific leave (IGMPv3 BLOCK of the last source) to the last packet: %d leaves per side, "
           "interleaved; 1 kHz stream; last member queries on both sides\n", rounds);
    double med[2];
    for (int s = 0; s < 2; s++) {
        med[s] = quantile(lat[s], 0.5);
        printf("  %-6s  median %7.1f ms  min %7.1f ms  max %7.1f ms  (%zu measured, %d without the stream, %d "
               "still flowing 5 s after the leave)\n",
               side_name[s], med[s] * 1e3, quantile(lat[s], 0) * 1e3, quantile(lat[s], 1) * 1e3, lat[s].size(),
               missed[s], flowing[s]);
    }
    if (med[1] > 0 && !lat[0].empty())
        printf("  median ratio agent/kernel %.3f (aim: at most 1.1)\n", med[0] / med[1]);
    return failed ? 1 : 0;
}

// ---- crafted reports -------------------------------------------------------

uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

struct crafted {
    uint8_t f[46];
};

// An IGMPv2 membership report (or leave) of group from a host, with the
// Router Alert option and TTL 1, as a host stack sends it.
crafted igmp_v2(bool join, const uint8_t mac[6], uint32_t src, uint32_t group)
{
    crafted c{};
    uint8_t* f = c.f;
    uint32_t dst = join ? group : htonl(0xe0000002); // 224.0.0.2
    const auto* d = reinterpret_cast<const uint8_t*>(&dst);
    const uint8_t eth[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(d[1] & 0x7f), d[2], d[3]};
    memcpy(f, eth, 6);
    memcpy(f + 6, mac, 6);
    f[12] = 0x08;
    uint8_t* ip = f + 14;
    ip[0] = 0x46;
    ip[1] = 0xc0;
    ip[3] = 32;
    ip[8] = 1; // TTL
    ip[9] = 2; // IGMP
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    ip[20] = 0x94, ip[21] = 4; // Router Alert
    uint16_t s = checksum(ip, 24);
    ip[10] = static_cast<uint8_t>(s >> 8), ip[11] = static_cast<uint8_t>(s);
    uint8_t* g = ip + 24;
    g[0] = join ? 0x16 : 0x17;
    memcpy(g + 4, &group, 4);
    s = checksum(g, 8);
    g[2] = static_cast<uint8_t>(s >> 8), g[3] = static_cast<uint8_t>(s);
    return c;
}

uint32_t group_of(int port, int k)
{
    return htonl(239u << 24 | 200u << 16 | static_cast<uint32_t>(port) << 8 | static_cast<uint32_t>(k + 1));
}

// Nanoseconds a thread (or a process's main thread) ran, from
// /proc/PID/schedstat (0: none).
long long ran_ns(long pid)
{
    if (pid <= 0)
        return 0;
    long long ns = 0;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (f) {
        if (fscanf(f, "%lld", &ns) != 1)
            ns = 0;
        fclose(f);
    }
    return ns;
}

// The softirq thread of a CPU (0: not found).
long softirq_thread(int cpu)
{
    const std::string want = "ksoftirqd/" + std::to_string(cpu) + "\n";
    for (long pid = 2; pid < 4096; pid++) {
        FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
        if (!f)
            continue;
        char name[64] = {};
        bool is = fgets(name, sizeof name, f) && want == name;
        fclose(f);
        if (is)
            return pid;
    }
    return 0;
}

// The CPU a process may run on when it is pinned to one (-1: more).
int pinned_cpu(long pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pid <= 0 || sched_getaffinity(static_cast<pid_t>(pid), sizeof set, &set) < 0 || CPU_COUNT(&set) != 1)
        return -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            return c;
    return -1;
}

double thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

int reports_bench(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: bridge_netns reports UP join|leave RATE COUNT [-c CPU [-a PID]] HOST...\n");
        return 2;
    }
    const char* up = argv[0];
    bool join = strcmp(argv[1], "join") == 0;
    double rate = atof(argv[2]);
    long count = atol(argv[3]);
    int cpu = -1;
    long agent = 0;
    int first = 4;
    while (argc > first + 1 && argv[first][0] == '-') {
        if (strcmp(argv[first], "-c") == 0)
            cpu = atoi(argv[first + 1]);
        else if (strcmp(argv[first], "-a") == 0)
            agent = atol(argv[first + 1]);
        first += 2;
    }
    argv += first - 4, argc -= first - 4;
    int hosts = argc - 4;

    struct sender {
        int fd;
        sockaddr_ll to;
        std::vector<crafted> frames;
    };
    std::vector<sender> out(static_cast<size_t>(hosts));
    for (int h = 0; h < hosts; h++) {
        enter(argv[4 + h]);
        sender& s = out[static_cast<size_t>(h)];
        // Protocol 0: a socket that sends and receives nothing.
        s.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        int ifindex = static_cast<int>(if_nametoindex("eth0"));
        ifreq ifr{};
        snprintf(ifr.ifr_name, IFNAMSIZ, "eth0");
        uint8_t mac[6];
        if (s.fd < 0 || ifindex == 0 || ioctl(s.fd, SIOCGIFHWADDR, &ifr) < 0)
            die("SIOCGIFHWADDR");
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        int d = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (d < 0 || ioctl(d, SIOCGIFADDR, &ifr) < 0)
            die("SIOCGIFADDR");
        close(d);
        uint32_t src = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
        leave_ns();
        s.to = {};
        s.to.sll_family = AF_PACKET;
        s.to.sll_ifindex = ifindex;
        s.to.sll_halen = 6;
        for (int k = 0; k < groups_per_port; k++)
            s.frames.push_back(igmp_v2(join, mac, src, group_of(h + 1, k)));
    }

    // The uplink's count of what the agent sent on, by a thread of its own.
    enter(up);
    int cap = packet_socket("eth0");
    leave_ns();
    std::atomic<long> seen{0};
    std::atomic<double> last{0};
    std::atomic<bool> done{false};
    // It looks every millisecond rather than waiting in poll: a waiting
    // reader would be woken by each frame, in the context of whoever sent
    // it (the kernel bridge's forwarding, the agent's send), and that
    // wake-up, the uplink host's cost, would be counted as theirs.
    std::thread counter([&] {
        uint8_t f[2048];
        while (!done.load()) {
            sleep_s(0.001);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n;
            while ((n = recvfrom(cap, f, sizeof f, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl)) > 0) {
                if (from.sll_pkttype == PACKET_OUTGOING || n < 14 + 24 + 8 || f[12] != 0x08 || f[13] != 0 ||
                    f[14 + 9] != 2)
                    continue;
                const uint8_t* g = f + 14 + (f[14] & 15) * 4;
                if (g[0] == (join ? 0x16 : 0x17) && g[4] == 239 && g[5] == 200) {
                    seen.fetch_add(1);
                    last.store(now());
                }
                fl = sizeof from;
            }
        }
    });

    // The CPU time per report, where it is asked for.
    long soft_here = 0, soft_agent = 0;
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) < 0)
            die("sched_setaffinity");
        soft_here = softirq_thread(cpu);
        int a = pinned_cpu(agent);
        if (a >= 0 && a != cpu)
            soft_agent = softirq_thread(a);
    }
    const long long soft0 = ran_ns(soft_here) + ran_ns(soft_agent), agent0 = ran_ns(agent);
    const double self0 = thread_cpu_ns();

    double t0 = now();
    long sent = 0, failed = 0;
    auto send_one = [&](long i) {
        sender& s = out[static_cast<size_t>(i % hosts)];
        const crafted& c = s.frames[static_cast<size_t>((i / hosts) % groups_per_port)];
        sockaddr_ll to = s.to;
        memcpy(to.sll_addr, c.f, 6);
        if (sendto(s.fd, c.f, sizeof c.f, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            failed++;
        sent++;
    };
    if (rate <= 0) {
        for (long i = 0; i < count; i++)
            send_one(i);
    } else {
        // Paced by the millisecond: what is due by now goes out.
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (sent < count) {
            long due = std::min(count, static_cast<long>((now() - t0) * rate) + 1);
            while (sent < due)
                send_one(sent);
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                next.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    double t_sent = now() - t0;
    const double self = thread_cpu_ns() - self0;
    // What the agent still has queued comes out after the last send: wait
    // until all arrived or nothing came for half a second (at most 5 s).
    for (double end = now() + 5; now() < end && seen.load() < count; sleep_s(0.005))
        if (now() - std::max(last.load(), t0 + t_sent) > 0.5)
            break;
    done.store(true);
    counter.join();
    long got = seen.load();
    double span = (got ? last.load() : now()) - t0;
    printf("%s: offered %ld (%s) in %.3f s; the agent sent on %ld in %.3f s: %.0f reports/s handled, %ld lost%s\n",
           join ? "joins" : "leaves", sent, rate > 0 ? (std::to_string(static_cast<long>(rate)) + "/s").c_str() : "at once",
           t_sent, got, span, span > 0 ? static_cast<double>(got) / span : 0.0, sent - got,
           failed ? (", " + std::to_string(failed) + " not sent").c_str() : "");
    if (cpu >= 0 && sent > 0) {
        const double per = 1e3 * static_cast<double>(sent);
        printf("cpu per report: sender %.3f us, softirq threads %.3f us, agent %.3f us\n", self / per,
               static_cast<double>(ran_ns(soft_here) + ran_ns(soft_agent) - soft0) / per,
               static_cast<double>(ran_ns(agent) - agent0) / per);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "join") == 0)
        return join_bench(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "leave") == 0)
        return leave_bench(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "reports") == 0)
        return reports_bench(argc - 2, argv + 2);
    fprintf(stderr, "usage: bridge_netns join|reports ...\n");
    return 2;
}
