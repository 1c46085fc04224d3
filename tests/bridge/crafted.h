/* SPDX-License-Identifier: MIT */
// Crafted membership frames for the agent's tests: Ethernet, at most one
// VLAN tag, IPv4 with IGMP or IPv6 with a hop-by-hop header and ICMPv6, with
// correct checksums unless a case spoils one.
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "packet.h"

namespace crafted {

using bytes = std::vector<uint8_t>;

struct options {
    uint8_t ttl = 1;         // TTL or hop limit
    bool router_alert = true;
    bool spoil_checksum = false;    // of IGMP or ICMPv6
    bool spoil_ip_checksum = false; // of the IPv4 header
    uint16_t frag = 0;       // IPv4 flags and fragment offset
    int vlan = -1;           // an 802.1Q tag with this VLAN id
    int cut = 0;             // bytes taken off the end of the frame
    bool global_source = false; // IPv6: from 2001::11 instead of fe80::11
    bool unspecified_source = false; // IPv6: from ::
};

inline void put16(bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline bytes ethernet(uint16_t type, const options& o)
{
    bytes b = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
    if (o.vlan >= 0)
        b.insert(b.end(), {0x81, 0x00, static_cast<uint8_t>(o.vlan >> 8), static_cast<uint8_t>(o.vlan)});
    b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
    return b;
}

inline bytes finish(bytes b, const options& o)
{
    b.resize(b.size() - static_cast<size_t>(o.cut));
    return b;
}

// IPv4 from 10.77.0.11 to dst with an IGMP message.
inline bytes igmp(bytes msg, std::initializer_list<uint8_t> dst, options o = {})
{
    bytes b = ethernet(0x0800, o);
    size_t ihl = o.router_alert ? 24 : 20;
    bytes h(ihl, 0);
    h[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    h[0x01] = 0xc0;
    put16(h, 2, static_cast<uint16_t>(ihl + msg.size()));
    put16(h, 6, o.frag);
    h[8] = o.ttl;
    h[9] = 2;
    h[12] = 10, h[13] = 77, h[14] = 0, h[15] = 11;
    memcpy(&h[16], dst.begin(), 4);
    if (o.router_alert)
        h[20] = 0x94, h[21] = 4;
    put16(h, 10, xpon_bridge::inet_checksum(h.data(), h.size(), 0) ^ (o.spoil_ip_checksum ? 1 : 0));
    b.insert(b.end(), h.begin(), h.end());
    put16(msg, 2, 0);
    put16(msg, 2, xpon_bridge::inet_checksum(msg.data(), msg.size(), 0) ^ (o.spoil_checksum ? 1 : 0));
    b.insert(b.end(), msg.begin(), msg.end());
    return finish(b, o);
}

// IGMPv1/v2 message: type, group.
inline bytes igmp12(uint8_t type, std::initializer_list<uint8_t> group)
{
    bytes m = {type, 0, 0, 0};
    m.insert(m.end(), group);
    return m;
}

struct record {
    uint8_t type;
    bytes group;              // 4 or 16 bytes
    std::vector<bytes> sources;
    uint8_t aux_words = 0;
};

inline bytes records(uint8_t type, std::initializer_list<record> recs)
{
    bytes m = {type, 0, 0, 0, 0, 0, 0, 0};
    put16(m, 6, static_cast<uint16_t>(recs.size()));
    for (const record& r : recs) {
        m.insert(m.end(), {r.type, r.aux_words, 0, static_cast<uint8_t>(r.sources.size())});
        m.insert(m.end(), r.group.begin(), r.group.end());
        for (const bytes& s : r.sources)
            m.insert(m.end(), s.begin(), s.end());
        m.insert(m.end(), 4u * r.aux_words, 0);
    }
    return m;
}

inline bytes v3(std::initializer_list<record> recs)
{
    return records(0x22, recs);
}

inline bytes mld2(std::initializer_list<record> recs)
{
    return records(143, recs);
}

inline bytes mld1(uint8_t type, bytes group)
{
    bytes m(8, 0);
    m[0] = type;
    m.insert(m.end(), group.begin(), group.end());
    return m;
}

// An IGMP query: 8 bytes (IGMPv1 with code 0, else IGMPv2), or with a QRV
// an IGMPv3 one (no sources).
inline bytes igmp_query(uint8_t code, std::initializer_list<uint8_t> group, int qrv = -1, uint8_t qqic = 0)
{
    bytes m = {0x11, code, 0, 0};
    m.insert(m.end(), group);
    if (qrv >= 0)
        m.insert(m.end(), {static_cast<uint8_t>(qrv), qqic, 0, 0});
    return m;
}

// An MLD query: MLDv1 (24 bytes), or with a QRV an MLDv2 one.
inline bytes mld_query(uint16_t code, const bytes& group, int qrv = -1, uint8_t qqic = 0)
{
    bytes m = mld1(130, group);
    put16(m, 4, code);
    if (qrv >= 0)
        m.insert(m.end(), {static_cast<uint8_t>(qrv), qqic, 0, 0});
    return m;
}

// ffSS::LAST
inline bytes ff(uint8_t scope, uint8_t last)
{
    bytes a(16, 0);
    a[0] = 0xff;
    a[1] = scope;
    a[15] = last;
    return a;
}

// IPv6 from fe80::11 to dst with a hop-by-hop header and an ICMPv6 message.
inline bytes mld(bytes msg, const bytes& dst, options o = {})
{
    bytes b = ethernet(0x86dd, o);
    bytes h(40, 0);
    h[0] = 0x60;
    put16(h, 4, static_cast<uint16_t>(8 + msg.size()));
    h[6] = 0; // hop-by-hop
    h[7] = o.ttl;
    h[8] = o.global_source ? 0x20 : 0xfe, h[9] = o.global_source ? 0x01 : 0x80, h[23] = 0x11;
    if (o.unspecified_source)
        std::fill(h.begin() + 8, h.begin() + 24, 0);
    memcpy(&h[24], dst.data(), 16);
    bytes hbh = {58, 0, 5, 2, 0, 0, 1, 0}; // Router Alert (MLD), PadN
    if (!o.router_alert)
        hbh = {58, 0, 1, 4, 0, 0, 0, 0};
    put16(msg, 2, 0);
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2)
        sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
    sum += static_cast<uint32_t>(msg.size()) + 58;
    put16(msg, 2, xpon_bridge::inet_checksum(msg.data(), msg.size(), sum) ^ (o.spoil_checksum ? 1 : 0));
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), hbh.begin(), hbh.end());
    b.insert(b.end(), msg.begin(), msg.end());
    return finish(b, o);
}

} // namespace crafted
