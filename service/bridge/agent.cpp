// SPDX-License-Identifier: MIT
// The snooper's logic.  Membership is kept per (port, group), as a bridge
// keeps it: with IGMPv2 one host's report stands for every host of the
// port that suppressed its own.  The clients' forwarding entries are the
// model's; the timers and the plane's entries are the agent's.
#include "agent.h"

#include <string.h>

namespace xpon_bridge {
namespace {

bool is_join_message(message k)
{
    return k == message::v1_report || k == message::v2_report || k == message::mld1_report;
}

bool is_leave_message(message k)
{
    return k == message::v2_leave || k == message::mld1_done;
}

// The version of a report's protocol: IGMP 1-3, MLD 1-2.
uint8_t version_of(message k)
{
    return k == message::v1_report || k == message::mld1_report ? 1
           : k == message::v3_report                           ? 3
                                                                : 2;
}

} // namespace

agent::agent(igmp_model& m, data_plane& plane) : m_(m), plane_(plane)
{
    memset(&stats_, 0, sizeof stats_);
    memset(rate_, 0, sizeof rate_);
    memset(timers_, 0, sizeof timers_);
    memset(repeats_, 0, sizeof repeats_);
    memset(upstream_, 0, sizeof upstream_);
}

uint8_t agent::robustness(int32_t port, bool ipv6) const
{
    int32_t r = port_param(m_, port, IGMP_CMD_GET_ROBUST);
    // 0: the upstream querier's QRV; the RFCs' default 2 until one is heard,
    // and when the last query had none (IGMPv1, v2, MLDv1, or a QRV of 0).
    uint8_t qrv = upstream_[ipv6].qrv;
    return static_cast<uint8_t>(r > 0 && r < 256 ? r : qrv ? qrv : 2);
}

uint64_t agent::membership_ms(int32_t port, bool ipv6) const
{
    // Query interval in seconds, max response time in tenths of a second.
    uint64_t qi = static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_QUERY_INTERVAL));
    uint64_t mr = static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_QUERY_MAXRESP));
    return robustness(port, ipv6) * qi * 1000 + mr * 100;
}

uint64_t agent::last_member_ms(int32_t port) const
{
    uint64_t lmi = static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_LAST_INTERVAL));
    return lmi ? lmi * 100 : 100;
}

agent::timer* agent::find(int32_t port, const uint8_t group[16])
{
    for (timer& t : timers_)
        if (t.used && t.port == port && memcmp(t.group, group, 16) == 0)
            return &t;
    return nullptr;
}

const agent::timer* agent::find(int32_t port, const uint8_t group[16]) const
{
    return const_cast<agent*>(this)->find(port, group);
}

bool agent::has_timer(int32_t port, const uint8_t group[16]) const
{
    return find(port, group) != nullptr;
}

void agent::plane_result(int rc)
{
    if (rc < 0) {
        stats_.plane_errors++;
        stats_.last_plane_error = rc;
    }
}

agent::timer* agent::hold(int32_t port, const uint8_t group[16], bool ipv6, uint64_t now_ms, bool link_local)
{
    timer* t = find(port, group);
    if (!t) {
        for (timer& free : timers_)
            if (!free.used) {
                t = &free;
                break;
            }
        if (!t) // more groups than the model holds: cannot happen, but never overrun
            return nullptr;
        memset(t, 0, sizeof *t);
        t->used = true;
        t->ipv6 = ipv6;
        t->link_local = link_local;
        t->port = port;
        memcpy(t->group, group, 16);
        plane_result(plane_.add_group(port, group, ipv6));
        // Joined again: a leave still being repeated is no longer true.
        repeat* r = repeat_of(group, false);
        if (r && r->type == change_to_include)
            r->type = 0;
    }
    t->expires = now_ms + membership_ms(port, ipv6);
    t->queries_left = 0; // a report ends the last-member procedure
    return t;
}

bool agent::aggregates(int32_t port) const
{
    return static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_FUNC) - 1) < 2;
}

bool agent::proxies(int32_t port) const
{
    return port_param(m_, port, IGMP_CMD_GET_FUNC) == 2;
}

uint8_t agent::spoken(bool ipv6, uint8_t version) const
{
    // A querier ignores a newer version's reports.
    uint8_t q = upstream_[ipv6].version;
    return q && q < version ? q : version;
}

void agent::own_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type)
{
    version = spoken(ipv6, version);
    if (!ipv6 && version < 2 && type == change_to_include)
        return; // IGMPv1 has no leave: upstream's membership runs out
    plane_result(plane_.send_report(group, ipv6, version, type));
}

bool agent::held_upstream(const join_request& r) const
{
    static const uint8_t any[16] = {};
    for (uint32_t i = 0; i < m_.n_fwd; i++) {
        const igmp_fwd_entry& e = m_.fwd[i];
        if (memcmp(e.group_addr, r.group, 16) == 0 && aggregates(static_cast<int32_t>(e.key_a)) &&
            (memcmp(e.source_addr, any, 16) == 0 || memcmp(e.source_addr, r.source, 16) == 0))
            return true;
    }
    // A port in its last-member procedure has the group still, for upstream.
    for (const timer& t : timers_)
        if (t.used && t.queries_left && aggregates(t.port) && memcmp(t.group, r.group, 16) == 0)
            return true;
    return false;
}

bool agent::answered(const uint8_t group[16])
{
    bool asked = false;
    for (timer& t : timers_)
        if (t.used && memcmp(t.group, group, 16) == 0) {
            asked |= t.answer;
            t.answer = false;
        }
    // The answer tells upstream of the group afresh: no repeat of its join.
    repeat* r = asked ? repeat_of(group, false) : nullptr;
    if (r)
        r->type = 0;
    return asked;
}

bool agent::has(const uint8_t group[16], bool upstream_only) const
{
    for (const timer& o : timers_)
        if (o.used && memcmp(o.group, group, 16) == 0 && (!upstream_only || aggregates(o.port)))
            return true;
    return false;
}

agent::repeat* agent::repeat_of(const uint8_t group[16], bool or_free)
{
    repeat* free = nullptr;
    for (repeat& r : repeats_) {
        if (r.type && memcmp(r.group, group, 16) == 0)
            return &r;
        if (!r.type && !free)
            free = &r;
    }
    return or_free ? free : nullptr;
}

void agent::tell(int32_t port, const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type,
                 uint64_t now_ms, bool own)
{
    repeat* r = repeat_of(group, true);
    if (!r)
        return; // every entry in use: told once
    r->type = 0;
    // A host repeats a state-change report robustness - 1 times, at most
    // the unsolicited report interval apart: 1 s in IGMPv3 and MLDv2, 10 s
    // in IGMPv1, v2 and MLDv1 (RFC 3376 8.11, RFC 3810 9.11, RFC 2236 8.10,
    // RFC 2710 7.10).  The agent keeps to that bound, without a random
    // part: it is the only one speaking for the ports upstream.  An IGMPv2
    // leave and an MLDv1 done go once (RFC 2236 3, RFC 2710 4); IGMPv1 has
    // none.
    bool old = spoken(ipv6, version) < (ipv6 ? 2 : 3);
    uint16_t gap = old ? 10000 : 1000;
    uint8_t n = static_cast<uint8_t>(robustness(port, ipv6) - 1);
    if (!n || (old && type == change_to_include))
        return;
    memcpy(r->group, group, 16);
    r->ipv6 = ipv6;
    r->type = type;
    r->version = version;
    r->port = port;
    r->left = own ? n : 0;
    r->gap = gap;
    r->due = now_ms + (own ? gap : n * gap);
}

void agent::drop(timer& t, uint64_t now_ms)
{
    depart(m_, t.port, t.group, nullptr);
    plane_result(plane_.del_group(t.port, t.group, t.ipv6));
    t.used = false;
    if (t.link_local || !aggregates(t.port) || has(t.group, false))
        return; // the hosts' own leaves went on, or another port has it still and speaks for it
    own_report(t.group, t.ipv6, t.version, change_to_include); // in the version the hosts spoke
    tell(t.port, t.group, t.ipv6, t.version, change_to_include, now_ms, true);
}

decision agent::join(int32_t port, const frame& f, const uint8_t group[16], const uint8_t source[16],
                     uint64_t now_ms, uint32_t uptime)
{
    join_request r;
    memset(&r, 0, sizeof r);
    r.port = port;
    r.ipv6 = f.ipv6;
    memcpy(r.group, group, 16);
    memcpy(r.source, source, 16);
    r.tagged = f.tagged;
    r.vlan = f.vlan;
    // With IGMP function 1 or 2, upstream hears the first join of a group
    // (from a source) over the ports in those functions, and the next one
    // after a query of upstream's that asked for it.
    bool held = aggregates(port) && held_upstream(r);
    decision d = admit(m_, r, f.source, uptime);
    // IPv6 link-local groups (solicited-node ones: neighbour discovery) go
    // through no admission, but the bridge, which no longer sees the
    // reports, must still know them; all-nodes it floods anyway.
    static const uint8_t all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (d.what == verdict::link_local && f.ipv6 && memcmp(group, all_nodes, 16) != 0)
        hold(port, group, true, now_ms, true);
    const uint8_t version = version_of(f.kind);
    if (d.honoured) {
        timer* t = hold(port, group, f.ipv6, now_ms);
        if (t)
            t->version = version;
        // Function 1: within the window of the first join's repeats, the
        // reports of that port's hosts go on (their own repeats).
        const repeat* w = repeat_of(group, false);
        bool repeating = w && !w->left && w->port == port && now_ms < w->due;
        if (!answered(group) && held && !repeating)
            d.send_upstream = false;
        else if (!held && aggregates(port))
            tell(port, group, f.ipv6, version, change_to_exclude, now_ms, proxies(port));
    } else if (d.what != verdict::link_local) {
        stats_.refused++;
    }
    if (proxies(port)) {
        // A proxy's hosts never speak upstream: what their report would
        // have told, the agent's own report tells (link-local groups are
        // not proxied).
        if (d.send_upstream && d.what != verdict::link_local)
            own_report(group, f.ipv6, version, change_to_exclude);
        d.send_upstream = false;
    }
    return d;
}

bool agent::leave(int32_t port, const uint8_t group[16], bool ipv6, const uint8_t client[16],
                  uint64_t now_ms)
{
    if (is_link_local_group(group, ipv6))
        return !proxies(port);
    // A querier in IGMPv1 mode ignores leaves (RFC 2236, section 4): on an
    // IGMPv1 port a group goes when its membership runs out, and upstream
    // goes on sending it.
    if (!ipv6 && port_param(m_, port, IGMP_CMD_GET_VER) == 1)
        return false;
    timer* t = find(port, group);
    if (!t)
        return false; // not a group of the port: nothing to leave, nothing to send on
    depart(m_, port, group, client);
    if (port_param(m_, port, IGMP_CMD_GET_FASTLEAVE) != 0) {
        // Fast leave: the group goes at once, whoever else may still listen.
        drop(*t, now_ms);
    } else if (!port_has_group(m_, port, group) && t->queries_left == 0) {
        // No other known client listens.  The last member procedure:
        // robustness queries, one each last member interval; a report
        // meanwhile keeps the group.
        t->queries_left = robustness(port, ipv6);
        t->next_query = now_ms;
        tick(now_ms);
    }
    // With IGMP function 1 or 2 the leave stays here: upstream hears the
    // agent's own when the group has gone from the last port.
    return !aggregates(port);
}

void agent::records_in(int32_t port, const uint8_t* data, const frame& f, uint64_t now_ms,
                       uint32_t uptime)
{
    if (f.n_records > max_records) {
        stats_.too_many_records++;
        return;
    }
    uint8_t keep[max_records / 8] = {};
    uint16_t kept = 0;
    record_cursor at;
    group_record r;
    static const uint8_t any[16] = {};
    while (next_record(f, at, &r)) {
        record_meaning mm = meaning_of(r);
        bool send = false;
        if (is_link_local_group(r.group, f.ipv6)) {
            if (mm.what == change::join)
                join(port, f, r.group, any, now_ms, uptime);
            send = !proxies(port);
        } else if (mm.what == change::join && mm.any_source) {
            send = join(port, f, r.group, any, now_ms, uptime).send_upstream;
        } else if (mm.what == change::join) {
            for (uint16_t i = 0; i < r.n_sources; i++) {
                uint8_t s[16];
                record_source(f, r, i, s);
                send |= join(port, f, r.group, s, now_ms, uptime).send_upstream;
            }
        } else if (mm.what == change::leave) {
            send = leave(port, r.group, f.ipv6, f.source, now_ms);
        } else {
            // News of a group the port has; with IGMP function 1 or 2, upstream
            // hears only joins and the agent's leaves.
            send = find(port, r.group) != nullptr && !aggregates(port);
        }
        if (send) {
            uint16_t i = static_cast<uint16_t>(at.index - 1);
            keep[i / 8] = static_cast<uint8_t>(keep[i / 8] | 1u << (i % 8));
            kept++;
        }
    }
    if (kept == f.n_records) {
        plane_result(plane_.send_upstream(data, static_cast<size_t>(f.l3 - data) + f.l3_len));
    } else if (kept) {
        size_t len = rebuild_report(data, f, keep, out_, sizeof out_);
        if (len)
            plane_result(plane_.send_upstream(out_, len));
    }
}

void agent::frame_in(int32_t port, const uint8_t* data, size_t len, int aux_vlan, uint64_t now_ms,
                     uint32_t uptime)
{
    if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
        return;
    frame f = parse_frame(data, len, aux_vlan);
    if (f.kind == message::other || f.kind == message::query)
        return;
    if (f.drop != fault::none) {
        stats_.faults[static_cast<size_t>(f.drop)]++;
        return;
    }
    if (!rate_allows(rate_[port - IGMP_MODEL_FIRST_PORT], port_param(m_, port, IGMP_CMD_GET_MAXRATE),
                     now_ms)) {
        stats_.rate_dropped++;
        return;
    }
    // The frame as it came, without the padding of a short Ethernet frame.
    size_t whole = static_cast<size_t>(f.l3 - data) + f.l3_len;
    if (is_join_message(f.kind)) {
        static const uint8_t any[16] = {};
        if (join(port, f, f.group, any, now_ms, uptime).send_upstream)
            plane_result(plane_.send_upstream(data, whole));
    } else if (is_leave_message(f.kind)) {
        if (leave(port, f.group, f.ipv6, f.source, now_ms))
            plane_result(plane_.send_upstream(data, whole));
    } else {
        records_in(port, data, f, now_ms, uptime);
    }
}

void agent::upstream_in(const uint8_t* data, size_t len)
{
    frame f = parse_frame(data, len, -1);
    if (f.kind != message::query || f.drop != fault::none)
        return;
    upstream_[f.ipv6] = {f.version, f.qrv, f.max_resp_ms, f.qqi};
    // Proxy reporting answers it with the next report of each group asked
    // for (every group of the family, or the query's), a hosts' own.
    static const uint8_t general[16] = {};
    bool all = memcmp(f.group, general, 16) == 0;
    for (timer& t : timers_)
        if (t.used && t.ipv6 == f.ipv6 && (all || memcmp(t.group, f.group, 16) == 0))
            t.answer = true;
    // A proxy answers with its own current state, one report a group
    // (answered clears the question for the group's other ports).
    for (timer& t : timers_)
        if (t.used && t.answer && !t.link_local && proxies(t.port) && answered(t.group))
            own_report(t.group, t.ipv6, t.version, mode_is_exclude);
}

void agent::tick(uint64_t now_ms)
{
    for (timer& t : timers_) {
        if (!t.used)
            continue;
        if (t.queries_left) {
            if (now_ms < t.next_query)
                continue;
            if (t.queries_left == 0xff) { // the last query went unanswered
                drop(t, now_ms);
                continue;
            }
            plane_result(plane_.send_query(t.port, t.group, t.ipv6));
            t.queries_left--;
            t.next_query = now_ms + last_member_ms(t.port);
            if (t.queries_left == 0)
                t.queries_left = 0xff; // wait one interval more, then the group goes
            continue;
        }
        // Membership ran out, or the entries went through the library.
        if (now_ms >= t.expires || (!t.link_local && !port_has_group(m_, t.port, t.group)))
            drop(t, now_ms);
    }
    // A join is told again while a port in function 1 or 2 has the group.
    for (repeat& r : repeats_) {
        if (!r.type || now_ms < r.due)
            continue;
        bool send = r.left && (r.type == change_to_include || has(r.group, true));
        if (send) {
            own_report(r.group, r.ipv6, r.version, r.type);
            r.due = now_ms + r.gap;
        }
        if (!send || --r.left == 0)
            r.type = 0;
    }
}

void agent::replay(int32_t port)
{
    for (const timer& t : timers_)
        if (t.used && t.port == port)
            plane_result(plane_.add_group(t.port, t.group, t.ipv6));
}

void agent::release_all()
{
    for (timer& t : timers_)
        if (t.used) {
            plane_result(plane_.del_group(t.port, t.group, t.ipv6));
            t.used = false;
        }
}

void agent::forget_learnt()
{
    for (uint32_t i = 0; i < m_.n_fwd;) {
        const igmp_fwd_entry e = m_.fwd[i];
        int32_t port = static_cast<int32_t>(e.key_a);
        if (e.extra_word == 1 && port >= IGMP_MODEL_FIRST_PORT &&
            port < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS && depart(m_, port, e.group_addr, nullptr)) {
            plane_result(plane_.del_group(port, e.group_addr, e.group_addr[0] == 0xff));
            continue;
        }
        i++;
    }
}

uint64_t agent::next_due() const
{
    uint64_t due = UINT64_MAX;
    for (const timer& t : timers_) {
        if (!t.used)
            continue;
        uint64_t at = t.queries_left ? t.next_query : t.expires;
        if (at < due)
            due = at;
    }
    for (const repeat& r : repeats_)
        if (r.type && r.due < due)
            due = r.due;
    return due;
}

} // namespace xpon_bridge
