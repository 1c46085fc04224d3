/* SPDX-License-Identifier: MIT */
// The text form of the module's 16-byte address fields, for the service and
// the tools, and the one parser of address text.  An IPv4 address stands in
// head form (bytes 0-3, the rest zero), an IPv6 address fills all 16 bytes.
// IPv4 text is dotted decimal as inet_pton(3) reads it: four numbers, no
// leading zeros.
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
// IPv4 text only, into its four bytes; false (out zero) otherwise.
bool parse_ipv4(const char* text, uint8_t out[4]);
// IPv6 text only; false (out zero) otherwise.
bool parse_ipv6(const char* text, uint8_t out[16]);

// A multicast group: an IPv4 address (head form) in 224.0.0.0/4, an IPv6
// one in ff00::/8.  The head form of ff02:: looks like 255.2.0.0: the text
// it came from says which it is.
bool is_multicast(const uint8_t addr[16], bool ipv6);

} // namespace xpon
