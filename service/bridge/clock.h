/* SPDX-License-Identifier: MIT */
// The agent's clock: milliseconds in 32 bits (a monotonic clock's low
// bits).  They wrap every 49.7 days, so times are compared by their
// difference, which holds while they are less than 24.8 days apart; no
// timer is set further away than max_wait (12.4 days: a longer interval
// is cut to it).
#pragma once

#include <stdint.h>
#include <time.h>

namespace xpon_bridge {

using msec = uint32_t;

// Milliseconds of CLOCK_MONOTONIC (the nanoseconds divided in 32 bits).
inline uint64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint32_t>(ts.tv_nsec) / 1000000;
}

constexpr msec max_wait = 1u << 30;

// Whether the time t has come by now.
inline bool reached(msec now, msec t)
{
    return static_cast<int32_t>(now - t) >= 0;
}

// Whether a comes before b.
inline bool sooner(msec a, msec b)
{
    return static_cast<int32_t>(a - b) < 0;
}

// The time ms milliseconds from now (at most max_wait).
inline msec after(msec now, uint64_t ms)
{
    return now + static_cast<msec>(ms < max_wait ? ms : max_wait);
}

// The soonest of some times, if any.
struct soonest {
    bool set = false;
    msec at = 0;
    void note(msec t)
    {
        if (!set || sooner(t, at)) {
            at = t;
            set = true;
        }
    }
    void note(const soonest& o)
    {
        if (o.set)
            note(o.at);
    }
};

} // namespace xpon_bridge
