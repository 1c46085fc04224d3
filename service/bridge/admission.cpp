// SPDX-License-Identifier: MIT
// Admission over the model's state: nothing here keeps state of its own, so
// a change of a row or a limit through the library takes effect at the next
// join, and the current bandwidth is always the sum over what is admitted.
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

bool row_admits(const igmp_dyn_entry& row, const join_request& r)
{
    // Both ends of the range belong to it. The byte-wise comparison orders the addresses as
    // numbers, most significant byte first.
    if (memcmp(r.group, row.dst_start, 16) < 0 || memcmp(r.group, row.dst_end, 16) > 0)
        return false;
    if (!zero16(row.src_addr) && memcmp(row.src_addr, r.source, 16) != 0)
        return false;
    // attr_b, the ANI VLAN: a VLAN id is checked against the frame's tag.
    uint32_t vid = row.attr_b & 0xffff;
    // Only the low 16 bits of attr_b count here: 0x10064 gives VLAN 100. An untagged frame passes
    // whatever the row's VLAN, and a value of 0 or above 4095 restricts nothing.
    if (r.tagged && vid >= 1 && vid <= 4095 && vid != r.vlan)
        return false;
    return true;
}

// Turns a stored entry back into the join it stands for, so that port_bandwidth can match it
// against the rows as they are now. VLAN 0 reads as untagged, since admit stores 0 for an untagged
// join.
join_request request_of(const igmp_fwd_entry& e)
{
    join_request r;
    memset(&r, 0, sizeof r);
    r.port = static_cast<int32_t>(e.key_a);
    r.ipv6 = e.group_addr[0] == 0xff;
    memcpy(r.group, e.group_addr, 16);
    memcpy(r.source, e.source_addr, 16);
    r.tagged = e.vlan_id != 0;
    r.vlan = static_cast<uint16_t>(e.vlan_id);
    return r;
}

bool on_port(const igmp_fwd_entry& e, int32_t port)
{
    return e.key_a == static_cast<uint32_t>(port);
}

} // namespace

// The switch has no default, so a compiler can warn when a new verdict has no text here; a value
// outside the enum gives "?".
const char* verdict_name(verdict v)
{
    switch (v) {
    case verdict::admitted: return "admitted";
    case verdict::link_local: return "link-local";
    case verdict::no_row: return "no white-list row";
    case verdict::too_many_groups: return "max simultaneous groups";
    case verdict::over_bandwidth: return "max multicast bandwidth";
    case verdict::bad_port: return "not a user port";
    }
    return "?";
}

// An unknown port or code also reads as 0, which decide takes as "no limit" for the group and
// bandwidth limits.
int32_t port_param(const igmp_model& m, int32_t port, int32_t get_code)
{
    const igmp_model_port* p = port_of(m, port);
    int slot = igmp_model_setting_of(get_code);
    if (!p || slot < 0 || slot >= IGMP_MODEL_SETTINGS)
        return 0;
    return p->setting[slot];
}

// The first match in table order wins. Where rows overlap, the earlier one supplies the imputed
// bandwidth.
int32_t matching_row(const igmp_model& m, const join_request& r)
{
    const igmp_model_port* p = port_of(m, r.port);
    if (!p)
        return -1;
    for (uint32_t i = 0; i < p->n_dyn; i++)
        if (row_admits(p->dyn[i], r))
            return static_cast<int32_t>(i);
    return -1;
}

bool port_has_group(const igmp_model& m, int32_t port, const uint8_t group[16])
{
    for (uint32_t i = 0; i < m.n_fwd; i++)
        if (on_port(m.fwd[i], port) && memcmp(m.fwd[i].group_addr, group, 16) == 0)
            return true;
    return false;
}

// An entry counts only when no earlier entry of the port has its group, so (G1,S1), (G1,S2),
// (G2,S1) make 2.
uint32_t port_groups(const igmp_model& m, int32_t port)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < m.n_fwd; i++) {
        if (!on_port(m.fwd[i], port))
            continue;
        bool seen = false;
        for (uint32_t j = 0; j < i && !seen; j++)
            seen = on_port(m.fwd[j], port) &&
                   memcmp(m.fwd[j].group_addr, m.fwd[i].group_addr, 16) == 0;
        n += !seen;
    }
    return n;
}

uint32_t port_bandwidth(const igmp_model& m, int32_t port)
{
    const igmp_model_port* p = port_of(m, port);
    if (!p)
        return 0;
    // Each (group, source) once, however many clients joined it: the
    // entries seen so far in an open-addressing table of their indexes (at
    // most half full), so that a table of many entries costs one pass.
    constexpr uint32_t slots = 2 * IGMP_MODEL_MAX_FWD;
    static_assert((slots & (slots - 1)) == 0, "a power of two");
    // The table holds indexes into m.fwd, with UINT16_MAX marking an empty slot, so no entry's
    // index may reach that value.
    uint16_t seen[slots];
    for (uint16_t& k : seen)
        k = UINT16_MAX;
    uint32_t sum = 0;
    uint32_t n = m.n_fwd < IGMP_MODEL_MAX_FWD ? m.n_fwd : IGMP_MODEL_MAX_FWD;
    for (uint32_t i = 0; i < n; i++) {
        const igmp_fwd_entry& e = m.fwd[i];
        if (!on_port(e, port))
            continue;
        // The hash only picks the slot where probing starts. Entries that collide are told apart
        // by the full comparison below.
        uint32_t h = 2166136261u;
        for (int b = 0; b < 16; b++)
            h = (h ^ e.group_addr[b] ^ (e.source_addr[b] << 8)) * 16777619u;
        bool dup = false;
        uint32_t at = h & (slots - 1);
        // Probing ends at an equal entry or at an empty slot, and the half-full bound guarantees
        // an empty one. Without a duplicate, at is left on the slot to fill.
        for (; seen[at] != UINT16_MAX && !dup; at = (at + 1) & (slots - 1)) {
            const igmp_fwd_entry& o = m.fwd[seen[at]];
            dup = memcmp(o.group_addr, e.group_addr, 16) == 0 && memcmp(o.source_addr, e.source_addr, 16) == 0;
        }
        if (dup)
            continue;
        seen[at] = static_cast<uint16_t>(i);
        int32_t row = matching_row(m, request_of(e));
        // An entry that no row admits any longer stays in the model but adds nothing to the sum.
        if (row >= 0)
            sum += p->dyn[row].imputed_bw;
    }
    return sum;
}

// The order of the tests matters: link-local groups pass before the port is checked, and a row is
// needed before membership or limits are looked at.
decision decide(const igmp_model& m, const join_request& r)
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
    bool forward_refused = port_param(m, r.port, IGMP_CMD_GET_UNAUTHOR) == 1;
    if (d.row < 0) {
        d.what = verdict::no_row;
        d.send_upstream = forward_refused;
        return d;
    }
    d.bandwidth = p->dyn[d.row].imputed_bw;
    for (uint32_t i = 0; i < m.n_fwd && !d.already_member; i++)
        d.already_member = on_port(m.fwd[i], r.port) &&
                           memcmp(m.fwd[i].group_addr, r.group, 16) == 0 &&
                           memcmp(m.fwd[i].source_addr, r.source, 16) == 0;
    // Clients are not compared, so a renewal or a second client of the same group and source skips
    // both limits. It still needs a matching row.
    if (d.already_member) {
        d.honoured = d.send_upstream = true;
        return d;
    }
    uint32_t max_groups = static_cast<uint32_t>(port_param(m, r.port, IGMP_CMD_GET_MAX_PLAYGROUP));
    // A new source of a group the port already has takes no further place. With a limit of 2 and
    // G1 and G2 present, G1 from another source passes and G3 is refused.
    if (max_groups && !port_has_group(m, r.port, r.group) && port_groups(m, r.port) >= max_groups) {
        d.what = verdict::too_many_groups;
        d.send_upstream = forward_refused;
        return d;
    }
    uint32_t max_bw = static_cast<uint32_t>(port_param(m, r.port, IGMP_CMD_GET_MAX_BW));
    // The 64-bit sum keeps a large total from wrapping below the limit. Reaching the limit exactly
    // is allowed: with 1000 as the limit and 800 in use, 200 more passes and 201 is over.
    uint64_t total = static_cast<uint64_t>(port_bandwidth(m, r.port)) + d.bandwidth;
    if (max_bw && total > max_bw) {
        d.over_bandwidth = true;
        // Enforcement: 0 counts and honours, 1 counts and denies.
        if ((port_param(m, r.port, IGMP_CMD_GET_BWE) & 0xff) != 0) {
            d.what = verdict::over_bandwidth;
            d.send_upstream = forward_refused;
            return d;
        }
    }
    d.honoured = d.send_upstream = true;
    return d;
}

decision admit(igmp_model& m, const join_request& r, const uint8_t client[16], uint32_t now)
{
    decision d = decide(m, r);
    // Both verdicts must leave here: either can come with a port outside the model, which would
    // index m.port out of range below.
    if (d.what == verdict::bad_port || d.what == verdict::link_local)
        return d;
    const igmp_model_port& p = m.port[r.port - IGMP_MODEL_FIRST_PORT];
    // Counted before the outcome is looked at, so joins honoured over the limit and denied ones
    // both add one.
    if (d.over_bandwidth)
        igmp_model_set_counter(&m, r.port, IGMP_MODEL_BW_EXCEEDED,
                               p.counter[IGMP_MODEL_BW_EXCEEDED] + 1);
    if (d.honoured) {
        int32_t vlan = r.tagged ? r.vlan : 0;
        if (igmp_model_join(&m, r.port, vlan, r.group, r.source, client, now) < 0) {
            // The model's tables are full: no room is no admission.
            d.honoured = false;
            d.send_upstream = false;
            d.what = verdict::too_many_groups;
        }
        // Summed after the join, so that the new entry is included.
        igmp_model_set_counter(&m, r.port, IGMP_MODEL_CURR_MCAST_BW, port_bandwidth(m, r.port));
    }
    return d;
}

uint32_t depart(igmp_model& m, int32_t port, const uint8_t group[16], const uint8_t* client)
{
    if (!port_of(m, port))
        return 0;
    uint32_t removed = 0;
    for (uint32_t i = 0; i < m.n_fwd;) {
        // A copy, because removing the entry shifts the table while its addresses are still in use
        // as arguments.
        const igmp_fwd_entry e = m.fwd[i];
        uint32_t before = m.n_fwd;
        if (on_port(e, port) && memcmp(e.group_addr, group, 16) == 0 &&
            (!client || memcmp(e.client_addr, client, 16) == 0))
            igmp_model_leave(&m, port, static_cast<int32_t>(e.vlan_id), e.group_addr,
                             e.source_addr, e.client_addr);
        // After a removal the same index holds the next entry and must be looked at again.
        // Otherwise the index advances, also when the leave removed nothing, so the loop ends.
        if (m.n_fwd < before)
            removed++; // the entries behind it moved down
        else
            i++;
    }
    if (removed)
        igmp_model_set_counter(&m, port, IGMP_MODEL_CURR_MCAST_BW, port_bandwidth(m, port));
    return removed;
}

// The windows are whole seconds of now_ms, not a sliding one: with max 10, ten messages at 1999 ms
// and ten more at 2000 ms all pass. A negative max is no limit either, and a refused message uses
// up nothing.
bool rate_allows(rate_window& w, int32_t max, uint64_t now_ms)
{
    if (max <= 0)
        return true;
    uint64_t second = now_ms / 1000;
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
