// SPDX-License-Identifier: MIT
// Membership messages parsed in place: every length is checked against the
// frame before it is used, and a report is good only when its checksums,
// its TTL or hop limit and its Router Alert are what the RFCs ask of it.
#include "packet.h"

#include <string.h>

namespace xpon_bridge {
namespace {

constexpr uint16_t eth_ipv4 = 0x0800;
constexpr uint16_t eth_ipv6 = 0x86dd;
constexpr uint16_t eth_ctag = 0x8100;
constexpr uint16_t eth_stag = 0x88a8;
constexpr uint8_t proto_igmp = 2;
constexpr uint8_t proto_icmpv6 = 58;

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

frame fail(frame f, fault why)
{
    f.drop = why;
    return f;
}

// The IPv4 header's options hold a Router Alert (RFC 2113).
bool ipv4_router_alert(const uint8_t* opt, size_t len)
{
    size_t i = 0;
    while (i < len) {
        uint8_t type = opt[i];
        if (type == 0) // end of options
            return false;
        if (type == 1) { // no operation
            i++;
            continue;
        }
        if (i + 1 >= len || opt[i + 1] < 2 || i + opt[i + 1] > len)
            return false;
        if (type == 0x94 && opt[i + 1] == 4)
            return true;
        i += opt[i + 1];
    }
    return false;
}

// A hop-by-hop header's options hold an MLD Router Alert (RFC 2711, value 0).
bool ipv6_router_alert(const uint8_t* opt, size_t len)
{
    size_t i = 0;
    while (i < len) {
        uint8_t type = opt[i];
        if (type == 0) { // Pad1
            i++;
            continue;
        }
        if (i + 1 >= len || i + 2 + opt[i + 1] > len)
            return false;
        if (type == 5 && opt[i + 1] == 2 && be16(opt + i + 2) == 0)
            return true;
        i += 2 + static_cast<size_t>(opt[i + 1]);
    }
    return false;
}

bool ipv4_multicast(const uint8_t* a)
{
    return (a[0] & 0xf0) == 0xe0;
}

// What a query says: its group (zero or a multicast one), version, QRV, max
// response time and query interval; len is the message's.
void read_query(frame& f, const uint8_t* q, size_t len)
{
    const size_t v3 = f.ipv6 ? 28 : 12, old = f.ipv6 ? 24 : 8;
    const size_t alen = f.ipv6 ? 16 : 4;
    static const uint8_t zero[16] = {};
    const uint8_t* g = q + (f.ipv6 ? 8 : 4);
    if ((len != old && len < v3) || (memcmp(g, zero, alen) != 0 && (f.ipv6 ? g[0] != 0xff : !ipv4_multicast(g)))) {
        f.drop = fault::malformed;
        return;
    }
    memcpy(f.group, g, alen);
    if (len >= v3) {
        f.version = f.ipv6 ? 2 : 3;
        f.qrv = q[old] & 7;
        f.qqi = decode_time_code(q[old + 1], 8);
    } else {
        // IGMPv1 says so with a max response code of 0 (RFC 2236 4).
        f.version = f.ipv6 || q[1] ? static_cast<uint8_t>(f.ipv6 ? 1 : 2) : 1;
    }
    // MLD's in milliseconds, IGMP's in tenths of a second; linear in IGMPv2
    // and MLDv1, a time code in IGMPv3 and MLDv2.
    uint32_t code = f.ipv6 ? be16(q + 4) : q[1];
    if (len >= v3)
        code = decode_time_code(code, f.ipv6 ? 16 : 8);
    f.max_resp_ms = f.ipv6 ? code : code * 100;
}

// The records of a v3 or MLDv2 report fill exactly what follows its header.
fault check_records(const uint8_t* p, size_t len, uint16_t n, size_t alen)
{
    size_t off = 0;
    for (uint16_t i = 0; i < n; i++) {
        if (len - off < 4 + alen)
            return fault::truncated;
        size_t size = 4 + alen + alen * be16(p + off + 2) + 4 * static_cast<size_t>(p[off + 1]);
        if (len - off < size)
            return fault::truncated;
        const uint8_t* group = p + off + 4;
        if (alen == 4 ? !ipv4_multicast(group) : group[0] != 0xff)
            return fault::malformed;
        off += size;
    }
    return fault::none;
}

// What follows a good report's checks: the group of an IGMPv1, v2 or MLDv1
// message (at 4 or 8: a multicast address), or the records of an IGMPv3
// or MLDv2 report (after its 8-byte header), which must fill the message.
frame report_tail(frame f, const uint8_t* msg, size_t mlen, bool with_records)
{
    const size_t alen = f.ipv6 ? 16 : 4;
    if (!with_records) {
        const uint8_t* g = msg + (f.ipv6 ? 8 : 4);
        if (f.ipv6 ? g[0] != 0xff : !ipv4_multicast(g))
            return fail(f, fault::malformed);
        memcpy(f.group, g, alen);
        return f;
    }
    f.n_records = be16(msg + 6);
    f.records = msg + 8;
    f.records_len = mlen - 8;
    fault r = check_records(f.records, f.records_len, f.n_records, alen);
    return r == fault::none ? f : fail(f, r);
}

frame parse_igmp(frame f, const uint8_t* ip, size_t avail)
{
    if (avail < 20)
        return f; // too short to be anything we know
    if ((ip[0] >> 4) != 4 || ip[9] != proto_igmp)
        return f;
    size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    size_t total = be16(ip + 2);
    const uint8_t* igmp = ip + ihl;
    f.kind = message::bad;
    if (ihl >= 20 && ihl < avail) {
        switch (igmp[0]) {
        case 0x11: f.kind = message::query; break;
        case 0x12: f.kind = message::v1_report; break;
        case 0x16: f.kind = message::v2_report; break;
        case 0x17: f.kind = message::v2_leave; break;
        case 0x22: f.kind = message::v3_report; break;
        default: f.kind = message::other; return f; // not a membership message of ours
        }
    }
    if (ihl < 20)
        return fail(f, fault::malformed);
    if (total < ihl + 8 || total > avail)
        return fail(f, fault::truncated);
    size_t ilen = total - ihl;
    memcpy(f.source, ip + 12, 4);
    memcpy(f.dest, ip + 16, 4);
    f.l3 = ip;
    f.l3_len = total;
    if (inet_checksum(ip, ihl, 0) != 0 || inet_checksum(igmp, ilen, 0) != 0)
        return fail(f, fault::bad_checksum);
    if (f.kind == message::query) {
        read_query(f, igmp, ilen);
        return f;
    }
    if (ip[8] != 1)
        return fail(f, fault::bad_ttl);
    // IGMPv1 (RFC 1112) has no Router Alert; v2 and v3 must carry one.
    if (f.kind != message::v1_report && !ipv4_router_alert(ip + 20, ihl - 20))
        return fail(f, fault::no_router_alert);
    if ((be16(ip + 6) & 0x3fff) != 0) // a fragment
        return fail(f, fault::malformed);
    return report_tail(f, igmp, ilen, f.kind == message::v3_report);
}

frame parse_mld(frame f, const uint8_t* ip, size_t avail)
{
    if (avail < 40 || (ip[0] >> 4) != 6)
        return f;
    size_t payload = be16(ip + 4);
    uint8_t next = ip[6];
    size_t off = 40;
    bool alert = false;
    bool truncated = 40 + payload > avail;
    size_t end = truncated ? avail : 40 + payload;
    // Extension headers before ICMPv6: hop-by-hop (first only), destination
    // options, routing.
    while (next == 0 || next == 60 || next == 43) {
        if (end - off < 8)
            return f;
        size_t hlen = (static_cast<size_t>(ip[off + 1]) + 1) * 8;
        if (end - off < hlen)
            return f;
        if (next == 0 && off == 40)
            alert = ipv6_router_alert(ip + off + 2, hlen - 2);
        next = ip[off];
        off += hlen;
    }
    if (next != proto_icmpv6 || end - off < 4)
        return f;
    const uint8_t* icmp = ip + off;
    size_t ilen = end - off;
    switch (icmp[0]) {
    case 130: f.kind = message::query; break;
    case 131: f.kind = message::mld1_report; break;
    case 132: f.kind = message::mld1_done; break;
    case 143: f.kind = message::mld2_report; break;
    default: return f; // neighbour discovery and the rest
    }
    f.ipv6 = true;
    memcpy(f.source, ip + 8, 16);
    memcpy(f.dest, ip + 24, 16);
    f.l3 = ip;
    f.l3_len = end;
    if (truncated || ilen < (f.kind == message::mld2_report ? 8u : 24u))
        return fail(f, fault::truncated);
    // The ICMPv6 pseudo-header: source, destination, upper-layer length, next header.
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2)
        sum += be16(ip + i);
    sum += static_cast<uint32_t>(ilen >> 16) + static_cast<uint32_t>(ilen & 0xffff) + proto_icmpv6;
    if (inet_checksum(icmp, ilen, sum) != 0)
        return fail(f, fault::bad_checksum);
    // A query comes from a link-local address (RFC 3810 5.1.14); a report
    // or done too, or from :: before its host has one (5.2.13: for
    // neighbour discovery's groups), never from a wider scope.
    static const uint8_t unspecified[16] = {};
    if (!(ip[8] == 0xfe && (ip[9] & 0xc0) == 0x80) &&
        (f.kind == message::query || memcmp(f.source, unspecified, 16) != 0))
        return fail(f, fault::malformed);
    if (f.kind == message::query) {
        read_query(f, icmp, ilen);
        return f;
    }
    if (ip[7] != 1)
        return fail(f, fault::bad_ttl);
    if (!alert)
        return fail(f, fault::no_router_alert);
    return report_tail(f, icmp, ilen, f.kind == message::mld2_report);
}

} // namespace

const char* fault_name(fault f)
{
    static const char* const names[] = {"none", "truncated", "malformed", "no router alert",
                                        "bad ttl", "bad checksum"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(fault::count_));
    return static_cast<size_t>(f) < static_cast<size_t>(fault::count_) ? names[static_cast<size_t>(f)]
                                                                        : "?";
}

uint16_t inet_checksum(const uint8_t* data, size_t len, uint32_t sum)
{
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += be16(data + i);
    if (i < len)
        sum += static_cast<uint32_t>(data[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

frame parse_frame(const uint8_t* data, size_t len, int aux_vlan)
{
    frame f;
    memset(&f, 0, sizeof f);
    if (len < 14)
        return f;
    memcpy(f.dst_mac, data, 6);
    memcpy(f.src_mac, data + 6, 6);
    size_t off = 12;
    uint16_t type = be16(data + off);
    if (aux_vlan >= 0) {
        f.tagged = true;
        f.vlan = static_cast<uint16_t>(aux_vlan & 0x0fff);
    }
    for (int tags = 0; tags < 2 && (type == eth_ctag || type == eth_stag); tags++) {
        if (len - off < 6)
            return f;
        if (!f.tagged) {
            f.tagged = true;
            f.vlan = be16(data + off + 2) & 0x0fff;
        }
        off += 4;
        type = be16(data + off);
    }
    off += 2;
    if (type == eth_ipv4)
        return parse_igmp(f, data + off, len - off);
    if (type == eth_ipv6)
        return parse_mld(f, data + off, len - off);
    return f;
}

bool next_record(const frame& f, record_cursor& at, group_record* out)
{
    size_t alen = f.ipv6 ? 16 : 4;
    if ((f.kind != message::v3_report && f.kind != message::mld2_report) || f.drop != fault::none ||
        at.index >= f.n_records || at.offset >= f.records_len || f.records_len - at.offset < 4 + alen)
        return false;
    const uint8_t* p = f.records + at.offset;
    memset(out, 0, sizeof *out);
    out->type = p[0];
    out->n_sources = be16(p + 2);
    memcpy(out->group, p + 4, alen);
    out->sources = p + 4 + alen;
    at.offset += 4 + alen + alen * out->n_sources + 4 * static_cast<size_t>(p[1]);
    at.index++;
    return true;
}

void record_source(const frame& f, const group_record& r, uint16_t i, uint8_t out[16])
{
    size_t alen = f.ipv6 ? 16 : 4;
    memset(out, 0, 16);
    if (i < r.n_sources)
        memcpy(out, r.sources + alen * i, alen);
}

record_meaning meaning_of(const group_record& r)
{
    switch (r.type) {
    case mode_is_include:
    case change_to_include:
        // INCLUDE {} is no membership at all.
        return {r.n_sources ? change::join : change::leave, false};
    case mode_is_exclude:
    case change_to_exclude:
        // EXCLUDE {...}: every source but a few, (*,G) for this agent.
        return {change::join, true};
    case allow_new_sources:
        return {r.n_sources ? change::join : change::none, false};
    default:
        // BLOCK leaves the group's (*,G) membership as it is; records of
        // unknown types are ignored (RFC 3376 4.2.12).
        return {change::none, false};
    }
}

bool is_link_local_group(const uint8_t group[16], bool ipv6)
{
    if (ipv6)
        return group[0] == 0xff && group[1] == 0x02;
    return group[0] == 224 && group[1] == 0 && group[2] == 0;
}

size_t membership_frame(uint8_t* out, const uint8_t mac[6], const uint8_t source[16], const uint8_t dst[16],
                        bool ipv6, const uint8_t* msg, size_t mlen)
{
    memset(out, 0, 14 + 48);
    if (ipv6) {
        out[0] = out[1] = 0x33;
        memcpy(out + 2, dst + 12, 4);
    } else {
        out[0] = 0x01, out[2] = 0x5e, out[3] = dst[1] & 0x7f, out[4] = dst[2], out[5] = dst[3];
    }
    memcpy(out + 6, mac, 6);
    out[12] = ipv6 ? 0x86 : 0x08;
    out[13] = ipv6 ? 0xdd : 0x00;
    uint8_t* ip = out + 14;
    size_t head = ipv6 ? 48 : 24;
    uint8_t* m = ip + head;
    memcpy(m, msg, mlen);
    m[2] = m[3] = 0;
    uint32_t sum = 0;
    if (ipv6) {
        ip[0] = 0x60;
        ip[4] = static_cast<uint8_t>((mlen + 8) >> 8), ip[5] = static_cast<uint8_t>(mlen + 8);
        ip[7] = 1; // next header 0: hop-by-hop
        memcpy(ip + 8, source, 16);
        memcpy(ip + 24, dst, 16);
        static const uint8_t hbh[8] = {proto_icmpv6, 0, 5, 2, 0, 0, 1, 0}; // Router Alert (MLD), PadN
        memcpy(ip + 40, hbh, 8);
        for (size_t i = 8; i < 40; i += 2)
            sum += be16(ip + i);
        sum += static_cast<uint32_t>(mlen) + proto_icmpv6;
    } else {
        ip[0] = 0x46, ip[1] = 0xc0;
        ip[2] = static_cast<uint8_t>((mlen + 24) >> 8), ip[3] = static_cast<uint8_t>(mlen + 24);
        ip[8] = 1, ip[9] = proto_igmp;
        memcpy(ip + 12, source, 4);
        memcpy(ip + 16, dst, 4);
        ip[20] = 0x94, ip[21] = 4;
        uint16_t hs = inet_checksum(ip, 24, 0);
        ip[10] = static_cast<uint8_t>(hs >> 8), ip[11] = static_cast<uint8_t>(hs);
    }
    uint16_t c = inet_checksum(m, mlen, sum);
    m[2] = static_cast<uint8_t>(c >> 8), m[3] = static_cast<uint8_t>(c);
    return 14 + head + mlen;
}

uint32_t decode_time_code(uint32_t code, unsigned bits)
{
    // Below 1 << (bits - 1) exact; above, 1 | exp (3 bits) | mant (bits - 4):
    // (mant | 1 << (bits - 4)) << (exp + 3).
    const uint32_t m = bits - 4;
    if (code < 1u << (bits - 1))
        return code;
    return ((code & ((1u << m) - 1)) | 1u << m) << (((code >> m) & 7) + 3);
}

uint32_t encode_time_code(uint32_t v, unsigned bits)
{
    const uint32_t m = bits - 4;
    if (v < 1u << (bits - 1))
        return v;
    for (uint32_t exp = 0; exp < 8; exp++) {
        uint32_t mant = v >> (exp + 3); // with its leading 1
        if (mant < 1u << (m + 1))
            return 1u << (bits - 1) | exp << m | (mant & ((1u << m) - 1));
    }
    return (1u << bits) - 1; // beyond the largest: the largest
}

size_t build_query(uint8_t* out, const uint8_t mac[6], const query_fields& q)
{
    static const uint8_t zero[16] = {};
    const bool v1 = !q.ipv6 && q.version == 1;
    // An IGMPv1 query has no group: a group-specific one goes out general.
    const bool general = v1 || memcmp(q.group, zero, 16) == 0;
    uint8_t msg[28 + 16 * max_query_sources] = {};
    uint8_t dst[16] = {};
    const size_t n = general || q.n_sources > max_query_sources ? 0 : q.n_sources;
    const uint8_t qrv = q.qrv <= 7 ? q.qrv : 0;
    const uint8_t qqic = static_cast<uint8_t>(encode_time_code(q.qqi_s, 8));
    size_t mlen;
    if (!q.ipv6) {
        using namespace igmp_query_at;
        const bool v3 = q.version == 3;
        uint32_t tenths = q.max_resp_ms / 100;
        msg[type] = 0x11;
        // An IGMPv2 query with no response time would read as IGMPv1's
        // (hosts fall back to IGMPv1 for minutes): at least a tenth.
        msg[max_resp_code] = static_cast<uint8_t>(v1   ? 0
                                                  : v3 ? encode_time_code(tenths, 8)
                                                       : (tenths > 255 ? 255 : tenths ? tenths : 1));
        msg[s_qrv] = qrv;
        msg[igmp_query_at::qqic] = qqic;
        mlen = v3 ? v3_length : v2_length;
        if (v3 && n) {
            msg[igmp_query_at::n_sources + 1] = static_cast<uint8_t>(n);
            for (size_t i = 0; i < n; i++)
                memcpy(msg + mlen + 4 * i, q.sources + 16 * i, 4);
            mlen += 4 * n;
        }
        dst[0] = 224, dst[3] = 1;
        if (!general) {
            memcpy(msg + igmp_query_at::group, q.group, 4);
            memcpy(dst, q.group, 4);
        }
    } else {
        using namespace mld_query_at;
        // MLDv1's delay is linear (at most 65.535 s), MLDv2's a time code.
        const bool mld1 = q.version == 1;
        uint32_t code = mld1 ? (q.max_resp_ms > 0xffff ? 0xffff : q.max_resp_ms) : encode_time_code(q.max_resp_ms, 16);
        msg[type] = 130;
        msg[max_resp_code] = static_cast<uint8_t>(code >> 8);
        msg[max_resp_code + 1] = static_cast<uint8_t>(code);
        msg[s_qrv] = qrv;
        msg[mld_query_at::qqic] = qqic;
        mlen = mld1 ? v1_length : v2_length;
        if (!mld1 && n) {
            msg[mld_query_at::n_sources + 1] = static_cast<uint8_t>(n);
            memcpy(msg + mlen, q.sources, 16 * n);
            mlen += 16 * n;
        }
        dst[0] = 0xff, dst[1] = 0x02, dst[15] = 1;
        if (!general) {
            memcpy(msg + mld_query_at::group, q.group, 16);
            memcpy(dst, q.group, 16);
        }
    }
    return membership_frame(out, mac, q.source, dst, q.ipv6, msg, mlen);
}

size_t build_report(uint8_t* out, const uint8_t mac[6], const uint8_t source[16], const uint8_t group[16],
                    bool ipv6, uint8_t version, uint8_t type)
{
    const bool old = version < (ipv6 ? 2 : 3); // IGMPv1, v2, MLDv1
    const bool leave = type == change_to_include;
    if (!ipv6 && version < 2 && leave)
        return 0;
    uint8_t msg[28] = {};
    uint8_t dst[16] = {};
    const size_t alen = ipv6 ? 16 : 4;
    size_t mlen;
    if (old) {
        // Leave or done; report: IGMPv1 0x12, IGMPv2 0x16, MLDv1 131.
        msg[0] = ipv6 ? (leave ? 132 : 131) : leave ? 0x17 : version < 2 ? 0x12 : 0x16;
        memcpy(msg + (ipv6 ? 8 : 4), group, alen);
        mlen = ipv6 ? 24 : 8;
        memcpy(dst, group, alen);
    } else {
        msg[0] = ipv6 ? 143 : 0x22;
        msg[7] = 1; // one record
        msg[8] = type;
        memcpy(msg + 12, group, alen);
        mlen = 12 + alen;
    }
    if (!old || leave) {
        memset(dst, 0, 16);
        if (ipv6)
            dst[0] = 0xff, dst[1] = 0x02, dst[15] = old ? 2 : 0x16;
        else
            dst[0] = 224, dst[3] = old ? 2 : 22;
    }
    return membership_frame(out, mac, source, dst, ipv6, msg, mlen);
}

size_t rebuild_report(const uint8_t* data, const frame& f, const uint8_t* keep, uint8_t* out,
                      size_t cap)
{
    if ((f.kind != message::v3_report && f.kind != message::mld2_report) || f.drop != fault::none)
        return 0;
    const uint8_t* head = f.records - 8; // the IGMP or ICMPv6 header
    size_t before = static_cast<size_t>(head - data); // Ethernet, tags, IP and its extensions
    if (cap < before + 8)
        return 0;
    memcpy(out, data, before + 8);
    size_t len = before + 8;
    uint16_t kept = 0;
    record_cursor at;
    group_record r;
    size_t start = 0;
    while (next_record(f, at, &r)) {
        size_t size = at.offset - start;
        if (keep[(at.index - 1) / 8] & (1u << ((at.index - 1) % 8))) {
            if (cap - len < size)
                return 0;
            memcpy(out + len, f.records + start, size);
            len += size;
            kept++;
        }
        start = at.offset;
    }
    uint8_t* ip = out + (f.l3 - data);
    uint8_t* msg = out + before;
    size_t mlen = len - before;
    msg[6] = static_cast<uint8_t>(kept >> 8);
    msg[7] = static_cast<uint8_t>(kept);
    msg[2] = msg[3] = 0;
    uint16_t sum;
    if (!f.ipv6) {
        size_t total = len - static_cast<size_t>(ip - out);
        ip[2] = static_cast<uint8_t>(total >> 8);
        ip[3] = static_cast<uint8_t>(total);
        ip[10] = ip[11] = 0;
        size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
        uint16_t hs = inet_checksum(ip, ihl, 0);
        ip[10] = static_cast<uint8_t>(hs >> 8);
        ip[11] = static_cast<uint8_t>(hs);
        sum = inet_checksum(msg, mlen, 0);
    } else {
        size_t payload = len - static_cast<size_t>(ip - out) - 40;
        ip[4] = static_cast<uint8_t>(payload >> 8);
        ip[5] = static_cast<uint8_t>(payload);
        uint32_t pseudo = 0;
        for (size_t i = 8; i < 40; i += 2)
            pseudo += be16(ip + i);
        pseudo += static_cast<uint32_t>(mlen >> 16) + static_cast<uint32_t>(mlen & 0xffff) + proto_icmpv6;
        sum = inet_checksum(msg, mlen, pseudo);
    }
    msg[2] = static_cast<uint8_t>(sum >> 8);
    msg[3] = static_cast<uint8_t>(sum);
    return len;
}

} // namespace xpon_bridge
