/* SPDX-License-Identifier: MIT */
// Bodies of the functions that send one request and return the transport's
// result unchanged.  A family lists its functions in a table of these forms;
// each expands to one exported one-liner.
#pragma once

#include <stdint.h>

#include "xpon_igmp.h"

// (index, value) -> set request {code, index, value}
#define XPON_SET_IV(name, code) \
    XPON_IGMP_API int name(int index, int value) { return igmp_set_val(code, index, value); }
// (index, 32-bit word) -> set request {code, index, word}
#define XPON_SET_IW(name, code) \
    XPON_IGMP_API int name(int index, uint32_t word) { return igmp_set_val(code, index, word); }
// (index) -> set request {code, index, 0}
#define XPON_SET_I(name, code) \
    XPON_IGMP_API int name(int index) { return igmp_set_val(code, index, 0); }
// (value) -> set request {code, 0, value}
#define XPON_SET_V(name, code) \
    XPON_IGMP_API int name(int value) { return igmp_set_val(code, 0, value); }
// () -> set request {code, 0, 0}
#define XPON_SET_0(name, code) \
    XPON_IGMP_API int name(void) { return igmp_set_val(code, 0, 0); }
// (index) -> get request {code, index}
#define XPON_GET_I(name, code) \
    XPON_IGMP_API int name(int index) { return igmp_get_val(code, index); }
// () -> get request {code, 0}
#define XPON_GET_0(name, code) \
    XPON_IGMP_API int name(void) { return igmp_get_val(code, 0); }

// True when a family's table lists the codes first, first + 1, ... once each,
// in order, as its command list does.
template <int N> constexpr bool codes_run_from(const int (&codes)[N], int first)
{
    for (int i = 0; i < N; i++)
        if (codes[i] != first + i)
            return false;
    return true;
}
