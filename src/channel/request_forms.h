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
//
// The commands come from the one list (src/proto/commands.def); the build
// checks that each row's function is the one the list names for its code,
// that its form fits the command's kind and index, and that the family's
// range is the list's whole family.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_proto.h"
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

// The most positions a walk over a table reads (the row lookup of the
// row-part merge, the switching-pair walks).  No table of a module comes near
// it: a count beyond it is a broken module, and the walk stops there rather
// than send billions of requests.  Every count up to it is walked in full.
constexpr int walk_positions_max = 65536;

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

// The first and last code of the list's family of code (its thousand).
constexpr int family_first(int code)
{
    int first = 0;
    for (const igmp_proto::command& c : igmp_proto::commands)
        if (c.code / 1000 == code / 1000 && (first == 0 || c.code < first))
            first = c.code;
    return first;
}
constexpr int family_last(int code)
{
    int last = 0;
    for (const igmp_proto::command& c : igmp_proto::commands)
        if (c.code / 1000 == code / 1000 && c.code > last)
            last = c.code;
    return last;
}

// What a form sends: the kind of the command (GET, SET, or any for OWN) and
// whether its index word is 0.
enum class form_index { used, zero, any };
struct form_shape {
    int kind; // enum igmp_cmd_kind, or -1 for any
    form_index index;
};
constexpr bool form_fits(form_shape f, int code)
{
    int i = igmp_proto::row_of(code);
    if (i < 0)
        return false;
    const igmp_proto::command& c = igmp_proto::commands[i];
    if (f.kind >= 0 && f.kind != c.kind)
        return false;
    if (f.index == form_index::used)
        return c.index != IGMP_INDEX_NONE;
    if (f.index == form_index::zero)
        return c.index == IGMP_INDEX_NONE;
    return true;
}
#define XPON_SHAPE_SET_IV {IGMP_KIND_SET, form_index::used}
#define XPON_SHAPE_SET_IV8 {IGMP_KIND_SET, form_index::used}
#define XPON_SHAPE_SET_IW {IGMP_KIND_SET, form_index::used}
#define XPON_SHAPE_SET_I {IGMP_KIND_SET, form_index::used}
#define XPON_SHAPE_SET_V {IGMP_KIND_SET, form_index::zero}
#define XPON_SHAPE_SET_0 {IGMP_KIND_SET, form_index::zero}
#define XPON_SHAPE_GET_I {IGMP_KIND_GET, form_index::used}
#define XPON_SHAPE_GET_0 {IGMP_KIND_GET, form_index::zero}
#define XPON_SHAPE_GATED_SET_V {IGMP_KIND_SET, form_index::zero}
#define XPON_SHAPE_GATED_GET_0 {IGMP_KIND_GET, form_index::zero}
#define XPON_SHAPE_OWN {-1, form_index::any}

// A family's table: checked to hold every code from first to last once, in
// order, and nothing else, first and last to be the list's family, and each
// row to agree with the list; then every row of a form other than OWN defined.
#define XPON_CODE_OF(name, code, form) code,
#define XPON_CHECK_ROW(name, code, form)                                                      \
    static_assert(igmp_proto::sent_by(code, #name), #code ": the list sends it with another function"); \
    static_assert(form_fits(form_shape XPON_SHAPE_##form, code), #name ": form " #form " does not fit " #code);
#define XPON_DEFINE_ROW(name, code, form) XPON_FORM_##form(name, code)
#define XPON_FAMILY(table, first, last)                                                       \
    static_assert(codes_ascend<last - first + 1>({table(XPON_CODE_OF)}), #table " in code order"); \
    static_assert(codes_cover<last - first + 1>({table(XPON_CODE_OF)}, first, last),            \
                  #table " holds its range once");                                            \
    static_assert(first == family_first(first) && last == family_last(first),                 \
                  #table " holds the list's whole family");                                   \
    table(XPON_CHECK_ROW)                                                                     \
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
