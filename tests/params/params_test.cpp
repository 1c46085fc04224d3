// SPDX-License-Identifier: MIT
// Per-port parameters and counters, and the system-wide settings: the
// command, index and value word of every function, its result on success,
// on a rejected request and with no socket.
#include <string.h>

#include <array>
#include <cstdint>

#include "one_request.h"

// The host's switch of the group-number pair, changed by the tests.
int QXSUPPORT_IGMP_SET_GROUP_VAL = 0;

using namespace xpon_test;

namespace {

constexpr int kFarPort = 65536 + 3; // sent unchanged by this family


using xpon_test::PrintTo;

class Params : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        QXSUPPORT_IGMP_SET_GROUP_VAL = 0;
    }
};

// ---- per-port getters -------------------------------------------------------

struct PortGet {
    const char* name;
    int (*fn)(int);
    int code;
};
#define ROW(fn, ...) PortGet{#fn, fn, __VA_ARGS__}
const PortGet port_gets[] = {
    ROW(igmp_get_ver, 1001),
    ROW(igmp_get_func, 1003),
    ROW(igmp_get_fastleave, 1005),
    ROW(igmp_get_up_tci, 1007),
    ROW(igmp_get_up_tagctrl, 1009),
    ROW(igmp_get_down_tci, 1011),
    ROW(igmp_get_down_tagctrl, 1013),
    ROW(igmp_get_maxrate, 1015),
    ROW(igmp_get_robust, 1017),
    ROW(igmp_get_unauthor, 1019),
    ROW(igmp_get_query_interval, 1023),
    ROW(igmp_get_last_interval, 1025),
    ROW(igmp_get_query_maxresp, 1027),
    ROW(igmp_get_max_playgroup, 1029),
    ROW(igmp_get_tagstrip, 1031),
    ROW(igmp_get_port_flag, 1033),
    ROW(igmp_get_max_bw, 1035),
    ROW(igmp_get_bwe, 1037),
    ROW(igmp_get_counter_curr_mcast_bw, 1039),
    ROW(igmp_get_counter_join_msg, 1040),
    ROW(igmp_get_counter_bw_exceeded, 1041),
    ROW(igmp_get_user_subscribe_cnt, 1042),
};
#undef ROW

// ---- per-port setters -------------------------------------------------------

struct PortSet {
    const char* name;
    int (*fn)(int, int);
    int code;
    int value;
    int64_t word; // the value word that must reach the module
};
#define ROW(fn, ...) PortSet{#fn, fn, __VA_ARGS__}
const PortSet port_sets[] = {
    ROW(igmp_set_ver, 1002, 0x10002, 0x10002),
    ROW(igmp_set_func, 1004, -2, -2),
    ROW(igmp_set_fastleave, 1006, 0x101, 0x101),
    ROW(igmp_set_up_tci, 1008, 0x12345, 0x12345),
    ROW(igmp_set_up_tagctrl, 1010, 0x1FF, 0x1FF),
    ROW(igmp_set_down_tci, 1012, 0x10005, 0x10005),
    ROW(igmp_set_down_tagctrl, 1014, 258, 258),
    ROW(igmp_set_maxrate, 1016, 300, 300),
    ROW(igmp_set_robust, 1018, 258, 258),
    ROW(igmp_set_unauthor, 1020, -1, -1),
    ROW(igmp_set_query_interval, 1024, 0x7FFFFFFF, 0x7FFFFFFF),
    ROW(igmp_set_last_interval, 1026, 0x10001, 0x10001),
    ROW(igmp_set_query_maxresp, 1028, 0x1234, 0x1234),
    ROW(igmp_set_max_playgroup, 1030, 0x10040, 0x10040),
    ROW(igmp_set_tagstrip, 1032, 0x301, 0x301),
    ROW(igmp_set_port_flag, 1034, -3, -3),
    ROW(igmp_set_max_bw, 1036, 0x1FF, 0x1FF),   // the full 32 bits
    ROW(igmp_set_bwe, 1038, 0x1FF, 0xFF),       // the low 8 bits alone
};
#undef ROW

// Every getter and setter is one request with the port unchanged; a
// getter returns the whole word, sign included.
constexpr int kAnswer = -0x12345678;

std::vector<OneRequest> port_requests()
{
    std::vector<OneRequest> out;
    for (const PortGet& g : port_gets)
        out.push_back({g.name, [g] { return g.fn(kFarPort); }, {g.code, kFarPort, kCell}, kAnswer, 0});
    for (const PortSet& s : port_sets)
        out.push_back({s.name, [s] { return s.fn(kFarPort, s.value); }, {s.code, kFarPort, s.word}, 0, -1});
    // The query address: read into the caller's word (a block), set as the word itself.
    static uint32_t query_ip;
    out.push_back({"igmp_get_query_ip", [] { return igmp_get_query_ip(kFarPort, &query_ip); },
                   {1021, kFarPort, kBlock}, 0, -1});
    out.push_back({"igmp_set_query_ip", [] { return igmp_set_query_ip(kFarPort, 0xC0A80102u); },
                   {1022, kFarPort, static_cast<intptr_t>(0xC0A80102u)}, 0, -1});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Port, OneRequestTest, testing::ValuesIn(port_requests()), ByName());

// Each setter and the getter of the same parameter meet in the same slot.
TEST_F(Params, EverySetterIsReadBackByItsGetter)
{
    for (size_t i = 0; i < std::size(port_sets); i++) {
        const PortSet& s = port_sets[i];
        const PortGet& g = port_gets[i];
        SCOPED_TRACE(s.name);
        ASSERT_EQ(g.code + 1, s.code);
        int value = s.value, word = static_cast<int>(s.word);
        if (s.code == IGMP_CMD_SET_VER) {
            // The module takes only the IGMP versions it knows (1, 2, 3,
            // 16, 17): the wide word is refused, and the version stays.
            EXPECT_EQ(s.fn(4, s.value), -1);
            EXPECT_EQ(g.fn(4), 3);
            value = word = 17;
        }
        ASSERT_EQ(s.fn(4, value), 0);
        EXPECT_EQ(g.fn(4), word);
        EXPECT_EQ(g.fn(3), igmp_get_val(g.code, 3)); // another port is its own
    }
}

TEST_F(Params, CountersAndSubscriptionCountComeFromThePort)
{
    auto& port = sti::model().port[1];
    port.counter[IGMP_MODEL_CURR_MCAST_BW] = 0x80000001u;
    port.counter[IGMP_MODEL_JOIN_MSG] = 77;
    port.counter[IGMP_MODEL_BW_EXCEEDED] = 5;
    port.n_subs = 3;
    EXPECT_EQ(igmp_get_counter_curr_mcast_bw(2), static_cast<int>(0x80000001u));
    EXPECT_EQ(igmp_get_counter_join_msg(2), 77);
    EXPECT_EQ(igmp_get_counter_bw_exceeded(2), 5);
    EXPECT_EQ(igmp_get_user_subscribe_cnt(2), 3);
    EXPECT_EQ(igmp_get_counter_join_msg(1), 0);
}

// ---- the query address ------------------------------------------------------

TEST_F(Params, QueryAddressTravelsAsOneWordEachWay)
{
    const uint32_t addr = 0xC0A80102u; // high bit set: no sign trouble on 64-bit
    EXPECT_EQ(igmp_set_query_ip(kFarPort, addr), -1); // the module has no such port
    EXPECT_EQ(igmp_set_query_ip(3, addr), 0);
    uint32_t got[3] = {0xEEEEEEEEu, 0xEEEEEEEEu, 0xEEEEEEEEu};
    EXPECT_EQ(igmp_get_query_ip(3, &got[1]), 0);
    EXPECT_EQ(got[1], addr);
    EXPECT_EQ(got[0], 0xEEEEEEEEu);
    EXPECT_EQ(got[2], 0xEEEEEEEEu);
    auto log = sent();
    ASSERT_EQ(log.size(), 3u);
    const int64_t word = static_cast<intptr_t>(addr); // the value word as the transport holds it
    EXPECT_EQ(log[0], (Sent{1022, kFarPort, word}));
    EXPECT_EQ(log[1], (Sent{1022, 3, word}));
    EXPECT_EQ(log[2], (Sent{1021, 3, static_cast<int64_t>(reinterpret_cast<intptr_t>(&got[1]))}));
}

TEST_F(Params, QueryAddressReadFailsWithoutTouchingTheBuffer)
{
    uint32_t word = 0xEEEEEEEEu;
    sti::fail_next(1021);
    EXPECT_EQ(igmp_get_query_ip(1, &word), -1);
    EXPECT_EQ(word, 0xEEEEEEEEu);
    fresh_channel();
    sti::fail_sockets(2);
    EXPECT_EQ(igmp_get_query_ip(1, &word), -1);
    EXPECT_EQ(igmp_set_query_ip(1, 5u), -1);
    EXPECT_EQ(word, 0xEEEEEEEEu);
    EXPECT_TRUE(sti::requests().empty());
}

// ---- subscriptions by position ----------------------------------------------

const Addr kUntouched = [] { Addr a; a.fill(0xEE); return a; }();

Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Addr{a, b, c, d}; }

void subscribe(int port, const Addr& group, const Addr& client)
{
    auto& p = sti::model().port[port - 1];
    memcpy(p.subs[p.n_subs].group, group.data(), 16);
    memcpy(p.subs[p.n_subs].client, client.data(), 16);
    p.n_subs++;
}

TEST_F(Params, SubscriptionByPositionCopiesBothAddresses)
{
    Addr v6{0xFF, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    subscribe(2, v4(239, 1, 2, 3), v4(192, 168, 1, 10));
    subscribe(2, v6, v4(10, 0, 0, 1));
    Addr a1 = kUntouched, a2 = kUntouched;
    ASSERT_EQ(igmp_get_user_subscribe_by_index(2, 65536 + 1, a1.data(), a2.data()), 0);
    EXPECT_EQ(a1, v6);
    EXPECT_EQ(a2, v4(10, 0, 0, 1));
    ASSERT_EQ(igmp_get_user_subscribe_by_index(2, 0, a1.data(), a2.data()), 0);
    EXPECT_EQ(a1, v4(239, 1, 2, 3));
    EXPECT_EQ(a2, v4(192, 168, 1, 10));

    // The block sent: 34 bytes, the low 16 bits of the position first, the rest zero.
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].req.command, 1043);
    EXPECT_EQ(log[0].req.index, 2);
    ASSERT_EQ(log[0].block.size(), 34u);
    std::vector<uint8_t> expect(34, 0);
    uint16_t one = 1;
    memcpy(expect.data(), &one, 2);
    EXPECT_EQ(log[0].block, expect);
}

// A block as the module might fill it: position word, then the two addresses.
std::vector<uint8_t> block_of(const Addr& a1, const Addr& a2)
{
    std::vector<uint8_t> b(34, 0);
    memcpy(b.data() + 2, a1.data(), 16);
    memcpy(b.data() + 18, a2.data(), 16);
    return b;
}

struct EmptyCase {
    const char* name;
    Addr a1, a2;
};
const Addr kFullV4 = v4(239, 1, 1, 1);
const Addr kLeadingZero = Addr{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const EmptyCase empty_cases[] = {
    {"FirstEmpty", Addr{}, kFullV4},
    {"FirstLeadingZero", kLeadingZero, kFullV4},
    {"SecondEmpty", kFullV4, Addr{}},
    {"SecondLeadingZero", kFullV4, kLeadingZero},
    {"BothEmpty", Addr{}, Addr{}},
};

class EmptySubscription : public Params, public testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptySubscription, CountsAsAbsentAndLeavesBothOutputs)
{
    sti::plant_reply(1043, block_of(GetParam().a1, GetParam().a2), 0);
    Addr a1 = kUntouched, a2 = kUntouched;
    EXPECT_EQ(igmp_get_user_subscribe_by_index(1, 0, a1.data(), a2.data()), -1);
    EXPECT_EQ(a1, kUntouched);
    EXPECT_EQ(a2, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(All, EmptySubscription, testing::ValuesIn(empty_cases),
                         ByName());

TEST_F(Params, SubscriptionReadFailureLeavesBothOutputs)
{
    subscribe(1, kFullV4, v4(10, 0, 0, 2));
    Addr a1 = kUntouched, a2 = kUntouched;
    EXPECT_EQ(igmp_get_user_subscribe_by_index(1, 1, a1.data(), a2.data()), -1); // past the count
    EXPECT_EQ(igmp_get_user_subscribe_by_index(kFarPort, 0, a1.data(), a2.data()), -1);
    EXPECT_EQ(sent().at(1).index, kFarPort);
    fresh_channel();
    sti::fail_sockets(1);
    EXPECT_EQ(igmp_get_user_subscribe_by_index(1, 0, a1.data(), a2.data()), -1);
    EXPECT_TRUE(sti::requests().empty());
    EXPECT_EQ(a1, kUntouched);
    EXPECT_EQ(a2, kUntouched);
}

// ---- system-wide settings ---------------------------------------------------

struct SysGet {
    const char* name;
    int (*fn)();
    int code;
};
#define ROW(fn, ...) SysGet{#fn, fn, __VA_ARGS__}
const SysGet sys_gets[] = {
    ROW(igmp_get_igmp_flag, 6001),
    ROW(igmp_get_xpon_mode, 6003),
    ROW(igmp_get_onu_type, 6005),
};
#undef ROW

// Setters; the argument-less ones are wrapped and send a fixed word.
struct SysSet {
    const char* name;
    int (*fn)(int);
    int code;
    int value;
    int64_t word;
};
#define ROW(fn, ...) SysSet{#fn, fn, __VA_ARGS__}
#define NOARG(fn, ...) SysSet{#fn, [](int) { return fn(); }, __VA_ARGS__}
const SysSet sys_sets[] = {
    ROW(igmp_set_igmp_flag, 6002, 0x10000, 0x10000),
    ROW(igmp_set_xpon_mode, 6004, 2, 2),
    ROW(igmp_set_xpon_debug, 6006, -7, -7),
    NOARG(igmp_clear_hw_entry, 6007, 0, 0),
    ROW(igmp_clear_hw_drop_entry, 6008, 0x1234567, 0x1234567),
    ROW(igmp_set_xpon_ds_bw_ctrl, 6009, 0x1FF, 0x1FF),
    ROW(igmp_set_care_ver_dy_stalist, 6012, 1, 1),
    NOARG(igmp_set_epon_mode, 6004, 0, 2),
    NOARG(igmpONUSetGponMode, 6004, 0, 1),
};
#undef ROW
#undef NOARG

std::vector<OneRequest> system_requests()
{
    std::vector<OneRequest> out;
    for (const SysGet& g : sys_gets)
        out.push_back({g.name, [g] { return g.fn(); }, {g.code, 0, kCell}, -0x01020304, 0});
    for (const SysSet& s : sys_sets)
        out.push_back({s.name, [s] { return s.fn(s.value); }, {s.code, 0, s.word}, 0, -1});
    out.push_back({"igmp_get_fastleave_ctc", [] { return igmp_get_fastleave_ctc(); }, {1005, 1, kCell}, 0x105, 0});
    return out;
}

INSTANTIATE_TEST_SUITE_P(System, OneRequestTest, testing::ValuesIn(system_requests()), ByName());

TEST_F(Params, SystemSettingsReachTheModule)
{
    EXPECT_EQ(igmp_set_epon_mode(), 0);
    EXPECT_EQ(igmp_get_xpon_mode(), 2);
    EXPECT_EQ(igmpONUSetGponMode(), 0);
    EXPECT_EQ(igmp_get_xpon_mode(), 1);
    EXPECT_EQ(igmp_set_igmp_flag(0), 0);
    EXPECT_EQ(igmp_get_igmp_flag(), 0);
    igmp_model_set_onu_type(&sti::model(), 4);
    EXPECT_EQ(igmp_get_onu_type(), 4);
    EXPECT_EQ(igmp_clear_hw_entry(), 0);
    EXPECT_EQ(igmp_clear_hw_drop_entry(9), 0);
    EXPECT_EQ(sti::model().sys.hw_clears, 1u);
    EXPECT_EQ(sti::model().sys.hw_drop_last, 9);
}

// ---- fast leave for all ports, the ability word ---------------------------

TEST_F(Params, FastLeaveForAllPortsSendsFourRequestsAndAlwaysSucceeds)
{
    EXPECT_EQ(igmp_set_fastleave_ctc(1), 0);
    for (int port = 1; port <= 4; port++)
        EXPECT_EQ(igmp_get_fastleave(port), 1);
    fresh_channel();
    sti::fail_next(1006, 4);
    std::string out = stdout_of([] { EXPECT_EQ(igmp_set_fastleave_ctc(1), 0); });
    EXPECT_EQ(sent(), (std::vector<Sent>{{1006, 1, 1}, {1006, 2, 1}, {1006, 3, 1}, {1006, 4, 1}}));
    std::string msg = "\n igmp_set_val: ioctl err";
    EXPECT_EQ(out, msg + msg + msg + msg);
    fresh_channel();
    sti::fail_sockets(4);
    EXPECT_EQ(igmp_set_fastleave_ctc(1), 0);
    EXPECT_EQ(sti::socket_calls(), 4);
    EXPECT_TRUE(sti::requests().empty());
}

TEST_F(Params, FastLeaveOfPortOneStandsForAll)
{
    ASSERT_EQ(igmp_set_fastleave(1, 0x105), 0);
    ASSERT_EQ(igmp_set_fastleave(2, 9), 0);
    EXPECT_EQ(igmp_get_fastleave_ctc(), 0x105);
    EXPECT_EQ(sent().back(), (Sent{1005, 1, sent().back().value}));
    sti::fail_next(1005);
    EXPECT_EQ(igmp_get_fastleave_ctc(), 0);
}

TEST_F(Params, FastLeaveAbilityIsFixedAndAsksNothing)
{
    EXPECT_EQ(igmp_get_fastleave_ability(), 63);
    EXPECT_EQ(sti::socket_calls(), 0);
    EXPECT_TRUE(sti::requests().empty());
}

// ---- the group-number pair behind the host's switch ------------------------

TEST_F(Params, GroupNumberPairIsSilentWhileTheSwitchIsZero)
{
    std::string out = stdout_of([] {
        EXPECT_EQ(igmp_set_xpon_groupNum(5), 0);
        EXPECT_EQ(igmp_get_xpon_groupNum(), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(sti::socket_calls(), 0); // not even the socket is opened
    EXPECT_TRUE(sti::requests().empty());
    EXPECT_EQ(igmp_socket_fd, -1);
}

TEST_F(Params, GroupNumberPairRequestsWhileTheSwitchIsNonzero)
{
    QXSUPPORT_IGMP_SET_GROUP_VAL = -256; // any nonzero value, low byte 0 included
    EXPECT_EQ(igmp_set_xpon_groupNum(0x10007), 0);
    EXPECT_EQ(igmp_get_xpon_groupNum(), 0x10007);
    sti::fail_next(0, 2);
    EXPECT_EQ(igmp_set_xpon_groupNum(1), -1);
    EXPECT_EQ(igmp_get_xpon_groupNum(), 0);
    auto log = sent();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], (Sent{6011, 0, 0x10007}));
    EXPECT_EQ(log[1].command, 6010);
    EXPECT_EQ(log[1].index, 0);
    EXPECT_EQ(sti::model().sys.group_num, 0x10007);
}

TEST_F(Params, GroupNumberSwitchIsReadAtEveryCall)
{
    QXSUPPORT_IGMP_SET_GROUP_VAL = 1;
    EXPECT_EQ(igmp_set_xpon_groupNum(3), 0);
    QXSUPPORT_IGMP_SET_GROUP_VAL = 0;
    EXPECT_EQ(igmp_set_xpon_groupNum(4), 0);
    EXPECT_EQ(igmp_get_xpon_groupNum(), 0);
    QXSUPPORT_IGMP_SET_GROUP_VAL = 1;
    EXPECT_EQ(igmp_get_xpon_groupNum(), 3);
    EXPECT_EQ(sti::commands(), (std::vector<int>{6011, 6010}));
    EXPECT_EQ(QXSUPPORT_IGMP_SET_GROUP_VAL, 1); // never written by the library
}

TEST_F(Params, GroupNumberPairWithNoSocket)
{
    QXSUPPORT_IGMP_SET_GROUP_VAL = 1;
    sti::fail_sockets(2);
    EXPECT_EQ(igmp_set_xpon_groupNum(3), -1);
    EXPECT_EQ(igmp_get_xpon_groupNum(), 0);
    EXPECT_EQ(sti::socket_calls(), 2);
    EXPECT_TRUE(sti::requests().empty());
}

} // namespace
