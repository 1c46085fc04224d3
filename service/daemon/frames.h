/* SPDX-License-Identifier: MIT */
// The service's answer to one message: bytes in, bytes out, over the module
// state.  Nothing here touches a socket, a file or the clock itself, so a
// frame can be answered (and fuzzed) on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"
#include "wire.h"

namespace xpond::frames {

// What an answer works on.
struct context {
    igmp_model* model;
    wire::stats_body* stats;
    uint32_t now;  // uptime in whole seconds, for joins
    bool verbose;  // note every request, not only joins, leaves and bad frames
    // Why a command is refused (answered EOPNOTSUPP, the model untouched),
    // or nullptr: what the service beside the model cannot carry out.
    const char* (*refused)(void* ctx, uint32_t command) = nullptr;
    void* refused_ctx = nullptr;
    // The counters of the service beside the model, for the stats answer:
    // n names, then n rows, at most max (wire::counters_head) into out; n
    // (none: null).
    size_t (*counters)(void* ctx, unsigned char* out, size_t max) = nullptr;
    void* counters_ctx = nullptr;
};

struct outcome {
    size_t length = 0;     // of the answer written to out
    bool rejected = false; // not a frame: answered with a negative rc, counted, noted
    bool changes = false;  // the model changed what the state file holds
    char note[320] = "";   // a line for the log, or empty
};

// Answers the n bytes of one message into out (wire::max_reply bytes).
outcome answer(const context& ctx, const unsigned char* in, size_t n, unsigned char* out);

} // namespace xpond::frames
