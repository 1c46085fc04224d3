// SPDX-License-Identifier: MIT
// The control channel: the socket descriptor and the two transports that
// every other function of the library goes through.
#include "xpon_igmp.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "igmp_proto.h"

static_assert(IGMP_REQ_TYPE == IGMP_REQUEST_TYPE);
static_assert(IGMP_IOCTL_DEVPRIVATE == SIOCDEVPRIVATE);

extern "C" {
XPON_IGMP_API int igmp_socket_fd = -1;
}

namespace {

// The descriptor is read with a relaxed load, which on every target is a
// plain load (no barrier).  Nothing of this process's memory is handed over
// with it: the socket lives in the kernel, which enters it in the process's
// descriptor table before socket() returns, and every ioctl looks the
// number up there under the kernel's own ordering (the lookup depends on
// the number, so it cannot run ahead of the load that read it).  An acquire
// would order no later access of ours.  What the load must give is the
// whole int (an atomic load cannot tear) and either the number that
// igmp_init stored or a negative one; a thread that still sees -1 after
// another thread's open goes to igmp_init, whose compare-and-swap finds
// the stored descriptor and keeps it, and no later load of the one variable
// by that thread can go back to an older value.
int load_fd() { return __atomic_load_n(&igmp_socket_fd, __ATOMIC_RELAXED); }

// The one open attempt that a negative descriptor gets, and the descriptor
// read again afterwards.  Out of line, so that a request on an open socket
// pays nothing for it.
[[gnu::noinline, gnu::cold]] int open_socket()
{
    igmp_init();
    return load_fd();
}

// Lazy open shared by both transports.
int socket_fd()
{
    int fd = load_fd();
    return __builtin_expect(fd >= 0, 1) ? fd : open_socket();
}

// A diagnostic of the channel, out of line and off the requests' path.  The
// errno of the failed call is kept across the print, so that a caller can
// still read the reason after the library's result.
[[gnu::noinline, gnu::cold]] void report(const char* message)
{
    int saved = errno;
    printf("%s", message);
    errno = saved;
}

// One ioctl: 0, or -1 when its result is negative (only the sign is looked
// at).  Inside each transport, so that a request makes one call, ioctl's.
[[gnu::always_inline]] inline int send_request(int fd, igmp_req* req)
{
    // "br0" and 13 zero bytes, as a bounded copy of 16 bytes leaves them, in
    // one copy of a constant of the field's size: every compiler turns it
    // into a few stores of constants (strncpy, where the compiler does not
    // expand it, as on MIPS, is a call into libc through the GOT).
    const char name[IFNAMSIZ] = IGMP_IFNAME;
    ifreq ifr;
    static_assert(sizeof name == sizeof ifr.ifr_name);
    memcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr) < 0 ? -1 : 0;
}

} // namespace

extern "C" {

XPON_IGMP_API int igmp_init(void)
{
    int cur = load_fd();
    if (cur >= 0)
        return 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Two threads may both have found no socket: the first store of an open
    // descriptor wins, and a loser closes its own and uses the winner's.
    while (!__atomic_compare_exchange_n(&igmp_socket_fd, &cur, fd, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
        if (cur >= 0) {
            if (fd >= 0)
                close(fd);
            return 0;
        }
    }
    if (fd >= 0)
        return 0;
    report("\n init xPON IGMP Lib fail");
    return -1;
}

XPON_IGMP_API int igmp_get_val(int command, int index)
{
    int32_t cell = 0;
    igmp_req req = {IGMP_REQ_TYPE, command, index, reinterpret_cast<intptr_t>(&cell)};
    int fd = socket_fd();
    if (__builtin_expect(fd < 0, 0)) {
        report("\n igmp_get_val: socket err");
        return 0;
    }
    if (__builtin_expect(send_request(fd, &req) < 0, 0)) {
        report("\n igmp_get_val: ioctl err");
        return 0;
    }
    return cell;
}

XPON_IGMP_API int igmp_set_val(int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    int fd = socket_fd();
    if (__builtin_expect(fd < 0, 0)) {
        report("\n igmp_set_val: socket err");
        return -1;
    }
    int rc = send_request(fd, &req);
    if (__builtin_expect(rc < 0, 0)) {
        report("\n igmp_set_val: ioctl err");
    }
    return rc;
}

} // extern "C"
