// SPDX-License-Identifier: MIT
// The service's log.
#include "log.h"

#include <stdarg.h>
#include <stdio.h>

namespace standin::log {

// Formats each message into a fixed buffer, cutting it at 511 characters, and flushes it to
// standard error at once.
bool verbose = false;

void line(const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "xpon_igmpd: %s\n", text);
    fflush(stderr);
}

} // namespace standin::log
