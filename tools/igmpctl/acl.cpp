// SPDX-License-Identifier: MIT
// igmpctl acl: the dynamic and static access-control rows of a port.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "address.h"
#include "igmpctl.h"
#include "xpon_igmp.h"

namespace igmpctl {

namespace {

// Shows, writes, deletes and clears the rows of a port's two access-control lists. The command
// table at the end ties each command to its handler and, except for show, to a check that holds
// the conditions the handler relies on. The list keyword selects between paired library calls, one
// for the dynamic and one for the static list. Library calls go through get or perform, and a
// failure is turned into the command's result by request_failed.
enum : unsigned { dynamic = 1, statics = 2 };

constexpr keyword lists[] = {{"dynamic", dynamic}, {"static", statics}};

// Also the order of the output: a port's dynamic rows come before its static ones.
constexpr unsigned both[] = {dynamic, statics};

const char* list_name(unsigned l) { return l == dynamic ? "dynamic" : "static"; }

// Rows read at most in one show: one per row key.
constexpr int max_rows = max_positions;

// Asks for the row count first, sizes the buffer from it, then fetches the rows with one call and
// prints them. The buffer is freed on both paths that follow the fetch.
bool show_list(int port, unsigned l)
{
    int n = 0;
    if (!get([&] { return l == dynamic ? igmp_get_dyn_whitelist_cnt(port) : igmp_get_sta_whitelist_cnt(port); }, n))
        return request_failed("failed", "counting the %s rows of port %d", list_name(l), port);
    // An empty list succeeds without output. This also keeps a negative count from becoming a huge
    // size in the allocation below.
    if (n <= 0)
        return true;
    // Keeps the full count, since n may be cut next and table_cut needs the original.
    int counted = n;
    if (n > max_rows)
        n = max_rows;
    auto* rows = static_cast<igmp_ctrl_row*>(calloc(static_cast<size_t>(n), sizeof(igmp_ctrl_row)));
    if (rows == nullptr) {
        // The allocation does not go through perform, so its error is stored by hand before the
        // failure is reported.
        call_errno = ENOMEM;
        return request_failed("failed", "reading the %s rows of port %d", list_name(l), port);
    }
    int count = 0;
    // The size is in bytes, not rows.
    auto size = static_cast<uint32_t>(static_cast<size_t>(n) * sizeof(igmp_ctrl_row));
    bool read = perform([&] {
        return l == dynamic ? igmp_get_dyctrlist(port, size, &count, rows) : igmp_get_staticlist(port, size, &count, rows);
    });
    if (!read) {
        free(rows);
        return request_failed("failed", "reading the %s rows of port %d", list_name(l), port);
    }
    // Only n rows were allocated, so a larger count must not drive the loop: with n 3 and count 5,
    // three rows are printed.
    if (count > n)
        count = n;
    for (int i = 0; i < count; i++) {
        const igmp_ctrl_row& r = rows[i];
        out_word(port);
        // Rows of both lists share one table; this word tells them apart.
        out_word(l == dynamic ? 0 : 1);
        out_word(r.row_key);
        out_word(r.attr_a);
        out_word(r.attr_b);
        out_word(r.attr_c);
        out_address(r.src_addr);
        out_address(r.dst_start);
        out_address(r.dst_end);
        out_word(static_cast<int32_t>(r.imputed_bw));
        // The static list has no preview settings.
        const uint16_t preview[] = {r.preview_length, r.preview_repeat_time, r.preview_repeat_count,
                                    r.preview_reset_time};
        // Both branches emit one cell for each setting, so a record has 14 cells in either list:
        // ten above and four here.
        for (uint16_t p : preview)
            if (l == dynamic)
                out_word(p);
            else
                out_absent();
        out_record_end();
    }
    free(rows);
    // The rows that fit are already printed by now; only the result tells that the table was cut.
    if (counted > max_rows) {
        char table[48];
        snprintf(table, sizeof table, "the %s rows of port %d", list_name(l), port);
        return table_cut(table, counted);
    }
    return true;
}

// Without a keyword both lists are shown. A failing list skips the rest of its port and hands
// false to for_each_port, and out_end still closes the output that out_begin opened.
bool show(const command& c)
{
    out_begin(sc::acl_record, layout::table);
    bool done = for_each_port(c, [&](int port) {
        for (unsigned l : both)
            if ((c.keywords == 0 || c.keywords == l) && !show_list(port, l))
                return false;
        return true;
    });
    out_end();
    return done;
}

// The handlers of add, del and clear take whatever is not dynamic as static, so without this check
// a command that names no list would act on the static rows.
bool check_list(command& c)
{
    return c.keywords != 0 || refuse("Command \"%s\" needs dynamic or static.", c.def->name);
}

bool check_key(command& c)
{
    if (!check_list(c))
        return false;
    return c.find(sc::key) != nullptr || refuse("Field \"key\" is missing.");
}

const char* name_of(field f) { return sc::info(f).name(); }

// The destination range of a base row (part 0, and every static row), as
// forwarding entries take groups: both ends multicast groups of one family,
// the start at or below the end.  A row without a range passes.
bool check_range(const command& c)
{
    const value* start = c.find(sc::dest_start);
    const value* end = c.find(sc::dest_end);
    if (start == nullptr && end == nullptr)
        return true;
    if (start == nullptr || end == nullptr)
        return refuse("Field \"%s\" is missing: a range takes dest-start and dest-end.",
                      name_of(start == nullptr ? sc::dest_start : sc::dest_end));
    char a[xpon::address_text_size], b[xpon::address_text_size];
    const value* ends[] = {start, end};
    for (const value* v : ends)
        if (!xpon::is_multicast(v->a, v->v6))
            return refuse("%s: %s is not a multicast group (224.0.0.0/4 or ff00::/8)", name_of(v->f),
                          xpon::address_text(v->a, a));
    if (start->v6 != end->v6)
        return refuse("dest-start (%s) and dest-end (%s) are of two families", xpon::address_text(start->a, a),
                      xpon::address_text(end->a, b));
    if (memcmp(end->a, start->a, 16) < 0)
        return refuse("dest-end: %s is below dest-start %s", xpon::address_text(end->a, a),
                      xpon::address_text(start->a, b));
    return true;
}

// A /96 prefix in IPv6 text ("ff0e::"), whatever its bytes.
const char* prefix_text(const uint8_t a[16], char (&buf)[xpon::address_text_size])
{
    if (inet_ntop(AF_INET6, a, buf, sizeof buf) == nullptr)
        buf[0] = '\0';
    return buf;
}

// The destination prefixes of part 2: each a multicast prefix (ff00::/8),
// or "::", which takes the range back to IPv4; both of one kind, the end's
// at or above the start's.  dest-end-prefix is dest-start-prefix unless
// given.
bool check_prefixes(const command& c)
{
    const value* start = c.find(sc::dest_start_prefix);
    if (start == nullptr)
        return true;
    const value* end = c.find(sc::dest_end_prefix);
    if (end == nullptr)
        end = start;
    static const uint8_t none[16] = {};
    char a[xpon::address_text_size], b[xpon::address_text_size];
    const value* ends[] = {start, end};
    for (const value* v : ends)
        if (memcmp(v->a, none, 16) != 0 && v->a[0] != 0xff)
            return refuse("%s: %s is not a multicast prefix (ff00::/8, or :: to take the range back to IPv4)",
                          name_of(v->f), prefix_text(v->a, a));
    if ((memcmp(start->a, none, 16) == 0) != (memcmp(end->a, none, 16) == 0))
        return refuse("dest-start-prefix (%s) and dest-end-prefix (%s) take the range to two families",
                      prefix_text(start->a, a), prefix_text(end->a, b));
    if (memcmp(end->a, start->a, 16) < 0)
        return refuse("dest-end-prefix: %s is below dest-start-prefix %s", prefix_text(end->a, a),
                      prefix_text(start->a, b));
    return true;
}

bool check_add(command& c)
{
    if (!check_key(c))
        return false;
    int64_t part = c.number(sc::part, 0);
    if (c.keywords == statics && part != 0)
        return refuse("A static row is written whole: part 0 only.");
    sc::field_list allowed = part == 0 ? sc::acl_part0 : part == 1 ? sc::acl_part1 : sc::acl_part2;
    for (int i = 0; i < c.nvalues; i++)
        if (!allowed.contains(c.values[i].f)) {
            char names[256];
            size_t used = 0;
            for (field f : allowed)
                used += static_cast<size_t>(snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "",
                                                     sc::info(f).name()));
            return refuse("Field \"%s\" is not one of a %s row part %d: %s.", sc::info(c.values[i].f).name(),
                          list_name(c.keywords), static_cast<int>(part), names);
        }
    return part == 0 ? check_range(c) : part == 2 ? check_prefixes(c) : true;
}

// Leaves out untouched when the field was not given, so the caller's zeros or an earlier copy
// remain as the default.
void copy_address(const command& c, field f, uint8_t out[16])
{
    if (const value* v = c.find(f))
        memcpy(out, v->a, 16);
}

bool add(const command& c)
{
    // Starts zeroed, so address fields that the chosen part does not set, or that were not given,
    // are passed as zeros.
    igmp_ctrl_row row{};
    int part = static_cast<int>(c.number(sc::part, 0));
    row.row_part = static_cast<uint8_t>(part);
    row.row_key = static_cast<uint16_t>(c.number(sc::key, 0));
    row.attr_a = static_cast<uint16_t>(c.number(sc::attr_a, 0));
    row.attr_b = static_cast<uint16_t>(c.number(sc::attr_b, 0));
    row.attr_c = static_cast<uint16_t>(c.number(sc::attr_c, 0));
    row.imputed_bw = static_cast<uint32_t>(c.number(sc::imputed_bw, 0));
    row.preview_length = static_cast<uint16_t>(c.number(sc::preview_length, 0));
    row.preview_repeat_time = static_cast<uint16_t>(c.number(sc::preview_repeat_time, 0));
    row.preview_repeat_count = static_cast<uint16_t>(c.number(sc::preview_repeat_count, 0));
    row.preview_reset_time = static_cast<uint16_t>(c.number(sc::preview_reset_time, 0));
    // The parts reuse the same address members: src_addr takes the source in part 0 and the source
    // prefix in part 1.
    if (part == 0) {
        copy_address(c, sc::source, row.src_addr);
        copy_address(c, sc::dest_start, row.dst_start);
        copy_address(c, sc::dest_end, row.dst_end);
    } else if (part == 1) {
        copy_address(c, sc::source_prefix, row.src_addr);
    } else {
        copy_address(c, sc::dest_start_prefix, row.dst_start);
        // The end's prefix is the start's unless given.
        copy_address(c, sc::dest_start_prefix, row.dst_end);
        // Has to follow the default copy, which would otherwise overwrite a given end prefix.
        copy_address(c, sc::dest_end_prefix, row.dst_end);
    }
    bool dyn = c.keywords == dynamic;
    if (perform([&] { return dyn ? igmp_set_dyctrlist(c.port, &row) : igmp_set_staticlist(c.port, &row); }))
        return true;
    char reason[64];
    snprintf(reason, sizeof reason, "no stored row with key %u to merge into", row.row_key);
    if (dyn)
        return request_failed(reason, "writing dynamic row %u part %d of port %d", row.row_key, part, c.port);
    return request_failed("refused", "writing static row %u of port %d", row.row_key, c.port);
}

// request_failed runs only when perform gives false, and its result then becomes the command's.
bool del(const command& c)
{
    auto key = static_cast<uint32_t>(c.number(sc::key, 0));
    bool dyn = c.keywords == dynamic;
    return perform([&] { return dyn ? igmp_del_dyctrlist(c.port, key) : igmp_del_staticlist(c.port, key); }) ||
           request_failed("refused", "deleting %s row %u of port %d", list_name(c.keywords), key, c.port);
}

bool clear(const command& c)
{
    bool dyn = c.keywords == dynamic;
    return perform([&] { return dyn ? igmp_clear_dyctrlist(c.port) : igmp_clear_staticlist(c.port); }) ||
           request_failed("refused", "clearing the %s rows of port %d", list_name(c.keywords), c.port);
}

constexpr sc::field_list none{nullptr, 0};

constexpr command_def commands[] = {
    {"show", false, false, none, lists, 2, nullptr, show, "[show] [dynamic|static]"},
    {"add", true, true, sc::acl_add, lists, 2, check_add, add, "add dynamic|static key N [part 0|1|2] FIELD VALUE...",
     "A base row is part 0; part 1 merges an IPv6 source prefix and the preview settings into the\n"
     "stored row, part 2 the destination prefixes (dest-end-prefix defaults to dest-start-prefix,\n"
     "\"::\" takes them back to IPv4).  A static row takes the fields of part 0 and is written whole.\n"
     "A destination range is of multicast groups of one family, dest-start at or below dest-end."},
    {"del", true, true, sc::acl_key, lists, 2, check_key, del, "del dynamic|static key N"},
    {"clear", true, true, none, lists, 2, check_list, clear, "clear dynamic|static"},
};

} // namespace

const object_def acl_object = {"acl", true, commands, sizeof commands / sizeof commands[0],
                               "The dynamic and static access-control rows of a port."};

} // namespace igmpctl
