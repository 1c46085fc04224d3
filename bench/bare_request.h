/* SPDX-License-Identifier: MIT */
// A request built by hand around a bare ioctl(): the yardstick for the
// library's transports.
#pragma once

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>

#include "igmp_proto.h"
#include "xpon_igmp.h"

inline int bare_get(int fd, int command, int index)
{
    int32_t cell = 0;
    igmp_req req = {IGMP_REQ_TYPE, command, index, reinterpret_cast<intptr_t>(&cell)};
    ifreq ifr;
    strncpy(ifr.ifr_name, "br0", sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr) < 0 ? 0 : cell;
}

inline int bare_set(int fd, int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr;
    strncpy(ifr.ifr_name, "br0", sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr) < 0 ? -1 : 0;
}
