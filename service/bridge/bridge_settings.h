/* SPDX-License-Identifier: MIT */
// The Linux bridge's own multicast settings, made from the model's and
// written with rtnetlink (RTM_NEWLINK with IFLA_LINKINFO / IFLA_INFO_DATA),
// and read back (RTM_GETLINK).  The model keeps its settings per user port,
// the bridge one set for all its ports: one table (bridge_settings.cpp)
// gives for each of the bridge's attributes its field, its netlink type,
// the model's setting it comes from and the rule across ports (the highest
// version, the shortest interval, the largest count), and the writer, the
// comparison and the reader all derive from it (docs/bridge-settings.md
// gives the same rules).
//
// Units.  The model keeps the query interval in seconds, the query maximum
// response time and the last member query interval in tenths of a second;
// the bridge takes every interval in centiseconds (clock_t at USER_HZ 100):
// seconds x 100, tenths x 10.
//
// Each call is one request on a netlink channel (the agent's, or one of
// its own), answered 0 or the kernel's negative errno, with the request
// and the reason in the caller's bridge_error.  No allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"

struct nlmsghdr;

namespace xpon_bridge {

class netlink_channel;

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

// Whether two sets of settings tell the bridge the same.
bool same_settings(const bridge_mcast& a, const bridge_mcast& b);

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
// - versions: the highest of the ports.  The bridge forwards by source
//   only while it runs IGMPv3 (MLDv2), and a port of version 3 (17) can
//   have source state: then every port's entries are read that way, and
//   a port's lower version only limits what is done on that port (the
//   form of the agent's queries there, leaves under IGMPv1).  IGMP version 1 and 2 and MLD
//   version 1 (16) give IGMPv2 and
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
int bridge_mcast_apply(netlink_channel& nl, unsigned ifindex, const bridge_mcast& s, bridge_error* err);
// Reads every field of `s` from the bridge `ifindex`; -EOPNOTSUPP when the
// link is not a bridge.
int bridge_mcast_read(netlink_channel& nl, unsigned ifindex, bridge_mcast* s, bridge_error* err);
// The same, each on a channel of its own (opened and closed for the one
// request).
int bridge_mcast_apply(unsigned ifindex, const bridge_mcast& s, bridge_error* err);
int bridge_mcast_read(unsigned ifindex, bridge_mcast* s, bridge_error* err);

// What the bridge was told of its settings, kept in step with the model's:
// after each library request that changed saved state (settle), and when
// the bridge is there anew (apply).
class settings_writer {
public:
    using logger = void (*)(const char* fmt, ...);

    // The model, the managed ports (their settings make the bridge's).
    settings_writer(igmp_model& m, unsigned ports, logger log);

    // The bridge's ifindex (0: not there); a bridge that is there anew is
    // told its settings at the next apply.
    void bridge_is(unsigned ifindex);
    // The bridge's settings from the model's, written when they differ
    // from what the bridge was last told (or always, with force).
    void apply(netlink_channel& nl, bool force);
    // After a library request that changed saved state, before it is
    // answered: the bridge's settings from the model's, written at once
    // when they differ from what the bridge was told.  0 when they were
    // written or need not be, or when the bridge is missing (it is told
    // when it appears).  On a netlink error the model's settings go back
    // to what they were before the request, the bridge is given those
    // again, err says why, and the negative errno is returned.
    int settle(netlink_channel& nl, bridge_error* err);

private:
    int write(netlink_channel& nl, const bridge_mcast& s, bridge_error* err);
    // The model's settings, as they are now, become those a refused
    // request's are put back to.
    void keep();

    igmp_model& m_;
    unsigned ports_;
    logger log_;
    unsigned bridge_ = 0;
    bool known_ = false;   // applied_ is what the bridge was last told
    bool took_ = false;    // and it took them
    bridge_mcast applied_;
    // What bridge_mcast_of reads of the model (every port's setting words
    // and the IGMP flag) as it stood after the last request that was not
    // refused, and the bridge's settings made of it.
    struct settled {
        int32_t igmp_flag;
        int32_t setting[IGMP_MODEL_PORTS][IGMP_MODEL_SETTINGS];
        bridge_mcast bridge;
    } settled_ = {};
};

// The bridge's RTM_NEWLINK answer, read (a pure function over the bytes
// of one message): 0, and every field of *s from its IFLA_INFO_DATA (a
// field the answer lacks, or gives malformed, 0); -EOPNOTSUPP for a link
// of another kind; -EBADMSG for a message that is not a link's.  *s is
// written only on 0.
int parse_link_reply(const nlmsghdr* h, bridge_mcast* s);

} // namespace xpon_bridge
