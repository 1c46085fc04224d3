/* SPDX-License-Identifier: MIT */
// What the agent drops and refuses, counted by reason and by port: one
// table of the reasons, each a line of its name (as the dump, the stats
// answer and igmpctl -s show it) and where it is counted.  A new counter is
// a line here and a count() where it happens; docs/bridge.md lists them.
// Place 0 of a counter's ports is the agent's own (no port), places 1-4
// the user ports.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"

namespace xpon_bridge {

// The faults' lines come first, in the order of enum fault (packet.h);
// the refusals' are those of snooper.cpp's refusal().
#define XPON_BRIDGE_COUNTERS(X)                                                         \
    X(truncated, "snooper: a report shorter than its headers or lengths say")           \
    X(malformed, "snooper: a report with a field no sender writes, or a fragment")      \
    X(no_router_alert, "snooper: a report without the Router Alert option")             \
    X(bad_ttl, "snooper: a report with a TTL or hop limit other than 1")                \
    X(bad_checksum, "snooper: a report with a wrong checksum")                          \
    X(rate_dropped, "snooper: a report over the port's upstream IGMP rate")             \
    X(record_overflow, "snooper: a report of more records than the agent walks")        \
    X(no_rows, "snooper: a join refused, the port has no white-list row at all")        \
    X(no_row, "snooper: a join refused, no white-list row of the port admits it")       \
    X(too_many_groups, "snooper: a join refused, max simultaneous groups reached")      \
    X(over_bandwidth, "snooper: a join refused, over max multicast bandwidth")          \
    X(no_room, "snooper: a join refused, the port's share of the tables is full")      \
    X(link_local_full, "snooper: a link-local group the port's pool had no room for")   \
    X(listed_cut, "snooper: static rows naming more groups than a port holds")          \
    X(send_failed, "snooper: a report or query that could not be sent")                 \
    X(netlink_failed, "reconciler: a change the bridge or nftables refused")            \
    X(foreign_dropped, "reconciler: an operator's own entry that no row admits, found")

enum class counter : uint8_t {
#define XPON_BRIDGE_COUNTER_ENUM(name, where) name,
    XPON_BRIDGE_COUNTERS(XPON_BRIDGE_COUNTER_ENUM)
#undef XPON_BRIDGE_COUNTER_ENUM
        count_
};

inline constexpr size_t n_counters = static_cast<size_t>(counter::count_);
// The room of a name, with its NUL (the stats answer's).
inline constexpr size_t counter_name_size = 16;

// The counters' names, in the table's order.
inline constexpr char counter_names[n_counters][counter_name_size] = {
#define XPON_BRIDGE_COUNTER_NAME(name, where) #name,
    XPON_BRIDGE_COUNTERS(XPON_BRIDGE_COUNTER_NAME)
#undef XPON_BRIDGE_COUNTER_NAME
};

struct counter_table {
    static constexpr size_t places = IGMP_MODEL_PORTS + 1;
    uint32_t n[n_counters][places];

    // One more of c at port (0, or one that is not a user port: the
    // agent's own).
    void count(int32_t port, counter c)
    {
        uint32_t place = static_cast<uint32_t>(port - IGMP_MODEL_FIRST_PORT + 1);
        n[static_cast<size_t>(c)][place < places ? place : 0]++;
    }
    uint32_t at(int32_t port, counter c) const
    {
        uint32_t place = static_cast<uint32_t>(port - IGMP_MODEL_FIRST_PORT + 1);
        return n[static_cast<size_t>(c)][place < places ? place : 0];
    }
    // Over every place.
    uint32_t total(counter c) const
    {
        uint32_t sum = 0;
        for (uint32_t v : n[static_cast<size_t>(c)])
            sum += v;
        return sum;
    }
};

} // namespace xpon_bridge
