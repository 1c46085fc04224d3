// SPDX-License-Identifier: MIT
// The state file loader on any bytes, in either format it reads (3: what
// is in use; 2: the state as in memory).  On a header of either format, the
// checksum and the layout word of what the fuzzer made are put right first,
// and in format 3 the size word too, so that its changes reach the tables
// behind those tests.  The loader refuses the bytes, or it loads a state
// that keeps the invariants and that its own file gives back whole.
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
        uint32_t version;
        memcpy(&version, file.data() + state::version_offset, sizeof version);
        uint64_t layout = state::layout(version);
        if (layout != 0)
            memcpy(file.data() + state::layout_offset, &layout, sizeof layout);
        if (version == state::format_version) {
            uint64_t n = size - state::header_size;
            memcpy(file.data() + state::size_offset, &n, sizeof n);
        }
        uint32_t crc = xpon::crc32(file.data() + state::header_size, size - state::header_size);
        memcpy(file.data() + state::checksum_offset, &crc, sizeof crc);
    }
    static igmp_model* m = new igmp_model;
    static igmp_model* back = new igmp_model;
    static std::vector<unsigned char> again(state::max_file_size), third(state::max_file_size);
    igmp_model_reset(m);
    xpond::message error;
    if (!state::parse(file.data(), file.size(), m, &error)) {
        if (error.empty())
            fuzz_checks::breach("a refusal without a reason", 0, 0);
        return 0;
    }
    if (size > state::max_file_size)
        fuzz_checks::breach("a state longer than the longest file was loaded", static_cast<int>(size), 0);
    // What was loaded is written whole, and reads back as it was.
    size_t n = state::encode(*m, again.data());
    if (n != state::file_size(*m))
        fuzz_checks::breach("the file is not as long as its state says", static_cast<int>(n), 0);
    error.clear();
    if (!state::parse(again.data(), n, back, &error))
        fuzz_checks::breach("the file of a loaded state is refused", static_cast<int>(n), 0);
    if (state::encode(*back, third.data()) != n || memcmp(third.data(), again.data(), n) != 0)
        fuzz_checks::breach("the file of a loaded state reads back otherwise", static_cast<int>(n), 0);
    fuzz_checks::counts_and_positions(m);
    return 0;
}
