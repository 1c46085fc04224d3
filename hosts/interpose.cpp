// SPDX-License-Identifier: MIT
// ioctl interposer of the in-process stand-in hosts: SIOCDEVPRIVATE for
// "br0" goes to the host, every other ioctl to libc.  A 32-bit program built
// with 64-bit time calls __ioctl_time64 instead of ioctl, so both are
// defined.  Nothing here needs a static constructor: libc's functions are
// looked up on first use.
//
// The file itself is built with the ABI's own time: with _TIME_BITS=64 the
// C library's header would name ioctl __ioctl_time64, the other of the two.
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

#include "host.h"

extern "C" int __ioctl_time64(int fd, unsigned long int request, ...) __THROW;

namespace {

using ioctl_fn = int (*)(int, unsigned long int, ...);

ioctl_fn next(const char* name)
{
    return reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, name));
}

int dispatch(const char* name, int fd, unsigned long int request, void* arg)
{
    if (request == SIOCDEVPRIVATE && arg != nullptr) {
        auto* ifr = static_cast<ifreq*>(arg);
        if (strncmp(ifr->ifr_name, IGMP_IFNAME, IFNAMSIZ) == 0) {
            int saved = errno;
            int rc = xpon_host::handle_request(fd, ifr);
            if (rc >= 0)
                errno = saved;
            return rc;
        }
    }
    ioctl_fn real = next(name);
    if (real == nullptr)
        real = next("ioctl");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long int request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return dispatch("ioctl", fd, request, arg);
}

extern "C" __attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long int request,
                                                                     ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return dispatch("__ioctl_time64", fd, request, arg);
}
