/* SPDX-License-Identifier: MIT */
// The querier heard upstream, by family (IPv4, IPv6; the VLAN of key 0 for
// now): what its last query said, and whether it is still present.  While
// it is, the agent sends no general query of that family on a port the
// upstream queries reach (RFC 3376 6.6.2, RFC 2236 3, RFC 3810 7.6.2,
// RFC 4541 2.1.1); the other querier present timer is robustness x query
// interval + half the query response interval (RFC 3376 8.5, RFC 3810
// 9.5), from the heard query's QRV and QQIC (the RFCs' 2 and 125 s where
// it has none).
#pragma once

#include <stdint.h>

#include "clock.h"
#include "packet.h"

namespace xpon_bridge {

// What the last query heard from upstream said (version 0: none heard yet).
struct heard_query {
    uint8_t version;      // IGMP 1-3, MLD 1-2
    uint8_t qrv;          // as the query carried it (0: none)
    uint32_t max_resp_ms;
    uint32_t qqi;         // seconds, IGMPv3 and MLDv2 (0: none)
};

class other_querier {
public:
    // A good query (parse_frame's) heard from upstream at now: its fields
    // are kept, and its family's timer starts anew.
    void heard(const frame& f, msec now);
    const heard_query& last(bool ipv6) const { return q_[ipv6]; }
    // Whether the family's timer still runs.
    bool present(bool ipv6) const { return (present_ >> ipv6) & 1; }
    // The interval of the heard querier's queries, in seconds: its QQIC's,
    // 125 without one.
    uint32_t interval_s(bool ipv6) const;
    // The families whose timer ran out by now (bit 0 IPv4, bit 1 IPv6):
    // the agent is their querier again.
    unsigned expire(msec now);
    // When a timer next runs out.
    soonest next_due() const;

private:
    heard_query q_[2] = {};
    msec until_[2] = {};
    unsigned present_ = 0; // bit 0 IPv4, bit 1 IPv6
};

} // namespace xpon_bridge
