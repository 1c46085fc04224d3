// SPDX-License-Identifier: MIT
// The router's state of each port's groups (RFC 3376 6.4, RFC 3810 7.4) in
// the table of memberships: record sequences against the state they leave
// (filter mode, group timer, requested and excluded sources with their
// timers, the queries asked for), once for IGMPv3 and once for MLDv2; the
// cases of the kernel bridge's own IGMPv3 and MLDv2 tests, as this table
// keeps them; and the port's share (sources, entries, pairs, whole records
// or nothing).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "membership.h"

namespace {

using namespace xpon_bridge;

constexpr uint8_t TICK = 0, IS_IN = mode_is_include, IS_EX = mode_is_exclude, TO_IN = change_to_include,
                  TO_EX = change_to_exclude, ALLOW = allow_new_sources, BLOCK = block_old_sources;
constexpr msec G = 100000; // the group membership interval
constexpr msec L = 2000;   // the last member query time

struct step {
    uint8_t type;              // TICK: the timers run, no record
    std::vector<int> sources;  // source n: 10.9.0.n, 2001:db8::n
    msec at = 0;               // ms from the first step
    int host = 1;
};

struct state_case {
    const char* name;
    std::vector<step> steps;
    const char* want; // as state() says it
};

class Table : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<igmp_model> m{new igmp_model};
    std::unique_ptr<membership_table> t;
    const msec t0 = 0xffff0000u; // across the clock's wrap
    msec now = t0;

    void SetUp() override
    {
        igmp_model_reset(m.get());
        t.reset(new membership_table(*m));
    }

    bool v6() const { return GetParam(); }

    void addr_of(int n, uint8_t out[16], bool host = false) const
    {
        memset(out, 0, 16);
        if (v6()) {
            out[0] = host ? 0xfe : 0x20, out[1] = host ? 0x80 : 0x01, out[2] = 0x0d, out[3] = 0xb8;
            out[15] = static_cast<uint8_t>(n);
        } else {
            out[0] = 10, out[1] = host ? 77 : 9, out[3] = static_cast<uint8_t>(n);
        }
    }

    group_key key(int port = 1, int n = 1) const
    {
        uint8_t g[16] = {};
        if (v6())
            g[0] = 0xff, g[1] = 0x0e, g[15] = static_cast<uint8_t>(n);
        else
            g[0] = 239, g[1] = 1, g[3] = static_cast<uint8_t>(n);
        return make_key(port, 0, v6(), g);
    }

    join_outcome record(uint8_t type, const std::vector<int>& sources, int host = 1, int port = 1, int group = 1)
    {
        std::vector<uint8_t> a(16 * sources.size());
        for (size_t i = 0; i < sources.size(); i++)
            addr_of(sources[i], &a[16 * i]);
        std::vector<uint32_t> bw(sources.size(), 10);
        uint8_t h[16];
        addr_of(host, h, true);
        join_fact j = {h, nullptr, static_cast<uint8_t>(v6() ? 2 : 3), 10, after(now, G), 7, -1};
        record_fact r = {type, static_cast<uint16_t>(sources.size()), a.data(), bw.data(), j, after(now, L)};
        return t->apply(key(port, group), r);
    }

    // The timers run out as the snooper's tick runs them.
    void run()
    {
        t->each_learnt([&](learnt_group& g) {
            if (t->expire(g, now))
                t->drop(g);
        });
    }

    std::string timer(msec at) const
    {
        msec left = at - now;
        return left == G ? "G" : left == L ? "L" : std::to_string(left);
    }

    // "IN {1:G 2:L} asked {2}", "EX T=G {1:G} excl {2} Q(G)", "none".
    std::string state(int port = 1, int group = 1) const
    {
        const learnt_group* g = t->find(key(port, group));
        if (!g)
            return "none";
        struct src {
            int n;
            const source_record* r;
        };
        std::vector<src> s;
        for (size_t i = 0; i < g->n_sources; i++)
            s.push_back({g->sources[i].addr[v6() ? 15 : 3], &g->sources[i]});
        std::sort(s.begin(), s.end(), [](const src& a, const src& b) { return a.n < b.n; });
        std::string out = g->mode == filter_mode::include ? "IN {" : "EX T=" + timer(g->expires) + " {";
        std::string excl, asked;
        for (const src& x : s) {
            if (x.r->excluded) {
                excl += (excl.empty() ? "" : " ") + std::to_string(x.n);
                continue;
            }
            out += (out.back() == '{' ? "" : " ") + std::to_string(x.n) + ":" + timer(x.r->expires);
            if (x.r->asked)
                asked += (asked.empty() ? "" : " ") + std::to_string(x.n);
        }
        out += "}";
        if (!excl.empty())
            out += " excl {" + excl + "}";
        if (!asked.empty())
            out += " asked {" + asked + "}";
        if (g->leave.group)
            out += " Q(G)";
        return out;
    }

    // Whether traffic of source n reaches the port (the bridge side's
    // reading of the table).
    bool forwards(int n, int port = 1) const
    {
        const learnt_group* g = t->find(key(port));
        uint8_t s[16];
        addr_of(n, s);
        return g && t->has_source(*g, s);
    }

    void play(const std::vector<step>& steps)
    {
        for (const step& s : steps) {
            now = t0 + s.at;
            run();
            if (s.type != TICK)
                record(s.type, s.sources, s.host);
        }
    }

    // Every host's pairs are the model's entries, no more.
    void view_holds() const
    {
        uint32_t pairs = 0;
        for (int p = 1; p <= IGMP_MODEL_PORTS; p++)
            pairs += t->pairs(p);
        EXPECT_EQ(pairs, m->n_fwd);
    }
};

// Where the EXCLUDE cases start: EXCLUDE (X = {1}, Y = {2}) with the group
// timer at GMI, the cases' records 1 s later.
std::vector<step> from_exclude(step next)
{
    next.at = 1000;
    return {{IS_IN, {1}}, {IS_EX, {1, 2}}, next};
}

const state_case rfc_cases[] = {
    // INCLUDE (A), RFC 3376 6.4.1 and 6.4.2 (RFC 3810 7.4.1, 7.4.2).
    {"INCLUDE + IS_IN: A+B, (B)=GMI", {{IS_IN, {1, 2}}, {IS_IN, {2, 3}, 1000}}, "IN {1:99000 2:G 3:G}"},
    {"INCLUDE + ALLOW: A+B", {{IS_IN, {1}}, {ALLOW, {2}}}, "IN {1:G 2:G}"},
    {"INCLUDE + BLOCK: Q(G,A*B)", {{IS_IN, {1, 2}}, {BLOCK, {2, 3}}}, "IN {1:G 2:L} asked {2}"},
    {"INCLUDE + TO_IN: Q(G,A-B)", {{IS_IN, {1, 2}}, {TO_IN, {2, 3}}}, "IN {1:L 2:G 3:G} asked {1}"},
    {"INCLUDE + IS_EX: EXCLUDE (A*B, B-A), A-B deleted", {{IS_IN, {1, 2}}, {IS_EX, {2, 3}}}, "EX T=G {2:G} excl {3}"},
    {"INCLUDE + TO_EX: Q(G,A*B)", {{IS_IN, {1, 2}}, {TO_EX, {2, 3}}}, "EX T=G {2:L} excl {3} asked {2}"},
    {"INCLUDE + TO_IN {}: every source asked", {{IS_IN, {1, 2}}, {TO_IN, {}}}, "IN {1:L 2:L} asked {1 2}"},
    {"a source twice in a record is one", {{IS_IN, {1, 1, 2}}}, "IN {1:G 2:G}"},
    // EXCLUDE (X, Y).
    {"EXCLUDE + IS_IN: EXCLUDE (X+A, Y-A), (A)=GMI", from_exclude({IS_IN, {2, 3}}), "EX T=99000 {1:99000 2:G 3:G}"},
    {"EXCLUDE + ALLOW", from_exclude({ALLOW, {3}}), "EX T=99000 {1:99000 3:G} excl {2}"},
    {"EXCLUDE + IS_EX: EXCLUDE (A-Y, Y*A), (A-X-Y)=GMI", from_exclude({IS_EX, {2, 3}}), "EX T=G {3:G} excl {2}"},
    {"EXCLUDE + IS_EX keeps X*A's timers", from_exclude({IS_EX, {1}}), "EX T=G {1:99000}"},
    {"EXCLUDE + TO_EX: (A-X-Y)=group timer, Q(G,A-Y)", from_exclude({TO_EX, {1, 2, 3}}),
     "EX T=G {1:L 3:L} excl {2} asked {1 3}"},
    {"EXCLUDE + BLOCK: X+(A-Y), Q(G,A-Y)", from_exclude({BLOCK, {1, 2, 3}}),
     "EX T=99000 {1:L 3:L} excl {2} asked {1 3}"},
    {"EXCLUDE + TO_IN: Q(G,X-A), Q(G)", from_exclude({TO_IN, {3}}), "EX T=L {1:L 3:G} excl {2} asked {1} Q(G)"},
    {"EXCLUDE + TO_IN of an excluded source", from_exclude({TO_IN, {2}}), "EX T=L {1:L 2:G} asked {1} Q(G)"},
    // The timers (RFC 3376 6.3, 6.5).
    {"INCLUDE: a source's timer runs out: it goes", {{IS_IN, {1, 2}}, {ALLOW, {2}, 50000}, {TICK, {}, 100000}},
     "IN {2:50000}"},
    {"INCLUDE: the last source's: the group goes", {{IS_IN, {1}}, {TICK, {}, 100000}}, "none"},
    {"EXCLUDE: a requested source's runs out: excluded",
     {{IS_EX, {}}, {ALLOW, {1}}, {IS_EX, {1}, 60000}, {TICK, {}, 100000}}, "EX T=60000 {} excl {1}"},
    {"EXCLUDE: the group timer: INCLUDE with the running sources",
     {{IS_EX, {2}}, {ALLOW, {1}, 50000}, {TICK, {}, 100000}}, "IN {1:50000}"},
    {"EXCLUDE: the group timer, no source running: the group goes", {{IS_EX, {2}}, {TICK, {}, 100000}}, "none"},
    // The last member query time decides, and an answer keeps what it names.
    {"a leave unanswered: gone after LMQT", {{IS_EX, {}}, {TO_IN, {}}, {TICK, {}, L}}, "none"},
    {"a leave answered by another host", {{IS_EX, {}}, {TO_IN, {}}, {IS_EX, {}, 1000, 2}, {TICK, {}, L}},
     "EX T=99000 {}"},
    {"a BLOCK answered", {{IS_IN, {1}}, {BLOCK, {1}}, {IS_IN, {1}, 500, 2}, {TICK, {}, L}}, "IN {1:98500}"},
    {"a BLOCK unanswered", {{IS_IN, {1, 2}}, {BLOCK, {1}}, {TICK, {}, L}}, "IN {2:98000}"},
    {"a BLOCK of a source not in INCLUDE changes nothing", {{IS_IN, {1}}, {BLOCK, {2}}}, "IN {1:G}"},
    {"BLOCK or TO_IN {} of a group the port has not", {{BLOCK, {1}}, {TO_IN, {}}}, "none"},
    {"an SSM channel change: TO_IN {2} after {1}", {{IS_IN, {1}}, {TO_IN, {2}, 1000}, {TICK, {}, 1000 + L}},
     "IN {2:98000}"},
};

TEST_P(Table, RouterStateByRecord)
{
    for (const state_case& c : rfc_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        play(c.steps);
        EXPECT_EQ(state(), c.want);
        view_holds();
    }
}

// The kernel bridge's own IGMPv3 and MLDv2 cases, each after INCLUDE {1, 2,
// 3} (or that and IS_EX {1, 2, 20, 21}: EXCLUDE ({1, 2}, {20, 21})), as
// the state and which sources of 1, 2, 3, 10, 20, 21, 30 reach the port.
struct kernel_case {
    const char* name;
    bool from_exclude;
    std::vector<step> steps;
    const char* want;
    const char* forwarded;
};

const kernel_case kernel_cases[] = {
    {"include", false, {}, "IN {1:G 2:G 3:G}", "1 2 3"},
    {"inc_allow", false, {{ALLOW, {10}}}, "IN {1:G 2:G 3:G 10:G}", "1 2 3 10"},
    {"inc_is_include", false, {{IS_IN, {10}}}, "IN {1:G 2:G 3:G 10:G}", "1 2 3 10"},
    {"inc_is_exclude", false, {{IS_EX, {1, 2, 20, 21}}}, "EX T=G {1:G 2:G} excl {20 21}", "1 2 3 10 30"},
    {"inc_to_exclude", false, {{TO_EX, {1, 2, 20, 21}}}, "EX T=G {1:L 2:L} excl {20 21} asked {1 2}",
     "1 2 3 10 30"},
    {"exc_allow", true, {{ALLOW, {3, 30}}}, "EX T=G {1:G 2:G 3:G 30:G} excl {20 21}", "1 2 3 10 30"},
    {"exc_is_include", true, {{IS_IN, {3, 30}}}, "EX T=G {1:G 2:G 3:G 30:G} excl {20 21}", "1 2 3 10 30"},
    {"exc_is_exclude", true, {{IS_EX, {1, 30}}}, "EX T=G {1:G 30:G}", "1 2 3 10 20 21 30"},
    {"exc_to_exclude", true, {{TO_EX, {1, 30}}}, "EX T=G {1:L 30:L} asked {1 30}", "1 2 3 10 20 21 30"},
    {"inc_block", false, {{BLOCK, {1}}}, "IN {1:L 2:G 3:G} asked {1}", "1 2 3"},
    {"exc_block", true, {{BLOCK, {1, 30}}}, "EX T=G {1:L 2:G 30:L} excl {20 21} asked {1 30}", "1 2 3 10 30"},
    {"exc_timeout", true, {{ALLOW, {3}, 50000}, {TICK, {}, G}}, "IN {3:50000}", "3"},
    {"inc_timeout", false, {{ALLOW, {3}, 50000}, {TICK, {}, G}}, "IN {3:50000}", "3"},
    {"v2 report and leave", false, {{TO_IN, {}}, {IS_EX, {}}, {TO_IN, {}}, {TICK, {}, L}}, "none", ""},
};

TEST_P(Table, TheKernelBridgesCases)
{
    for (const kernel_case& c : kernel_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<step> steps = {{IS_IN, {1, 2, 3}}};
        if (c.from_exclude)
            steps.push_back({IS_EX, {1, 2, 20, 21}});
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        play(steps);
        EXPECT_EQ(state(), c.want);
        std::string fwd;
        for (int n : {1, 2, 3, 10, 20, 21, 30})
            if (forwards(n))
                fwd += (fwd.empty() ? "" : " ") + std::to_string(n);
        EXPECT_EQ(fwd, c.forwarded);
        view_holds();
    }
}

// A record is taken whole or not at all: over a bound of the port's share
// it changes nothing.
TEST_P(Table, RecordsOverTheShareAreRefusedWhole)
{
    std::vector<int> many;
    for (int i = 1; i <= static_cast<int>(max_sources) + 1; i++)
        many.push_back(i);
    EXPECT_EQ(record(IS_IN, many), join_outcome::no_room);
    EXPECT_EQ(record(IS_EX, many), join_outcome::no_room);
    EXPECT_EQ(state(), "none");
    EXPECT_EQ(m->n_fwd, 0u);
    // Ten sources, and six new ones more is the bound; seven are refused.
    std::vector<int> ten(many.begin(), many.begin() + 10);
    ASSERT_EQ(record(IS_IN, ten), join_outcome::created);
    EXPECT_EQ(record(ALLOW, {11, 12, 13, 14, 15, 16, 17}), join_outcome::no_room);
    EXPECT_EQ(t->find(key())->n_sources, 10u);
    EXPECT_EQ(record(ALLOW, {11, 12, 13, 14, 15, 16}, 2), join_outcome::grown);
    EXPECT_EQ(t->find(key())->n_sources, max_sources);
    // A BLOCK of the full group that names a source it has not asks for
    // its own only (and writes nothing past the group's sources).
    EXPECT_EQ(record(BLOCK, {17, 1}), join_outcome::refreshed);
    EXPECT_EQ(t->find(key())->n_sources, max_sources);
    EXPECT_EQ(t->find(key())->n_hosts, 2u);
    view_holds();
    // An EXCLUDE record's own sources count too: TO_EX of 17 (the group's
    // 16 and one more) is refused.
    EXPECT_EQ(record(TO_EX, many), join_outcome::no_room);
    EXPECT_EQ(t->find(key())->mode, filter_mode::include);
    view_holds();
}

TEST_P(Table, EveryPortHasItsShareOfEntriesAndPairs)
{
    std::vector<int> sixteen;
    for (int i = 1; i <= static_cast<int>(max_sources); i++)
        sixteen.push_back(i);
    // Each source of each group, and each EXCLUDE group, is one of the
    // port's entries.
    size_t groups = max_entries / max_sources;
    for (size_t g = 1; g <= groups; g++)
        ASSERT_EQ(record(IS_IN, sixteen, static_cast<int>(g), 1, static_cast<int>(g)), join_outcome::created) << g;
    EXPECT_EQ(t->entries(1), max_entries);
    EXPECT_EQ(record(IS_IN, {1}, 1, 1, 99), join_outcome::no_room);
    EXPECT_EQ(record(IS_EX, {}, 1, 1, 99), join_outcome::no_room);
    // A record that adds nothing is taken.
    EXPECT_EQ(record(IS_IN, sixteen, 1, 1, 1), join_outcome::refreshed);
    // Another port's joins are untouched.
    EXPECT_EQ(record(IS_EX, {}, 1, 2, 99), join_outcome::created);
    EXPECT_EQ(record(IS_IN, sixteen, 1, 2, 98), join_outcome::created);
    view_holds();
}

TEST_P(Table, HostsPairsAreBoundedByThePort)
{
    std::vector<int> sixteen;
    for (int i = 1; i <= static_cast<int>(max_sources); i++)
        sixteen.push_back(i);
    // max_hosts hosts of 16 pairs each: the port's pairs.
    ASSERT_EQ(max_hosts * max_sources, max_pairs);
    for (int h = 1; h <= static_cast<int>(max_hosts); h++)
        ASSERT_NE(record(IS_IN, sixteen, h), join_outcome::no_room) << h;
    EXPECT_EQ(t->pairs(1), max_pairs);
    EXPECT_EQ(record(IS_EX, {}, 1, 1, 2), join_outcome::no_room);
    // A host's record that replaces its pairs by fewer is taken.
    EXPECT_EQ(record(IS_IN, {1}, 1), join_outcome::refreshed);
    EXPECT_EQ(record(IS_EX, {}, 1, 1, 2), join_outcome::created);
    view_holds();
}

// The hosts decide only fast leave: what no other host holds goes at once.
TEST_P(Table, FastLeaveByTheHosts)
{
    record(IS_IN, {1, 2}, 1);
    record(IS_IN, {2}, 2);
    record(TO_IN, {}, 1);
    learnt_group* g = t->find(key());
    t->fast_leave(*g, now);
    run();
    EXPECT_EQ(state(), "IN {2:G}"); // host 2's still, on its timer
    record(TO_IN, {}, 2);
    t->fast_leave(*t->find(key()), now);
    run();
    EXPECT_EQ(state(), "none");
    record(IS_EX, {}, 1);
    record(IS_EX, {}, 2);
    record(TO_IN, {}, 1);
    t->fast_leave(*t->find(key()), now);
    run();
    EXPECT_EQ(state(), "EX T=G {}");
    view_holds();
}

// IGMPv1, v2 and MLDv1 hosts set the group's older-version host present
// timers; their leaves set none.
TEST_P(Table, OlderVersionHostPresent)
{
    uint8_t h[16];
    addr_of(1, h, true);
    join_fact j = {h, nullptr, 1, 0, after(now, G), 7, -1};
    record_fact r = {IS_EX, 0, nullptr, nullptr, j, after(now, L)};
    t->apply(key(), r);
    EXPECT_EQ(membership_table::compat(*t->find(key()), now), 1);
    now += G / 2;
    r.type = TO_IN;
    r.j.expires = after(now, G);
    t->apply(key(), r);
    EXPECT_EQ(t->find(key())->older_until[0], t0 + G); // not moved by the leave
    now = t0 + G;
    r.type = IS_EX;
    r.j.version = 2;
    r.j.expires = after(now, G);
    t->apply(key(), r);
    run();
    EXPECT_EQ(membership_table::compat(*t->find(key()), now), v6() ? 0 : 2);
}

// What the bridge side reads of a group (its mode, its sources, which are
// excluded) moves the table's generation, and only that: a refresh does not.
TEST_P(Table, TheGenerationMovesWithTheSourceState)
{
    uint32_t g0 = t->generation();
    auto moved = [&]() {
        bool changed = t->generation() != g0;
        g0 = t->generation();
        return changed;
    };
    record(IS_IN, {1});
    EXPECT_TRUE(moved()); // the group
    record(IS_IN, {1});
    EXPECT_FALSE(moved()); // a refresh
    record(ALLOW, {2});
    EXPECT_TRUE(moved()); // a source
    record(IS_EX, {2, 3});
    EXPECT_TRUE(moved()); // EXCLUDE, 1 deleted, 3 excluded
    record(IS_IN, {3});
    EXPECT_TRUE(moved()); // 3 no longer excluded
    now += G - 1;
    record(IS_EX, {2, 3});
    EXPECT_FALSE(moved());
    now += 1;
    run();
    EXPECT_TRUE(moved()); // 2 and 3 ran out: excluded
    run();
    EXPECT_FALSE(moved());
}

INSTANTIATE_TEST_SUITE_P(Families, Table, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "MLDv2" : "IGMPv3"; });

} // namespace
