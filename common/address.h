/* SPDX-License-Identifier: MIT */
// The text form of the module's 16-byte address fields, for the service and
// the tools.  An IPv4 address stands in head form (bytes 0-3, the rest
// zero), an IPv6 address fills all 16 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon {

// Room for the longest text, its terminating zero included.
inline constexpr size_t address_text_size = 46;

// IPv4 when bytes 4-15 are zero, else IPv6; writes buf and returns it.
const char* address_text(const uint8_t addr[16], char (&buf)[address_text_size]);

// IPv4 text into bytes 0-3, IPv6 text into all 16 bytes; false (out all
// zero) when the text is neither.
bool parse_address(const char* text, uint8_t out[16]);

} // namespace xpon
