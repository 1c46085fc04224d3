// SPDX-License-Identifier: MIT
// The reconciler: one walk over the table's places compares what each
// wants with what it gave the bridge, in four phases that keep a port's
// traffic of a group behind its admission.
#include "reconciler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace xpon_bridge {
namespace {

constexpr msec first_retry_ms = 100;
constexpr msec last_retry_ms = 30000;
constexpr size_t places = membership_table::places;
constexpr size_t places_per_port = membership_table::places_per_port;
const uint8_t no_source[16] = {};

bool every_source(const uint8_t* s)
{
    return !s || memcmp(s, no_source, 16) == 0;
}

const char* kind_name(fact_kind k)
{
    static const char* const names[] = {"forward rule element", "forwarding entry", "proxy port",
                                        "forward rule exclusion"};
    return names[static_cast<int>(k)];
}

// What a group wants of one of its sources: 1 its element and its (S,G)
// entry (INCLUDE), 2 its exclusion (excluded in EXCLUDE mode), 0 nothing
// (a source asked for in EXCLUDE mode comes with every source).
int source_wish(const learnt_group& g, const source_record& r)
{
    if (g.mode == filter_mode::include)
        return r.excluded ? 0 : 1;
    return r.excluded ? 2 : 0;
}

} // namespace

reconciler::reconciler(const igmp_model& m, const membership_table& t, bridge_plane& plane, logger log)
    : m_(m), table_(t), plane_(plane), log_(log)
{
    memset(given_, 0, sizeof given_);
    memset(sources_, 0, sizeof sources_);
    memset(proxy_, 0, sizeof proxy_);
}

template <typename F> void reconciler::each_state(F f)
{
    for (size_t i = 0; i < places; i++) {
        int32_t port = static_cast<int32_t>(i / places_per_port) + IGMP_MODEL_FIRST_PORT;
        f(given_[i].element, false, port);
        f(given_[i].entry, true, port);
    }
    for (size_t r = 0; r < IGMP_MODEL_PORTS * max_learnt; r++)
        for (given_source& s : sources_[r]) {
            int32_t port = static_cast<int32_t>(r / max_learnt) + IGMP_MODEL_FIRST_PORT;
            f(s.element, false, port);
            f(s.entry, true, port);
        }
    for (int32_t p = 0; p < IGMP_MODEL_PORTS; p++)
        f(proxy_[p], false, p + IGMP_MODEL_FIRST_PORT);
}

bool reconciler::managed(int32_t port, unsigned mask) const
{
    unsigned bit = port - IGMP_MODEL_FIRST_PORT;
    return bit < IGMP_MODEL_PORTS && (mask & (1u << bit));
}

bool reconciler::proxied(int32_t port) const
{
    return managed(port, managed_) && igmp_model_port_setting(&m_, port, IGMP_SETTING_igmp_function) == 2;
}

bool reconciler::wants(size_t place, wish* w) const
{
    memset(w, 0, sizeof *w);
    if (!table_.group_at(place, &w->key, &w->element) || !managed(w->key.port, managed_)) {
        w->element = false;
        return false;
    }
    w->entries = bridge_ && managed(w->key.port, present_);
    w->entry = w->entries;
    // A learnt group in INCLUDE mode wants its sources alone.
    if (place % places_per_port < max_learnt && (w->g = table_.find(w->key)) && w->g->mode == filter_mode::include)
        w->element = w->entry = false;
    return true;
}

reconciler::given_source* reconciler::sources_of(size_t place)
{
    size_t i = place % places_per_port;
    return i < max_learnt ? sources_[place / places_per_port * max_learnt + i] : nullptr;
}

reconciler::given_source* reconciler::slot(size_t place, const uint8_t addr[16], bool excluded, bool take)
{
    given_source* s = sources_of(place);
    given_source* free_one = nullptr;
    for (size_t k = 0; s && k < max_sources; k++) {
        if (memcmp(s[k].addr, addr, 16) == 0 && s[k].excluded == excluded)
            return &s[k];
        if (!free_one && !s[k].element.present && !s[k].entry.present)
            free_one = &s[k];
    }
    if (!take || !free_one)
        return nullptr;
    memset(free_one, 0, sizeof *free_one);
    memcpy(free_one->addr, addr, 16);
    free_one->excluded = excluded;
    return free_one;
}

void reconciler::set_present(int32_t port, bool present)
{
    unsigned bit = 1u << (port - IGMP_MODEL_FIRST_PORT);
    if (!managed(port, ~0u) || !!(present_ & bit) == present)
        return;
    present_ = present ? present_ | bit : present_ & ~bit;
    // A port that leaves the bridge takes its entries with it.
    if (!present)
        each_state([&](state& s, bool entry, int32_t p) {
            if (entry && p == port)
                s = {};
        });
    dirty_ = true;
}

void reconciler::set_bridge(bool present)
{
    if (bridge_ == present)
        return;
    bridge_ = present;
    if (!present)
        each_state([](state& s, bool entry, int32_t) {
            if (entry)
                s = {};
        });
    dirty_ = true;
}

bool reconciler::holds(const fact& f) const
{
    if (f.kind == fact_kind::proxy_port)
        return managed(f.key.port, ~0u) && proxy_[f.key.port - IGMP_MODEL_FIRST_PORT].present;
    auto* self = const_cast<reconciler*>(this);
    const bool entry = f.kind == fact_kind::entry;
    for (size_t i = 0; i < places; i++) {
        if (!same_group(given_[i].key, f.key))
            continue;
        const state* s = entry ? &given_[i].entry : &given_[i].element;
        if (!every_source(f.source)) {
            given_source* gs = self->slot(i, f.source, f.kind == fact_kind::exclusion, false);
            s = !gs ? nullptr : entry ? &gs->entry : &gs->element;
        }
        if (s && s->present)
            return true;
    }
    return false;
}

void reconciler::queue(fact_kind kind, const group_key& k, const uint8_t* source, bool present, state* s, given* g)
{
    fact_change& c = batch_[n_batch_];
    memset(&c, 0, sizeof c);
    c.what.kind = kind;
    c.what.key = k;
    if (source)
        memcpy(c.what.source, source, 16);
    c.present = present;
    pending_[n_batch_++] = {s, g};
    if (n_batch_ == max_batch)
        flush(now_);
}

void reconciler::result(const fact_change& c, const pending& p, int rc, const char* reason, msec now_ms)
{
    state& s = *p.s;
    // The group, and the source where there is one.
    char what[2 * INET6_ADDRSTRLEN + 8] = "";
    if (c.what.kind != fact_kind::proxy_port) {
        const int af = c.what.key.ipv6 ? AF_INET6 : AF_INET;
        inet_ntop(af, c.what.key.group, what, INET6_ADDRSTRLEN);
        if (!every_source(c.what.source)) {
            strcat(what, " from ");
            inet_ntop(af, c.what.source, what + strlen(what), INET6_ADDRSTRLEN);
        }
    }
    if (rc == 0) {
        s.present = c.present;
        s.tries = 0;
        if (p.g && c.present)
            p.g->key = c.what.key;
        stats_.applied++;
        if (c.what.kind == fact_kind::entry)
            log_("bridge agent: port %d %s %s", c.what.key.port, c.present ? "gets" : "loses", what);
        return;
    }
    stats_.failed++;
    stats_.last_error = rc;
    if (s.tries < 255)
        s.tries++;
    msec wait = first_retry_ms << (s.tries - 1 < 9 ? s.tries - 1 : 9);
    s.retry_at = now_ms + (wait < last_retry_ms ? wait : last_retry_ms);
    // Said at the first failure and then at each doubling of the wait, so
    // that a fact that keeps failing is heard of without a flood.
    if ((s.tries & (s.tries - 1)) == 0)
        log_("bridge agent: port %d: %s the %s %s: %s (%s); tried again in %u ms", c.what.key.port,
             c.present ? "adding" : "removing", kind_name(c.what.kind), what, strerror(-rc), reason ? reason : "",
             static_cast<unsigned>(s.retry_at - now_ms));
}

void reconciler::flush(msec now_ms)
{
    if (n_batch_ == 0)
        return;
    int results[max_batch];
    const char* reasons[max_batch];
    for (size_t i = 0; i < n_batch_; i++) {
        results[i] = -EIO;
        reasons[i] = nullptr;
    }
    plane_.apply(batch_, n_batch_, results, reasons);
    size_t n = n_batch_;
    n_batch_ = 0;
    for (size_t i = 0; i < n; i++)
        result(batch_[i], pending_[i], results[i], reasons[i], now_ms);
}

bool reconciler::look(msec now_ms, bool stopping)
{
    now_ = now_ms;
    bool removed = false;
    // Adds of elements and exclusions (and proxy ports), adds of entries,
    // removals of entries, removals of elements and exclusions (and proxy
    // ports).
    for (int phase = 0; phase < 4; phase++) {
        const bool add = phase < 2, entries = phase == 1 || phase == 2;
        const fact_kind group_kind = entries ? fact_kind::entry : fact_kind::element;
        for (size_t i = 0; i < places; i++) {
            given& g = given_[i];
            wish w;
            if (!wants(i, &w) || stopping)
                w.element = w.entry = w.entries = false, w.g = nullptr;
            given_source* src = sources_of(i);
            const bool same = same_group(g.key, w.key);
            state& s = entries ? g.entry : g.element;
            if (add) {
                // A place that still has facts of its old group first lets
                // them go (below), and then takes its new one's.
                bool holding = g.element.present || g.entry.present;
                for (size_t k = 0; src && k < max_sources; k++)
                    holding |= src[k].element.present || src[k].entry.present;
                if (holding && !same)
                    continue;
                if ((entries ? w.entry : w.element) && !s.present && ready(s, now_ms))
                    queue(group_kind, w.key, nullptr, true, &s, &g);
                for (size_t k = 0; w.g && k < w.g->n_sources; k++) {
                    const source_record& r = w.g->sources[k];
                    const int v = source_wish(*w.g, r);
                    if (!v || (entries && (v != 1 || !w.entries)))
                        continue;
                    given_source* gs = slot(i, r.addr, v == 2, true);
                    state* ss = !gs ? nullptr : entries ? &gs->entry : &gs->element;
                    if (ss && !ss->present && ready(*ss, now_ms))
                        queue(entries ? fact_kind::entry : v == 2 ? fact_kind::exclusion : fact_kind::element, w.key,
                              r.addr, true, ss, &g);
                }
                continue;
            }
            // What the place gave and no longer wants goes; another place
            // that has the group now takes it instead of a removal.
            auto let_go = [&](state& st, fact_kind kind, const uint8_t* source, bool excluded) {
                if (!st.present || !ready(st, now_ms))
                    return;
                removed = true;
                int other = stopping ? -1 : table_.place_of(g.key);
                if (other >= 0 && static_cast<size_t>(other) != i) {
                    given& o = given_[other];
                    given_source* og = source ? slot(other, source, excluded, true) : nullptr;
                    state* os = source ? (!og ? nullptr : entries ? &og->entry : &og->element)
                                       : entries ? &o.entry : &o.element;
                    if (os) {
                        if (!os->present) {
                            *os = st;
                            o.key = g.key;
                        }
                        st = {};
                        return;
                    }
                }
                queue(kind, g.key, source, false, &st, &g);
            };
            if (!((entries ? w.entry : w.element) && same))
                let_go(s, group_kind, nullptr, false);
            for (size_t k = 0; src && k < max_sources; k++) {
                given_source& gs = src[k];
                bool keep = false;
                for (size_t r = 0; same && w.g && r < w.g->n_sources; r++)
                    if (memcmp(w.g->sources[r].addr, gs.addr, 16) == 0)
                        keep = source_wish(*w.g, w.g->sources[r]) == (gs.excluded ? 2 : 1) && (!entries || w.entries);
                if (!keep)
                    let_go(entries ? gs.entry : gs.element,
                           entries ? fact_kind::entry : gs.excluded ? fact_kind::exclusion : fact_kind::element,
                           gs.addr, gs.excluded);
            }
        }
        // The proxy ports: with the elements.
        if (!entries)
            for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++) {
                state& s = proxy_[p - IGMP_MODEL_FIRST_PORT];
                bool want = !stopping && proxied(p);
                if (want == s.present || !ready(s, now_ms) || add != want)
                    continue;
                group_key k = {};
                k.port = p;
                queue(fact_kind::proxy_port, k, nullptr, want, &s, nullptr);
            }
        flush(now_ms);
    }
    // What failed is due again.
    next_retry_ = {};
    each_state([&](state& s, bool, int32_t) {
        if (s.tries)
            next_retry_.note(s.retry_at);
    });
    return removed;
}

void reconciler::run(msec now_ms)
{
    if (!dirty_ && generation_ == table_.generation() && !(next_retry_.set && reached(now_ms, next_retry_.at)))
        return;
    dirty_ = false;
    generation_ = table_.generation();
    // A place whose old group went is looked at again at once for its new one.
    if (look(now_ms, false))
        look(now_ms, false);
}

void reconciler::observed(const group_key& entry, bool present, const uint8_t* source)
{
    const bool every = every_source(source);
    for (size_t i = 0; i < places; i++) {
        if (!same_group(given_[i].key, entry))
            continue;
        given_source* gs = every ? nullptr : slot(i, source, false, false);
        state* s = every ? &given_[i].entry : gs ? &gs->entry : nullptr;
        if (!s)
            continue;
        if (dumping_ && present)
            s->seen = true;
        if (s->present == present)
            continue;
        if (!present)
            stats_.restored++;
        s->present = present;
        s->tries = 0; // what changed is tried at once
        dirty_ = true;
    }
    if (present && !dumping_) {
        // An entry found that the agent made in an earlier run (adopted):
        // the place that has its group knows it is there.
        int at = table_.place_of(entry);
        given_source* gs = at < 0 || every ? nullptr : slot(at, source, false, true);
        state* s = at < 0 ? nullptr : every ? &given_[at].entry : gs ? &gs->entry : nullptr;
        if (s && !s->present) {
            given_[at].key = entry;
            *s = {true, false, 0, 0};
            dirty_ = true;
        }
    }
}

void reconciler::dump_begun()
{
    dumping_ = true;
    each_state([](state& s, bool entry, int32_t) {
        if (entry)
            s.seen = false;
    });
}

void reconciler::dump_ended()
{
    dumping_ = false;
    each_state([&](state& s, bool entry, int32_t) {
        if (entry && s.present && !s.seen) {
            stats_.restored++;
            s = {};
        }
    });
    dirty_ = true;
}

size_t reconciler::wanted_elements(fact* out, size_t max) const
{
    size_t n = 0;
    auto put = [&](fact_kind kind, const group_key& k, const uint8_t* source) {
        if (n == max)
            return;
        fact& f = out[n++];
        memset(&f, 0, sizeof f);
        f.kind = kind;
        f.key = k;
        if (source)
            memcpy(f.source, source, 16);
    };
    for (size_t i = 0; i < places; i++) {
        wish w;
        if (!wants(i, &w))
            continue;
        if (w.element)
            put(fact_kind::element, w.key, nullptr);
        for (size_t k = 0; w.g && k < w.g->n_sources; k++)
            if (int v = source_wish(*w.g, w.g->sources[k]))
                put(v == 2 ? fact_kind::exclusion : fact_kind::element, w.key, w.g->sources[k].addr);
    }
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        if (proxied(p)) {
            group_key k = {};
            k.port = p;
            put(fact_kind::proxy_port, k, nullptr);
        }
    return n;
}

void reconciler::installed(const fact* f, size_t n)
{
    for (size_t j = 0; j < n; j++) {
        state* s = nullptr;
        if (f[j].kind == fact_kind::proxy_port) {
            s = &proxy_[f[j].key.port - IGMP_MODEL_FIRST_PORT];
        } else {
            int at = table_.place_of(f[j].key);
            if (at < 0)
                continue;
            given_source* gs =
                every_source(f[j].source) ? nullptr : slot(at, f[j].source, f[j].kind == fact_kind::exclusion, true);
            s = every_source(f[j].source) ? &given_[at].element : gs ? &gs->element : nullptr;
            given_[at].key = f[j].key;
        }
        if (s)
            *s = {true, false, 0, 0};
    }
}

void reconciler::withdraw(msec now_ms)
{
    each_state([](state& s, bool, int32_t) { s.tries = 0; });
    look(now_ms, true);
    // Nothing is tried again: the agent is stopping.
    next_retry_ = {};
}

} // namespace xpon_bridge
