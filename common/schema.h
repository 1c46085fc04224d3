/* SPDX-License-Identifier: MIT */
// The one table of names that igmpctl and the service share (schema.def):
// every setting, counter and table field with its G.988 name, kind, width
// and access, the words of the enumerations, and the records that the show
// commands print.  Constant data only; nothing here runs at start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon::schema {

enum class kind : uint8_t { number, ipv4_word, address, prefix, on_off, enumeration };
enum class access : uint8_t { rw, ro, wo, id };

enum field : uint8_t {
#define XPON_FIELD(id, ...) id,
#include "schema.def"
    field_count
};

// The fields' names, one block of text with a NUL after each, in the
// fields' order: a field keeps the offset of its own (no pointer, and no
// relocation of one, a field).
inline constexpr char field_names[] =
#define XPON_FIELD(id, name, ...) name "\0"
#include "schema.def"
    ;
namespace detail {
constexpr uint16_t name_at(unsigned i)
{
    unsigned at = 0;
    for (; i > 0; at++)
        if (field_names[at] == '\0')
            i--;
    return static_cast<uint16_t>(at);
}
} // namespace detail

struct field_info {
    uint16_t name_at;  // of its name in field_names
    kind k;
    uint8_t width;     // bits of a number; 128 for an address field
    bool is_signed;
    access acc;
    uint16_t code;     // the module command that reads it (write only: sets it), 0 if none
    int64_t lo, hi;    // the values a number takes
    // On the command line and in text headers (upper case); in JSON its key,
    // with '_' for '-' (key_of).
    constexpr const char* name() const { return field_names + name_at; }
};

namespace detail {
struct width {
    uint8_t bits;
    bool is_signed;
};
inline constexpr width w_u8{8, false}, w_u12{12, false}, w_u16{16, false}, w_u32{32, false}, w_s32{32, true},
    w_a16{128, false};

struct range {
    field f;
    int64_t lo, hi;
};
inline constexpr range ranges[] = {
#define XPON_RANGE(id, lo, hi) {id, lo, hi},
#include "schema.def"
};

constexpr int64_t lo_of(field f, width w)
{
    for (const range& r : ranges)
        if (r.f == f)
            return r.lo;
    return w.is_signed ? -(int64_t{1} << (w.bits - 1)) : 0;
}

constexpr int64_t hi_of(field f, width w)
{
    for (const range& r : ranges)
        if (r.f == f)
            return r.hi;
    if (w.bits >= 64)
        return 0;
    return w.is_signed ? (int64_t{1} << (w.bits - 1)) - 1 : (int64_t{1} << w.bits) - 1;
}
} // namespace detail

inline constexpr field_info fields[field_count] = {
#define XPON_FIELD(id, name, g988, k, w, a, code, help)                                                         \
    {detail::name_at(id), kind::k, detail::w_##w.bits, detail::w_##w.is_signed, access::a, code,                          \
     detail::lo_of(id, detail::w_##w), detail::hi_of(id, detail::w_##w)},
#include "schema.def"
};

constexpr const field_info& info(field f) { return fields[f]; }

// A field's JSON key (its name with '_' for '-') in buf, which holds it.
const char* key_of(field f, char (&buf)[32]);

// One word of an enumeration.
struct word {
    field f;
    int32_t value;
    const char* text;
};

inline constexpr word words[] = {
#define XPON_WORD(id, value, text) {id, value, text},
#include "schema.def"
};

// A record or a command's names: the fields in their order.
struct field_list {
    const field* begin_;
    size_t size_;
    constexpr const field* begin() const { return begin_; }
    constexpr const field* end() const { return begin_ + size_; }
    constexpr size_t size() const { return size_; }
    constexpr field operator[](size_t i) const { return begin_[i]; }
    constexpr bool contains(field f) const
    {
        for (field g : *this)
            if (g == f)
                return true;
        return false;
    }
};

namespace detail {
#define XPON_LIST(name, ...) inline constexpr field name##_fields[] = {__VA_ARGS__};
#include "schema.def"
} // namespace detail

#define XPON_LIST(name, ...)                                                                                  \
    inline constexpr field_list name{detail::name##_fields, sizeof detail::name##_fields / sizeof(field)};
#include "schema.def"

// The word of an enumeration's value, or null when the value has none.
const char* word_of(field f, int64_t value);
// The value of a word of f's enumeration (or on/off); false when none.
bool value_of_word(field f, const char* text, int64_t* value);

// A value as the schema shows it.  Numbers are normalised to the field's
// sign (an unsigned field's 32-bit word shows as 0-4294967295), an IPv4 word
// and an address become text, an enumeration its word where it has one.
struct shown {
    bool is_text;
    int64_t number;
    char text[46];
};
// A number-like field (number, on_off, enumeration, ipv4_word) from the
// 32-bit word the module keeps.  on_off stays a number (text_word: "on"/"off"
// for the text output).
shown show_word(field f, int32_t word, bool text_words);
// An address field; false when absent (all zero, and the field is source).
bool show_address(field f, const uint8_t addr[16], shown* out);

} // namespace xpon::schema
