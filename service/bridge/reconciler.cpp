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

const char* kind_name(fact_kind k)
{
    return k == fact_kind::element ? "forward rule element" : k == fact_kind::entry ? "forwarding entry" : "proxy port";
}

} // namespace

reconciler::reconciler(const igmp_model& m, const membership_table& t, bridge_plane& plane, logger log,
                       counter_table& counts)
    : m_(m), table_(t), plane_(plane), log_(log), counts_(counts)
{
    memset(given_, 0, sizeof given_);
    memset(proxy_, 0, sizeof proxy_);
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

bool reconciler::wants(size_t place, group_key* key, bool* element, bool* entry) const
{
    if (!table_.group_at(place, key, element) || !managed(key->port, managed_))
        return false;
    *entry = bridge_ && managed(key->port, present_);
    return *element || *entry;
}

void reconciler::set_present(int32_t port, bool present)
{
    unsigned bit = 1u << (port - IGMP_MODEL_FIRST_PORT);
    if (!managed(port, ~0u) || !!(present_ & bit) == present)
        return;
    present_ = present ? present_ | bit : present_ & ~bit;
    // A port that leaves the bridge takes its entries with it.
    if (!present)
        for (given& g : given_)
            if (g.key.port == port)
                g.entry = {};
    dirty_ = true;
}

void reconciler::set_bridge(bool present)
{
    if (bridge_ == present)
        return;
    bridge_ = present;
    if (!present)
        for (given& g : given_)
            g.entry = {};
    dirty_ = true;
}

bool reconciler::holds(const fact& f) const
{
    if (f.kind == fact_kind::proxy_port)
        return managed(f.key.port, ~0u) && proxy_[f.key.port - IGMP_MODEL_FIRST_PORT].present;
    for (const given& g : given_)
        if (same_group(g.key, f.key) && (f.kind == fact_kind::entry ? g.entry : g.element).present)
            return true;
    return false;
}

void reconciler::queue(fact_kind kind, const group_key& k, bool present, state* s, given* g)
{
    fact_change& c = batch_[n_batch_];
    memset(&c, 0, sizeof c);
    c.what.kind = kind;
    c.what.key = k;
    c.present = present;
    pending_[n_batch_++] = {s, g};
}

void reconciler::result(const fact_change& c, const pending& p, int rc, const char* reason, msec now_ms)
{
    state& s = *p.s;
    char group[INET6_ADDRSTRLEN] = "";
    if (c.what.kind != fact_kind::proxy_port)
        inet_ntop(c.what.key.ipv6 ? AF_INET6 : AF_INET, c.what.key.group, group, sizeof group);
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
            log_("bridge agent: port %d %s %s", c.what.key.port, c.present ? "gets" : "loses", group);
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
             c.present ? "adding" : "removing", kind_name(c.what.kind), group, strerror(-rc), reason ? reason : "",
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
    bool removed = false;
    // Adds of elements (and proxy ports), adds of entries, removals of
    // entries, removals of elements (and proxy ports).
    for (int phase = 0; phase < 4; phase++) {
        const bool add = phase < 2, entries = phase == 1 || phase == 2;
        for (size_t i = 0; i < membership_table::places; i++) {
            given& g = given_[i];
            group_key want;
            bool element = false, entry = false;
            if (stopping || !wants(i, &want, &element, &entry))
                element = entry = false;
            state& s = entries ? g.entry : g.element;
            const bool wanted_here = entries ? entry : element;
            if (add) {
                if (!wanted_here || !ready(s, now_ms))
                    continue;
                // Wanted and not there, or there for another group than
                // the place has now (which is removed below).
                if (s.present && same_group(g.key, want))
                    continue;
                if (s.present)
                    continue; // the place's old group first goes
                queue(entries ? fact_kind::entry : fact_kind::element, want, true, &s, &g);
            } else {
                if (!s.present || !ready(s, now_ms))
                    continue;
                if (wanted_here && same_group(g.key, want))
                    continue;
                // Another place that has the group now takes what this
                // one gave the bridge of it, instead of a removal.
                int other = stopping ? -1 : table_.place_of(g.key);
                if (other >= 0 && static_cast<size_t>(other) != i) {
                    given& o = given_[other];
                    state& os = entries ? o.entry : o.element;
                    if (!os.present) {
                        os = s;
                        o.key = g.key;
                    }
                    s = {};
                    continue;
                }
                queue(entries ? fact_kind::entry : fact_kind::element, g.key, false, &s, &g);
                removed = true;
            }
            if (n_batch_ == max_batch)
                flush(now_ms);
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
                queue(fact_kind::proxy_port, k, want, &s, nullptr);
                if (n_batch_ == max_batch)
                    flush(now_ms);
            }
        flush(now_ms);
    }
    // What failed is due again.
    next_retry_ = {};
    auto due = [&](const state& s) {
        if (s.tries)
            next_retry_.note(s.retry_at);
    };
    for (const given& g : given_) {
        due(g.element);
        due(g.entry);
    }
    for (const state& s : proxy_)
        due(s);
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

void reconciler::observed(const group_key& entry, bool present)
{
    for (given& g : given_) {
        if (!same_group(g.key, entry))
            continue;
        if (dumping_ && present)
            g.entry.seen = true;
        if (g.entry.present == present)
            continue;
        if (!present)
            stats_.restored++;
        g.entry.present = present;
        g.entry.tries = 0; // what changed is tried at once
        dirty_ = true;
    }
    if (present && !dumping_) {
        // An entry found that the agent made in an earlier run (adopted):
        // the place that has its group knows it is there.
        int at = table_.place_of(entry);
        if (at >= 0 && !given_[at].entry.present) {
            given_[at].key = entry;
            given_[at].entry = {true, false, 0, 0};
            dirty_ = true;
        }
    }
}

void reconciler::dump_begun()
{
    dumping_ = true;
    for (given& g : given_)
        g.entry.seen = false;
}

void reconciler::dump_ended()
{
    dumping_ = false;
    for (given& g : given_)
        if (g.entry.present && !g.entry.seen) {
            stats_.restored++;
            g.entry = {};
        }
    dirty_ = true;
}

size_t reconciler::wanted_elements(fact* out, size_t max) const
{
    size_t n = 0;
    for (size_t i = 0; i < membership_table::places && n < max; i++) {
        fact& f = out[n];
        memset(&f, 0, sizeof f);
        bool element, entry;
        if (wants(i, &f.key, &element, &entry) && element)
            n++;
    }
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS && n < max; p++)
        if (proxied(p)) {
            memset(&out[n], 0, sizeof out[n]);
            out[n].kind = fact_kind::proxy_port;
            out[n++].key.port = p;
        }
    return n;
}

void reconciler::installed()
{
    for (size_t i = 0; i < membership_table::places; i++) {
        group_key k;
        bool element, entry;
        if (wants(i, &k, &element, &entry) && element) {
            given_[i].key = k;
            given_[i].element = {true, false, 0, 0};
        }
    }
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        if (proxied(p))
            proxy_[p - IGMP_MODEL_FIRST_PORT] = {true, false, 0, 0};
}

void reconciler::withdraw(msec now_ms)
{
    for (given& g : given_)
        g.element.tries = g.entry.tries = 0;
    for (state& s : proxy_)
        s.tries = 0;
    look(now_ms, true);
    // Nothing is tried again: the agent is stopping.
    next_retry_ = {};
}

} // namespace xpon_bridge
