/* SPDX-License-Identifier: MIT */
// CRC-32 (IEEE 802.3, as zlib and Ethernet compute it), eight bytes a step
// (slice-by-8) from tables made at compile time: no heap, no state, the
// same value on either byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon {

// The CRC-32 of n bytes.  With previous, the CRC-32 of the bytes before
// them followed by these (crc32(b, n, crc32(a, m)) is that of a then b).
uint32_t crc32(const void* data, size_t n, uint32_t previous = 0);

} // namespace xpon
