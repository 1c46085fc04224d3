/* SPDX-License-Identifier: MIT */
// The module state on disk: a header (magic, byte order, version, size,
// checksum) and struct igmp_model as it is in memory.  Written atomically;
// a file that is not exactly such a header and state is refused whole.
#pragma once

#include <string>

#include "../core/igmp_model.h"

namespace standin::state {

enum class load_result { loaded, absent, refused };

// Reads path into m.  absent: no such file, m untouched.  refused: error
// says why, m untouched.
load_result load(const char* path, igmp_model* m, std::string* error);

// Writes m to path through a temporary file in the same directory, synced
// and renamed over path: false with error set if any step failed, path then
// unchanged.
bool save(const char* path, const igmp_model& m, std::string* error);

// CRC-32 (IEEE 802.3) of n bytes.
uint32_t crc32(const void* data, size_t n);

// Whether every count in m is within the module's capacities.
bool counts_valid(const igmp_model& m);

} // namespace standin::state
