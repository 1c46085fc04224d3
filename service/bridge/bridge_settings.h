/* SPDX-License-Identifier: MIT */
// The Linux bridge's own multicast settings, made from the model's and
// written with rtnetlink (RTM_NEWLINK with IFLA_LINKINFO / IFLA_INFO_DATA),
// and read back (RTM_GETLINK).  The model keeps its settings per user port,
// the bridge one set for all its ports: bridge_mcast_of() says which port's
// value wins (docs/bridge-settings.md gives the same rules).
//
// Units.  The model keeps the query interval in seconds, the query maximum
// response time and the last member query interval in tenths of a second;
// the bridge takes every interval in centiseconds (clock_t at USER_HZ 100):
// seconds x 100, tenths x 10.
//
// Each call is one request on a netlink socket of its own, answered 0 or the
// kernel's negative errno, with the request and the reason in the caller's
// bridge_error.  No allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct igmp_model;

namespace xpon_bridge {

// What the bridge is told.  A field 0 (but snooping) is not sent: the bridge
// keeps the value it has.
struct bridge_mcast {
    uint8_t snooping = 0;                // IFLA_BR_MCAST_SNOOPING: 0 off, 1 on
    uint8_t igmp_version = 0;            // IFLA_BR_MCAST_IGMP_VERSION: 2 or 3
    uint8_t mld_version = 0;             // IFLA_BR_MCAST_MLD_VERSION: 1 or 2
    uint64_t query_intvl = 0;            // IFLA_BR_MCAST_QUERY_INTVL, centiseconds
    uint64_t query_response_intvl = 0;   // IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, centiseconds
    uint32_t startup_query_cnt = 0;      // IFLA_BR_MCAST_STARTUP_QUERY_CNT
    uint32_t last_member_cnt = 0;        // IFLA_BR_MCAST_LAST_MEMBER_CNT
    uint64_t last_member_intvl = 0;      // IFLA_BR_MCAST_LAST_MEMBER_INTVL, centiseconds
};

// The request that failed and why ("set the multicast settings of bridge
// ifindex 7: Invalid argument"), with the kernel's own message where it
// gives one.
struct bridge_error {
    char text[256] = "";
};

// Every user port, as the mask of bridge_mcast_of().
constexpr unsigned all_user_ports = 0xF;

// The bridge's settings from the model's: the IGMP flag, and the per-port
// settings of the user ports in `ports` (bit 0 port 1 ... bit 3 port 4).
// Where ports differ:
// - versions: the lowest of the ports (one querier serves them all, and a
//   querier runs the oldest version it meets: RFC 3376 7.3.1, RFC 3810
//   8.3.1).  IGMP version 1 and 2 and MLD version 1 (16) give IGMPv2 and
//   MLDv1 (the bridge has no IGMPv1; the agent answers v1 hosts itself),
//   IGMP version 3 and MLD version 2 (17) give IGMPv3 and MLDv2.  Other
//   values take no part;
// - query interval, query maximum response time, last member query
//   interval: the shortest (no port waits longer for a query than it asked);
// - robustness, as the startup query count and the last member count: the
//   largest;
// a 0, and a value that takes no part, leaves the port out; with no port
// left the field is 0 (not sent).
bridge_mcast bridge_mcast_of(const igmp_model& model, unsigned ports = all_user_ports);

// Writes the fields of `s` to the bridge `ifindex` (fields 0 left out).
int bridge_mcast_apply(unsigned ifindex, const bridge_mcast& s, bridge_error* err);

// Reads every field of `s` from the bridge `ifindex`; -EOPNOTSUPP when the
// link is not a bridge.
int bridge_mcast_read(unsigned ifindex, bridge_mcast* s, bridge_error* err);

// The answers the two calls above read, from the bytes of one receive (pure
// functions: the socket code calls them on what it got).  Each looks for the
// answer to the request of sequence `seq` on the socket of port id `portid`
// among the messages: 1 when it is not among them (read again); else the
// answer, 0 or a negative errno (-EBADMSG: an error message too short for
// its error), with the kernel's message, if it gave one, in `kernel`
// (always a string, of at most kernel_len bytes, kernel_len at least 1).
//
// The acknowledgement of a change.
int parse_ack(const void* buf, size_t len, uint32_t seq, uint32_t portid, char* kernel, size_t kernel_len);
// The bridge's RTM_GETLINK answer: 0, and every field of *s from its
// IFLA_INFO_DATA (a field the answer lacks, or gives malformed, 0);
// -EOPNOTSUPP ("not a bridge") for a link of another kind; -EBADMSG for a
// message that is not a link's.  *s is written only on 0.
int parse_link_reply(const void* buf, size_t len, uint32_t seq, uint32_t portid, bridge_mcast* s, char* kernel,
                     size_t kernel_len);

} // namespace xpon_bridge
