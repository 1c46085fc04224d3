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
// Plain policy: what the port has now is the caller's to say (port_usage),
// and nothing here keeps state, so that a change of a row or a limit
// through the library takes effect at the next join.  The static rows'
// groups, which a port holds without joins, are policy too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"

namespace xpon_bridge {

// A port's setting, as the model keeps it (0 for a port that is not a
// user port).
inline int32_t port_setting(const igmp_model& m, int32_t port, igmp_model_setting which)
{
    return igmp_model_port_setting(&m, port, which);
}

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
    no_room,         // the port's share of the agent's tables is full
    count_
};

const char* verdict_name(verdict v);

// What the port has now, as far as a join is weighed against it.
struct port_usage {
    bool has_pair;      // the port has the group from the join's source (or every source) already
    bool has_group;     // the port has the group
    uint32_t groups;    // distinct groups of the port
    uint32_t bandwidth; // bytes/s of what it has (each admitted (group, source) once)
};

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

// The imputed bandwidth of the row that admits a join now (0: none does).
uint32_t imputed_bandwidth(const igmp_model& m, const join_request& r);

// What the port's settings make of a join, changing nothing.
decision decide(const igmp_model& m, const join_request& r, const port_usage& now);

// The groups that a port's static rows name, in the rows' order: at most
// max_per_row addresses of a row are looked at (link-local ones count
// too, so that no range, however wide, is walked further), and at most max
// groups kept.  Each goes to put(ctx, ipv6, group), which answers whether
// it kept it (false: it had it already).  The number kept; *cut is set
// when a row or the whole had more.
using static_group_fn = bool (*)(void* ctx, bool ipv6, const uint8_t group[16]);
size_t static_groups(const igmp_model& m, int32_t port, size_t max_per_row, size_t max, static_group_fn put,
                     void* ctx, bool* cut);

// Upstream IGMP rate: at most max messages in each second (0: no limit).
struct rate_window {
    uint32_t second;
    uint32_t used;
};
bool rate_allows(rate_window& w, int32_t max, uint32_t now_ms);

} // namespace xpon_bridge
