// SPDX-License-Identifier: MIT
// The snooper's records against the source state, with crafted frames: the
// group-and-source-specific queries of BLOCK and TO_IN (what they carry, how
// many, and what goes when none is answered), an SSM channel change under a
// bandwidth limit, every leave queried whoever else joined, fast leave by
// the hosts, leaves ignored while an IGMPv1 host is present, the refused
// join's leave upstream, and floods that must leave other ports' joins
// working: a record of too many sources and the link-local groups.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "crafted.h"

namespace {

using namespace crafted;
using namespace xpon_bridge;

std::string name(const uint8_t* a, bool ipv6)
{
    if (ipv6)
        return "ff" + std::to_string(a[1]) + "::" + std::to_string(a[15]);
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

struct plane final : data_plane {
    std::vector<std::string> calls;
    void apply(const fact_change* c, size_t n, int* results, const char**) override
    {
        for (size_t i = 0; i < n; i++) {
            const fact& f = c[i].what;
            if (f.kind == fact_kind::entry)
                calls.push_back(std::string(c[i].present ? "add " : "del ") + std::to_string(f.key.port) + " " +
                                name(f.key.group, f.key.ipv6));
            results[i] = 0;
        }
    }
    int send_upstream(const uint8_t*, size_t) override
    {
        calls.push_back("up");
        return 0;
    }
    // "query PORT GROUP [S1 S2]", the sources' last bytes.
    int send_query(int32_t port, const query_fields& q) override
    {
        std::string c = "query " + std::to_string(port) + " " + name(q.group, q.ipv6);
        if (q.n_sources) {
            c += " [";
            for (size_t i = 0; i < q.n_sources; i++)
                c += (i ? " " : "") + std::to_string(q.sources[16 * i + (q.ipv6 ? 15 : 3)]);
            c += "]";
        }
        calls.push_back(c);
        return 0;
    }
    int send_report(const uint8_t g[16], bool ipv6, uint8_t, uint8_t type) override
    {
        calls.push_back((type == change_to_include ? "leave " : "report ") + name(g, ipv6));
        return 0;
    }
};

// From another host: the IPv4 source's last byte, the header's checksum anew.
bytes from(bytes f, uint8_t host)
{
    f[14 + 15] = host;
    f[14 + 10] = f[14 + 11] = 0;
    put16(f, 14 + 10, inet_checksum(&f[14], 24, 0));
    return f;
}

bytes v3rec(uint8_t type, uint8_t group, std::vector<uint8_t> sources)
{
    bytes m = {0x22, 0, 0, 0, 0, 0, 0, 1, type, 0, 0, static_cast<uint8_t>(sources.size()), 239, 1, 0, group};
    for (uint8_t s : sources)
        m.insert(m.end(), {10, 0, 0, s});
    return igmp(m, {224, 0, 0, 22});
}

bytes v2(uint8_t type, uint8_t group)
{
    return igmp(igmp12(type, {239, 1, 0, group}), type == 0x17 ? std::initializer_list<uint8_t>{224, 0, 0, 2}
                                                               : std::initializer_list<uint8_t>{239, 1, 0, group});
}

class Records : public ::testing::Test {
protected:
    std::unique_ptr<igmp_model> m{new igmp_model};
    plane out;
    std::unique_ptr<agent> a;
    uint64_t t0 = 1000000, now = t0;

    void SetUp() override
    {
        igmp_model_reset(m.get());
        a.reset(new agent(*m, out));
        for (int p = 1; p <= 2; p++) {
            igmp_model_port& pp = m->port[p - 1];
            igmp_dyn_entry& e = pp.dyn[pp.n_dyn++];
            memset(&e, 0, sizeof e);
            e.imputed_bw = 100;
            e.dst_start[0] = 239, e.dst_start[1] = 1;
            e.dst_end[0] = 239, e.dst_end[1] = 1, e.dst_end[2] = 255, e.dst_end[3] = 255;
            igmp_dyn_entry& e6 = pp.dyn[pp.n_dyn++];
            memset(&e6, 0, sizeof e6);
            e6.dst_start[0] = 0xff, e6.dst_start[1] = 0x0e;
            memset(e6.dst_end, 0xff, 16);
            e6.dst_end[1] = 0x0e;
            set(p, IGMP_CMD_GET_VER, 3);
            set(p, IGMP_CMD_GET_ROBUST, 2);
            set(p, IGMP_CMD_GET_QUERY_INTERVAL, 100);
            set(p, IGMP_CMD_GET_QUERY_MAXRESP, 10);
            set(p, IGMP_CMD_GET_LAST_INTERVAL, 5);
        }
    }

    void set(int p, int32_t get_code, int32_t v) { m->port[p - 1].setting[igmp_model_setting_of(get_code)] = v; }

    void in(int port, const bytes& f)
    {
        a->frame_in(port, f.data(), f.size(), -1, now, 77);
        a->settle(now);
    }

    std::vector<std::string> take()
    {
        std::vector<std::string> c = std::move(out.calls);
        out.calls.clear();
        return c;
    }

    // The clock runs on to ms after t0; the calls, each after its time.
    std::vector<std::string> until(uint64_t ms)
    {
        std::vector<std::string> got;
        for (uint64_t t; (t = a->next_due()) <= t0 + ms;) {
            a->tick(t);
            a->settle(t);
            for (const std::string& c : take())
                got.push_back(std::to_string(t - t0) + " " + c);
        }
        now = t0 + ms;
        return got;
    }

    bool forwards(int port, uint8_t group, uint8_t source) const
    {
        uint8_t g[16] = {239, 1, 0, group}, s[16] = {10, 0, 0, source};
        const learnt_group* l = a->table().find(make_key(port, 0, false, g));
        return l && a->table().has_source(*l, s);
    }
};

using calls = std::vector<std::string>;

// BLOCK of the last source: robustness group-and-source-specific queries,
// one each last member interval, and the source goes with the last member
// query time.
TEST_F(Records, BlockQueriesItsSourcesAndTheGroupGoesUnanswered)
{
    in(1, v3rec(allow_new_sources, 1, {1, 2}));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "add 1 239.1.0.1", "up"})); // an (S,G) entry each
    in(1, v3rec(block_old_sources, 1, {2, 3}));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1 [2]", "up"}));
    EXPECT_EQ(until(1000), (calls{"500 query 1 239.1.0.1 [2]", "1000 del 1 239.1.0.1"})); // source 2's
    EXPECT_TRUE(forwards(1, 1, 1));
    EXPECT_FALSE(forwards(1, 1, 2));
    in(1, v3rec(block_old_sources, 1, {1}));
    take();
    EXPECT_EQ(until(3000), (calls{"1500 query 1 239.1.0.1 [1]", "2000 del 1 239.1.0.1"}));
    EXPECT_EQ(m->n_fwd, 0u);
}

// An SSM channel change, TO_IN {2} after {1}, with one channel's bandwidth
// allowed and enforced: the new source is admitted at once, the old one
// asked for and gone within the last member query time.
TEST_F(Records, AChannelChangeUnderABandwidthLimit)
{
    set(1, IGMP_CMD_GET_MAX_BW, 100);
    set(1, IGMP_CMD_GET_BWE, 1);
    in(1, v3rec(change_to_include, 1, {1}));
    take();
    in(1, v3rec(change_to_include, 1, {2}));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "query 1 239.1.0.1 [1]", "up"})); // source 2's entry
    for (counter c : {counter::no_rows, counter::no_row, counter::too_many_groups, counter::over_bandwidth, counter::no_room})
        EXPECT_EQ(a->stats().total(c), 0u); // nothing refused
    EXPECT_TRUE(forwards(1, 1, 2));
    EXPECT_EQ(until(1000), (calls{"500 query 1 239.1.0.1 [1]", "1000 del 1 239.1.0.1"})); // source 1's
    EXPECT_FALSE(forwards(1, 1, 1));
    EXPECT_TRUE(forwards(1, 1, 2));
    // The other source alone is counted.
    EXPECT_EQ(m->port[0].counter[IGMP_MODEL_CURR_MCAST_BW], 100u);
}

// Two hosts; one goes silent, the other leaves: without fast leave the
// leave is queried, and the group goes when nobody answers.  With fast
// leave the hosts decide: the group stays while another host holds it.
TEST_F(Records, EveryLeaveIsQueried)
{
    in(1, from(v2(0x16, 1), 11));
    in(1, from(v2(0x16, 1), 12));
    take();
    in(1, from(v2(0x17, 1), 11));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1", "up"}));
    EXPECT_EQ(until(2000), (calls{"500 query 1 239.1.0.1", "1000 del 1 239.1.0.1"}));
    // An IGMPv3 leave repeated (robustness times, as hosts send it) asks
    // nothing new: the queries are not started again.
    in(1, from(v3rec(change_to_exclude, 2, {}), 12));
    t0 = now;
    in(1, from(v3rec(change_to_include, 2, {}), 12));
    now += 200;
    in(1, from(v3rec(change_to_include, 2, {}), 12));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.2", "up", "query 1 239.1.0.2", "up", "up"}));
    EXPECT_EQ(until(2000), (calls{"500 query 1 239.1.0.2", "1000 del 1 239.1.0.2"}));
}

TEST_F(Records, FastLeaveGoesWithTheLastHost)
{
    set(1, IGMP_CMD_GET_FASTLEAVE, 1);
    in(1, from(v2(0x16, 1), 11));
    in(1, from(v2(0x16, 1), 12));
    take();
    in(1, from(v2(0x17, 1), 11));
    EXPECT_EQ(take(), (calls{"up"}));
    in(1, from(v2(0x17, 1), 12));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1", "up"}));
    // IGMPv3: BLOCK of a source another host holds keeps it.
    in(1, from(v3rec(allow_new_sources, 2, {1}), 11));
    in(1, from(v3rec(allow_new_sources, 2, {1}), 12));
    take();
    in(1, from(v3rec(block_old_sources, 2, {1}), 11));
    EXPECT_TRUE(forwards(1, 2, 1));
    in(1, from(v3rec(block_old_sources, 2, {1}), 12));
    EXPECT_FALSE(forwards(1, 2, 1));
}

// While an IGMPv1 host is present, leaves are ignored (RFC 3376 7.3.2), and
// an IGMPv3 host's BLOCK: the group runs on to its timer.
TEST_F(Records, AnIgmpv1HostPresent)
{
    set(1, IGMP_CMD_GET_FASTLEAVE, 1);
    in(1, from(igmp(igmp12(0x12, {239, 1, 0, 1}), {239, 1, 0, 1}), 12));
    in(1, from(v2(0x16, 1), 11));
    take();
    in(1, from(v2(0x17, 1), 11));
    in(1, from(v3rec(change_to_include, 1, {}), 11));
    EXPECT_EQ(take(), calls{});
    EXPECT_TRUE(forwards(1, 1, 9));
}

// Unauthorized join behaviour 1: the refused join went upstream, and so
// does its leave; behaviour 0 sends neither.
TEST_F(Records, TheRefusedJoinsLeaveGoesUpstream)
{
    in(1, v2(0x16, 1));
    take();
    const bytes join = igmp(igmp12(0x16, {239, 2, 0, 1}), {239, 2, 0, 1});
    const bytes leave = igmp(igmp12(0x17, {239, 2, 0, 1}), {224, 0, 0, 2});
    in(1, join);
    in(1, leave);
    EXPECT_EQ(take(), calls{});
    set(1, IGMP_CMD_GET_UNAUTHOR, 1);
    in(1, join);
    in(1, leave);
    EXPECT_EQ(take(), (calls{"up", "up"}));
}

// A record of more sources than a group holds is refused whole and
// counted; the port's other groups, and the other ports, go on.
TEST_F(Records, ARecordOfTooManySources)
{
    std::vector<uint8_t> many;
    for (int i = 1; i <= 200; i++)
        many.push_back(static_cast<uint8_t>(i));
    in(1, v3rec(mode_is_include, 1, many));
    in(1, v3rec(change_to_exclude, 3, many));
    EXPECT_EQ(take(), calls{});
    EXPECT_EQ(a->stats().total(counter::no_room), 2u);
    EXPECT_EQ(m->n_fwd, 0u);
    in(1, v3rec(mode_is_include, 2, {1}));
    in(2, v3rec(mode_is_include, 1, {1}));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.2", "up", "add 2 239.1.0.1", "up"}));
}

// 242 link-local groups from one port's host take that port's pool of its
// own (32), counted beyond it; no learnt place, share or timer of any
// port's admitted groups.
TEST_F(Records, ALinkLocalFlood)
{
    for (int report = 0; report < 5; report++) {
        bytes m2 = {143, 0, 0, 0, 0, 0, 0, 0};
        int n = 0;
        for (int i = report * 49; i < report * 49 + 49 && i < 242; i++, n++) {
            bytes g = ff(0x02, static_cast<uint8_t>(i));
            g[13] = 0x77, g[14] = static_cast<uint8_t>(i >> 8);
            m2.insert(m2.end(), {change_to_exclude, 0, 0, 0});
            m2.insert(m2.end(), g.begin(), g.end());
        }
        put16(m2, 6, static_cast<uint16_t>(n));
        in(1, mld(m2, ff(0x02, 0x16)));
    }
    EXPECT_EQ(a->stats().total(counter::link_local_full), 242u - max_link_local);
    EXPECT_EQ(a->table().groups(1), 0u);
    EXPECT_EQ(a->table().entries(1), 0u);
    EXPECT_EQ(m->n_fwd, 0u);
    take();
    in(2, mld(mld2({{change_to_exclude, ff(0x0e, 5), {}}}), ff(0x02, 0x16)));
    in(1, mld(mld2({{change_to_exclude, ff(0x0e, 6), {}}}), ff(0x02, 0x16)));
    EXPECT_EQ(take(), (calls{"add 2 ff14::5", "up", "add 1 ff14::6", "up"}));
}

// A group-and-source-specific query as it goes on the wire: IGMPv3 and
// MLDv2 carry the sources, an IGMPv2 one asks for the group.
TEST(SourceQueries, TheSourcesOnTheWire)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    uint8_t sources[2 * 16] = {10, 0, 0, 1};
    sources[16] = 10, sources[19] = 2;
    struct c {
        bool ipv6;
        uint8_t version;
        size_t n_at, first_at, len; // where the count and the first source lie, the message's length
    } cases[] = {{false, 3, 10, 12, 12 + 8}, {true, 2, 26, 28, 28 + 32}, {false, 2, 0, 0, 8}};
    for (const c& k : cases) {
        SCOPED_TRACE(k.version);
        query_fields q = {};
        q.ipv6 = k.ipv6;
        q.version = k.version;
        q.group[0] = k.ipv6 ? 0xff : 239, q.group[1] = k.ipv6 ? 0x0e : 1, q.group[15] = k.ipv6 ? 1 : 0;
        q.max_resp_ms = 500;
        if (k.ipv6)
            q.source[0] = 0xfe, q.source[1] = 0x80, q.source[15] = 1;
        q.n_sources = 2;
        q.sources = sources;
        uint8_t f[max_query_frame];
        size_t len = build_query(f, mac, q);
        frame p = parse_frame(f, len, -1);
        ASSERT_EQ(p.kind, message::query);
        ASSERT_EQ(p.drop, fault::none);
        ASSERT_EQ(p.l3_len - (k.ipv6 ? 48 : 24), k.len);
        if (!k.n_at)
            continue;
        const uint8_t* msg = p.l3 + (k.ipv6 ? 48 : 24);
        EXPECT_EQ(msg[k.n_at] << 8 | msg[k.n_at + 1], 2);
        EXPECT_EQ(msg[k.first_at], 10);
        EXPECT_EQ(msg[k.first_at + (k.ipv6 ? 16 : 4) + (k.ipv6 ? 0 : 3)], k.ipv6 ? 10 : 2);
    }
}

} // namespace
