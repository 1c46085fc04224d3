// SPDX-License-Identifier: MIT
// igmpctl fwd: the forwarding table, its mode and the active group list.
#include <stdlib.h>
#include <string.h>

#include "address.h"
#include "igmpctl.h"
#include "xpon_igmp.h"

namespace igmpctl {

namespace {

constexpr sc::field_list none{nullptr, 0};

enum : unsigned { ipv4 = 1, ipv6 = 2 };
constexpr keyword forms[] = {{"ipv4", ipv4}, {"ipv6", ipv6}};

// The entries, or those of one group or VLAN (the VLAN id is the low 12
// bits of the entry's word).
bool show(const command& c)
{
    const value* only_group = c.find(sc::group);
    const value* only_vlan = c.find(sc::vlan);
    out_begin(sc::fwd_record, layout::table);
    bool done = walk(
        "the forwarding table", [](int& n) { return get(igmp_get_fwdentry_cnt, n); },
        [&](int i) {
            uint32_t a = 0, b = 0, vlan = 0, age = 0;
            uint8_t group[16] = {}, source[16] = {}, client[16] = {};
            if (!perform([&] { return igmp_get_fwdentry(i, &a, &b, &vlan, group, source, client, &age); }))
                return false;
            if ((only_group != nullptr && memcmp(group, only_group->a, 16) != 0) ||
                (only_vlan != nullptr && (vlan & 0xfff) != only_vlan->n))
                return true;
            out_word(i);
            out_word(static_cast<int32_t>(a)); // the port: the key-a word
            out_word(static_cast<int32_t>(a));
            out_word(static_cast<int32_t>(b));
            out_word(static_cast<int32_t>(vlan));
            out_address(group);
            out_address(source);
            out_address(client);
            out_word(static_cast<int32_t>(age));
            out_record_end();
            return true;
        },
        [](int i) {
            return i < 0 ? request_failed("failed", "counting the forwarding entries")
                         : request_failed("failed", "reading forwarding entry %d", i);
        });
    out_end();
    return done;
}

bool check_key(command& c) { return c.find(sc::group) != nullptr || refuse("Field \"group\" is missing."); }

// An entry is added for a multicast group only.
bool check_add(command& c)
{
    if (!check_key(c))
        return false;
    const value* g = c.find(sc::group);
    if (xpon::is_multicast(g->a, g->v6))
        return true;
    char text[xpon::address_text_size];
    return refuse("group: %s is not a multicast group (224.0.0.0/4 or ff00::/8)", xpon::address_text(g->a, text));
}

bool modify(const command& c, bool add)
{
    uint8_t group[16] = {}, source[16] = {};
    memcpy(group, c.find(sc::group)->a, 16);
    if (const value* s = c.find(sc::source))
        memcpy(source, s->a, 16);
    auto a = static_cast<uint32_t>(c.number(sc::key_a, 0));
    auto b = static_cast<uint32_t>(c.number(sc::key_b, 0));
    auto vlan = static_cast<uint32_t>(c.number(sc::vlan, 0));
    return perform([&] {
        return add ? igmp_add_fwdentry(a, b, vlan, group, source) : igmp_del_fwdentry(a, b, vlan, group, source);
    }) || request_failed("refused", add ? "adding the forwarding entry" : "deleting the forwarding entry");
}

bool add(const command& c) { return modify(c, true); }
bool del(const command& c) { return modify(c, false); }

bool clear(const command&)
{
    return perform(igmp_clear_fwdentry) || request_failed("refused", "clearing the forwarding table");
}

bool mode(const command&)
{
    int v = 0;
    if (!get(igmp_get_fwdmode, v))
        return request_failed("failed", "reading the forwarding mode");
    out_begin(sc::fwd_mode_record, layout::list);
    out_word(v);
    out_record_end();
    out_end();
    return true;
}

bool set(const command& c)
{
    int v = static_cast<int>(c.number(sc::forwarding_mode, 0));
    return perform([&] { return igmp_set_fwdmode(v); }) || request_failed("refused", "setting the forwarding mode");
}

bool check_set(command& c) { return c.nvalues > 0 || refuse("Nothing to set, try \"igmpctl fwd help\"."); }

// An address field of an active group record in the list's form: the IPv4
// form holds the address in bytes 12-15, shown as the head form would be.
void group_address(const uint8_t* a, bool v6, uint8_t field[16])
{
    memset(field, 0, 16);
    memcpy(field, v6 ? a : a + 12, v6 ? 16 : 4);
}

void out_group_address(const uint8_t* a, bool v6)
{
    uint8_t field[16];
    group_address(a, v6, field);
    out_address(field);
}

// The port of record i of the active group list: the key-a word of the
// forwarding entry at position i, from which the list made it, when that
// entry is still the record's (same group, source and VLAN: clients may
// have joined or left since the list was read).  False when it is not, or
// cannot be read.
bool port_of(int i, const igmp_active_group& g, bool v6, uint32_t* port)
{
    uint32_t a = 0, b = 0, vlan = 0, extra = 0;
    uint8_t group[16] = {}, source[16] = {};
    if (!perform([&] { return igmp_get_fwdentry_ext(i, &a, &b, &vlan, group, source, &extra); }))
        return false;
    uint8_t want_group[16], want_source[16], have_group[16] = {}, have_source[16] = {};
    group_address(g.group_addr, v6, want_group);
    group_address(g.source_addr, v6, want_source);
    memcpy(have_group, group, v6 ? 16 : 4);
    memcpy(have_source, source, v6 ? 16 : 4);
    if (memcmp(want_group, have_group, 16) != 0 || memcmp(want_source, have_source, 16) != 0 ||
        (vlan & 0xffff) != g.vlan_id)
        return false;
    *port = a;
    return true;
}

bool groups(const command& c)
{
    // The list takes no buffer size: it writes 60 bytes per forwarding
    // entry, its byte count held in 16 bits, so 64 KiB always holds it.
    constexpr size_t room = 65536;
    auto* buf = static_cast<unsigned char*>(malloc(room));
    if (buf == nullptr) {
        call_errno = ENOMEM;
        return request_failed("failed", "reading the active group list");
    }
    bool v6 = c.keywords != ipv4;
    uint8_t count = 0;
    if (!perform([&] { return igmpONUGetActiveGroupList(0, v6 ? 1 : 0, 2, 0, &count, buf); })) {
        free(buf);
        return request_failed("failed", "reading the active group list");
    }
    out_begin(sc::active_group_record, layout::table);
    for (unsigned i = 0; i < count; i++) {
        igmp_active_group g;
        memcpy(&g, buf + i * sizeof g, sizeof g);
        uint32_t port = 0;
        if (port_of(static_cast<int>(i), g, v6, &port))
            out_word(static_cast<int32_t>(port));
        else
            out_absent();
        out_group_address(g.group_addr, v6);
        out_group_address(g.source_addr, v6);
        out_group_address(g.client_addr, v6);
        out_word(g.vlan_id);
        out_word(static_cast<int32_t>(g.since_join));
        out_record_end();
    }
    out_end();
    free(buf);
    return true;
}

constexpr command_def commands[] = {
    {"show", false, false, sc::fwd_filter, nullptr, 0, nullptr, show, "[show] [group ADDRESS] [vlan VID]"},
    {"add", false, true, sc::fwd_key, nullptr, 0, check_add, add,
     "add group ADDRESS [source ADDRESS] [vlan VID] [key-a N] [key-b N]"},
    {"del", false, true, sc::fwd_key, nullptr, 0, check_key, del,
     "del group ADDRESS [source ADDRESS] [vlan VID] [key-a N] [key-b N]"},
    {"clear", false, true, none, nullptr, 0, nullptr, clear, "clear"},
    {"mode", false, false, none, nullptr, 0, nullptr, mode, "mode"},
    {"set", false, true, sc::fwd_settings, nullptr, 0, check_set, set, "set forwarding-mode N"},
    {"groups", false, false, none, forms, 2, nullptr, groups, "groups [ipv4|ipv6]",
     "The active group list (IPv4 form: bytes 0-3 of every address), with the port of each entry."},
};

} // namespace

const object_def fwd_object = {"fwd", false, commands, sizeof commands / sizeof commands[0],
                               "The forwarding table, its mode and the active group list.  An entry's port\n"
                               "is its key-a word, as the service and the bridge agent write it."};

} // namespace igmpctl
