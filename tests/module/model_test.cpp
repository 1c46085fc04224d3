// SPDX-License-Identifier: MIT
// The module stand-in's model: what every host and test relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "igmp_model.h"

namespace {

// Caller memory is this process's memory; each copy's size is recorded.
struct Env {
    // One element for each copy call, in call order. The size is recorded before the null check,
    // so refused copies count too.
    std::vector<size_t> copied_in, copied_out;
    // The time that clock() hands to the model. It moves only when a test assigns it, which makes
    // stamped join times exact.
    uint32_t now = 1000;
    // Holds this object's address as the context of all three callbacks. A copied or moved Env
    // would still point at the old object, so the fixture uses its member in place.
    igmp_model_env env{this, copy_in, copy_out, clock};

    // Treats src as the number of an address in this process. Zero gives -IGMP_MODEL_EFAULT
    // without touching dst, which is how the tests reach the model's fault answers.
    static int copy_in(void* ctx, void* dst, uint64_t src, size_t n)
    {
        static_cast<Env*>(ctx)->copied_in.push_back(n);
        if (src == 0)
            return -IGMP_MODEL_EFAULT;
        memcpy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n);
        return 0;
    }
    // The mirror of copy_in, with the zero check on the destination.
    static int copy_out(void* ctx, uint64_t dst, const void* src, size_t n)
    {
        static_cast<Env*>(ctx)->copied_out.push_back(n);
        if (dst == 0)
            return -IGMP_MODEL_EFAULT;
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n);
        return 0;
    }
    static uint32_t clock(void* ctx) { return static_cast<Env*>(ctx)->now; }
};

class Model : public testing::Test {
protected:
    std::unique_ptr<igmp_model> m = std::make_unique<igmp_model>();
    Env env;

    // The tests rely on the state after a reset: empty tables and default settings, such as 2 for
    // robustness.
    void SetUp() override { igmp_model_reset(m.get()); }

    int call(int command, int index, intptr_t value, int type = IGMP_REQUEST_TYPE)
    {
        igmp_model_request req{type, command, index, static_cast<uint64_t>(static_cast<uintptr_t>(value))};
        return igmp_model_handle(m.get(), &env.env, &req);
    }
    template <class T> int block(int command, int index, T& b)
    {
        return call(command, index, reinterpret_cast<intptr_t>(&b));
    }
    int get(int command, int index)
    {
        int32_t cell = -77;
        EXPECT_EQ(call(command, index, reinterpret_cast<intptr_t>(&cell)), 0) << command;
        return cell;
    }
    igmp_dyn_entry dyn(uint32_t key, uint32_t attr_a)
    {
        igmp_dyn_entry e{};
        e.row_key = key;
        e.attr_a = attr_a;
        return e;
    }
    uint32_t dyn_key_at(int port, int pos)
    {
        igmp_dyn_entry e{};
        e.position = pos;
        EXPECT_EQ(block(IGMP_CMD_GET_DYN, port, e), 0);
        return e.row_key;
    }
    // A fresh state with one entry in every table of port 1, so that every
    // request of the list's examples succeeds.
    void one_entry_in_every_table();
};

const uint8_t group[16] = {239, 1, 2, 3};
const uint8_t no_source[16] = {};
// The two clients differ in a single byte, the last of the four, so a comparison that stopped
// short would merge them.
const uint8_t client_a[16] = {192, 168, 1, 10};
const uint8_t client_b[16] = {192, 168, 1, 11};

void Model::one_entry_in_every_table()
{
    igmp_model_reset(m.get());
    ASSERT_EQ(igmp_model_join(m.get(), 1, 100, group, no_source, client_a, 5), 0);
    igmp_dyn_entry d = dyn(5, 0);
    igmp_sta_entry st{};
    ASSERT_EQ(block(IGMP_CMD_ADD_DYN, 1, d), 0);
    ASSERT_EQ(block(IGMP_CMD_ADD_STA, 1, st), 0);
    ASSERT_EQ(call(IGMP_CMD_ADD_PORTVLAN, 1, 10), 0);
    ASSERT_EQ(call(IGMP_CMD_ADD_MULVLAN, 10, 0), 0);
}

// The example request of every command of the list: a port as index except
// where the family says otherwise, its value word, or a block of zeros (the
// forwarding delete's holding the key of the one entry).
struct example {
    int index;
    intptr_t value;
    bool value_only;
};
const std::vector<int> value_commands = {
    1002, 1004, 1006, 1008, 1010, 1012, 1014, 1016, 1018, 1020, 1022, 1024, 1026, 1028, 1030,
    1032, 1034, 1036, 1038, 2002, 2003, 2007, 2008, 3001, 3002, 3003, 3007, 4005, 4006, 5001,
    5002, 5003, 5006, 6002, 6004, 6006, 6007, 6008, 6009, 6011, 6012};
example example_of(int code, const igmp_model& m, uint8_t (&buf)[96])
{
    const std::map<int, int> index = {{4001, 0}, {4002, 0}, {4003, 0}, {4004, 0}, {4005, 0},
                                      {4006, 0}, {4007, 0}, {5001, 10}, {5002, 10}, {5003, 0},
                                      {5004, 0}, {5005, 0}};
    const std::map<int, intptr_t> value = {{1002, 2}, {2002, 5}, {2007, 0}, {3001, 10}, {3002, 10}, {6004, 2}};
    memset(buf, 0, 80); // position 0 and a valid block of every kind
    if (code == IGMP_CMD_DEL_FWD)
        memcpy(buf, &m.fwd[0], IGMP_FWD_KEY_SIZE);
    memset(buf + 80, 0xA5, sizeof buf - 80);
    bool value_only = std::find(value_commands.begin(), value_commands.end(), code) != value_commands.end();
    int idx = code / 1000 == 6 ? 0 : index.count(code) ? index.at(code) : 1;
    intptr_t val = value_only ? (value.count(code) ? value.at(code) : 0) : reinterpret_cast<intptr_t>(buf);
    return {idx, val, value_only};
}

TEST_F(Model, EveryCommandCopiesExactlyItsBlock)
{
    // Bytes copied in and out, as the protocol gives them; every other
    // command that answers a value writes 4 bytes, and the rest copy nothing.
    const std::map<int, std::pair<size_t, size_t>> blocks = {
        {IGMP_CMD_GET_QUERY_IP, {0, 4}}, {IGMP_CMD_GET_SUBSCRIBE, {34, 34}},
        {IGMP_CMD_ADD_DYN, {80, 0}},     {IGMP_CMD_GET_DYN, {80, 80}},
        {IGMP_CMD_ADD_STA, {72, 0}},     {IGMP_CMD_GET_STA, {72, 72}},
        {IGMP_CMD_GET_PORTVLAN, {12, 12}}, {IGMP_CMD_SET_PORTVLAN_SWITCH, {12, 0}},
        {IGMP_CMD_ADD_FWD, {44, 0}},     {IGMP_CMD_DEL_FWD, {44, 0}},
        {IGMP_CMD_GET_FWD, {0, 68}},
    };

    ASSERT_EQ(igmp_model_command_count, 43u + 10 + 8 + 7 + 7 + 12); // every code of every family
    for (size_t i = 0; i < igmp_model_command_count; i++) {
        const igmp_model_command* c = igmp_model_command_at(i);
        int code = c->code;
        one_entry_in_every_table();

        // Run it on a guarded buffer: nothing moves beyond the sizes above.
        alignas(8) uint8_t buf[96];
        example ex = example_of(code, *m, buf);
        std::pair<size_t, size_t> want = ex.value_only        ? std::pair<size_t, size_t>{0, 0}
                                         : blocks.count(code) ? blocks.at(code)
                                                              : std::pair<size_t, size_t>{0, 4};
        EXPECT_EQ(c->in_size, want.first) << code;
        EXPECT_EQ(c->out_size, want.second) << code;
        uint8_t before[80];
        memcpy(before, buf, 80);
        env.copied_in.clear();
        env.copied_out.clear();
        EXPECT_GE(call(code, ex.index, ex.value), 0) << code;
        auto one = [](size_t n) { return n ? std::vector<size_t>{n} : std::vector<size_t>{}; };
        EXPECT_EQ(env.copied_in, one(want.first)) << code;
        EXPECT_EQ(env.copied_out, one(want.second)) << code;
        for (size_t b = want.second; b < sizeof buf; b++)
            ASSERT_EQ(buf[b], b < 80 ? before[b] : 0xA5) << code << " wrote byte " << b;
    }
}

// Writes a pattern over the stack below its caller: the locals of the next
// call that the caller makes start out holding it.
[[gnu::noinline]] void fill_stack(uint8_t pattern)
{
    volatile uint8_t area[16 * 1024];
    for (size_t i = 0; i < sizeof area; i++)
        area[i] = pattern;
}

// A request's locals are set only where the request uses them: whatever the
// stack held before, every command answers the same, copies out the same
// bytes, counts the same change and leaves the same state.
TEST_F(Model, EveryReplyIsTheSameWhateverTheStackHeld)
{
    struct reply {
        int rc;
        igmp_model_changes changes;
        std::vector<uint8_t> block, state;
    };
    auto bytes = [](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    auto first_difference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        return std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
    };
    for (size_t i = 0; i < igmp_model_command_count; i++) {
        const int code = igmp_model_command_at(i)->code;
        std::vector<reply> replies;
        for (uint8_t pattern : {0x00, 0xA5, 0x5A, 0xFF}) {
            one_entry_in_every_table();
            alignas(8) uint8_t buf[96];
            example ex = example_of(code, *m, buf);
            igmp_model_request req{IGMP_REQUEST_TYPE, code, ex.index,
                                   static_cast<uint64_t>(static_cast<uintptr_t>(ex.value))};
            igmp_model_changes changes{};
            fill_stack(pattern);
            int rc = igmp_model_handle_counted(m.get(), &env.env, &req, &changes);
            replies.push_back({rc, changes, bytes(buf, sizeof buf), bytes(m.get(), sizeof *m)});
        }
        const reply& clean = replies.front();
        EXPECT_GE(clean.rc, 0) << code;
        for (size_t p = 1; p < replies.size(); p++) {
            const reply& r = replies[p];
            SCOPED_TRACE(testing::Message() << code << ", stack pattern " << p);
            EXPECT_EQ(r.rc, clean.rc);
            EXPECT_EQ(r.changes.saved, clean.changes.saved);
            EXPECT_EQ(r.changes.soft, clean.changes.soft);
            EXPECT_TRUE(r.block == clean.block) << "answer differs at byte " << first_difference(r.block, clean.block);
            EXPECT_TRUE(r.state == clean.state) << "state differs at byte " << first_difference(r.state, clean.state);
        }
    }
}

TEST_F(Model, AnAddUnderAStoredKeyReplacesThatEntry)
{
    // Key 5 is sent twice, with attribute 1 and then 2, with key 6 in between. The last add must
    // find the first entry and not just the latest one.
    for (auto [key, attr] : {std::pair{5u, 1u}, {6u, 1u}, {5u, 2u}}) {
        igmp_dyn_entry e = dyn(key, attr);
        ASSERT_EQ(block(IGMP_CMD_ADD_DYN, 1, e), 0);
        igmp_sta_entry s{};
        s.row_key = key;
        s.attr_a = attr;
        ASSERT_EQ(block(IGMP_CMD_ADD_STA, 1, s), 0);
    }
    EXPECT_EQ(get(IGMP_CMD_DYN_CNT, 1), 2);
    EXPECT_EQ(get(IGMP_CMD_STA_CNT, 1), 2);
    igmp_dyn_entry e{};
    // Position 0 still belongs to key 5 and now carries attribute 2, so the replacement kept its
    // place.
    ASSERT_EQ(block(IGMP_CMD_GET_DYN, 1, e), 0);
    EXPECT_EQ(e.row_key, 5u);
    EXPECT_EQ(e.attr_a, 2u);
    igmp_sta_entry s{};
    s.position = 1;
    ASSERT_EQ(block(IGMP_CMD_GET_STA, 1, s), 0);
    EXPECT_EQ(s.row_key, 6u);
    EXPECT_EQ(get(IGMP_CMD_DYN_CNT, 2), 0); // lists are per port
}

TEST_F(Model, EntriesReadBackByteForByte)
{
    igmp_dyn_entry in;
    auto* bytes = reinterpret_cast<uint8_t*>(&in);
    // Each byte gets its own value, 0x80 to 0xCF over the 80 bytes, so a swapped, shortened or
    // sign-extended field shows.
    for (size_t i = 0; i < sizeof in; i++)
        bytes[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_EQ(block(IGMP_CMD_ADD_DYN, 3, in), 0);
    igmp_dyn_entry out;
    memset(&out, 0, sizeof out);
    ASSERT_EQ(block(IGMP_CMD_GET_DYN, 3, out), 0);
    // The add carried pattern bytes in this field, but the block read back has 0 there, the
    // position asked for. Without this line the two would differ.
    in.position = 0;
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}

TEST_F(Model, PositionsStayDenseAfterADelete)
{
    for (uint32_t key : {1u, 2u, 3u}) {
        igmp_dyn_entry e = dyn(key, 0);
        ASSERT_EQ(block(IGMP_CMD_ADD_DYN, 1, e), 0);
    }
    // Deletes by key, not by position: key 2 stood at position 1, and key 3 takes over that place.
    ASSERT_EQ(call(IGMP_CMD_DEL_DYN, 1, 2), 0);
    EXPECT_EQ(get(IGMP_CMD_DYN_CNT, 1), 2);
    EXPECT_EQ(dyn_key_at(1, 0), 1u);
    EXPECT_EQ(dyn_key_at(1, 1), 3u);
    igmp_dyn_entry e{};
    e.position = 2;
    EXPECT_EQ(block(IGMP_CMD_GET_DYN, 1, e), -IGMP_MODEL_ENOENT);
    // A second delete of the same key is an error, while the clear that follows answers 0.
    EXPECT_EQ(call(IGMP_CMD_DEL_DYN, 1, 2), -IGMP_MODEL_ENOENT);
    EXPECT_EQ(call(IGMP_CMD_CLEAR_DYN, 1, 0), 0);
    EXPECT_EQ(get(IGMP_CMD_DYN_CNT, 1), 0);
}

TEST_F(Model, FullTablesAnswerNoSpace)
{
    for (uint32_t key = 0; key < IGMP_MODEL_MAX_DYN; key++) {
        igmp_dyn_entry e = dyn(key, 0);
        ASSERT_EQ(block(IGMP_CMD_ADD_DYN, 4, e), 0);
    }
    // The loop used the keys from 0 up to the limit; this one is new and therefore needs a free
    // slot.
    igmp_dyn_entry extra = dyn(99999, 0);
    EXPECT_EQ(block(IGMP_CMD_ADD_DYN, 4, extra), -IGMP_MODEL_ENOSPC);
    igmp_dyn_entry again = dyn(7, 1); // a replacement still fits
    EXPECT_EQ(block(IGMP_CMD_ADD_DYN, 4, again), 0);

    for (int i = 0; i < IGMP_MODEL_MAX_FWD; i++) {
        igmp_fwd_entry f{};
        // Distinct keys make each add a new entry, so the table is exactly full when the loop
        // ends.
        f.key_a = static_cast<uint32_t>(i);
        ASSERT_EQ(block(IGMP_CMD_ADD_FWD, 0, f), 0);
    }
    igmp_fwd_entry f{};
    f.key_a = 100000;
    EXPECT_EQ(block(IGMP_CMD_ADD_FWD, 0, f), -IGMP_MODEL_ENOSPC);
    // The VLANs start at 100, so VLAN 1 below is not stored yet and cannot pass as a repeated add.
    for (int v = 0; v < IGMP_MODEL_MAX_PORTVLAN; v++)
        ASSERT_EQ(call(IGMP_CMD_ADD_PORTVLAN, 1, 100 + v), 0);
    EXPECT_EQ(call(IGMP_CMD_ADD_PORTVLAN, 1, 1), -IGMP_MODEL_ENOSPC);
    for (int v = 0; v < IGMP_MODEL_MAX_MULVLAN; v++)
        ASSERT_EQ(call(IGMP_CMD_ADD_MULVLAN, 100 + v, 0), 0);
    EXPECT_EQ(call(IGMP_CMD_ADD_MULVLAN, 1, 0), -IGMP_MODEL_ENOSPC);
}

// Sends requests that must fail with a particular code, then checks that the settings they aimed
// at are unchanged.
TEST_F(Model, BadRequestsGetNegativeAnswers)
{
    struct Case {
        const char* what;
        int type, command, index;
        intptr_t value;
        int answer;
    };
    // 65537 would pass as port 1 if the index were cut to 16 bits. The two position cases also
    // carry a null value word, so their ENOENT shows that the position is checked before anything
    // is copied out.
    const Case cases[] = {
        {"wrong type word", 999, IGMP_CMD_SET_ROBUST, 1, 2, -IGMP_MODEL_EINVAL},
        {"unknown command", 1000, 1044, 1, 0, -IGMP_MODEL_EOPNOTSUPP},
        {"unknown command", 1000, 0, 0, 0, -IGMP_MODEL_EOPNOTSUPP},
        {"port 0", 1000, IGMP_CMD_SET_ROBUST, 0, 2, -IGMP_MODEL_EINVAL},
        {"port 5", 1000, IGMP_CMD_SET_ROBUST, 5, 2, -IGMP_MODEL_EINVAL},
        {"port 65536 + 1", 1000, IGMP_CMD_SET_ROBUST, 65537, 2, -IGMP_MODEL_EINVAL},
        {"system index 1", 1000, IGMP_CMD_SET_IGMP_FLAG, 1, 0, -IGMP_MODEL_EINVAL},
        {"xPON mode 3", 1000, IGMP_CMD_SET_XPON_MODE, 0, 3, -IGMP_MODEL_EINVAL},
        {"xPON mode 0", 1000, IGMP_CMD_SET_XPON_MODE, 0, 0, -IGMP_MODEL_EINVAL},
        {"forwarding position -1", 1000, IGMP_CMD_GET_FWD, -1, 0, -IGMP_MODEL_ENOENT},
        {"multicast VLAN position 0 of none", 1000, IGMP_CMD_GET_MULVLAN, 0, 0, -IGMP_MODEL_ENOENT},
        {"missing port VLAN", 1000, IGMP_CMD_DEL_PORTVLAN, 1, 10, -IGMP_MODEL_ENOENT},
        {"missing forwarding entry", 1000, IGMP_CMD_DEL_FWD, 0, -1, -IGMP_MODEL_ENOENT},
        {"null block", 1000, IGMP_CMD_ADD_DYN, 1, 0, -IGMP_MODEL_EFAULT},
        {"null result cell", 1000, IGMP_CMD_GET_ROBUST, 1, 0, -IGMP_MODEL_EFAULT},
    };
    igmp_fwd_entry key{};
    for (const Case& c : cases) {
        // An address cannot stand in the constant table, so -1 marks the one case that needs the
        // zeroed key block.
        intptr_t value = c.value == -1 ? reinterpret_cast<intptr_t>(&key) : c.value;
        EXPECT_EQ(call(c.command, c.index, value, c.type), c.answer) << c.what;
    }
    // Modes 0 and 3 were refused, so the mode set by the reset is still there.
    EXPECT_EQ(get(IGMP_CMD_GET_XPON_MODE, 0), IGMP_XPON_MODE_GPON);
    EXPECT_EQ(get(IGMP_CMD_GET_ROBUST, 1), 2);
}

// Follows one group with two clients on port 2 through joins, a refresh and a leave, and checks
// that the forwarding table, the subscriptions and the message counter agree.
TEST_F(Model, JoinAndLeave)
{
    ASSERT_EQ(igmp_model_join(m.get(), 2, 100, group, no_source, client_a, 1000), 0);
    ASSERT_EQ(igmp_model_join(m.get(), 2, 100, group, no_source, client_b, 1001), 0);
    ASSERT_EQ(igmp_model_join(m.get(), 2, 100, group, no_source, client_a, 1005), 0); // refresh
    EXPECT_EQ(get(IGMP_CMD_FWD_CNT, 0), 2);
    // The counter goes up for the refresh too: three joins, but two entries and two subscriptions.
    EXPECT_EQ(get(IGMP_CMD_GET_JOIN_MSG, 2), 3);
    EXPECT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 2), 2);

    igmp_fwd_entry f{};
    ASSERT_EQ(call(IGMP_CMD_GET_FWD, 0, reinterpret_cast<intptr_t>(&f)), 0);
    // For an entry made by a join, key_a is the port and extra_word is 1.
    EXPECT_EQ(f.key_a, 2u);
    EXPECT_EQ(f.vlan_id, 100u);
    EXPECT_EQ(memcmp(f.group_addr, group, 16), 0);
    EXPECT_EQ(memcmp(f.client_addr, client_a, 16), 0);
    EXPECT_EQ(f.extra_word, 1u);
    // The refresh moved client_a's time from 1000 to 1005 and left the entry at position 0.
    EXPECT_EQ(f.join_time, 1005u);

    igmp_subscriber sub{};
    // Counted from 0 within the port, so 1 is the second subscriber, client_b.
    sub.subscribe_index = 1;
    ASSERT_EQ(block(IGMP_CMD_GET_SUBSCRIBE, 2, sub), 0);
    EXPECT_EQ(memcmp(sub.subscribe_addr_1, group, 16), 0);
    EXPECT_EQ(memcmp(sub.subscribe_addr_2, client_b, 16), 0);

    ASSERT_EQ(igmp_model_leave(m.get(), 2, 100, group, no_source, client_a), 0);
    EXPECT_EQ(igmp_model_leave(m.get(), 2, 100, group, no_source, client_a), -IGMP_MODEL_ENOENT);
    EXPECT_EQ(get(IGMP_CMD_FWD_CNT, 0), 1);
    EXPECT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 2), 1);
    // Ports run from 1 to 4; a join checks the range just as a request does.
    EXPECT_EQ(igmp_model_join(m.get(), 5, 100, group, no_source, client_a, 1), -IGMP_MODEL_EINVAL);
}

// A join's subscription lives as long as a forwarding entry of its port,
// group and client does: removing the entries through the library (delete,
// clear) drops it, and a later leave still succeeds.  Nothing leaks into a
// full subscription table.
TEST_F(Model, SubscriptionsGoWithTheirForwardingEntries)
{
    igmp_fwd_entry key{};
    // Builds the key that the join stores: the port in key_a, the VLAN, the group and a zero
    // source.
    key.key_a = 1;
    key.vlan_id = 100;
    memcpy(key.group_addr, group, 16);
    // Two rounds more than the table holds: if each round left one subscription behind, a later
    // round would find the table full. Odd rounds delete by key, even ones clear the table.
    for (int round = 0; round < IGMP_MODEL_MAX_SUBS + 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(igmp_model_join(m.get(), 1, 100, group, no_source, client_a, 1), 0);
        ASSERT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 1), 1);
        if (round % 2 == 0)
            ASSERT_EQ(call(IGMP_CMD_CLEAR_FWD, 0, 0), 0);
        else
            ASSERT_EQ(block(IGMP_CMD_DEL_FWD, 0, key), 0);
        EXPECT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 1), 0);
        EXPECT_EQ(igmp_model_leave(m.get(), 1, 100, group, no_source, client_a), -IGMP_MODEL_ENOENT);
    }

    // Two entries (two VLANs) back one subscription: it stays until both go.
    ASSERT_EQ(igmp_model_join(m.get(), 1, 100, group, no_source, client_a, 1), 0);
    ASSERT_EQ(igmp_model_join(m.get(), 1, 200, group, no_source, client_a, 1), 0);
    EXPECT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 1), 1);
    // Removes only the VLAN 100 entry; the one on VLAN 200 still backs the subscription.
    ASSERT_EQ(block(IGMP_CMD_DEL_FWD, 0, key), 0);
    EXPECT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 1), 1);
    ASSERT_EQ(igmp_model_leave(m.get(), 1, 200, group, no_source, client_a), 0);
    EXPECT_EQ(get(IGMP_CMD_GET_SUBSCRIBE_CNT, 1), 0);
    EXPECT_EQ(get(IGMP_CMD_FWD_CNT, 0), 0);
}

TEST_F(Model, ForwardingAddStampsTheClockAndDeleteMatchesTheKeyBytes)
{
    // An add through a request is stamped with this clock, while a join takes its time from its
    // own argument, here 1.
    env.now = 4242;
    igmp_fwd_entry f{};
    f.key_a = 1;
    f.vlan_id = 7;
    memcpy(f.group_addr, group, 16);
    ASSERT_EQ(block(IGMP_CMD_ADD_FWD, 0, f), 0);
    ASSERT_EQ(igmp_model_join(m.get(), 1, 7, group, no_source, client_a, 1), 0); // same bytes 0-43
    ASSERT_EQ(igmp_model_join(m.get(), 1, 8, group, no_source, client_a, 1), 0); // other VLAN
    igmp_fwd_entry read{};
    ASSERT_EQ(call(IGMP_CMD_GET_FWD, 0, reinterpret_cast<intptr_t>(&read)), 0);
    EXPECT_EQ(read.join_time, 4242u);
    // An added entry has 0 here, where a joined one has 1.
    EXPECT_EQ(read.extra_word, 0u);

    ASSERT_EQ(block(IGMP_CMD_DEL_FWD, 0, f), 0); // every client of that key goes
    // Three entries were stored: the added one and the joined one shared VLAN 7 and went together,
    // which leaves VLAN 8.
    EXPECT_EQ(get(IGMP_CMD_FWD_CNT, 0), 1);
    ASSERT_EQ(call(IGMP_CMD_GET_FWD, 0, reinterpret_cast<intptr_t>(&read)), 0);
    EXPECT_EQ(read.vlan_id, 8u);
}

TEST_F(Model, PortVlansAndSwitchingPairs)
{
    ASSERT_EQ(call(IGMP_CMD_ADD_PORTVLAN, 1, 10), 0);
    ASSERT_EQ(call(IGMP_CMD_ADD_PORTVLAN, 1, 10), 0); // no duplicate
    // The initialisers are position, VLAN and switching VLAN. VLAN 20 is not stored, so setting
    // its pair appends an entry.
    igmp_portvlan_entry pair{0, 20, 30};
    ASSERT_EQ(block(IGMP_CMD_SET_PORTVLAN_SWITCH, 1, pair), 0);
    igmp_portvlan_entry sw{0, 10, 11};
    // VLAN 10 is stored, so it gains the partner 11 in place and the count stays at 2.
    ASSERT_EQ(block(IGMP_CMD_SET_PORTVLAN_SWITCH, 1, sw), 0);
    EXPECT_EQ(get(IGMP_CMD_PORTVLAN_CNT, 1), 2);
    igmp_portvlan_entry e{1, 0, 0};
    ASSERT_EQ(block(IGMP_CMD_GET_PORTVLAN, 1, e), 0);
    EXPECT_EQ(e.vid, 20);
    EXPECT_EQ(e.switch_vid, 30);
    // Resets the position as well, because the block still holds the previous answer.
    e = {0, 0, 0};
    ASSERT_EQ(block(IGMP_CMD_GET_PORTVLAN, 1, e), 0);
    EXPECT_EQ(e.switch_vid, 11);
    ASSERT_EQ(call(IGMP_CMD_DEL_PORTVLAN, 1, 10), 0);
    EXPECT_EQ(get(IGMP_CMD_PORTVLAN_CNT, 1), 1);
}

TEST_F(Model, EveryCodeFindsItsRowDirectly)
{
    // Looks up the code found at each index and expects that index back, so the two functions must
    // be exact inverses over the table.
    for (size_t i = 0; i < igmp_model_command_count; i++)
        EXPECT_EQ(igmp_model_command_row(igmp_model_command_at(i)->code), static_cast<int>(i));
    // Includes the first code past some families (1044, 2011, 6013), a family that does not exist
    // (7001), and negative and extreme values, for which arithmetic on the code could go out of
    // range. Each must give -1 and a null pointer.
    for (int code : {0, -1, -1001, 999, 1000, 1044, 1063, 1064, 2011, 6013, 7001, 1001 + 64000, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(igmp_model_command_row(code), -1) << code;
        EXPECT_EQ(igmp_model_find(code), nullptr) << code;
    }
}

TEST_F(Model, EachPerPortSettingHasOnePlaceAndName)
{
    std::map<int, std::vector<int>> codes; // setting -> its commands
    for (size_t i = 0; i < igmp_model_command_count; i++) {
        int code = igmp_model_command_at(i)->code;
        int s = igmp_model_setting_of(code);
        if (s >= 0)
            codes[s].push_back(code);
    }
    ASSERT_EQ(codes.size(), size_t{IGMP_MODEL_SETTINGS});
    auto fresh = std::make_unique<igmp_model>();
    igmp_model_reset(fresh.get());
    std::set<std::string> names;
    for (auto& [s, cmds] : codes) {
        const char* name = igmp_model_setting_name(s);
        ASSERT_NE(name, nullptr) << s;
        names.insert(name);
        ASSERT_EQ(cmds.size(), 2u) << name; // one read, one set
        int get_code = cmds[0], set_code = cmds[1];
        ASSERT_EQ(igmp_model_find(set_code)->kind, IGMP_MODEL_VALUE) << name;
        // Set on port 2: the place holds it, and both the read and the word
        // see it.  A value of its own for each setting (the IGMP version
        // takes only its versions: MLDv2, no default).
        const int v = s == IGMP_SETTING_igmp_version ? 17 : 4000 + s;
        ASSERT_EQ(call(set_code, 2, v), 0) << name;
        EXPECT_EQ(m->port[1].setting[s], v) << name;
        EXPECT_EQ(m->port[0].setting[s], fresh->port[0].setting[s]) << name << ": another port changed";
        int32_t w = 0;
        ASSERT_EQ(igmp_model_word(m.get(), get_code, 2, &w), 0) << name;
        EXPECT_EQ(w, v) << name;
        EXPECT_EQ(get(get_code, 2), v) << name;
    }
    EXPECT_EQ(names.size(), size_t{IGMP_MODEL_SETTINGS}) << "two settings share a name";
    EXPECT_EQ(igmp_model_setting_name(IGMP_MODEL_SETTINGS), nullptr);
    EXPECT_EQ(igmp_model_setting_name(-1), nullptr);
    EXPECT_STREQ(igmp_model_setting_name(igmp_model_setting_of(IGMP_CMD_SET_UP_TCI)), "upstream_igmp_tci");
    EXPECT_STREQ(igmp_model_setting_name(igmp_model_setting_of(IGMP_CMD_GET_QUERY_IP)), "querier_ip_address");
    EXPECT_EQ(igmp_model_setting_of(IGMP_CMD_GET_JOIN_MSG), -1);
    EXPECT_EQ(igmp_model_setting_of(1044), -1);
}

// What each per-port setting takes: the IGMP versions that G.988 numbers
// (1, 2, 3, MLDv1 16, MLDv2 17) and nothing else; every other setting any
// word.  A refused set answers EINVAL and leaves the state as it was, with
// no change counted (a host saves nothing).
TEST_F(Model, ASettingTakesTheValuesOfItsMeaning)
{
    struct Case {
        int command;
        int32_t value;
        bool taken;
    };
    const Case cases[] = {
        {IGMP_CMD_SET_VER, 1, true},           {IGMP_CMD_SET_VER, 2, true},
        {IGMP_CMD_SET_VER, 3, true},           {IGMP_CMD_SET_VER, 16, true},
        {IGMP_CMD_SET_VER, 17, true},          {IGMP_CMD_SET_VER, 0, false},
        {IGMP_CMD_SET_VER, 4, false},          {IGMP_CMD_SET_VER, 7, false},
        {IGMP_CMD_SET_VER, 15, false},         {IGMP_CMD_SET_VER, 18, false},
        {IGMP_CMD_SET_VER, 31, false},         {IGMP_CMD_SET_VER, 32, false},
        {IGMP_CMD_SET_VER, 33, false},         {IGMP_CMD_SET_VER, 0x10002, false},
        {IGMP_CMD_SET_VER, 0x10003, false},    {IGMP_CMD_SET_VER, -1, false},
        {IGMP_CMD_SET_VER, INT32_MIN + 3, false},
        {IGMP_CMD_SET_FUNC, 3, true},          {IGMP_CMD_SET_FUNC, -1, true},
        {IGMP_CMD_SET_ROBUST, 0, true},        {IGMP_CMD_SET_ROBUST, 0x1FF, true},
        {IGMP_CMD_SET_UNAUTHOR, 2, true},      {IGMP_CMD_SET_QUERY_INTERVAL, 0, true},
        {IGMP_CMD_SET_BWE, 0x1FF, true},       {IGMP_CMD_SET_QUERY_IP, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " value " << c.value);
        igmp_model_reset(m.get());
        const int s = igmp_model_setting_of(c.command);
        ASSERT_GE(s, 0);
        EXPECT_EQ(igmp_model_accepts(s, c.value), c.taken ? 1 : 0);
        auto before = std::make_unique<igmp_model>(*m);
        igmp_model_request req{IGMP_REQUEST_TYPE, c.command, 3, static_cast<uint32_t>(c.value)};
        igmp_model_changes changes{};
        EXPECT_EQ(igmp_model_handle_counted(m.get(), &env.env, &req, &changes), c.taken ? 0 : -IGMP_MODEL_EINVAL);
        EXPECT_EQ(changes.saved, c.taken ? 1u : 0u);
        int32_t w = 0;
        ASSERT_EQ(igmp_model_word(m.get(), c.command, 3, &w), 0);
        EXPECT_EQ(w, c.taken ? c.value : before->port[2].setting[s]);
        if (!c.taken) {
            EXPECT_EQ(memcmp(m.get(), before.get(), sizeof *m), 0) << "a refused value changed the state";
        }
    }
}

TEST_F(Model, WordsOfTheValueCommands)
{
    int32_t w = -1;
    ASSERT_EQ(call(IGMP_CMD_SET_XPON_DEBUG, 0, 9), 0);
    ASSERT_EQ(igmp_model_word(m.get(), IGMP_CMD_SET_XPON_DEBUG, 0, &w), 0); // write-only, kept all the same
    EXPECT_EQ(w, 9);
    // The counter is set by a direct call, then read back as the word of its read command.
    ASSERT_EQ(igmp_model_set_counter(m.get(), 4, IGMP_MODEL_JOIN_MSG, 12), 0);
    ASSERT_EQ(igmp_model_word(m.get(), IGMP_CMD_GET_JOIN_MSG, 4, &w), 0);
    EXPECT_EQ(w, 12);
    EXPECT_EQ(igmp_model_word(m.get(), IGMP_CMD_GET_JOIN_MSG, 5, &w), -IGMP_MODEL_EINVAL);
    // System commands accept only index 0, so index 1 is refused as port 5 is above.
    EXPECT_EQ(igmp_model_word(m.get(), IGMP_CMD_GET_IGMP_FLAG, 1, &w), -IGMP_MODEL_EINVAL);
    // A command that moves a block or only performs an action has no single word to answer, so the
    // result is EOPNOTSUPP even with a valid port.
    EXPECT_EQ(igmp_model_word(m.get(), IGMP_CMD_GET_DYN, 1, &w), -IGMP_MODEL_EOPNOTSUPP);
    EXPECT_EQ(igmp_model_word(m.get(), IGMP_CMD_CLEAR_DYN, 1, &w), -IGMP_MODEL_EOPNOTSUPP);
    EXPECT_EQ(igmp_model_word(m.get(), 1044, 1, &w), -IGMP_MODEL_EOPNOTSUPP);
}

// What each request did to saved state: a change counts once, a read, a
// failed request and an add of what is there already count nothing.
TEST_F(Model, CountsEachChangeToSavedState)
{
    igmp_dyn_entry d = dyn(5, 0);
    igmp_sta_entry st{};
    igmp_portvlan_entry pair{0, 20, 30};
    igmp_fwd_entry f{};
    f.key_a = 1;
    igmp_fwd_entry read{};
    // Turns a local block into the number that the request's value word carries.
    auto addr = [](auto& b) { return reinterpret_cast<intptr_t>(&b); };
    struct Case {
        const char* what;
        int command, index;
        intptr_t value;
        uint32_t saved;
    };
    // The rows run in order on one model and depend on each other: key 5 is added, read, deleted,
    // and then missing. A clear counts one change even when the table is already empty, as the
    // dynamic list is by then.
    const Case cases[] = {
        {"value set", IGMP_CMD_SET_ROBUST, 1, 4, 1},
        {"value read", IGMP_CMD_GET_ROBUST, 1, addr(read), 0},
        {"refused value", IGMP_CMD_SET_XPON_MODE, 0, 3, 0},
        {"dynamic add", IGMP_CMD_ADD_DYN, 1, addr(d), 1},
        {"dynamic read", IGMP_CMD_GET_DYN, 1, addr(d), 0},
        {"dynamic delete", IGMP_CMD_DEL_DYN, 1, 5, 1},
        {"dynamic delete of none", IGMP_CMD_DEL_DYN, 1, 5, 0},
        {"dynamic clear", IGMP_CMD_CLEAR_DYN, 1, 0, 1},
        {"static add", IGMP_CMD_ADD_STA, 1, addr(st), 1},
        {"static clear", IGMP_CMD_CLEAR_STA, 1, 0, 1},
        {"port VLAN add", IGMP_CMD_ADD_PORTVLAN, 1, 10, 1},
        {"port VLAN add again", IGMP_CMD_ADD_PORTVLAN, 1, 10, 0},
        {"switching pair", IGMP_CMD_SET_PORTVLAN_SWITCH, 1, addr(pair), 1},
        {"the same switching pair", IGMP_CMD_SET_PORTVLAN_SWITCH, 1, addr(pair), 0},
        {"port VLAN delete", IGMP_CMD_DEL_PORTVLAN, 1, 10, 1},
        {"port VLAN delete of none", IGMP_CMD_DEL_PORTVLAN, 1, 10, 0},
        {"multicast VLAN add", IGMP_CMD_ADD_MULVLAN, 7, 0, 1},
        {"multicast VLAN add again", IGMP_CMD_ADD_MULVLAN, 7, 0, 0},
        {"multicast VLAN delete", IGMP_CMD_DEL_MULVLAN, 7, 0, 1},
        {"forwarding add", IGMP_CMD_ADD_FWD, 0, addr(f), 1},
        {"forwarding read", IGMP_CMD_GET_FWD, 0, addr(read), 0},
        {"forwarding delete", IGMP_CMD_DEL_FWD, 0, addr(f), 1},
        {"forwarding delete of none", IGMP_CMD_DEL_FWD, 0, addr(f), 0},
        {"forwarding clear", IGMP_CMD_CLEAR_FWD, 0, 0, 1},
        {"hardware clear", IGMP_CMD_CLEAR_HW_ENTRY, 0, 0, 1},
        {"bad port", IGMP_CMD_SET_ROBUST, 9, 4, 0},
    };
    for (const Case& c : cases) {
        igmp_model_request req{IGMP_REQUEST_TYPE, c.command, c.index,
                               static_cast<uint64_t>(static_cast<uintptr_t>(c.value))};
        // Starts from zero for each case, because the model adds to the counts it is given.
        igmp_model_changes changes{};
        // The answer is ignored, since several cases fail on purpose; only the counts matter.
        igmp_model_handle_counted(m.get(), &env.env, &req, &changes);
        EXPECT_EQ(changes.saved, c.saved) << c.what;
        EXPECT_EQ(changes.soft, 0u) << c.what;
    }

    // From here one object runs through all the calls: 1 after the join, 2 after the leave, still
    // 2 after three failures, and 4 after the counter and the ONU type are set.
    igmp_model_changes changes{};
    ASSERT_EQ(igmp_model_join_counted(m.get(), 1, 100, group, no_source, client_a, 5, &changes), 0);
    EXPECT_EQ(changes.saved, 1u);
    ASSERT_EQ(igmp_model_leave_counted(m.get(), 1, 100, group, no_source, client_a, &changes), 0);
    EXPECT_EQ(changes.saved, 2u);
    EXPECT_LT(igmp_model_leave_counted(m.get(), 1, 100, group, no_source, client_a, &changes), 0);
    EXPECT_LT(igmp_model_join_counted(m.get(), 9, 100, group, no_source, client_a, 5, &changes), 0);
    EXPECT_LT(igmp_model_set_counter_counted(m.get(), 9, IGMP_MODEL_JOIN_MSG, 1, &changes), 0);
    EXPECT_EQ(changes.saved, 2u);
    ASSERT_EQ(igmp_model_set_counter_counted(m.get(), 1, IGMP_MODEL_JOIN_MSG, 1, &changes), 0);
    igmp_model_set_onu_type_counted(m.get(), 3, &changes);
    EXPECT_EQ(changes.saved, 4u);
    EXPECT_EQ(changes.soft, 0u);
}

} // namespace
