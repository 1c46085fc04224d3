// SPDX-License-Identifier: MIT
// The two transports as one would write them by hand, each one function of
// a shared library that exports the descriptor as the library must
// (igmp_socket_fd, reached through the GOT like any exported variable that
// a program may define or read): open the socket on first use, fill the
// request block and the interface request, issue the ioctl.  No
// diagnostics, no second look at the descriptor.  The request is the
// library's to the byte: the block initialised whole, padding included, and
// "br0" with 13 zero bytes written as stores of constants.
//
// A process has one igmp_socket_fd, the first definition in load order:
// beside the library (request_cost, channel_bench) both use the library's.
#include "bare_transport.h"

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "igmp_proto.h"
#include "xpon_igmp.h"

extern "C" {
XPON_IGMP_API int igmp_socket_fd = -1;
}

namespace {

inline void fill_name(ifreq& ifr)
{
    const char name[IFNAMSIZ] = IGMP_IFNAME;
    memcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
}

} // namespace

extern "C" int bare_get_val(int command, int index)
{
    int32_t cell = 0;
    igmp_req req = {IGMP_REQ_TYPE, command, index, reinterpret_cast<intptr_t>(&cell)};
    int fd = igmp_socket_fd;
    if (fd < 0 && (fd = igmp_socket_fd = socket(AF_INET, SOCK_STREAM, 0)) < 0)
        return 0;
    ifreq ifr;
    fill_name(ifr);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr) < 0 ? 0 : cell;
}

extern "C" int bare_set_val(int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    int fd = igmp_socket_fd;
    if (fd < 0 && (fd = igmp_socket_fd = socket(AF_INET, SOCK_STREAM, 0)) < 0)
        return -1;
    ifreq ifr;
    fill_name(ifr);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr) < 0 ? -1 : 0;
}
