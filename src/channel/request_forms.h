/* SPDX-License-Identifier: MIT */
// The forms in which every family writes its functions, and the few helpers
// that the families share.
//
// A family lists its commands in a table, one row per command code, in the
// order of the codes:
//     X(exported name, command, form)
// XPON_DEFINE expands a row to the exported function of its form; XPON_CODE
// to its command code, so that the family can check that its table lists
// every code of its range once, in order (codes_run).  A row of form OWN
// stands for a function written out by hand below the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xpon_igmp.h"

// Out of line where the compiler would otherwise copy a body into each of
// its callers: the library has a size budget on the gateway (24 KiB).
#define XPON_OUT_OF_LINE [[gnu::noinline]]

// Narrowing keeps the low bits of a value, by value (T unsigned), or passes
// the value whole (T int).
template <class T, class V> constexpr T low_bits(V value)
{
    static_assert(sizeof(T) <= sizeof(V));
    return static_cast<T>(value);
}

// A block that the module reads or fills, sent by address through the set
// transport: 0, or -1 on failure.
inline int send_block(int code, int index, const void* block)
{
    return igmp_set_val(code, index, reinterpret_cast<intptr_t>(block));
}

// The facade's count places hold one byte, so a list reaches the caller in
// full only up to this many rows or records.
constexpr int count_place_max = UINT8_MAX;

// True when codes holds first, first + 1, ..., last, once each and in order.
template <size_t N> constexpr bool codes_run(const int (&codes)[N], int first, int last)
{
    if (static_cast<int>(N) != last - first + 1)
        return false;
    for (size_t i = 0; i < N; i++)
        if (codes[i] != first + static_cast<int>(i))
            return false;
    return true;
}

// Whether the host program lets the gated requests through; the system-wide
// settings own the switch.
bool request_gate_open();

#define XPON_DEFINE(name, code, form) XPON_FORM_##form(name, code)
#define XPON_CODE(name, code, form) code,

// The forms: the arguments, then the request {command, index, value}.
// (index, value) -> {code, index, value}
#define XPON_FORM_SET_IV(name, code) \
    XPON_IGMP_API int name(int index, int value) { return igmp_set_val(code, index, value); }
// (index, value) -> {code, index, the value's low 8 bits}
#define XPON_FORM_SET_IV8(name, code) \
    XPON_IGMP_API int name(int index, int value) { return igmp_set_val(code, index, low_bits<uint8_t>(value)); }
// (index, 32-bit word) -> {code, index, word}
#define XPON_FORM_SET_IW(name, code) \
    XPON_IGMP_API int name(int index, uint32_t word) { return igmp_set_val(code, index, word); }
// (index) -> {code, index, 0}
#define XPON_FORM_SET_I(name, code) \
    XPON_IGMP_API int name(int index) { return igmp_set_val(code, index, 0); }
// (value) -> {code, 0, value}
#define XPON_FORM_SET_V(name, code) \
    XPON_IGMP_API int name(int value) { return igmp_set_val(code, 0, value); }
// () -> {code, 0, 0}
#define XPON_FORM_SET_0(name, code) \
    XPON_IGMP_API int name(void) { return igmp_set_val(code, 0, 0); }
// (index) -> get {code, index}
#define XPON_FORM_GET_I(name, code) \
    XPON_IGMP_API int name(int index) { return igmp_get_val(code, index); }
// () -> get {code, 0}
#define XPON_FORM_GET_0(name, code) \
    XPON_IGMP_API int name(void) { return igmp_get_val(code, 0); }
// Gated: 0 at once, with no request, while the host's switch is 0.
// (value) -> {code, 0, value}
#define XPON_FORM_GATED_SET_V(name, code) \
    XPON_IGMP_API int name(int value) { return request_gate_open() ? igmp_set_val(code, 0, value) : 0; }
// () -> get {code, 0}
#define XPON_FORM_GATED_GET_0(name, code) \
    XPON_IGMP_API int name(void) { return request_gate_open() ? igmp_get_val(code, 0) : 0; }
// Written out by hand below the table.
#define XPON_FORM_OWN(name, code)
