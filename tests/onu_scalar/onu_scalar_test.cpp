// SPDX-License-Identifier: MIT
// The scalar attributes of the ONU facade: the port and the value narrowed
// to their widths, out-parameters written to exactly their width, the
// downstream TCI pair in its order.
#include <string.h>

#include <array>
#include <cstdint>

#include "one_request.h"

using namespace xpon_test;

namespace {

// Drives the ONU facade against the modelled module and checks what is sent, what is returned and
// which bytes are written. Three tables hold the one-request calls: onu_requests() turns them into
// OneRequestTest cases, and the out-parameter table also feeds a guarded-buffer test. Calls that
// send two requests, or that hand the caller's buffer on, have tests of their own further down.
// The port 65539 has 3 in its low 16 bits, so the index in the log tells a narrowed port (3) from
// one passed whole (65539).
constexpr int kFarPort = 65536 + 3; // passed on as 3, except by the counters


using xpon_test::PrintTo;

using Onu = ChannelTest;

// ---- setters ------------------------------------------------------------------

struct Setter {
    const char* name;
    // A plain function pointer, so the lambdas in the table must stay without captures to convert
    // to it.
    int (*fn)(int, int);
    int code;
    // Picked, where the facade narrows, to have bits above the kept width, so that a missing cut
    // changes the word sent.
    int value;
    int64_t word; // what reaches the module
};
// The function's name serves twice, as the case name and as the pointer, so the two cannot drift
// apart.
#define ROW(fn, ...) Setter{#fn, fn, __VA_ARGS__}
// The word follows from the value and the width kept: 300 is 0x12C, whose low 8 bits are 0x2C, or
// 44, and 65536 + 5 keeps 5 in 16 bits but stays whole for the query interval. The last two rows
// are wrapped because their signatures differ: one takes an unsigned address, the other takes no
// value, so its 0x55 is dropped and 0 must be sent.
const Setter setters[] = {
    ROW(igmpONUSetVer, 1002, 258, 2),
    ROW(igmpONUSetFunc, 1004, 0x1FF, 0xFF),
    ROW(igmpONUSetFastLeave, 1006, 257, 1),
    ROW(igmpONUSetUpstreamTCI, 1008, 65536 + 5, 5),
    ROW(igmpONUSetTagCtrl, 1010, -2, 0xFE), // unsigned: the low bits by value
    ROW(igmpONUSetMaxRate, 1016, 300, 44),
    ROW(igmpONUSetRobustness, 1018, 258, 2),
    ROW(igmpONUSetQueryInterval, 1024, 65536 + 5, 65536 + 5),
    ROW(igmpONUSetQueryMaxRespTime, 1028, -1, -1), // whole, sign included
    ROW(igmpONUSetLastQueryInterval, 1026, 0x12345678, 0x12345678),
    ROW(igmpONUSetUnauthorized, 1020, 0x101, 1),
    ROW(igmpONUSetMaxPlayNum, 1030, -1, 0xFFFF),
    ROW(igmpONUSetMaxBW, 1036, 0x1FF, 0x1FF),
    ROW(igmpONUSetMaxEnforcement, 1038, 0x1FF, 0xFF),
    Setter{"igmpONUSetQueryIp", [](int port, int v) { return igmpONUSetQueryIp(port, static_cast<uint32_t>(v)); },
           1022, static_cast<int>(0xC0A80102u), static_cast<intptr_t>(0xC0A80102u)},
    Setter{"igmpONUClearMaxRate", [](int port, int) { return igmpONUClearMaxRate(port); }, 1016, 0x55, 0},
};
#undef ROW

// ---- value-returning getters ------------------------------------------------

struct Getter {
    const char* name;
    int (*fn)(int);
    int code;
};
#define ROW(fn, ...) Getter{#fn, fn, __VA_ARGS__}
// No width column here: these return the answer word uncut, and only the port is narrowed.
const Getter getters[] = {
    ROW(igmpONUGetVer, 1001),
    ROW(igmpONUGetFunc, 1003),
    ROW(igmpONUGetFastLeave, 1005),
    ROW(igmpONUGetUpstreamTCI, 1007),
    ROW(igmpONUGetTagCtrl, 1009),
};
#undef ROW

// ---- out-parameter getters --------------------------------------------------

// An out-parameter in the middle of a guarded buffer: the getter must write
// exactly `width` bytes at offset 8 and leave every other byte as it was.
constexpr uint8_t kGuard = 0xEE;
// The alignment of 8 together with the offset of 8 makes out() a valid address for a uint32_t as
// well as for the narrower types.
struct Guarded {
    alignas(8) std::array<uint8_t, 24> bytes;
    Guarded() { bytes.fill(kGuard); }
    void* out() { return bytes.data() + 8; }
    // The value written, by value, and whether the bytes around it are intact.
    uint32_t value(size_t width) const
    {
        uint8_t v8;
        uint16_t v16;
        uint32_t v32;
        // The bytes are copied into a variable of the right type instead of being read through a
        // cast pointer. Width 4 takes the default branch.
        switch (width) {
        case 1: memcpy(&v8, bytes.data() + 8, 1); return v8;
        case 2: memcpy(&v16, bytes.data() + 8, 2); return v16;
        default: memcpy(&v32, bytes.data() + 8, 4); return v32;
        }
    }
    bool guards_intact(size_t width) const
    {
        // For width 2, bytes 8 and 9 are skipped, while 0 to 7 and 10 to 23 must still hold 0xEE.
        for (size_t i = 0; i < bytes.size(); i++)
            if ((i < 8 || i >= 8 + width) && bytes[i] != kGuard)
                return false;
        return true;
    }
};

struct OutGetter {
    const char* name;
    int (*fn)(int, void*);
    int code;
    size_t width; // bytes of the out-parameter
    int port;     // the index that reaches the module for kFarPort
};
// Gives getters with different pointer types one common signature. The getter is a template
// argument, so each instance is an ordinary function whose address fits OutGetter::fn, and a T
// that differs from the getter's own parameter type does not compile.
template <class T, int (*F)(int, T*)> int call_out(int port, void* out) { return F(port, static_cast<T*>(out)); }
// The width comes from sizeof(T), the same T the getter is called with, so the guard check follows
// the real parameter type.
#define ROW(fn, T, code, port) OutGetter{#fn, call_out<T, fn>, code, sizeof(T), port}
// The last three rows expect kFarPort itself as the index, since the counters do not narrow the
// port. The others expect 3.
const OutGetter out_getters[] = {
    ROW(igmpONUGetMaxRate, uint32_t, 1015, 3),
    ROW(igmpONUGetRobustness, uint8_t, 1017, 3),
    ROW(igmpONUGetQueryInterval, uint32_t, 1023, 3),
    ROW(igmpONUGetQueryMaxRespTime, uint32_t, 1027, 3),
    ROW(igmpONUGetLastQueryInterval, uint32_t, 1025, 3),
    ROW(igmpONUGetUnauthorized, uint8_t, 1019, 3),
    ROW(igmpONUGetMaxPlayNum, uint16_t, 1029, 3),
    ROW(igmpONUGetMaxBW, uint32_t, 1035, 3),
    ROW(igmpONUGetBWEnforcement, uint8_t, 1037, 3),
    ROW(igmpOnuGetCurrMultiBW, uint32_t, 1039, kFarPort),
    ROW(igmpOnuGetJoinMessCounter, uint32_t, 1040, kFarPort),
    ROW(igmpOnuGetBWExceCounter, uint32_t, 1041, kFarPort),
};
#undef ROW

class OnuOutGetter : public Onu, public testing::WithParamInterface<OutGetter> {};

TEST_P(OnuOutGetter, WritesExactlyItsWidthAndReturnsZero)
{
    const OutGetter& g = GetParam();
    // Every byte of the answer differs, so a copy of the wrong bytes shows.
    const uint32_t answer_word = 0x87654302u;
    answer(g.code, static_cast<int32_t>(answer_word));
    Guarded buf;
    EXPECT_EQ(g.fn(kFarPort, buf.out()), 0);
    // Width 4 is set apart because shifting a 32-bit value by 32 is undefined. Width 1 gives 0xFF
    // and expects 0x02, width 2 gives 0xFFFF and expects 0x4302.
    const uint32_t mask = g.width == 4 ? 0xFFFFFFFFu : (1u << (8 * g.width)) - 1;
    EXPECT_EQ(buf.value(g.width), answer_word & mask);
    EXPECT_TRUE(buf.guards_intact(g.width));

    // A failed read writes 0, still within the width, and still returns 0.
    Guarded failed;
    sti::fail_next(g.code);
    EXPECT_EQ(g.fn(2, failed.out()), 0);
    // The buffer started as 0xEE, so a zero here was written by the getter and is not a leftover.
    EXPECT_EQ(failed.value(g.width), 0u);
    EXPECT_TRUE(failed.guards_intact(g.width));

    // The channel is renewed first, because a refused socket matters only to a call that has to
    // open one.
    fresh_channel();
    sti::fail_sockets(1);
    Guarded nosock;
    EXPECT_EQ(g.fn(2, nosock.out()), 0);
    EXPECT_EQ(nosock.value(g.width), 0u);
    EXPECT_TRUE(nosock.guards_intact(g.width));
}

INSTANTIATE_TEST_SUITE_P(All, OnuOutGetter, testing::ValuesIn(out_getters), ByName());

// ---- one request each --------------------------------------------------------

// The port narrowed (but by the monitor counters), the value at its width;
// value-returning getters return the whole word; out-parameter getters 0.
constexpr int kAnswer = -0x12345678;

// Flattens the tables into cases of call, expected request, result on success and result on
// failure. The closures copy their row and run later, when the test executes.
std::vector<OneRequest> onu_requests()
{
    std::vector<OneRequest> out;
    for (const Setter& s : setters)
        out.push_back({s.name, [s] { return s.fn(kFarPort, s.value); }, {s.code, 3, s.word}, 0, -1});
    for (const Getter& g : getters)
        out.push_back({g.name, [g] { return g.fn(kFarPort); }, {g.code, 3, kCell}, kAnswer, 0});
    // The buffer is local to the closure, so each run gets a new one. Both results are 0: these
    // getters do not report a failed read.
    for (const OutGetter& g : out_getters)
        out.push_back({g.name, [g] { Guarded place; return g.fn(kFarPort, place.out()); }, {g.code, g.port, kCell}, 0, 0});
    // Static because the closure runs after this function has returned.
    static uint32_t query_ip;
    // Unlike the other out-parameter getters, this one reports failure with -1.
    out.push_back({"igmpONUGetQueryIp", [] { return igmpONUGetQueryIp(kFarPort, &query_ip); }, {1021, 3, kBlock}, 0, -1});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Onu, OneRequestTest, testing::ValuesIn(onu_requests()), ByName());

TEST_F(Onu, RobustnessOf258IsTheSingleByte2)
{
    // The unnarrowed setter is used on purpose: it stores 258 (0x0102) whole, so the cut to 2 has
    // to happen in the facade's read.
    ASSERT_EQ(igmp_set_robust(1, 258), 0);
    uint8_t b[2] = {kGuard, kGuard};
    EXPECT_EQ(igmpONUGetRobustness(1, &b[0]), 0);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], kGuard);
}

TEST_F(Onu, MaxRateIsSetInEightBitsAndReadInThirtyTwo)
{
    ASSERT_EQ(igmp_set_maxrate(2, 300), 0);
    uint32_t rate = 0;
    EXPECT_EQ(igmpONUGetMaxRate(2, &rate), 0);
    EXPECT_EQ(rate, 300u);
    // The same 300 now goes through the facade's setter, which keeps 0x2C of 0x12C, so the later
    // read gives 44.
    EXPECT_EQ(igmpONUSetMaxRate(2, 300), 0);
    EXPECT_EQ(igmpONUGetMaxRate(2, &rate), 0);
    EXPECT_EQ(rate, 44u);
}

TEST_F(Onu, MonitorCountersPassThePortWhole)
{
    // Through the module: port 2 has its counters, 65536 + 2 is no port.
    igmp_model_set_counter(&sti::model(), 2, IGMP_MODEL_JOIN_MSG, 41);
    uint32_t n = kGuard;
    EXPECT_EQ(igmpOnuGetJoinMessCounter(2, &n), 0);
    EXPECT_EQ(n, 41u);
    // Narrowing would turn this port into 2 and give 41 again. The 0 shows that the port went out
    // whole and that the failed read overwrote the 41.
    EXPECT_EQ(igmpOnuGetJoinMessCounter(65536 + 2, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sent().back().index, 65536 + 2);
}

// ---- the querier address ----------------------------------------------------

TEST_F(Onu, QueryIpReadHandsTheBufferOnAndNarrowsThePort)
{
    ASSERT_EQ(igmpONUSetQueryIp(kFarPort, 0xC0A80102u), 0);
    // The words on both sides of the target catch a write that runs past four bytes.
    uint32_t w[3] = {0xEEEEEEEEu, 0xEEEEEEEEu, 0xEEEEEEEEu};
    EXPECT_EQ(igmpONUGetQueryIp(kFarPort, &w[1]), 0);
    EXPECT_EQ(w[1], 0xC0A80102u);
    EXPECT_EQ(w[0], 0xEEEEEEEEu);
    EXPECT_EQ(w[2], 0xEEEEEEEEu);
    // The value word is the address of w[1] itself, so the module writes straight into the
    // caller's word with no copy in between.
    EXPECT_EQ(sent().back(), (Sent{1021, 3, static_cast<int64_t>(reinterpret_cast<intptr_t>(&w[1]))}));
    sti::fail_next(1021);
    EXPECT_EQ(igmpONUGetQueryIp(3, &w[1]), -1);
    fresh_channel();
    sti::fail_sockets(1);
    EXPECT_EQ(igmpONUGetQueryIp(3, &w[1]), -1);
    EXPECT_TRUE(sti::requests().empty());
    // Neither failure touched the word, whereas the other out-parameter getters write 0.
    EXPECT_EQ(w[1], 0xC0A80102u);
}

// ---- the downstream TCI pair -----------------------------------------------

TEST_F(Onu, SetDownTciSendsTciThenTagControl)
{
    // The tag control comes before the TCI in the arguments but is sent after it. 257 is cut to 1
    // and 65536 + 5 to 5.
    EXPECT_EQ(igmpONUSetDownTCIType(kFarPort, 257, 65536 + 5), 0);
    EXPECT_EQ(sent(), (std::vector<Sent>{{1012, 3, 5}, {1014, 3, 1}}));
    EXPECT_EQ(igmp_get_down_tci(3), 5);
    EXPECT_EQ(igmp_get_down_tagctrl(3), 1);
}

TEST_F(Onu, SetDownTciReturnsZeroWhenBothRequestsFail)
{
    sti::fail_next(0, 2);
    EXPECT_EQ(igmpONUSetDownTCIType(1, 2, 100), 0);
    // The second request goes out although the first was rejected.
    EXPECT_EQ(sent(), (std::vector<Sent>{{1012, 1, 100}, {1014, 1, 2}}));
    fresh_channel();
    sti::fail_sockets(2);
    EXPECT_EQ(igmpONUSetDownTCIType(1, 2, 100), 0);
    // With no socket gained by the first request, the second tries to open one again.
    EXPECT_EQ(sti::socket_calls(), 2);
}

TEST_F(Onu, GetDownTciReadsTciThenTagControlIntoTheirWidths)
{
    answer(1011, 0x00012345);
    answer(1013, 0x00000102);
    Guarded tag, tci;
    // The tag control pointer comes first here too, while the TCI is read first.
    EXPECT_EQ(igmpONUGetDownTCIType(kFarPort, static_cast<uint8_t*>(tag.out()), static_cast<uint16_t*>(tci.out())),
              0);
    EXPECT_EQ(sti::commands(), (std::vector<int>{1011, 1013}));
    for (const auto& r : sti::requests())
        EXPECT_EQ(r.req.index, 3);
    // 0x12345 loses its top bit in 16 bits and 0x102 keeps only 0x02 in 8.
    EXPECT_EQ(tci.value(2), 0x2345u);
    EXPECT_TRUE(tci.guards_intact(2));
    EXPECT_EQ(tag.value(1), 0x02u);
    EXPECT_TRUE(tag.guards_intact(1));
}

TEST_F(Onu, GetDownTciWritesZerosWhenTheReadsFail)
{
    sti::fail_next(0, 2);
    Guarded tag, tci;
    EXPECT_EQ(igmpONUGetDownTCIType(1, static_cast<uint8_t*>(tag.out()), static_cast<uint16_t*>(tci.out())), 0);
    EXPECT_EQ(tci.value(2), 0u);
    EXPECT_EQ(tag.value(1), 0u);
    EXPECT_TRUE(tci.guards_intact(2));
    EXPECT_TRUE(tag.guards_intact(1));
    fresh_channel();
    sti::fail_sockets(2);
    Guarded tag2, tci2;
    EXPECT_EQ(igmpONUGetDownTCIType(1, static_cast<uint8_t*>(tag2.out()), static_cast<uint16_t*>(tci2.out())), 0);
    // With no socket, both outputs are still set to 0, just as after rejected reads.
    EXPECT_EQ(tci2.value(2), 0u);
    EXPECT_EQ(tag2.value(1), 0u);
    EXPECT_TRUE(sti::requests().empty());
}

} // namespace
