// SPDX-License-Identifier: MIT
// The ONU access control list tables and lost groups list: 16-bit port,
// buffer size and row key, and one-byte count places.
#include "acl_support.h"
#include "one_request.h"

using namespace xpon_test;

namespace {

using OnuAclTables = ChannelTest;

using onu_table_read = int (*)(int, uint32_t, uint8_t*, igmp_ctrl_row*);

// Pairs a getter with the two commands it may send and the helper that fills the matching model
// list, so one test body can run over both tables.
struct OnuList {
    const char* name;
    onu_table_read read;
    int count_cmd, entry_cmd;
    void (*store)(int port, int n, uint32_t first_key);
};

const OnuList onu_lists[] = {
    {"dynamic", igmpONUGetDyList, 2004, 2005, store_dyn},
    {"static", igmpONUGetStaticList, 2009, 2010, store_sta},
};

// Set, delete and clear: one request each, with the port and the row key
// narrowed to 16 bits; the control-list functions' results come through (a
// set reports 0 once its add is sent, delete and clear always 0).
igmp_ctrl_row one_row = sample_row(0x8001);
// Each call passes values above 16 bits where it can: port 65536 + 2 must arrive as index 2, and
// key 0x18001 as 0x8001. The lambdas capture nothing, so the row they point to has to have static
// storage.
const OneRequest one_requests[] = {
    {"set_dyn", [] { return igmpONUSetDyCtrList(65536 + 2, &one_row); }, {2001, 2, kBlock}, 0, 0},
    {"del_dyn", [] { return igmpONUDelDyCtrList(65536 + 2, 65536 + 7); }, {2002, 2, 7}, 0, 0},
    {"clear_dyn", [] { return igmpONUClearDyCtrList(65536 + 3); }, {2003, 3, 0}, 0, 0},
    {"set_sta", [] { return igmpONUSetStaticCtrList(65536 + 4, &one_row); }, {2006, 4, kBlock}, 0, 0},
    {"del_sta", [] { return igmpONUDelStaticCtrList(65536 + 4, 0x18001); }, {2007, 4, 0x8001}, 0, 0},
    {"clear_sta", [] { return igmpONUClearStaticCtrList(65536 + 1); }, {2008, 1, 0}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(OnuAclTables, OneRequestTest, testing::ValuesIn(one_requests), ByName());

// A null row gives -1 from both setters. A row with row_part 1 only completes a stored row, so it
// fails as long as its key is not in the list.
TEST_F(OnuAclTables, SetFunctionsPassTheirResultsOn)
{
    igmp_ctrl_row row = sample_row(0x8001);
    EXPECT_EQ(igmpONUSetDyCtrList(1, nullptr), -1);
    EXPECT_EQ(igmpONUSetStaticCtrList(1, nullptr), -1);
    igmp_ctrl_row part1 = row;
    part1.row_part = 1;
    EXPECT_EQ(igmpONUSetDyCtrList(1, &part1), -1); // no row 0x8001 stored on port 1
}

TEST_F(OnuAclTables, DeleteOfKey65536Plus7DeletesKey7)
{
    store_dyn(1, 3, 6);                 // keys 6, 7, 8
    // The list now holds 6, 7 and 65543. Key 65543 narrows to 7, so the middle row goes and the
    // last one moves up to index 1. Passed on whole, the key would have removed the last row and
    // left 7.
    model_port(1).dyn[2].row_key = 65536 + 7; // a module key only the full word would match
    EXPECT_EQ(igmpONUDelDyCtrList(1, 65536 + 7), 0);
    ASSERT_EQ(model_port(1).n_dyn, 2u);
    EXPECT_EQ(model_port(1).dyn[0].row_key, 6u);
    EXPECT_EQ(model_port(1).dyn[1].row_key, 65536u + 7);
}

TEST_F(OnuAclTables, PartsMergeThroughTheFacade)
{
    igmp_ctrl_row row = sample_row(5);
    ASSERT_EQ(igmpONUSetDyCtrList(65536 + 1, &row), 0);
    igmp_ctrl_row part = filled_row(0);
    part.row_part = 1;
    part.row_key = 5;
    put(part.src_addr, addr({0x20, 0x01, 0x0d, 0xb8}));
    ASSERT_EQ(igmpONUSetDyCtrList(65536 + 1, &part), 0);
    EXPECT_EQ(to_addr(model_port(1).dyn[0].src_addr), addr({0x20, 0x01, 0x0d, 0xb8}, {192, 0, 2, 1}));
}

struct FacadeSize {
    uint32_t buf_size;
    int stored;
    int delivered; // rows written and the count place
};

// Rows delivered are the least of the narrowed size divided by 72, the rows stored, and 255. For
// 65536 + 144 that is 144 / 72 = 2 of the 5 stored.
TEST_F(OnuAclTables, TableGettersNarrowTheSizeAndCountInOneByte)
{
    const FacadeSize sizes[] = {
        {65536 + 144, 5, 2},   // the size passes on as 144
        {65536, 5, 0},         // ... and as 0
        {143, 5, 1},
        {255 * 72, 320, 255},
        {255 * 72 + 71, 320, 255},
        {256 * 72, 320, 255},  // more than 255 stored: at most 255 delivered
        {65535, 320, 255},     // room for 910 rows
        {65535, 255, 255},
        {65535, 254, 254},
    };
    // 65535 / 72 is 910 whole rows, the most a 16-bit size can describe, so even a getter that
    // ignored the 255 limit would stay inside the buffer.
    constexpr size_t slots = 910;
    for (const OnuList& k : onu_lists) {
        for (const FacadeSize& s : sizes) {
            fresh_channel();
            k.store(2, s.stored, 1);
            std::vector<igmp_ctrl_row> buf(slots, filled_row(0x5A));
            uint8_t count[2] = {0x77, 0x77};
            EXPECT_EQ(k.read(65536 + 2, s.buf_size, count, buf.data()), 0);
            EXPECT_EQ(count[0], s.delivered) << k.name << " " << s.buf_size << "/" << s.stored;
            EXPECT_EQ(count[1], 0x77); // one byte only
            auto log = sti::requests();
            // One count request comes first, then one entry request per delivered row. With a size
            // of 0 the count request is still sent.
            ASSERT_EQ(log.size(), 1u + static_cast<size_t>(s.delivered)) << k.name << " " << s.buf_size;
            EXPECT_EQ(log[0].req.command, k.count_cmd);
            for (const auto& r : log)
                EXPECT_EQ(r.req.index, 2);
            for (size_t i = 0; i < slots; i++) {
                // A filler row has key 0x5A5A, which is 23130. Stored keys run from 1 to 320 at
                // most, so the key alone tells a written row from an untouched one.
                bool written = buf[i].row_key != 0x5A5A;
                ASSERT_EQ(written, i < static_cast<size_t>(s.delivered)) << k.name << " row " << i;
                if (written) {
                    ASSERT_EQ(buf[i].row_key, i + 1) << k.name << " row " << i;
                }
            }
        }
    }
}

// The getter returns 0 in all three cases, so a caller can see the trouble only as a count of
// zero.
TEST_F(OnuAclTables, FailedOrNegativeTableReadCountsZero)
{
    std::vector<uint8_t> minus2(4);
    put_word(minus2, 0, static_cast<uint32_t>(-2));
    for (const OnuList& k : onu_lists) {
        fresh_channel();
        k.store(1, 3, 1);
        uint8_t count = 0x77;
        // There is room for all three stored rows, so the null pointer alone keeps the count at 0.
        // The count request goes out before that matters, but no entry request follows.
        EXPECT_EQ(k.read(1, 3 * 72, &count, nullptr), 0) << k.name; // a null buffer
        EXPECT_EQ(count, 0) << k.name;
        EXPECT_EQ(sti::commands(), (std::vector<int>{k.count_cmd}));

        sti::plant_reply(k.count_cmd, minus2);
        igmp_ctrl_row buf = filled_row(0x5A);
        count = 0x77;
        EXPECT_EQ(k.read(1, 72, &count, &buf), 0) << k.name;
        EXPECT_EQ(count, 0) << k.name;
        EXPECT_EQ(row_bytes(buf), row_bytes(filled_row(0x5A)));

        sti::fail_next(k.count_cmd);
        count = 0x77;
        EXPECT_EQ(k.read(1, 72, &count, &buf), 0) << k.name;
        EXPECT_EQ(count, 0) << k.name;
        // Three calls made three count requests in total, so neither the negative count nor the
        // failed one led to an entry read.
        EXPECT_EQ(sti::commands().size(), 3u);
    }
}

// Rows are stored on the port and the buffer has room for one, yet the call reports 0, leaves the
// buffer alone and sends no request at all.
TEST_F(OnuAclTables, LostListIsAlwaysEmpty)
{
    store_dyn(1, 3, 1);
    uint8_t count[2] = {0x77, 0x77};
    igmp_ctrl_row buf = filled_row(0x5A);
    EXPECT_EQ(igmpONUGetLostList(1, 72, count, &buf), 0);
    EXPECT_EQ(count[0], 0);
    EXPECT_EQ(count[1], 0x77);
    EXPECT_EQ(row_bytes(buf), row_bytes(filled_row(0x5A)));
    EXPECT_TRUE(sti::requests().empty());
}

} // namespace
