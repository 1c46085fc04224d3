// SPDX-License-Identifier: MIT
// Forwarding table: request words, the entry block byte for byte, the entry
// age and the uptime read.  /proc/uptime is substituted by the fopen of
// uptime_file.cpp, interposed in this executable.
#include <array>
#include <cstring>

#include "one_request.h"
#include "igmp_proto.h"
#include "uptime_file.h"

using namespace xpon_test;
namespace up = xpon_test::uptime;

namespace {


// Only the first four bytes are given; the other twelve are zero.
const Addr group = {239, 1, 2, 3}; // IPv4 in head form
const Addr source = pattern(0x81);
const Addr client = pattern(0x11);

// Stores an entry straight into the module's table.
igmp_fwd_entry& put_entry(uint32_t join_time, uint32_t vlan_id = 0x10064)
{
    // Writes to the table directly and not through a request, so the request log stays empty and a
    // test can still count the requests of the call it checks. The old count is the free slot, and
    // the increment makes the entry visible.
    auto& m = sti::model();
    igmp_fwd_entry& e = m.fwd[m.n_fwd++];
    e = {};
    e.key_a = 0x01020304;
    e.key_b = 0xfedcba98;
    e.vlan_id = vlan_id;
    memcpy(e.group_addr, group.data(), 16);
    memcpy(e.source_addr, source.data(), 16);
    e.extra_word = 0x80000001;
    memcpy(e.client_addr, client.data(), 16);
    e.join_time = join_time;
    return e;
}

// A test here may swap the uptime file; the fixture puts the real one back afterwards, so that no
// substitute reaches the next test.
class Fwd : public ChannelTest {
protected:
    void TearDown() override { up::use_real(); }
};

// Count, clear and the forwarding mode: one request each, index 0.
const OneRequest one_requests[] = {
    {"igmp_set_fwdmode", [] { return igmp_set_fwdmode(-0x10002); }, {4006, 0, -0x10002}, 0, -1},
    {"igmp_get_fwdmode", [] { return igmp_get_fwdmode(); }, {4007, 0, kCell}, -0x10002, 0},
    {"igmp_clear_fwdentry", [] { return igmp_clear_fwdentry(); }, {4005, 0, 0}, 0, -1},
    {"igmp_get_fwdentry_cnt", [] { return igmp_get_fwdentry_cnt(); }, {4003, 0, kCell}, 0x10002, 0},
};

INSTANTIATE_TEST_SUITE_P(Fwd, OneRequestTest, testing::ValuesIn(one_requests), ByName());

TEST_F(Fwd, ModeAndCountComeFromTheModule)
{
    // -0x10002 needs more than 16 bits: cut to a 16-bit word on its way to the module or back, it
    // would return as -2.
    EXPECT_EQ(igmp_set_fwdmode(-0x10002), 0);
    EXPECT_EQ(igmp_get_fwdmode(), -0x10002);
    EXPECT_EQ(igmp_clear_fwdentry(), 0);
    put_entry(1);
    put_entry(2);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 2);
    EXPECT_EQ(igmp_clear_fwdentry(), 0);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 0);
}

// Bytes 0-43 of the block that add and delete send, in native order.
std::vector<uint8_t> key_bytes(uint32_t a, uint32_t b, uint32_t vlan, const Addr& g, const Addr& s)
{
    // 4 + 4 + 4 + 16 + 16 bytes make 44. The block is built by offsets and not from the entry
    // struct, so that a changed struct layout shows up as a difference.
    std::vector<uint8_t> out(44);
    memcpy(&out[0], &a, 4);
    memcpy(&out[4], &b, 4);
    memcpy(&out[8], &vlan, 4);
    memcpy(&out[12], g.data(), 16);
    memcpy(&out[28], s.data(), 16);
    return out;
}

TEST_F(Fwd, AddAndDeleteSendTheKeyBytesExactly)
{
    // Unaligned address arguments: no alignment is demanded.
    uint8_t raw[40];
    // Offsets 1 and 19 leave remainders 1 and 3 modulo 4, so neither address is aligned for a word
    // access. The copies fill bytes 1-16 and 19-34 of the 40.
    memcpy(raw + 1, group.data(), 16);
    memcpy(raw + 19, source.data(), 16);
    const auto want = key_bytes(0x11223344, 0xa0b0c0d0, 0x10064, group, source);

    ASSERT_EQ(igmp_add_fwdentry(0x11223344, 0xa0b0c0d0, 0x10064, raw + 1, raw + 19), 0);
    ASSERT_EQ(igmp_del_fwdentry(0x11223344, 0xa0b0c0d0, 0x10064, raw + 1, raw + 19), 0);
    // The log is copied before the second delete below, so it holds the add and the first delete
    // and nothing else.
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 2u);
    const int codes[] = {4001, 4002};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(log[i].req.command, codes[i]);
        EXPECT_EQ(log[i].req.index, 0);
        EXPECT_EQ(log[i].block, want);
    }
    // Zero entries show that the delete found the entry by the same 44 bytes the add had sent. The
    // repeated delete then has nothing to match and fails.
    EXPECT_EQ(sti::model().n_fwd, 0u);
    EXPECT_EQ(igmp_del_fwdentry(0x11223344, 0xa0b0c0d0, 0x10064, raw + 1, raw + 19), -1);
}

TEST_F(Fwd, AddedEntryReadsBackWithItsFields)
{
    // The top bit of the second key and the upper half of the VLAN word are set, so a sign change
    // or a cut to 16 bits would show in the stored entry.
    ASSERT_EQ(igmp_add_fwdentry(7, 0x80000000, 0xffff0001, group.data(), source.data()), 0);
    const auto& e = sti::model().fwd[0];
    ASSERT_EQ(sti::model().n_fwd, 1u);
    EXPECT_EQ(e.key_a, 7u);
    EXPECT_EQ(e.key_b, 0x80000000u);
    EXPECT_EQ(e.vlan_id, 0xffff0001u);
    EXPECT_EQ(0, memcmp(e.group_addr, group.data(), 16));
    EXPECT_EQ(0, memcmp(e.source_addr, source.data(), 16));
    // The module is told to fail the next add, which the caller must see as -1.
    sti::fail_next(4001);
    EXPECT_EQ(igmp_add_fwdentry(1, 2, 3, group.data(), source.data()), -1);
}

struct AgeCase {
    const char* uptime;
    uint32_t join_time;
    uint32_t age;
};

TEST_F(Fwd, EntryAgeIsUptimeLessJoinTimeModulo2To32)
{
    // The fraction is dropped before the subtraction: 1000.99 less 1000 gives 0. The subtraction
    // wraps at 32 bits: 1000 less 1001 gives 4294967295, and 5 less 0xfffffffe gives 7.
    const AgeCase cases[] = {
        {"1000.99 5.00\n", 1000, 0},
        {"1000.99 5.00\n", 1001, 4294967295u}, // joined one second ahead
        {"1000.01 5.00\n", 1, 999},
        {"5 5\n", 0xfffffffe, 7},
        {"4294967295.50 1.00\n", 0, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uptime);
        // Each case needs an empty table and an empty log, because it reads position 0 and expects
        // exactly one request.
        fresh_channel();
        up::Substitute file(c.uptime);
        put_entry(c.join_time);
        // The age starts at 12345 so that the expected 0 of the first case must have been written
        // by the call.
        uint32_t a = 0, b = 0, vlan = 0, age = 12345;
        Addr g{}, s{}, cl{};
        ASSERT_EQ(igmp_get_fwdentry(0, &a, &b, &vlan, g.data(), s.data(), cl.data(), &age), 0);
        EXPECT_EQ(age, c.age);
        EXPECT_EQ(a, 0x01020304u);
        EXPECT_EQ(b, 0xfedcba98u);
        EXPECT_EQ(vlan, 0x10064u);
        EXPECT_EQ(g, group);
        EXPECT_EQ(s, source);
        EXPECT_EQ(cl, client);
        EXPECT_EQ(up::opens_seen(), 1);
        auto log = sti::requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].req.command, 4004);
        EXPECT_EQ(log[0].req.index, 0);
    }
}

TEST_F(Fwd, UptimeIsReadAfreshForEveryEntry)
{
    put_entry(10);
    put_entry(20);
    // The first age is 30 - 10 = 20, the second 31 - 20 = 11. An uptime kept from the first read
    // would make the second 10.
    for (int pos : {0, 1}) {
        up::Substitute file(pos == 0 ? "30.5 1\n" : "31.5 1\n");
        uint32_t a, b, vlan, age = 0;
        Addr g, s, cl;
        ASSERT_EQ(igmp_get_fwdentry(pos, &a, &b, &vlan, g.data(), s.data(), cl.data(), &age), 0);
        EXPECT_EQ(age, pos == 0 ? 20u : 11u);
        EXPECT_EQ(up::opens_seen(), 1);
        EXPECT_EQ(sti::requests().back().req.index, pos);
    }
}

TEST_F(Fwd, UnreadableUptimeStillDeliversTheEntry)
{
    put_entry(500);
    up::Missing missing;
    // As the age starts at 12345, the 0 expected below shows that the call stores an age even
    // without an uptime.
    uint32_t a = 0, b = 0, vlan = 0, age = 12345;
    Addr g{}, s{}, cl{};
    EXPECT_EQ(igmp_get_fwdentry(0, &a, &b, &vlan, g.data(), s.data(), cl.data(), &age), 0);
    EXPECT_EQ(up::opens_seen(), 1);
    EXPECT_EQ(age, 0u); // taken as just joined
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(cl, client);
}

TEST_F(Fwd, ExtendedReadReportsTheSameFieldsAndTheExtraWord)
{
    put_entry(3, 0xabcd0005);
    // One substitute covers both reads, so its open count after the second call tells whether the
    // extended read opened the file too.
    up::Substitute file("9.0 0\n");
    uint32_t a1, b1, v1, age;
    Addr g1, s1, cl;
    ASSERT_EQ(igmp_get_fwdentry(0, &a1, &b1, &v1, g1.data(), s1.data(), cl.data(), &age), 0);
    uint32_t a2 = 0, b2 = 0, v2 = 0, extra = 0;
    Addr g2{}, s2{};
    ASSERT_EQ(igmp_get_fwdentry_ext(0, &a2, &b2, &v2, g2.data(), s2.data(), &extra), 0);
    EXPECT_EQ(up::opens_seen(), 1); // the extended read needs no uptime
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(v2, 0xabcd0005u);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(extra, 0x80000001u);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].req.command, 4004);
}

TEST_F(Fwd, RejectedReadLeavesEveryOutputUnchanged)
{
    put_entry(1);
    up::Substitute file("100.0 0\n");
    const Addr mark = pattern(0xe0);
    // Variants 0 and 1 ask for a position that does not exist. Variants 2 and 3 ask for the valid
    // position 0 and get a planted failure, the first through the plain read, the second through
    // the extended one.
    for (int variant = 0; variant < 4; variant++) {
        SCOPED_TRACE(variant);
        const int pos = variant == 0 ? 1 : variant == 1 ? -1 : 0; // past the end, negative
        if (variant >= 2) // a module that writes the block yet fails the request
            sti::plant_reply(4004, std::vector<uint8_t>(68, 0x5a), -1);
        // Each output has its own value, so one that was overwritten or swapped is told apart. Had
        // the planted block been copied out before the result was looked at, a would read
        // 0x5a5a5a5a.
        uint32_t a = 11, b = 12, vlan = 13, age = 14, extra = 15;
        Addr g = mark, s = mark, cl = mark;
        if (variant < 3)
            EXPECT_EQ(igmp_get_fwdentry(pos, &a, &b, &vlan, g.data(), s.data(), cl.data(), &age), -1);
        else
            EXPECT_EQ(igmp_get_fwdentry_ext(pos, &a, &b, &vlan, g.data(), s.data(), &extra), -1);
        EXPECT_EQ(a, 11u);
        EXPECT_EQ(b, 12u);
        EXPECT_EQ(vlan, 13u);
        EXPECT_EQ(age, 14u);
        EXPECT_EQ(extra, 15u);
        EXPECT_EQ(g, mark);
        EXPECT_EQ(s, mark);
        EXPECT_EQ(cl, mark);
        EXPECT_EQ(up::opens_seen(), 0); // no uptime read after a failed read
    }
}

// A module that fills only the first words of the block: the rest reads as
// zero, not as what an earlier read left behind on the stack.
TEST_F(Fwd, PartlyFilledEntryReadsZerosElsewhere)
{
    put_entry(90);
    up::Substitute file("100.0 0\n");
    // Twelve bytes cover the two keys and the VLAN word; the addresses, the extra word and the
    // join time are not delivered.
    std::vector<uint8_t> reply(12);
    const uint32_t words[3] = {7, 8, 9};
    memcpy(reply.data(), words, sizeof words);
    for (bool ext : {false, true}) {
        SCOPED_TRACE(ext ? "extended" : "with age");
        uint32_t a, b, vlan, age, extra = 15;
        Addr g, s, cl;
        // The same call path, so that the block lies where the full entry lay.
        for (int round = 0; round < 2; round++) {
            // Round 0 reads the full entry, round 1 gets the short reply. The checks after the
            // loop therefore see the outputs of the short one.
            if (round == 1)
                sti::plant_reply(4004, reply, 0);
            int rc = ext ? igmp_get_fwdentry_ext(0, &a, &b, &vlan, g.data(), s.data(), &extra)
                         : igmp_get_fwdentry(0, &a, &b, &vlan, g.data(), s.data(), cl.data(), &age);
            ASSERT_EQ(rc, 0);
        }
        EXPECT_EQ(a, 7u);
        EXPECT_EQ(b, 8u);
        EXPECT_EQ(vlan, 9u);
        EXPECT_EQ(g, Addr{});
        EXPECT_EQ(s, Addr{});
        if (ext) {
            EXPECT_EQ(extra, 0u);
        } else {
            EXPECT_EQ(cl, Addr{});
            // A join time of zero gives 100 - 0 = 100; the 90 left from the full entry would give
            // 10.
            EXPECT_EQ(age, 100u); // joined at uptime 0
        }
    }
}

struct UptimeCase {
    const char* name;
    const char* content; // nullptr: no file
    bool stored;
    uint32_t seconds;
};

TEST_F(Fwd, ReadUptimeTakesTheWholeSecondsOfTheFirstNumber)
{
    // Where stored is false, the caller's variable must keep its old value. The last case has a
    // good number on its second line, which must not be looked at.
    const UptimeCase cases[] = {
        {"fraction", "532.17 901.62\n", true, 532},
        {"no fraction", "532 901\n", true, 532},
        {"no newline", "86400.00 1.00", true, 86400},
        {"32 bits", "4294967295.99 0.00\n", true, 4294967295u},
        {"empty file", "", false, 0},
        {"no file", nullptr, false, 0},
        {"not a number", "up 5.0 6.0\n", false, 0},
        {"empty line", "\n532.17 901.62\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t seconds = 0xdeadbeef;
        int rc;
        if (c.content != nullptr) {
            up::Substitute file(c.content);
            rc = read_uptime(&seconds);
            EXPECT_EQ(up::opens_seen(), 1);
        } else {
            up::Missing missing;
            rc = read_uptime(&seconds);
            EXPECT_EQ(up::opens_seen(), 1);
        }
        // The call returns 0 even without a file or a number, so a caller can notice the failure
        // only by a variable that kept its value.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(seconds, c.stored ? c.seconds : 0xdeadbeef);
    }
    EXPECT_TRUE(sti::requests().empty());
}

TEST_F(Fwd, ReadUptimeKeepsTheLowBitsOfAWideNumber)
{
    if (sizeof(unsigned long) < 8)
        GTEST_SKIP() << "the number does not fit an unsigned long here";
    up::Substitute file("4294967298.25 0\n"); // 2^32 + 2
    uint32_t seconds = 0;
    EXPECT_EQ(read_uptime(&seconds), 0);
    EXPECT_EQ(seconds, 2u);
}

TEST_F(Fwd, ReadUptimeReadsOneLineOfAtMost127Characters)
{
    // 126 zeros and "12": the read of 127 characters ends inside the number.
    up::Substitute file(std::string(126, '0') + "12.5 1\n");
    // Character 127 is the 1, so the value is 1; a longer read would have given 12.
    uint32_t seconds = 0xdeadbeef;
    EXPECT_EQ(read_uptime(&seconds), 0);
    EXPECT_EQ(seconds, 1u);
}

TEST_F(Fwd, ReadUptimeOnTheSystemsFile)
{
    // The real uptime is not known here, so the test only asks that the mark was replaced. The
    // mark itself would be an uptime of about 118 years.
    uint32_t seconds = 0xdeadbeef;
    EXPECT_EQ(read_uptime(&seconds), 0);
    EXPECT_NE(seconds, 0xdeadbeef);
}

} // namespace
