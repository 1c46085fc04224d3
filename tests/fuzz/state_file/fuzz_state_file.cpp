// SPDX-License-Identifier: MIT
// The state file loader on any bytes.  The checksum and the layout word of
// what the fuzzer made are put right first (on a header of today's format),
// so that its changes reach past those tests.  The
// loader refuses the bytes, or it loads a state that keeps the invariants.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "crc32.h"
#include "model_checks.h"
#include "state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace state = xpond::state;
    std::vector<unsigned char> file(data, data + size);
    if (size >= state::header_size) {
        uint32_t crc = xpon::crc32(file.data() + state::header_size, size - state::header_size);
        memcpy(file.data() + state::checksum_offset, &crc, sizeof crc);
        uint64_t layout = state::layout();
        memcpy(file.data() + state::layout_offset, &layout, sizeof layout);
    }
    static igmp_model* m = new igmp_model;
    igmp_model_reset(m);
    xpond::message error;
    if (!state::parse(file.data(), file.size(), m, &error)) {
        if (error.empty())
            fuzz_checks::breach("a refusal without a reason", 0, 0);
        return 0;
    }
    if (size != state::file_size)
        fuzz_checks::breach("a state of the wrong size was loaded", static_cast<int>(size), 0);
    fuzz_checks::counts_and_positions(m);
    return 0;
}
