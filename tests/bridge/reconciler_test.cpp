// SPDX-License-Identifier: MIT
// The reconciler against a bridge that fails and forgets on purpose: what
// failed is tried again with back-off until it takes, an entry removed
// behind the agent's back comes back, removals are retried, a port that
// leaves the bridge gets its entries again when it returns, what a restart
// finds of its own is adopted and not made again, and elements surround
// their entries (added before, removed after).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "crafted.h"

namespace {

using namespace crafted;
using namespace xpon_bridge;

std::string dotted(const uint8_t* a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string describe(const fact& f, bool present)
{
    static const char* const kinds[] = {"element", "entry", "proxy", "exclusion"};
    std::string s = std::string(present ? "+" : "-") + kinds[static_cast<int>(f.kind)] + " " + std::to_string(f.key.port);
    if (f.kind != fact_kind::proxy_port)
        s += " " + dotted(f.key.group);
    static const uint8_t any[16] = {};
    if (memcmp(f.source, any, 16) != 0)
        s += " from " + dotted(f.source);
    return s;
}

// A bridge that records what it is asked, fails what it is told to (a
// number of times), and whose entries the test can take away.
struct flaky_plane final : data_plane {
    std::vector<std::string> calls;
    std::map<std::string, int> failures; // by description: times to fail yet
    std::map<std::string, bool> has;     // what the bridge has, by description without the sign

    void apply(const fact_change* c, size_t n, int* results, const char** reasons) override
    {
        for (size_t i = 0; i < n; i++) {
            std::string d = describe(c[i].what, c[i].present);
            calls.push_back(d);
            int& f = failures[d];
            if (f > 0) {
                f--;
                results[i] = -ENOBUFS;
                reasons[i] = "no room just now";
                continue;
            }
            has[d.substr(1)] = c[i].present;
            results[i] = 0;
        }
    }
    int send_upstream(const uint8_t*, size_t) override { return 0; }
    int send_query(int32_t, const query_fields&) override { return 0; }
    int send_report(const uint8_t*, bool, uint8_t, uint8_t) override { return 0; }
};

std::vector<std::string> logged;
void remember(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    logged.push_back(line);
}

class Reconciler : public ::testing::Test {
protected:
    std::unique_ptr<igmp_model> m{new igmp_model};
    flaky_plane plane;
    std::unique_ptr<agent> a;
    uint64_t now = 5000000;

    void SetUp() override
    {
        igmp_model_reset(m.get());
        logged.clear();
        a.reset(new agent(*m, plane, remember));
        for (int p = 1; p <= 2; p++) {
            igmp_model_port& pp = m->port[p - 1];
            igmp_dyn_entry& e = pp.dyn[pp.n_dyn++];
            memset(&e, 0, sizeof e);
            e.dst_start[0] = 239, e.dst_start[1] = 1;
            e.dst_end[0] = 239, e.dst_end[1] = 1, e.dst_end[2] = 255, e.dst_end[3] = 255;
            pp.setting[IGMP_SETTING_query_interval] = 100;
            pp.setting[IGMP_SETTING_query_max_response_time] = 10;
        }
        a->tick(now);
    }
    void join(int port, uint8_t last)
    {
        bytes f = igmp(igmp12(0x16, {239, 1, 0, last}), {239, 1, 0, last});
        a->frame_in(port, f.data(), f.size(), -1, now, 1);
        a->tick(now);
    }
    void leave(int port, uint8_t last)
    {
        m->port[port - 1].setting[IGMP_SETTING_immediate_leave] = 1;
        bytes f = igmp(igmp12(0x17, {239, 1, 0, last}), {224, 0, 0, 2});
        a->frame_in(port, f.data(), f.size(), -1, now, 1);
        a->tick(now);
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> c = std::move(plane.calls);
        plane.calls.clear();
        return c;
    }
    static fact entry_of(int port, uint8_t last)
    {
        fact f;
        memset(&f, 0, sizeof f);
        f.kind = fact_kind::entry;
        const uint8_t g[16] = {239, 1, 0, last};
        f.key = make_key(port, 0, false, g);
        return f;
    }
};

using calls = std::vector<std::string>;

// A failed add is tried again, 100 ms later and then twice as long each
// time, until it takes; the log says what failed and why, once a doubling.
TEST_F(Reconciler, AFailedAddIsTriedAgainUntilItTakes)
{
    plane.failures["+entry 1 239.1.0.1"] = 3;
    join(1, 1);
    EXPECT_EQ(take(), (calls{"+element 1 239.1.0.1", "+entry 1 239.1.0.1"}));
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("adding the forwarding entry 239.1.0.1: No buffer space available (no room just now)"),
              std::string::npos)
        << logged.back();
    EXPECT_EQ(a->next_due(), now + 100);
    a->tick(now + 99);
    EXPECT_EQ(take(), calls{});
    a->tick(now + 100);
    EXPECT_EQ(take(), calls{"+entry 1 239.1.0.1"});
    EXPECT_EQ(a->next_due(), now + 300);
    a->tick(now + 300);
    EXPECT_EQ(take(), calls{"+entry 1 239.1.0.1"});
    a->tick(now + 700);
    EXPECT_EQ(take(), calls{"+entry 1 239.1.0.1"});
    EXPECT_TRUE(plane.has["entry 1 239.1.0.1"]);
    EXPECT_TRUE(a->reconciling().holds(entry_of(1, 1)));
    // Done: nothing more is tried.
    a->tick(now + 5000);
    EXPECT_EQ(take(), calls{});
}

// A removal that fails is tried again too.  The element goes meanwhile:
// the rule keeps the group off the port whatever the entry does.
TEST_F(Reconciler, AFailedRemovalIsTriedAgain)
{
    join(1, 1);
    take();
    plane.failures["-entry 1 239.1.0.1"] = 1;
    leave(1, 1);
    EXPECT_EQ(take(), (calls{"-entry 1 239.1.0.1", "-element 1 239.1.0.1"}));
    EXPECT_TRUE(plane.has["entry 1 239.1.0.1"]);
    EXPECT_FALSE(plane.has["element 1 239.1.0.1"]);
    a->tick(now + 100);
    EXPECT_EQ(take(), calls{"-entry 1 239.1.0.1"});
    EXPECT_FALSE(plane.has["entry 1 239.1.0.1"]);
    a->tick(now + 1000);
    EXPECT_EQ(take(), calls{});
}

// An entry that someone else removed (the kernel's notification says so)
// is added again at the next turn, while the host still has the group.
TEST_F(Reconciler, AnEntryRemovedBehindTheAgentsBackComesBack)
{
    join(1, 1);
    take();
    plane.has["entry 1 239.1.0.1"] = false;
    a->reconciling().observed(entry_of(1, 1).key, false);
    a->tick(now + 1);
    EXPECT_EQ(take(), calls{"+entry 1 239.1.0.1"});
    EXPECT_EQ(a->reconciling().stats().restored, 1u);
    // A dump that lacks it says the same.
    plane.has["entry 1 239.1.0.1"] = false;
    a->reconciling().dump_begun();
    a->reconciling().dump_ended();
    a->tick(now + 2);
    EXPECT_EQ(take(), calls{"+entry 1 239.1.0.1"});
    // An entry that the agent never made is left alone.
    a->reconciling().observed(entry_of(2, 9).key, true);
    a->reconciling().observed(entry_of(2, 9).key, false);
    a->tick(now + 3);
    EXPECT_EQ(take(), calls{});
}

// A port that leaves the bridge takes its entries with it; they come back
// with the port, and the elements stay all along.
TEST_F(Reconciler, APortThatComesBackGetsItsEntriesAgain)
{
    join(1, 1);
    join(2, 1);
    take();
    a->set_present(1, false);
    a->tick(now + 1);
    EXPECT_EQ(take(), calls{}); // nothing to remove: the kernel did
    a->set_present(1, true);
    a->tick(now + 2);
    EXPECT_EQ(take(), calls{"+entry 1 239.1.0.1"});
    // The same for the whole bridge.
    a->set_bridge(false);
    a->tick(now + 3);
    EXPECT_EQ(take(), calls{});
    a->set_bridge(true);
    a->tick(now + 4);
    EXPECT_EQ(take(), (calls{"+entry 1 239.1.0.1", "+entry 2 239.1.0.1"}));
}

// What a restart finds of its own is adopted: no removal, no new add, and
// a general query decides; nobody answers, and it goes when its membership
// runs out.
TEST_F(Reconciler, ARestartAdoptsAndDeletesNothingForBeingNew)
{
    const uint8_t g[16] = {239, 1, 0, 7};
    ASSERT_TRUE(a->adopt(make_key(1, 0, false, g), now));
    a->tick(now);
    EXPECT_EQ(take(), calls{"+element 1 239.1.0.7"}); // its entry is there already
    EXPECT_TRUE(a->has_timer(1, g));
    a->tick(now + a->membership_ms(1) - 1);
    EXPECT_EQ(take(), calls{});
    a->tick(now + a->membership_ms(1));
    EXPECT_EQ(take(), (calls{"-entry 1 239.1.0.7", "-element 1 239.1.0.7"}));
}

// A stop removes everything the agent made, entries before elements.
TEST_F(Reconciler, AStopWithdrawsEverything)
{
    join(1, 1);
    join(2, 2);
    take();
    a->release_all(now + 1);
    EXPECT_EQ(take(),
              (calls{"-entry 1 239.1.0.1", "-entry 2 239.1.0.2", "-element 1 239.1.0.1", "-element 2 239.1.0.2"}));
}

// Forwarding by source: an INCLUDE join is an (S,G) entry and a triple
// of the include set a source, never (*,G); a join of every source makes
// the group (*,G), the sources' facts going after it came; an excluded
// source is an exclusion, there before any entry; an (S,G) entry removed
// behind the agent's back comes back.
TEST_F(Reconciler, SourcesAreFactsOfTheirOwn)
{
    const uint8_t src1[16] = {10, 0, 0, 1};
    const uint8_t group[16] = {239, 1, 0, 5};
    const group_key key = make_key(1, 0, false, group);
    auto report = [&](uint8_t type, std::vector<bytes> sources) {
        bytes f = igmp(records(0x22, {{type, {239, 1, 0, 5}, sources}}), {224, 0, 0, 22});
        a->frame_in(1, f.data(), f.size(), -1, now, 1);
        a->tick(now);
        return take();
    };
    const std::string g = "1 239.1.0.5", s1 = g + " from 10.0.0.1", s2 = g + " from 10.0.0.2";
    EXPECT_EQ(report(mode_is_include, {{10, 0, 0, 1}}), (calls{"+element " + s1, "+entry " + s1}));
    EXPECT_EQ(report(allow_new_sources, {{10, 0, 0, 2}}), (calls{"+element " + s2, "+entry " + s2}));
    fact sg = entry_of(1, 5);
    memcpy(sg.source, src1, 16);
    EXPECT_TRUE(a->reconciling().holds(sg));
    EXPECT_FALSE(a->reconciling().holds(entry_of(1, 5)));
    a->reconciling().observed(key, false, src1);
    a->tick(now + 1);
    EXPECT_EQ(take(), calls{"+entry " + s1});
    // To EXCLUDE {3} (RFC 3376 6.4.2: INCLUDE (A), TO_EX (B) is EXCLUDE
    // (A*B, B-A)): every source but 3, which the exclude list keeps off.
    const std::string s3 = g + " from 10.0.0.3";
    EXPECT_EQ(report(change_to_exclude, {{10, 0, 0, 3}}),
              (calls{"+element " + g, "+exclusion " + s3, "+entry " + g, "-entry " + s1, "-entry " + s2,
                     "-element " + s1, "-element " + s2}));
    a->release_all(now + 3);
    EXPECT_EQ(take(), (calls{"-entry " + g, "-element " + g, "-exclusion " + s3}));
}

// An operator's own entry on a managed port is never removed: where a row
// admits it, its element is there while it is (a static join), also across
// the agent's own join and leave of the group; where none does, the log
// says so once.
TEST_F(Reconciler, AnOperatorsOwnEntry)
{
    reconciler& r = a->reconciling();
    const group_key own = entry_of(1, 9).key;
    const uint8_t other[16] = {239, 9, 9, 9};
    r.observed(own, true, nullptr, true);
    r.observed(make_key(2, 0, false, other), true);
    a->tick(now + 1);
    EXPECT_EQ(take(), calls{"+element 1 239.1.0.9"});
    auto said = [] {
        size_t n = 0;
        for (const std::string& l : logged)
            n += l.find("port 2: no row admits its entry of 239.9.9.9") != std::string::npos;
        return n;
    };
    EXPECT_EQ(said(), 1u);
    a->bridge_changed();
    a->tick(now + 2);
    EXPECT_EQ(take(), calls{});
    EXPECT_EQ(said(), 1u);
    // The agent's join and leave of the group leave the entry and its
    // element as they were.
    join(1, 9);
    EXPECT_EQ(take(), (calls{"+element 1 239.1.0.9", "+entry 1 239.1.0.9"}));
    leave(1, 9);
    EXPECT_EQ(take(), calls{});
    // The operator removes it: its element goes.
    r.observed(own, false);
    a->tick(now + 3);
    EXPECT_EQ(take(), calls{"-element 1 239.1.0.9"});
}

} // namespace
