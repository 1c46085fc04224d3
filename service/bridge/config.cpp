// SPDX-License-Identifier: MIT
// The bridge options of the command line, checked before anything starts.
#include "config.h"

#include <stdio.h>
#include <string.h>

namespace xpon_bridge {

bool routed(const bridge_config& c)
{
    return c.uplink[0] && strcmp(c.uplink, c.bridge) == 0;
}

const char* check_ifname(const char* name)
{
    size_t n = strlen(name);
    if (n == 0)
        return "an empty interface name";
    if (n >= interface_name_max)
        return "an interface name longer than 15 characters";
    if (strchr(name, '/') || strchr(name, ' ') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return "not an interface name";
    return nullptr;
}

const char* parse_port_option(bridge_config& c, const char* arg)
{
    if (arg[0] < '1' || arg[0] > '0' + IGMP_MODEL_PORTS || arg[1] != '=')
        return "a port is N=INTERFACE with N from 1 to 4";
    const char* bad = check_ifname(arg + 2);
    if (bad)
        return bad;
    char* slot = c.port[arg[0] - '1'];
    if (slot[0])
        return "the port is given twice";
    snprintf(slot, sizeof c.port[0], "%s", arg + 2);
    return nullptr;
}

const char* check_names(const bridge_config& c)
{
    for (int i = 0; i < IGMP_MODEL_PORTS; i++) {
        const char* p = c.port[i];
        if (!p[0])
            continue;
        for (int j = i + 1; j < IGMP_MODEL_PORTS; j++)
            if (strcmp(p, c.port[j]) == 0)
                return "an interface is named for two ports";
        if (strcmp(p, c.uplink) == 0)
            return "the uplink is also named as a port";
        if (strcmp(p, c.bridge) == 0)
            return "the bridge is named as one of its ports";
    }
    return nullptr;
}

} // namespace xpon_bridge
