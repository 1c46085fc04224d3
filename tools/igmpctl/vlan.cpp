// SPDX-License-Identifier: MIT
// igmpctl vlan and mvlan: the VLAN table of a port with its switching
// pairs, and the multicast VLAN table with its flags.
#include <stdio.h>

#include "igmpctl.h"
#include "xpon_igmp.h"

namespace igmpctl {

namespace {

// Carries out the vlan and mvlan commands by turning each one into calls of the igmp_ library and
// printing tables or failures. Two command tables tie a word to the fields it takes, an optional
// check and a handler. Handlers read fields with a fallback of 0, so they rely on the checks to
// have refused a command that lacks them. Readings print one record per entry between out_begin
// and out_end, while changes make a single request and print nothing themselves unless it fails.
constexpr sc::field_list none{nullptr, 0};

// The 0 is only a fallback: each row whose handler calls this also names check_vid or
// check_switch, and a new row needs the same.
int vid_of(const command& c) { return static_cast<int>(c.number(sc::vid, 0)); }

bool check_vid(command& c) { return c.find(sc::vid) != nullptr || refuse("Field \"vid\" is missing."); }

bool check_switch(command& c)
{
    // The && stops at the first missing field, so a command without both gets one message, about
    // vid.
    return check_vid(c) && (c.find(sc::switch_vid) != nullptr || refuse("Field \"switch-vid\" is missing."));
}

// ---- vlan -------------------------------------------------------------------------

// The entries of each port, or its switching pairs: the entries whose VLAN
// is switched to another, numbered in the table's order as the library
// numbers them, read in the same one walk of the table.
bool list(const command& c, bool pairs)
{
    out_begin(pairs ? sc::pair_record : sc::vlan_record, layout::table);
    // The callback's result tells whether this port's walk succeeded; the record header above is
    // written once, so the rows of all ports share one table and start with their port.
    bool done = for_each_port(c, [&](int port) {
        char table[40];
        // The fixed text takes 18 characters and an int at most 11, so with the final zero 30 of
        // the 40 bytes are enough.
        snprintf(table, sizeof table, "the VLANs of port %d", port);
        // Declared inside the callback so that the numbering of pairs starts again at 0 for each
        // port.
        int pair = 0;
        return walk(
            table, [&](int& n) { return get([&] { return igmp_get_portvlan_cnt(port); }, n); },
            [&](int i) {
                int vid = 0, sw = 0;
                if (!perform([&] { return igmp_get_portvlan_id(port, i, &vid, &sw); }))
                    return false;
                // An entry that maps to itself is not switched. Leaving it out is no read failure,
                // hence true, and pair stays as it is.
                if (pairs && vid == sw)
                    return true;
                out_word(port);
                // With entries (10,10), (20,30), (40,40), (50,60), the pairs table numbers 20 to
                // 30 as 0 and 50 to 60 as 1, while the full table gives them their positions 1 and
                // 3.
                out_word(pairs ? pair++ : i);
                out_word(vid);
                out_word(sw);
                out_record_end();
                return true;
            },
            [&](int i) {
                // A negative i means that the count itself failed, so there is no entry number to
                // name.
                return i < 0 ? request_failed("failed", "counting the VLANs of port %d", port)
                             : request_failed("failed", "reading VLAN entry %d of port %d", i, port);
            });
    });
    // Reached after a failure too, so the table that out_begin opened is closed in either case and
    // done alone carries the outcome.
    out_end();
    return done;
}

bool show(const command& c) { return list(c, false); }
bool pairs(const command& c) { return list(c, true); }

bool add(const command& c)
{
    // request_failed runs only when the request did not succeed, and its result then becomes the
    // handler's; the other changing handlers follow the same pattern.
    return perform([&] { return igmp_add_portvlan(c.port, vid_of(c)); }) ||
           request_failed("refused", "adding VLAN %d to port %d", vid_of(c), c.port);
}

bool del(const command& c)
{
    return perform([&] { return igmp_del_portvlan(c.port, vid_of(c)); }) ||
           request_failed("refused", "deleting VLAN %d of port %d", vid_of(c), c.port);
}

bool clear(const command& c)
{
    return perform([&] { return igmp_clear_portvlan(c.port); }) ||
           request_failed("refused", "clearing the VLANs of port %d", c.port);
}

bool switch_vid(const command& c)
{
    int to = static_cast<int>(c.number(sc::switch_vid, 0));
    return perform([&] { return igmp_set_portvlan_switchid(c.port, vid_of(c), to); }) ||
           request_failed("refused", "switching VLAN %d to %d on port %d", vid_of(c), to, c.port);
}

// The function in each row must match its fields: switch reads both vid and switch-vid, so it
// takes check_switch, while show, pairs and clear read neither and have no check.
constexpr command_def vlan_commands[] = {
    {"show", false, false, none, nullptr, 0, nullptr, show, "[show]"},
    {"pairs", false, false, none, nullptr, 0, nullptr, pairs, "pairs"},
    {"add", true, true, sc::vid_only, nullptr, 0, check_vid, add, "add vid VID"},
    {"del", true, true, sc::vid_only, nullptr, 0, check_vid, del, "del vid VID"},
    {"clear", true, true, none, nullptr, 0, nullptr, clear, "clear"},
    {"switch", true, true, sc::vlan_switch, nullptr, 0, check_switch, switch_vid, "switch vid VID switch-vid VID"},
};

// ---- mvlan ------------------------------------------------------------------------

bool mvlan_show(const command&)
{
    out_begin(sc::mvlan_record, layout::table);
    // This table belongs to no port, so a single walk replaces the loop over ports and the count
    // function is passed without a wrapper.
    bool done = walk(
        "the multicast VLANs", [](int& n) { return get(igmp_get_mulvlan_cnt, n); },
        [](int i) {
            int vid = 0;
            // The id comes back as the function's return value, not through a pointer as in the
            // port table, so get stores it in vid.
            if (!get([&] { return igmp_get_mulvlan_id(i); }, vid))
                return false;
            out_word(i);
            out_word(vid);
            out_record_end();
            return true;
        },
        [](int i) {
            return i < 0 ? request_failed("failed", "counting the multicast VLANs")
                         : request_failed("failed", "reading multicast VLAN %d", i);
        });
    out_end();
    return done;
}

bool mvlan_add(const command& c)
{
    return perform([&] { return igmp_add_mulvlan(vid_of(c)); }) ||
           request_failed("refused", "adding multicast VLAN %d", vid_of(c));
}

bool mvlan_del(const command& c)
{
    return perform([&] { return igmp_del_mulvlan(vid_of(c)); }) ||
           request_failed("refused", "deleting multicast VLAN %d", vid_of(c));
}

bool mvlan_clear(const command&)
{
    return perform(igmpONU_ClearMulVLan) || request_failed("refused", "clearing the multicast VLANs");
}

// The flags of one index, or of the ports' indexes (the module keeps a flag
// per user port).
bool mvlan_flag(const command& c)
{
    out_begin(sc::mvlan_flag_record, layout::table);
    // Prints the record of one index; a failed read prints no record, so the table never shows a
    // made-up flag.
    auto one = [](int index) {
        int flag = 0;
        if (!get([&] { return igmp_get_mulvlan_flag(index); }, flag))
            return request_failed("failed", "reading the multicast VLAN flag of index %d", index);
        out_word(index);
        out_word(flag);
        out_record_end();
        return true;
    };
    bool done;
    // A given index wins and the ports are not looked at, which is why check_flag resolves them
    // only when it is absent.
    if (const value* v = c.find(sc::index)) {
        done = one(static_cast<int>(v->n));
    } else {
        done = true;
        // Both ends of a range count: ranges 1-2 and 4-4 read the indexes 1, 2 and 4. Calling
        // one(p) before testing done keeps reading after a failure, yet one failure makes the
        // whole result false; swapping the operands would skip the remaining ports.
        for (int r = 0; r < c.ports.n; r++)
            for (int p = c.ports.lo[r]; p <= c.ports.hi[r]; p++)
                done = one(p) && done;
    }
    out_end();
    return done;
}

bool check_flag(command& c) { return c.find(sc::index) != nullptr || resolve_ports(c.ports); }

bool mvlan_set(const command& c)
{
    int index = static_cast<int>(c.number(sc::index, 0));
    int flag = static_cast<int>(c.number(sc::flag, 0));
    return perform([&] { return igmp_set_mulvlan_flag(index, flag); }) ||
           request_failed("refused", "setting the multicast VLAN flag of index %d", index);
}

bool check_set(command& c)
{
    // Tested before flag, so a command that lacks both is told about index first.
    if (c.find(sc::index) == nullptr)
        return refuse("Field \"index\" is missing.");
    return c.find(sc::flag) != nullptr || refuse("Field \"flag\" is missing.");
}

constexpr command_def mvlan_commands[] = {
    {"show", false, false, none, nullptr, 0, nullptr, mvlan_show, "[show]"},
    {"add", false, true, sc::vid_only, nullptr, 0, check_vid, mvlan_add, "add vid VID"},
    {"del", false, true, sc::vid_only, nullptr, 0, check_vid, mvlan_del, "del vid VID"},
    {"clear", false, true, none, nullptr, 0, nullptr, mvlan_clear, "clear"},
    {"flag", false, false, sc::mvlan_index, nullptr, 0, check_flag, mvlan_flag, "flag [index N]",
     "flag without an index shows the flags of the ports' indexes."},
    {"set", false, true, sc::mvlan_set, nullptr, 0, check_set, mvlan_set, "set index N flag VALUE"},
};

} // namespace

// The row count comes from the array itself, so adding a command needs no second edit here.
const object_def vlan_object = {"vlan", true, vlan_commands, sizeof vlan_commands / sizeof vlan_commands[0],
                                "The port's VLAN flag is a setting of the port (vlan-flag)."};

const object_def mvlan_object = {"mvlan", false, mvlan_commands, sizeof mvlan_commands / sizeof mvlan_commands[0],
                                 "The multicast VLAN table and its flags."};

} // namespace igmpctl
