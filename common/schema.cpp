// SPDX-License-Identifier: MIT
#include "schema.h"

#include <string.h>

#include "address.h"
#include "igmp_proto.h"

namespace xpon::schema {

static_assert(sizeof(shown{}.text) == address_text_size);

namespace {

// The code column against the list of commands (src/proto/commands.def): a
// field's code is the command that reads its place (a write-only field: the
// one that sets it), and every such command of the list is the field's code.
// A command's place (an identifier) against a field's name ('-' for '_').
constexpr bool same_key(const char* place, const char* name)
{
    while (*place != '\0' && (*place == *name || (*place == '_' && *name == '-'))) {
        place++;
        name++;
    }
    return *place == *name;
}

constexpr bool gives(const igmp_proto::command& c, const field_info& f)
{
    bool reads = c.kind == IGMP_KIND_GET || c.kind == IGMP_KIND_BLOCK_OUT;
    return same_key(c.place, f.name()) && (f.acc == access::wo ? c.kind == IGMP_KIND_SET : reads);
}

// Every field's key is its identifier: what same_key and key_of rely on.
constexpr bool keys_are_identifiers()
{
#define XPON_FIELD(id, name, ...)                   \
    if (!same_key(#id, name) || sizeof(#id) > 32) \
        return false;
#include "schema.def"
    return true;
}
static_assert(keys_are_identifiers(), "schema.def: a field whose name is not its identifier with '-' for '_'");

constexpr bool codes_follow_the_list()
{
    for (const field_info& f : fields) {
        if (f.code != 0) {
            int i = igmp_proto::row_of(f.code);
            if (i < 0 || !gives(igmp_proto::commands[i], f))
                return false;
        }
        for (const igmp_proto::command& c : igmp_proto::commands)
            if (gives(c, f) && c.code != f.code)
                return false;
    }
    return true;
}
static_assert(codes_follow_the_list(), "schema.def: a code that the list of commands gives otherwise");

} // namespace

const char* key_of(field f, char (&buf)[32])
{
    const char* name = info(f).name();
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof buf; i++)
        buf[i] = name[i] == '-' ? '_' : name[i];
    buf[i] = '\0';
    return buf;
}

const char* word_of(field f, int64_t value)
{
    for (const word& w : words)
        if (w.f == f && w.value == value)
            return w.text;
    return nullptr;
}

bool value_of_word(field f, const char* text, int64_t* value)
{
    if (info(f).k == kind::on_off) {
        if (strcmp(text, "on") == 0 || strcmp(text, "off") == 0) {
            *value = text[1] == 'n';
            return true;
        }
        return false;
    }
    for (const word& w : words)
        if (w.f == f && strcmp(w.text, text) == 0) {
            *value = w.value;
            return true;
        }
    return false;
}

static void set_text(shown* s, const char* text)
{
    s->is_text = true;
    size_t n = strlen(text);
    if (n >= sizeof s->text)
        n = sizeof s->text - 1;
    memcpy(s->text, text, n);
    s->text[n] = '\0';
}

shown show_word(field f, int32_t word, bool text_words)
{
    const field_info& fi = info(f);
    shown s{};
    s.number = fi.is_signed ? int64_t{word} : int64_t{static_cast<uint32_t>(word)};
    switch (fi.k) {
    case kind::ipv4_word: {
        // The four bytes of the word in memory order: the same text on
        // either byte order.
        uint8_t a[16] = {};
        memcpy(a, &word, sizeof word);
        char buf[address_text_size];
        set_text(&s, address_text(a, buf));
        break;
    }
    case kind::enumeration:
        if (const char* w = word_of(f, s.number))
            set_text(&s, w);
        break;
    case kind::on_off:
        if (text_words && (s.number == 0 || s.number == 1))
            set_text(&s, s.number != 0 ? "on" : "off");
        break;
    default:
        break;
    }
    return s;
}

bool show_address(field f, const uint8_t addr[16], shown* out)
{
    *out = shown{};
    if (f == source) {
        bool zero = true;
        for (int i = 0; i < 16; i++)
            zero = zero && addr[i] == 0;
        if (zero)
            return false;
    }
    char buf[address_text_size];
    set_text(out, address_text(addr, buf));
    return true;
}

} // namespace xpon::schema
