// SPDX-License-Identifier: MIT
// The control channel: lazy open, the request block, results and messages.
#include <dirent.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "one_request.h"

using namespace xpon_test;

namespace {

using Channel = ChannelTest;

// The transports themselves: the words as given, the get's value whole.
const OneRequest one_requests[] = {
    {"igmp_get_val", [] { return igmp_get_val(1017, -3); }, {1017, -3, kCell}, -5, 0},
    {"igmp_set_val", [] { return igmp_set_val(0x7fff0001, 65536 + 3, -5); }, {0x7fff0001, 65536 + 3, -5}, 0, -1},
};

// Arguments such as 65536 + 3 need more than 16 bits: a transport that narrowed a word would send
// 3 and fail here.
INSTANTIATE_TEST_SUITE_P(Channel, OneRequestTest, testing::ValuesIn(one_requests), ByName());

// No igmp_init is called: the get itself must open the socket, and the set and second get must
// leave the socket count at 1.
TEST_F(Channel, FirstRequestOpensTheSocketAndLaterOnesReuseIt)
{
    EXPECT_EQ(igmp_get_val(6003, 0), 1); // the module starts in GPON mode
    EXPECT_EQ(sti::socket_calls(), 1);
    ASSERT_GE(igmp_socket_fd, 0);
    EXPECT_EQ(igmp_set_val(6004, 0, 2), 0);
    EXPECT_EQ(igmp_get_val(6003, 0), 2);
    EXPECT_EQ(sti::socket_calls(), 1);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 3u); // one ioctl per request
    for (const auto& r : log)
        EXPECT_EQ(r.fd, igmp_socket_fd);
}

// Opening alone sends no ioctl, and a second init must find the socket already open.
TEST_F(Channel, InitTwiceOpensOneSocketAndSaysNothing)
{
    std::string out = stdout_of([] {
        EXPECT_EQ(igmp_init(), 0);
        EXPECT_EQ(igmp_init(), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(sti::socket_calls(), 1);
    EXPECT_TRUE(sti::requests().empty());
}

TEST_F(Channel, RequestBlockAndInterfaceName)
{
    // Command 1018 sets what 1017 reads, so the -5 also shows that a negative value survives the
    // way there and back.
    ASSERT_EQ(igmp_set_val(1018, 3, -5), 0);
    ASSERT_EQ(igmp_get_val(1017, 3), -5);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 2u);
    // All 16 bytes are compared, so leftover stack bytes after the name would be caught.
    const std::array<uint8_t, 16> br0 = {'b', 'r', '0'};
    for (const auto& r : log) {
        EXPECT_EQ(r.ifname, br0); // "br0" and 13 zero bytes
        EXPECT_EQ(r.req.type, 1000);
    }
    EXPECT_EQ(sent()[0], (Sent{1018, 3, -5}));
    // The get transport sends the address of its result cell.
    EXPECT_EQ(log[1].req.command, 1017);
    EXPECT_EQ(log[1].req.index, 3);
    // The cell's address can't be known here, so only a null one is ruled out.
    EXPECT_NE(log[1].req.value, 0u);
}

TEST_F(Channel, SetCarriesAPointerWideValue)
{
    // On a 64-bit machine an address may not fit in 32 bits, so passing the value through an int
    // would lose its upper half.
    static int32_t cell = 0;
    ASSERT_EQ(igmp_set_val(1021, 1, reinterpret_cast<intptr_t>(&cell)), 0);
    EXPECT_EQ(sti::requests().at(0).req.value, reinterpret_cast<uintptr_t>(&cell));
}

TEST_F(Channel, GetWhoseModuleWritesNothingReturnsZero)
{
    // The request succeeds but nothing fills the result cell, so the 0 is what the cell held
    // beforehand, not a stray stack value.
    sti::plant_reply(1017, {}, 0);
    EXPECT_EQ(igmp_get_val(1017, 1), 0);
}

TEST_F(Channel, PositiveIoctlResultIsSuccess)
{
    // 7 differs from both wanted results, so returning the ioctl's own result would be noticed.
    sti::answer_positive(1017, 7);
    EXPECT_EQ(igmp_get_val(1017, 1), 2); // the cell, not the ioctl result
    sti::answer_positive(1018, 7);
    EXPECT_EQ(igmp_set_val(1018, 1, 4), 0);
}

TEST_F(Channel, FailedIoctlYieldsTheFailureValueAndItsMessage)
{
    // Opening first lets the test note the descriptor and later show that a failed ioctl neither
    // closes nor reopens it.
    ASSERT_EQ(igmp_init(), 0);
    int fd = igmp_socket_fd;
    sti::fail_next(1017);
    // A failed get returns 0, which can also be a genuine value; the printed message is what tells
    // them apart.
    std::string out = stdout_of([] { EXPECT_EQ(igmp_get_val(1017, 1), 0); });
    EXPECT_EQ(out, "\n igmp_get_val: ioctl err");
    sti::fail_next(1018);
    out = stdout_of([] { EXPECT_EQ(igmp_set_val(1018, 1, 2), -1); });
    EXPECT_EQ(out, "\n igmp_set_val: ioctl err");
    // A port the module rejects fails the same way.
    out = stdout_of([] { EXPECT_EQ(igmp_set_val(1018, 9, 2), -1); });
    EXPECT_EQ(out, "\n igmp_set_val: ioctl err");
    EXPECT_EQ(igmp_socket_fd, fd);
    EXPECT_EQ(sti::socket_calls(), 1);
}

TEST_F(Channel, NoSocketPrintsTwoMessagesAndTheNextRequestTriesAgain)
{
    // Each request tries to open once, so two planned failures cover the get and the set, and the
    // third request succeeds: three socket calls in all.
    sti::fail_sockets(2);
    std::string out = stdout_of([] { EXPECT_EQ(igmp_get_val(6003, 0), 0); });
    EXPECT_EQ(out, "\n init xPON IGMP Lib fail\n igmp_get_val: socket err");
    EXPECT_EQ(igmp_socket_fd, -1); // what the failed socket() returned
    out = stdout_of([] { EXPECT_EQ(igmp_set_val(6004, 0, 2), -1); });
    EXPECT_EQ(out, "\n init xPON IGMP Lib fail\n igmp_set_val: socket err");
    // A request without a socket must stop before its ioctl.
    EXPECT_TRUE(sti::requests().empty());

    out = stdout_of([] { EXPECT_EQ(igmp_set_val(6004, 0, 2), 0); });
    EXPECT_EQ(out, "");
    EXPECT_GE(igmp_socket_fd, 0);
    EXPECT_EQ(sti::socket_calls(), 3);
    EXPECT_EQ(sti::requests().size(), 1u);
}

TEST_F(Channel, InitReportsAFailedOpen)
{
    sti::fail_sockets(1);
    std::string out = stdout_of([] { EXPECT_EQ(igmp_init(), -1); });
    EXPECT_EQ(out, "\n init xPON IGMP Lib fail");
    EXPECT_LT(igmp_socket_fd, 0);
    // Only one failure was planned, so a failed init must leave the channel able to open later.
    EXPECT_EQ(igmp_init(), 0);
}

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two counts means anything.
int open_descriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

TEST_F(Channel, ThreadsRacingToOpenShareOneSocketAndLeakNone)
{
    XPON_SKIP_WITHOUT_THREADS();
    constexpr int threads = 16;
    for (int round = 0; round < 20; round++) {
        // Each round needs a closed channel, or only the first would race to open. The descriptors
        // are counted after this, so the one socket adds exactly one.
        fresh_channel();
        int before = open_descriptors();
        // A latch can't be used again, so each round makes its own; the joins below keep it alive
        // until every thread has passed it.
        std::latch start(threads); // all threads reach the first request together
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&] {
                start.arrive_and_wait();
                EXPECT_EQ(igmp_get_val(6003, 0), 1);
            });
        }
        for (auto& t : pool)
            t.join();
        ASSERT_GE(igmp_socket_fd, 0);
        // A thread that lost the race and left its own socket open would make this before + 2.
        EXPECT_EQ(open_descriptors(), before + 1) << "round " << round;
        auto log = sti::requests();
        ASSERT_EQ(log.size(), size_t{threads});
        for (const auto& r : log)
            EXPECT_EQ(r.fd, igmp_socket_fd);
    }
}

} // namespace
