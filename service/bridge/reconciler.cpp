// SPDX-License-Identifier: MIT
// The reconciler: one walk over the table's places compares what each
// wants with what it gave the bridge, in four phases that keep a port's
// traffic of a group behind its admission.
#include "reconciler.h"
#include "admission.h"
#include "packet.h"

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

reconciler::reconciler(const igmp_model& m, const membership_table& t, bridge_plane& plane, logger log,
                       counter_table& counts)
    : m_(m), table_(t), plane_(plane), log_(log), counts_(counts)
{
    memset(given_, 0, sizeof given_);
    memset(sources_, 0, sizeof sources_);
    memset(proxy_, 0, sizeof proxy_);
    memset(own_, 0, sizeof own_);
}

void reconciler::each_state(state_op op, int32_t port)
{
    auto one = [&](state& s, bool entry, int32_t p) {
        switch (op) {
        case state_op::entries_gone:
            if (entry && (!port || p == port))
                s = {};
            break;
        case state_op::unsee: s.seen = false; break;
        case state_op::unseen_gone:
            if (entry && s.present && !s.seen) {
                stats_.restored++;
                s = {};
            }
            break;
        case state_op::untried: s.tries = 0; break;
        case state_op::due:
            if (s.tries)
                next_retry_.note(s.retry_at);
            break;
        }
    };
    for (size_t i = 0; i < places; i++) {
        int32_t p = static_cast<int32_t>(i / places_per_port) + IGMP_MODEL_FIRST_PORT;
        given_source* src = sources_of(i);
        for (int k = -1; k < (src ? static_cast<int>(max_sources) : 0); k++) {
            given_source& s = k < 0 ? given_[i].every : src[k];
            one(s.element, false, p);
            one(s.entry, true, p);
        }
    }
    for (int32_t p = 0; p < IGMP_MODEL_PORTS; p++)
        one(proxy_[p], false, p + IGMP_MODEL_FIRST_PORT);
    for (own_entry& o : own_)
        one(o.element, false, o.key.port);
}

reconciler::own_entry* reconciler::own_of(const group_key& k, const uint8_t source[16], bool take)
{
    own_entry* free_one = nullptr;
    for (own_entry& o : own_) {
        if (o.key.port && same_group(o.key, k) && memcmp(o.source, source, 16) == 0)
            return &o;
        if (!o.key.port && !free_one)
            free_one = &o;
    }
    if (!take || !free_one)
        return nullptr;
    memset(free_one, 0, sizeof *free_one);
    free_one->key = k;
    memcpy(free_one->source, source, 16);
    return free_one;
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
    if (every_source(addr))
        return &given_[place].every;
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

unsigned reconciler::wished(const wish& w, const given_source& s)
{
    if (every_source(s.addr))
        return w.element | w.entry << 1;
    for (size_t k = 0; w.g && k < w.g->n_sources; k++)
        if (memcmp(w.g->sources[k].addr, s.addr, 16) == 0) {
            const int v = source_wish(*w.g, w.g->sources[k]);
            return v == 2 ? s.excluded : v == 1 && !s.excluded ? 1 | w.entries << 1 : 0;
        }
    return 0;
}

void reconciler::set_present(int32_t port, bool present)
{
    unsigned bit = 1u << (port - IGMP_MODEL_FIRST_PORT);
    if (!managed(port, ~0u) || !!(present_ & bit) == present)
        return;
    present_ = present ? present_ | bit : present_ & ~bit;
    // A port that leaves the bridge takes its entries with it.
    if (!present)
        each_state(state_op::entries_gone, port);
    dirty_ = true;
}

void reconciler::set_bridge(bool present)
{
    if (bridge_ == present)
        return;
    bridge_ = present;
    if (!present)
        each_state(state_op::entries_gone);
    dirty_ = true;
}

bool reconciler::holds(const fact& f) const
{
    if (f.kind == fact_kind::proxy_port)
        return managed(f.key.port, ~0u) && proxy_[f.key.port - IGMP_MODEL_FIRST_PORT].present;
    for (size_t i = 0; i < places; i++) {
        given_source* gs = const_cast<reconciler*>(this)->slot(i, f.source, f.kind == fact_kind::exclusion, false);
        if (same_group(given_[i].key, f.key) && gs && (f.kind == fact_kind::entry ? gs->entry : gs->element).present)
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
        // Under a limit: hosts that join and leave at once must not fill
        // the log.
        unsigned gone = 0;
        if (c.what.kind == fact_kind::entry && churn_.pass(now_ms, &gone)) {
            suppressed(gone, "gets/loses");
            log_("bridge agent: port %d %s %s", c.what.key.port, c.present ? "gets" : "loses", what);
        }
        return;
    }
    stats_.failed++;
    counts_.count(c.what.key.port, counter::netlink_failed);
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
        const unsigned bit = entries ? 2 : 1;
        auto kind = [&](const given_source& gs) {
            return entries ? fact_kind::entry : gs.excluded ? fact_kind::exclusion : fact_kind::element;
        };
        for (size_t i = 0; i < places; i++) {
            given& g = given_[i];
            wish w;
            if (!wants(i, &w) || stopping)
                w.element = w.entry = w.entries = false, w.g = nullptr;
            given_source* src = sources_of(i);
            const int n_src = src ? static_cast<int>(max_sources) : 0;
            const bool same = same_group(g.key, w.key);
            if (add) {
                // A place that still has facts of its old group first lets
                // them go (below), and then takes its new one's.
                bool holding = false;
                for (int k = -1; k < n_src; k++) {
                    const given_source& gs = k < 0 ? g.every : src[k];
                    holding |= gs.element.present || gs.entry.present;
                }
                if (holding && !same)
                    continue;
                // Every source, then each of the group's sources.
                for (int k = -1; k < (w.g ? w.g->n_sources : 0); k++) {
                    given_source* gs = &g.every;
                    if (k >= 0) {
                        const source_record& r = w.g->sources[k];
                        const int v = source_wish(*w.g, r);
                        gs = v ? slot(i, r.addr, v == 2, true) : nullptr;
                    }
                    state* s = !gs ? nullptr : entries ? &gs->entry : &gs->element;
                    if (s && (wished(w, *gs) & bit) && !s->present && ready(*s, now_ms))
                        queue(kind(*gs), w.key, gs->addr, true, s, &g);
                }
                continue;
            }
            // What the place gave and no longer wants goes; another place
            // that has the group now takes it instead of a removal.
            for (int k = -1; k < n_src; k++) {
                given_source& gs = k < 0 ? g.every : src[k];
                state& st = entries ? gs.entry : gs.element;
                if (!st.present || !ready(st, now_ms) || (same && (wished(w, gs) & bit)))
                    continue;
                removed = true;
                // An operator's entry stays, and so does its element while
                // it has one.
                own_entry* o = gs.excluded ? nullptr : own_of(g.key, gs.addr, false);
                if (o && !o->gone && (entries ? o->foreign : o->element.present)) {
                    st = {};
                    continue;
                }
                int other = stopping ? -1 : table_.place_of(g.key);
                given_source* og =
                    other >= 0 && static_cast<size_t>(other) != i ? slot(other, gs.addr, gs.excluded, true) : nullptr;
                if (og) {
                    state& os = entries ? og->entry : og->element;
                    if (!os.present) {
                        os = st;
                        given_[other].key = g.key;
                    }
                    st = {};
                    continue;
                }
                queue(kind(gs), g.key, gs.addr, false, &st, &g);
            }
        }
        // The operators' own entries: their elements, with the others.
        for (own_entry& o : own_) {
            if (!o.key.port || entries)
                continue;
            if (add) {
                join_request r;
                memset(&r, 0, sizeof r);
                r.port = o.key.port;
                r.ipv6 = o.key.ipv6;
                memcpy(r.group, o.key.group, 16);
                memcpy(r.source, o.source, 16);
                o.admitted = !is_link_local_group(r.group, r.ipv6) && matching_row(m_, r) >= 0;
                if (!o.admitted && !o.logged && !o.gone && !is_link_local_group(r.group, r.ipv6)) {
                    char what[INET6_ADDRSTRLEN];
                    inet_ntop(r.ipv6 ? AF_INET6 : AF_INET, r.group, what, sizeof what);
                    log_("bridge agent: port %d: no row admits its entry of %s: the rule drops it", r.port, what);
                    counts_.count(r.port, counter::foreign_dropped);
                }
                o.logged = !o.admitted;
            }
            const bool want = o.admitted && !o.gone && !stopping && managed(o.key.port, managed_);
            state& st = o.element;
            if (want != st.present && ready(st, now_ms) && add == want) {
                // A removal where a place has the element too only forgets it.
                int at = add ? -1 : table_.place_of(o.key);
                given_source* gs = at < 0 ? nullptr : slot(at, o.source, false, false);
                if (gs && gs->element.present)
                    st = {};
                else
                    queue(fact_kind::element, o.key, o.source, want, &st, nullptr);
            }
            if (o.gone && !st.present)
                o.key.port = 0;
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
    each_state(state_op::due);
    return removed;
}

void reconciler::suppressed(unsigned n, const char* kind) const
{
    if (n)
        log_("bridge agent: %u similar messages suppressed (%s)", n, kind);
}

void reconciler::run(msec now_ms)
{
    suppressed(churn_.over(now_ms), "gets/loses");
    if (!dirty_ && generation_ == table_.generation() && !(next_retry_.set && reached(now_ms, next_retry_.at)))
        return;
    dirty_ = false;
    generation_ = table_.generation();
    // A place whose old group went is looked at again at once for its new one.
    if (look(now_ms, false))
        look(now_ms, false);
}

void reconciler::observed(const group_key& entry, bool present, const uint8_t* source, bool foreign)
{
    if (!source)
        source = no_source;
    // An entry found that the agent made in an earlier run (adopted): the
    // place that has its group knows it is there.
    const int at = present && !dumping_ && !foreign ? table_.place_of(entry) : -1;
    bool ours = false;
    for (size_t i = 0; i < places; i++) {
        const bool adopting = static_cast<int>(i) == at;
        given_source* gs =
            adopting || same_group(given_[i].key, entry) ? slot(i, source, false, adopting) : nullptr;
        if (!gs)
            continue;
        state& s = gs->entry;
        ours |= s.present || adopting;
        if (dumping_ && present)
            s.seen = true;
        if (s.present == present)
            continue;
        if (!present)
            stats_.restored++;
        if (adopting)
            given_[i].key = entry;
        s.present = present;
        s.tries = 0; // what changed is tried at once
        dirty_ = true;
    }
    // An operator's own: followed while it is there.
    own_entry* o = own_of(entry, source, present && (foreign || !ours) && managed(entry.port, managed_));
    if (o) {
        o->foreign |= foreign && present;
        o->gone = !present;
        o->seen |= present;
        dirty_ = true;
    }
}

void reconciler::dump_begun()
{
    dumping_ = true;
    each_state(state_op::unsee);
    for (own_entry& o : own_)
        o.seen = false;
}

void reconciler::dump_ended()
{
    dumping_ = false;
    each_state(state_op::unseen_gone);
    for (own_entry& o : own_)
        o.gone |= !o.seen;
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
            given_source* gs = at < 0 ? nullptr : slot(at, f[j].source, f[j].kind == fact_kind::exclusion, true);
            if (gs) {
                given_[at].key = f[j].key;
                s = &gs->element;
            }
        }
        if (s)
            *s = {true, false, 0, 0};
    }
}

void reconciler::withdraw(msec now_ms)
{
    each_state(state_op::untried);
    look(now_ms, true);
    // Nothing is tried again: the agent is stopping.
    next_retry_ = {};
}

} // namespace xpon_bridge
