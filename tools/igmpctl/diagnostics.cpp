// SPDX-License-Identifier: MIT
// igmpctl's messages on the error output: refusals of input, failed
// requests with their reason, tables cut at the bound of a walk.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "igmpctl.h"
#include "write_all.h"

// The module service's shim, where it is installed.
#ifndef IGMPCTL_SHIM
#define IGMPCTL_SHIM "libxpon_igmp_service.so"
#endif

namespace igmpctl {

context ctx;
int call_errno = 0;

namespace {

void vsay(const char* fmt, va_list ap)
{
    // What was shown before the message comes before it.
    out_flush();
    char msg[1024];
    int n = 0;
    if (ctx.line > 0)
        n = snprintf(msg, sizeof msg, "igmpctl: line %d: ", ctx.line);
    else
        n = snprintf(msg, sizeof msg, "igmpctl: ");
    int m = vsnprintf(msg + n, sizeof msg - static_cast<size_t>(n) - 1, fmt, ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len > sizeof msg - 2)
        len = sizeof msg - 2;
    msg[len++] = '\n';
    int saved = errno;
    (void)xpon::write_all(ctx.where.err, msg, len);
    errno = saved;
}

} // namespace

echoed::echoed(const char* word)
{
    constexpr size_t keep = 64;
    size_t i = 0;
    for (; word[i] != '\0' && i < keep; i++) {
        unsigned char ch = static_cast<unsigned char>(word[i]);
        text[i] = ch < 0x20 || ch == 0x7f ? '?' : static_cast<char>(ch);
    }
    if (word[i] != '\0') {
        memcpy(text + i, "...", 3);
        i += 3;
    }
    text[i] = '\0';
}

void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

bool refuse(const char* fmt, ...)
{
    if (!ctx.quiet) {
        va_list ap;
        va_start(ap, fmt);
        vsay(fmt, ap);
        va_end(ap);
    }
    return false;
}

namespace {

// Whether the requests go to the module service: its shim is preloaded.
bool through_the_shim()
{
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && strstr(preload, "libxpon_igmp_service") != nullptr;
}

// Once per run, where a failure says that no module is there: what to
// start, and how igmpctl reaches it.  Without the shim the requests go to
// br0 itself, which answers ENODEV when there is no br0 and EOPNOTSUPP when
// it is a device without the module (a plain Linux bridge); through the
// shim, ENODEV is a service that does not answer on the shim's socket (the
// shim said where it looked).
void hint()
{
    if (ctx.hinted)
        return;
    const bool shim = through_the_shim();
    if (call_errno != ENODEV && (call_errno != EOPNOTSUPP || shim))
        return;
    ctx.hinted = true;
    if (shim)
        say("no module service answers the shim: start the service (xpon_igmpd serve), and set XPON_IGMP_SOCKET to "
            "its socket unless it listens where the shim looks by default");
    else
        say("%s: load the kernel module (xpon_igmp.ko), or start the service (xpon_igmpd serve) and reach it "
            "through its shim: LD_PRELOAD=" IGMPCTL_SHIM " XPON_IGMP_SOCKET=SOCKET igmpctl ...",
            call_errno == ENODEV ? "no IGMP snooping module answers"
                                 : "br0 may have no IGMP snooping module (a plain bridge answers so)");
}

} // namespace

bool request_failed(const char* otherwise, const char* fmt, ...)
{
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    say("%s: %s", what, call_errno != 0 ? strerror(call_errno) : otherwise);
    hint();
    return false;
}

bool table_cut(const char* table, int count)
{
    say("%s: the module counts %d, more than a table holds; only the first %d are read", table, count,
        max_positions);
    return false;
}

} // namespace igmpctl
