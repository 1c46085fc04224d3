// SPDX-License-Identifier: MIT
// Port VLAN and multicast VLAN tables: request words, the entry block, and
// the two walks over a port's switching pairs.
#include <algorithm>
#include <cstring>

#include "one_request.h"
#include "igmp_proto.h"

using namespace xpon_test;

namespace {

using Vlan = ChannelTest;

// The 12-byte block as the module saw it.
igmp_portvlan_entry block_of(const sti::Request& r)
{
    igmp_portvlan_entry e{};
    EXPECT_EQ(r.block.size(), sizeof e);
    if (r.block.size() == sizeof e)
        memcpy(&e, r.block.data(), sizeof e);
    return e;
}

// Stores {vid, switch_vid} pairs straight into a port's table.
void store(int port, std::initializer_list<std::pair<int, int>> entries)
{
    auto& p = sti::model().port[port - IGMP_MODEL_FIRST_PORT];
    p.n_vlan = 0;
    for (auto [vid, sw] : entries)
        p.vlan[p.n_vlan++] = {vid, sw};
}

// Positions read by the 3005 requests of the log, in order.
std::vector<int> positions_read(int port)
{
    std::vector<int> out;
    for (const auto& r : sti::requests())
        if (r.req.command == 3005) {
            EXPECT_EQ(r.req.index, port);
            out.push_back(block_of(r).position);
        }
    return out;
}

// Every one-request function: the words that it sends unchanged, and its
// result.  Getters return the module's word whole.
const OneRequest one_requests[] = {
    {"add_portvlan", [] { return igmp_add_portvlan(3, 0x10064); }, {3001, 3, 0x10064}, 0, -1},
    {"del_portvlan", [] { return igmp_del_portvlan(-2, -100); }, {3002, -2, -100}, 0, -1},
    {"clear_portvlan", [] { return igmp_clear_portvlan(0x10004); }, {3003, 0x10004, 0}, 0, -1},
    {"get_portvlan_cnt", [] { return igmp_get_portvlan_cnt(0x7fff0001); }, {3004, 0x7fff0001, kCell}, 0x10003, 0},
    {"set_portvlan_flag", [] { return igmp_set_portvlan_flag(4, 0x1ff); }, {3007, 4, 0x1ff}, 0, -1},
    {"ge_portvlan_flag", [] { return igmp_ge_portvlan_flag(9); }, {3008, 9, kCell}, -7, 0},
    {"add_mulvlan", [] { return igmp_add_mulvlan(0x12345); }, {5001, 0x12345, 0}, 0, -1},
    {"del_mulvlan", [] { return igmp_del_mulvlan(-7); }, {5002, -7, 0}, 0, -1},
    {"ClearMulVLan", [] { return igmpONU_ClearMulVLan(); }, {5003, 0, 0}, 0, -1},
    {"get_mulvlan_cnt", [] { return igmp_get_mulvlan_cnt(); }, {5004, 0, kCell}, 0x7fffffff, 0},
    {"get_mulvlan_id", [] { return igmp_get_mulvlan_id(0x10002); }, {5005, 0x10002, kCell}, 0x10064, 0},
    {"set_mulvlan_flag", [] { return igmp_set_mulvlan_flag(0x10003, -0x10001); }, {5006, 0x10003, -0x10001}, 0, -1},
    {"get_mulvlan_flag", [] { return igmp_get_mulvlan_flag(-3); }, {5007, -3, kCell}, INT32_MIN, 0},
    {"set_portvlan_switchid", [] { return igmp_set_portvlan_switchid(2, 10, 20); }, {3006, 2, kBlock}, 0, -1},
    {"get_portvlan_id", [] { int vid, sw; return igmp_get_portvlan_id(1, 0, &vid, &sw); }, {3005, 1, kBlock}, 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Vlan, OneRequestTest, testing::ValuesIn(one_requests), ByName());

TEST_F(Vlan, SettersReturnTheTransportsResultAndGettersTheModulesValue)
{
    EXPECT_EQ(igmp_add_portvlan(2, 100), 0);
    EXPECT_EQ(igmp_add_portvlan(2, 200), 0);
    EXPECT_EQ(igmp_add_portvlan(2, 100), 0); // a stored vid is no duplicate
    EXPECT_EQ(igmp_get_portvlan_cnt(2), 2);
    EXPECT_EQ(igmp_del_portvlan(2, 300), -1);
    EXPECT_EQ(igmp_del_portvlan(2, 100), 0);
    EXPECT_EQ(igmp_get_portvlan_cnt(2), 1);
    EXPECT_EQ(igmp_clear_portvlan(2), 0);
    EXPECT_EQ(igmp_get_portvlan_cnt(2), 0);
    EXPECT_EQ(igmp_clear_portvlan(9), -1); // the module rejects port 9

    EXPECT_EQ(igmp_set_portvlan_flag(3, 0x01020304), 0);
    EXPECT_EQ(igmp_ge_portvlan_flag(3), 0x01020304);
    EXPECT_EQ(igmp_ge_portvlan_flag(4), 0);

    EXPECT_EQ(igmp_add_mulvlan(0x10064), 0);
    EXPECT_EQ(igmp_add_mulvlan(-5), 0);
    EXPECT_EQ(igmp_get_mulvlan_cnt(), 2);
    EXPECT_EQ(igmp_get_mulvlan_id(0), 0x10064); // positions count from 0
    EXPECT_EQ(igmp_get_mulvlan_id(1), -5);
    EXPECT_EQ(igmp_get_mulvlan_id(2), 0);
    EXPECT_EQ(igmp_del_mulvlan(0x10064), 0);
    EXPECT_EQ(igmp_del_mulvlan(0x10064), -1);
    EXPECT_EQ(igmp_get_mulvlan_id(0), -5);
    EXPECT_EQ(igmpONU_ClearMulVLan(), 0);
    EXPECT_EQ(igmp_get_mulvlan_cnt(), 0);

    EXPECT_EQ(igmp_set_mulvlan_flag(2, -0x7ffffff0), 0);
    EXPECT_EQ(igmp_get_mulvlan_flag(2), -0x7ffffff0);

    sti::fail_next(5004);
    EXPECT_EQ(igmp_get_mulvlan_cnt(), 0);
    sti::fail_next(5001);
    EXPECT_EQ(igmp_add_mulvlan(1), -1);
}

TEST_F(Vlan, EntryReadSendsThePositionAndDeliversBothIds)
{
    store(1, {{10, 10}, {0x10014, -30}});
    int vid = 7, sw = 7;
    EXPECT_EQ(igmp_get_portvlan_id(1, 1, &vid, &sw), 0);
    EXPECT_EQ(vid, 0x10014);
    EXPECT_EQ(sw, -30);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].req.command, 3005);
    EXPECT_EQ(log[0].req.index, 1);
    EXPECT_EQ(block_of(log[0]).position, 1);
}

TEST_F(Vlan, RejectedEntryReadWritesNeitherOutput)
{
    store(1, {{10, 10}});
    int vid = 7, sw = 8;
    EXPECT_EQ(igmp_get_portvlan_id(1, 1, &vid, &sw), -1); // past the end
    EXPECT_EQ(igmp_get_portvlan_id(1, -1, &vid, &sw), -1);
    // A module that writes the block yet fails the request.
    sti::plant_reply(3005, {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, -1);
    EXPECT_EQ(igmp_get_portvlan_id(1, 0, &vid, &sw), -1);
    EXPECT_EQ(vid, 7);
    EXPECT_EQ(sw, 8);
}

TEST_F(Vlan, SwitchingPairBlockCarriesPositionZero)
{
    store(2, {{10, 10}});
    EXPECT_EQ(igmp_set_portvlan_switchid(2, 10, 0x10020), 0);
    EXPECT_EQ(igmp_set_portvlan_switchid(2, -40, 50), 0); // a new vid is appended
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].req.command, 3006);
    EXPECT_EQ(log[0].req.index, 2);
    auto e = block_of(log[0]);
    EXPECT_EQ(e.position, 0);
    EXPECT_EQ(e.vid, 10);
    EXPECT_EQ(e.switch_vid, 0x10020);
    const auto& p = sti::model().port[1];
    ASSERT_EQ(p.n_vlan, 2u);
    EXPECT_EQ(p.vlan[0].switch_vid, 0x10020);
    EXPECT_EQ(p.vlan[1].vid, -40);
    EXPECT_EQ(p.vlan[1].switch_vid, 50);
    sti::fail_next(3006);
    EXPECT_EQ(igmp_set_portvlan_switchid(2, 1, 2), -1);
}

TEST_F(Vlan, SwitchCountReadsEveryEntryOnce)
{
    store(3, {{10, 10}, {20, 30}, {40, 50}});
    EXPECT_EQ(igmp_get_portvlan_switchcnt(3), 2);
    EXPECT_EQ(sti::commands(), (std::vector<int>{3004, 3005, 3005, 3005}));
    EXPECT_EQ(positions_read(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sti::requests()[0].req.index, 3);
}

// The example table (10,10), (20,30), (40,50) and the n-th pair.
struct NthPair {
    int n;
    int vid, switch_vid;
    std::vector<int> positions;
};

TEST_F(Vlan, NthSwitchingPairStopsAtThatPair)
{
    const NthPair cases[] = {
        {0, 20, 30, {0, 1}},
        {1, 40, 50, {0, 1, 2}},
        {2, 40, 50, {0, 1, 2}}, // fewer pairs: the last one
        {-1, 0, 0, {}},         // the count request alone
        {INT32_MIN, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        fresh_channel();
        store(3, {{10, 10}, {20, 30}, {40, 50}});
        int vid = 99, sw = 98;
        EXPECT_EQ(igmp_get_portvlan_switchid(3, c.n, &vid, &sw), 0);
        EXPECT_EQ(vid, c.vid);
        EXPECT_EQ(sw, c.switch_vid);
        EXPECT_EQ(sti::commands().at(0), 3004);
        EXPECT_EQ(positions_read(3), c.positions);
        EXPECT_EQ(sti::requests().size(), 1 + c.positions.size());
    }
}

TEST_F(Vlan, TablesWithoutPairsGiveZeroPairsAndZeroOutputs)
{
    const std::vector<std::pair<int, int>> none[] = {{}, {{5, 5}, {6, 6}}};
    for (const auto& entries : none) {
        for (int n : {0, 1, 5}) {
            fresh_channel();
            auto& p = sti::model().port[0];
            for (auto [vid, sw] : entries)
                p.vlan[p.n_vlan++] = {vid, sw};
            int vid = 99, sw = 98;
            EXPECT_EQ(igmp_get_portvlan_switchid(1, n, &vid, &sw), 0);
            EXPECT_EQ(vid, 0);
            EXPECT_EQ(sw, 0);
            EXPECT_EQ(igmp_get_portvlan_switchcnt(1), 0);
            EXPECT_EQ(sti::requests().size(), 2 + 2 * entries.size());
        }
    }
}

TEST_F(Vlan, FailedCountReadsNoEntry)
{
    store(1, {{20, 30}});
    sti::fail_next(3004, 2);
    int vid = 99, sw = 98;
    EXPECT_EQ(igmp_get_portvlan_switchcnt(1), 0);
    EXPECT_EQ(igmp_get_portvlan_switchid(1, 0, &vid, &sw), 0);
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(sw, 0);
    EXPECT_EQ(sti::commands(), (std::vector<int>{3004, 3004}));
}

// A module whose count says more than any table holds.  The walks read at
// most 65,536 positions: every count up to that keeps its requests (one
// read per position), and a larger one ends the walk there with EOVERFLOW.
constexpr int table_max = 65536;
constexpr int count_pairs = INT32_MIN; // the case counts the pairs

struct TableBound {
    const char* name;
    int32_t count;
    std::vector<int> pairs_at; // positions whose entry is a switching pair
    int n;                     // the pair asked for, or count_pairs
    int want;                  // pairs counted, or the position of the pair delivered (-1: none)
    size_t reads;
    int err; // errno after the call (0: left as it was)
};

// The module's answers: the count, then entries {100 + i, 100 + i}, or
// {100 + i, 5000 + i} at the positions of pairs_at.
void plant_table(int32_t count, int entries, const std::vector<int>& pairs_at)
{
    answer(3004, count);
    for (int i = 0; i < entries; i++) {
        bool pair = std::find(pairs_at.begin(), pairs_at.end(), i) != pairs_at.end();
        igmp_portvlan_entry e = {i, 100 + i, pair ? 5000 + i : 100 + i};
        std::vector<uint8_t> bytes(sizeof e);
        memcpy(bytes.data(), &e, sizeof e);
        sti::plant_reply(3005, bytes);
    }
}

TEST_F(Vlan, WalksStopAt65536Positions)
{
    const TableBound cases[] = {
        {"count 4097, the only pair at position 4096", 4097, {4096}, count_pairs, 1, 4097, 0},
        {"count 4097, pair 0 at position 4096", 4097, {4096}, 0, 4096, 4097, 0},
        {"count 65536, pair at the last position", table_max, {table_max - 1}, count_pairs, 1, table_max, 0},
        {"count 65537, pair only beyond the last position", table_max + 1, {table_max}, count_pairs, 0, table_max,
         EOVERFLOW},
        {"count 2^31-1, pairs within and beyond", INT32_MAX, {0, table_max - 1, table_max}, count_pairs, 2,
         table_max, EOVERFLOW},
        {"count 65536, pair 0 at the last position", table_max, {table_max - 1}, 0, table_max - 1, table_max, 0},
        {"count 2^31-1, pair 0 only beyond", INT32_MAX, {table_max}, 0, -1, table_max, EOVERFLOW},
        {"count 2^31-1, pair 1 only beyond: the last within", INT32_MAX, {10, table_max + 1}, 1, 10, table_max,
         EOVERFLOW},
        {"count 2^31-1, pair 0 at position 3", INT32_MAX, {3}, 0, 3, 4, 0},
    };
    for (const TableBound& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_channel();
        // Entries past the last position, so that a walk going on finds
        // something to read; a run-away walk stops the test program.
        plant_table(c.count, table_max + 2, c.pairs_at);
        sti::abort_after(1 + table_max + 2);
        errno = 0;
        if (c.n == count_pairs) {
            EXPECT_EQ(igmp_get_portvlan_switchcnt(2), c.want);
        } else {
            int vid = 99, sw = 98;
            EXPECT_EQ(igmp_get_portvlan_switchid(2, c.n, &vid, &sw), 0);
            EXPECT_EQ(vid, c.want < 0 ? 0 : 100 + c.want);
            EXPECT_EQ(sw, c.want < 0 ? 0 : 5000 + c.want);
        }
        EXPECT_EQ(errno, c.err);
        std::vector<int> want{3004};
        want.insert(want.end(), c.reads, 3005);
        std::vector<int> cmds = sti::commands();
        EXPECT_EQ(cmds.size(), want.size());
        EXPECT_TRUE(cmds == want);
    }
}

// A failed read at position 1 whose module still wrote a pair into the
// block: the entry is skipped, neither counted nor delivered, and the
// previous entry's ids are not counted again.
void fail_second_read()
{
    sti::answer_positive(3005, 0);
    sti::plant_reply(3005, {1, 0, 0, 0, 77, 0, 0, 0, 88, 0, 0, 0}, -1);
}

TEST_F(Vlan, WalksSkipAnEntryThatCannotBeRead)
{
    store(4, {{20, 30}, {40, 50}, {60, 70}});
    fail_second_read();
    EXPECT_EQ(igmp_get_portvlan_switchcnt(4), 2);
    EXPECT_EQ(sti::requests().size(), 4u);

    const NthPair cases[] = {{0, 20, 30, {0}}, {1, 60, 70, {0, 1, 2}}, {2, 60, 70, {0, 1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        fresh_channel();
        store(4, {{20, 30}, {40, 50}, {60, 70}});
        fail_second_read();
        int vid = 99, sw = 98;
        EXPECT_EQ(igmp_get_portvlan_switchid(4, c.n, &vid, &sw), 0);
        EXPECT_EQ(vid, c.vid);
        EXPECT_EQ(sw, c.switch_vid);
        EXPECT_EQ(sti::requests().size(), 1 + c.positions.size());
    }
}

TEST_F(Vlan, FailedLastReadLeavesThePreviousPair)
{
    store(1, {{20, 30}, {40, 50}});
    fail_second_read();
    int vid = 99, sw = 98;
    EXPECT_EQ(igmp_get_portvlan_switchid(1, 5, &vid, &sw), 0);
    EXPECT_EQ(vid, 20);
    EXPECT_EQ(sw, 30);
}

} // namespace
