/* SPDX-License-Identifier: MIT */
// Lines of one kind under a limit on the agent's clock, as the service's
// notes of one client are (daemon/log.h): at most burst lines in each
// window, the others counted, their number logged before
// the next line that passes or once the window is over.
#pragma once

#include <stdint.h>

#include "clock.h"

namespace xpon_bridge {

struct log_limit {
    static constexpr unsigned burst = 20;
    static constexpr msec window_ms = 10000;

    msec start = 0;
    unsigned lines = 0;
    unsigned suppressed = 0;

    // Whether a line may go now.  *ended: how many the window that ended
    // suppressed (0: none), to be logged first.
    bool pass(msec now, unsigned* ended)
    {
        *ended = over(now);
        if (lines == 0)
            start = now;
        if (lines >= burst) {
            suppressed++;
            return false;
        }
        lines++;
        return true;
    }
    // When the window is over: how many it suppressed, and a new window.
    unsigned over(msec now)
    {
        if (lines == 0 || !reached(now, start + window_ms))
            return 0;
        unsigned n = suppressed;
        lines = suppressed = 0;
        return n;
    }
};

} // namespace xpon_bridge
