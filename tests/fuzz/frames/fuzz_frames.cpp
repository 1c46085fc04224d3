// SPDX-License-Identifier: MIT
// The service's answer to any message: the input is a run of messages, each
// a 16-bit little-endian length and that many bytes, answered in turn over
// one module state, fresh for each input.  After every message the answer
// is a well-formed reply, every count is within its capacity, and positions
// are dense in each table whose count the message changed (the others were
// checked when their counts last changed, or are empty since the reset); at
// the end, every table holds one entry per key.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "frames.h"
#include "model_checks.h"

namespace {

namespace wire = xpond::wire;

igmp_model* state()
{
    static igmp_model* m = new igmp_model;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    igmp_model* m = state();
    igmp_model_reset(m);
    wire::stats_body stats{};
    static unsigned char out[wire::max_reply];
    while (size >= 2) {
        size_t len = data[0] | static_cast<size_t>(data[1]) << 8;
        data += 2;
        size -= 2;
        if (len > size)
            len = size;
        // The message in a buffer of its own size, so that a read past it
        // is seen.
        std::unique_ptr<unsigned char[]> msg(new unsigned char[len ? len : 1]);
        memcpy(msg.get(), data, len);
        data += len;
        size -= len;

        const fuzz_checks::counts before = fuzz_checks::counts_of(*m);
        xpond::frames::context ctx = {m, &stats, 5000, true};
        xpond::frames::outcome res = xpond::frames::answer(ctx, msg.get(), len, out);
        wire::reply r;
        if (res.length < sizeof r || res.length > sizeof out)
            fuzz_checks::breach("answer length", static_cast<int>(res.length), 0);
        memcpy(&r, out, sizeof r);
        if (r.h.magic != wire::magic || r.h.length != res.length || (res.rejected && r.rc >= 0))
            fuzz_checks::breach("answer header", r.rc, res.rejected);
        fuzz_checks::counts_and_positions(m, &before);
    }
    fuzz_checks::keys_unique(*m);
    return 0;
}
