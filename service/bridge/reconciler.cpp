// SPDX-License-Identifier: MIT
// The reconciler: a derive marks the facts that the table wants; a pass
// over the facts held adds what is wanted and not there and removes what
// is there and no longer wanted, in the order that keeps a port's traffic
// of a group behind its admission.
#include "reconciler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace xpon_bridge {
namespace {

constexpr uint64_t first_retry_ms = 100;
constexpr uint64_t last_retry_ms = 30000;

uint32_t fact_hash(const fact& f)
{
    uint32_t h = hash_of(f.key);
    uint8_t kind = static_cast<uint8_t>(f.kind);
    h = hash_bytes(&kind, 1, h);
    h = hash_bytes(&f.key.port, sizeof f.key.port, h);
    return hash_bytes(f.source, 16, h);
}

fact make_fact(fact_kind kind, const group_key& k)
{
    fact f;
    memset(&f, 0, sizeof f);
    f.kind = kind;
    f.key = k;
    return f;
}

const char* kind_name(fact_kind k)
{
    switch (k) {
    case fact_kind::element: return "forward rule element";
    case fact_kind::entry: return "forwarding entry";
    case fact_kind::proxy_port: return "proxy port";
    }
    return "?";
}

} // namespace

bool same_fact(const fact& a, const fact& b)
{
    return a.kind == b.kind && same_group(a.key, b.key) && memcmp(a.source, b.source, 16) == 0;
}

reconciler::reconciler(const igmp_model& m, const membership_table& t, bridge_plane& plane, logger log)
    : m_(m), table_(t), plane_(plane), log_(log)
{
    memset(held_, 0, sizeof held_);
}

int reconciler::find(const fact& f) const
{
    return index_.find(fact_hash(f), [&](size_t i) { return same_fact(held_[i].f, f); });
}

reconciler::held* reconciler::slot(const fact& f, bool make)
{
    int at = find(f);
    if (at >= 0)
        return &held_[at];
    if (!make)
        return nullptr;
    for (size_t i = 0; i < max_facts; i++)
        if (!held_[i].used) {
            held& h = held_[i];
            memset(&h, 0, sizeof h);
            h.f = f;
            h.used = true;
            index_.insert(fact_hash(f), i);
            return &h;
        }
    return nullptr;
}

void reconciler::release(size_t i)
{
    index_.erase(fact_hash(held_[i].f), i, [&](size_t at) { return fact_hash(held_[at].f); });
    held_[i].used = false;
}

bool reconciler::holds(const fact& f) const
{
    int at = find(f);
    return at >= 0 && held_[at].present;
}

void reconciler::set_present(int32_t port, bool present)
{
    unsigned bit = 1u << (port - IGMP_MODEL_FIRST_PORT);
    if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS ||
        !!(present_ & bit) == present)
        return;
    present_ = present ? present_ | bit : present_ & ~bit;
    // A port that leaves the bridge takes its entries with it.
    if (!present)
        for (held& h : held_)
            if (h.used && h.f.kind == fact_kind::entry && h.f.key.port == port)
                h.present = false;
    dirty_ = true;
}

void reconciler::set_bridge(bool present)
{
    if (bridge_ == present)
        return;
    bridge_ = present;
    if (!present)
        forget(fact_kind::entry);
    dirty_ = true;
}

void reconciler::want(const fact& f)
{
    held* h = slot(f, true);
    if (h)
        h->wanted = true;
}

void reconciler::derive()
{
    for (held& h : held_)
        h.wanted = false;
    const unsigned entries_possible = bridge_ ? present_ : 0;
    auto managed = [&](int32_t port, unsigned mask) {
        unsigned bit = port - IGMP_MODEL_FIRST_PORT;
        return bit < IGMP_MODEL_PORTS && (mask & (1u << bit));
    };
    auto admitted = [&](const group_key& k) {
        if (!managed(k.port, managed_))
            return;
        want(make_fact(fact_kind::element, k));
        if (managed(k.port, entries_possible))
            want(make_fact(fact_kind::entry, k));
    };
    table_.each_learnt([&](const learnt_group& g) { admitted(g.key); });
    table_.each_listed([&](const listed_group& g) { admitted(g.key); });
    table_.each_link_local([&](const link_local_group& g) {
        if (managed(g.key.port, managed_ & entries_possible))
            want(make_fact(fact_kind::entry, g.key));
    });
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        if (managed(p, managed_) && igmp_model_port_setting(&m_, p, IGMP_SETTING_igmp_function) == 2) {
            group_key k = {};
            k.port = p;
            want(make_fact(fact_kind::proxy_port, k));
        }
    generation_ = table_.generation();
    dirty_ = false;
}

bool reconciler::ready(const held& h, uint64_t now_ms) const
{
    return h.tries == 0 || now_ms >= h.retry_at;
}

void reconciler::result(held& h, const fact_change& c, int rc, const char* reason, uint64_t now_ms)
{
    char group[INET6_ADDRSTRLEN] = "";
    if (c.what.kind != fact_kind::proxy_port)
        inet_ntop(c.what.key.ipv6 ? AF_INET6 : AF_INET, c.what.key.group, group, sizeof group);
    if (rc == 0) {
        h.present = c.present;
        h.tries = 0;
        stats_.applied++;
        if (c.what.kind == fact_kind::entry)
            log_("bridge agent: port %d %s %s", c.what.key.port, c.present ? "gets" : "loses", group);
        return;
    }
    stats_.failed++;
    stats_.last_error = rc;
    if (h.tries < 255)
        h.tries++;
    uint64_t wait = first_retry_ms << (h.tries - 1 < 9 ? h.tries - 1 : 9);
    h.retry_at = now_ms + (wait < last_retry_ms ? wait : last_retry_ms);
    // Said at the first failure and then at each doubling of the wait, so
    // that a fact that keeps failing is heard of without a flood.
    if ((h.tries & (h.tries - 1)) == 0)
        log_("bridge agent: port %d: %s the %s %s: %s (%s); tried again in %u ms", c.what.key.port,
             c.present ? "adding" : "removing", kind_name(c.what.kind), group, strerror(-rc), reason ? reason : "",
             static_cast<unsigned>(h.retry_at - now_ms));
}

void reconciler::flush(fact_change* batch, size_t* idx, size_t& n, uint64_t now_ms)
{
    if (n == 0)
        return;
    int results[max_batch];
    const char* reasons[max_batch];
    for (size_t i = 0; i < n; i++) {
        results[i] = -EIO;
        reasons[i] = nullptr;
    }
    plane_.apply(batch, n, results, reasons);
    for (size_t i = 0; i < n; i++)
        result(held_[idx[i]], batch[i], results[i], reasons[i], now_ms);
    n = 0;
}

void reconciler::run(uint64_t now_ms)
{
    if (dirty_ || generation_ != table_.generation())
        derive();
    else if (now_ms < next_retry_)
        return;
    // Elements and proxy ports before entries when added, after them when
    // removed: adds of elements, adds of entries, removals of entries,
    // removals of elements.
    struct phase {
        bool add;
        bool entries;
    };
    static const phase phases[] = {{true, false}, {true, true}, {false, true}, {false, false}};
    fact_change batch[max_batch];
    size_t idx[max_batch];
    size_t n = 0;
    for (const phase& ph : phases) {
        for (size_t i = 0; i < max_facts; i++) {
            held& h = held_[i];
            if (!h.used || (h.f.kind == fact_kind::entry) != ph.entries)
                continue;
            bool change = ph.add ? h.wanted && !h.present : !h.wanted && h.present;
            if (!change || !ready(h, now_ms))
                continue;
            batch[n] = {h.f, ph.add};
            idx[n++] = i;
            if (n == max_batch)
                flush(batch, idx, n, now_ms);
        }
        flush(batch, idx, n, now_ms);
    }
    // What is neither wanted nor there is forgotten; what failed is due again.
    next_retry_ = UINT64_MAX;
    for (size_t i = 0; i < max_facts; i++) {
        held& h = held_[i];
        if (!h.used)
            continue;
        if (!h.wanted && !h.present) {
            release(i);
            continue;
        }
        if (h.wanted != h.present && h.tries && h.retry_at < next_retry_)
            next_retry_ = h.retry_at;
    }
}

void reconciler::observed(const fact& f, bool present)
{
    held* h = slot(f, false);
    if (!h)
        return; // not the agent's: left alone
    if (dumping_ && present)
        h->seen = true;
    if (h->present == present)
        return;
    if (!present && h->wanted)
        stats_.restored++;
    h->present = present;
    h->tries = 0; // what changed is tried at once
    dirty_ = true;
}

void reconciler::dump_begun()
{
    dumping_ = true;
    for (held& h : held_)
        h.seen = false;
}

void reconciler::dump_ended()
{
    dumping_ = false;
    for (held& h : held_)
        if (h.used && h.f.kind == fact_kind::entry && h.present && !h.seen) {
            if (h.wanted)
                stats_.restored++;
            h.present = false;
            h.tries = 0;
        }
    dirty_ = true;
}

void reconciler::adopted(const fact& f)
{
    held* h = slot(f, true);
    if (h)
        h->present = true;
    dirty_ = true;
}

void reconciler::forget(fact_kind kind)
{
    for (held& h : held_)
        if (h.used && h.f.kind == kind) {
            h.present = false;
            h.tries = 0;
        }
    dirty_ = true;
}

void reconciler::installed(fact_kind kind)
{
    for (held& h : held_)
        if (h.used && h.wanted && h.f.kind == kind) {
            h.present = true;
            h.tries = 0;
        }
}

void reconciler::withdraw(uint64_t now_ms)
{
    for (held& h : held_)
        h.wanted = false;
    generation_ = table_.generation();
    dirty_ = false;
    for (held& h : held_)
        h.tries = 0;
    next_retry_ = 0;
    run(now_ms);
    // Nothing is tried again: the agent is stopping.
    next_retry_ = UINT64_MAX;
}

} // namespace xpon_bridge
