// SPDX-License-Identifier: MIT
// How many requests each library call makes, as the module counts them by
// command code: one for a setter or a getter, n + 1 for a walk of a table of
// n, none for the calls that answer on their own.
#include <string.h>

#include <gmock/gmock.h>

#include <functional>

#include "backend.h"

using namespace kernel_test;

extern int QXSUPPORT_IGMP_SET_GROUP_VAL;

namespace {

struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void()> call;
    std::map<int, uint64_t> want; // code -> requests
};

igmp_ctrl_row row(uint16_t key, uint8_t part = 0)
{
    igmp_ctrl_row r;
    memset(&r, 0, sizeof r);
    r.row_part = part;
    r.row_key = key;
    r.src_addr[0] = 192;
    return r;
}

void dyn_rows(int port, int n)
{
    for (int i = 1; i <= n; i++) {
        igmp_ctrl_row r = row(static_cast<uint16_t>(i));
        ASSERT_EQ(igmp_add_dyn_whitelist(port, &r), 0);
    }
}

void fwd_entries(int n)
{
    uint8_t g[16] = {239, 1, 1, 0}, s[16] = {};
    for (int i = 0; i < n; i++) {
        g[3] = static_cast<uint8_t>(i);
        ASSERT_EQ(igmp_add_fwdentry(1, 0, 100, g, s), 0);
    }
}

void vlans(int port)
{
    ASSERT_EQ(igmp_add_portvlan(port, 10), 0);
    ASSERT_EQ(igmp_set_portvlan_switchid(port, 20, 30), 0);
    ASSERT_EQ(igmp_set_portvlan_switchid(port, 40, 50), 0);
}

const auto none = [] {};

std::vector<Case> cases()
{
    static igmp_ctrl_row buf[8];
    static uint8_t records[8 * 60];
    static int count;
    static uint8_t n8;
    static int vid, sw;
    static uint32_t word;
    static uint8_t a1[16], a2[16];
    return {
        {"setter", none, [] { igmp_set_robust(1, 3); }, {{1018, 1}}},
        {"getter", none, [] { igmp_get_robust(1); }, {{1017, 1}}},
        {"facade_setter", none, [] { igmpONUSetRobustness(1, 3); }, {{1018, 1}}},
        {"facade_counter", none, [] { igmpOnuGetJoinMessCounter(1, &word); }, {{1040, 1}}},
        {"query_ip", none, [] { igmp_get_query_ip(1, &word); }, {{1021, 1}}},
        {"tci_pair_set", none, [] { igmpONUSetDownTCIType(1, 1, 5); }, {{1012, 1}, {1014, 1}}},
        {"fastleave_all_ports", none, [] { igmp_set_fastleave_ctc(1); }, {{1006, 4}}},
        {"fastleave_ability", none, [] { igmp_get_fastleave_ability(); }, {}},
        {"gated_off", [] { QXSUPPORT_IGMP_SET_GROUP_VAL = 0; },
         [] {
             igmp_set_xpon_groupNum(3);
             igmp_get_xpon_groupNum();
             QXSUPPORT_IGMP_SET_GROUP_VAL = 1;
         },
         {}},
        {"gated_on", none, [] { igmp_set_xpon_groupNum(3); }, {{6011, 1}}},
        {"epon_mode", none, [] { igmp_set_epon_mode(); }, {{6004, 1}}},
        {"dyn_table_of_3", [] { dyn_rows(1, 3); }, [] { igmp_get_dyctrlist(1, sizeof buf, &count, buf); },
         {{2004, 1}, {2005, 3}}},
        {"dyn_table_cut_to_2", [] { dyn_rows(1, 3); }, [] { igmp_get_dyctrlist(1, 2 * 72, &count, buf); },
         {{2004, 1}, {2005, 2}}},
        {"dyn_table_null_rows", [] { dyn_rows(1, 3); }, [] { igmp_get_dyctrlist(1, sizeof buf, &count, nullptr); },
         {{2004, 1}}},
        {"facade_dyn_table", [] { dyn_rows(2, 2); }, [] { igmpONUGetDyList(2, sizeof buf, &n8, buf); },
         {{2004, 1}, {2005, 2}}},
        {"row_part_0", [] { dyn_rows(1, 3); },
         [] {
             igmp_ctrl_row r = row(2, 0);
             igmp_set_dyctrlist(1, &r);
         },
         {{2001, 1}}},
        {"row_part_1_third_row", [] { dyn_rows(1, 3); },
         [] {
             igmp_ctrl_row r = row(3, 1);
             igmp_set_dyctrlist(1, &r);
         },
         {{2004, 1}, {2005, 3}, {2001, 1}}},
        {"row_part_2_missing_key", [] { dyn_rows(1, 3); },
         [] {
             igmp_ctrl_row r = row(9, 2);
             igmp_set_dyctrlist(1, &r);
         },
         {{2004, 1}, {2005, 3}}},
        {"static_row", none,
         [] {
             igmp_ctrl_row r = row(4);
             igmp_set_staticlist(1, &r);
         },
         {{2006, 1}}},
        {"static_table_of_2",
         [] {
             igmp_ctrl_row r = row(1);
             igmp_set_staticlist(3, &r);
             r.row_key = 2;
             igmp_set_staticlist(3, &r);
         },
         [] { igmp_get_staticlist(3, sizeof buf, &count, buf); }, {{2009, 1}, {2010, 2}}},
        {"switch_count", [] { vlans(2); }, [] { igmp_get_portvlan_switchcnt(2); }, {{3004, 1}, {3005, 3}}},
        {"first_switch_pair", [] { vlans(2); }, [] { igmp_get_portvlan_switchid(2, 0, &vid, &sw); },
         {{3004, 1}, {3005, 2}}},
        {"negative_switch_pair", [] { vlans(2); }, [] { igmp_get_portvlan_switchid(2, -1, &vid, &sw); },
         {{3004, 1}}},
        {"active_groups_of_4", [] { fwd_entries(4); }, [] { igmpONUGetActiveGroupList(0, 0, 2, 0, &n8, records); },
         {{4003, 1}, {4004, 4}}},
        {"active_groups_refused", [] { fwd_entries(4); },
         [] { igmpONUGetActiveGroupList(0, 0, 1, 0, &n8, records); }, {}},
        {"fwd_entry", [] { fwd_entries(1); },
         [] {
             uint32_t k, v, age;
             igmp_get_fwdentry(0, &k, &k, &v, a1, a2, a1, &age);
         },
         {{4004, 1}}},
        {"subscription", none, [] { igmp_get_user_subscribe_by_index(1, 0, a1, a2); }, {{1043, 1}}},
        {"lost_list", none, [] { igmpONUGetLostList(0, 0, &n8, nullptr); }, {}},
    };
}

// The counts that a call added.
std::map<int, uint64_t> added(const std::map<int, uint64_t>& before, const std::map<int, uint64_t>& after)
{
    std::map<int, uint64_t> out;
    for (auto [code, n] : after) {
        auto it = before.find(code);
        uint64_t was = it == before.end() ? 0 : it->second;
        if (n != was)
            out[code] = n - was;
    }
    return out;
}

TEST(ModuleRequests, EachCallMakesTheRequestsItShould)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        reset_module();
        QXSUPPORT_IGMP_SET_GROUP_VAL = 1;
        igmp_init(); // the socket is no request
        c.setup();
        auto before = request_counts();
        c.call();
        EXPECT_EQ(added(before, request_counts()), c.want);
    }
}

} // namespace
