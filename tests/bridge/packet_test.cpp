// SPDX-License-Identifier: MIT
// The agent's parser over a table of crafted frames: each kind of IGMP and
// MLD message, the faults that drop a report, tags, and what each v3 and
// MLDv2 record type means for the group.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "crafted.h"
#include "packet.h"

namespace {

using namespace crafted;
using namespace xpon_bridge;
using xpon_bridge::fault;
using xpon_bridge::message;

bytes g4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {a, b, c, d};
}

struct frame_case {
    const char* name;
    bytes frame;
    message kind;
    fault drop;
    bytes group; // v1, v2, MLDv1; empty: not checked
    int vlan;    // -1: untagged
};

options with(void (*f)(options&))
{
    options o;
    f(o);
    return o;
}

std::vector<frame_case> cases()
{
    const auto g = std::initializer_list<uint8_t>{239, 1, 2, 3};
    return {
        {"v1 report", igmp(igmp12(0x12, g), g, with([](options& o) { o.router_alert = false; })),
         message::v1_report, fault::none, g4(239, 1, 2, 3), -1},
        {"v2 report", igmp(igmp12(0x16, g), g), message::v2_report, fault::none, g4(239, 1, 2, 3), -1},
        {"v2 leave", igmp(igmp12(0x17, g), {224, 0, 0, 2}), message::v2_leave, fault::none,
         g4(239, 1, 2, 3), -1},
        {"v3 report", igmp(v3({{change_to_exclude, g4(239, 1, 2, 3), {}}}), {224, 0, 0, 22}),
         message::v3_report, fault::none, {}, -1},
        {"query passes unchecked", igmp(igmp12(0x11, {0, 0, 0, 0}), {224, 0, 0, 1},
                                        with([](options& o) { o.ttl = 64; })),
         message::query, fault::none, {}, -1},
        {"v2 without router alert", igmp(igmp12(0x16, g), g, with([](options& o) { o.router_alert = false; })),
         message::v2_report, fault::no_router_alert, {}, -1},
        {"v3 without router alert",
         igmp(v3({{change_to_exclude, g4(239, 1, 2, 3), {}}}), {224, 0, 0, 22},
              with([](options& o) { o.router_alert = false; })),
         message::v3_report, fault::no_router_alert, {}, -1},
        {"v2 with ttl 2", igmp(igmp12(0x16, g), g, with([](options& o) { o.ttl = 2; })),
         message::v2_report, fault::bad_ttl, {}, -1},
        {"v2 with ttl 0", igmp(igmp12(0x16, g), g, with([](options& o) { o.ttl = 0; })),
         message::v2_report, fault::bad_ttl, {}, -1},
        {"v2 whose router alert runs past the options", [&] {
             // A no-operation, then the Router Alert's four bytes from the
             // options' second: its last one past them.
             bytes f = igmp(igmp12(0x16, g), g);
             uint8_t* ip = f.data() + 14;
             const uint8_t opt[4] = {0x01, 0x94, 0x04, 0x00};
             memcpy(ip + 20, opt, 4);
             ip[10] = ip[11] = 0;
             uint16_t sum = xpon_bridge::inet_checksum(ip, 24, 0);
             ip[10] = static_cast<uint8_t>(sum >> 8), ip[11] = static_cast<uint8_t>(sum);
             return f;
         }(),
         message::v2_report, fault::no_router_alert, {}, -1},
        {"v1 with ttl 64", igmp(igmp12(0x12, g), g, with([](options& o) { o.ttl = 64; o.router_alert = false; })),
         message::v1_report, fault::bad_ttl, {}, -1},
        {"v2 bad igmp checksum", igmp(igmp12(0x16, g), g, with([](options& o) { o.spoil_checksum = true; })),
         message::v2_report, fault::bad_checksum, {}, -1},
        {"v2 bad ip checksum", igmp(igmp12(0x16, g), g, with([](options& o) { o.spoil_ip_checksum = true; })),
         message::v2_report, fault::bad_checksum, {}, -1},
        {"v2 fragment", igmp(igmp12(0x16, g), g, with([](options& o) { o.frag = 0x2000; })),
         message::v2_report, fault::malformed, {}, -1},
        {"v2 unicast group", igmp(igmp12(0x16, {10, 0, 0, 1}), g), message::v2_report, fault::malformed, {}, -1},
        {"v2 cut short", igmp(igmp12(0x16, g), g, with([](options& o) { o.cut = 1; })),
         message::v2_report, fault::truncated, {}, -1},
        {"v3 record past the end",
         igmp([] {
             bytes m = v3({{mode_is_include, g4(239, 1, 2, 3), {g4(10, 0, 0, 9)}}});
             m[8 + 3] = 2; // two sources claimed, one there
             return m;
         }(), {224, 0, 0, 22}),
         message::v3_report, fault::truncated, {}, -1},
        {"v3 with more records claimed than there are",
         igmp([] {
             bytes m = v3({{change_to_exclude, g4(239, 1, 2, 3), {}}});
             m[7] = 2;
             return m;
         }(), {224, 0, 0, 22}),
         message::v3_report, fault::truncated, {}, -1},
        {"v3 record of a unicast group",
         igmp(v3({{change_to_exclude, g4(10, 1, 2, 3), {}}}), {224, 0, 0, 22}), message::v3_report,
         fault::malformed, {}, -1},
        {"tagged v2 report", igmp(igmp12(0x16, g), g, with([](options& o) { o.vlan = 0x2064; })),
         message::v2_report, fault::none, g4(239, 1, 2, 3), 100},
        {"mldv1 report", mld(mld1(131, ff(0x0e, 7)), ff(0x0e, 7)), message::mld1_report, fault::none,
         ff(0x0e, 7), -1},
        {"mldv1 done", mld(mld1(132, ff(0x0e, 7)), ff(0x02, 2)), message::mld1_done, fault::none,
         ff(0x0e, 7), -1},
        {"mldv2 report", mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16)),
         message::mld2_report, fault::none, {}, -1},
        {"mld query", mld(mld1(130, bytes(16, 0)), ff(0x02, 1), with([](options& o) { o.ttl = 255; })),
         message::query, fault::none, {}, -1},
        {"mldv2 hop limit 255",
         mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16), with([](options& o) { o.ttl = 255; })),
         message::mld2_report, fault::bad_ttl, {}, -1},
        {"mldv2 without router alert",
         mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16),
             with([](options& o) { o.router_alert = false; })),
         message::mld2_report, fault::no_router_alert, {}, -1},
        {"mldv1 bad checksum", mld(mld1(131, ff(0x0e, 7)), ff(0x0e, 7), with([](options& o) { o.spoil_checksum = true; })),
         message::mld1_report, fault::bad_checksum, {}, -1},
        {"mldv1 cut short", mld(mld1(131, ff(0x0e, 7)), ff(0x0e, 7), with([](options& o) { o.cut = 3; })),
         message::mld1_report, fault::truncated, {}, -1},
        // Reports and dones come from a link-local address, or from ::
        // while the host has none (RFC 3810 5.2.13).
        {"mldv2 report from a global address",
         mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16), with([](options& o) { o.global_source = true; })),
         message::mld2_report, fault::malformed, {}, -1},
        {"mldv1 done from a global address",
         mld(mld1(132, ff(0x0e, 7)), ff(0x02, 2), with([](options& o) { o.global_source = true; })),
         message::mld1_done, fault::malformed, {}, -1},
        {"mldv1 report from ::",
         mld(mld1(131, ff(0x02, 7)), ff(0x02, 7), with([](options& o) { o.unspecified_source = true; })),
         message::mld1_report, fault::none, ff(0x02, 7), -1},
        {"mldv2 report from ::",
         mld(mld2({{change_to_exclude, ff(0x02, 7), {}}}), ff(0x02, 0x16), with([](options& o) { o.unspecified_source = true; })),
         message::mld2_report, fault::none, {}, -1},
        {"mldv2 record of a unicast group",
         mld(mld2({{change_to_exclude, bytes(16, 0x20), {}}}), ff(0x02, 0x16)), message::mld2_report,
         fault::malformed, {}, -1},
        {"tagged mldv2 report",
         mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16), with([](options& o) { o.vlan = 7; })),
         message::mld2_report, fault::none, {}, 7},
        {"neighbour solicitation", mld(mld1(135, ff(0x02, 1)), ff(0x02, 1), with([](options& o) { o.ttl = 255; })),
         message::other, fault::none, {}, -1},
    };
}

TEST(BridgePacket, TableOfCraftedFrames)
{
    for (const frame_case& c : cases()) {
        SCOPED_TRACE(c.name);
        xpon_bridge::frame f = xpon_bridge::parse_frame(c.frame.data(), c.frame.size(), -1);
        EXPECT_EQ(static_cast<int>(f.kind), static_cast<int>(c.kind));
        EXPECT_EQ(std::string(xpon_bridge::fault_name(f.drop)), xpon_bridge::fault_name(c.drop));
        if (!c.group.empty()) {
            bytes want = c.group;
            want.resize(16, 0);
            EXPECT_EQ(bytes(f.group, f.group + 16), want);
        }
        EXPECT_EQ(f.tagged, c.vlan >= 0);
        if (c.vlan >= 0) {
            EXPECT_EQ(f.vlan, c.vlan);
        }
    }
}

TEST(BridgePacket, EveryShorterFrameIsTruncatedOrNotOurs)
{
    for (const frame_case& c : cases()) {
        if (c.drop != fault::none || c.kind == message::other || c.kind == message::query)
            continue;
        SCOPED_TRACE(c.name);
        for (size_t len = 0; len < c.frame.size(); len++) {
            bytes cut(c.frame.begin(), c.frame.begin() + static_cast<long>(len));
            xpon_bridge::frame f = xpon_bridge::parse_frame(cut.data(), cut.size(), -1);
            EXPECT_TRUE(f.kind == message::other || f.drop != fault::none) << len;
        }
    }
}

// What a query says: version, QRV, max response time (ms), QQIC's interval
// (s), group; and the queries that are no good.
TEST(BridgePacket, Queries)
{
    const bytes general(16, 0);
    struct {
        const char* name;
        bytes frame;
        fault drop;
        uint8_t version, qrv;
        uint32_t max_resp_ms, qqi;
        bytes group;
    } const table[] = {
        {"IGMPv1", igmp(igmp_query(0, {0, 0, 0, 0}), {224, 0, 0, 1}), fault::none, 1, 0, 0, 0, {}},
        {"IGMPv2", igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1}), fault::none, 2, 0, 10000, 0, {}},
        {"IGMPv2 group-specific", igmp(igmp_query(10, {239, 1, 2, 3}), {239, 1, 2, 3}), fault::none, 2, 0, 1000, 0,
         g4(239, 1, 2, 3)},
        {"IGMPv3 exact codes", igmp(igmp_query(100, {0, 0, 0, 0}, 3, 125), {224, 0, 0, 1}), fault::none, 3, 3,
         10000, 125, {}},
        // 0x8a: (0x0a | 0x10) << 3 tenths; 0x90: 0x10 << 4 seconds.
        {"IGMPv3 exponential codes", igmp(igmp_query(0x8a, {239, 1, 2, 3}, 0x0f, 0x90), {239, 1, 2, 3}),
         fault::none, 3, 7, 20800, 256, g4(239, 1, 2, 3)},
        {"IGMP query of 10 bytes", igmp(bytes{0x11, 10, 0, 0, 0, 0, 0, 0, 0, 0}, {224, 0, 0, 1}), fault::malformed,
         0, 0, 0, 0, {}},
        {"IGMP query for a unicast group", igmp(igmp_query(10, {10, 1, 2, 3}), {224, 0, 0, 1}), fault::malformed, 0,
         0, 0, 0, {}},
        {"IGMP query with a bad checksum",
         igmp(igmp_query(10, {0, 0, 0, 0}), {224, 0, 0, 1}, with([](options& o) { o.spoil_checksum = true; })),
         fault::bad_checksum, 0, 0, 0, 0, {}},
        {"MLDv1", mld(mld_query(1000, general), ff(0x02, 1)), fault::none, 1, 0, 1000, 0, {}},
        // MLDv1's delay is linear over its 16 bits (RFC 2710 3.4).
        {"MLDv1 past 32.767 s", mld(mld_query(40000, general), ff(0x02, 1)), fault::none, 1, 0, 40000, 0, {}},
        {"MLDv2", mld(mld_query(10000, general, 2, 125), ff(0x02, 1)), fault::none, 2, 2, 10000, 125, {}},
        // 0x8123: (0x123 | 0x1000) << 3 milliseconds.
        {"MLDv2 exponential code", mld(mld_query(0x8123, ff(0x0e, 7), 0, 20), ff(0x0e, 7)), fault::none, 2, 0,
         35096, 20, ff(0x0e, 7)},
        {"MLDv2 query from a global address",
         mld(mld_query(1000, general, 2, 125), ff(0x02, 1), with([](options& o) { o.global_source = true; })),
         fault::malformed, 0, 0, 0, 0, {}},
        {"MLD query of 26 bytes", mld([] { bytes m = mld_query(1000, bytes(16, 0)); m.resize(26); return m; }(),
                                      ff(0x02, 1)),
         fault::malformed, 0, 0, 0, 0, {}},
        {"MLD query with a bad checksum",
         mld(mld_query(1000, general), ff(0x02, 1), with([](options& o) { o.spoil_checksum = true; })),
         fault::bad_checksum, 0, 0, 0, 0, {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        xpon_bridge::frame f = xpon_bridge::parse_frame(c.frame.data(), c.frame.size(), -1);
        EXPECT_EQ(f.kind, message::query);
        EXPECT_EQ(std::string(xpon_bridge::fault_name(f.drop)), xpon_bridge::fault_name(c.drop));
        if (c.drop != fault::none)
            continue;
        EXPECT_EQ(f.version, c.version);
        EXPECT_EQ(f.qrv, c.qrv);
        EXPECT_EQ(f.max_resp_ms, c.max_resp_ms);
        EXPECT_EQ(f.qqi, c.qqi);
        bytes want = c.group;
        want.resize(16, 0);
        EXPECT_EQ(bytes(f.group, f.group + 16), want);
    }
}

// The agent's own reports parse as good reports or leaves of the group,
// from the source given, to the address of their kind.
// The agent's queries, built and read back: each version's length and
// fields, the time codes of IGMPv3 and MLDv2 (the largest time not above
// the one asked), IGMPv2's tenths up to 25.5 s and MLDv1's milliseconds up
// to 65.535 s, a QRV above 7 sent as 0, an IGMPv2 query never with the
// IGMPv1 form's zero response time.
TEST(BridgePacket, TheAgentsQueries)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    struct q_case {
        const char* name;
        bool ipv6;
        uint8_t version;
        bool specific;
        uint32_t max_resp_ms, qrv, qqi;
        size_t len;               // of the IGMP or MLD message
        uint8_t got_version;      // as read back
        uint32_t got_resp_ms, got_qrv, got_qqi;
    } cases[] = {
        {"IGMPv1", false, 1, true, 10000, 2, 125, 8, 1, 0, 0, 0},
        {"IGMPv2", false, 2, true, 10000, 2, 125, 8, 2, 10000, 0, 0},
        {"IGMPv2 past 25.5 s", false, 2, false, 30000, 2, 125, 8, 2, 25500, 0, 0},
        {"IGMPv2 with no response time", false, 2, true, 0, 2, 125, 8, 2, 100, 0, 0},
        {"IGMPv3", false, 3, true, 10000, 2, 125, 12, 3, 10000, 2, 125},
        {"IGMPv3 time codes", false, 3, false, 30000, 7, 300, 12, 3, 28800, 7, 288},
        {"IGMPv3 QRV 8", false, 3, false, 1000, 8, 60, 12, 3, 1000, 0, 60},
        {"MLDv2", true, 2, true, 10000, 3, 125, 28, 2, 10000, 3, 125},
        {"MLDv1", true, 1, true, 10000, 3, 125, 24, 1, 10000, 0, 0},
        {"MLDv1 past 65.535 s", true, 1, false, 70000, 2, 125, 24, 1, 65535, 0, 0},
        {"MLDv2 time code", true, 2, false, 60001, 2, 125, 28, 2, 60000, 2, 125},
    };
    for (const q_case& c : cases) {
        SCOPED_TRACE(c.name);
        query_fields q;
        memset(&q, 0, sizeof q);
        q.ipv6 = c.ipv6;
        q.version = c.version;
        if (c.specific) {
            bytes g = c.ipv6 ? ff(0x0e, 5) : bytes{239, 1, 2, 3};
            memcpy(q.group, g.data(), g.size());
        }
        if (c.ipv6)
            q.source[0] = 0xfe, q.source[1] = 0x80, q.source[15] = 1;
        else
            q.source[0] = 10, q.source[3] = 1;
        q.max_resp_ms = c.max_resp_ms;
        q.qrv = static_cast<uint8_t>(c.qrv);
        q.qqi_s = c.qqi;
        uint8_t out[128];
        size_t len = build_query(out, mac, q);
        frame f = parse_frame(out, len, -1);
        ASSERT_EQ(f.kind, message::query);
        ASSERT_EQ(f.drop, fault::none);
        EXPECT_EQ(len, 14 + (c.ipv6 ? 48 : 24) + c.len);
        EXPECT_EQ(f.version, c.got_version);
        EXPECT_EQ(f.max_resp_ms, c.got_resp_ms);
        EXPECT_EQ(f.qrv, c.got_qrv);
        EXPECT_EQ(f.qqi, c.got_qqi);
        // An IGMPv1 query is general, to all hosts; the others keep their
        // group, and go to it.
        bool general = !c.specific || (c.version == 1 && !c.ipv6);
        uint8_t all[16] = {224, 0, 0, 1};
        if (c.ipv6)
            memcpy(all, ff(0x02, 1).data(), 16);
        const uint8_t zero[16] = {};
        EXPECT_EQ(memcmp(f.group, general ? zero : q.group, 16), 0);
        EXPECT_EQ(memcmp(f.dest, general ? all : q.group, 16), 0);
    }
    // The time codes: exact below 128 (and 32768), the largest not above beyond.
    EXPECT_EQ(encode_time_code(127, 8), 127u);
    EXPECT_EQ(decode_time_code(encode_time_code(128, 8), 8), 128u);
    for (uint32_t v : {129u, 1000u, 31743u, 31744u})
        EXPECT_LE(decode_time_code(encode_time_code(v, 8), 8), v) << v;
    EXPECT_EQ(decode_time_code(encode_time_code(31744, 8), 8), 31744u);
    EXPECT_EQ(encode_time_code(UINT32_MAX, 8), 255u);
    EXPECT_EQ(decode_time_code(encode_time_code(8387584, 16), 16), 8387584u);
}

// The time codes of RFC 3376 4.1.1 and 4.1.7 (8 bits: maximum response in
// tenths, QQIC in seconds) and RFC 3810 5.1.3 (16 bits: maximum response
// in milliseconds; QQIC 8 bits as IGMPv3's): exact below 128 (32768), then
// (mant | 0x10) << (exp + 3) (0x1000 for 16 bits).  A value between two
// codes goes out as the lower, one beyond the last as the last.
TEST(BridgePacket, TimeCodesAsTheRfcsGiveThem)
{
    struct {
        unsigned bits;
        uint32_t value, code, back;
    } const table[] = {
        {8, 0, 0, 0},
        {8, 100, 100, 100},          // IGMPv3's default 10 s
        {8, 127, 127, 127},
        {8, 128, 0x80, 128},         // exp 0, mant 0
        {8, 129, 0x80, 128},
        {8, 136, 0x81, 136},         // mant 1
        {8, 255, 0x8f, 248},
        {8, 256, 0x90, 256},         // exp 1
        {8, 1000, 0xaf, 992},        // (15 | 16) << 5
        {8, 3600, 0xcc, 3584},       // a QQIC of an hour: (12 | 16) << 7
        {8, 31744, 0xff, 31744},     // the largest: (15 | 16) << 10
        {8, 40000, 0xff, 31744},
        {8, UINT32_MAX, 0xff, 31744},
        {16, 10000, 10000, 10000},   // MLDv2's default 10 s
        {16, 32767, 32767, 32767},
        {16, 32768, 0x8000, 32768},
        {16, 32776, 0x8001, 32776},
        {16, 65536, 0x9000, 65536},  // exp 1
        {16, 8387584, 0xffff, 8387584}, // (0xfff | 0x1000) << 10
        {16, UINT32_MAX, 0xffff, 8387584},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.value));
        uint32_t code = encode_time_code(c.value, c.bits);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(decode_time_code(code, c.bits), c.back);
    }
}

TEST(BridgePacket, TheAgentsOwnReports)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    const uint8_t none[16] = {};
    const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    const bytes g = g4(239, 1, 2, 3);
    const bytes g6 = ff(0x0e, 7);
    using xpon_bridge::change;
    struct {
        bool ipv6;
        uint8_t version, type;
        message kind;
        bytes dst;
        change what;
    } const table[] = {
        {false, 2, change_to_include, message::v2_leave, g4(224, 0, 0, 2), change::leave},
        {false, 3, change_to_include, message::v3_report, g4(224, 0, 0, 22), change::leave},
        {true, 1, change_to_include, message::mld1_done, ff(0x02, 2), change::leave},
        {true, 2, change_to_include, message::mld2_report, ff(0x02, 0x16), change::leave},
        {false, 1, change_to_exclude, message::v1_report, g, change::join},
        {false, 2, mode_is_exclude, message::v2_report, g, change::join},
        {false, 3, change_to_exclude, message::v3_report, g4(224, 0, 0, 22), change::join},
        {false, 3, mode_is_exclude, message::v3_report, g4(224, 0, 0, 22), change::join},
        {true, 1, change_to_exclude, message::mld1_report, g6, change::join},
        {true, 2, mode_is_exclude, message::mld2_report, ff(0x02, 0x16), change::join},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << (c.ipv6 ? "MLDv" : "IGMPv") << int(c.version) << " type "
                                        << int(c.type));
        uint8_t group[16] = {};
        memcpy(group, c.ipv6 ? g6.data() : g.data(), c.ipv6 ? 16 : 4);
        uint8_t out[96];
        size_t len = xpon_bridge::build_report(out, mac, c.ipv6 ? ll : none, group, c.ipv6, c.version, c.type);
        ASSERT_GT(len, 0u);
        xpon_bridge::frame f = xpon_bridge::parse_frame(out, len, -1);
        EXPECT_EQ(f.kind, c.kind);
        ASSERT_EQ(f.drop, fault::none);
        EXPECT_EQ(bytes(f.src_mac, f.src_mac + 6), bytes(mac, mac + 6));
        EXPECT_EQ(bytes(f.source, f.source + 16), bytes(c.ipv6 ? ll : none, (c.ipv6 ? ll : none) + 16));
        bytes dst = c.dst;
        dst.resize(16, 0);
        EXPECT_EQ(bytes(f.dest, f.dest + 16), dst);
        // The Ethernet destination is the group address's.
        EXPECT_EQ(out[0], c.ipv6 ? 0x33 : 0x01);
        EXPECT_EQ(out[5], dst[c.ipv6 ? 15 : 3]);
        if (f.n_records == 0) {
            EXPECT_EQ(bytes(f.group, f.group + 16), bytes(group, group + 16));
            continue;
        }
        ASSERT_EQ(f.n_records, 1);
        xpon_bridge::record_cursor at;
        xpon_bridge::group_record r;
        ASSERT_TRUE(xpon_bridge::next_record(f, at, &r));
        EXPECT_EQ(bytes(r.group, r.group + 16), bytes(group, group + 16));
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(xpon_bridge::meaning_of(r).what, c.what);
    }
    uint8_t out[96];
    EXPECT_EQ(xpon_bridge::build_report(out, mac, none, none, false, 1, change_to_include), 0u); // IGMPv1 has no leave
}

TEST(BridgePacket, TagFromTheTapsAuxiliaryData)
{
    bytes b = igmp(igmp12(0x16, {239, 1, 2, 3}), {239, 1, 2, 3});
    xpon_bridge::frame f = xpon_bridge::parse_frame(b.data(), b.size(), 0x1fff & 300);
    EXPECT_TRUE(f.tagged);
    EXPECT_EQ(f.vlan, 300);
    EXPECT_EQ(f.drop, fault::none);
}

TEST(BridgePacket, RecordsAndWhatTheyMean)
{
    using xpon_bridge::change;
    struct {
        uint8_t type;
        size_t n_sources;
        change what;
        bool any_source;
    } const table[] = {
        {mode_is_include, 0, change::leave, false},  {mode_is_include, 2, change::join, false},
        {change_to_include, 0, change::leave, false}, {change_to_include, 1, change::join, false},
        {mode_is_exclude, 0, change::join, true},    {mode_is_exclude, 1, change::join, true},
        {change_to_exclude, 0, change::join, true},  {change_to_exclude, 2, change::join, true},
        {allow_new_sources, 0, change::none, false}, {allow_new_sources, 1, change::join, false},
        {block_old_sources, 1, change::none, false}, {9, 0, change::none, false},
    };
    for (auto& t : table) {
        SCOPED_TRACE(testing::Message() << "type " << int(t.type) << " sources " << t.n_sources);
        std::vector<bytes> src;
        for (size_t i = 0; i < t.n_sources; i++)
            src.push_back(g4(10, 0, 0, static_cast<uint8_t>(i + 1)));
        // Two records, the first with auxiliary data, to see the walk step over it.
        bytes b = igmp(v3({{t.type, g4(239, 9, 9, 9), src, 1}, {change_to_include, g4(239, 8, 8, 8), {}}}),
                       {224, 0, 0, 22});
        xpon_bridge::frame f = xpon_bridge::parse_frame(b.data(), b.size(), -1);
        ASSERT_EQ(f.drop, fault::none);
        ASSERT_EQ(f.n_records, 2);
        xpon_bridge::record_cursor off;
        xpon_bridge::group_record r;
        ASSERT_TRUE(xpon_bridge::next_record(f, off, &r));
        EXPECT_EQ(r.group[0], 239);
        EXPECT_EQ(r.group[1], 9);
        ASSERT_EQ(r.n_sources, t.n_sources);
        for (uint16_t i = 0; i < r.n_sources; i++) {
            uint8_t s[16];
            xpon_bridge::record_source(f, r, i, s);
            EXPECT_EQ(bytes(s, s + 16), [&] { bytes w = src[i]; w.resize(16, 0); return w; }());
        }
        xpon_bridge::record_meaning mm = xpon_bridge::meaning_of(r);
        EXPECT_EQ(mm.what, t.what);
        EXPECT_EQ(mm.any_source, t.any_source);
        ASSERT_TRUE(xpon_bridge::next_record(f, off, &r));
        EXPECT_EQ(r.group[1], 8);
        EXPECT_EQ(xpon_bridge::meaning_of(r).what, change::leave);
        EXPECT_FALSE(xpon_bridge::next_record(f, off, &r));
    }
}

TEST(BridgePacket, TheClaimedCountBoundsTheWalk)
{
    // One record's bytes behind a header that claims none: nothing to walk.
    bytes m = mld2({{change_to_exclude, ff(0x0e, 7), {}}});
    m[7] = 0;
    bytes b = mld(m, ff(0x02, 0x16));
    xpon_bridge::frame f = xpon_bridge::parse_frame(b.data(), b.size(), -1);
    ASSERT_EQ(f.drop, fault::none);
    xpon_bridge::record_cursor at;
    xpon_bridge::group_record r;
    EXPECT_FALSE(xpon_bridge::next_record(f, at, &r));
}

TEST(BridgePacket, MldRecordSourcesAreSixteenBytes)
{
    bytes s1 = ff(0, 0);
    s1[0] = 0x20, s1[1] = 0x01, s1[15] = 5;
    bytes b = mld(mld2({{mode_is_include, ff(0x0e, 7), {s1}}}), ff(0x02, 0x16));
    xpon_bridge::frame f = xpon_bridge::parse_frame(b.data(), b.size(), -1);
    ASSERT_EQ(f.drop, fault::none);
    xpon_bridge::record_cursor off;
    xpon_bridge::group_record r;
    ASSERT_TRUE(xpon_bridge::next_record(f, off, &r));
    uint8_t s[16];
    xpon_bridge::record_source(f, r, 0, s);
    EXPECT_EQ(bytes(s, s + 16), s1);
    EXPECT_EQ(bytes(r.group, r.group + 16), ff(0x0e, 7));
}

TEST(BridgePacket, LinkLocalGroups)
{
    const uint8_t mdns[16] = {224, 0, 0, 251};
    const uint8_t routed[16] = {224, 0, 1, 1};
    uint8_t sol[16] = {0xff, 0x02};
    sol[11] = 1, sol[12] = 0xff;
    uint8_t site[16] = {0xff, 0x05};
    EXPECT_TRUE(xpon_bridge::is_link_local_group(mdns, false));
    EXPECT_FALSE(xpon_bridge::is_link_local_group(routed, false));
    EXPECT_TRUE(xpon_bridge::is_link_local_group(sol, true));
    EXPECT_FALSE(xpon_bridge::is_link_local_group(site, true));
}

} // namespace
