/* SPDX-License-Identifier: MIT */
// Admission of joins by the port's settings and lists in the model, with
// the meanings of G.988's multicast operations profile and subscriber
// config info:
// - the dynamic white list admits a join when a row's destination range
//   holds the group and the row's source is 0 (any) or the join's source;
//   attr_b (the ANI VLAN) must equal the frame's tag where the frame carries
//   one and attr_b is a VLAN id (1-4095);
// - max simultaneous groups (0: no limit) refuses a join of one group more;
// - max multicast bandwidth (bytes/s, 0: no limit) against the sum of the
//   imputed bandwidths (bytes/s) of the rows that admitted the port's
//   groups; a join over it is counted in bandwidth exceeded and honoured
//   (enforcement 0) or denied (enforcement 1);
// - a refused join is discarded (unauthorized join behaviour 0) or sent
//   upstream without being honoured (1);
// - link-local groups (224.0.0.0/24, ff02::/16) are never subject to it.
// An admitted join becomes a forwarding entry and a subscription of the
// model: soft state, which the agent keeps off the state file.
#pragma once

#include <stdint.h>

#include "igmp_model.h"

namespace xpon_bridge {

// The per-port parameters by their getter's code.
int32_t port_param(const igmp_model& m, int32_t port, int32_t get_code);

struct join_request {
    int32_t port;
    bool ipv6;
    uint8_t group[16];
    uint8_t source[16]; // zero: every source ((*,G))
    bool tagged;
    uint16_t vlan;
};

enum class verdict : uint8_t {
    admitted = 0,
    link_local,      // not subject to admission: passes as it came
    no_row,          // no dynamic row admits it
    too_many_groups, // max simultaneous groups reached
    over_bandwidth,  // over max multicast bandwidth with enforcement on
    bad_port,        // not a user port
};

const char* verdict_name(verdict v);

struct decision {
    verdict what;
    bool honoured;       // the port gets the group
    bool send_upstream;  // the report goes on to the uplink
    bool over_bandwidth; // counted in bandwidth exceeded
    bool already_member; // the port had the group already: nothing new
    int32_t row;         // position of the dynamic row that admitted it, -1
    uint32_t bandwidth;  // that row's imputed bandwidth, bytes/s
};

// The dynamic row that admits a join, or -1.
int32_t matching_row(const igmp_model& m, const join_request& r);

// What the port's settings make of a join, changing nothing.
decision decide(const igmp_model& m, const join_request& r);

// decide, and apply it: a join over the bandwidth is counted, an honoured
// one becomes the client's forwarding entry and subscription (join
// messages counted by the model), and the port's current bandwidth is
// brought up to date.  now: seconds on the /proc/uptime clock.
decision admit(igmp_model& m, const join_request& r, const uint8_t client[16], uint32_t now);

// The client leaves the group, from every source; with client null every
// client of the port does (the group timed out, or a last member left).
// The current bandwidth follows.  The number of entries removed.
uint32_t depart(igmp_model& m, int32_t port, const uint8_t group[16], const uint8_t* client);

// Whether any client of the port is still a member of the group.
bool port_has_group(const igmp_model& m, int32_t port, const uint8_t group[16]);

// Distinct groups of the port's forwarding entries.
uint32_t port_groups(const igmp_model& m, int32_t port);

// Sum of the imputed bandwidths of the port's distinct (group, source)
// entries, each by the row that admits it now.
uint32_t port_bandwidth(const igmp_model& m, int32_t port);

// Upstream IGMP rate: at most max messages in each second (0: no limit).
struct rate_window {
    uint64_t second;
    uint32_t used;
};
bool rate_allows(rate_window& w, int32_t max, uint64_t now_ms);

} // namespace xpon_bridge
