// SPDX-License-Identifier: MIT
// Admission over the model's rows and settings, and the static rows'
// groups.  Nothing here keeps state.
#include "admission.h"

#include <string.h>

#include "packet.h"

namespace xpon_bridge {
namespace {

// Null for a number outside the model's user ports. The callers test for null before they use the
// settings or rows, which are indexed from IGMP_MODEL_FIRST_PORT.
const igmp_model_port* port_of(const igmp_model& m, int32_t port)
{
    if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
        return nullptr;
    return &m.port[port - IGMP_MODEL_FIRST_PORT];
}

bool zero16(const uint8_t* a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a, zero, 16) == 0;
}

// A row's address belongs to a family by its destination start: ff: IPv6;
// anything else is an IPv4 address in bytes 0-3.
bool row_is_ipv6(const uint8_t* dst_start)
{
    return dst_start[0] == 0xff;
}

bool row_admits(const igmp_dyn_entry& row, const join_request& r)
{
    // A row admits groups of its own family: 16-byte comparison alone
    // would put IPv6 groups within an IPv4 range that ends at
    // 255.255.255.255.
    if (row_is_ipv6(row.dst_start) != r.ipv6)
        return false;
    if (memcmp(r.group, row.dst_start, 16) < 0 || memcmp(r.group, row.dst_end, 16) > 0)
        return false;
    if (!zero16(row.src_addr) && memcmp(row.src_addr, r.source, 16) != 0)
        return false;
    // attr_b, the ANI VLAN: a VLAN id is checked against the frame's tag.
    uint32_t vid = row.attr_b & 0xffff;
    if (r.tagged && vid >= 1 && vid <= 4095 && vid != r.vlan)
        return false;
    return true;
}

// The next address (a big-endian number of len bytes); false past the last.
bool next_address(uint8_t* a, size_t len)
{
    for (size_t i = len; i-- > 0;)
        if (++a[i] != 0)
            return true;
    return false;
}

} // namespace

const char* verdict_name(verdict v)
{
    switch (v) {
    case verdict::admitted: return "admitted";
    case verdict::link_local: return "link-local";
    case verdict::no_row: return "no white-list row";
    case verdict::too_many_groups: return "max simultaneous groups";
    case verdict::over_bandwidth: return "max multicast bandwidth";
    case verdict::bad_port: return "not a user port";
    case verdict::no_room: return "no room in the port's share";
    case verdict::count_: break;
    }
    return "?";
}

int32_t matching_row(const igmp_model& m, const join_request& r)
{
    const igmp_model_port* p = port_of(m, r.port);
    if (!p)
        return -1;
    uint32_t n = p->n_dyn < IGMP_MODEL_MAX_DYN ? p->n_dyn : IGMP_MODEL_MAX_DYN;
    for (uint32_t i = 0; i < n; i++)
        if (row_admits(p->dyn[i], r))
            return static_cast<int32_t>(i);
    return -1;
}

uint32_t imputed_bandwidth(const igmp_model& m, const join_request& r)
{
    int32_t row = matching_row(m, r);
    return row < 0 ? 0 : m.port[r.port - IGMP_MODEL_FIRST_PORT].dyn[row].imputed_bw;
}

decision decide(const igmp_model& m, const join_request& r, const port_usage& now)
{
    decision d = {verdict::admitted, false, false, false, false, -1, 0};
    if (is_link_local_group(r.group, r.ipv6)) {
        d.what = verdict::link_local;
        d.send_upstream = true;
        return d;
    }
    const igmp_model_port* p = port_of(m, r.port);
    if (!p) {
        d.what = verdict::bad_port;
        return d;
    }
    d.row = matching_row(m, r);
    bool forward_refused = port_setting(m, r.port, IGMP_SETTING_unauthorized_join_behaviour) == 1;
    if (d.row < 0) {
        d.what = verdict::no_row;
        d.send_upstream = forward_refused;
        return d;
    }
    d.bandwidth = p->dyn[d.row].imputed_bw;
    if (now.has_pair) {
        d.already_member = true;
        d.honoured = d.send_upstream = true;
        return d;
    }
    uint32_t max_groups = static_cast<uint32_t>(port_setting(m, r.port, IGMP_SETTING_max_simultaneous_groups));
    if (max_groups && !now.has_group && now.groups >= max_groups) {
        d.what = verdict::too_many_groups;
        d.send_upstream = forward_refused;
        return d;
    }
    uint32_t max_bw = static_cast<uint32_t>(port_setting(m, r.port, IGMP_SETTING_max_multicast_bandwidth));
    uint64_t total = static_cast<uint64_t>(now.bandwidth) + d.bandwidth;
    if (max_bw && total > max_bw) {
        d.over_bandwidth = true;
        // Enforcement: 0 counts and honours, 1 counts and denies.
        if ((port_setting(m, r.port, IGMP_SETTING_bandwidth_enforcement) & 0xff) != 0) {
            d.what = verdict::over_bandwidth;
            d.send_upstream = forward_refused;
            return d;
        }
    }
    d.honoured = d.send_upstream = true;
    return d;
}

size_t static_groups(const igmp_model& m, int32_t port, size_t max_per_row, size_t max, static_group_fn put,
                     void* ctx, bool* cut)
{
    const igmp_model_port* p = port_of(m, port);
    if (!p)
        return 0;
    size_t n = 0;
    uint32_t rows = p->n_sta < IGMP_MODEL_MAX_STA ? p->n_sta : IGMP_MODEL_MAX_STA;
    for (uint32_t k = 0; k < rows && n < max; k++) {
        const igmp_sta_entry& r = p->sta[k];
        bool ipv6 = row_is_ipv6(r.dst_start);
        size_t len = ipv6 ? 16 : 4;
        if (!ipv6 && (r.dst_start[0] & 0xf0) != 0xe0)
            continue; // not a multicast range
        uint8_t g[16];
        memcpy(g, r.dst_start, 16);
        size_t looked = 0;
        while (memcmp(g, r.dst_end, len) <= 0) {
            if (looked == max_per_row || n == max) {
                *cut = true;
                break;
            }
            looked++;
            // Link-local groups are left out: the bridge forwards them anyway.
            if (!is_link_local_group(g, ipv6) && put(ctx, ipv6, g))
                n++;
            if (!next_address(g, len))
                break;
        }
    }
    return n;
}

bool rate_allows(rate_window& w, int32_t max, uint32_t now_ms)
{
    if (max <= 0)
        return true;
    uint32_t second = now_ms / 1000;
    if (second != w.second) {
        w.second = second;
        w.used = 0;
    }
    if (w.used >= static_cast<uint32_t>(max))
        return false;
    w.used++;
    return true;
}

} // namespace xpon_bridge
