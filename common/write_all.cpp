// SPDX-License-Identifier: MIT
#include "write_all.h"

#include <errno.h>
#include <unistd.h>

namespace xpon {

bool write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        // A write that returns 0 makes no progress and sets no errno, so without this exit the
        // loop could spin forever and a caller would have no reason to report.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace xpon
