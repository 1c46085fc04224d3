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
    return g.mode == filter_mode::exclude || has_pair(g, source);
}

bool membership_table::has_pair(const learnt_group& g, const uint8_t* source) const
{
    if (!source || zero16(source))
        return g.mode == filter_mode::exclude;
    return source_index(g, source) >= 0;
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

void membership_table::view_host(const learnt_group& g, const host_record& h, bool present)
{
    if (h.every_source)
        view_pair(g, h, nullptr, present);
    for (size_t s = 0; s < g.n_sources; s++)
        if (h.sources & (1u << s))
            view_pair(g, h, g.sources[s].addr, present);
}

join_outcome membership_table::join(const group_key& k, const join_fact& j)
{
    port_pools* p = pools(k.port);
    if (!p)
        return join_outcome::no_room;
    const bool every = !j.source || zero16(j.source);
    learnt_group* g = find(k);
    int h = g ? host_index(*g, j.host) : -1;
    int s = g && !every ? source_index(*g, j.source) : -1;
    const bool new_host = h < 0;
    const bool new_source = !every && s < 0;
    const bool new_pair =
        new_host || (every ? !g->hosts[h].every_source : new_source || !(g->hosts[h].sources & (1u << s)));
    if ((new_pair && pairs(k.port) >= max_pairs) || (new_host && subscriptions(k.port) >= max_subscriptions) ||
        (g && ((new_host && g->n_hosts >= max_hosts) || (new_source && g->n_sources >= max_sources))))
        return join_outcome::no_room;
    join_outcome out = new_pair ? join_outcome::grown : join_outcome::refreshed;
    if (!g) {
        g = take_place(*p, k, filter_mode::include);
        if (!g)
            return join_outcome::no_room;
        out = join_outcome::created;
    }
    g->version = j.version;
    if (out == join_outcome::created || sooner(g->expires, j.expires))
        g->expires = j.expires;
    note(g->expires);
    // A report ends the last-member procedure.
    g->leave.step = leave_step::none;
    if (every) {
        if (g->mode != filter_mode::exclude)
            generation_++; // the bridge's (S,G) become (*,G)
        g->mode = filter_mode::exclude;
        g->every_bandwidth = j.bandwidth;
        g->every_tag = j.tag;
    } else {
        if (s < 0) {
            generation_++; // a source more for the bridge
            s = g->n_sources++;
            memset(&g->sources[s], 0, sizeof g->sources[s]);
            memcpy(g->sources[s].addr, j.source, 16);
            g->sources[s].expires = j.expires;
        }
        source_record& src = g->sources[s];
        src.bandwidth = j.bandwidth;
        src.tag = j.tag;
        if (sooner(src.expires, j.expires))
            src.expires = j.expires;
    }
    if (h < 0) {
        h = g->n_hosts++;
        memset(&g->hosts[h], 0, sizeof g->hosts[h]);
        memcpy(g->hosts[h].addr, j.host, 16);
    }
    host_record& host = g->hosts[h];
    host.expires = j.expires;
    host.joined = j.uptime;
    host.version = j.version;
    if (every)
        host.every_source = true;
    else
        host.sources = static_cast<uint16_t>(host.sources | 1u << s);
    // The host's entry from this source (every source: the zero one), made
    // or with its join time anew.
    view_pair(*g, host, every ? nullptr : j.source, true);
    return out;
}

void membership_table::forget_unused_sources(learnt_group& g)
{
    const uint8_t n = g.n_sources;
    const filter_mode mode = g.mode;
    for (size_t s = g.n_sources; s-- > 0;) {
        bool used = false;
        for (size_t h = 0; h < g.n_hosts && !used; h++)
            used = (g.hosts[h].sources & (1u << s)) != 0;
        if (used)
            continue;
        // The last source moves into its place, and the hosts' bits with it.
        size_t last = g.n_sources - 1;
        g.sources[s] = g.sources[last];
        for (size_t h = 0; h < g.n_hosts; h++) {
            host_record& host = g.hosts[h];
            if (host.sources & (1u << last))
                host.sources = static_cast<uint16_t>((host.sources & ~(1u << last)) | 1u << s);
        }
        g.n_sources--;
    }
    bool every = false;
    for (size_t h = 0; h < g.n_hosts; h++)
        every = every || g.hosts[h].every_source;
    // Without a host of every source the group keeps only its sources
    // (none left: the mode is kept until the group goes).
    if (!every && g.n_sources)
        g.mode = filter_mode::include;
    if (n != g.n_sources || mode != g.mode)
        generation_++;
}

void membership_table::remove_host(learnt_group& g, size_t i)
{
    view_host(g, g.hosts[i], false);
    g.hosts[i] = g.hosts[g.n_hosts - 1];
    g.n_hosts--;
    forget_unused_sources(g);
}

bool membership_table::depart(learnt_group& g, const uint8_t host[16])
{
    int h = host_index(g, host);
    if (h >= 0)
        remove_host(g, static_cast<size_t>(h));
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
    for (size_t h = 0; h < g.n_hosts; h++)
        view_host(g, g.hosts[h], false);
    g.n_hosts = 0;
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

void membership_table::end_leave(learnt_group& g)
{
    g.leave.step = leave_step::none;
}

bool membership_table::expire_hosts(learnt_group& g, msec now)
{
    if (g.n_hosts == 0)
        return false;
    for (size_t h = g.n_hosts; h-- > 0;)
        if (reached(now, g.hosts[h].expires))
            remove_host(g, h);
    return g.n_hosts == 0;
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

uint32_t membership_table::bandwidth(int32_t port) const
{
    const port_pools* p = pools(port);
    uint64_t sum = 0;
    if (p)
        for (size_t i = 0; i < max_learnt; i++) {
            if (!p->learnt_used[i])
                continue;
            const learnt_group& g = p->learnt[i];
            bool every = false;
            for (size_t h = 0; h < g.n_hosts; h++)
                every = every || g.hosts[h].every_source;
            if (every)
                sum += g.every_bandwidth;
            for (size_t s = 0; s < g.n_sources; s++)
                sum += g.sources[s].bandwidth;
        }
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t membership_table::pairs(int32_t port) const
{
    const port_pools* p = pools(port);
    uint32_t n = 0;
    if (p)
        for (size_t i = 0; i < max_learnt; i++) {
            if (!p->learnt_used[i])
                continue;
            const learnt_group& g = p->learnt[i];
            for (size_t h = 0; h < g.n_hosts; h++) {
                n += g.hosts[h].every_source;
                for (uint16_t bits = g.hosts[h].sources; bits; bits &= static_cast<uint16_t>(bits - 1))
                    n++;
            }
        }
    return n;
}

uint32_t membership_table::subscriptions(int32_t port) const
{
    const port_pools* p = pools(port);
    uint32_t n = 0;
    if (p)
        for (size_t i = 0; i < max_learnt; i++)
            if (p->learnt_used[i])
                n += p->learnt[i].n_hosts;
    return n;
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
            for (size_t h = g.n_hosts; h-- > 0;) {
                bool kept = false;
                for (uint32_t s = 0; s < mp.n_subs && s < IGMP_MODEL_MAX_SUBS && !kept; s++)
                    kept = memcmp(mp.subs[s].group, g.key.group, 16) == 0 &&
                           memcmp(mp.subs[s].client, g.hosts[h].addr, 16) == 0;
                if (!kept) {
                    g.hosts[h] = g.hosts[g.n_hosts - 1];
                    g.n_hosts--;
                }
            }
            if (g.n_hosts == 0) {
                gone(ctx, g);
                remove_learnt(p, i);
            } else {
                forget_unused_sources(g);
            }
        }
    }
    sweep_model();
}

void membership_table::rewrite_view()
{
    each_learnt([this](const learnt_group& g) {
        for (size_t h = 0; h < g.n_hosts; h++)
            view_host(g, g.hosts[h], true);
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
