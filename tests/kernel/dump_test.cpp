// SPDX-License-Identifier: MIT
// The module's dump speaks the names table's language: every line is one
// record of the table that xpon_igmpd's dump names, its keys those of the
// record in common/schema.def and in its order, its values as the service
// shows them.
#include <string.h>

#include <gmock/gmock.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend.h"
#include "schema.h"

using namespace kernel_test;
namespace sc = xpon::schema;

namespace {

struct Line {
    std::string table;
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
};

std::vector<Line> parse(const std::string& text)
{
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
        std::istringstream words(row);
        Line l;
        words >> l.table;
        for (std::string w; words >> w;) {
            size_t eq = w.find('=');
            std::string key = w.substr(0, eq);
            l.keys.push_back(key);
            l.values[key] = eq == std::string::npos ? "" : w.substr(eq + 1);
        }
        lines.push_back(l);
    }
    return lines;
}

// The record of each table of the dump, by the name xpon_igmpd's dump gives
// the table.  "hardware" is the module's own record, no part of the names
// table; the service prints the same keys.
const std::map<std::string, sc::field_list> records = {
    {"system", sc::system_record},
    {"ports", sc::port_record},
    {"subscriptions", sc::subscription_record},
    {"acl", sc::acl_record},
    {"vlans", sc::vlan_record},
    {"multicast_vlans", sc::mvlan_record},
    {"multicast_vlan_flags", sc::mvlan_flag_record},
    {"forwarding", sc::fwd_state_record},
};
const std::vector<std::string> hardware_keys = {"clear_hw_entries", "clear_hw_drop_entries", "last_drop_value"};

// The keys a line of this table must have: its record's, without what the
// module does not keep (the library's own system fields, the static rows'
// preview fields).  The state below gives every source, so none is left out
// for being zero.
std::vector<std::string> expected_keys(const Line& l)
{
    if (l.table == "hardware")
        return hardware_keys;
    std::vector<std::string> keys;
    bool static_row = l.table == "acl" && l.values.count("list") && l.values.at("list") == "static";
    for (sc::field f : records.at(l.table)) {
        const sc::field_info& fi = sc::info(f);
        char key[32];
        if (l.table == "system" && fi.code == 0)
            continue;
        if (static_row && std::string(sc::key_of(f, key)).rfind("preview_", 0) == 0)
            continue;
        keys.push_back(sc::key_of(f, key));
    }
    return keys;
}

// One row in every table of the module.
void fill_every_table()
{
    ASSERT_EQ(control("join --port 2 --vlan 7 --group ff0e::1 --source 2001:db8::9 --client 2001:db8::5"), 0);
    ASSERT_EQ(igmp_add_mulvlan(300), 0);
    ASSERT_EQ(igmp_set_portvlan_switchid(3, 20, 30), 0);
    igmp_ctrl_row r;
    memset(&r, 0, sizeof r);
    r.row_key = 5;
    r.attr_a = 6;
    r.src_addr[0] = 192, r.src_addr[3] = 1;
    r.dst_start[0] = 239, r.dst_end[0] = 239, r.dst_end[3] = 9;
    ASSERT_EQ(igmp_add_dyn_whitelist(1, &r), 0);
    ASSERT_EQ(igmp_add_sta_whitelist(4, 5, 6, 0, 0, 0, r.src_addr, r.dst_start, r.dst_end), 0);
    const uint8_t querier[4] = {10, 0, 0, 1};
    uint32_t word;
    memcpy(&word, querier, sizeof word); // the address's bytes in memory order
    ASSERT_EQ(igmp_set_query_ip(1, word), 0);
    ASSERT_EQ(igmp_set_xpon_debug(1), 0);
}

TEST_F(ThroughModule, TheDumpsKeysAreTheNamesTablesRecordsInTheirOrder)
{
    fill_every_table();
    std::vector<Line> lines = parse(dump_text());
    std::set<std::string> seen;
    for (const Line& l : lines) {
        ASSERT_TRUE(l.table == "hardware" || records.count(l.table)) << "a table the service does not dump: " << l.table;
        EXPECT_EQ(l.keys, expected_keys(l)) << "in a line of " << l.table;
        seen.insert(l.table + (l.table == "acl" ? "/" + l.values.at("list") : ""));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"system", "ports", "subscriptions", "acl/dynamic", "acl/static", "vlans",
                                           "multicast_vlans", "multicast_vlan_flags", "forwarding", "hardware"}));
}

TEST_F(ThroughModule, TheDumpShowsTheState)
{
    fill_every_table();
    std::string text = dump_text();
    EXPECT_THAT(text, testing::HasSubstr("\nsubscriptions port=2 position=0 group=ff0e::1 client=2001:db8::5\n"));
    EXPECT_THAT(text, testing::HasSubstr("\nmulticast_vlans position=0 vid=300\n"));
    EXPECT_THAT(text, testing::HasSubstr("\nvlans port=3 position=0 vid=20 switch_vid=30\n"));
    EXPECT_THAT(text, testing::HasSubstr("\nforwarding position=0 key_a=2 key_b=0 vlan=7 group=ff0e::1 "
                                         "source=2001:db8::9 client=2001:db8::5 extra_word=1 join_time="));
    EXPECT_THAT(text, testing::HasSubstr("\nacl port=4 list=static key=5 attr_a=6 attr_b=0 attr_c=0 source=192.0.0.1 "
                                         "dest_start=239.0.0.0 dest_end=239.0.0.9 imputed_bw=0\n"));
    EXPECT_THAT(text, testing::HasSubstr("\nports port=1 igmp_version=3 "));
    EXPECT_THAT(text, testing::HasSubstr(" querier_ip_address=10.0.0.1 "));
    EXPECT_THAT(text, testing::StartsWith("system igmp_flag=1 xpon_mode=gpon onu_type=0 forwarding_mode=0 "
                                          "group_number=0 debug=1 "));
    EXPECT_THAT(text, testing::EndsWith("\nhardware clear_hw_entries=0 clear_hw_drop_entries=0 last_drop_value=0\n"));
}

} // namespace
