// SPDX-License-Identifier: MIT
// Control-list rows: the merge of dynamic row parts into the stored entry,
// the requests each part costs, static rows, and whole-table reads.
#include <functional>

#include "acl_support.h"
#include "one_request.h"

using namespace xpon_test;

namespace {

using CtrlList = ChannelTest;

// A record of the given part whose every byte is noise: a test sets only the
// fields that the part carries, so anything else the library read would show.
igmp_ctrl_row part_record(uint8_t part, uint16_t key)
{
    igmp_ctrl_row r = filled_row(0xC3);
    r.row_part = part;
    r.row_key = key;
    return r;
}

// The first dynamic entry of a port, as the module stores it.
std::vector<uint8_t> stored_dyn(int port, int position = 0)
{
    return bytes_of(&model_port(port).dyn[position], sizeof(igmp_dyn_entry));
}

// entry_of clears the whole entry before filling it, so the comparison with stored_dyn covers
// every byte, including those that belong to no field.
std::vector<uint8_t> entry_bytes(const igmp_ctrl_row& r)
{
    igmp_dyn_entry e = entry_of(r);
    return bytes_of(&e, sizeof e);
}

// Requests sent by fn alone.
std::vector<int> commands_of(const std::function<void()>& fn)
{
    // The log is cumulative, so the commands already there are cut off by count. fn must not reset
    // the log, or this offset would lie beyond its end.
    size_t before = sti::requests().size();
    fn();
    std::vector<int> all = sti::commands();
    return {all.begin() + static_cast<ptrdiff_t>(before), all.end()};
}

const Addr v4_src = addr({0xc0, 0x00, 0x02, 0x01});       // 192.0.2.1
const Addr v4_dst_start = addr({0xe9, 0xfc, 0x00, 0x01}); // 233.252.0.1
const Addr v4_dst_end = addr({0xe9, 0xfc, 0x00, 0x09});   // 233.252.0.9
// Only the first 12 bytes are a prefix. The noisy tail must not turn up in a stored entry, where
// bytes 12-15 come from the address that was already there.
const Addr src_prefix = addr({0x20, 0x01, 0x0d, 0xb8}, {0xde, 0xad, 0xbe, 0xef}); // 2001:db8::/96, noisy tail
const Addr dst_prefix = addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8}, {0xde, 0xad, 0xbe, 0xef});
const Addr zero_prefix = addr({}, {0xde, 0xad, 0xbe, 0xef}); // bytes 12-15 are never read

// Several values have their top bit set to tell zero extension from sign extension: 0x8001 must be
// stored as 0x00008001, not 0xFFFF8001.
igmp_ctrl_row base_record(uint16_t key)
{
    igmp_ctrl_row r = part_record(0, key);
    r.attr_a = 0x8001;
    r.attr_b = 0x0203;
    r.attr_c = 0xFFFE;
    r.imputed_bw = 0x01020304;
    put(r.src_addr, v4_src);
    put(r.dst_start, v4_dst_start);
    put(r.dst_end, v4_dst_end);
    r.preview_length = 30; // not read for row part 0
    r.preview_repeat_time = 60;
    r.preview_repeat_count = 3;
    r.preview_reset_time = 120;
    return r;
}

void set_previews(igmp_ctrl_row& r, uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    r.preview_length = a;
    r.preview_repeat_time = b;
    r.preview_repeat_count = c;
    r.preview_reset_time = d;
}

// The steps build on each other: want holds the entry expected after the previous part, and each
// step changes only the fields its part may touch. Reordering them changes the expected bytes.
TEST_F(CtrlList, RowDeliveredInFiveParts)
{
    igmp_ctrl_row want = base_record(5);
    // The record carries 30, 60, 3 and 120, yet a part 0 row is stored with all four previews at
    // zero.
    set_previews(want, 0, 0, 0, 0);

    // 1: the base row; its preview fields are ignored.
    igmp_ctrl_row rec = base_record(5);
    // Part 0 needs nothing from the stored row, so it costs the add (2001) alone, with no lookup
    // before it.
    EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(1, &rec), 0); }), (std::vector<int>{2001}));
    ASSERT_EQ(model_port(1).n_dyn, 1u);
    EXPECT_EQ(stored_dyn(1), entry_bytes(want));

    // 2: the source prefix goes in front of the IPv4 address; previews set.
    rec = part_record(1, 5);
    put(rec.src_addr, src_prefix);
    set_previews(rec, 30, 60, 3, 120);
    // A merge costs the count (2004), one entry read (2005) for each position up to the match,
    // here position 0, and the add (2001).
    EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(1, &rec), 0); }),
              (std::vector<int>{2004, 2005, 2001}));
    // The stored source was c0 00 02 01 followed by zeros. Its four leading bytes move to 12-15,
    // and the record's bytes 0-11 go in front.
    put(want.src_addr, addr({0x20, 0x01, 0x0d, 0xb8}, {0xc0, 0x00, 0x02, 0x01}));
    set_previews(want, 30, 60, 3, 120);
    EXPECT_EQ(stored_dyn(1), entry_bytes(want));

    // 3: both destinations get the destination prefixes.
    rec = part_record(2, 5);
    put(rec.dst_start, dst_prefix);
    put(rec.dst_end, dst_prefix);
    ASSERT_EQ(igmp_set_dyctrlist(1, &rec), 0);
    put(want.dst_start, addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8}, {0xe9, 0xfc, 0x00, 0x01}));
    put(want.dst_end, addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8}, {0xe9, 0xfc, 0x00, 0x09}));
    EXPECT_EQ(stored_dyn(1), entry_bytes(want));

    // 4: a zero source prefix brings the source back to head form.
    rec = part_record(1, 5);
    put(rec.src_addr, zero_prefix);
    set_previews(rec, 0, 0, 0, 0);
    ASSERT_EQ(igmp_set_dyctrlist(1, &rec), 0);
    // Bytes 12-15 return to the head and the other twelve become zero, so the address is again
    // byte for byte what part 0 stored.
    put(want.src_addr, v4_src);
    set_previews(want, 0, 0, 0, 0);
    EXPECT_EQ(stored_dyn(1), entry_bytes(want));

    // 5: a zero dst_start prefix brings both destinations back; dst_end's
    // prefix is not read.
    rec = part_record(2, 5);
    // dst_end keeps its 0xC3 noise here. If its prefix were read, c3 bytes would appear in the
    // stored dst_end.
    put(rec.dst_start, zero_prefix);
    ASSERT_EQ(igmp_set_dyctrlist(1, &rec), 0);
    put(want.dst_start, v4_dst_start);
    put(want.dst_end, v4_dst_end);
    EXPECT_EQ(stored_dyn(1), entry_bytes(want));
    // Five adds under one key leave one entry: an add with a known key replaces the row.
    EXPECT_EQ(model_port(1).n_dyn, 1u);
}

// One merge applied to one stored row.
struct MergeCase {
    // want_src, want_ds and want_de are the complete stored addresses after the merge, including
    // those the part must leave alone. rec_b has no use in a part 1 case.
    const char* name;
    uint8_t part;
    Addr stored_src, stored_ds, stored_de; // the base row
    Addr rec_a, rec_b;                      // src (part 1) or dst_start/dst_end (part 2 and up)
    Addr want_src, want_ds, want_de;
};

// Serves both as the unused rec_b of part 1 cases and as a stored address of all zeros.
const Addr none{};
const Addr p_2001_db8_1 = addr({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01}, {0xaa, 0xbb, 0xcc, 0xdd});
const Addr src_2001_db8_c000_201 = addr({0x20, 0x01, 0x0d, 0xb8}, {0xc0, 0x00, 0x02, 0x01});
const Addr p_ff05 = addr({0xff, 0x05}, {0x11, 0x22, 0x33, 0x44});
const Addr p_ff05_1 = addr({0xff, 0x05, 0, 1}, {0x11, 0x22, 0x33, 0x44});

const MergeCase merge_cases[] = {
    {"prefix change keeps bytes 12-15", 1, src_2001_db8_c000_201, v4_dst_start, v4_dst_end, p_2001_db8_1, none,
     addr({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01}, {0xc0, 0x00, 0x02, 0x01}), v4_dst_start, v4_dst_end},
    // 2001:db8:: has bytes 4-15 zero, so it is taken for 32.1.13.184.
    {"head form ambiguity", 1, addr({0x20, 0x01, 0x0d, 0xb8}), v4_dst_start, v4_dst_end, p_ff05, none,
     addr({0xff, 0x05}, {0x20, 0x01, 0x0d, 0xb8}), v4_dst_start, v4_dst_end},
    {"all-zero stored source", 1, none, v4_dst_start, v4_dst_end, p_ff05, none, addr({0xff, 0x05}), v4_dst_start,
     v4_dst_end},
    {"zero prefix on a head-form source", 1, v4_src, v4_dst_start, v4_dst_end, zero_prefix, none, v4_src,
     v4_dst_start, v4_dst_end},
    {"zero dst_end prefix puts dst_end in tail form", 2, v4_src, v4_dst_start, v4_dst_end, p_ff05, zero_prefix,
     v4_src, addr({0xff, 0x05}, {0xe9, 0xfc, 0x00, 0x01}), addr({}, {0xe9, 0xfc, 0x00, 0x09})},
    {"zero prefix, head-form dst_start, dst_end not: unchanged", 2, v4_src, v4_dst_start,
     src_2001_db8_c000_201, zero_prefix, p_ff05, v4_src, v4_dst_start, src_2001_db8_c000_201},
    {"dst_end moves with dst_start: prefix replaced over its IPv4 bytes", 2, v4_src, src_2001_db8_c000_201,
     v4_dst_end, p_ff05, p_ff05_1, v4_src, addr({0xff, 0x05}, {0xc0, 0x00, 0x02, 0x01}),
     addr({0xff, 0x05, 0, 1}, {0, 0, 0, 0})},
    {"zero prefix: both back to head form from their own tails", 2, v4_src, src_2001_db8_c000_201,
     addr({0xff, 0x05}, {0xe9, 0xfc, 0x00, 0x09}), zero_prefix, p_ff05, v4_src, v4_src, v4_dst_end},
    {"row part 3 merges destinations", 3, v4_src, v4_dst_start, v4_dst_end, p_ff05, p_ff05_1, v4_src,
     addr({0xff, 0x05}, {0xe9, 0xfc, 0x00, 0x01}), addr({0xff, 0x05, 0, 1}, {0xe9, 0xfc, 0x00, 0x09})},
    {"row part 255 merges destinations", 255, v4_src, v4_dst_start, v4_dst_end, p_ff05, p_ff05_1, v4_src,
     addr({0xff, 0x05}, {0xe9, 0xfc, 0x00, 0x01}), addr({0xff, 0x05, 0, 1}, {0xe9, 0xfc, 0x00, 0x09})},
};

TEST_F(CtrlList, MergeCases)
{
    for (const MergeCase& c : merge_cases) {
        // Each case starts from an empty module; otherwise the row of the previous case, stored
        // under the same key, would still be there.
        fresh_channel();
        // The key has its top bit set, so the lookup must match 0x8005 against the stored word
        // 0x00008005. A sign-extended key would find nothing.
        igmp_ctrl_row base = base_record(0x8005);
        put(base.src_addr, c.stored_src);
        put(base.dst_start, c.stored_ds);
        put(base.dst_end, c.stored_de);
        ASSERT_EQ(igmp_set_dyctrlist(2, &base), 0) << c.name;

        igmp_ctrl_row rec = part_record(c.part, 0x8005);
        if (c.part == 1) {
            put(rec.src_addr, c.rec_a);
            // 0x8002 and 0xFFFF check that previews pass through as unsigned 16-bit values. For
            // the other parts the previews stay noise, which must not reach the entry.
            set_previews(rec, 1, 0x8002, 3, 0xFFFF);
        } else {
            put(rec.dst_start, c.rec_a);
            put(rec.dst_end, c.rec_b);
        }
        ASSERT_EQ(igmp_set_dyctrlist(2, &rec), 0) << c.name;

        igmp_ctrl_row want = base;
        // The base row was sent as part 0, so its previews were stored as zero; only a part 1
        // record changes that.
        set_previews(want, 0, 0, 0, 0);
        if (c.part == 1)
            set_previews(want, 1, 0x8002, 3, 0xFFFF);
        put(want.src_addr, c.want_src);
        put(want.dst_start, c.want_ds);
        put(want.dst_end, c.want_de);
        EXPECT_EQ(stored_dyn(2), entry_bytes(want)) << c.name;
    }
}

// Part 0 is a replacement and not a merge: sent again, it must wipe the prefixes and the previews
// that parts 1 and 2 left behind.
TEST_F(CtrlList, RowPartZeroReplacesMergedPrefixesAndPreviews)
{
    igmp_ctrl_row base = base_record(9);
    ASSERT_EQ(igmp_set_dyctrlist(1, &base), 0);
    igmp_ctrl_row rec = part_record(1, 9);
    // The previews of this record are left at 0xC3C3 and are stored as such, so the final
    // comparison also shows that part 0 clears them.
    put(rec.src_addr, src_prefix);
    ASSERT_EQ(igmp_set_dyctrlist(1, &rec), 0);
    rec = part_record(2, 9);
    put(rec.dst_start, dst_prefix);
    put(rec.dst_end, dst_prefix);
    ASSERT_EQ(igmp_set_dyctrlist(1, &rec), 0);

    EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(1, &base), 0); }), (std::vector<int>{2001}));
    igmp_ctrl_row want = base;
    set_previews(want, 0, 0, 0, 0);
    EXPECT_EQ(stored_dyn(1), entry_bytes(want));
    EXPECT_EQ(model_port(1).n_dyn, 1u);
}

TEST_F(CtrlList, LookupReadsUpToTheMatchOnly)
{
    store_dyn(3, 4, 0x8001); // keys 0x8001..0x8004 at positions 0..3
    igmp_ctrl_row rec = part_record(2, 0x8003);
    put(rec.dst_start, p_ff05);
    put(rec.dst_end, p_ff05);
    // The key sits at position 2, so three entries are read and the fourth is not.
    EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(3, &rec), 0); }),
              (std::vector<int>{2004, 2005, 2005, 2005, 2001}));
    EXPECT_EQ(read_positions(2005), (std::vector<int32_t>{0, 1, 2}));
    auto log = sti::requests();
    for (const auto& r : log)
        EXPECT_EQ(r.req.index, 3);
    // The add carries the entry read back, merged, under its own key.
    igmp_dyn_entry merged = model_port(3).dyn[2];
    // The entry at position 2 began with attr_a 0x10002 and preview_length 7 + 2 = 9. A part 2
    // merge sends back everything it read, so the attribute loses its high half while the preview
    // survives.
    EXPECT_EQ(merged.row_key, 0x8003u);
    EXPECT_EQ(merged.attr_a, 0x0002u); // read back as its low 16 bits
    EXPECT_EQ(merged.preview_length, 9);
    EXPECT_EQ(to_addr(merged.dst_start), addr({0xff, 0x05})); // was all zero: head form
    EXPECT_EQ(model_port(3).n_dyn, 4u);
}

TEST_F(CtrlList, FirstEntryWithTheKeyWins)
{
    store_dyn(1, 2, 5);
    // store_dyn gave the keys 5 and 6; renaming the second makes the duplicate.
    model_port(1).dyn[1].row_key = 5; // a second entry under the same key
    igmp_ctrl_row rec = part_record(1, 5);
    put(rec.src_addr, p_ff05);
    EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(1, &rec), 0); }),
              (std::vector<int>{2004, 2005, 2001}));
    EXPECT_EQ(to_addr(model_port(1).dyn[0].src_addr), addr({0xff, 0x05}, {10, 0, 0, 0}));
    EXPECT_EQ(to_addr(model_port(1).dyn[1].src_addr), addr({10, 0, 0, 1}));
}

// The module keeps row keys as 32-bit words; the lookup compares the row's
// 16 bits, so an entry whose word has bits 16-31 set is found by its low 16.
TEST_F(CtrlList, LookupComparesTheKeysLow16Bits)
{
    store_dyn(1, 2, 4);                  // keys 4 and 5 at positions 0 and 1
    model_port(1).dyn[1].row_key = 0xABCD0005u;
    igmp_ctrl_row rec = part_record(1, 5);
    put(rec.src_addr, p_ff05);
    EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(1, &rec), 0); }),
              (std::vector<int>{2004, 2005, 2005, 2001}));
    // The merged row goes out under the row's own 16-bit key.
    const igmp_dyn_entry& added = model_port(1).dyn[model_port(1).n_dyn - 1];
    EXPECT_EQ(added.row_key, 5u);
    EXPECT_EQ(to_addr(added.src_addr), addr({0xff, 0x05}, {10, 0, 0, 1}));
}

// Row parts 1 and 2 change a stored row only; these add nothing.
struct NotFoundCase {
    // fault runs after the rows are stored and just before the call; requests is the complete list
    // of commands the call may send.
    const char* name;
    int stored;
    std::function<void()> fault;
    std::vector<int> requests;
};

// Without a stored row there is nothing to merge into, so each case must return -1 and its list
// must lack the add (2001).
TEST_F(CtrlList, PartsForARowNotStoredSendNoAdd)
{
    // The lambda below holds this block by reference, so it has to outlive the loops that run the
    // cases.
    std::vector<uint8_t> minus3(4);
    put_word(minus3, 0, static_cast<uint32_t>(-3));
    // The stored keys are 1 to 3 and the record asks for 9, so a lookup without a fault reads all
    // three entries. After a failed entry read the lookup gives up, unlike a table read, which
    // goes on to the next position.
    const NotFoundCase cases[] = {
        {"missing key", 3, [] {}, {2004, 2005, 2005, 2005}},
        {"empty list", 0, [] {}, {2004}},
        {"count unreadable", 3, [] { sti::fail_next(2004); }, {2004}},
        {"negative count", 3, [&] { sti::plant_reply(2004, minus3); }, {2004}},
        {"failed read stops the lookup", 3, [] { sti::fail_next(2005); }, {2004, 2005}},
    };
    // 1 is the source part; 2 and 200 both take the destination path, as any part from 2 up is
    // expected to.
    for (uint8_t part : {1, 2, 200}) {
        for (const auto& c : cases) {
            fresh_channel();
            store_dyn(1, c.stored, 1);
            c.fault();
            igmp_ctrl_row rec = part_record(part, 9);
            // Source and destination are both filled in, so the same record suits each of the
            // parts.
            put(rec.src_addr, p_ff05);
            put(rec.dst_start, p_ff05);
            EXPECT_EQ(commands_of([&] { EXPECT_EQ(igmp_set_dyctrlist(1, &rec), -1) << c.name; }), c.requests)
                << c.name << " part " << int(part);
        }
    }
}

// A module whose count says more than any table holds.  The lookup reads at
// most 65,536 positions: every count up to that keeps its requests (one read
// per position up to the match), and a larger one ends the lookup there with
// EOVERFLOW.
struct BoundCase {
    // reads is the number of entry reads expected: match_at + 1 when the key is found within the
    // bound, otherwise the whole bound.
    const char* name;
    int32_t count;
    int match_at; // position whose entry has the row's key; -1: none
    int result;
    size_t reads;
    int err; // errno after the call (0: left as it was)
};

constexpr int list_max = 65536;

// The module's answers: the count, then `entries` entries whose keys differ
// from 9 but for the one at match_at.
void plant_list(int32_t count, int entries, int match_at)
{
    answer(2004, count);
    // All words are zero but the key at offset 4. The source is therefore all zeros, and a merge
    // with ff05 must store ff05 followed by zeros.
    std::vector<uint8_t> other(sizeof(igmp_dyn_entry), 0), match(sizeof(igmp_dyn_entry), 0);
    put_word(other, 4, 10);
    put_word(match, 4, 9);
    for (int i = 0; i < entries; i++)
        sti::plant_reply(2005, i == match_at ? match : other);
}

TEST_F(CtrlList, LookupStopsAt65536Positions)
{
    const BoundCase cases[] = {
        {"count 65536, key at the last position", list_max, list_max - 1, 0, list_max, 0},
        {"count 65536, key missing", list_max, -1, -1, list_max, 0},
        {"count 65537, key only beyond the last position", list_max + 1, list_max, -1, list_max, EOVERFLOW},
        {"count 2^31-1, key missing", INT32_MAX, -1, -1, list_max, EOVERFLOW},
        {"count 2^31-1, key at position 2", INT32_MAX, 2, 0, 3, 0},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_channel();
        // One entry more than a list can have, so that a lookup going past
        // the last position finds something to read; a run-away lookup stops
        // the test program.
        plant_list(c.count, list_max + 1, c.match_at);
        sti::abort_after(1 + list_max + 1 + 1);
        igmp_ctrl_row rec = part_record(1, 9);
        put(rec.src_addr, p_ff05);
        errno = 0;
        EXPECT_EQ(igmp_set_dyctrlist(1, &rec), c.result);
        EXPECT_EQ(errno, c.err);
        std::vector<int> cmds = sti::commands();
        std::vector<int> want{2004};
        want.insert(want.end(), c.reads, 2005);
        if (c.result == 0)
            want.push_back(2001);
        EXPECT_LE(cmds.size(), static_cast<size_t>(1 + list_max + 1));
        EXPECT_EQ(cmds.size(), want.size());
        EXPECT_TRUE(cmds == want);
        if (c.result == 0) {
            ASSERT_EQ(model_port(1).n_dyn, 1u);
            EXPECT_EQ(to_addr(model_port(1).dyn[0].src_addr), addr({0xff, 0x05}));
        }
    }
}

// The record is checked before anything is sent, unlike the null places of a table read, which are
// noticed after the count request.
TEST_F(CtrlList, NullRecordSendsNothing)
{
    EXPECT_EQ(igmp_set_dyctrlist(1, nullptr), -1);
    EXPECT_EQ(igmp_set_staticlist(1, nullptr), -1);
    EXPECT_TRUE(sti::requests().empty());
}

// A caller can't learn from the result that the module refused the row: 0 means only that the add
// was sent. The command list also shows that a failed add is not repeated.
TEST_F(CtrlList, FailedFinalAddStillReturnsZero)
{
    igmp_ctrl_row rec = base_record(1);
    sti::fail_next(2001);
    EXPECT_EQ(igmp_set_dyctrlist(1, &rec), 0);
    sti::fail_next(2006);
    EXPECT_EQ(igmp_set_staticlist(1, &rec), 0);
    EXPECT_EQ(sti::commands(), (std::vector<int>{2001, 2006}));
    EXPECT_EQ(model_port(1).n_dyn + model_port(1).n_sta, 0u);
}

TEST_F(CtrlList, StaticRowIsSentWholeWhateverItsPart)
{
    igmp_ctrl_row rec = base_record(0x8001);
    // On a dynamic row this part would start a lookup and a merge. Here it must have no effect, so
    // the prefixed source goes out as it stands.
    rec.row_part = 1;
    put(rec.src_addr, src_2001_db8_c000_201);
    ASSERT_EQ(igmp_set_staticlist(4, &rec), 0);
    auto log = sti::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].req.command, 2006);
    EXPECT_EQ(log[0].req.index, 4);
    // The block is the position word, left zero, then five words at 4 to 20 and three 16-byte
    // addresses at 24, 40 and 56, which ends at 72. The previews set in the record have no place
    // in it.
    std::vector<uint8_t> want(72, 0);
    put_word(want, 4, 0x8001); // zero-extended
    put_word(want, 8, 0x8001);
    put_word(want, 12, 0x0203);
    put_word(want, 16, 0xFFFE);
    put_word(want, 20, 0x01020304);
    memcpy(want.data() + 24, src_2001_db8_c000_201.data(), 16);
    memcpy(want.data() + 40, v4_dst_start.data(), 16);
    memcpy(want.data() + 56, v4_dst_end.data(), 16);
    EXPECT_EQ(log[0].block, want);
}

// ---- whole tables ----------------------------------------------------------

using table_read = int (*)(int, uint32_t, int*, igmp_ctrl_row*);

// Lets each table test run on both lists. dynamic tells expected_row which entry type to look at
// and whether the row carries previews.
struct ListKind {
    const char* name;
    table_read read;
    int count_cmd, entry_cmd;
    void (*store)(int port, int n, uint32_t first_key);
    bool dynamic;
};

const ListKind lists[] = {
    {"dynamic", igmp_get_dyctrlist, 2004, 2005, store_dyn, true},
    {"static", igmp_get_staticlist, 2009, 2010, store_sta, false},
};

// What row i of a table read must hold: the entry narrowed, the caller's
// bytes 0, 1, 58, 59 (and 64-71 of a static row) kept.
igmp_ctrl_row expected_row(const ListKind& k, int port, int i, uint8_t fill)
{
    // Starts from the caller's fill and overwrites only what a read delivers, so a comparison of
    // whole rows also catches stray writes.
    igmp_ctrl_row r = filled_row(fill);
    const auto& p = model_port(port);
    // Keeps the low 16 bits: a stored key of 0x18001 is delivered as 0x8001.
    auto narrow = [](uint32_t w) { return static_cast<uint16_t>(w); };
    if (k.dynamic) {
        const igmp_dyn_entry& e = p.dyn[i];
        r.row_key = narrow(e.row_key);
        r.attr_a = narrow(e.attr_a);
        r.attr_b = narrow(e.attr_b);
        r.attr_c = narrow(e.attr_c);
        r.imputed_bw = e.imputed_bw;
        // Copies src_addr, dst_start and dst_end at once; the three 16-byte arrays lie next to
        // each other in both the entry and the row.
        memcpy(r.src_addr, e.src_addr, 48);
        set_previews(r, e.preview_length, e.preview_repeat_time, e.preview_repeat_count, e.preview_reset_time);
    } else {
        const igmp_sta_entry& e = p.sta[i];
        r.row_key = narrow(e.row_key);
        r.attr_a = narrow(e.attr_a);
        r.attr_b = narrow(e.attr_b);
        r.attr_c = narrow(e.attr_c);
        r.imputed_bw = e.imputed_bw;
        memcpy(r.src_addr, e.src_addr, 48);
    }
    return r;
}

struct SizeCase {
    uint32_t buf_size;
    int stored;
    int delivered;
};

TEST_F(CtrlList, TableReadsDeliverWhatFitsAndTouchNothingElse)
{
    // The number delivered is the smaller of stored and buf_size / 72, rounded down: 143 bytes
    // hold one row, 144 hold two, and 431 hold five of 320. With 0xFFFFFFFF only the three stored
    // rows limit the read, so stored must not exceed the real buffer there.
    const SizeCase sizes[] = {{0, 5, 0},   {71, 5, 0},  {143, 5, 1},         {144, 5, 2},
                              {360, 3, 3}, {360, 0, 0}, {0xFFFFFFFFu, 3, 3}, {72 * 6 - 1, 320, 5}};
    // More rows than any case delivers (five at most), so the rows behind the last delivered one
    // can show an overrun.
    constexpr int slots = 8;
    for (const ListKind& k : lists) {
        for (const SizeCase& s : sizes) {
            fresh_channel();
            k.store(2, s.stored, 0x18001); // keys with bit 16 set read back as 0x8001, ...
            std::vector<igmp_ctrl_row> buf(slots, filled_row(0x5A));
            // A value that no case expects, so a count left unwritten is noticed even where 0 is
            // right.
            int count = -99;
            EXPECT_EQ(k.read(2, s.buf_size, &count, buf.data()), 0);
            EXPECT_EQ(count, s.delivered) << k.name << " " << s.buf_size;
            // Entries that don't fit are not requested either: the count comes first, then one
            // read for each delivered row, in order from position 0.
            std::vector<int> want_cmds{k.count_cmd};
            want_cmds.insert(want_cmds.end(), static_cast<size_t>(s.delivered), k.entry_cmd);
            EXPECT_EQ(sti::commands(), want_cmds) << k.name << " " << s.buf_size;
            std::vector<int32_t> positions;
            for (int i = 0; i < s.delivered; i++)
                positions.push_back(i);
            EXPECT_EQ(read_positions(k.entry_cmd), positions);
            for (int i = 0; i < slots; i++) {
                igmp_ctrl_row want = i < s.delivered ? expected_row(k, 2, i, 0x5A) : filled_row(0x5A);
                EXPECT_EQ(row_bytes(buf[i]), row_bytes(want)) << k.name << " " << s.buf_size << " row " << i;
            }
            if (s.delivered > 0) {
                EXPECT_EQ(buf[0].row_key, 0x8001);
            }
        }
    }
}

// The count reaches the caller as -3 together with a result of 0, so a caller must check its sign
// before using it as a number of rows. The lookup of a row part answers the same reply with -1.
TEST_F(CtrlList, TableReadPassesANegativeCountAndReadsNothing)
{
    std::vector<uint8_t> minus3(4);
    put_word(minus3, 0, static_cast<uint32_t>(-3));
    for (const ListKind& k : lists) {
        fresh_channel();
        sti::plant_reply(k.count_cmd, minus3);
        igmp_ctrl_row buf[2] = {filled_row(0x5A), filled_row(0x5A)};
        int count = 0;
        EXPECT_EQ(k.read(1, sizeof buf, &count, buf), 0);
        EXPECT_EQ(count, -3) << k.name;
        EXPECT_EQ(sti::commands(), (std::vector<int>{k.count_cmd}));
        EXPECT_EQ(row_bytes(buf[0]), row_bytes(filled_row(0x5A)));
    }
}

TEST_F(CtrlList, TableReadWithANullPlaceFailsAfterOneCountRequest)
{
    for (const ListKind& k : lists) {
        fresh_channel();
        k.store(1, 3, 1);
        igmp_ctrl_row buf[3];
        // Neither failing call may write the count, even the first one, which has a valid place
        // for it.
        int count = 77;
        EXPECT_EQ(k.read(1, sizeof buf, &count, nullptr), -1) << k.name;
        EXPECT_EQ(k.read(1, sizeof buf, nullptr, buf), -1) << k.name;
        EXPECT_EQ(count, 77);
        EXPECT_EQ(sti::commands(), (std::vector<int>{k.count_cmd, k.count_cmd}));
    }
}

// The result is 0 and the count is 0, just as for an empty table, so a caller can't tell the two
// apart from these values.
TEST_F(CtrlList, TableReadOfAnUnreachableModuleDeliversNothing)
{
    for (const ListKind& k : lists) {
        fresh_channel();
        k.store(1, 3, 1);
        sti::fail_next(k.count_cmd);
        igmp_ctrl_row buf[3];
        int count = 77;
        EXPECT_EQ(k.read(1, sizeof buf, &count, buf), 0);
        EXPECT_EQ(count, 0) << k.name;
        EXPECT_EQ(sti::commands(), (std::vector<int>{k.count_cmd}));
    }
}

// The count includes the row that could not be read, and the result is still 0. Only the untouched
// fill in buf[0] shows the gap, so a caller who needs to notice it must prepare the buffer
// beforehand.
TEST_F(CtrlList, FailedEntryReadLeavesItsRowAndTheWalkGoesOn)
{
    for (const ListKind& k : lists) {
        fresh_channel();
        k.store(1, 3, 1);
        sti::fail_next(k.entry_cmd);
        std::vector<igmp_ctrl_row> buf(3, filled_row(0x5A));
        int count = 0;
        EXPECT_EQ(k.read(1, 3 * 72, &count, buf.data()), 0);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(sti::commands(), (std::vector<int>{k.count_cmd, k.entry_cmd, k.entry_cmd, k.entry_cmd}));
        EXPECT_EQ(row_bytes(buf[0]), row_bytes(filled_row(0x5A))) << k.name;
        EXPECT_EQ(row_bytes(buf[1]), row_bytes(expected_row(k, 1, 1, 0x5A))) << k.name;
        EXPECT_EQ(row_bytes(buf[2]), row_bytes(expected_row(k, 1, 2, 0x5A))) << k.name;
    }
}

// Delete and clear: one request each, the key unchanged, and 0 whatever the
// module answers.
const OneRequest one_requests[] = {
    {"del_dyn", [] { return igmp_del_dyctrlist(2, 0x12345); }, {2002, 2, 0x12345}, 0, 0},
    {"clear_dyn", [] { return igmp_clear_dyctrlist(3); }, {2003, 3, 0}, 0, 0},
    {"del_sta", [] { return igmp_del_staticlist(4, 0x18001); }, {2007, 4, 0x18001}, 0, 0},
    {"clear_sta", [] { return igmp_clear_staticlist(1); }, {2008, 1, 0}, 0, 0},
};

// Runs the shared one-request test once for each row of the table above. Keys such as 0x12345 are
// wider than 16 bits, so a delete that narrowed its key would fail here.
INSTANTIATE_TEST_SUITE_P(CtrlList, OneRequestTest, testing::ValuesIn(one_requests), ByName());

TEST_F(CtrlList, DeleteRemovesTheRowWithTheKey)
{
    EXPECT_EQ(igmp_del_dyctrlist(2, 0x12345), 0); // nothing stored under the key
    // Stores the keys 0x12345 and 0x12346. A key cut to 0x2345 would match neither and leave two
    // entries instead of one.
    store_dyn(2, 2, 0x12345);
    EXPECT_EQ(igmp_del_dyctrlist(2, 0x12345), 0);
    EXPECT_EQ(model_port(2).n_dyn, 1u);
}

} // namespace
