// SPDX-License-Identifier: MIT
// A client's reading of the service's stats answer (the dump's and
// igmpctl -s's): the input's first byte says whether the counters were
// asked for, the rest is the payload.  What is taken holds at most the
// room's counters, each name ends within its room, and the payload was
// long enough for what was taken.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wire.h"

namespace wire = xpond::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool counters = data[0] & 1;
    static wire::stats_answer a;
    if (!wire::read_stats(data + 1, size - 1, counters, &a))
        return 0;
    const size_t need = sizeof(wire::stats_body) +
                        (counters ? sizeof(wire::counters_head) +
                                        a.n * (wire::counter_name + sizeof(uint32_t) * wire::counter_places)
                                  : 0);
    if (a.n > wire::max_counters || (!counters && a.n != 0) || size - 1 < need || a.stats.backend > 1) {
        fprintf(stderr, "taken: %u counters from %zu bytes\n", a.n, size - 1);
        abort();
    }
    for (uint32_t i = 0; i < a.n; i++)
        if (memchr(a.names[i], '\0', sizeof a.names[i]) == nullptr)
            abort();
    return 0;
}
