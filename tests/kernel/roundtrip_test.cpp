// SPDX-License-Identifier: MIT
// Round trips through the module: what the library sets, adds or merges
// reads back through the library, byte for byte.  No test here looks at the
// requests themselves, so the same tests run against the test host and the
// real kernel.
#include <string.h>

#include <gmock/gmock.h>

#include <array>
#include <vector>

#include "backend.h"

int QXSUPPORT_IGMP_SET_GROUP_VAL = 1;

using namespace kernel_test;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

using Addr = std::array<uint8_t, 16>;

Addr addr(std::initializer_list<uint8_t> lead, std::initializer_list<uint8_t> tail = {})
{
    Addr a{};
    size_t i = 0;
    for (uint8_t b : lead)
        a[i++] = b;
    i = 16 - tail.size();
    for (uint8_t b : tail)
        a[i++] = b;
    return a;
}

Addr field(const uint8_t* p)
{
    Addr a;
    memcpy(a.data(), p, 16);
    return a;
}

// A base row with a distinct value in every field.
igmp_ctrl_row base_row(uint16_t key)
{
    igmp_ctrl_row r;
    memset(&r, 0, sizeof r);
    r.row_key = key;
    r.attr_a = static_cast<uint16_t>(0x8100 + key);
    r.attr_b = 0x0304;
    r.attr_c = 0xF00D;
    Addr s = addr({192, 0, 2, 1}), d1 = addr({233, 252, 0, 1}), d2 = addr({233, 252, 0, 9});
    memcpy(r.src_addr, s.data(), 16);
    memcpy(r.dst_start, d1.data(), 16);
    memcpy(r.dst_end, d2.data(), 16);
    r.imputed_bw = 0x89ABCDEF;
    return r;
}

std::vector<uint16_t> dyn_keys(int port)
{
    std::vector<uint16_t> keys;
    int n = igmp_get_dyn_whitelist_cnt(port);
    for (int i = 0; i < n; i++) {
        igmp_ctrl_row r{};
        EXPECT_EQ(igmp_get_dyn_whitelist(port, i, &r), 0) << i;
        keys.push_back(r.row_key);
    }
    return keys;
}

igmp_ctrl_row stored_dyn(int port, uint16_t key)
{
    igmp_ctrl_row r{};
    int n = igmp_get_dyn_whitelist_cnt(port);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(igmp_get_dyn_whitelist(port, i, &r), 0);
        if (r.row_key == key)
            return r;
    }
    ADD_FAILURE() << "no stored row with key " << key;
    return r;
}

// ---- per-port parameters -------------------------------------------------------

struct Param {
    const char* name;
    int (*set)(int, int);
    int (*get)(int);
    int mask;
};

const Param params[] = {
    {"version", igmp_set_ver, igmp_get_ver, -1},
    {"function", igmp_set_func, igmp_get_func, -1},
    {"fastleave", igmp_set_fastleave, igmp_get_fastleave, -1},
    {"up_tci", igmp_set_up_tci, igmp_get_up_tci, -1},
    {"up_tagctrl", igmp_set_up_tagctrl, igmp_get_up_tagctrl, -1},
    {"down_tci", igmp_set_down_tci, igmp_get_down_tci, -1},
    {"down_tagctrl", igmp_set_down_tagctrl, igmp_get_down_tagctrl, -1},
    {"maxrate", igmp_set_maxrate, igmp_get_maxrate, -1},
    {"robust", igmp_set_robust, igmp_get_robust, -1},
    {"unauthor", igmp_set_unauthor, igmp_get_unauthor, -1},
    {"query_interval", igmp_set_query_interval, igmp_get_query_interval, -1},
    {"last_interval", igmp_set_last_interval, igmp_get_last_interval, -1},
    {"query_maxresp", igmp_set_query_maxresp, igmp_get_query_maxresp, -1},
    {"max_playgroup", igmp_set_max_playgroup, igmp_get_max_playgroup, -1},
    {"tagstrip", igmp_set_tagstrip, igmp_get_tagstrip, -1},
    {"port_flag", igmp_set_port_flag, igmp_get_port_flag, -1},
    {"max_bw", igmp_set_max_bw, igmp_get_max_bw, -1},
    {"bwe", igmp_set_bwe, igmp_get_bwe, 0xFF},
};

TEST_F(ThroughModule, EveryPortParameterReadsBackOnItsOwnPort)
{
    // Distinct values per parameter and port, negative and wide ones among
    // them; then every one read back, so a write to the wrong slot or port
    // shows.  The IGMP version takes the versions the module knows alone
    // (1, 2, 3, 16, 17): another is refused and the stored one stays.
    ASSERT_EQ(igmp_set_ver(2, 7), -1);
    EXPECT_EQ(igmp_get_ver(2), 3);
    auto value = [](size_t i, int port) {
        static const int versions[] = {1, 2, 16, 17};
        return params[i].set == igmp_set_ver ? versions[port - 1] : static_cast<int>(0x81000000u + i * 0x10101 + port * 7);
    };
    for (int port = 1; port <= 4; port++)
        for (size_t i = 0; i < std::size(params); i++)
            ASSERT_EQ(params[i].set(port, value(i, port)), 0) << params[i].name << " port " << port;
    for (int port = 1; port <= 4; port++)
        for (size_t i = 0; i < std::size(params); i++)
            EXPECT_EQ(params[i].get(port), value(i, port) & params[i].mask) << params[i].name << " port " << port;

    uint32_t ip = 0;
    ASSERT_EQ(igmp_set_query_ip(2, 0xC0000201u), 0);
    ASSERT_EQ(igmp_get_query_ip(2, &ip), 0);
    EXPECT_EQ(ip, 0xC0000201u);
    ASSERT_EQ(igmp_get_query_ip(3, &ip), 0);
    EXPECT_EQ(ip, 0u);
}

TEST_F(ThroughModule, FacadeAttributesKeepTheirWidths)
{
    ASSERT_EQ(igmpONUSetRobustness(0x10001, 0x1FF), 0); // port 1, value 0xFF
    EXPECT_EQ(igmp_get_robust(1), 0xFF);
    uint8_t robust = 0;
    ASSERT_EQ(igmpONUGetRobustness(1, &robust), 0);
    EXPECT_EQ(robust, 0xFF);
    ASSERT_EQ(igmpONUSetMaxPlayNum(2, 0x12345), 0);
    EXPECT_EQ(igmp_get_max_playgroup(2), 0x2345);
    ASSERT_EQ(igmpONUSetDownTCIType(4, 0x102, 0x30005), 0);
    uint8_t tagctrl = 0;
    uint16_t tci = 0;
    ASSERT_EQ(igmpONUGetDownTCIType(4, &tagctrl, &tci), 0);
    EXPECT_EQ(tagctrl, 0x02);
    EXPECT_EQ(tci, 0x0005);
    ASSERT_EQ(igmpONUSetMaxBW(3, -2), 0);
    EXPECT_EQ(igmp_get_max_bw(3), -2);
}

TEST_F(ThroughModule, SystemSettingsReadBack)
{
    ASSERT_EQ(igmp_set_igmp_flag(0), 0);
    EXPECT_EQ(igmp_get_igmp_flag(), 0);
    ASSERT_EQ(igmp_set_epon_mode(), 0);
    EXPECT_EQ(igmp_get_xpon_mode(), 2);
    ASSERT_EQ(igmpONUSetGponMode(), 0);
    EXPECT_EQ(igmp_get_xpon_mode(), 1);
    EXPECT_EQ(igmp_set_xpon_mode(3), -1); // the module takes 1 and 2 only
    EXPECT_EQ(igmp_get_xpon_mode(), 1);
    ASSERT_EQ(igmp_set_fwdmode(7), 0);
    EXPECT_EQ(igmp_get_fwdmode(), 7);
    ASSERT_EQ(igmp_set_xpon_groupNum(12), 0);
    EXPECT_EQ(igmp_get_xpon_groupNum(), 12);

    EXPECT_EQ(igmp_set_fastleave_ctc(1), 0);
    for (int port = 1; port <= 4; port++)
        EXPECT_EQ(igmp_get_fastleave(port), 1) << port;
    EXPECT_EQ(igmp_get_fastleave_ctc(), 1);
}

// ---- white lists and control-list rows -------------------------------------------

TEST_F(ThroughModule, DynamicRowsAddReadDeleteWithDensePositions)
{
    for (uint16_t key : {5, 0x8001, 7, 9}) {
        igmp_ctrl_row r = base_row(key);
        ASSERT_EQ(igmp_add_dyn_whitelist(1, &r), 0);
    }
    EXPECT_THAT(dyn_keys(1), ElementsAre(5, 0x8001, 7, 9));
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(2), 0);

    // Every field as added; bytes 0, 1, 58 and 59 stay the caller's.
    igmp_ctrl_row r;
    memset(&r, 0xEE, sizeof r);
    ASSERT_EQ(igmp_get_dyn_whitelist(1, 1, &r), 0);
    igmp_ctrl_row want = base_row(0x8001);
    want.row_part = want.reserved1 = 0xEE;
    want.reserved58[0] = want.reserved58[1] = 0xEE;
    EXPECT_EQ(memcmp(&r, &want, sizeof r), 0);

    // A delete closes the gap; a read past the end fails and writes nothing.
    ASSERT_EQ(igmp_del_dyn_whitelist(1, 0x8001), 0);
    EXPECT_THAT(dyn_keys(1), ElementsAre(5, 7, 9));
    EXPECT_EQ(igmp_del_dyn_whitelist(1, 0x8001), -1);
    memset(&r, 0x11, sizeof r);
    igmp_ctrl_row before = r;
    EXPECT_EQ(igmp_get_dyn_whitelist(1, 3, &r), -1);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);

    ASSERT_EQ(igmp_clear_dyn_whitelist(1), 0);
    EXPECT_EQ(igmp_get_dyn_whitelist_cnt(1), 0);
}

TEST_F(ThroughModule, AnAddUnderAStoredKeyReplacesItInPlace)
{
    for (uint16_t key : {5, 6, 7}) {
        igmp_ctrl_row r = base_row(key);
        ASSERT_EQ(igmp_add_dyn_whitelist(3, &r), 0);
    }
    igmp_ctrl_row again = base_row(6);
    again.attr_b = 0x4242;
    ASSERT_EQ(igmp_add_dyn_whitelist(3, &again), 0);
    EXPECT_THAT(dyn_keys(3), ElementsAre(5, 6, 7));
    EXPECT_EQ(stored_dyn(3, 6).attr_b, 0x4242);
}

TEST_F(ThroughModule, RowPartsMergeIntoTheStoredRow)
{
    // The row of key 5 on port 1, delivered in parts, step by step.
    igmp_ctrl_row rec = base_row(5);
    rec.preview_length = 30;
    rec.preview_repeat_time = 60;
    rec.preview_repeat_count = 3;
    rec.preview_reset_time = 120;
    ASSERT_EQ(igmp_set_dyctrlist(1, &rec), 0);
    igmp_ctrl_row s = stored_dyn(1, 5);
    EXPECT_EQ(field(s.src_addr), addr({192, 0, 2, 1}));
    EXPECT_EQ(s.preview_length, 0); // a base row's preview fields are not read

    const Addr src_prefix = addr({0x20, 0x01, 0x0d, 0xb8});
    igmp_ctrl_row part1{};
    part1.row_part = 1;
    part1.row_key = 5;
    memcpy(part1.src_addr, src_prefix.data(), 12);
    part1.preview_length = 30;
    part1.preview_repeat_time = 60;
    part1.preview_repeat_count = 3;
    part1.preview_reset_time = 120;
    ASSERT_EQ(igmp_set_dyctrlist(1, &part1), 0);
    s = stored_dyn(1, 5);
    EXPECT_EQ(field(s.src_addr), addr({0x20, 0x01, 0x0d, 0xb8}, {192, 0, 2, 1}));
    EXPECT_EQ(s.preview_reset_time, 120);

    igmp_ctrl_row part2{};
    part2.row_part = 2;
    part2.row_key = 5;
    const Addr dst_prefix = addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8});
    memcpy(part2.dst_start, dst_prefix.data(), 12);
    memcpy(part2.dst_end, dst_prefix.data(), 12);
    ASSERT_EQ(igmp_set_dyctrlist(1, &part2), 0);
    s = stored_dyn(1, 5);
    EXPECT_EQ(field(s.dst_start), addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8}, {233, 252, 0, 1}));
    EXPECT_EQ(field(s.dst_end), addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8}, {233, 252, 0, 9}));
    EXPECT_EQ(field(s.src_addr), addr({0x20, 0x01, 0x0d, 0xb8}, {192, 0, 2, 1}));

    // Zero prefixes take both back to IPv4 in head form.
    igmp_ctrl_row back1{};
    back1.row_part = 1;
    back1.row_key = 5;
    ASSERT_EQ(igmp_set_dyctrlist(1, &back1), 0);
    igmp_ctrl_row back2{};
    back2.row_part = 255; // every part above 1 is part 2
    back2.row_key = 5;
    ASSERT_EQ(igmp_set_dyctrlist(1, &back2), 0);
    s = stored_dyn(1, 5);
    EXPECT_EQ(field(s.src_addr), addr({192, 0, 2, 1}));
    EXPECT_EQ(field(s.dst_start), addr({233, 252, 0, 1}));
    EXPECT_EQ(field(s.dst_end), addr({233, 252, 0, 9}));
    EXPECT_EQ(s.preview_length, 0);
    EXPECT_THAT(dyn_keys(1), ElementsAre(5)); // one row per key all along

    // A part for a key that is not stored adds nothing.
    part1.row_key = 6;
    EXPECT_EQ(igmp_set_dyctrlist(1, &part1), -1);
    EXPECT_THAT(dyn_keys(1), ElementsAre(5));
}

TEST_F(ThroughModule, TableReadsDeliverWhatFitsTheBuffer)
{
    for (uint16_t key = 1; key <= 5; key++) {
        igmp_ctrl_row r = base_row(key);
        ASSERT_EQ(igmp_set_dyctrlist(2, &r), 0);
        ASSERT_EQ(igmp_set_staticlist(2, &r), 0);
    }
    std::vector<igmp_ctrl_row> rows(6);
    memset(rows.data(), 0x5A, rows.size() * sizeof rows[0]);
    int count = -1;
    ASSERT_EQ(igmp_get_dyctrlist(2, 3 * 72 + 71, &count, rows.data()), 0);
    EXPECT_EQ(count, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rows[i].row_key, i + 1);
        EXPECT_EQ(rows[i].attr_a, 0x8100 + i + 1);
        EXPECT_EQ(field(rows[i].dst_end), addr({233, 252, 0, 9}));
    }
    EXPECT_EQ(rows[3].row_key, 0x5A5A); // rows past the count are untouched

    memset(rows.data(), 0x5A, rows.size() * sizeof rows[0]);
    ASSERT_EQ(igmp_get_staticlist(2, 6 * 72, &count, rows.data()), 0);
    EXPECT_EQ(count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(rows[i].row_key, i + 1);
        EXPECT_EQ(rows[i].imputed_bw, 0x89ABCDEFu);
        EXPECT_EQ(field(rows[i].src_addr), addr({192, 0, 2, 1}));
        EXPECT_EQ(rows[i].preview_length, 0x5A5A); // a static row has no preview fields
    }

    // igmpONUGetDyList: a one-byte count and a 16-bit buffer size.
    uint8_t n8 = 0xEE;
    ASSERT_EQ(igmpONUGetDyList(2, 65536 + 144, &n8, rows.data()), 0);
    EXPECT_EQ(n8, 2);
    ASSERT_EQ(igmpONUDelStaticCtrList(2, 65536 + 3), 0);
    ASSERT_EQ(igmp_get_staticlist(2, 6 * 72, &count, rows.data()), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(rows[2].row_key, 4);
    ASSERT_EQ(igmpONUClearStaticCtrList(2), 0);
    EXPECT_EQ(igmp_get_sta_whitelist_cnt(2), 0);
}

TEST_F(ThroughModule, StaticEntriesCarryFullWords)
{
    const Addr s = addr({0x20, 0x01, 0x0d, 0xb8}, {1, 2, 3, 4}), d1 = addr({239, 1, 1, 1}),
               d2 = addr({239, 1, 1, 9});
    ASSERT_EQ(igmp_add_sta_whitelist(4, 0x12345678, 0xFFFF0001, 2, 3, 0xFEDCBA98, s.data(), d1.data(), d2.data()), 0);
    uint32_t key = 0, a = 0, b = 0, c = 0, bw = 0;
    Addr gs{}, g1{}, g2{};
    ASSERT_EQ(igmp_get_sta_whitelist(4, 0, &key, &a, &b, &c, &bw, gs.data(), g1.data(), g2.data()), 0);
    EXPECT_EQ(key, 0x12345678u);
    EXPECT_EQ(a, 0xFFFF0001u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(bw, 0xFEDCBA98u);
    EXPECT_EQ(gs, s);
    EXPECT_EQ(g1, d1);
    EXPECT_EQ(g2, d2);
    ASSERT_EQ(igmp_del_sta_whitelist(4, 0x12345678), 0);
    EXPECT_EQ(igmp_get_sta_whitelist(4, 0, &key, &a, &b, &c, &bw, gs.data(), g1.data(), g2.data()), -1);
}

// ---- VLAN tables -------------------------------------------------------------------

TEST_F(ThroughModule, PortVlanEntriesAndSwitchingPairs)
{
    ASSERT_EQ(igmp_add_portvlan(2, 10), 0);
    ASSERT_EQ(igmp_add_portvlan(2, 20), 0);
    ASSERT_EQ(igmp_set_portvlan_switchid(2, 20, 30), 0);
    ASSERT_EQ(igmp_set_portvlan_switchid(2, 40, 50), 0); // appends {40, 50}
    EXPECT_EQ(igmp_get_portvlan_cnt(2), 3);
    EXPECT_EQ(igmp_get_portvlan_cnt(1), 0);
    int vid = -1, sw = -1;
    ASSERT_EQ(igmp_get_portvlan_id(2, 1, &vid, &sw), 0);
    EXPECT_EQ(vid, 20);
    EXPECT_EQ(sw, 30);
    EXPECT_EQ(igmp_get_portvlan_switchcnt(2), 2);
    std::vector<std::pair<int, int>> pairs;
    for (int n : {0, 1, 2, -1}) {
        ASSERT_EQ(igmp_get_portvlan_switchid(2, n, &vid, &sw), 0);
        pairs.push_back({vid, sw});
    }
    EXPECT_THAT(pairs, ElementsAre(std::pair{20, 30}, std::pair{40, 50}, std::pair{40, 50}, std::pair{0, 0}));

    ASSERT_EQ(igmp_del_portvlan(2, 20), 0);
    ASSERT_EQ(igmp_get_portvlan_id(2, 1, &vid, &sw), 0);
    EXPECT_EQ(vid, 40);
    EXPECT_EQ(igmp_get_portvlan_id(2, 2, &vid, &sw), -1);
    ASSERT_EQ(igmp_set_portvlan_flag(2, 5), 0);
    EXPECT_EQ(igmp_ge_portvlan_flag(2), 5);
    EXPECT_EQ(igmp_ge_portvlan_flag(3), 0);
    ASSERT_EQ(igmp_clear_portvlan(2), 0);
    EXPECT_EQ(igmp_get_portvlan_cnt(2), 0);
}

TEST_F(ThroughModule, MulticastVlans)
{
    for (int vid : {100, 200, 300})
        ASSERT_EQ(igmp_add_mulvlan(vid), 0);
    ASSERT_EQ(igmp_add_mulvlan(200), 0); // stored already: nothing changes
    EXPECT_EQ(igmp_get_mulvlan_cnt(), 3);
    ASSERT_EQ(igmp_del_mulvlan(100), 0);
    EXPECT_EQ(igmp_get_mulvlan_cnt(), 2);
    EXPECT_EQ(igmp_get_mulvlan_id(0), 200);
    EXPECT_EQ(igmp_get_mulvlan_id(1), 300);
    ASSERT_EQ(igmp_set_mulvlan_flag(3, 1), 0);
    EXPECT_EQ(igmp_get_mulvlan_flag(3), 1);
    EXPECT_EQ(igmp_get_mulvlan_flag(4), 0);
    ASSERT_EQ(igmpONU_ClearMulVLan(), 0);
    EXPECT_EQ(igmp_get_mulvlan_cnt(), 0);
}

// ---- forwarding table and active group list ------------------------------------------

TEST_F(ThroughModule, ForwardingEntriesReadBackWithTheirAge)
{
    const Addr g1 = addr({239, 1, 2, 3}), g2 = addr({0xff, 0x0e}, {0, 0, 0, 7}), src = addr({10, 0, 0, 1});
    ASSERT_EQ(igmp_add_fwdentry(0x01020304, 0xA0B0C0D0, 65536 + 100, g1.data(), src.data()), 0);
    ASSERT_EQ(igmp_add_fwdentry(2, 3, 200, g2.data(), src.data()), 0);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 2);

    uint32_t ka = 0, kb = 0, vlan = 0, age = 99, extra = 99;
    Addr g{}, s{}, c;
    c.fill(0xEE);
    ASSERT_EQ(igmp_get_fwdentry(0, &ka, &kb, &vlan, g.data(), s.data(), c.data(), &age), 0);
    EXPECT_EQ(ka, 0x01020304u);
    EXPECT_EQ(kb, 0xA0B0C0D0u);
    EXPECT_EQ(vlan, 65536u + 100);
    EXPECT_EQ(g, g1);
    EXPECT_EQ(s, src);
    EXPECT_EQ(c, Addr{}); // an added entry has no client
    EXPECT_LE(age, 2u);   // joined now, on the clock of /proc/uptime
    ASSERT_EQ(igmp_get_fwdentry_ext(1, &ka, &kb, &vlan, g.data(), s.data(), &extra), 0);
    EXPECT_EQ(g, g2);
    EXPECT_EQ(extra, 0u);

    ASSERT_EQ(igmp_del_fwdentry(0x01020304, 0xA0B0C0D0, 65536 + 100, g1.data(), src.data()), 0);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 1);
    ASSERT_EQ(igmp_get_fwdentry(0, &ka, &kb, &vlan, g.data(), s.data(), c.data(), &age), 0);
    EXPECT_EQ(ka, 2u);
    EXPECT_EQ(igmp_get_fwdentry(1, &ka, &kb, &vlan, g.data(), s.data(), c.data(), &age), -1);
    ASSERT_EQ(igmp_clear_fwdentry(), 0);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 0);
}

TEST_F(ThroughModule, ActiveGroupListInBothForms)
{
    ASSERT_EQ(control("join --port 1 --vlan 100 --group 239.1.2.3 --client 192.168.1.10 --ago 3"), 0);
    ASSERT_EQ(control("join --port 2 --vlan 200 --group ff0e::db8:1 --source 2001:db8::1 --client 2001:db8::10"), 0);

    std::vector<uint8_t> buf(3 * 60, 0xA5);
    uint8_t n = 0;
    ASSERT_EQ(igmpONUGetActiveGroupList(0, 0, 2, 0, &n, buf.data()), 0);
    ASSERT_EQ(n, 2);
    igmp_active_group r[2];
    memcpy(r, buf.data(), sizeof r);
    EXPECT_EQ(field(r[0].group_addr), addr({}, {239, 1, 2, 3})); // IPv4 form: tail
    EXPECT_EQ(field(r[0].client_addr), addr({}, {192, 168, 1, 10}));
    EXPECT_EQ(r[0].vlan_id, 100);
    EXPECT_GE(r[0].since_join, 3u);
    EXPECT_LE(r[0].since_join, 5u);
    EXPECT_EQ(r[0].actual_bw, 0u);
    EXPECT_THAT(std::vector<uint8_t>(buf.begin() + 120, buf.end()), testing::Each(0xA5));

    ASSERT_EQ(igmpONUGetActiveGroupList(0, 1, 2, 0, &n, buf.data()), 0);
    memcpy(r, buf.data(), sizeof r);
    EXPECT_EQ(field(r[0].group_addr), addr({239, 1, 2, 3})); // IPv6 form: as stored
    EXPECT_EQ(field(r[1].group_addr), addr({0xff, 0x0e}, {0x0d, 0xb8, 0, 1}));
    EXPECT_EQ(field(r[1].source_addr), addr({0x20, 0x01, 0x0d, 0xb8}, {0, 1}));
    EXPECT_EQ(field(r[1].client_addr), addr({0x20, 0x01, 0x0d, 0xb8}, {0, 0x10}));
    EXPECT_LE(r[1].since_join, 2u);
    EXPECT_EQ(r[1].vlan_id, 200);
}

} // namespace
