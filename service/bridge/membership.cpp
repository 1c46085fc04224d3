// SPDX-License-Identifier: MIT
// The table of memberships, and the model's forwarding entries kept in
// step with it: each change of a learnt group's hosts or sources writes or
// removes exactly the entries it concerns.
#include "membership.h"

#include <string.h>

namespace xpon_bridge {
namespace {

const uint8_t no_source[16] = {};

bool zero16(const uint8_t* a)
{
    return memcmp(a, no_source, 16) == 0;
}

// Whether a is among the first n addresses of a list of 16-byte fields.
bool among(const uint8_t* list, size_t n, const uint8_t* a)
{
    for (size_t i = 0; i < n; i++)
        if (memcmp(list + 16 * i, a, 16) == 0)
            return true;
    return false;
}

} // namespace

bool same_group(const group_key& a, const group_key& b)
{
    return a.port == b.port && a.vlan == b.vlan && a.ipv6 == b.ipv6 && memcmp(a.group, b.group, 16) == 0;
}

uint32_t hash_of(const group_key& k)
{
    uint32_t h = hash_bytes(k.group, 16);
    h = hash_bytes(&k.vlan, sizeof k.vlan, h);
    return hash_bytes(&k.ipv6, 1, h);
}

group_key make_key(int32_t port, uint16_t vlan, bool ipv6, const uint8_t group[16])
{
    group_key k;
    memset(&k, 0, sizeof k);
    k.port = port;
    k.vlan = vlan;
    k.ipv6 = ipv6;
    memcpy(k.group, group, 16);
    return k;
}

membership_table::membership_table(igmp_model& m) : m_(m)
{
    for (port_pools& p : ports_) {
        memset(p.learnt, 0, sizeof p.learnt);
        memset(p.learnt_used, 0, sizeof p.learnt_used);
        p.learnt_index.clear();
        memset(p.listed, 0, sizeof p.listed);
        p.n_listed = 0;
        memset(p.link_local, 0, sizeof p.link_local);
        memset(p.link_local_used, 0, sizeof p.link_local_used);
    }
}

membership_table::port_pools* membership_table::pools(int32_t port)
{
    if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
        return nullptr;
    return &ports_[port - IGMP_MODEL_FIRST_PORT];
}

const membership_table::port_pools* membership_table::pools(int32_t port) const
{
    return const_cast<membership_table*>(this)->pools(port);
}

int membership_table::find_at(const port_pools& p, const group_key& k) const
{
    return p.learnt_index.find(hash_of(k), [&](size_t i) { return same_group(p.learnt[i].key, k); });
}

learnt_group* membership_table::take_place(port_pools& p, const group_key& k, filter_mode mode)
{
    size_t i = 0;
    while (i < max_learnt && p.learnt_used[i])
        i++;
    if (i == max_learnt)
        return nullptr;
    learnt_group* g = &p.learnt[i];
    memset(g, 0, sizeof *g);
    g->key = k;
    g->mode = mode;
    g->every_tag = -1;
    p.learnt_used[i] = true;
    p.learnt_index.insert(hash_of(k), i);
    generation_++;
    return g;
}

learnt_group* membership_table::find(const group_key& k)
{
    port_pools* p = pools(k.port);
    int i = p ? find_at(*p, k) : -1;
    return i < 0 ? nullptr : &p->learnt[i];
}

const learnt_group* membership_table::find(const group_key& k) const
{
    return const_cast<membership_table*>(this)->find(k);
}

int membership_table::host_index(const learnt_group& g, const uint8_t host[16]) const
{
    for (size_t i = 0; i < g.n_hosts; i++)
        if (memcmp(g.hosts[i].addr, host, 16) == 0)
            return static_cast<int>(i);
    return -1;
}

int membership_table::source_index(const learnt_group& g, const uint8_t source[16]) const
{
    for (size_t i = 0; i < g.n_sources; i++)
        if (memcmp(g.sources[i].addr, source, 16) == 0)
            return static_cast<int>(i);
    return -1;
}

bool membership_table::has_source(const learnt_group& g, const uint8_t* source) const
{
    if (g.mode == filter_mode::include || !source || zero16(source))
        return has_pair(g, source);
    int s = source_index(g, source);
    return s < 0 || !g.sources[s].excluded;
}

bool membership_table::has_pair(const learnt_group& g, const uint8_t* source) const
{
    if (!source || zero16(source))
        return g.mode == filter_mode::exclude;
    int s = source_index(g, source);
    return s >= 0 && !g.sources[s].excluded;
}

void membership_table::view_pair(const learnt_group& g, const host_record& h, const uint8_t* source, bool present)
{
    const uint8_t* s = source ? source : no_source;
    const uint32_t before = m_.n_fwd;
    if (present)
        igmp_model_learn(&m_, g.key.port, g.key.vlan, g.key.group, s, h.addr, h.joined);
    else
        igmp_model_leave(&m_, g.key.port, g.key.vlan, g.key.group, s, h.addr);
    if (m_.n_fwd != before)
        view_changes_++;
}

join_outcome membership_table::join(const group_key& k, const join_fact& j)
{
    // A join from a source is ALLOW {S}, of every source IS_EX {}.
    const bool every = !j.source || zero16(j.source);
    record_fact r = {every ? uint8_t{mode_is_exclude} : uint8_t{allow_new_sources},
                     static_cast<uint16_t>(every ? 0 : 1), j.source, &j.bandwidth, j, j.expires};
    return apply(k, r);
}

size_t membership_table::source_at(learnt_group& g, const uint8_t source[16])
{
    int s = source_index(g, source);
    if (s >= 0)
        return static_cast<size_t>(s);
    source_record& r = g.sources[g.n_sources];
    memset(&r, 0, sizeof r);
    memcpy(r.addr, source, 16);
    r.tag = -1;
    generation_++;
    return g.n_sources++;
}

void membership_table::remove_source(learnt_group& g, size_t s)
{
    // The hosts' pairs of it go (a host left with none too); the last
    // source moves into its place, and the hosts' bits with it.
    const size_t last = g.n_sources - 1;
    unhold(g, s);
    for (size_t h = 0; h < g.n_hosts; h++) {
        host_record& host = g.hosts[h];
        if (host.sources & (1u << last))
            host.sources = static_cast<uint16_t>((host.sources & ~(1u << last)) | 1u << s);
    }
    g.sources[s] = g.sources[last];
    g.n_sources--;
    generation_++;
}

void membership_table::unhold(learnt_group& g, size_t s)
{
    for (size_t h = g.n_hosts; h-- > 0;) {
        const host_record& host = g.hosts[h];
        if (host.sources & (1u << s))
            set_host(g, h, static_cast<uint16_t>(host.sources & ~(1u << s)), host.every_source);
    }
}

void membership_table::set_host(learnt_group& g, size_t h, uint16_t bits, bool every)
{
    host_record& host = g.hosts[h];
    const uint16_t was = host.sources;
    if (host.every_source && !every)
        view_pair(g, host, nullptr, false);
    host.every_source = every;
    host.sources = bits;
    for (size_t s = 0; s < g.n_sources; s++)
        if ((was ^ bits) & (1u << s))
            view_pair(g, host, g.sources[s].addr, (bits >> s) & 1);
    if (every)
        view_pair(g, host, nullptr, true); // made, or its join time anew
    if (!every && !bits) {
        g.hosts[h] = g.hosts[g.n_hosts - 1];
        g.n_hosts--;
    }
}

join_outcome membership_table::apply(const group_key& k, const record_fact& r)
{
    port_pools* p = pools(k.port);
    if (!p || r.n > max_sources)
        return join_outcome::no_room;
    const uint8_t t = r.type;
    const bool ex = t == mode_is_exclude || t == change_to_exclude;
    const bool block = t == block_old_sources;
    const bool replace = ex || t == mode_is_include || t == change_to_include;
    learnt_group* g = find(k);
    const bool include = !g || g->mode == filter_mode::include;
    if (!g && (block || (!ex && !r.n)))
        return join_outcome::refreshed; // nothing to leave
    // What it leaves: the group's sources, and the host's pairs.
    int h = g ? host_index(*g, r.j.host) : -1;
    const host_record* had = h >= 0 ? &g->hosts[h] : nullptr;
    // (A source twice in a record counts twice here: such a record may be
    // refused at a bound that it would just fit.)
    size_t fresh = 0, fresh_pairs = 0;
    for (uint16_t i = 0; i < r.n; i++) {
        int s = g ? source_index(*g, r.sources + 16 * i) : -1;
        fresh += s < 0;
        fresh_pairs += !had || s < 0 || !(had->sources & (1u << s));
    }
    const size_t n_had = g ? g->n_sources : 0;
    const size_t n_after = ex ? r.n : n_had + (block && include ? 0 : fresh);
    const uint32_t pairs_before = had ? host_pairs(*had) : 0;
    const uint32_t pairs_after = ex ? 1 : replace ? r.n
                                 : block || (had && had->every_source) ? pairs_before
                                 : pairs_before + static_cast<uint32_t>(fresh_pairs);
    const bool new_host = !had && pairs_after;
    const uint32_t entries_before = g ? static_cast<uint32_t>(n_had) + (g->mode == filter_mode::exclude) : 0;
    const uint32_t entries_after = static_cast<uint32_t>(n_after) + (ex || !include);
    const port_counts c = counts(k.port);
    if (n_after > max_sources || c.entries - entries_before + entries_after > max_entries ||
        c.pairs - pairs_before + pairs_after > max_pairs ||
        (new_host && ((g && g->n_hosts >= max_hosts) || c.subscriptions >= max_subscriptions)))
        return join_outcome::no_room;
    join_outcome out = new_host || pairs_after > pairs_before ? join_outcome::grown : join_outcome::refreshed;
    if (!g) {
        g = take_place(*p, k, ex ? filter_mode::exclude : filter_mode::include);
        if (!g)
            return join_outcome::no_room;
        g->expires = r.j.expires;
        out = join_outcome::created;
    }
    // The version of the group's last report, and an older version's host
    // present (RFC 3376 7.3.2, RFC 3810 8.3.2); a leave sets neither.
    const bool leave = block || (t == change_to_include && !r.n);
    if (!leave)
        g->version = r.j.version;
    if (!leave && r.j.version && r.j.version < (k.ipv6 ? 2 : 3)) {
        g->older = static_cast<uint8_t>(g->older | 1u << (r.j.version - 1));
        g->older_until[r.j.version - 1] = r.j.expires;
    }
    const msec gmi = r.j.expires, group_timer = g->expires;
    auto in_record = [&](const uint8_t* a) { return among(r.sources, r.n, a); };
    auto ask = [&](source_record& s) {
        if (s.excluded)
            return;
        if (sooner(r.lmqt, s.expires))
            s.expires = r.lmqt;
        g->leave.fresh |= !s.asked;
        s.asked = true;
    };
    // Sources the record does not name: deleted (IS_EX, TO_EX), asked
    // (TO_IN: of INCLUDE A - B, of EXCLUDE X - A) or left.
    for (size_t s = g->n_sources; s-- > 0;) {
        if (in_record(g->sources[s].addr))
            continue;
        if (ex)
            remove_source(*g, s);
        else if (t == change_to_include)
            ask(g->sources[s]);
    }
    // The record's own (a BLOCK of an INCLUDE group: only A * B).
    for (uint16_t i = 0; i < r.n; i++) {
        const uint8_t* a = r.sources + 16 * i;
        if (block && include && source_index(*g, a) < 0)
            continue;
        const size_t before = g->n_sources;
        source_record& s = g->sources[source_at(*g, a)];
        const bool added = g->n_sources != before;
        if (block) {
            // INCLUDE: A * B asked; EXCLUDE: A - Y asked, A - X - Y joins X
            // with the group timer.
            if (added)
                s.expires = group_timer;
            ask(s);
        } else if (ex) {
            // INCLUDE: B - A excluded; EXCLUDE: A - X - Y requested with
            // the group timer (IS_EX: GMI), Y * A stays excluded.
            if (added) {
                s.excluded = include;
                s.expires = t == mode_is_exclude ? gmi : group_timer;
            }
            if (t == change_to_exclude)
                ask(s);
        } else {
            // IS_IN, ALLOW, TO_IN: (B) = GMI, out of the exclude list.
            generation_ += s.excluded;
            s.excluded = false;
            s.asked = false;
            s.expires = gmi;
            s.bandwidth = r.bandwidth ? r.bandwidth[i] : 0;
            s.tag = r.j.tag;
        }
    }
    if (ex) {
        generation_ += g->mode != filter_mode::exclude;
        g->mode = filter_mode::exclude;
        g->expires = gmi;
        g->every_bandwidth = r.j.bandwidth;
        g->every_tag = r.j.tag;
        g->leave.group = false; // a report of the group answers Q(G)
    } else if (t == change_to_include && g->mode == filter_mode::exclude) {
        // Q(G): the group timer lowered to the last member query time.
        if (sooner(r.lmqt, g->expires))
            g->expires = r.lmqt;
        g->leave.fresh |= !g->leave.group;
        g->leave.group = true;
    }
    // The host (where deleted sources moved it): its pairs as its record
    // leaves them.
    h = host_index(*g, r.j.host);
    if (h < 0 && pairs_after) {
        h = g->n_hosts++;
        memset(&g->hosts[h], 0, sizeof g->hosts[h]);
        memcpy(g->hosts[h].addr, r.j.host, 16);
    }
    if (h >= 0) {
        host_record& host = g->hosts[h];
        uint16_t bits = replace ? 0 : host.sources;
        bool every = ex || (!replace && host.every_source);
        if (!every)
            for (size_t s = 0; s < g->n_sources; s++)
                if (in_record(g->sources[s].addr) && !g->sources[s].excluded)
                    bits = static_cast<uint16_t>(block ? bits & ~(1u << s) : bits | 1u << s);
        if (!block) {
            host.expires = gmi;
            host.joined = r.j.uptime;
            host.version = r.j.version;
        }
        set_host(*g, static_cast<size_t>(h), ex ? 0 : bits, every);
    }
    note(g->expires);
    for (size_t s = 0; s < g->n_sources; s++)
        if (!g->sources[s].excluded)
            note(g->sources[s].expires);
    return out;
}

void membership_table::fast_leave(learnt_group& g, msec now)
{
    // What a host of the group holds runs on to the latest of their
    // timers; the rest runs out now.  Nothing is asked.
    auto latest = [&](int s) {
        msec t = now;
        for (size_t h = 0; h < g.n_hosts; h++) {
            const host_record& host = g.hosts[h];
            if ((s < 0 ? host.every_source : (host.sources >> s) & 1) && sooner(t, host.expires))
                t = host.expires;
        }
        return t;
    };
    for (size_t s = 0; s < g.n_sources; s++)
        if (g.sources[s].asked) {
            g.sources[s].asked = false;
            g.sources[s].expires = latest(static_cast<int>(s));
        }
    if (g.leave.group) {
        g.leave.group = false;
        g.expires = latest(-1);
    }
}

uint8_t membership_table::compat(const learnt_group& g, msec now)
{
    for (unsigned v = 0; v < 2; v++)
        if ((g.older >> v & 1) && !reached(now, g.older_until[v]))
            return static_cast<uint8_t>(v + 1);
    return 0;
}

bool membership_table::expire(learnt_group& g, msec now)
{
    for (size_t h = g.n_hosts; h-- > 0;)
        if (reached(now, g.hosts[h].expires))
            set_host(g, h, 0, false);
    const bool exclude = g.mode == filter_mode::exclude;
    const bool group_out = exclude && reached(now, g.expires);
    for (size_t s = g.n_sources; s-- > 0;) {
        // A timer that ran out; an excluded source goes with the group
        // timer.
        source_record& src = g.sources[s];
        if (src.excluded ? !group_out : !reached(now, src.expires))
            continue;
        if (exclude && !group_out) {
            // Excluded: the hosts' pairs of it go.
            unhold(g, s);
            src.excluded = true;
            src.asked = false;
            generation_++;
        } else {
            remove_source(g, s);
        }
    }
    if (group_out) {
        // To INCLUDE with the sources whose timers run.
        g.mode = filter_mode::include;
        generation_++;
        g.leave.group = false;
        for (size_t h = g.n_hosts; h-- > 0;)
            if (g.hosts[h].every_source)
                set_host(g, h, g.hosts[h].sources, false);
    }
    return g.mode == filter_mode::include && !g.n_sources;
}

void membership_table::forget_unused_sources(learnt_group& g, uint16_t held_before, bool every_before)
{
    bool every = false;
    uint16_t held = 0;
    for (size_t h = 0; h < g.n_hosts; h++) {
        every = every || g.hosts[h].every_source;
        held = static_cast<uint16_t>(held | g.hosts[h].sources);
    }
    // The library's removals: a source whose last host went goes, and every
    // source with the last host of every source (the group keeps its
    // requested sources, in INCLUDE mode).
    for (size_t s = g.n_sources; s-- > 0;)
        if (((held_before & ~held) >> s & 1) || (every_before && !every && g.sources[s].excluded))
            remove_source(g, s);
    if (every_before && !every) {
        g.mode = filter_mode::include;
        generation_++;
    }
}

bool membership_table::depart(learnt_group& g, const uint8_t host[16])
{
    int h = host_index(g, host);
    if (h >= 0)
        set_host(g, static_cast<size_t>(h), 0, false);
    return g.n_hosts == 0;
}

void membership_table::remove_learnt(port_pools& p, size_t i)
{
    p.learnt_index.erase(hash_of(p.learnt[i].key), i, [&](size_t at) { return hash_of(p.learnt[at].key); });
    p.learnt_used[i] = false;
    generation_++;
}

void membership_table::drop(learnt_group& g)
{
    port_pools* p = pools(g.key.port);
    if (!p)
        return;
    while (g.n_hosts)
        set_host(g, g.n_hosts - 1u, 0, false);
    remove_learnt(*p, static_cast<size_t>(&g - p->learnt));
}

learnt_group* membership_table::adopt(const group_key& k, uint8_t version, msec expires)
{
    port_pools* p = pools(k.port);
    learnt_group* g = p ? find(k) : nullptr;
    if (g || !p)
        return g;
    g = take_place(*p, k, filter_mode::exclude);
    if (g) {
        g->version = version;
        g->expires = expires;
        note(expires);
    }
    return g;
}

void membership_table::start_leave(learnt_group& g, uint8_t count, msec now)
{
    g.leave.step = leave_step::querying;
    g.leave.sent = 0;
    g.leave.count = count ? count : 1;
    g.leave.due = now;
}

uint32_t membership_table::groups(int32_t port) const
{
    const port_pools* p = pools(port);
    uint32_t n = 0;
    if (p)
        for (bool used : p->learnt_used)
            n += used;
    return n;
}

uint32_t membership_table::bandwidth_of(const learnt_group& g)
{
    // EXCLUDE: what every source is imputed; INCLUDE: each source's, but
    // those being queried away (a channel change's old source).
    if (g.mode == filter_mode::exclude)
        return g.every_bandwidth;
    uint32_t sum = 0;
    for (size_t s = 0; s < g.n_sources; s++)
        sum += g.sources[s].asked ? 0 : g.sources[s].bandwidth;
    return sum;
}

uint32_t membership_table::bandwidth(int32_t port) const
{
    const port_pools* p = pools(port);
    uint64_t sum = 0;
    if (p)
        for (size_t i = 0; i < max_learnt; i++)
            if (p->learnt_used[i])
                sum += bandwidth_of(p->learnt[i]);
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t membership_table::host_pairs(const host_record& h)
{
    uint32_t n = h.every_source;
    for (uint16_t b = h.sources; b; b &= static_cast<uint16_t>(b - 1))
        n++;
    return n;
}

membership_table::port_counts membership_table::counts(int32_t port) const
{
    const port_pools* p = pools(port);
    port_counts c = {};
    if (p)
        for (size_t i = 0; i < max_learnt; i++) {
            if (!p->learnt_used[i])
                continue;
            const learnt_group& g = p->learnt[i];
            c.entries += g.n_sources + (g.mode == filter_mode::exclude);
            c.subscriptions += g.n_hosts;
            for (size_t h = 0; h < g.n_hosts; h++)
                c.pairs += host_pairs(g.hosts[h]);
        }
    return c;
}

bool membership_table::set_listed(int32_t port, const group_key* keys, size_t n)
{
    port_pools* p = pools(port);
    if (!p)
        return false;
    if (n > max_listed)
        n = max_listed;
    bool same = n == p->n_listed;
    for (size_t i = 0; same && i < n; i++)
        same = same_group(p->listed[i].key, keys[i]);
    if (same)
        return false;
    for (size_t i = 0; i < n; i++)
        p->listed[i].key = keys[i];
    p->n_listed = n;
    generation_++;
    return true;
}

bool membership_table::is_listed(const group_key& k) const
{
    const port_pools* p = pools(k.port);
    if (p)
        for (size_t i = 0; i < p->n_listed; i++)
            if (same_group(p->listed[i].key, k))
                return true;
    return false;
}

bool membership_table::hold_link_local(const group_key& k, msec expires)
{
    port_pools* p = pools(k.port);
    if (!p)
        return false;
    int free_at = -1;
    for (size_t i = 0; i < max_link_local; i++) {
        if (!p->link_local_used[i]) {
            if (free_at < 0)
                free_at = static_cast<int>(i);
            continue;
        }
        if (same_group(p->link_local[i].key, k)) {
            p->link_local[i].expires = expires;
            note(expires);
            return true;
        }
    }
    if (free_at < 0)
        return false;
    p->link_local[free_at] = {k, expires};
    p->link_local_used[free_at] = true;
    note(expires);
    generation_++;
    return true;
}

void membership_table::expire_link_local(msec now)
{
    for (port_pools& p : ports_)
        for (size_t i = 0; i < max_link_local; i++)
            if (p.link_local_used[i] && reached(now, p.link_local[i].expires)) {
                p.link_local_used[i] = false;
                generation_++;
            }
}

bool membership_table::group_at(size_t place, group_key* key, bool* element) const
{
    if (place >= places)
        return false;
    const port_pools& p = ports_[place / places_per_port];
    size_t i = place % places_per_port;
    *element = true;
    if (i < max_learnt) {
        if (!p.learnt_used[i])
            return false;
        *key = p.learnt[i].key;
        return true;
    }
    i -= max_learnt;
    if (i < max_listed) {
        if (i >= p.n_listed)
            return false;
        *key = p.listed[i].key;
        return true;
    }
    i -= max_listed;
    if (!p.link_local_used[i])
        return false;
    *key = p.link_local[i].key;
    *element = false;
    return true;
}

int membership_table::place_of(const group_key& k) const
{
    const port_pools* p = pools(k.port);
    if (!p)
        return -1;
    const int base = static_cast<int>((k.port - IGMP_MODEL_FIRST_PORT) * places_per_port);
    int i = find_at(*p, k);
    if (i >= 0)
        return base + i;
    for (size_t j = 0; j < p->n_listed; j++)
        if (same_group(p->listed[j].key, k))
            return base + static_cast<int>(max_learnt + j);
    for (size_t j = 0; j < max_link_local; j++)
        if (p->link_local_used[j] && same_group(p->link_local[j].key, k))
            return base + static_cast<int>(max_learnt + max_listed + j);
    return -1;
}

void membership_table::clear_learnt()
{
    for (port_pools& p : ports_)
        for (size_t i = 0; i < max_learnt; i++)
            if (p.learnt_used[i])
                drop(p.learnt[i]);
}

void membership_table::follow_library(gone_fn gone, void* ctx)
{
    // A host stands in the model while a subscription (group, host) of its
    // port does: the model keeps one while any of the port's entries of the
    // group and host is left.  A host whose every entry the library
    // removed leaves; one left with some keeps its sources.
    for (port_pools& p : ports_) {
        const igmp_model_port& mp = m_.port[&p - ports_];
        for (size_t i = 0; i < max_learnt; i++) {
            if (!p.learnt_used[i])
                continue;
            learnt_group& g = p.learnt[i];
            if (g.n_hosts == 0)
                continue; // adopted: no entry of the model stands for it yet
            uint16_t held = 0;
            bool every = false;
            for (size_t h = g.n_hosts; h-- > 0;) {
                held = static_cast<uint16_t>(held | g.hosts[h].sources);
                every = every || g.hosts[h].every_source;
                bool kept = false;
                for (uint32_t s = 0; s < mp.n_subs && s < IGMP_MODEL_MAX_SUBS && !kept; s++)
                    kept = memcmp(mp.subs[s].group, g.key.group, 16) == 0 &&
                           memcmp(mp.subs[s].client, g.hosts[h].addr, 16) == 0;
                if (!kept) {
                    g.hosts[h] = g.hosts[g.n_hosts - 1];
                    g.n_hosts--;
                }
            }
            forget_unused_sources(g, held, every);
            if (g.n_hosts == 0 || (g.mode == filter_mode::include && !g.n_sources)) {
                gone(ctx, g);
                drop(g);
            }
        }
    }
    sweep_model();
}

void membership_table::rewrite_view()
{
    each_learnt([this](const learnt_group& g) {
        for (size_t h = 0; h < g.n_hosts; h++) {
            const host_record& host = g.hosts[h];
            if (host.every_source)
                view_pair(g, host, nullptr, true);
            for (size_t s = 0; s < g.n_sources; s++)
                if (host.sources & (1u << s))
                    view_pair(g, host, g.sources[s].addr, true);
        }
    });
    sweep_model();
}

void membership_table::sweep_model()
{
    for (uint32_t i = 0; i < m_.n_fwd;) {
        const igmp_fwd_entry e = m_.fwd[i];
        bool kept = e.extra_word != 1;
        if (!kept) {
            group_key k = make_key(static_cast<int32_t>(e.key_a), static_cast<uint16_t>(e.vlan_id),
                                   e.group_addr[0] == 0xff, e.group_addr);
            const learnt_group* g = k.vlan == e.vlan_id ? find(k) : nullptr;
            if (g) {
                int h = host_index(*g, e.client_addr);
                if (h >= 0) {
                    const host_record& host = g->hosts[h];
                    if (zero16(e.source_addr)) {
                        kept = host.every_source;
                    } else {
                        int s = source_index(*g, e.source_addr);
                        kept = s >= 0 && (host.sources & (1u << s));
                    }
                }
            }
        }
        if (kept) {
            i++;
            continue;
        }
        uint32_t before = m_.n_fwd;
        igmp_model_leave(&m_, static_cast<int32_t>(e.key_a), static_cast<int32_t>(e.vlan_id), e.group_addr,
                         e.source_addr, e.client_addr);
        if (m_.n_fwd == before)
            i++; // never stuck on an entry the model will not remove
        else
            view_changes_++;
    }
}

} // namespace xpon_bridge
