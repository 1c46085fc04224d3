// SPDX-License-Identifier: MIT
// What only a real kernel shows: the capability check, faulting user
// pointers, several processes on one module, and callers of both ABIs.
// Built only against the reference module (vm-test.sh runs it as root).
#include <errno.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>

#include "backend.h"
#include "igmp_proto.h"
#include "peer_state.h"

extern char** environ;

using namespace kernel_test;

namespace {

// Runs fn in a child process; its exit status (or 128 + the signal).
template <class Fn> int in_child(Fn&& fn)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One raw request on a socket of its own: the ioctl's errno, or 0.
int raw_request(int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, IGMP_IFNAME, sizeof ifr.ifr_name - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int rc = ioctl(fd, SIOCDEVPRIVATE, &ifr);
    int err = rc < 0 ? errno : 0;
    close(fd);
    return err;
}

// A page followed by a page that cannot be touched.
struct GuardedPage {
    uint8_t* page = nullptr;
    long size = sysconf(_SC_PAGESIZE);
    GuardedPage()
    {
        void* p = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        page = static_cast<uint8_t*>(p);
        mprotect(page + size, size, PROT_NONE);
        memset(page, 0xA5, size);
    }
    ~GuardedPage() { munmap(page, 2 * size); }
    uint8_t* end() { return page + size; } // the first byte that faults
};

TEST_F(ThroughModule, WithoutNetAdminEveryRequestIsRefusedAndNothingChanges)
{
    ASSERT_EQ(igmp_set_robust(1, 7), 0); // the parent's socket, inherited below
    uint64_t refused = 0;
    int child = in_child([] {
        if (setgid(65534) != 0 || setuid(65534) != 0) // nobody: no capability left
            return 10;
        if (igmp_set_robust(1, 9) != -1 || igmp_get_robust(1) != 0)
            return 11; // on the inherited socket
        close_library_socket();
        igmp_ctrl_row r;
        memset(&r, 0, sizeof r);
        r.row_key = 3;
        if (igmp_add_dyn_whitelist(1, &r) != -1 || igmp_set_fwdmode(3) != -1)
            return 12; // on a socket of its own
        return raw_request(IGMP_CMD_SET_ROBUST, 1, 9) == EPERM ? 0 : 13;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(igmp_get_robust(1), 7);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 0);
    EXPECT_EQ(igmp_get_fwdmode(), 0);
    std::ifstream in(debugfs_file("requests"));
    std::string key;
    uint64_t n = 0;
    while (in >> key >> n)
        if (key == "refused")
            refused = n;
    EXPECT_EQ(refused, 5u);
    EXPECT_EQ(request_counts()[IGMP_CMD_SET_ROBUST], 1u); // refused requests reach no command
}

TEST_F(ThroughModule, BadUserPointersFailWithEfaultAndTouchNothingElse)
{
    GuardedPage g;
    // A result cell, a block to read and a block to fill, each in the page
    // that faults: EFAULT, and the library reports a failure.
    EXPECT_EQ(raw_request(IGMP_CMD_GET_ROBUST, 1, reinterpret_cast<intptr_t>(g.end())), EFAULT);
    EXPECT_EQ(raw_request(IGMP_CMD_ADD_DYN, 1, reinterpret_cast<intptr_t>(g.end())), EFAULT);
    EXPECT_EQ(raw_request(IGMP_CMD_GET_ROBUST, 1, 0), EFAULT);
    EXPECT_EQ(igmp_get_query_ip(1, reinterpret_cast<uint32_t*>(g.end())), -1);
    EXPECT_EQ(igmp_set_val(IGMP_CMD_ADD_DYN, 1, reinterpret_cast<intptr_t>(g.end() - 40)), -1);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 0); // nothing added

    // A block that runs into the faulting page: nothing of it is read or
    // written, and the readable part keeps its bytes.
    igmp_ctrl_row r;
    memset(&r, 0, sizeof r);
    r.row_key = 5;
    ASSERT_EQ(igmp_add_dyn_whitelist(1, &r), 0);
    const uint8_t group[16] = {239, 1, 1, 1}, none[16] = {};
    ASSERT_EQ(igmp_add_fwdentry(1, 2, 3, group, none), 0);
    EXPECT_EQ(raw_request(IGMP_CMD_GET_FWD, 0, reinterpret_cast<intptr_t>(g.end())), EFAULT);
    uint8_t* block = g.end() - 40;
    memset(block, 0, 40); // position 0
    EXPECT_EQ(raw_request(IGMP_CMD_GET_DYN, 1, reinterpret_cast<intptr_t>(block)), EFAULT);
    EXPECT_THAT(std::vector<uint8_t>(block, block + 40), testing::Each(0));
    EXPECT_THAT(std::vector<uint8_t>(g.page, block), testing::Each(0xA5));

    // The request block itself unreadable.
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, IGMP_IFNAME);
    ifr.ifr_data = reinterpret_cast<char*>(g.end() - 8);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ioctl(fd, SIOCDEVPRIVATE, &ifr), -1);
    EXPECT_EQ(errno, EFAULT);
    close(fd);
    EXPECT_EQ(raw_request(IGMP_CMD_GET_ROBUST, 0, 0), EINVAL); // still answering
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 1);
}

TEST_F(ThroughModule, OtherPrivateIoctlsAndUnknownCommandsAreRefused)
{
    int32_t cell = 0;
    igmp_req req = {IGMP_REQ_TYPE, IGMP_CMD_GET_ROBUST, 1, reinterpret_cast<intptr_t>(&cell)};
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, IGMP_IFNAME);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ioctl(fd, SIOCDEVPRIVATE + 1, &ifr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ASSERT_EQ(ioctl(fd, SIOCDEVPRIVATE, &ifr), 0);
    EXPECT_EQ(cell, 2);
    req.command = 7777;
    EXPECT_EQ(ioctl(fd, SIOCDEVPRIVATE, &ifr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    req.command = IGMP_CMD_GET_ROBUST;
    req.type = 999;
    EXPECT_EQ(ioctl(fd, SIOCDEVPRIVATE, &ifr), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
}

TEST_F(ThroughModule, SeveralProcessesOnDifferentPortsLeaveAConsistentState)
{
    constexpr int rounds = 40;
    pid_t pids[4];
    for (int port = 1; port <= 4; port++) {
        fflush(stdout);
        pids[port - 1] = fork();
        if (pids[port - 1] == 0) {
            close_library_socket();
            for (int k = 0; k < rounds; k++) {
                igmp_ctrl_row r;
                memset(&r, 0, sizeof r);
                r.row_key = static_cast<uint16_t>(k);
                r.attr_a = static_cast<uint16_t>(port);
                uint8_t g[16] = {239, 9, static_cast<uint8_t>(port), static_cast<uint8_t>(k)}, s[16] = {};
                if (igmp_set_query_interval(port, port * 1000 + k) < 0 || igmp_add_dyn_whitelist(port, &r) < 0 ||
                    igmp_add_fwdentry(port, k, 0, g, s) < 0 || igmp_get_query_interval(port) != port * 1000 + k ||
                    igmp_get_dyn_whitelist_cnt(port) != k + 1)
                    _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int port = 1; port <= 4; port++) {
        EXPECT_EQ(igmp_get_query_interval(port), port * 1000 + rounds - 1);
        ASSERT_EQ(igmp_get_dyn_whitelist_cnt(port), rounds);
        for (int k = 0; k < rounds; k++) {
            igmp_ctrl_row r{};
            ASSERT_EQ(igmp_get_dyn_whitelist(port, k, &r), 0);
            EXPECT_EQ(r.row_key, k);
            EXPECT_EQ(r.attr_a, port);
        }
    }
    // The shared forwarding table holds every entry once, each process's in
    // its own order.
    ASSERT_EQ(igmp_get_fwdentry_cnt(), 4 * rounds);
    int next[5] = {};
    for (int i = 0; i < 4 * rounds; i++) {
        uint32_t ka = 0, kb = 0, vlan = 0, age = 0;
        uint8_t g[16], s[16], c[16];
        ASSERT_EQ(igmp_get_fwdentry(i, &ka, &kb, &vlan, g, s, c, &age), 0);
        ASSERT_TRUE(ka >= 1 && ka <= 4);
        EXPECT_EQ(kb, static_cast<uint32_t>(next[ka]++));
        EXPECT_EQ(g[2], ka);
    }
}

// The program of the other ABI (XPON_IGMP_PEER), run with these arguments
// and its own libraries (XPON_IGMP_PEER_LIBS).
int run_peer(const char* peer, const char* op, int seed)
{
    std::string s = std::to_string(seed);
    char* argv[] = {const_cast<char*>(peer), const_cast<char*>(op), s.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env_text.push_back(*e);
    if (const char* libs = getenv("XPON_IGMP_PEER_LIBS"))
        env_text.push_back(std::string("LD_LIBRARY_PATH=") + libs);
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, peer, nullptr, nullptr, argv, env.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ThroughModule, AProcessOfTheOtherAbiSeesTheSameState)
{
    const char* peer = getenv("XPON_IGMP_PEER");
    if (peer == nullptr)
        GTEST_SKIP() << "no program of the other ABI (XPON_IGMP_PEER)";
    ASSERT_EQ(write_peer_state(3), 0);
    EXPECT_EQ(run_peer(peer, "check", 3), 0);
    ASSERT_EQ(run_peer(peer, "write", 5), 0);
    EXPECT_EQ(check_peer_state(5), "");
}

} // namespace
