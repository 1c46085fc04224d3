// SPDX-License-Identifier: MIT
/* An ioctl that does nothing and succeeds, in place of the C library's: what
 * a request costs is then the library's own work and the call itself. */
#include <sys/ioctl.h>

int ioctl(int fd, unsigned long request, ...)
{
    (void)fd;
    (void)request;
    return 0;
}
