// SPDX-License-Identifier: MIT
// Run with the forwarding shim preloaded: one request with a result cell,
// and what came back: "rc ERRNO CELL".
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "igmp_proto.h"
#include "xpon_igmp.h"

int main()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int32_t cell = -7; // untouched unless an answer lands
    igmp_req req = {IGMP_REQ_TYPE, IGMP_CMD_GET_ROBUST, 1, reinterpret_cast<intptr_t>(&cell)};
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, IGMP_IFNAME, sizeof ifr.ifr_name - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    errno = 0;
    int rc = ioctl(fd, SIOCDEVPRIVATE, &ifr);
    printf("%d %d %d\n", rc, rc < 0 ? errno : 0, static_cast<int>(cell));
    return 0;
}
