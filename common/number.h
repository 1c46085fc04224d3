/* SPDX-License-Identifier: MIT */
// Numbers from text, read as iproute2 reads them (strtoul with base 0):
// decimal, hexadecimal after 0x or 0X, octal after a leading 0.  A leading
// '-' negates, for the ranges that reach below zero.  Nothing else is
// taken: no blanks, no '+', no trailing characters.
#pragma once

#include <stdint.h>

namespace xpon {

enum class number_status : uint8_t { ok, not_a_number, out_of_range };

// The number that text spells, if it lies within lo..hi.  *out is set only
// when the status is ok.
number_status parse_number(const char* text, int64_t lo, int64_t hi, int64_t* out);

} // namespace xpon
