// SPDX-License-Identifier: MIT
// The two transports as a caller would write them by hand, each in one
// function: open the socket on first use, fill the request block and the
// interface request, issue the ioctl.  No diagnostics.  The request is the
// library's to the byte (the block initialised whole, padding included).
#include "bare_transport.h"

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "xpon_igmp.h"

static int bare_fd = -1;

extern "C" int bare_get_val(int command, int index)
{
    int32_t cell = 0;
    igmp_req req = {IGMP_REQ_TYPE, command, index, reinterpret_cast<intptr_t>(&cell)};
    ifreq ifr;
    if (bare_fd < 0 && (bare_fd = socket(AF_INET, SOCK_STREAM, 0)) < 0)
        return 0;
    strncpy(ifr.ifr_name, "br0", sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(bare_fd, SIOCDEVPRIVATE, &ifr) < 0 ? 0 : cell;
}

extern "C" int bare_set_val(int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr;
    if (bare_fd < 0 && (bare_fd = socket(AF_INET, SOCK_STREAM, 0)) < 0)
        return -1;
    strncpy(ifr.ifr_name, "br0", sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(bare_fd, SIOCDEVPRIVATE, &ifr) < 0 ? -1 : 0;
}
