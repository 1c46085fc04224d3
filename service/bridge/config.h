/* SPDX-License-Identifier: MIT */
// The agent's part of the command line: --bridge BR, --port N=IF (N 1 to
// 4), --uplink IF.
#pragma once

#include "igmp_model.h"

namespace xpon_bridge {

// Interface names as the kernel takes them: at most 15 characters.
constexpr unsigned interface_name_max = 16;

struct bridge_config {
    char bridge[interface_name_max];
    char port[IGMP_MODEL_PORTS][interface_name_max]; // empty: not managed
    char uplink[interface_name_max];
};

// Whether the uplink is the bridge device itself (a routed gateway, whose
// own stack is the router side).
bool routed(const bridge_config& c);

// Takes "N=IF" into the configuration: nullptr, or what is wrong with it.
const char* parse_port_option(bridge_config& c, const char* arg);
// Checks a name for an interface: nullptr, or what is wrong.
const char* check_ifname(const char* name);
// Checks the names of a whole configuration against each other: nullptr,
// or what is wrong (an interface that is two ports, or a port and the
// uplink, or the bridge named as a port).
const char* check_names(const bridge_config& c);

} // namespace xpon_bridge
