// SPDX-License-Identifier: MIT
// The active group list: both address forms byte for byte, the argument
// tests, the count place and the exact extent of what is written.
#include <array>
#include <cstring>
#include <memory>

#include "one_request.h"
#include "igmp_proto.h"
#include "uptime_file.h"

using namespace xpon_test;
namespace up = xpon_test::uptime;

namespace {

using Record = std::array<uint8_t, 60>;

const Addr group = {239, 1, 2, 3}; // IPv4 in head form
const Addr source = pattern(0x81);
const Addr client = pattern(0x11);

constexpr uint8_t guard = 0xa5;

// An entry straight in the module's table; its fields vary with n.
void put_entry(uint32_t n, uint32_t vlan_id, uint32_t join_time)
{
    // Entries are appended in call order, so the first call after a reset is position 0. Nothing
    // checks the table size here.
    auto& m = sti::model();
    igmp_fwd_entry& e = m.fwd[m.n_fwd++];
    e = {};
    e.key_a = 0x01020304 + n;
    e.key_b = 0xfedcba98;
    e.vlan_id = vlan_id;
    memcpy(e.group_addr, group.data(), 16);
    // This byte shows up only in the IPv6 form. In the IPv4 form just the first four bytes are
    // taken, so there it must disappear.
    e.group_addr[4] = static_cast<uint8_t>(n); // beyond the IPv4 bytes
    memcpy(e.source_addr, source.data(), 16);
    // The first source byte is part of both forms and tells the entries apart. It wraps at 8 bits:
    // n = 128 gives 0x00, and the expected record wraps in the same way.
    e.source_addr[0] = static_cast<uint8_t>(0x80 + n);
    // The record has no place for this word or the two keys. Their nonzero values would show if a
    // copy started at the wrong offset.
    e.extra_word = 0x77777777;
    memcpy(e.client_addr, client.data(), 16);
    e.join_time = join_time;
}

// The record expected for put_entry(n, vlan_id, ...) with this age.
Record expected(uint32_t n, uint16_t vlan_id, uint32_t age, bool ipv6)
{
    // For IPv4 the length is 4 and the offset 12, so the source lands at bytes 12 to 15, the group
    // at 28 to 31 and the client at 48 to 51. Bytes 32 to 35 and 58 to 59 stay zero in both forms.
    Addr g = group, s = source;
    g[4] = static_cast<uint8_t>(n);
    s[0] = static_cast<uint8_t>(0x80 + n);
    Record r{};
    const size_t len = ipv6 ? 16 : 4, at = 16 - len;
    memcpy(&r[0 + at], s.data(), len);
    memcpy(&r[16 + at], g.data(), len);
    memcpy(&r[36 + at], client.data(), len);
    memcpy(&r[52], &age, 4);
    memcpy(&r[56], &vlan_id, 2);
    return r;
}

// The offset is 1 for the fixture's buffer, because the destination starts at its second byte.
Record record_at(const std::vector<uint8_t>& buf, size_t offset, size_t i)
{
    Record r;
    memcpy(r.data(), &buf[offset + 60 * i], 60);
    return r;
}

// Each test fills the model's table, calls the list function through call(), and then looks at the
// buffer, the count and the request log. Both the buffer and the count start out as guard bytes.
class ActiveGroup : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        // Ages are measured against this uptime, of which the whole seconds count: a join time of
        // 990 gives an age of 10.
        file_ = std::make_unique<up::Substitute>("1000.50 3.00\n");
    }
    void TearDown() override { file_.reset(); }

    // Calls with a destination one byte into a guarded buffer (no alignment).
    int call(int ipv6, int check, size_t room = 60 * 8)
    {
        // The two extra bytes are one guard before the destination and one after its end.
        // Assigning afresh on each call also clears what an earlier call wrote.
        buf_.assign(room + 2, guard);
        count_ = guard;
        // The first and fourth arguments are extreme values on purpose: entries are found with
        // them all the same, so neither may act as a filter.
        return igmpONUGetActiveGroupList(0x7fffffff, ipv6, check, -1, &count_, &buf_[1]);
    }
    // Covers the buffer with both its edge bytes but not the count place, which the tests check on
    // their own.
    bool untouched() const
    {
        for (uint8_t b : buf_)
            if (b != guard)
                return false;
        return true;
    }
    // Bytes after the destination start that differ from the guard.
    size_t extent() const
    {
        // The destination starts at index 1, so the last changed index equals the number of bytes
        // written. A written byte equal to the guard would go unseen, but a record ends in two
        // zero bytes, so its end is found.
        size_t last = 0;
        for (size_t i = 1; i < buf_.size(); i++)
            if (buf_[i] != guard)
                last = i;
        return last;
    }

    std::unique_ptr<up::Substitute> file_;
    std::vector<uint8_t> buf_;
    uint8_t count_ = guard;
};

// On an empty forwarding table the list is the count request alone, and a
// count that cannot be read counts as an empty table.
const OneRequest one_requests[] = {
    {"empty_table", [] { uint8_t count; uint8_t records[60]; return igmpONUGetActiveGroupList(0, 0, 2, 0, &count, records); },
     {4003, 0, kCell}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(ActiveGroup, OneRequestTest, testing::ValuesIn(one_requests), ByName());

TEST_F(ActiveGroup, Ipv4FormPutsTheFirstFourBytesAtTheTail)
{
    // The VLAN word 65636 keeps its low 16 bits, which is 100.
    put_entry(0, 65536 + 100, 990);
    ASSERT_EQ(call(256, 2), 0); // 256: low byte 0 selects the IPv4 form
    EXPECT_EQ(count_, 1);
    const Record r = record_at(buf_, 1, 0);
    EXPECT_EQ(r, expected(0, 100, 10, false));
    for (int i = 16; i < 28; i++)
        EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ((std::array<uint8_t, 4>{r[28], r[29], r[30], r[31]}), (std::array<uint8_t, 4>{239, 1, 2, 3}));
    uint16_t vlan;
    memcpy(&vlan, &r[56], 2);
    EXPECT_EQ(vlan, 100);
    EXPECT_EQ(buf_[61], guard);
}

// The argument 0x101 has low byte 1, which selects this form, and joining at 1000 with an uptime
// of 1000 gives age 0.
TEST_F(ActiveGroup, Ipv6FormKeepsTheAddressesWhole)
{
    put_entry(0, 65536 + 100, 1000);
    ASSERT_EQ(call(0x101, 2), 0);
    EXPECT_EQ(count_, 1);
    const Record r = record_at(buf_, 1, 0);
    EXPECT_EQ(r, expected(0, 100, 0, true));
    EXPECT_EQ((std::array<uint8_t, 4>{r[16], r[17], r[18], r[19]}), (std::array<uint8_t, 4>{239, 1, 2, 3}));
    for (int i = 32; i < 36; i++) // actual_bw
        EXPECT_EQ(r[i], 0);
    EXPECT_EQ(r[58], 0);
    EXPECT_EQ(r[59], 0);
}

TEST_F(ActiveGroup, FormIsTheLowByteOfArgument2)
{
    const std::pair<int, bool> forms[] = {{0, false}, {256, false}, {INT32_MIN, false},
                                          {1, true},  {0xff, true}, {-1, true}};
    for (auto [arg, ipv6] : forms) {
        SCOPED_TRACE(arg);
        fresh_channel();
        // The join time is one second after the uptime of 1000. The age is an unsigned 32-bit
        // difference, so it wraps to 4294967295 and is not held at 0.
        put_entry(2, 7, 1001);
        ASSERT_EQ(call(arg, 2), 0);
        EXPECT_EQ(record_at(buf_, 1, 0), expected(2, 7, 4294967295u, ipv6));
    }
}

TEST_F(ActiveGroup, Argument3BelowTwoFailsBeforeAnyRequest)
{
    put_entry(0, 1, 1);
    // Only the low 16 bits are compared: 65536 and -65536 become 0, and 65537 becomes 1, all below
    // two.
    for (int check : {0, 1, 65536, 65536 + 1, -65536}) {
        SCOPED_TRACE(check);
        EXPECT_EQ(call(1, check), -1);
        EXPECT_TRUE(untouched());
        EXPECT_EQ(count_, guard);
    }
    EXPECT_TRUE(sti::requests().empty());
    EXPECT_EQ(up::opens_seen(), 0);
    // In 16 bits 65538 and -65534 are both 2. The value 0xffff passes as well, so the comparison
    // is unsigned; as a signed number it would be -1 and fail.
    for (int check : {2, 65536 + 2, -65534, 0xffff}) {
        SCOPED_TRACE(check);
        fresh_channel();
        put_entry(0, 1, 1);
        EXPECT_EQ(call(1, check), 0);
        EXPECT_EQ(count_, 1);
    }
}

TEST_F(ActiveGroup, ThreeEntriesWriteExactly180Bytes)
{
    for (uint32_t i = 0; i < 3; i++)
        put_entry(i, 0x10000 * i + 10 + i, 1000 - i);
    ASSERT_EQ(call(0, 2), 0);
    EXPECT_EQ(count_, 3);
    EXPECT_EQ(buf_[0], guard);
    EXPECT_EQ(buf_[181], guard);
    EXPECT_EQ(extent(), 180u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(record_at(buf_, 1, i), expected(i, static_cast<uint16_t>(10 + i), i, false)) << i;
    // One count request, then one read per position in order, each with one
    // uptime read.
    EXPECT_EQ(sti::commands(), (std::vector<int>{4003, 4004, 4004, 4004}));
    auto log = sti::requests();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(log[1 + i].req.index, i);
    EXPECT_EQ(up::opens_seen(), 3);
}

TEST_F(ActiveGroup, EmptyTableGivesCountZeroAndWritesNothing)
{
    ASSERT_EQ(call(1, 2), 0);
    EXPECT_EQ(count_, 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(sti::commands(), (std::vector<int>{4003}));
    // A count that cannot be read is taken for an empty table.
    fresh_channel();
    // An entry is really there, so the count of 0 below comes from the failed request and not from
    // an empty table.
    put_entry(0, 1, 1);
    sti::fail_next(4003);
    ASSERT_EQ(call(1, 2), 0);
    EXPECT_EQ(count_, 0);
    EXPECT_TRUE(untouched());
}

// A count that arrives but is negative is an error, unlike one that cannot be read. The caller
// gets -1 and its count place keeps its old value.
TEST_F(ActiveGroup, NegativeCountFailsAndWritesNothing)
{
    const int32_t minus_one = -1;
    std::vector<uint8_t> cell(4);
    memcpy(cell.data(), &minus_one, 4);
    sti::plant_reply(4003, cell, 0);
    EXPECT_EQ(call(1, 2), -1);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(count_, guard);
    EXPECT_EQ(sti::commands(), (std::vector<int>{4003}));
}

TEST_F(ActiveGroup, MoreThan255EntriesDeliver255Records)
{
    for (uint32_t i = 0; i < 300; i++)
        put_entry(i, i, 1000);
    // There is room for all 300 records, so a write past the 255th would land inside the buffer
    // and show in the extent.
    ASSERT_EQ(call(1, 2, 60 * 300), 0);
    EXPECT_EQ(count_, 255);
    EXPECT_EQ(extent(), 255u * 60);
    EXPECT_EQ(buf_[255 * 60 + 1], guard);
    for (uint32_t i : {0u, 1u, 128u, 254u})
        EXPECT_EQ(record_at(buf_, 1, i), expected(i, static_cast<uint16_t>(i), 0, true)) << i;
    // One count request and 255 entry reads: entries beyond the limit are not even asked for.
    EXPECT_EQ(sti::requests().size(), 256u);
    EXPECT_EQ(up::opens_seen(), 255);
}

// At the edge of the one-byte count place: 255 entries are all delivered,
// the 256th is the first one left out (its count would read as 0).
TEST_F(ActiveGroup, CountPlaceEdgeAt255And256Entries)
{
    for (uint32_t entries : {255u, 256u}) {
        SCOPED_TRACE(entries);
        fresh_channel();
        // The opens are compared in each pass, so their tally has to restart along with the
        // channel.
        up::reset_opens();
        for (uint32_t i = 0; i < entries; i++)
            put_entry(i, i, 1000);
        ASSERT_EQ(call(0, 2, 60 * 257), 0);
        EXPECT_EQ(count_, 255);
        EXPECT_EQ(buf_[0], guard);
        EXPECT_EQ(extent(), 255u * 60);
        EXPECT_EQ(buf_[255 * 60 + 1], guard);
        for (uint32_t i : {0u, 254u})
            EXPECT_EQ(record_at(buf_, 1, i), expected(i, static_cast<uint16_t>(i), 0, false)) << i;
        EXPECT_EQ(sti::requests().size(), 256u);
        EXPECT_EQ(up::opens_seen(), 255);
    }
}

TEST_F(ActiveGroup, RecordOfAFailedReadIsAllZero)
{
    for (uint32_t i = 0; i < 3; i++)
        put_entry(i, 20 + i, 999);
    // The queue lets position 0 through and fails position 1. The failing reply still carries a
    // full entry of 68 bytes, and none of its 0x5a bytes may reach the record.
    sti::answer_positive(4004, 0);
    sti::plant_reply(4004, std::vector<uint8_t>(68, 0x5a), -1); // position 1
    for (int ipv6 : {0, 1}) {
        ASSERT_EQ(call(ipv6, 2), 0);
        EXPECT_EQ(count_, 3);
        EXPECT_EQ(record_at(buf_, 1, 0), expected(0, 20, 1, ipv6));
        EXPECT_EQ(record_at(buf_, 1, 1), Record{}) << "failed read, ipv6 " << ipv6;
        EXPECT_EQ(record_at(buf_, 1, 2), expected(2, 22, 1, ipv6));
        // The first call used up both planted answers, so they are queued again to make the IPv6
        // pass fail at the same position.
        if (ipv6 == 0) { // the second call has no failure
            sti::answer_positive(4004, 0);
            sti::plant_reply(4004, std::vector<uint8_t>(68, 0x5a), -1);
        }
    }
}

// A failed first read does not end the loop or shift the rest: the second entry still goes to the
// second record.
TEST_F(ActiveGroup, FailedReadAtPositionZeroLeavesItsRecordZero)
{
    put_entry(0, 5, 999);
    put_entry(1, 6, 999);
    sti::fail_next(4004);
    ASSERT_EQ(call(0, 2), 0);
    EXPECT_EQ(record_at(buf_, 1, 0), Record{});
    EXPECT_EQ(record_at(buf_, 1, 1), expected(1, 6, 1, false));
}

TEST_F(ActiveGroup, UnreadableUptimeGivesAgeZero)
{
    // The substitute file has to be given up before the missing one takes its place. With the
    // uptime of 1000 the age would be 877, so 0 shows that no uptime was used.
    file_.reset();
    up::Missing missing;
    put_entry(0, 5, 123);
    ASSERT_EQ(call(1, 2), 0);
    EXPECT_EQ(record_at(buf_, 1, 0), expected(0, 5, 0, true));
}

} // namespace
