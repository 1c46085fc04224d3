// SPDX-License-Identifier: MIT
// Admission of joins over a model state set up case by case: the dynamic
// white list, max simultaneous groups, max bandwidth with and without
// enforcement, the counters, the unauthorized join behaviour, link-local
// groups, leaves and the upstream rate.  Joins are applied as the snooper
// applies them: into the table of memberships, which writes the model's
// entries.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <set>
#include <string>

#include "admission.h"
#include "membership.h"
#include "snooper.h"

namespace {

using namespace xpon_bridge;

// Bytes after the listed ones are zero, so four numbers make an IPv4 address in head form. The
// list may have at most 16 values, as the copy has no bound of its own.
struct addr {
    uint8_t b[16] = {};
    addr(std::initializer_list<uint8_t> head) { std::copy(head.begin(), head.end(), b); }
};

class Admission : public ::testing::Test {
protected:
    std::unique_ptr<igmp_model> m{new igmp_model};
    std::unique_ptr<membership_table> t{new membership_table(*m)};
    const addr client{10, 77, 0, 11};
    const addr other{10, 77, 0, 12};

    void SetUp() override { igmp_model_reset(m.get()); }

    // Turns a port number into an array index. The number is not checked, so it has to be one of
    // the model's ports.
    igmp_model_port& port(int p) { return m->port[p - IGMP_MODEL_FIRST_PORT]; }

    // Settings are named by the command that reads them, and the model maps that command to its
    // slot.
    void set(int p, int32_t get_code, int32_t v) { port(p).setting[igmp_model_setting_of(get_code)] = v; }

    // A dynamic row: destination range, source, imputed bandwidth, ANI VLAN.
    void row(int p, addr first, addr last, uint32_t bw, addr src = addr{}, uint32_t ani_vlan = 0)
    {
        // Appends to the port's list, and rows are later referred to by index. The key is taken
        // after the count has grown, so the row at index 0 has key 1.
        igmp_model_port& pp = port(p);
        igmp_dyn_entry& e = pp.dyn[pp.n_dyn++];
        memset(&e, 0, sizeof e);
        e.row_key = pp.n_dyn;
        e.attr_b = ani_vlan;
        e.imputed_bw = bw;
        memcpy(e.src_addr, src.b, 16);
        memcpy(e.dst_start, first.b, 16);
        memcpy(e.dst_end, last.b, 16);
    }

    // A negative VLAN means an untagged frame, while 0 would be a tagged frame with VLAN 0. The
    // address family follows from the group: a first byte of 0xff marks IPv6 multicast.
    static join_request req(int p, addr group, addr source = addr{}, int vlan = -1)
    {
        join_request r;
        memset(&r, 0, sizeof r);
        r.port = p;
        r.ipv6 = group.b[0] == 0xff;
        memcpy(r.group, group.b, 16);
        memcpy(r.source, source.b, 16);
        r.tagged = vlan >= 0;
        r.vlan = static_cast<uint16_t>(vlan < 0 ? 0 : vlan);
        return r;
    }

    static bool zero(const addr& a) { return memcmp(a.b, addr{}.b, 16) == 0; }

    decision join(int p, addr group, const addr& who, addr source = addr{}, int vlan = -1)
    {
        join_fact j = {who.b, zero(source) ? nullptr : source.b, 2, 0, 1000000, 500, static_cast<int16_t>(vlan)};
        bool created;
        return admit(*m, *t, req(p, group, source, vlan), j, &created);
    }

    learnt_group* group_of(int p, const addr& g) { return t->find(make_key(p, 0, g.b[0] == 0xff, g.b)); }

    uint32_t counter(int p, igmp_model_counter c) { return port(p).counter[c]; }
};

// A refused join leaves no trace: no forwarding entry, and no step of the join counter.
TEST_F(Admission, AnEmptyListAdmitsNothing)
{
    decision d = join(1, {239, 1, 1, 1}, client);
    EXPECT_EQ(d.what, verdict::no_row);
    EXPECT_FALSE(d.honoured);
    EXPECT_FALSE(d.send_upstream); // unauthorized join behaviour 0: discarded
    EXPECT_EQ(m->n_fwd, 0u);
    EXPECT_EQ(counter(1, IGMP_MODEL_JOIN_MSG), 0u);
}

// The join is the same as in the test before, and only the setting differs. It changes what is
// sent upstream, not whether the join is honoured.
TEST_F(Admission, UnauthorizedJoinForwardedUpstreamWithoutBeingHonoured)
{
    set(1, IGMP_CMD_GET_UNAUTHOR, 1);
    decision d = join(1, {239, 1, 1, 1}, client);
    EXPECT_EQ(d.what, verdict::no_row);
    EXPECT_FALSE(d.honoured);
    EXPECT_TRUE(d.send_upstream);
    EXPECT_EQ(m->n_fwd, 0u);
}

TEST_F(Admission, AdmittedJoinBecomesEntryAndSubscription)
{
    row(2, {239, 1, 0, 0}, {239, 1, 255, 255}, 250000);
    decision d = join(2, {239, 1, 2, 3}, client);
    ASSERT_EQ(d.what, verdict::admitted);
    EXPECT_TRUE(d.honoured);
    EXPECT_TRUE(d.send_upstream);
    // This is the index of the matching row, not its key, which would be 1.
    EXPECT_EQ(d.row, 0);
    ASSERT_EQ(m->n_fwd, 1u);
    const igmp_fwd_entry& e = m->fwd[0];
    // A forwarding entry stores its port number in key_a.
    EXPECT_EQ(e.key_a, 2u);
    EXPECT_EQ(e.group_addr[0], 239);
    EXPECT_EQ(e.group_addr[3], 3);
    EXPECT_EQ(memcmp(e.client_addr, client.b, 16), 0);
    EXPECT_EQ(e.join_time, 500u);
    EXPECT_EQ(port(2).n_subs, 1u);
    EXPECT_EQ(counter(2, IGMP_MODEL_JOIN_MSG), 1u);
    EXPECT_EQ(counter(2, IGMP_MODEL_CURR_MCAST_BW), 250000u);
    // Another port's list is its own.
    EXPECT_EQ(join(1, {239, 1, 2, 3}, client).what, verdict::no_row);
}

// Both ends belong to the range: groups ending in 10 and 20 are admitted, 9 and 21 are not.
TEST_F(Admission, RangeEndsAndSources)
{
    const addr s1{10, 9, 9, 1};
    row(1, {239, 1, 1, 10}, {239, 1, 1, 20}, 1, s1);
    EXPECT_EQ(join(1, {239, 1, 1, 9}, client, s1).what, verdict::no_row);
    EXPECT_EQ(join(1, {239, 1, 1, 21}, client, s1).what, verdict::no_row);
    EXPECT_EQ(join(1, {239, 1, 1, 10}, client, s1).what, verdict::admitted);
    EXPECT_EQ(join(1, {239, 1, 1, 20}, client, s1).what, verdict::admitted);
    // A row with a source admits only that source, not every source.
    EXPECT_EQ(join(1, {239, 1, 1, 15}, client).what, verdict::no_row);
    EXPECT_EQ(join(1, {239, 1, 1, 15}, client, addr{10, 9, 9, 2}).what, verdict::no_row);
}

// attr_b 4095 is taken for a VLAN id, as 1-4094 are: no frame carries VID
// 4095 (802.1Q reserves it), so whether the check takes it or not changes
// nothing until the multicast VLANs give attr_b the meaning of the VLAN a
// group comes down in.
TEST_F(Admission, AniVlanCheckedOnlyOnTaggedFrames)
{
    // The row asks for VLAN 100. A frame tagged 200 is refused, one tagged 100 passes, and an
    // untagged frame has no VLAN to compare and passes too.
    row(1, {239, 2, 0, 0}, {239, 2, 0, 255}, 1, addr{}, 100);
    EXPECT_EQ(join(1, {239, 2, 0, 1}, client, addr{}, 200).what, verdict::no_row);
    EXPECT_EQ(join(1, {239, 2, 0, 1}, client, addr{}, 100).what, verdict::admitted);
    EXPECT_EQ(join(1, {239, 2, 0, 2}, client).what, verdict::admitted);
}

TEST_F(Admission, MaxSimultaneousGroups)
{
    row(1, {239, 0, 0, 0}, {239, 255, 255, 255}, 0);
    set(1, IGMP_CMD_GET_MAX_PLAYGROUP, 2);
    EXPECT_EQ(join(1, {239, 0, 0, 1}, client).what, verdict::admitted);
    EXPECT_EQ(join(1, {239, 0, 0, 2}, client).what, verdict::admitted);
    decision d = join(1, {239, 0, 0, 3}, client);
    EXPECT_EQ(d.what, verdict::too_many_groups);
    EXPECT_FALSE(d.honoured);
    // A group the port has already takes another client, and a repeat.
    EXPECT_EQ(join(1, {239, 0, 0, 2}, other).what, verdict::admitted);
    EXPECT_TRUE(join(1, {239, 0, 0, 1}, client).already_member);
    EXPECT_EQ(t->groups(1), 2u);
    EXPECT_EQ(counter(1, IGMP_MODEL_JOIN_MSG), 4u); // accepted joins only
    // 0 is no limit.
    set(1, IGMP_CMD_GET_MAX_PLAYGROUP, 0);
    EXPECT_EQ(join(1, {239, 0, 0, 3}, client).what, verdict::admitted);
}

// The first group brings the port to 1000 of 1500 and the second to 2000. Going over is counted
// and flagged, but the join is accepted and its bandwidth added.
TEST_F(Admission, BandwidthCountedAndHonouredWithoutEnforcement)
{
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 1000);
    set(1, IGMP_CMD_GET_MAX_BW, 1500);
    set(1, IGMP_CMD_GET_BWE, 0);
    EXPECT_EQ(join(1, {239, 0, 0, 1}, client).what, verdict::admitted);
    decision d = join(1, {239, 0, 0, 2}, client);
    EXPECT_EQ(d.what, verdict::admitted);
    EXPECT_TRUE(d.honoured);
    EXPECT_TRUE(d.over_bandwidth);
    EXPECT_EQ(counter(1, IGMP_MODEL_BW_EXCEEDED), 1u);
    EXPECT_EQ(counter(1, IGMP_MODEL_CURR_MCAST_BW), 2000u);
    EXPECT_EQ(counter(1, IGMP_MODEL_JOIN_MSG), 2u);
}

// The figures are those of the test without enforcement. Now the second join is refused, so the
// exceeded counter steps while the bandwidth stays at 1000 and the join counter at 1.
TEST_F(Admission, BandwidthCountedAndDeniedWithEnforcement)
{
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 1000);
    set(1, IGMP_CMD_GET_MAX_BW, 1500);
    set(1, IGMP_CMD_GET_BWE, 1);
    EXPECT_EQ(join(1, {239, 0, 0, 1}, client).what, verdict::admitted);
    decision d = join(1, {239, 0, 0, 2}, client);
    EXPECT_EQ(d.what, verdict::over_bandwidth);
    EXPECT_FALSE(d.honoured);
    EXPECT_FALSE(d.send_upstream);
    EXPECT_EQ(counter(1, IGMP_MODEL_BW_EXCEEDED), 1u);
    EXPECT_EQ(counter(1, IGMP_MODEL_CURR_MCAST_BW), 1000u);
    EXPECT_EQ(counter(1, IGMP_MODEL_JOIN_MSG), 1u);
    // Exactly at the limit is within it; a second client of a group the
    // port has adds nothing.
    set(1, IGMP_CMD_GET_MAX_BW, 2000);
    // 1000 + 1000 equals the new limit of 2000 and is accepted. The next join is for a group the
    // port already has, which would make 3000 if it were counted per client.
    EXPECT_EQ(join(1, {239, 0, 0, 2}, client).what, verdict::admitted);
    EXPECT_EQ(join(1, {239, 0, 0, 2}, other).what, verdict::admitted);
    EXPECT_EQ(counter(1, IGMP_MODEL_CURR_MCAST_BW), 2000u);
    // 0 is no limit.
    set(1, IGMP_CMD_GET_MAX_BW, 0);
    EXPECT_EQ(join(1, {239, 0, 0, 3}, client).what, verdict::admitted);
    // Still the one refusal from before: the accepted joins since then, including the one that
    // takes the port to 3000 with no limit set, did not step it.
    EXPECT_EQ(counter(1, IGMP_MODEL_BW_EXCEEDED), 1u);
}

TEST_F(Admission, LinkLocalGroupsPassWithoutAdmission)
{
    uint8_t sol[16] = {0xff, 0x02};
    sol[11] = 1, sol[12] = 0xff, sol[15] = 0x11;
    join_request r6 = req(1, addr{});
    memcpy(r6.group, sol, 16);
    r6.ipv6 = true;
    for (const join_request& r : {req(1, {224, 0, 0, 251}), r6}) {
        bool created;
        decision d = admit(*m, *t, r, join_fact{client.b, nullptr, 2, 0, 1000, 1, -1}, &created);
        EXPECT_EQ(d.what, verdict::link_local);
        EXPECT_TRUE(d.send_upstream);
        EXPECT_FALSE(d.honoured);
    }
    EXPECT_EQ(m->n_fwd, 0u);
    EXPECT_EQ(counter(1, IGMP_MODEL_JOIN_MSG), 0u);
}

TEST_F(Admission, Ipv6Rows)
{
    // The range runs from ff0e:: up to ff0e followed by all ones, so it covers that whole prefix.
    // A group under ff05 compares lower than its start and is refused.
    addr first{0xff, 0x0e}, last{0xff, 0x0e};
    memset(last.b + 2, 0xff, 14);
    row(3, first, last, 10);
    addr g{0xff, 0x0e};
    g.b[15] = 7;
    EXPECT_EQ(join(3, g, client).what, verdict::admitted);
    addr site{0xff, 0x05};
    site.b[15] = 7;
    EXPECT_EQ(join(3, site, client).what, verdict::no_row);
    // An IPv4 group is not in an IPv6 range.
    EXPECT_EQ(join(3, {239, 1, 1, 1}, client).what, verdict::no_row);
}

// A row admits groups of its own family only: groups are compared as 16
// bytes with IPv4 in bytes 0-3, where an IPv4 range up to 255.255.255.255
// would hold every IPv6 group.
TEST_F(Admission, RowsAdmitTheirOwnFamily)
{
    row(2, {239, 7, 0, 0}, {255, 255, 255, 255}, 10);
    addr g1{0xff, 0x0e}, g2{0xff, 0x05};
    g1.b[13] = 7, g1.b[15] = 1;
    g2.b[13] = 1, g2.b[15] = 3;
    EXPECT_EQ(join(2, g1, client).what, verdict::no_row);
    EXPECT_EQ(join(2, g2, client).what, verdict::no_row);
    EXPECT_EQ(join(2, {239, 7, 1, 1}, client).what, verdict::admitted);
    EXPECT_EQ(m->n_fwd, 1u);
}

TEST_F(Admission, LeavesAndTheCurrentBandwidth)
{
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 300);
    join(1, {239, 0, 0, 1}, client);
    join(1, {239, 0, 0, 1}, other);
    join(1, {239, 0, 0, 2}, client);
    EXPECT_EQ(counter(1, IGMP_MODEL_CURR_MCAST_BW), 600u);
    const addr g1{239, 0, 0, 1};
    ASSERT_NE(group_of(1, g1), nullptr);
    EXPECT_FALSE(t->depart(*group_of(1, g1), client.b)); // another host has it
    EXPECT_EQ(t->bandwidth(1), 600u);
    EXPECT_EQ(port(1).n_subs, 2u);
    EXPECT_TRUE(t->depart(*group_of(1, g1), other.b)); // the last
    t->drop(*group_of(1, g1));
    EXPECT_EQ(group_of(1, g1), nullptr);
    EXPECT_EQ(t->bandwidth(1), 300u);
    EXPECT_EQ(port(1).n_subs, 1u);
    EXPECT_EQ(m->n_fwd, 1u); // the model's entries follow the table
    EXPECT_EQ(t->find(make_key(9, 0, false, g1.b)), nullptr);
}

// Many hosts of the same (group, source) pairs over three ports, up to each
// port's share of the tables: each pair is counted once, against a plain
// count of the pairs admitted.
TEST_F(Admission, TheBandwidthCountsEachPairOnce)
{
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 300);
    row(1, {239, 0, 1, 0}, {239, 0, 1, 255}, 7, {10, 0, 0, 1});
    row(2, {239, 0, 0, 0}, {239, 0, 1, 255}, 11);
    row(3, {239, 0, 0, 0}, {239, 0, 1, 255}, 13);
    std::set<std::pair<std::string, std::string>> pairs[4];
    uint32_t want[4] = {};
    size_t refused[4] = {};
    for (uint32_t i = 0; i < IGMP_MODEL_MAX_FWD; i++) {
        int p = 1 + static_cast<int>(i % 3);
        const addr g{239, 0, static_cast<uint8_t>(i % 2), static_cast<uint8_t>(i * 7 % 40)};
        const addr src = i % 5 == 0 ? addr{10, 0, 0, static_cast<uint8_t>(i % 3)} : addr{};
        addr who{10, 0, 0, static_cast<uint8_t>(i / 3 % 3)}; // three hosts a port, each of many groups
        decision d = join(p, g, who, src);
        if (!d.honoured) {
            refused[p] += d.what == verdict::no_room;
            continue;
        }
        std::string gs(reinterpret_cast<const char*>(g.b), 16), ss(reinterpret_cast<const char*>(src.b), 16);
        if (pairs[p].insert({gs, ss}).second)
            want[p] += port(p).dyn[matching_row(*m, req(p, g, src))].imputed_bw;
    }
    for (int p = 1; p <= 3; p++) {
        EXPECT_GE(pairs[p].size(), 15u) << p;
        EXPECT_EQ(t->bandwidth(p), want[p]) << p;
        EXPECT_EQ(counter(p, IGMP_MODEL_CURR_MCAST_BW), want[p]) << p;
        EXPECT_LE(t->pairs(p), max_pairs) << p; // no port past its share
    }
    EXPECT_GT(refused[1] + refused[2] + refused[3], 0u); // the shares were reached
}

TEST_F(Admission, ARowRemovedThroughTheLibraryStopsAdmitting)
{
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 300);
    EXPECT_EQ(join(1, {239, 0, 0, 1}, client).what, verdict::admitted);
    port(1).n_dyn = 0;
    EXPECT_EQ(join(1, {239, 0, 0, 1}, client).what, verdict::no_row);
    // What the port has is priced by the rows as they are now.
    reprice(*m, *t);
    EXPECT_EQ(t->bandwidth(1), 0u);
}

// Only unauthorized join behaviour 1 sends a refused join upstream; any
// other value discards it.
TEST_F(Admission, OnlyBehaviourOneForwardsARefusedJoin)
{
    for (int32_t v : {0, 2, 7, -1}) {
        set(1, IGMP_CMD_GET_UNAUTHOR, v);
        EXPECT_FALSE(join(1, {239, 1, 1, 1}, client).send_upstream) << v;
    }
}

// A join's bandwidth is the row's that admitted it, by its tag; the rows
// changed through the library price it again by the same tag.
TEST_F(Admission, TheBandwidthIsTheAdmittingRowsByTheTag)
{
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 1000, addr{}, 100); // ANI VLAN 100
    row(1, {239, 0, 0, 0}, {239, 0, 0, 255}, 10);
    EXPECT_TRUE(join(1, {239, 0, 0, 1}, client, addr{}, 200).honoured); // by the second row
    EXPECT_EQ(t->bandwidth(1), 10u);
    port(1).dyn[1].imputed_bw = 20;
    reprice(*m, *t);
    EXPECT_EQ(t->bandwidth(1), 20u);
}

// Static rows' groups: each once, at most max_per_row addresses of a row
// looked at, link-local ones counted, so that a row over a whole range
// (ff02::/16, 224.0.0.0/4) costs no more than a row of max_per_row groups.
TEST_F(Admission, StaticRowsAreWalkedBoundedly)
{
    auto sta = [&](int p, addr first, addr last) {
        igmp_model_port& pp = port(p);
        igmp_sta_entry& e = pp.sta[pp.n_sta++];
        memset(&e, 0, sizeof e);
        memcpy(e.dst_start, first.b, 16);
        memcpy(e.dst_end, last.b, 16);
    };
    addr ll_first{0xff, 0x02}, ll_last{0xff, 0x02};
    ll_first.b[15] = 1;
    ll_last.b[11] = 1; // ff02::1:0:0:0, 2^48 addresses on
    sta(1, ll_first, ll_last);
    sta(1, {224, 0, 0, 0}, {239, 255, 255, 255});
    sta(1, {239, 1, 1, 1}, {239, 1, 1, 3});
    sta(1, {239, 1, 1, 2}, {239, 1, 1, 2}); // again
    struct seen {
        std::set<std::string> groups;
        size_t puts = 0;
    } s;
    bool cut = false;
    size_t n = static_groups(
        *m, 1, 64, 100,
        [](void* ctx, bool, const uint8_t g[16]) {
            auto* to = static_cast<seen*>(ctx);
            to->puts++;
            return to->groups.insert(std::string(reinterpret_cast<const char*>(g), 16)).second;
        },
        &s, &cut);
    EXPECT_TRUE(cut);
    // The link-local row gives none; the wide IPv4 row its first 64 but
    // those of 224.0.0.0/24 (all link-local): none either; then three.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(s.puts, 4u);
    // And the whole is bounded too.
    sta(2, {239, 2, 0, 0}, {239, 2, 255, 255});
    cut = false;
    EXPECT_EQ(static_groups(
                  *m, 2, 64, 10, [](void*, bool, const uint8_t*) { return true; }, nullptr, &cut),
              10u);
    EXPECT_TRUE(cut);
}

// The limit is two per 1000 time units. Calls at 1000 and 1500 use it up, 1999 is still within
// 1000 of the first and is refused, and 2000 is allowed again.
TEST(AdmissionRate, UpstreamRatePerSecond)
{
    rate_window w{};
    EXPECT_TRUE(rate_allows(w, 2, 1000));
    EXPECT_TRUE(rate_allows(w, 2, 1500));
    EXPECT_FALSE(rate_allows(w, 2, 1999));
    EXPECT_TRUE(rate_allows(w, 2, 2000));
    // A limit of 0 means no limit: a thousand calls at the same moment are all let through.
    rate_window none{};
    for (int i = 0; i < 1000; i++)
        EXPECT_TRUE(rate_allows(none, 0, 5));
}

} // namespace
