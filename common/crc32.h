/* SPDX-License-Identifier: MIT */
// CRC-32 (IEEE 802.3, as zlib and Ethernet compute it), eight bytes a step
// (slice-by-8) from tables made when the program starts: no heap, the same
// value on either byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon {

// The CRC-32 of n bytes.  With previous, the CRC-32 of the bytes before
// them followed by these (crc32(b, n, crc32(a, m)) is that of a then b).
uint32_t crc32(const void* data, size_t n, uint32_t previous = 0);

// The CRC-32 of a message of total bytes whose CRC-32 was crc, after its n
// bytes at offset changed from before to after: the cost of the n bytes,
// not of the message (the CRC is linear; the change is moved to its place
// by multiplication, as zlib's crc32_combine does).
uint32_t crc32_replace(uint32_t crc, size_t total, size_t offset, const void* before, const void* after, size_t n);

} // namespace xpon
