// SPDX-License-Identifier: MIT
// Run with the stand-in preloaded: SIOCDEVPRIVATE for "br0" reaches the
// module, any other ioctl reaches the system, and errno is kept (a
// refusal's in this system's numbers).
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fault_requests.h"
#include "igmp_proto.h"
#include "xpon_igmp.h"

static int request(int fd, const char* ifname, int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr);
}

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "preload_probe: failed: %s\n", #cond);   \
            return 1;                                                \
        }                                                            \
    } while (0)

int main()
{
#if defined(EXPECT_TIME64)
    CHECK(sizeof(time_t) == 8);
#endif
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    int32_t cell = -1;
    errno = 1234;
    CHECK(request(fd, "br0", IGMP_CMD_SET_ROBUST, 2, 7) == 0);
    CHECK(errno == 1234);
    CHECK(request(fd, "br0", IGMP_CMD_GET_ROBUST, 2, reinterpret_cast<intptr_t>(&cell)) == 0);
    CHECK(cell == 7);
    CHECK(request(fd, "br0", IGMP_CMD_SET_ROBUST, 9, 7) == -1 && errno == EINVAL);
    // In this system's numbers, as the kernel module's: EOPNOTSUPP is 122 on
    // MIPS, where the model numbers it 95.
    CHECK(request(fd, "br0", 1044, 1, 0) == -1 && errno == EOPNOTSUPP);
    // An address the module cannot reach is EFAULT, and the stand-in goes on.
    CHECK(check_fault_requests("preload_probe", [&](int command, int index, intptr_t value) {
              return request(fd, "br0", command, index, value);
          }) == 0);
    CHECK(request(fd, "br0", IGMP_CMD_GET_ROBUST, 2, reinterpret_cast<intptr_t>(&cell)) == 0 && cell == 7);

    // Other interfaces and other ioctls go to the system.
    CHECK(request(fd, "eth9", IGMP_CMD_SET_ROBUST, 2, 7) == -1 && errno != EINVAL);
    int pipefd[2];
    CHECK(pipe(pipefd) == 0);
    CHECK(write(pipefd[1], "abc", 3) == 3);
    int pending = 0;
    CHECK(ioctl(pipefd[0], FIONREAD, &pending) == 0 && pending == 3);
    printf("preload_probe: ok\n");
    return 0;
}
