/* SPDX-License-Identifier: MIT */
// The forms of the functions that send one request, and the few helpers
// that every family shares.
//
// Each family lists its commands in a table of its own, one row per command
// code in the order of the codes: X(exported function, command, form), and
// hands it to XPON_FAMILY with the first and last code of its range.  Each
// form below expands to that function as a one-liner that sends one request
// and returns the transport's result unchanged; a function of form OWN is
// written out by hand beside the table.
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

// True when the codes rise strictly: each stands once, in order.
template <size_t N> constexpr bool codes_ascend(const int (&codes)[N])
{
    for (size_t i = 1; i < N; i++)
        if (codes[i] <= codes[i - 1])
            return false;
    return true;
}

// True when every code from first to last stands in codes (once each, if
// they ascend).
template <size_t N> constexpr bool codes_cover(const int (&codes)[N], int first, int last)
{
    int found = 0;
    for (size_t i = 0; i < N; i++)
        found += codes[i] >= first && codes[i] <= last;
    return found == last - first + 1;
}

// A family's table: checked to hold every code from first to last once, in
// order, and nothing else; then every row of a form other than OWN defined.
#define XPON_CODE_OF(name, code, form) code,
#define XPON_DEFINE_ROW(name, code, form) XPON_FORM_##form(name, code)
#define XPON_FAMILY(table, first, last)                                                       \
    static_assert(codes_ascend<last - first + 1>({table(XPON_CODE_OF)}), #table " in code order"); \
    static_assert(codes_cover<last - first + 1>({table(XPON_CODE_OF)}, first, last),            \
                  #table " holds its range once");                                            \
    extern "C" {                                                                              \
    table(XPON_DEFINE_ROW)                                                                    \
    }

// Whether the host program lets the gated requests through; the system-wide
// settings own the switch.
bool request_gate_open();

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
