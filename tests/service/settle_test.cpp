// SPDX-License-Identifier: MIT
// A change that the side task (the bridge agent) cannot carry out: the
// server in this process, with a side task that refuses one value as a
// bridge would.  The request fails with the side task's errno, the model is
// as it was, the state file never holds the refused value, and the log
// names the request and the reason; every other request of the round is
// answered as without a side task.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator_threads.h"
#include "frame_helpers.h"
#include "igmp_model.h"
#include "server.h"
#include "service_harness.h"
#include "state_file.h"

namespace {

using namespace svc_test;

constexpr int32_t refused_interval = 77;

// Refuses a query interval of 77 on port 1, putting port 1's back to the
// last one it settled; says nothing of every other change.
struct refusing_side final : xpond::side_task {
    igmp_model* model = nullptr;
    int32_t settled = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> learn{false}; // the next serve learns a join of its own
    bool learnt = false;

    int32_t& interval() { return model->port[0].setting[IGMP_SETTING_query_interval]; }
    size_t fds(pollfd*) override { return 0; }
    int timeout_ms() override { return -1; }
    void serve(const pollfd*, size_t) override
    {
        settled = interval();
        if (learn.exchange(false)) {
            const uint8_t group[16] = {239, 2, 2, 2}, host[16] = {10, 0, 0, 9}, any[16] = {};
            learnt = igmp_model_learn(model, 2, 0, group, any, host, 1) == 0;
        }
    }
    bool save_soon() override { return std::exchange(learnt, false); }
    std::atomic<int> restores{0};
    void restored() override { restores++; }
    const char* refused(uint32_t command) override
    {
        return command == IGMP_CMD_ADD_FWD ? "nothing would carry it out" : nullptr;
    }
    int settle(xpond::message* why) override
    {
        calls++;
        if (interval() != refused_interval) {
            settled = interval();
            return 0;
        }
        interval() = settled;
        why->add("the bridge says no");
        return -EINVAL;
    }
};

std::vector<unsigned char> set(int command, int index, int value)
{
    return request_frame(IGMP_REQUEST_TYPE, command, index, static_cast<uint32_t>(value));
}

std::vector<unsigned char> get(int command, int index)
{
    return request_frame(IGMP_REQUEST_TYPE, command, index, 0x1000);
}

int32_t word(const std::vector<unsigned char>& payload)
{
    int32_t v = -1;
    if (payload.size() == sizeof v)
        memcpy(&v, payload.data(), sizeof v);
    return v;
}

class SettleTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(srv.load_state());
        ASSERT_TRUE(srv.listen_socket());
        side.model = &srv.model();
        side.settled = side.interval();
        srv.serve_beside(&side, wire::backend_bridge);
        ASSERT_EQ(pipe(signals), 0);
    }
    void TearDown() override
    {
        stop();
        for (int fd : conn)
            close(fd);
        close(signals[0]);
        close(signals[1]);
    }
    // Connections made and frames sent before the loop runs: its first
    // round takes the connections, its second all the frames at once.
    void one_round(const std::vector<std::vector<unsigned char>>& frames)
    {
        for (const auto& f : frames) {
            conn.push_back(raw_connect(dir.file("sock")));
            ASSERT_GE(conn.back(), 0);
            ASSERT_EQ(send(conn.back(), f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
        }
        testing::internal::CaptureStderr();
        capturing = true;
        loop = std::thread([this] { status = srv.run(signals[0], -1); });
    }
    void stop()
    {
        if (!loop.joinable())
            return;
        unsigned char sig = SIGTERM;
        ASSERT_EQ(write(signals[1], &sig, 1), 1);
        loop.join();
        if (capturing)
            log = testing::internal::GetCapturedStderr();
        capturing = false;
    }
    igmp_model saved()
    {
        igmp_model m{};
        xpond::message error;
        EXPECT_EQ(xpond::state::load(dir.file("state").c_str(), &m, &error), xpond::state::load_result::loaded)
            << error.c_str();
        return m;
    }

    temp_dir dir;
    xpond::server srv{dir.file("sock").c_str(), dir.file("state").c_str()};
    refusing_side side;
    int signals[2] = {-1, -1};
    std::vector<int> conn;
    std::thread loop;
    int status = -1;
    bool capturing = false;
    std::string log;
};

TEST_F(SettleTest, ARefusedChangeFailsWithItsErrnoAndIsNeitherKeptNorSaved)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    one_round({
        set(IGMP_CMD_SET_QUERY_INTERVAL, 1, 60),               // taken
        set(IGMP_CMD_SET_QUERY_INTERVAL, 1, refused_interval), // refused by the side task
        get(IGMP_CMD_GET_QUERY_INTERVAL, 1),                   // sees the one before
        set(IGMP_CMD_SET_ROBUST, 2, 5),                        // taken
        set(IGMP_CMD_SET_ROBUST, 9, 1),                        // refused by the model: no word to the side task
        get(IGMP_CMD_GET_ROBUST, 2),
    });
    std::vector<unsigned char> interval, robust;
    EXPECT_EQ(answer_of(conn[0]), 0);
    EXPECT_EQ(answer_of(conn[1]), -EINVAL);
    EXPECT_EQ(answer_of(conn[2], &interval), 0);
    EXPECT_EQ(word(interval), 60);
    EXPECT_EQ(answer_of(conn[3]), 0);
    EXPECT_EQ(answer_of(conn[4]), -EINVAL);
    EXPECT_EQ(answer_of(conn[5], &robust), 0);
    EXPECT_EQ(word(robust), 5);
    EXPECT_EQ(side.calls, 3); // the three changes the model took, reads not

    // After the round, and once more alone.
    std::vector<unsigned char> again;
    EXPECT_EQ(ask(conn[0], set(IGMP_CMD_SET_QUERY_INTERVAL, 1, refused_interval)), -EINVAL);
    EXPECT_EQ(ask(conn[0], get(IGMP_CMD_GET_QUERY_INTERVAL, 1), &again), 0);
    EXPECT_EQ(word(again), 60);
    igmp_model m = saved();
    EXPECT_EQ(m.port[0].setting[IGMP_SETTING_query_interval], 60);
    EXPECT_EQ(m.port[1].setting[IGMP_SETTING_robustness], 5);

    stop();
    EXPECT_EQ(status, 0);
    const std::string line = "pid " + std::to_string(getpid()) + ": SET_QUERY_INTERVAL (" +
                             std::to_string(IGMP_CMD_SET_QUERY_INTERVAL) + ") index 1 value 77 refused: the bridge says no";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log; // once for each of the two
    EXPECT_EQ(saved().port[0].setting[IGMP_SETTING_query_interval], 60);
}

// Changes that the side task takes are answered and saved as they would be
// without it.
TEST_F(SettleTest, ChangesItTakesPassThrough)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    one_round({set(IGMP_CMD_SET_QUERY_INTERVAL, 1, 30), membership_frame(wire::op_join, 1, 1, "239.1.1.1", "10.0.0.1"),
               set(IGMP_CMD_SET_QUERY_INTERVAL, 1, 40)});
    for (int fd : conn)
        EXPECT_EQ(answer_of(fd), 0);
    EXPECT_EQ(side.calls, 3);
    std::vector<unsigned char> v;
    EXPECT_EQ(ask(conn[0], get(IGMP_CMD_GET_QUERY_INTERVAL, 1), &v), 0);
    EXPECT_EQ(word(v), 40);
    igmp_model m = saved();
    EXPECT_EQ(m.port[0].setting[IGMP_SETTING_query_interval], 40);
    EXPECT_EQ(m.port[0].n_subs, 1u);
    stop();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// A command the side task refuses never reaches the model: EOPNOTSUPP,
// nothing stored, the reason logged.
TEST_F(SettleTest, ACommandItRefusesIsAnsweredEopnotsupp)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    const size_t fwd_block = 44; // the forwarding entry the library copies in
    one_round({request_frame(IGMP_REQUEST_TYPE, IGMP_CMD_ADD_FWD, 0, 0x1000, fwd_block),
               get(IGMP_CMD_GET_QUERY_INTERVAL, 1)});
    EXPECT_EQ(answer_of(conn[0]), -EOPNOTSUPP);
    EXPECT_EQ(answer_of(conn[1]), 0);
    EXPECT_EQ(srv.model().n_fwd, 0u);
    EXPECT_EQ(side.calls, 0); // no change to settle
    stop();
    EXPECT_NE(log.find("ADD_FWD (" + std::to_string(IGMP_CMD_ADD_FWD) + ") index 0 refused: nothing would carry it out"),
              std::string::npos)
        << log;
}

// What the side task changes itself (a join it learnt) reaches the state
// file within a second, with no request that would save it.
TEST_F(SettleTest, ItsOwnChangesAreSavedWithinASecond)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    side.learn = true;
    one_round({get(IGMP_CMD_GET_QUERY_INTERVAL, 1)}); // the loop's turn in which the side task learns
    EXPECT_EQ(answer_of(conn[0]), 0);
    bool saved_it = false;
    for (int i = 0; i < 40 && !saved_it; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        igmp_model m{};
        xpond::message error;
        saved_it = xpond::state::load(dir.file("state").c_str(), &m, &error) == xpond::state::load_result::loaded &&
                   m.port[1].n_subs == 1;
    }
    EXPECT_TRUE(saved_it) << "the side task's join is not in the state file after 2 s";
    stop();
}

// A round whose save fails is undone by putting the model back as the file
// holds it: the side task is told, so that what it wrote into the model
// since the last save (its own learnt entries) is written again rather
// than taken for the library's removal.
TEST_F(SettleTest, ItIsToldWhenTheModelIsPutBack)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    xpond::state::sync_call = [](int) {
        errno = EIO;
        return -1;
    };
    one_round({set(IGMP_CMD_SET_QUERY_INTERVAL, 1, 30)});
    EXPECT_EQ(answer_of(conn[0]), -EIO);
    stop();
    xpond::state::sync_call = fsync;
    EXPECT_EQ(side.restores, 1);
    EXPECT_NE(srv.model().port[0].setting[IGMP_SETTING_query_interval], 30);
}

} // namespace
