// SPDX-License-Identifier: MIT
// The snooper's logic.  Membership is kept per (port, group) as a bridge
// keeps it, with each host that reported and its own timer: the table's.
// What the data plane does follows from the table (the reconciler's).
#include "snooper.h"

#include <errno.h>
#include <string.h>

namespace xpon_bridge {
namespace {

const uint8_t any_source[16] = {};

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
    return k == message::v1_report || k == message::mld1_report ? 1 : k == message::v3_report ? 3 : 2;
}

uint32_t told_hash(bool ipv6, const uint8_t group[16])
{
    return hash_bytes(group, 16, ipv6 ? 0x9e3779b9u : 2166136261u);
}

} // namespace

decision admit(igmp_model& m, membership_table& t, const join_request& r, join_fact j, bool* created)
{
    const group_key key = make_key(r.port, 0, r.ipv6, r.group);
    const learnt_group* had = t.find(key);
    port_usage usage = {};
    usage.has_group = had != nullptr;
    usage.has_pair = had && t.has_pair(*had, j.source);
    usage.groups = t.groups(r.port);
    usage.bandwidth = t.bandwidth(r.port);
    decision d = decide(m, r, usage);
    *created = false;
    if (d.what == verdict::link_local || d.what == verdict::bad_port)
        return d;
    uint32_t* counter = m.port[r.port - IGMP_MODEL_FIRST_PORT].counter;
    if (d.over_bandwidth)
        igmp_model_set_counter(&m, r.port, IGMP_MODEL_BW_EXCEEDED, counter[IGMP_MODEL_BW_EXCEEDED] + 1);
    if (!d.honoured)
        return d;
    j.bandwidth = d.bandwidth;
    join_outcome o = t.join(key, j);
    if (o == join_outcome::no_room) {
        // No room is no admission.
        d.honoured = d.send_upstream = false;
        d.what = verdict::no_room;
        return d;
    }
    *created = o == join_outcome::created;
    igmp_model_set_counter(&m, r.port, IGMP_MODEL_JOIN_MSG, counter[IGMP_MODEL_JOIN_MSG] + 1);
    igmp_model_set_counter(&m, r.port, IGMP_MODEL_CURR_MCAST_BW, t.bandwidth(r.port));
    return d;
}

void reprice(const igmp_model& m, membership_table& t)
{
    t.each_learnt([&](learnt_group& g) {
        join_request r;
        memset(&r, 0, sizeof r);
        r.port = g.key.port;
        r.ipv6 = g.key.ipv6;
        memcpy(r.group, g.key.group, 16);
        // Each by the tag its join came with, as admission matched it.
        auto tagged = [&](int16_t tag) {
            r.tagged = tag >= 0;
            r.vlan = static_cast<uint16_t>(tag < 0 ? 0 : tag);
        };
        tagged(g.every_tag);
        g.every_bandwidth = imputed_bandwidth(m, r);
        for (size_t s = 0; s < g.n_sources; s++) {
            memcpy(r.source, g.sources[s].addr, 16);
            tagged(g.sources[s].tag);
            g.sources[s].bandwidth = imputed_bandwidth(m, r);
        }
    });
}

// ---- the snooper ----

// The faults' counters are the table's first, in enum fault's order
// (counters.h): a new fault needs its line there.
static_assert(static_cast<size_t>(counter::truncated) == static_cast<size_t>(fault::truncated) - 1 &&
              static_cast<size_t>(counter::bad_checksum) == static_cast<size_t>(fault::bad_checksum) - 1 &&
              static_cast<size_t>(counter::rate_dropped) == static_cast<size_t>(fault::count_) - 1);

// The counter of a refused join (rows: the port has white-list rows).  A
// new verdict needs its counter here.
static_assert(static_cast<size_t>(verdict::count_) == 7);
static counter refusal(verdict v, bool rows)
{
    switch (v) {
    case verdict::too_many_groups: return counter::too_many_groups;
    case verdict::over_bandwidth: return counter::over_bandwidth;
    case verdict::no_room: return counter::no_room;
    default: return rows ? counter::no_row : counter::no_rows;
    }
}

snooper::snooper(igmp_model& m, membership_table& t, sender& out, counter_table& counts)
    : m_(m), table_(t), out_(out), counts_(counts)
{
    memset(rate_, 0, sizeof rate_);
    memset(told_, 0, sizeof told_);
}

bool snooper::managed(int32_t port) const
{
    unsigned bit = port - IGMP_MODEL_FIRST_PORT;
    return bit < IGMP_MODEL_PORTS && (managed_ & (1u << bit));
}

void snooper::set_present(int32_t port, bool present)
{
    unsigned bit = port - IGMP_MODEL_FIRST_PORT;
    if (bit >= IGMP_MODEL_PORTS)
        return;
    if (present)
        present_ |= 1u << bit;
    else
        present_ &= ~(1u << bit);
}

uint8_t snooper::robustness(int32_t port, bool ipv6) const
{
    int32_t r = port_setting(m_, port, IGMP_SETTING_robustness);
    // 0: the upstream querier's QRV; the RFCs' default 2 until one is heard,
    // and when the last query had none (IGMPv1, v2, MLDv1, or a QRV of 0).
    uint8_t qrv = querier_.last(ipv6).qrv;
    return static_cast<uint8_t>(r > 0 && r < 256 ? r : qrv ? qrv : 2);
}

uint64_t snooper::membership_ms(int32_t port, bool ipv6) const
{
    // Query interval in seconds, max response time in tenths of a second.
    uint64_t qi = static_cast<uint32_t>(port_setting(m_, port, IGMP_SETTING_query_interval));
    uint64_t mr = static_cast<uint32_t>(port_setting(m_, port, IGMP_SETTING_query_max_response_time)) * 100;
    if (defers(port, ipv6)) {
        // The queries that renew the memberships are the other querier's,
        // on its interval (RFC 3376 8.4): no group runs out between two.
        const heard_query& h = querier_.last(ipv6);
        qi = qi > querier_.interval_s(ipv6) ? qi : querier_.interval_s(ipv6);
        mr = mr > h.max_resp_ms ? mr : h.max_resp_ms;
    }
    return robustness(port, ipv6) * qi * 1000 + mr;
}

uint64_t snooper::last_member_ms(int32_t port) const
{
    uint64_t lmi = static_cast<uint32_t>(port_setting(m_, port, IGMP_SETTING_last_member_query_interval));
    return lmi ? lmi * 100 : 100;
}

uint64_t snooper::query_interval_ms(int32_t port) const
{
    return uint64_t{static_cast<uint32_t>(port_setting(m_, port, IGMP_SETTING_query_interval))} * 1000;
}

void snooper::sent(int rc)
{
    if (rc < 0)
        counts_.count(0, counter::send_failed);
}

bool snooper::aggregates(int32_t port) const
{
    return static_cast<uint32_t>(port_setting(m_, port, IGMP_SETTING_igmp_function) - 1) < 2;
}

bool snooper::proxies(int32_t port) const
{
    return port_setting(m_, port, IGMP_SETTING_igmp_function) == 2;
}

uint8_t snooper::spoken(bool ipv6, uint8_t version) const
{
    // A querier ignores a newer version's reports.
    uint8_t q = querier_.last(ipv6).version;
    return q && q < version ? q : version;
}

void snooper::own_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type)
{
    version = spoken(ipv6, version);
    if (!ipv6 && version < 2 && type == change_to_include)
        return; // IGMPv1 has no leave: upstream's membership runs out
    sent(out_.send_report(group, ipv6, version, type));
}

void snooper::bandwidth_counted(int32_t port)
{
    igmp_model_set_counter(&m_, port, IGMP_MODEL_CURR_MCAST_BW, table_.bandwidth(port));
}

snooper::told* snooper::told_of(bool ipv6, const uint8_t group[16], bool make)
{
    uint32_t h = told_hash(ipv6, group);
    int at = told_index_.find(
        h, [&](size_t i) { return told_[i].ipv6 == ipv6 && memcmp(told_[i].group, group, 16) == 0; });
    if (at >= 0)
        return &told_[at];
    if (!make)
        return nullptr;
    for (size_t i = 0; i < max_told; i++)
        if (!told_[i].used) {
            told& t = told_[i];
            memset(&t, 0, sizeof t);
            t.used = true;
            t.ipv6 = ipv6;
            memcpy(t.group, group, 16);
            told_index_.insert(h, i);
            return &t;
        }
    return nullptr; // every entry in use: told once, asked of nothing
}

void snooper::release_told(told& t)
{
    if (t.asked || t.repeat != repeat_kind::none)
        return;
    size_t i = static_cast<size_t>(&t - told_);
    told_index_.erase(told_hash(t.ipv6, t.group), i,
                      [&](size_t at) { return told_hash(told_[at].ipv6, told_[at].group); });
    t.used = false;
}

bool snooper::held_anywhere(bool ipv6, const uint8_t group[16], bool upstream_only) const
{
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        if ((!upstream_only || aggregates(p)) && table_.find(make_key(p, 0, ipv6, group)))
            return true;
    return false;
}

bool snooper::held_upstream(const join_request& r) const
{
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++) {
        if (!aggregates(p))
            continue;
        const learnt_group* g = table_.find(make_key(p, 0, r.ipv6, r.group));
        // A port in its last-member procedure has the group still, for upstream.
        if (g && (table_.has_source(*g, r.source) || g->leave.step != leave_step::none))
            return true;
    }
    return false;
}

bool snooper::take_question(bool ipv6, const uint8_t group[16])
{
    told* t = told_of(ipv6, group, false);
    if (!t || !t->asked)
        return false;
    t->asked = false;
    // The answer tells upstream of the group afresh: no repeat of its join.
    if (t->repeat == repeat_kind::join)
        t->repeat = repeat_kind::none;
    release_told(*t);
    return true;
}

void snooper::tell(int32_t port, const uint8_t group[16], bool ipv6, uint8_t version, repeat_kind what,
                   msec now_ms, bool own)
{
    told* t = told_of(ipv6, group, true);
    if (!t)
        return;
    t->repeat = repeat_kind::none;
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
    if (!n || (old && what == repeat_kind::leave)) {
        release_told(*t);
        return;
    }
    t->repeat = what;
    t->version = version;
    t->port = port;
    t->left = own ? n : 0;
    t->gap = gap;
    t->due = after(now_ms, own ? gap : n * gap);
    told_earliest_.note(t->due);
}

void snooper::group_gone(const group_key& k, uint8_t version, msec now_ms)
{
    bandwidth_counted(k.port);
    const bool still = held_anywhere(k.ipv6, k.group, false);
    told* t = still ? nullptr : told_of(k.ipv6, k.group, false);
    if (t) {
        // Nobody has it to answer a question of upstream's, or to repeat a join of.
        t->asked = false;
        if (t->repeat == repeat_kind::join)
            t->repeat = repeat_kind::none;
        release_told(*t);
    }
    if (!aggregates(k.port) || still)
        return; // the hosts' own leaves went on, or another port has it still and speaks for it
    own_report(k.group, k.ipv6, version, change_to_include); // in the version the hosts spoke
    tell(k.port, k.group, k.ipv6, version, repeat_kind::leave, now_ms, true);
}

void snooper::drop(learnt_group& g, msec now_ms)
{
    const group_key k = g.key;
    const uint8_t version = g.version;
    table_.drop(g);
    group_gone(k, version, now_ms);
}

bool snooper::joined(int32_t port, const frame& f, const uint8_t group[16], bool honoured, bool created, bool held,
                     bool send, msec now_ms)
{
    const uint8_t version = version_of(f.kind);
    if (created) {
        // Joined again: a leave still being repeated is no longer true.
        told* t = told_of(f.ipv6, group, false);
        if (t && t->repeat == repeat_kind::leave) {
            t->repeat = repeat_kind::none;
            release_told(*t);
        }
    }
    if (honoured) {
        // With IGMP function 1 or 2, upstream hears the first join of a
        // group (from a source) over the ports in those functions, and the
        // next one after a query of upstream's that asked for it.
        // Function 1: within the window of the first join's repeats, the
        // reports of that port's hosts go on (their own repeats).
        const told* w = told_of(f.ipv6, group, false);
        bool repeating = w && w->repeat == repeat_kind::join && !w->left && w->port == port && !reached(now_ms, w->due);
        if (!take_question(f.ipv6, group) && held && !repeating)
            send = false;
        else if (!held && aggregates(port))
            tell(port, group, f.ipv6, version, repeat_kind::join, now_ms, proxies(port));
    }
    if (proxies(port)) {
        // A proxy's hosts never speak upstream: what their report would
        // have told, the agent's own report tells.
        if (send)
            own_report(group, f.ipv6, version, change_to_exclude);
        send = false;
    }
    return send;
}

void snooper::refused(int32_t port, const decision& d)
{
    counts_.count(port, refusal(d.what, m_.port[port - IGMP_MODEL_FIRST_PORT].n_dyn != 0));
}

bool snooper::refused_whole(int32_t port, decision& d)
{
    // Over a bound of the port's share: nothing of it is taken, nothing
    // goes on.
    d.what = verdict::no_room;
    refused(port, d);
    return false;
}

bool snooper::record_in(int32_t port, const frame& f, const group_record& rec, msec now_ms, uint32_t uptime)
{
    const bool ipv6 = f.ipv6;
    const uint8_t* group = rec.group;
    uint8_t type = rec.type;
    uint16_t n = rec.n_sources;
    const group_key key = make_key(port, 0, ipv6, group);
    learnt_group* g = table_.find(key);
    const uint8_t version = version_of(f.kind);
    const uint8_t older = g ? membership_table::compat(*g, now_ms) : 0;
    // An older version's host present: BLOCK is ignored, and TO_EX's
    // sources; with an IGMPv1 host (or on an IGMPv1 port), leaves too.
    if (older && version == (ipv6 ? 2 : 3)) {
        if (type == block_old_sources)
            type = 0;
        if (type == change_to_exclude)
            n = 0;
    }
    // IS_IN {}: the host has nothing, as after TO_IN {} (its answer to a
    // query that it left).
    if (type == mode_is_include && !n)
        type = change_to_include;
    const bool ex = type == mode_is_exclude || type == change_to_exclude;
    const bool leaving = type == change_to_include || type == block_old_sources;
    if (is_link_local_group(group, ipv6)) {
        // IPv6 link-local groups (solicited-node ones: neighbour discovery)
        // go through no admission, but the bridge, which no longer sees
        // the reports, must still know them; all-nodes it floods anyway.
        static const uint8_t all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if ((ex || (n && !leaving && type)) && ipv6 && memcmp(group, all_nodes, 16) != 0 &&
            !table_.hold_link_local(key, after(now_ms, membership_ms(port, ipv6))))
            counts_.count(port, counter::link_local_full);
        return !proxies(port); // a proxy does not proxy link-local groups
    }
    if (type < mode_is_include || type > block_old_sources)
        // News of a group the port has (or a record the agent ignores); with
        // IGMP function 1 or 2, upstream hears only joins and the agent's
        // leaves.
        return g && !aggregates(port);
    if (leaving && !n && !ipv6 && (older == 1 || port_setting(m_, port, IGMP_SETTING_igmp_version) == 1))
        return false; // leaves ignored: the group goes when its membership runs out
    join_request jr;
    memset(&jr, 0, sizeof jr);
    jr.port = port;
    jr.ipv6 = ipv6;
    memcpy(jr.group, group, 16);
    jr.tagged = f.tagged;
    jr.vlan = f.vlan;
    port_usage usage = {};
    usage.has_group = g != nullptr;
    usage.groups = table_.groups(port);
    usage.bandwidth = table_.bandwidth(port);
    uint8_t srcs[max_sources][16];
    uint32_t bw[max_sources];
    uint16_t n_in = 0;
    bool send = false, held = aggregates(port);
    decision d = {};
    uint32_t* counter = m_.port[port - IGMP_MODEL_FIRST_PORT].counter;
    auto weigh = [&]() {
        d = decide(m_, jr, usage);
        if (d.over_bandwidth)
            igmp_model_set_counter(&m_, port, IGMP_MODEL_BW_EXCEEDED, counter[IGMP_MODEL_BW_EXCEEDED] + 1);
        if (!d.honoured) {
            refused(port, d);
            send = send || d.send_upstream;
            return false;
        }
        held = held && held_upstream(jr);
        return true;
    };
    // The record's sources (of a BLOCK of an INCLUDE group, only the
    // group's matter): more than a group holds, and it is refused whole.
    for (uint16_t i = 0; i < n; i++) {
        uint8_t a[16];
        record_source(f, rec, i, a);
        if (type == block_old_sources && (!g || (g->mode == filter_mode::include && !table_.has_pair(*g, a))))
            continue;
        if (n_in == max_sources)
            return refused_whole(port, d);
        memcpy(srcs[n_in++], a, 16);
    }
    // TO_IN of an INCLUDE group: what it leaves is no longer weighed
    // against the port's bandwidth, the channel it changes to is (each of
    // its sources counted).
    const bool change = type == change_to_include && g && g->mode == filter_mode::include;
    if (change)
        usage.bandwidth -= table_.bandwidth_of(*g);
    // IS_IN, ALLOW, TO_IN: each source admitted on its own; IS_EX, TO_EX:
    // every source at once, the excluded need none; BLOCK: none.
    uint16_t kept = 0;
    for (uint16_t i = 0; i < n_in; i++) {
        if (!ex && type != block_old_sources) {
            memcpy(jr.source, srcs[i], 16);
            usage.has_pair = g && table_.has_pair(*g, srcs[i]);
            if (!weigh())
                continue;
            usage.has_group = true;
            usage.bandwidth += d.already_member && !change ? 0 : d.bandwidth;
            bw[kept] = d.bandwidth;
        }
        memmove(srcs[kept++], srcs[i], 16);
    }
    n_in = kept;
    memset(jr.source, 0, 16);
    usage.has_pair = g && table_.has_pair(*g, nullptr);
    if (ex ? !weigh() : !n_in && !leaving) // refused, or nothing admitted
        return joined(port, f, group, false, false, false, send, 0);
    const bool had = g != nullptr;
    const bool join = ex || (n_in && type != block_old_sources);
    const uint64_t lmqt = uint64_t{robustness(port, ipv6)} * last_member_ms(port);
    record_fact rf = {type,
                      n_in,
                      srcs[0],
                      bw,
                      {f.source, nullptr, version, ex ? d.bandwidth : 0, after(now_ms, membership_ms(port, ipv6)),
                       uptime, static_cast<int16_t>(f.tagged ? f.vlan : -1)},
                      after(now_ms, lmqt)};
    join_outcome o = table_.apply(key, rf);
    if (o == join_outcome::no_room)
        return refused_whole(port, d);
    if (join)
        igmp_model_set_counter(&m_, port, IGMP_MODEL_JOIN_MSG, counter[IGMP_MODEL_JOIN_MSG] + 1);
    bandwidth_counted(port);
    g = table_.find(key);
    if (g)
        queries_after(*g, now_ms);
    if (join)
        send = joined(port, f, group, true, o == join_outcome::created, held, true, now_ms) || send;
    if (leaving) {
        // With IGMP function 1 or 2 the leave stays here: upstream hears
        // the agent's own when the group has gone from the last port.  A
        // leave of a group no port has goes on where refused joins did
        // (unauthorized join behaviour 1), so that upstream lets it go.
        send = send || (had ? !aggregates(port)
                            : port_setting(m_, port, IGMP_SETTING_unauthorized_join_behaviour) == 1 &&
                                  !proxies(port) && !held_anywhere(ipv6, group, false));
    }
    return send;
}

void snooper::queries_after(learnt_group& g, msec now_ms)
{
    // A leave repeated (a host's state-change report goes robustness
    // times) asks nothing new: the queries run on as they were.
    if (!g.leave.fresh)
        return;
    g.leave.fresh = false;
    if (port_setting(m_, g.key.port, IGMP_SETTING_immediate_leave) != 0) {
        // Fast leave: what no other host of the port holds goes at once.
        table_.fast_leave(g, now_ms);
        if (table_.expire(g, now_ms))
            drop(g, now_ms);
        else
            bandwidth_counted(g.key.port);
        return;
    }
    // Every leave is queried, whoever else joined: robustness queries, one
    // each last member interval; the timers they lowered decide.
    table_.start_leave(g, robustness(g.key.port, g.key.ipv6), now_ms);
    leave_step(g, now_ms);
    table_.lower_earliest(g.leave.due);
}

void snooper::leave_step(learnt_group& g, msec now_ms)
{
    leave_procedure& l = g.leave;
    if (l.step == leave_step::none || !reached(now_ms, l.due))
        return;
    uint8_t list[max_sources][16];
    uint8_t n = 0;
    for (size_t s = 0; s < g.n_sources; s++)
        if (g.sources[s].asked)
            memcpy(list[n++], g.sources[s].addr, 16);
    if (!l.group && !n) { // every question answered
        l.step = leave_step::none;
        return;
    }
    // Q(G), or Q(G,S) of the sources asked: with both, the group's query
    // alone, which every host of the group answers with its whole state.
    query_fields q = query_for(g.key.port, g.key.group, g.key.ipv6);
    q.n_sources = l.group ? 0 : n;
    q.sources = list[0];
    sent(out_.send_query(g.key.port, q));
    l.due = after(now_ms, last_member_ms(g.key.port));
    if (++l.sent >= l.count)
        l.step = leave_step::none;
}

void snooper::records_in(int32_t port, const uint8_t* data, const frame& f, msec now_ms, uint32_t uptime)
{
    if (f.n_records > max_records) {
        counts_.count(port, counter::record_overflow);
        return;
    }
    uint8_t keep[max_records / 8] = {};
    uint16_t kept = 0;
    record_cursor at;
    group_record r;
    while (next_record(f, at, &r)) {
        if (record_in(port, f, r, now_ms, uptime)) {
            uint16_t i = static_cast<uint16_t>(at.index - 1);
            keep[i / 8] = static_cast<uint8_t>(keep[i / 8] | 1u << (i % 8));
            kept++;
        }
    }
    if (kept == f.n_records) {
        sent(out_.send_upstream(data, static_cast<size_t>(f.l3 - data) + f.l3_len));
    } else if (kept) {
        size_t len = rebuild_report(data, f, keep, rebuilt_, sizeof rebuilt_);
        if (len)
            sent(out_.send_upstream(rebuilt_, len));
    }
}

void snooper::frame_in(int32_t port, const uint8_t* data, size_t len, int aux_vlan, msec now_ms, uint32_t uptime)
{
    if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
        return;
    frame f = parse_frame(data, len, aux_vlan);
    if (f.kind == message::other || f.kind == message::query)
        return;
    if (f.drop != fault::none) {
        counts_.count(port, static_cast<counter>(static_cast<size_t>(f.drop) - 1));
        return;
    }
    if (!rate_allows(rate_[port - IGMP_MODEL_FIRST_PORT],
                     port_setting(m_, port, IGMP_SETTING_upstream_igmp_rate), now_ms)) {
        counts_.count(port, counter::rate_dropped);
        return;
    }
    // The frame as it came, without the padding of a short Ethernet frame.
    size_t whole = static_cast<size_t>(f.l3 - data) + f.l3_len;
    if (is_join_message(f.kind) || is_leave_message(f.kind)) {
        // A report is IS_EX {}, a leave TO_IN {} (RFC 3376 7.3.2, RFC 3810 8.3.2).
        group_record r = {is_join_message(f.kind) ? uint8_t{mode_is_exclude} : uint8_t{change_to_include}, {}, 0,
                          nullptr};
        memcpy(r.group, f.group, 16);
        if (record_in(port, f, r, now_ms, uptime))
            sent(out_.send_upstream(data, whole));
    } else {
        records_in(port, data, f, now_ms, uptime);
    }
}

void snooper::upstream_in(const uint8_t* data, size_t len, msec now_ms)
{
    frame f = parse_frame(data, len, -1);
    if (f.kind != message::query || f.drop != fault::none)
        return;
    querier_.heard(f, now_ms);
    // Proxy reporting answers it with the next report of each group asked
    // for (every group of the family, or the query's), a hosts' own.
    bool general = memcmp(f.group, any_source, 16) == 0;
    table_.each_learnt([&](const learnt_group& g) {
        if (g.key.ipv6 != f.ipv6 || (!general && memcmp(g.key.group, f.group, 16) != 0))
            return;
        told* t = told_of(g.key.ipv6, g.key.group, true);
        if (t)
            t->asked = true;
    });
    // A proxy answers with its own current state, one report a group
    // (take_question clears the question for the group's other ports).
    table_.each_learnt([&](const learnt_group& g) {
        if (proxies(g.key.port) && take_question(g.key.ipv6, g.key.group))
            own_report(g.key.group, g.key.ipv6, g.version, mode_is_exclude);
    });
}

query_fields snooper::query_for(int32_t port, const uint8_t group[16], bool ipv6) const
{
    query_fields q;
    memset(&q, 0, sizeof q);
    q.ipv6 = ipv6;
    memcpy(q.group, group, 16);
    bool general = memcmp(group, any_source, 16) == 0;
    // The version of the querier heard upstream, so that no older query
    // than its own reaches its hosts (RFC 4541 2.1.1), nor a newer one that
    // its hosts' reports would not be heard in (RFC 3376 7.3.1, RFC 3810
    // 8.3.1).  A proxy's ports, and any port before a querier is heard: the
    // port's version, 1 IGMPv1, 3 and 17 (G.988's MLDv2, whose IPv4 side is
    // IGMPv3) IGMPv3, else IGMPv2; MLD queries as MLDv2, which MLDv1 hosts
    // read as theirs.
    int32_t v = port_setting(m_, port, IGMP_SETTING_igmp_version);
    uint8_t heard = proxies(port) ? 0 : querier_.last(ipv6).version;
    q.version = heard ? heard : ipv6 ? 2 : v == 1 ? 1 : v == 3 || v == 17 ? 3 : 2;
    uint32_t tenths = static_cast<uint32_t>(port_setting(
        m_, port, general ? IGMP_SETTING_query_max_response_time : IGMP_SETTING_last_member_query_interval));
    q.max_resp_ms = tenths * 100;
    // The port's robustness (with 0, the upstream querier's).
    q.qrv = robustness(port, ipv6);
    // The port's query interval; with 0 the heard querier's.
    q.qqi_s = static_cast<uint32_t>(port_setting(m_, port, IGMP_SETTING_query_interval));
    if (!q.qqi_s)
        q.qqi_s = querier_.last(ipv6).qqi;
    if (!ipv6) {
        // The source is the port's querier address (a word whose bytes are
        // the address), 0.0.0.0 when none is set.
        int32_t a = port_setting(m_, port, IGMP_SETTING_querier_ip_address);
        memcpy(q.source, &a, 4);
    }
    return q;
}

bool snooper::defers(int32_t port, bool ipv6) const
{
    return querier_.present(ipv6) && !proxies(port);
}

void snooper::query_port(int32_t port, msec now_ms)
{
    if (!managed(port) || !(present_ & (1u << (port - IGMP_MODEL_FIRST_PORT))))
        return;
    for (int v6 = 0; v6 < 2; v6++)
        if (!defers(port, v6))
            sent(out_.send_query(port, query_for(port, any_source, v6)));
    uint64_t every = query_interval_ms(port);
    soonest& next = next_query_[port - IGMP_MODEL_FIRST_PORT];
    next = {};
    if (every)
        next.note(after(now_ms, every));
}

void snooper::query_all(msec now_ms)
{
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        query_port(p, now_ms);
}

void snooper::general_queries(msec now_ms)
{
    // The agent queries its ports on each port's query interval, so that
    // the hosts' memberships are renewed before they run out, but leaves
    // a family to the querier heard upstream while it is present (the
    // intervals go on, without the queries).  When its timer runs out,
    // the ports the agent queries are queried at once, and on their
    // intervals from then.  A port whose interval was made shorter is
    // queried on the new one from now.
    const bool resumed = querier_.expire(now_ms);
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++) {
        soonest& next = next_query_[p - IGMP_MODEL_FIRST_PORT];
        if (resumed && next.set && !proxies(p))
            next.at = now_ms;
        uint64_t every = query_interval_ms(p);
        if (!every)
            next = {};
        else if (!resumed && next.set && sooner(after(now_ms, every), next.at))
            next.at = after(now_ms, every);
        if (next.set && reached(now_ms, next.at))
            query_port(p, now_ms);
    }
}

void snooper::tick(msec now_ms)
{
    soonest earliest;
    auto note = [&](msec t) { earliest.note(t); };
    table_.each_learnt([&](learnt_group& g) {
        leave_step(g, now_ms);
        // The timers that ran out: sources, the group's, the hosts'.
        const uint8_t n = g.n_sources, hosts = g.n_hosts;
        const filter_mode mode = g.mode;
        if (table_.expire(g, now_ms)) {
            drop(g, now_ms);
            return;
        }
        if (n != g.n_sources || hosts != g.n_hosts || mode != g.mode)
            bandwidth_counted(g.key.port);
        if (g.leave.step != leave_step::none)
            note(g.leave.due);
        if (g.mode == filter_mode::exclude)
            note(g.expires);
        for (size_t s = 0; s < g.n_sources; s++)
            if (!g.sources[s].excluded)
                note(g.sources[s].expires);
        for (size_t h = 0; h < g.n_hosts; h++)
            note(g.hosts[h].expires);
    });
    table_.expire_link_local(now_ms);
    table_.each_link_local([&](const link_local_group& l) { note(l.expires); });
    // A join is told again while a port in function 1 or 2 has the group.
    told_earliest_ = {};
    for (told& t : told_) {
        if (!t.used || t.repeat == repeat_kind::none)
            continue;
        if (reached(now_ms, t.due)) {
            bool send = t.left && (t.repeat == repeat_kind::leave || held_anywhere(t.ipv6, t.group, true));
            if (send) {
                own_report(t.group, t.ipv6, t.version,
                           t.repeat == repeat_kind::join ? change_to_exclude : change_to_include);
                t.due = after(now_ms, t.gap);
            }
            if (!send || --t.left == 0) {
                t.repeat = repeat_kind::none;
                release_told(t);
                continue;
            }
        }
        told_earliest_.note(t.due);
    }
    general_queries(now_ms);
    table_.set_earliest(earliest);
}

soonest snooper::next_due() const
{
    soonest due = table_.earliest();
    due.note(told_earliest_);
    due.note(querier_.next_due());
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        if (managed_ & present_ & (1u << i))
            due.note(next_query_[i]);
    return due;
}

void snooper::listed_from_rows()
{
    struct gathering {
        group_key keys[max_listed];
        size_t n;
        int32_t port;
    } g;
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++) {
        g.n = 0;
        g.port = p;
        bool cut = false;
        if (managed(p))
            static_groups(
                m_, p, max_static_per_row, max_listed,
                [](void* ctx, bool ipv6, const uint8_t group[16]) {
                    auto& to = *static_cast<gathering*>(ctx);
                    group_key k = make_key(to.port, 0, ipv6, group);
                    for (size_t i = 0; i < to.n; i++)
                        if (same_group(to.keys[i], k))
                            return false;
                    to.keys[to.n++] = k;
                    return true;
                },
                &g, &cut);
        table_.set_listed(p, g.keys, g.n);
        if (cut)
            counts_.count(p, counter::listed_cut);
    }
}

void snooper::follow_library(msec now_ms)
{
    struct ctx_t {
        snooper* self;
        msec now;
        group_key gone[IGMP_MODEL_PORTS * max_learnt];
        uint8_t versions[IGMP_MODEL_PORTS * max_learnt];
        size_t n;
    };
    static_assert(sizeof(ctx_t) < 16384, "on the stack");
    ctx_t c;
    c.self = this;
    c.now = now_ms;
    c.n = 0;
    table_.follow_library(
        [](void* p, const learnt_group& g) {
            auto& to = *static_cast<ctx_t*>(p);
            to.gone[to.n] = g.key;
            to.versions[to.n++] = g.version;
        },
        &c);
    // The groups that went through the library are told upstream as any
    // other group's going (the table no longer has them).
    for (size_t i = 0; i < c.n; i++)
        group_gone(c.gone[i], c.versions[i], now_ms);
    // A row's bandwidth may have changed: the sums follow the rows.
    reprice(m_, table_);
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        bandwidth_counted(p);
    listed_from_rows();
}

bool snooper::adopt(const group_key& k, msec now_ms)
{
    // The newest version: upstream then hears the querier's, or the newest.
    // A link-local group is held as its hosts' reports hold it.
    const msec expires = after(now_ms, membership_ms(k.port, k.ipv6));
    if (is_link_local_group(k.group, k.ipv6))
        return k.ipv6 && table_.hold_link_local(k, expires);
    return table_.adopt(k, k.ipv6 ? 2 : 3, expires) != nullptr;
}

} // namespace xpon_bridge
