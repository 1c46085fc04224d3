// SPDX-License-Identifier: MIT
// What the agent drops and refuses, counted by reason and port, and its
// log under a flood: the table of counters against docs/bridge.md, each
// refusal's reason, the bridge's refusals, and the lines of entries added
// and removed and of joins refused for want of rows under their limits, on
// the test's clock.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent.h"
#include "crafted.h"

namespace {

using namespace crafted;
using namespace xpon_bridge;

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

// A bridge that refuses the entries of one port.
struct plane final : data_plane {
    int32_t refusing = 0;
    void apply(const fact_change* c, size_t n, int* results, const char**) override
    {
        for (size_t i = 0; i < n; i++)
            results[i] = c[i].what.kind == fact_kind::entry && c[i].what.key.port == refusing ? -EINVAL : 0;
    }
    int send_upstream(const uint8_t*, size_t) override { return 0; }
    int send_query(int32_t, const query_fields&) override { return 0; }
    int send_report(const uint8_t*, bool, uint8_t, uint8_t) override { return 0; }
};

bytes join_of(uint8_t third, uint8_t last)
{
    return igmp(igmp12(0x16, {239, 1, third, last}), {239, 1, third, last});
}

bytes leave_of(uint8_t last)
{
    return igmp(igmp12(0x17, {239, 1, 0, last}), {224, 0, 0, 2});
}

class Counters : public ::testing::Test {
protected:
    std::unique_ptr<igmp_model> m{new igmp_model};
    plane bridge;
    std::unique_ptr<agent> a;
    uint64_t now = 7000000;

    // Ports 1 and 2 admit 239.1.0.0-239.1.0.255; ports 3 and 4 have no row.
    void SetUp() override
    {
        igmp_model_reset(m.get());
        logged.clear();
        a.reset(new agent(*m, bridge, remember));
        for (int p = 1; p <= 2; p++) {
            igmp_model_port& pp = m->port[p - 1];
            igmp_dyn_entry& e = pp.dyn[pp.n_dyn++];
            memset(&e, 0, sizeof e);
            e.imputed_bw = 100;
            e.dst_start[0] = 239, e.dst_start[1] = 1;
            e.dst_end[0] = 239, e.dst_end[1] = 1, e.dst_end[2] = 0, e.dst_end[3] = 255;
            pp.setting[IGMP_SETTING_query_interval] = 100;
            pp.setting[IGMP_SETTING_query_max_response_time] = 10;
            pp.setting[IGMP_SETTING_immediate_leave] = 1;
        }
        a->tick(now);
        logged.clear();
    }
    void in(int port, const bytes& f)
    {
        a->frame_in(port, f.data(), f.size(), -1, now, 1);
        a->tick(now);
    }
    size_t lines_with(const char* what) const
    {
        size_t n = 0;
        for (const std::string& l : logged)
            n += l.find(what) != std::string::npos;
        return n;
    }
    // The sum of the counts of "N similar messages suppressed (kind)".
    unsigned suppressed(const char* kind) const
    {
        unsigned sum = 0;
        for (const std::string& l : logged) {
            size_t at = l.find(" similar messages suppressed (");
            if (at == std::string::npos || l.find(kind, at) == std::string::npos)
                continue;
            size_t start = l.rfind(' ', at - 1) + 1;
            sum += static_cast<unsigned>(strtoul(l.c_str() + start, nullptr, 10));
        }
        return sum;
    }
};

TEST(CounterTable, NamesAreUniqueAndEachIsListedInTheDocs)
{
    std::ifstream page(BRIDGE_PAGE);
    ASSERT_TRUE(page) << BRIDGE_PAGE;
    std::stringstream text;
    text << page.rdbuf();
    std::set<std::string> seen;
    for (const char* name : counter_names) {
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_NE(text.str().find(std::string("| `") + name + "` |"), std::string::npos)
            << name << " is not in the counters' table of docs/bridge.md";
    }
    EXPECT_EQ(seen.size(), n_counters);
}

TEST(CounterTable, EachPortHasItsPlaceAndTheRestIsTheAgents)
{
    counter_table t = {};
    struct {
        int32_t port;
        int32_t read_as;
    } cases[] = {{1, 1}, {4, 4}, {4, 4}, {0, 0}, {5, 0}, {-3, 0}};
    for (const auto& c : cases)
        t.count(c.port, counter::no_row);
    EXPECT_EQ(t.at(1, counter::no_row), 1u);
    EXPECT_EQ(t.at(4, counter::no_row), 2u);
    EXPECT_EQ(t.at(0, counter::no_row), 3u); // 0, 5 and -3
    EXPECT_EQ(t.at(2, counter::no_row), 0u);
    EXPECT_EQ(t.total(counter::no_row), 6u);
    EXPECT_EQ(t.total(counter::no_rows), 0u);
}

// Each refused join is counted under its reason at its port.
TEST_F(Counters, RefusalsByReasonAndPort)
{
    m->port[1].setting[IGMP_SETTING_max_simultaneous_groups] = 1;
    struct {
        int port;
        bytes frame;
        counter reason;
    } cases[] = {
        {3, join_of(0, 1), counter::no_rows},         // a port without rows
        {1, join_of(9, 1), counter::no_row},          // outside the port's row
        {2, join_of(0, 1), counter::too_many_groups}, // the second of max 1 (after the first below)
    };
    in(2, join_of(0, 2));
    for (const auto& c : cases) {
        counter_table before = a->stats();
        in(c.port, c.frame);
        for (size_t k = 0; k < n_counters; k++)
            for (int32_t p = 0; p <= IGMP_MODEL_PORTS; p++) {
                uint32_t added = a->stats().n[k][p] - before.n[k][p];
                bool expected = k == static_cast<size_t>(c.reason) && p == c.port;
                EXPECT_EQ(added, expected ? 1u : 0u) << counter_names[k] << " at " << p << " for " << c.port;
            }
    }
}

TEST_F(Counters, WhatTheBridgeRefusesIsCountedAtItsPort)
{
    bridge.refusing = 2;
    in(1, join_of(0, 1));
    in(2, join_of(0, 1));
    EXPECT_EQ(a->stats().at(1, counter::netlink_failed), 0u);
    EXPECT_EQ(a->stats().at(2, counter::netlink_failed), 1u);
}

// 2,000 joins and leaves a second for 30 s: each adds or removes an entry,
// and the log holds at most the limit's lines in each window, and the
// count of the others, which adds up.
TEST_F(Counters, ChurnWritesAFewKilobytesAndCountsTheRest)
{
    const int per_second = 2000, seconds = 30;
    for (int i = 0; i < per_second * seconds / 2; i++) {
        in(1, join_of(0, 1));
        in(1, leave_of(1));
        now += 1000 / (per_second / 2);
    }
    now += log_limit::window_ms;
    a->tick(now); // the last window's count
    size_t bytes = 0;
    for (const std::string& l : logged)
        bytes += l.size() + 1;
    EXPECT_LE(bytes, 4096u);
    size_t lines = lines_with(" gets ") + lines_with(" loses ");
    EXPECT_LE(lines, log_limit::burst * (seconds * 1000 / log_limit::window_ms + 1));
    EXPECT_EQ(lines + suppressed("gets/loses"), static_cast<size_t>(per_second * seconds));
}

// A flood of joins on ports without rows: counted each, at its port, and
// logged once for each port, until the library changes the model.
TEST_F(Counters, AJoinRefusedForWantOfRowsIsLoggedOnceAPort)
{
    for (int i = 0; i < 500; i++) {
        in(3, join_of(0, static_cast<uint8_t>(i)));
        now += 10;
    }
    in(4, join_of(0, 1));
    EXPECT_EQ(a->stats().at(3, counter::no_rows), 500u);
    EXPECT_EQ(a->stats().at(4, counter::no_rows), 1u);
    EXPECT_EQ(lines_with("port 3 has no white-list row: a join refused"), 1u);
    EXPECT_EQ(lines_with("port 4 has no white-list row: a join refused"), 1u);
    EXPECT_EQ(logged.size(), 2u);
    // A change through the library: said again at the next refusal, not before.
    a->model_changed();
    a->tick(now);
    EXPECT_EQ(lines_with("port 3 has no white-list row"), 1u);
    in(3, join_of(0, 1));
    EXPECT_EQ(lines_with("port 3 has no white-list row"), 2u);
    // A join refused for another reason says nothing.
    size_t before = logged.size();
    in(1, join_of(9, 1));
    EXPECT_EQ(logged.size(), before);
}

} // namespace
