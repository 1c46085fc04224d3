// SPDX-License-Identifier: MIT
// White-list entries: the blocks of 2001/2005/2006/2010 byte for byte, the
// widths between rows and entries, and the one-request word commands.
#include "acl_support.h"
#include "one_request.h"

using namespace xpon_test;

namespace {

using Whitelist = ChannelTest;

// The 80-byte block 2001 must carry for sample_row(0x8001), built by offset.
std::vector<uint8_t> expected_dyn_block(const igmp_ctrl_row& r)
{
    // The layout is six words (24 bytes), three 16-byte addresses (48) and four half words (8),
    // which makes 80. Writing by offset keeps the check independent of any struct the library
    // uses.
    std::vector<uint8_t> b(80, 0);
    // Word 0 is the list position in a read request. An add has no position to give and leaves it
    // 0.
    put_word(b, 0, 0);
    put_word(b, 4, r.row_key);
    put_word(b, 8, r.attr_a);
    put_word(b, 12, r.attr_b);
    put_word(b, 16, r.attr_c);
    put_word(b, 20, r.imputed_bw);
    memcpy(b.data() + 24, r.src_addr, 16);
    memcpy(b.data() + 40, r.dst_start, 16);
    memcpy(b.data() + 56, r.dst_end, 16);
    put_half(b, 72, r.preview_length);
    put_half(b, 74, r.preview_repeat_time);
    put_half(b, 76, r.preview_repeat_count);
    put_half(b, 78, r.preview_reset_time);
    return b;
}

TEST_F(Whitelist, AddDynamicSendsTheRowZeroExtended)
{
    igmp_ctrl_row row = sample_row(0x8001);
    row.row_part = 7; // ignored: the block has no place for it
    ASSERT_EQ(igmp_add_dyn_whitelist(3, &row), 0);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].req.command, 2001);
    EXPECT_EQ(log[0].req.index, 3);
    EXPECT_EQ(log[0].block, expected_dyn_block(row));
    // The row key is a 16-bit value with its top bit set, so a signed widening would show up here
    // as ones in the upper half.
    EXPECT_EQ(word_at(log[0].block, 4), 0x00008001u); // not 0xFFFF8001
    EXPECT_EQ(word_at(log[0].block, 8), 0x00008102u);
    EXPECT_EQ(model_port(3).n_dyn, 1u);
}

// Both functions test the pointer before they talk to the module, hence the empty request log.
TEST_F(Whitelist, NullRowSendsNothing)
{
    EXPECT_EQ(igmp_add_dyn_whitelist(1, nullptr), -1);
    EXPECT_EQ(igmp_get_dyn_whitelist(1, 0, nullptr), -1);
    EXPECT_TRUE(sti::requests().empty());
}

TEST_F(Whitelist, AddFailureIsMinusOne)
{
    igmp_ctrl_row row = sample_row(1);
    // The planted failure is used up by the first add. The second add fails for its own reason,
    // the port number.
    sti::fail_next(2001);
    EXPECT_EQ(igmp_add_dyn_whitelist(1, &row), -1);
    EXPECT_EQ(igmp_add_dyn_whitelist(9, &row), -1); // a port the module rejects
}

// Two rows are stored and position 1 is read, so a getter that ignored the position would return
// the first row and fail the comparison.
TEST_F(Whitelist, DynamicReadBackKeepsTheCallersBytes)
{
    igmp_ctrl_row a = sample_row(0x8001), b = sample_row(0x0102);
    put(b.src_addr, addr({0x20, 0x01, 0x0d, 0xb8}, {1, 2, 3, 4}));
    // This member sits in the last two bytes of the block, at offset 78, and its two bytes differ,
    // so a short copy or swapped bytes would be noticed.
    b.preview_reset_time = 0x0201;
    ASSERT_EQ(igmp_add_dyn_whitelist(2, &a), 0);
    ASSERT_EQ(igmp_add_dyn_whitelist(2, &b), 0);

    igmp_ctrl_row got = filled_row(0x5A);
    ASSERT_EQ(igmp_get_dyn_whitelist(2, 1, &got), 0);
    // The request block was cleared and holds the position.
    std::vector<uint8_t> sent_block(80, 0);
    put_word(sent_block, 0, 1);
    EXPECT_EQ(sti::requests().back().block, sent_block);

    // The block has no place for the part number or the reserved bytes, so a read must leave those
    // as the caller had them. The expected row is the stored one with the filler put back in these
    // four bytes.
    igmp_ctrl_row want = b;
    want.row_part = 0x5A;
    want.reserved1 = 0x5A;
    want.reserved58[0] = want.reserved58[1] = 0x5A;
    EXPECT_EQ(row_bytes(got), row_bytes(want));
}

// Rows hold the key and the three attributes in 16 bits while the module answers in 32. 0xABCD8001
// must read as 0x8001, with the upper half dropped and not treated as an error.
TEST_F(Whitelist, DynamicReadKeepsTheLow16BitsOfTheModulesWords)
{
    std::vector<uint8_t> reply(80, 0);
    put_word(reply, 4, 0xABCD8001); // row key with bits 16-31 set
    put_word(reply, 8, 0x00010002);
    put_word(reply, 12, 0xFFFF0003);
    put_word(reply, 16, 0x80000004);
    put_word(reply, 20, 0xFEDCBA98); // imputed_bw keeps all 32 bits
    reply[24] = 0x20;
    // Offset 71 is 56 + 15, the last byte of the range end, so this pins where the third address
    // stops and the half words begin.
    reply[71] = 0x99;
    put_half(reply, 78, 0xBEEF);
    sti::plant_reply(2005, reply);
    igmp_ctrl_row got = filled_row(0x5A);
    ASSERT_EQ(igmp_get_dyn_whitelist(1, 0, &got), 0);
    EXPECT_EQ(got.row_key, 0x8001);
    EXPECT_EQ(got.attr_a, 0x0002);
    EXPECT_EQ(got.attr_b, 0x0003);
    EXPECT_EQ(got.attr_c, 0x0004);
    EXPECT_EQ(got.imputed_bw, 0xFEDCBA98u);
    EXPECT_EQ(got.src_addr[0], 0x20);
    EXPECT_EQ(got.dst_end[15], 0x99);
    EXPECT_EQ(got.preview_reset_time, 0xBEEF);
    EXPECT_EQ(got.row_part, 0x5A);
    EXPECT_EQ(got.reserved58[1], 0x5A);
}

// The reply covers only the position and the key. The other 72 bytes of the block keep what the
// library put there before the request, and that has to be zeros, not leftover memory.
TEST_F(Whitelist, PartlyFilledDynamicEntryReadsZerosElsewhere)
{
    std::vector<uint8_t> reply(8, 0);
    put_word(reply, 4, 0x0777);
    sti::plant_reply(2005, reply);
    igmp_ctrl_row got = filled_row(0x5A);
    ASSERT_EQ(igmp_get_dyn_whitelist(1, 0, &got), 0);
    igmp_ctrl_row want = filled_row(0);
    want.row_key = 0x0777;
    // These bytes are outside the block, so they keep the caller's filler even though the rest of
    // the row becomes zero.
    want.row_part = want.reserved1 = want.reserved58[0] = want.reserved58[1] = 0x5A;
    EXPECT_EQ(row_bytes(got), row_bytes(want));
}

// Both failures share one output row: first a request that fails, then position 1 in a list of one
// row. The row is compared once at the end, so neither may have touched it.
TEST_F(Whitelist, FailedDynamicReadWritesNothing)
{
    igmp_ctrl_row row = sample_row(4);
    ASSERT_EQ(igmp_add_dyn_whitelist(1, &row), 0);
    igmp_ctrl_row got = filled_row(0x5A);
    sti::fail_next(2005);
    EXPECT_EQ(igmp_get_dyn_whitelist(1, 0, &got), -1);
    EXPECT_EQ(igmp_get_dyn_whitelist(1, 1, &got), -1); // past the end
    EXPECT_EQ(row_bytes(got), row_bytes(filled_row(0x5A)));
}

const Addr src6 = addr({0x20, 0x01, 0x0d, 0xb8, 0, 1}, {0xc0, 0, 2, 1});
const Addr dst1 = addr({239, 1, 2, 3});
const Addr dst2 = addr({0xff, 0x0e}, {0xe9, 0xfc, 0, 9});

// The static functions take full 32-bit words, unlike the dynamic ones with their 16-bit row
// members. 0xFFFF8001 has to reach the module as it is.
TEST_F(Whitelist, AddStaticSendsTheWordsUnchanged)
{
    ASSERT_EQ(igmp_add_sta_whitelist(4, 0xFFFF8001, 0x00018002, 3, 0x80000000, 0x01020304, src6.data(),
                                     dst1.data(), dst2.data()),
              0);
    // A static block is the dynamic one without the four preview half words: 24 bytes of words and
    // 48 of addresses, 72 in all.
    std::vector<uint8_t> want(72, 0);
    put_word(want, 4, 0xFFFF8001);
    put_word(want, 8, 0x00018002);
    put_word(want, 12, 3);
    put_word(want, 16, 0x80000000);
    put_word(want, 20, 0x01020304);
    memcpy(want.data() + 24, src6.data(), 16);
    memcpy(want.data() + 40, dst1.data(), 16);
    memcpy(want.data() + 56, dst2.data(), 16);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].req.command, 2006);
    EXPECT_EQ(log[0].req.index, 4);
    EXPECT_EQ(log[0].block, want);
}

// Gathers the eight outputs of a static read in one object, so a test can fill them with a pattern
// beforehand and compare them as a whole afterwards.
struct StaOut {
    uint32_t w[5];
    Addr src, ds, de;
    int read(int port, int position)
    {
        return igmp_get_sta_whitelist(port, position, &w[0], &w[1], &w[2], &w[3], &w[4], src.data(), ds.data(),
                                      de.data());
    }
};

TEST_F(Whitelist, StaticReadWritesAllEightOutputsWithAll32Bits)
{
    // A first entry with small, different values takes position 0, so reading position 1 proves
    // that the position is used.
    ASSERT_EQ(igmp_add_sta_whitelist(2, 5, 6, 7, 8, 9, dst1.data(), dst1.data(), dst1.data()), 0);
    ASSERT_EQ(igmp_add_sta_whitelist(2, 0xFFFF8001, 0x00018002, 3, 0x80000000, 0x01020304, src6.data(),
                                     dst1.data(), dst2.data()),
              0);
    StaOut out;
    // Filling the outputs first makes any word or address the call fails to write stand out as
    // 0x5A bytes.
    memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(out.read(2, 1), 0);
    std::vector<uint8_t> sent_block(72, 0);
    put_word(sent_block, 0, 1);
    EXPECT_EQ(sti::requests().back().block, sent_block); // cleared, position set
    EXPECT_EQ(std::vector<uint32_t>(out.w, out.w + 5),
              (std::vector<uint32_t>{0xFFFF8001, 0x00018002, 3, 0x80000000, 0x01020304}));
    EXPECT_EQ(out.src, src6);
    EXPECT_EQ(out.ds, dst1);
    EXPECT_EQ(out.de, dst2);
}

// The same outputs go through both failing reads. Comparing raw bytes with the copy taken
// beforehand catches even a single changed byte.
TEST_F(Whitelist, StaticReadFailureWritesNoOutput)
{
    StaOut out, before;
    memset(&out, 0x5A, sizeof out);
    before = out;
    sti::fail_next(2010);
    EXPECT_EQ(out.read(1, 0), -1);
    EXPECT_EQ(out.read(1, 0), -1); // empty list
    EXPECT_EQ(bytes_of(&out, sizeof out), bytes_of(&before, sizeof before));
}

TEST_F(Whitelist, PartlyFilledStaticEntryReadsZerosElsewhere)
{
    // Twelve bytes reach as far as the position, the key and the first attribute. The remaining
    // three words and the addresses must come out as zero instead of keeping the 0x5A filler.
    std::vector<uint8_t> reply(12, 0);
    put_word(reply, 4, 0x0BADF00D);
    put_word(reply, 8, 0x00020001);
    sti::plant_reply(2010, reply);
    StaOut out;
    memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(out.read(1, 0), 0);
    EXPECT_EQ(std::vector<uint32_t>(out.w, out.w + 5), (std::vector<uint32_t>{0x0BADF00D, 0x00020001, 0, 0, 0}));
    EXPECT_EQ(out.src, Addr{});
    EXPECT_EQ(out.de, Addr{});
}

// Delete, clear and count: one request each, the key passed unchanged.
const OneRequest one_requests[] = {
    {"del_dyn", [] { return igmp_del_dyn_whitelist(2, 0x12345); }, {2002, 2, 0x12345}, 0, -1},
    {"clear_dyn", [] { return igmp_clear_dyn_whitelist(3); }, {2003, 3, 0}, 0, -1},
    {"count_dyn", [] { return igmp_get_dyn_whitelist_cnt(4); }, {2004, 4, kCell}, 0x10007, 0},
    {"del_sta", [] { return igmp_del_sta_whitelist(4, 0x18001); }, {2007, 4, 0x18001}, 0, -1},
    {"clear_sta", [] { return igmp_clear_sta_whitelist(1); }, {2008, 1, 0}, 0, -1},
    {"count_sta", [] { return igmp_get_sta_whitelist_cnt(-1); }, {2009, -1, kCell}, -2, 0},
};

// The count rows carry values that narrowing would spoil: 0x10007 would become 7 in 16 bits, and
// -2 must come through as a negative number. Port -1 is likewise sent on as it is.
INSTANTIATE_TEST_SUITE_P(Whitelist, OneRequestTest, testing::ValuesIn(one_requests), ByName());

// Key 11 is stored in both lists, so a delete sent to the wrong one would change the other count.
// Each change is followed by counts of both lists or of the one at risk.
TEST_F(Whitelist, DeleteAndClearChangeTheRightList)
{
    store_dyn(1, 3, 10);
    store_sta(1, 2, 10);
    ASSERT_EQ(igmp_del_dyn_whitelist(1, 11), 0);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 2);
    EXPECT_EQ(igmp_get_sta_whitelist_cnt(1), 2);
    EXPECT_EQ(igmp_del_dyn_whitelist(1, 11), -1); // no longer stored
    ASSERT_EQ(igmp_clear_sta_whitelist(1), 0);
    EXPECT_EQ(igmp_get_sta_whitelist_cnt(1), 0);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 2);
    // The log also shows that the second delete of key 11 was really sent: its -1 is the module's
    // answer, not a check made in the library.
    EXPECT_EQ(sti::commands(), (std::vector<int>{2002, 2004, 2009, 2002, 2008, 2009, 2004}));
}

// A count of 300 does not fit one byte, so these functions return more than the one-byte count
// places of the table getters can hold. An empty port and a failed request both give 0, and a
// caller cannot tell them apart.
TEST_F(Whitelist, CountsComeFromTheModuleAndZeroWhenUnreadable)
{
    store_dyn(2, 7);
    store_sta(2, 300);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(2), 7);
    EXPECT_EQ(igmp_get_sta_whitelist_cnt(2), 300);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 0);
    sti::fail_next(2004);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(2), 0);
    sti::fail_next(2009);
    EXPECT_EQ(igmp_get_sta_whitelist_cnt(2), 0);
    EXPECT_EQ(sti::commands(), (std::vector<int>{2004, 2009, 2004, 2004, 2009}));
}

} // namespace
