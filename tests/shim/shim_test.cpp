// SPDX-License-Identifier: MIT
// The forwarding shim against a service of this test's own that answers
// each request as a case says: only the answer of a module request, whole
// and well formed, reaches the program; anything else fails the request
// with EIO and writes nothing at its value address.
#include <poll.h>

#include "service_harness.h"
#include "wire.h"

namespace {

using namespace svc_test;
namespace wire = xpond::wire;

struct Case {
    const char* name;
    uint16_t op;    // operation word of the answer
    uint32_t magic; // magic word of the answer
    std::string want; // what the probe prints: result, errno, cell
};

const Case cases[] = {
    {"answer of the request", wire::op_request, wire::magic, "42 0 42\n"},
    {"answer of a dump", wire::op_dump, wire::magic, "-1 5 -7\n"},
    {"answer of a join", wire::op_join, wire::magic, "-1 5 -7\n"},
    {"answer of the stats", wire::op_stats, wire::magic, "-1 5 -7\n"},
    {"answer of an unknown operation", 0x8001, wire::magic, "-1 5 -7\n"},
    {"answer of the other byte order", wire::op_request, wire::magic_swapped, "-1 5 -7\n"},
};

// A listening socket at path; the service side of one connection.
int listen_at(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// Waits at most 60 seconds for fd to become readable.
bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
}

TEST(ShimReply, OnlyTheAnswerOfTheRequestIsBelieved)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string path = dir.file("s");
        int lfd = listen_at(path);
        ASSERT_GE(lfd, 0);
        running probe(dir, {SHIM_PROBE}, path);
        ASSERT_TRUE(readable(lfd)) << "the probe did not connect";
        int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(readable(conn)) << "no request came";
        unsigned char in[wire::max_request];
        ssize_t n = recv(conn, in, sizeof in, 0);
        wire::header h{};
        ASSERT_GE(n, static_cast<ssize_t>(sizeof h));
        memcpy(&h, in, sizeof h);
        EXPECT_EQ(h.op, wire::op_request);

        // The answer: rc 42 and a result cell of 42, under the case's words.
        alignas(8) unsigned char out[wire::max_reply];
        int32_t cell = 42;
        memcpy(out + sizeof(wire::reply), &cell, sizeof cell);
        size_t len = wire::build_reply(out, c.op, 42, sizeof cell);
        wire::header oh;
        memcpy(&oh, out, sizeof oh);
        oh.magic = c.magic;
        memcpy(out, &oh, sizeof oh);
        ASSERT_EQ(send(conn, out, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));

        result r = probe.wait();
        close(conn);
        close(lfd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.want) << r.err;
    }
}

} // namespace
