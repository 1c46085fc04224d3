// SPDX-License-Identifier: MIT
// igmpctl vlan and mvlan: the VLAN table of a port with its switching
// pairs, and the multicast VLAN table with its flags.
#include "igmpctl.h"
#include "xpon_igmp.h"

namespace igmpctl {

namespace {

constexpr sc::field_list none{nullptr, 0};

int vid_of(const command& c) { return static_cast<int>(c.number(sc::vid, 0)); }

bool check_vid(command& c) { return c.find(sc::vid) != nullptr || refuse("Field \"vid\" is missing."); }

bool check_switch(command& c)
{
    return check_vid(c) && (c.find(sc::switch_vid) != nullptr || refuse("Field \"switch-vid\" is missing."));
}

// ---- vlan -------------------------------------------------------------------------

// The entries of each port, or its switching pairs: a count, then a read
// by number, the same record (port, number, vid, switch-vid) for both.
struct walk {
    sc::field_list record;
    int (*count)(int port);
    int (*read)(int port, int n, int* vid, int* switch_vid);
    const char* counting;
    const char* reading;
};

constexpr walk entries = {sc::vlan_record, igmp_get_portvlan_cnt, igmp_get_portvlan_id, "counting the VLANs",
                          "reading VLAN entry"};
constexpr walk switching_pairs = {sc::pair_record, igmp_get_portvlan_switchcnt, igmp_get_portvlan_switchid,
                                  "counting the switching pairs", "reading switching pair"};

bool list(const command& c, const walk& how)
{
    out_begin(how.record, layout::table);
    bool done = for_each_port(c, [&](int port) {
        int n = 0;
        if (!get([&] { return how.count(port); }, n))
            return request_failed("failed", "%s of port %d", how.counting, port);
        for (int i = 0; i < n; i++) {
            int vid = 0, sw = 0;
            if (!perform([&] { return how.read(port, i, &vid, &sw); }))
                return request_failed("failed", "%s %d of port %d", how.reading, i, port);
            out_word(port);
            out_word(i);
            out_word(vid);
            out_word(sw);
            out_record_end();
        }
        return true;
    });
    out_end();
    return done;
}

bool show(const command& c) { return list(c, entries); }
bool pairs(const command& c) { return list(c, switching_pairs); }

bool add(const command& c)
{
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
    int n = 0;
    if (!get(igmp_get_mulvlan_cnt, n))
        return request_failed("failed", "counting the multicast VLANs");
    for (int i = 0; i < n; i++) {
        int vid = 0;
        if (!get([&] { return igmp_get_mulvlan_id(i); }, vid))
            return request_failed("failed", "reading multicast VLAN %d", i);
        out_word(i);
        out_word(vid);
        out_record_end();
    }
    out_end();
    return true;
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
    if (const value* v = c.find(sc::index)) {
        done = one(static_cast<int>(v->n));
    } else {
        done = true;
        for (int r = 0; done && r < c.ports.n; r++)
            for (int p = c.ports.lo[r]; done && p <= c.ports.hi[r]; p++)
                done = one(p);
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
    if (c.find(sc::index) == nullptr)
        return refuse("Field \"index\" is missing.");
    return c.find(sc::flag) != nullptr || refuse("Field \"flag\" is missing.");
}

constexpr command_def mvlan_commands[] = {
    {"show", false, false, none, nullptr, 0, nullptr, mvlan_show, "[show]"},
    {"add", false, true, sc::vid_only, nullptr, 0, check_vid, mvlan_add, "add vid VID"},
    {"del", false, true, sc::vid_only, nullptr, 0, check_vid, mvlan_del, "del vid VID"},
    {"clear", false, true, none, nullptr, 0, nullptr, mvlan_clear, "clear"},
    {"flag", false, false, sc::mvlan_index, nullptr, 0, check_flag, mvlan_flag, "flag [index N]"},
    {"set", false, true, sc::mvlan_set, nullptr, 0, check_set, mvlan_set, "set index N flag VALUE"},
};

} // namespace

const object_def vlan_object = {"vlan", true, vlan_commands, sizeof vlan_commands / sizeof vlan_commands[0],
                                "The port's VLAN flag is a setting of the port (vlan-flag)."};

const object_def mvlan_object = {"mvlan", false, mvlan_commands, sizeof mvlan_commands / sizeof mvlan_commands[0],
                                 "flag without an index shows the flags of the ports' indexes."};

} // namespace igmpctl
