// SPDX-License-Identifier: MIT
// The snooper's logic driven with crafted frames against a plane that
// records what it is asked: which port gets which group, what goes to the
// uplink (rebuilt v3 reports included), last-member queries, fast leave,
// timeouts, dropped reports and the upstream rate.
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

struct recording_plane final : data_plane {
    std::vector<std::string> calls;
    std::vector<bytes> upstream;
    std::vector<std::string> elements; // the forward rule's set and the proxy ports, apart

    static std::string name(const uint8_t g[16], bool ipv6)
    {
        if (ipv6)
            return "ff" + std::to_string(g[1]) + "::" + std::to_string(g[15]);
        return std::to_string(g[0]) + "." + std::to_string(g[1]) + "." + std::to_string(g[2]) + "." +
               std::to_string(g[3]);
    }
    // The bridge's entries are the calls; elements and proxy ports are
    // kept apart.
    void apply(const fact_change* c, size_t n, int* results, const char**) override
    {
        for (size_t i = 0; i < n; i++) {
            const fact& f = c[i].what;
            std::string what = std::string(c[i].present ? "add " : "del ") + std::to_string(f.key.port);
            if (f.kind == fact_kind::entry)
                calls.push_back(what + " " + name(f.key.group, f.key.ipv6));
            else if (f.kind == fact_kind::element)
                elements.push_back(what + " " + name(f.key.group, f.key.ipv6));
            else
                elements.push_back(what + " proxy");
            results[i] = 0;
        }
    }
    int send_upstream(const uint8_t* frame, size_t len) override
    {
        upstream.emplace_back(frame, frame + len);
        calls.push_back("up");
        return 0;
    }
    std::vector<query_fields> queries; // each query's fields, in order
    int send_query(int32_t port, const query_fields& q) override
    {
        calls.push_back("query " + std::to_string(port) + " " + name(q.group, q.ipv6));
        queries.push_back(q);
        return 0;
    }
    int send_report(const uint8_t g[16], bool ipv6, uint8_t version, uint8_t type) override
    {
        const char* what = type == change_to_include ? "leave " : type == change_to_exclude ? "report " : "answer ";
        calls.push_back(what + name(g, ipv6) + " v" + std::to_string(version));
        return 0;
    }
};

// Whether the library would read an entry of the port for the group (the
// model's forwarding table, which the agent's table writes).
bool port_has_group(const igmp_model& m, int32_t port, const uint8_t group[16])
{
    for (uint32_t i = 0; i < m.n_fwd; i++)
        if (m.fwd[i].key_a == static_cast<uint32_t>(port) && memcmp(m.fwd[i].group_addr, group, 16) == 0)
            return true;
    return false;
}

class Agent : public ::testing::Test {
protected:
    std::unique_ptr<igmp_model> m{new igmp_model};
    recording_plane plane;
    std::unique_ptr<agent> a;
    uint64_t now = 1000000;

    void SetUp() override
    {
        igmp_model_reset(m.get());
        a.reset(new agent(*m, plane));
        for (int p = 1; p <= 2; p++) {
            // 239.1.0.0-239.1.255.255 admitted, 100 bytes/s each; IPv6 ff0e::/16.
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
            set(p, IGMP_CMD_GET_QUERY_INTERVAL, 2);
            set(p, IGMP_CMD_GET_QUERY_MAXRESP, 10);
            set(p, IGMP_CMD_GET_LAST_INTERVAL, 5);
        }
    }

    void set(int p, int32_t get_code, int32_t v) { m->port[p - 1].setting[igmp_model_setting_of(get_code)] = v; }

    // A frame, and the end of its turn: the bridge follows the table and
    // what the frame queued goes out (the timers run only at a tick).
    void in(int port, const bytes& f)
    {
        a->frame_in(port, f.data(), f.size(), -1, now, 77);
        a->settle(now);
    }

    std::vector<std::string> take()
    {
        std::vector<std::string> c = std::move(plane.calls);
        plane.calls.clear();
        return c;
    }

    using calls = std::vector<std::string>;

    // The clock runs on to ms after t0, ticking whenever the agent is due;
    // the calls since the last look, each after its time (ms since t0).
    uint64_t t0 = now;
    calls until(uint64_t ms)
    {
        calls out;
        auto note = [&](uint64_t t) {
            for (const std::string& c : take())
                out.push_back(std::to_string(t - t0) + " " + c);
        };
        note(now);
        for (uint64_t t; (t = a->next_due()) <= t0 + ms;) {
            a->tick(t);
            note(t);
        }
        now = t0 + ms;
        return out;
    }
};

bytes v2join(uint8_t last)
{
    return igmp(igmp12(0x16, {239, 1, 0, last}), {239, 1, 0, last});
}

bytes v2leave(uint8_t last)
{
    return igmp(igmp12(0x17, {239, 1, 0, last}), {224, 0, 0, 2});
}

TEST_F(Agent, AdmittedJoinReachesThePortAndTheUplink)
{
    bytes f = v2join(1);
    in(1, f);
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "up"}));
    ASSERT_EQ(plane.upstream.size(), 1u);
    EXPECT_EQ(plane.upstream[0], f);
    // A repeated report only goes on.
    in(1, f);
    EXPECT_EQ(take(), (calls{"up"}));
    ASSERT_EQ(m->n_fwd, 1u);
    EXPECT_EQ(m->fwd[0].client_addr[3], 11);
    EXPECT_EQ(m->fwd[0].join_time, 77u);
}

TEST_F(Agent, RefusedJoinGoesNowhere)
{
    in(1, igmp(igmp12(0x16, {239, 2, 0, 1}), {239, 2, 0, 1}));
    EXPECT_EQ(take(), calls{});
    EXPECT_EQ(a->stats().at(1, counter::no_row), 1u);
    // And its leave is not sent on either.
    in(1, igmp(igmp12(0x17, {239, 2, 0, 1}), {224, 0, 0, 2}));
    EXPECT_EQ(take(), calls{});
}

TEST_F(Agent, UnauthorizedJoinForwardedButNotHonoured)
{
    set(1, IGMP_CMD_GET_UNAUTHOR, 1);
    in(1, igmp(igmp12(0x16, {239, 2, 0, 1}), {239, 2, 0, 1}));
    EXPECT_EQ(take(), (calls{"up"}));
}

TEST_F(Agent, DroppedReportsAreCounted)
{
    options ttl;
    ttl.ttl = 4;
    options no_ra;
    no_ra.router_alert = false;
    options sum;
    sum.spoil_checksum = true;
    in(1, igmp(igmp12(0x16, {239, 1, 0, 1}), {239, 1, 0, 1}, ttl));
    in(1, igmp(igmp12(0x16, {239, 1, 0, 1}), {239, 1, 0, 1}, no_ra));
    in(1, igmp(igmp12(0x16, {239, 1, 0, 1}), {239, 1, 0, 1}, sum));
    in(2, mld(mld1(131, ff(0x0e, 1)), ff(0x0e, 1), ttl));
    options global;
    global.global_source = true; // not from the link (RFC 3810 5.2.13)
    in(2, mld(mld1(131, ff(0x0e, 1)), ff(0x0e, 1), global));
    EXPECT_EQ(take(), calls{});
    EXPECT_EQ(a->stats().total(counter::malformed), 1u);
    EXPECT_EQ(a->stats().total(counter::bad_ttl), 2u);
    EXPECT_EQ(a->stats().total(counter::no_router_alert), 1u);
    EXPECT_EQ(a->stats().total(counter::bad_checksum), 1u);
    EXPECT_EQ(m->n_fwd, 0u);
}

TEST_F(Agent, V3ReportRebuiltFromTheAdmittedRecords)
{
    bytes f = igmp(v3({{change_to_exclude, {239, 1, 0, 5}, {}},
                       {change_to_exclude, {239, 2, 0, 5}, {}},
                       {mode_is_include, {239, 1, 0, 6}, {{10, 0, 0, 1}}, 1}}),
                   {224, 0, 0, 22});
    in(2, f);
    EXPECT_EQ(take(), (calls{"add 2 239.1.0.5", "add 2 239.1.0.6", "up"}));
    ASSERT_EQ(plane.upstream.size(), 1u);
    const bytes& out = plane.upstream[0];
    frame g = parse_frame(out.data(), out.size(), -1);
    ASSERT_EQ(g.drop, fault::none); // lengths and checksums made anew
    ASSERT_EQ(g.n_records, 2);
    record_cursor at;
    group_record r;
    ASSERT_TRUE(next_record(g, at, &r));
    EXPECT_EQ(r.group[1], 1);
    EXPECT_EQ(r.group[3], 5);
    ASSERT_TRUE(next_record(g, at, &r));
    EXPECT_EQ(r.group[3], 6);
    EXPECT_EQ(r.n_sources, 1);
    EXPECT_EQ(out.size(), f.size() - 8);
    // Every record admitted: the report goes on as it came.
    bytes all = igmp(v3({{change_to_exclude, {239, 1, 0, 7}, {}}}), {224, 0, 0, 22});
    in(1, all);
    EXPECT_EQ(plane.upstream.back(), all);
    // None: nothing goes.
    size_t sent = plane.upstream.size();
    in(1, igmp(v3({{change_to_exclude, {239, 3, 0, 7}, {}}}), {224, 0, 0, 22}));
    EXPECT_EQ(plane.upstream.size(), sent);
}

TEST_F(Agent, Mld2ReportRebuilt)
{
    bytes site = ff(0x05, 9);
    bytes f = mld(mld2({{change_to_exclude, ff(0x0e, 9), {}}, {change_to_exclude, site, {}}}), ff(0x02, 0x16));
    in(1, f);
    EXPECT_EQ(take(), (calls{"add 1 ff14::9", "up"}));
    frame g = parse_frame(plane.upstream[0].data(), plane.upstream[0].size(), -1);
    ASSERT_EQ(g.drop, fault::none);
    EXPECT_EQ(g.n_records, 1);
    // Leave with TO_IN {}.
    set(1, IGMP_CMD_GET_FASTLEAVE, 1);
    in(1, mld(mld2({{change_to_include, ff(0x0e, 9), {}}}), ff(0x02, 0x16)));
    EXPECT_EQ(take(), (calls{"del 1 ff14::9", "up"}));
}

TEST_F(Agent, FastLeave)
{
    set(1, IGMP_CMD_GET_FASTLEAVE, 1);
    in(1, v2join(1));
    take();
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1", "up"}));
    EXPECT_EQ(m->n_fwd, 0u);
    EXPECT_EQ(m->port[0].counter[IGMP_MODEL_CURR_MCAST_BW], 0u);
}

TEST_F(Agent, LastMemberProcedure)
{
    set(1, IGMP_CMD_GET_ROBUST, 2);
    in(1, v2join(1));
    take();
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1", "up"}));
    EXPECT_EQ(a->next_due(), now + 500);
    a->tick(now + 499);
    EXPECT_EQ(take(), calls{});
    a->tick(now + 500);
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1"}));
    a->tick(now + 1000);
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
    EXPECT_EQ(a->next_due(), UINT64_MAX);
}

TEST_F(Agent, AnIgmpv1PortIgnoresLeaves)
{
    set(1, IGMP_CMD_GET_VER, 1);
    set(1, IGMP_CMD_GET_FASTLEAVE, 1);
    in(1, v2join(1));
    take();
    // Neither fast leave nor the last-member procedure: the group stays
    // until its membership runs out, and the leave goes nowhere.
    in(1, v2leave(1));
    EXPECT_EQ(take(), calls{});
    EXPECT_EQ(m->n_fwd, 1u);
    a->tick(now + a->membership_ms(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
}

TEST_F(Agent, AReportDuringTheLastMemberProcedureKeepsTheGroup)
{
    in(1, v2join(1));
    in(1, v2leave(1));
    take();
    now += 200;
    in(1, v2join(1));
    EXPECT_EQ(take(), (calls{"up"}));
    a->tick(now + 1000);
    EXPECT_EQ(take(), calls{});
    EXPECT_TRUE(port_has_group(*m, 1, m->fwd[0].group_addr));
}

// The last-member procedure's states are its own: robustness 255 sends
// 255 queries, one each interval, before the group goes (a count of 255
// was once taken for "the last query is sent").
TEST_F(Agent, TheLastMemberProcedureCountsEveryQuery)
{
    set(1, IGMP_CMD_GET_ROBUST, 255);
    in(1, v2join(1));
    take();
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1", "up"}));
    int queries = 1;
    for (uint64_t t = 500; t <= 255 * 500; t += 500) {
        a->tick(now + t);
        for (const std::string& c : take()) {
            EXPECT_EQ(c, t < 255 * 500 ? "query 1 239.1.0.1" : "del 1 239.1.0.1") << t;
            queries += c[0] == 'q';
        }
    }
    EXPECT_EQ(queries, 255);
    const uint8_t g[16] = {239, 1, 0, 1};
    EXPECT_FALSE(a->has_timer(1, g));
}

// Only the user ports 1 to 4 are served.
TEST_F(Agent, FramesOfOtherPortsAreIgnored)
{
    for (int port : {0, 5, -1}) {
        in(port, v2join(1));
        EXPECT_EQ(take(), calls{}) << port;
    }
    EXPECT_EQ(m->n_fwd, 0u);
}

TEST_F(Agent, MembershipRunsOut)
{
    in(1, v2join(1));
    take();
    // robustness 2 x query interval 2 s + max response 1 s
    EXPECT_EQ(a->membership_ms(1), 5000u);
    a->tick(now + 4999);
    EXPECT_EQ(take(), calls{});
    a->tick(now + 5000);
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
    EXPECT_EQ(m->n_fwd, 0u);
}

// The agent's clock is 32 bits of milliseconds (49.7 days): timers set
// before it wraps run out when they should after it.
class AgentAtTheClocksWrap : public Agent {
protected:
    AgentAtTheClocksWrap() { now = t0 = (uint64_t{1} << 32) - 1500; }
};

TEST_F(AgentAtTheClocksWrap, MembershipAndTheLastMemberProcedureRunAcrossIt)
{
    set(2, IGMP_CMD_GET_ROBUST, 2);
    in(1, v2join(1));
    in(2, v2join(2));
    take();
    now = t0 + 2000; // the clock wrapped 1.5 s after t0
    in(2, v2leave(2));
    EXPECT_EQ(take(), (calls{"query 2 239.1.0.2", "up"}));
    EXPECT_EQ(until(6000), (calls{"2500 query 2 239.1.0.2", "3000 del 2 239.1.0.2", "5000 del 1 239.1.0.1"}));
    EXPECT_EQ(m->n_fwd, 0u);
}

TEST_F(Agent, EntriesClearedThroughTheLibraryLeaveTheBridgeToo)
{
    in(1, v2join(1));
    take();
    m->n_fwd = 0;
    m->port[0].n_subs = 0;
    a->model_changed(); // as the service tells it after a library request
    a->tick(now + 1);
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
}

// A failed save puts the model back as the state file holds it, without
// the agent's joins since: they are written into it again, and the bridge
// keeps its entries.
TEST_F(Agent, AModelPutBackGetsTheTablesEntriesAgain)
{
    const igmp_model before_join = *m;
    in(1, v2join(1));
    take();
    ASSERT_EQ(m->n_fwd, 1u);
    *m = before_join;
    a->model_restored();
    a->tick(now + 1);
    EXPECT_EQ(take(), calls{});
    EXPECT_EQ(m->n_fwd, 1u);
    EXPECT_EQ(m->port[0].n_subs, 1u);
}

TEST_F(Agent, UpstreamRate)
{
    set(1, IGMP_CMD_GET_MAXRATE, 2);
    for (uint8_t i = 1; i <= 4; i++)
        in(1, v2join(i));
    EXPECT_EQ(a->stats().at(1, counter::rate_dropped), 2u);
    EXPECT_EQ(m->n_fwd, 2u);
    now += 1000;
    in(1, v2join(3));
    EXPECT_EQ(m->n_fwd, 3u);
}

TEST_F(Agent, LinkLocalGroupsPassUntouched)
{
    bytes mdns = igmp(igmp12(0x16, {224, 0, 0, 251}), {224, 0, 0, 251});
    in(1, mdns);
    EXPECT_EQ(take(), (calls{"up"}));
    EXPECT_EQ(m->n_fwd, 0u);
}

TEST_F(Agent, Ipv6LinkLocalGroupsReachTheBridgeWithoutAdmission)
{
    // A solicited-node group: the bridge gets it (neighbour discovery), the
    // model does not; all-nodes the bridge floods anyway.
    bytes sol = ff(0x02, 0x11);
    sol[11] = 1, sol[12] = 0xff;
    in(1, mld(mld2({{change_to_exclude, sol, {}}, {change_to_exclude, ff(0x02, 1), {}}}), ff(0x02, 0x16)));
    EXPECT_EQ(take(), (calls{"add 1 ff2::17", "up"}));
    EXPECT_EQ(m->n_fwd, 0u);
    a->tick(now + 1000);
    EXPECT_EQ(take(), calls{}); // kept without a model entry, until its membership runs out
    a->tick(now + a->membership_ms(1));
    EXPECT_EQ(take(), (calls{"del 1 ff2::17"}));
}

TEST_F(Agent, PortsAreApart)
{
    in(1, v2join(1));
    in(2, v2join(1));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "up", "add 2 239.1.0.1", "up"}));
    set(1, IGMP_CMD_GET_FASTLEAVE, 1);
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1", "up"}));
    EXPECT_TRUE(port_has_group(*m, 2, m->fwd[0].group_addr));
}

// Robustness 0 takes the QRV of the last query heard from upstream, by
// family; a query without one (IGMPv1, v2, MLDv1, or QRV 0) means 2.
TEST_F(Agent, RobustnessZeroIsTheUpstreamQueriers)
{
    set(1, IGMP_CMD_GET_ROBUST, 0);
    set(2, IGMP_CMD_GET_ROBUST, 3);
    EXPECT_EQ(a->robustness(1), 2);
    EXPECT_EQ(a->upstream(false).version, 0);
    auto heard = [&](const bytes& q) { a->upstream_in(q.data(), q.size()); };
    struct {
        const char* name;
        bytes query;
        uint8_t v4, v6;
    } const table[] = {
        {"IGMPv3, QRV 5", igmp(igmp_query(100, {0, 0, 0, 0}, 5, 125), {224, 0, 0, 1}), 5, 2},
        {"MLDv2, QRV 4", mld(mld_query(10000, bytes(16, 0), 4, 125), ff(0x02, 1)), 5, 4},
        {"IGMPv2", igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1}), 2, 4},
        {"IGMPv3, QRV 7, group-specific", igmp(igmp_query(10, {239, 1, 0, 1}, 7, 125), {239, 1, 0, 1}), 7, 4},
        {"a query with a bad checksum is not heard",
         [] {
             options o;
             o.spoil_checksum = true;
             return igmp(igmp_query(100, {0, 0, 0, 0}, 3, 125), {224, 0, 0, 1}, o);
         }(),
         7, 4},
        {"a report is no query", v2join(1), 7, 4},
        {"IGMPv3, QRV 0", igmp(igmp_query(100, {0, 0, 0, 0}, 0, 125), {224, 0, 0, 1}), 2, 4},
        {"MLDv1", mld(mld_query(1000, bytes(16, 0)), ff(0x02, 1)), 2, 2},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        heard(c.query);
        EXPECT_EQ(a->robustness(1, false), c.v4);
        EXPECT_EQ(a->robustness(1, true), c.v6);
        EXPECT_EQ(a->robustness(2, false), 3); // a port's own robustness stays its own
    }
    EXPECT_EQ(a->upstream(true).version, 1);
    EXPECT_EQ(a->upstream(false).version, 3);
    EXPECT_EQ(a->upstream(false).qqi, 125u);
    EXPECT_EQ(take(), calls{}); // hearing a query asks nothing of the plane
}

// The upstream QRV sets the membership interval and the last-member
// procedure's count of queries of a port with robustness 0.
TEST_F(Agent, TheUpstreamQrvTimesThePorts)
{
    set(1, IGMP_CMD_GET_ROBUST, 0);
    // The querier's interval and response are the port's (they take the
    // longer of the two while it is present: below).
    bytes q = igmp(igmp_query(10, {0, 0, 0, 0}, 3, 2), {224, 0, 0, 1});
    a->upstream_in(q.data(), q.size(), now);
    // 3 x query interval 2 s + max response 1 s
    EXPECT_EQ(a->membership_ms(1), 7000u);
    in(1, v2join(1));
    take();
    a->tick(now + 6999);
    EXPECT_EQ(take(), calls{});
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1", "up"}));
    a->tick(now + 500);
    a->tick(now + 1000);
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.1", "query 1 239.1.0.1"}));
    a->tick(now + 1500);
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
}

// While a querier is heard upstream, the agent leaves the general queries
// of its family to it on the ports it reaches: until its other querier
// present timer (QRV x QQIC + half its maximum response) runs out, and
// anew with each of its queries.  A port in function 2 is the proxy's own
// network: the agent is its querier throughout.  Once the timer runs out,
// the ports are queried at once, and on their interval again.
TEST_F(Agent, DefersToTheUpstreamQuerierAndResumes)
{
    a->manage(0x3);
    set(2, IGMP_CMD_GET_FUNC, 2);
    for (int p = 1; p <= 2; p++)
        set(p, IGMP_CMD_GET_VER, 2);
    calls got;
    auto run = [&](uint64_t ms) {
        calls c = until(ms);
        got.insert(got.end(), c.begin(), c.end());
    };
    auto heard = [&](uint64_t ms, const bytes& q) {
        run(ms);
        a->upstream_in(q.data(), q.size(), now);
    };
    auto ipv4 = [](const calls& c) {
        calls out;
        for (const std::string& s : c)
            if (s.find("ff0::0") == std::string::npos)
                out.push_back(s);
        return out;
    };
    // IGMPv3, max response 1 s, QRV 2, QQIC 2 s: present for 4.5 s.
    const bytes v3query = igmp(igmp_query(10, {0, 0, 0, 0}, 2, 2), {224, 0, 0, 1});
    a->query_all(now);
    heard(500, v3query);
    heard(3000, v3query); // present until 7.5 s
    run(12000);
    EXPECT_EQ(ipv4(got), (calls{"0 query 1 0.0.0.0", "0 query 2 0.0.0.0", "2000 query 2 0.0.0.0",
                                "4000 query 2 0.0.0.0", "6000 query 2 0.0.0.0", "7500 query 1 0.0.0.0",
                                "8000 query 2 0.0.0.0", "9500 query 1 0.0.0.0", "10000 query 2 0.0.0.0",
                                "11500 query 1 0.0.0.0", "12000 query 2 0.0.0.0"}));
    // The MLD queries went on throughout, every 2 s on each port: no MLD
    // querier was heard.
    size_t mld = 0;
    std::vector<int> versions;
    for (const query_fields& q : plane.queries) {
        mld += q.ipv6;
        if (!q.ipv6)
            versions.push_back(q.version);
    }
    EXPECT_EQ(mld, 14u);
    // Port 1's in the port's version 2 before the querier was heard, then
    // in its IGMPv3; the proxy's port's in its own version throughout.
    EXPECT_EQ(versions, (std::vector<int>{2, 2, 2, 2, 2, 3, 2, 3, 2, 3, 2}));
}

// While another querier is present, the memberships last its interval and
// response (the longer of its and the port's), since its queries renew
// them; a leave is still queried on the port, in its version, with the
// port's last-member interval and count.
TEST_F(Agent, WhileDeferringLeavesAreStillQueried)
{
    set(1, IGMP_CMD_GET_VER, 2);
    // IGMPv3: max response 10 s, QRV 3, QQIC 125 s.
    bytes q = igmp(igmp_query(100, {0, 0, 0, 0}, 3, 125), {224, 0, 0, 1});
    a->upstream_in(q.data(), q.size(), now);
    EXPECT_TRUE(a->snooping().defers(1, false));
    EXPECT_FALSE(a->snooping().defers(1, true));
    // Robustness 2 (the port's) x 125 s + 10 s.
    EXPECT_EQ(a->membership_ms(1), 260000u);
    EXPECT_EQ(a->membership_ms(1, true), 5000u); // no MLD querier: the port's 2 x 2 s + 1 s
    in(1, v2join(1));
    in(1, v2leave(1));
    EXPECT_EQ(until(1500), (calls{"0 add 1 239.1.0.1", "0 up", "0 query 1 239.1.0.1", "0 up",
                                  "500 query 1 239.1.0.1", "1000 del 1 239.1.0.1"}));
    ASSERT_EQ(plane.queries.size(), 2u);
    for (const query_fields& f : plane.queries) {
        EXPECT_EQ(f.version, 3);      // the querier's, not the port's 2
        EXPECT_EQ(f.max_resp_ms, 500u); // the port's last member interval
        EXPECT_EQ(f.qrv, 2);
    }
}

// The version of the agent's queries: the querier's heard upstream
// (never an older one into its network, nor a newer one), the port's
// before one is heard and on a proxy's port; 3 and 17 (MLDv2) give IGMPv3.
TEST_F(Agent, QueriesInTheVersionOfTheNetwork)
{
    const bytes v2q = igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1});
    const bytes v3q = igmp(igmp_query(100, {0, 0, 0, 0}, 2, 125), {224, 0, 0, 1});
    const bytes mld1q = mld(mld_query(1000, bytes(16, 0)), ff(0x02, 1));
    const bytes mld2q = mld(mld_query(1000, bytes(16, 0), 2, 125), ff(0x02, 1));
    const bytes mldjoin = mld(mld1(131, ff(0x0e, 9)), ff(0x0e, 9)), mlddone = mld(mld1(132, ff(0x0e, 9)), ff(0x02, 2));
    struct {
        const char* name;
        int32_t version, function;
        bytes query; // heard first; empty: none
        bool ipv6;
        uint8_t want;
    } const table[] = {
        {"IGMPv2 port, no querier", 2, 0, {}, false, 2},
        {"IGMPv3 port, no querier", 3, 0, {}, false, 3},
        {"MLDv2 port, no querier", 17, 0, {}, false, 3},
        {"MLDv1 port, no querier", 16, 0, {}, false, 2},
        {"IGMPv2 port, IGMPv3 querier", 2, 0, v3q, false, 3},
        {"IGMPv3 port, IGMPv2 querier", 3, 0, v2q, false, 2},
        {"MLDv2 port, IGMPv2 querier", 17, 0, v2q, false, 2},
        {"IGMPv2 proxy port, IGMPv3 querier", 2, 2, v3q, false, 2},
        {"MLD, no querier", 2, 0, {}, true, 2},
        {"MLD, an MLDv1 querier", 17, 0, mld1q, true, 1},
        {"MLD, an MLDv2 querier", 2, 0, mld2q, true, 2},
        {"MLD, an IGMPv2 querier only", 2, 0, v2q, true, 2},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        SetUp();
        plane.queries.clear();
        set(1, IGMP_CMD_GET_VER, c.version);
        set(1, IGMP_CMD_GET_FUNC, c.function);
        if (!c.query.empty())
            a->upstream_in(c.query.data(), c.query.size(), now);
        in(1, c.ipv6 ? mldjoin : v2join(1));
        in(1, c.ipv6 ? mlddone : v2leave(1));
        ASSERT_FALSE(plane.queries.empty());
        EXPECT_EQ(plane.queries.back().ipv6, c.ipv6);
        EXPECT_EQ(plane.queries.back().version, c.want);
    }
}

// IGMP function 1, snooping with proxy reporting: upstream hears the first
// join of a group over the proxy-reporting ports and the agent's own leave
// when the group has gone from the last port; the hosts' repeated reports,
// the other ports' reports and every leave stay here.
class ProxyReporting : public Agent {
protected:
    void SetUp() override
    {
        Agent::SetUp();
        for (int p = 1; p <= 2; p++) {
            set(p, IGMP_CMD_GET_FUNC, 1);
            set(p, IGMP_CMD_GET_FASTLEAVE, 1);
        }
    }
    void heard(const bytes& q)
    {
        a->upstream_in(q.data(), q.size());
        a->settle(now);
    }
};

bytes v3join(uint8_t last)
{
    return igmp(v3({{change_to_exclude, {239, 1, 0, last}, {}}}), {224, 0, 0, 22});
}

bytes v3leave(uint8_t last)
{
    return igmp(v3({{change_to_include, {239, 1, 0, last}, {}}}), {224, 0, 0, 22});
}

TEST_F(ProxyReporting, UpstreamHearsTheFirstJoinAndTheLastLeave)
{
    in(1, v2join(1));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "up"}));
    in(1, v2join(1)); // the host's repeat, within robustness - 1 IGMPv2 intervals
    in(2, v2join(1)); // another port's
    EXPECT_EQ(take(), (calls{"up", "add 2 239.1.0.1"}));
    now += 10001;
    in(1, v2join(1)); // a repeated report after them
    EXPECT_EQ(take(), calls{});
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"})); // port 2 has it still
    in(2, v2leave(1));
    EXPECT_EQ(take(), (calls{"del 2 239.1.0.1", "leave 239.1.0.1 v2"}));
    // A group never joined: its leave goes nowhere.
    in(1, v2leave(9));
    EXPECT_EQ(take(), calls{});
}

// The agent's leave speaks the hosts' version, or the upstream querier's
// where that is older; IGMPv1 has none.
TEST_F(ProxyReporting, TheLeavesVersion)
{
    struct {
        const char* name;
        bytes query; // heard from upstream first; empty: none
        bytes join, leave;
        const char* want;
    } const table[] = {
        {"IGMPv3 hosts", {}, v3join(1), v3leave(1), "leave 239.1.0.1 v3"},
        {"IGMPv3 hosts, an IGMPv2 querier", igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1}), v3join(1),
         v3leave(1), "leave 239.1.0.1 v2"},
        {"IGMPv2 hosts, an IGMPv3 querier", igmp(igmp_query(100, {0, 0, 0, 0}, 2, 125), {224, 0, 0, 1}),
         v2join(1), v2leave(1), "leave 239.1.0.1 v2"},
        {"MLDv2 hosts", {}, mld(mld2({{change_to_exclude, ff(0x0e, 9), {}}}), ff(0x02, 0x16)),
         mld(mld2({{change_to_include, ff(0x0e, 9), {}}}), ff(0x02, 0x16)), "leave ff14::9 v2"},
        {"MLDv2 hosts, an MLDv1 querier", mld(mld_query(1000, bytes(16, 0)), ff(0x02, 1)),
         mld(mld2({{change_to_exclude, ff(0x0e, 9), {}}}), ff(0x02, 0x16)),
         mld(mld2({{change_to_include, ff(0x0e, 9), {}}}), ff(0x02, 0x16)), "leave ff14::9 v1"},
        {"MLDv1 hosts", {}, mld(mld1(131, ff(0x0e, 9)), ff(0x0e, 9)), mld(mld1(132, ff(0x0e, 9)), ff(0x02, 2)),
         "leave ff14::9 v1"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.query.empty())
            heard(c.query);
        in(1, c.join);
        take();
        in(1, c.leave);
        calls got = take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], c.want);
    }
    // An IGMPv1 host's group leaves upstream when its membership runs out
    // there too.
    SetUp();
    in(1, igmp(igmp12(0x12, {239, 1, 0, 1}), {239, 1, 0, 1}));
    take();
    a->tick(now + a->membership_ms(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
}

// Whichever way the group goes from the last port: membership that ran
// out, the last-member procedure that ended unanswered.
TEST_F(ProxyReporting, TheLeaveWhenTheGroupRunsOutOrTheProcedureEnds)
{
    in(1, v2join(1));
    take();
    a->tick(now + a->membership_ms(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1", "leave 239.1.0.1 v2"}));

    set(1, IGMP_CMD_GET_FASTLEAVE, 0);
    set(1, IGMP_CMD_GET_ROBUST, 1);
    in(1, v2join(2));
    take();
    in(1, v2leave(2));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.2"}));
    // A host answers: the group was never gone upstream, its report stays here.
    in(1, v2join(2));
    EXPECT_EQ(take(), calls{});
    in(1, v2leave(2));
    EXPECT_EQ(take(), (calls{"query 1 239.1.0.2"}));
    a->tick(now + 500);
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.2", "leave 239.1.0.2 v2"}));
}

// An upstream query is answered with the next report of each group it
// asked for, once, whichever port it comes from.
TEST_F(ProxyReporting, UpstreamQueriesAreAnswered)
{
    for (uint8_t g : {1, 2}) {
        in(1, v2join(g));
        in(2, v2join(g));
    }
    take();
    heard(igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1}));
    in(2, v2join(1));
    in(1, v2join(1));
    in(1, v2join(2));
    in(2, v2join(2));
    EXPECT_EQ(take(), (calls{"up", "up"}));
    ASSERT_EQ(plane.upstream.size(), 4u);
    EXPECT_EQ(plane.upstream[3], v2join(2));
    // A group-specific query asks for its group only.
    heard(igmp(igmp_query(10, {239, 1, 0, 2}), {239, 1, 0, 2}));
    in(1, v2join(1));
    in(1, v2join(2));
    in(2, v2join(2));
    EXPECT_EQ(take(), (calls{"up"}));
    EXPECT_EQ(plane.upstream.back(), v2join(2));
    // An MLD query asks nothing of IPv4 groups.
    heard(mld(mld_query(1000, bytes(16, 0)), ff(0x02, 1)));
    in(1, v2join(1));
    EXPECT_EQ(take(), calls{});
}

// A v3 report goes on with the records of new groups only; leaves and
// source changes of held groups stay here.
TEST_F(ProxyReporting, V3ReportsKeepTheNewGroupsRecords)
{
    in(2, v3join(1));
    take();
    in(1, igmp(v3({{change_to_exclude, {239, 1, 0, 1}, {}},
                   {change_to_exclude, {239, 1, 0, 2}, {}},
                   {block_old_sources, {239, 1, 0, 1}, {{10, 0, 0, 1}}}}),
               {224, 0, 0, 22}));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "add 1 239.1.0.2", "up"}));
    frame g = parse_frame(plane.upstream.back().data(), plane.upstream.back().size(), -1);
    ASSERT_EQ(g.n_records, 1);
    record_cursor at;
    group_record r;
    ASSERT_TRUE(next_record(g, at, &r));
    EXPECT_EQ(r.group[3], 2);
    // A source joined where the group is held from every source: known.
    in(2, igmp(v3({{allow_new_sources, {239, 1, 0, 2}, {{10, 0, 0, 1}}}}), {224, 0, 0, 22}));
    EXPECT_EQ(take(), (calls{"add 2 239.1.0.2"}));
    // A source that no port has yet: new upstream.
    in(2, igmp(v3({{allow_new_sources, {239, 1, 0, 3}, {{10, 0, 0, 1}}}}), {224, 0, 0, 22}));
    in(1, igmp(v3({{allow_new_sources, {239, 1, 0, 3}, {{10, 0, 0, 2}}}}), {224, 0, 0, 22}));
    EXPECT_EQ(take(), (calls{"add 2 239.1.0.3", "up", "add 1 239.1.0.3", "up"}));
    in(1, v3leave(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1"}));
}

// Mixed ports: a port in function 0 is transparent, its reports and leaves
// go on as they came; the agent's leave waits until no port at all has the
// group, since a function-0 port's own leave speaks for it.
TEST_F(ProxyReporting, MixedPorts)
{
    set(1, IGMP_CMD_GET_FUNC, 0);
    in(1, v2join(1));
    in(2, v2join(1)); // the first join of a proxy-reporting port
    now += 10001;      // past its host's repeats
    in(2, v2join(1));
    in(1, v2join(1));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "up", "add 2 239.1.0.1", "up", "up"}));
    in(2, v2leave(1));
    EXPECT_EQ(take(), (calls{"del 2 239.1.0.1"}));
    in(1, v2leave(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1", "up"}));

    in(2, v2join(2));
    in(1, v2join(2));
    take();
    in(1, v2leave(2));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.2", "up"}));
    in(2, v2leave(2));
    EXPECT_EQ(take(), (calls{"del 2 239.1.0.2", "leave 239.1.0.2 v2"}));

    // An IGMP function of no meaning is not applied: the port is transparent.
    set(1, IGMP_CMD_GET_FUNC, 3);
    in(1, v2join(3));
    in(1, v2join(3));
    in(1, v2leave(3));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.3", "up", "up", "del 1 239.1.0.3", "up"}));
}

// IGMP function 2, proxy: the hosts' reports and leaves never go upstream;
// the agent's own report tells of a group's first join, answers upstream's
// queries with the current state, and its leave tells of the last one.
class Proxy : public ProxyReporting {
protected:
    void SetUp() override
    {
        ProxyReporting::SetUp();
        for (int p = 1; p <= 2; p++)
            set(p, IGMP_CMD_GET_FUNC, 2);
    }
};

TEST_F(Proxy, TheAgentsOwnReportsAndLeaves)
{
    in(1, v2join(1));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.1", "report 239.1.0.1 v2"}));
    in(1, v2join(1));
    in(2, v3join(1));
    EXPECT_EQ(take(), (calls{"add 2 239.1.0.1"}));
    in(1, v2leave(1));
    in(2, v3leave(1));
    EXPECT_EQ(take(), (calls{"del 1 239.1.0.1", "del 2 239.1.0.1", "leave 239.1.0.1 v3"}));
    in(2, mld(mld2({{change_to_exclude, ff(0x0e, 9), {}}}), ff(0x02, 0x16)));
    EXPECT_EQ(take(), (calls{"add 2 ff14::9", "report ff14::9 v2"}));
    // Nothing of the hosts goes upstream: neither their reports of
    // link-local groups nor a refused join that the port would forward.
    in(1, igmp(igmp12(0x16, {224, 0, 0, 251}), {224, 0, 0, 251}));
    bytes sol = ff(0x02, 0x11);
    sol[11] = 1, sol[12] = 0xff;
    in(1, mld(mld2({{change_to_exclude, sol, {}}}), ff(0x02, 0x16)));
    EXPECT_EQ(take(), (calls{"add 1 ff2::17"}));
    set(1, IGMP_CMD_GET_UNAUTHOR, 1);
    in(1, v2join(0)); // 239.1.0.0 is admitted; 239.2.0.1 is not
    in(1, igmp(igmp12(0x16, {239, 2, 0, 1}), {239, 2, 0, 1}));
    EXPECT_EQ(take(), (calls{"add 1 239.1.0.0", "report 239.1.0.0 v2", "report 239.2.0.1 v2"}));
    EXPECT_TRUE(plane.upstream.empty());
}

// An upstream query is answered at once with a report of each group it
// asked for (IS_EX {} in IGMPv3 and MLDv2), in the hosts' version or the
// querier's; the hosts' answers stay here.
TEST_F(Proxy, UpstreamQueriesAreAnsweredWithTheCurrentState)
{
    in(1, v3join(1));
    in(2, v3join(1));
    in(2, v2join(2));
    in(1, mld(mld1(131, ff(0x0e, 9)), ff(0x0e, 9)));
    take();
    heard(igmp(igmp_query(100, {0, 0, 0, 0}, 2, 125), {224, 0, 0, 1}));
    EXPECT_EQ(take(), (calls{"answer 239.1.0.1 v3", "answer 239.1.0.2 v2"}));
    in(1, v3join(1));
    in(2, v2join(2));
    EXPECT_EQ(take(), calls{});
    heard(igmp(igmp_query(10, {239, 1, 0, 2}), {239, 1, 0, 2})); // IGMPv2, group-specific
    EXPECT_EQ(take(), (calls{"answer 239.1.0.2 v2"}));
    heard(igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1}));
    EXPECT_EQ(take(), (calls{"answer 239.1.0.1 v2", "answer 239.1.0.2 v2"}));
    heard(mld(mld_query(1000, bytes(16, 0), 2, 125), ff(0x02, 1)));
    EXPECT_EQ(take(), (calls{"answer ff14::9 v1"}));
    // A group that a function-1 port has too: the agent's answer is the
    // one; the function-1 host's answer stays here.
    set(2, IGMP_CMD_GET_FUNC, 1);
    heard(igmp(igmp_query(10, {239, 1, 0, 1}), {239, 1, 0, 1}));
    in(2, v2join(1));
    EXPECT_EQ(take(), (calls{"answer 239.1.0.1 v2"}));
}

// What upstream is told of a group's first join or last leave goes out
// robustness times (the port's, or with 0 the upstream querier's QRV), 1 s
// apart in IGMPv3 and MLDv2 and 10 s in IGMPv1, v2 and MLDv1; an IGMPv2
// leave and an MLDv1 done go once.  In function 1 the first join is the
// host's report, and its repeats are the host's own (below).
TEST_F(Proxy, RepeatsOfTheFirstJoinAndTheLastLeave)
{
    bytes mld1join = mld(mld1(131, ff(0x0e, 9)), ff(0x0e, 9)), mld1done = mld(mld1(132, ff(0x0e, 9)), ff(0x02, 2));
    bytes mld2join = mld(mld2({{change_to_exclude, ff(0x0e, 9), {}}}), ff(0x02, 0x16));
    bytes mld2leave = mld(mld2({{change_to_include, ff(0x0e, 9), {}}}), ff(0x02, 0x16));
    bytes v2query = igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1});
    bytes qrv4 = igmp(igmp_query(100, {0, 0, 0, 0}, 4, 125), {224, 0, 0, 1});
    struct {
        const char* name;
        int32_t function, robustness;
        bytes query; // heard from upstream first; empty: none
        bytes join, leave; // at 0 and at 60 s; no leave: none
        calls want;
    } const table[] = {
        {"IGMPv2, robustness 2", 2, 2, {}, v2join(1), v2leave(1),
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v2", "10000 report 239.1.0.1 v2", "60000 del 1 239.1.0.1",
          "60000 leave 239.1.0.1 v2"}},
        {"IGMPv3, robustness 3", 2, 3, {}, v3join(1), v3leave(1),
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v3", "1000 report 239.1.0.1 v3", "2000 report 239.1.0.1 v3",
          "60000 del 1 239.1.0.1", "60000 leave 239.1.0.1 v3", "61000 leave 239.1.0.1 v3",
          "62000 leave 239.1.0.1 v3"}},
        {"IGMPv1, robustness 3", 2, 3, {}, igmp(igmp12(0x12, {239, 1, 0, 1}), {239, 1, 0, 1}), {},
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v1", "10000 report 239.1.0.1 v1", "20000 report 239.1.0.1 v1"}},
        {"MLDv1, robustness 2", 2, 2, {}, mld1join, mld1done,
         {"0 add 1 ff14::9", "0 report ff14::9 v1", "10000 report ff14::9 v1", "60000 del 1 ff14::9",
          "60000 leave ff14::9 v1"}},
        {"MLDv2, robustness 2", 2, 2, {}, mld2join, mld2leave,
         {"0 add 1 ff14::9", "0 report ff14::9 v2", "1000 report ff14::9 v2", "60000 del 1 ff14::9",
          "60000 leave ff14::9 v2", "61000 leave ff14::9 v2"}},
        {"IGMPv3 hosts, an IGMPv2 querier: IGMPv2's", 2, 2, v2query, v3join(1), v3leave(1),
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v2", "10000 report 239.1.0.1 v2", "60000 del 1 239.1.0.1",
          "60000 leave 239.1.0.1 v2"}},
        {"robustness 1: once", 2, 1, {}, v3join(1), v3leave(1),
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v3", "60000 del 1 239.1.0.1", "60000 leave 239.1.0.1 v3"}},
        {"robustness 0: 2 without a querier", 2, 0, {}, v3join(1), v3leave(1),
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v3", "1000 report 239.1.0.1 v3", "60000 del 1 239.1.0.1",
          "60000 leave 239.1.0.1 v3", "61000 leave 239.1.0.1 v3"}},
        {"robustness 0: the querier's QRV 4", 2, 0, qrv4, v3join(1), v3leave(1),
         {"0 add 1 239.1.0.1", "0 report 239.1.0.1 v3", "1000 report 239.1.0.1 v3", "2000 report 239.1.0.1 v3",
          "3000 report 239.1.0.1 v3", "60000 del 1 239.1.0.1", "60000 leave 239.1.0.1 v3",
          "61000 leave 239.1.0.1 v3", "62000 leave 239.1.0.1 v3", "63000 leave 239.1.0.1 v3"}},
        {"function 1, IGMPv3, robustness 3", 1, 3, {}, v3join(1), v3leave(1),
         {"0 add 1 239.1.0.1", "0 up", "60000 del 1 239.1.0.1", "60000 leave 239.1.0.1 v3",
          "61000 leave 239.1.0.1 v3", "62000 leave 239.1.0.1 v3"}},
        {"function 1, IGMPv2, robustness 3", 1, 3, {}, v2join(1), v2leave(1),
         {"0 add 1 239.1.0.1", "0 up", "60000 del 1 239.1.0.1", "60000 leave 239.1.0.1 v2"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        SetUp();
        t0 = now;
        set(1, IGMP_CMD_GET_FUNC, c.function);
        set(1, IGMP_CMD_GET_ROBUST, c.robustness);
        set(1, IGMP_CMD_GET_QUERY_INTERVAL, 125); // no membership runs out meanwhile
        if (!c.query.empty())
            heard(c.query);
        in(1, c.join);
        calls got = until(60000);
        if (!c.leave.empty())
            in(1, c.leave);
        calls then = until(120000);
        got.insert(got.end(), then.begin(), then.end());
        EXPECT_EQ(got, c.want);
    }
}

// A repeat stops once it is no longer true: a join's when the group goes
// (its leave is repeated instead), a leave's when the group is joined
// again, on any port; and a join's once an answer to an upstream query has
// told of the group afresh.
TEST_F(Proxy, RepeatsStopWhenNoLongerTrue)
{
    for (int p = 1; p <= 2; p++) {
        set(p, IGMP_CMD_GET_ROBUST, 3);
        set(p, IGMP_CMD_GET_QUERY_INTERVAL, 125);
    }
    in(1, v3join(1));
    EXPECT_EQ(until(1500), (calls{"0 add 1 239.1.0.1", "0 report 239.1.0.1 v3", "1000 report 239.1.0.1 v3"}));
    in(1, v3leave(1));
    EXPECT_EQ(until(2000), (calls{"1500 del 1 239.1.0.1", "1500 leave 239.1.0.1 v3"}));
    in(1, v3join(1));
    EXPECT_EQ(until(6000), (calls{"2000 add 1 239.1.0.1", "2000 report 239.1.0.1 v3", "3000 report 239.1.0.1 v3",
                                  "4000 report 239.1.0.1 v3"}));
    // Joined again on a transparent port, whose host's report tells it.
    set(2, IGMP_CMD_GET_FUNC, 0);
    in(1, v3leave(1));
    EXPECT_EQ(until(6500), (calls{"6000 del 1 239.1.0.1", "6000 leave 239.1.0.1 v3"}));
    in(2, v3join(1));
    EXPECT_EQ(until(10000), (calls{"6500 add 2 239.1.0.1", "6500 up"}));
    // An answer to an upstream query.
    in(1, v3join(3));
    EXPECT_EQ(until(10500), (calls{"10000 add 1 239.1.0.3", "10000 report 239.1.0.3 v3"}));
    heard(igmp(igmp_query(10, {239, 1, 0, 3}, 3, 125), {239, 1, 0, 3}));
    EXPECT_EQ(until(14000), (calls{"10500 answer 239.1.0.3 v3"}));
    // The group gone from the proxy's ports but kept by a transparent one:
    // no leave of the agent's, and its join is not told again.
    in(2, v3join(4));
    in(1, v3join(4));
    until(14500);
    in(1, v3leave(4));
    EXPECT_EQ(until(20000), (calls{"14500 del 1 239.1.0.4"}));
}

// Function 1: the first join is the host's report; within robustness - 1
// unsolicited report intervals the reports of that port's hosts go on
// (the host's own repeats, with its own records and sources), until an
// answer to an upstream query has told of the group afresh.
TEST_F(ProxyReporting, TheHostsRepeatsOfTheFirstJoinGoOn)
{
    set(1, IGMP_CMD_GET_ROBUST, 3);
    in(1, v3join(1));
    EXPECT_EQ(until(1500), (calls{"0 add 1 239.1.0.1", "0 up"}));
    in(1, v3join(1));
    in(2, v3join(1)); // another port's
    EXPECT_EQ(until(1999), (calls{"1500 up", "1500 add 2 239.1.0.1"}));
    in(1, v3join(1)); // the window's last moment
    EXPECT_EQ(until(2000), (calls{"1999 up"}));
    in(1, v3join(1));
    EXPECT_EQ(until(3000), calls{});
    in(1, v3join(2));
    heard(igmp(igmp_query(10, {239, 1, 0, 2}, 3, 125), {239, 1, 0, 2}));
    in(1, v3join(2)); // the answer
    in(1, v3join(2));
    EXPECT_EQ(until(4000), (calls{"3000 add 1 239.1.0.2", "3000 up", "3000 up"}));
}

} // namespace
