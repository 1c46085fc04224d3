// SPDX-License-Identifier: MIT
#include "number.h"

#include <errno.h>
#include <stdlib.h>

namespace xpon {

number_status parse_number(const char* text, int64_t lo, int64_t hi, int64_t* out)
{
    const char* p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    // strtoull would skip blanks and take a sign of its own.
    if (*p < '0' || *p > '9')
        return number_status::not_a_number;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 0);
    if (end == p || *end != '\0')
        return number_status::not_a_number;
    if (errno == ERANGE)
        return number_status::out_of_range;
    int64_t n;
    if (negative) {
        if (v > static_cast<unsigned long long>(INT64_MAX) + 1)
            return number_status::out_of_range;
        n = v == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    } else {
        if (v > static_cast<unsigned long long>(INT64_MAX))
            return number_status::out_of_range;
        n = static_cast<int64_t>(v);
    }
    if (n < lo || n > hi)
        return number_status::out_of_range;
    *out = n;
    return number_status::ok;
}

} // namespace xpon
