/* SPDX-License-Identifier: MIT */
// The reconciler: what the bridge should have, derived from the table of
// memberships and the ports' settings, against what it has of the agent's
// (as far as the agent's own requests, the kernel's notifications and its
// dumps tell), changing only the difference.  What fails is tried again,
// with back-off, and logged with the reason.  Start, restart, a bridge
// that comes back, an entry that someone else removed and a failed add
// are all the same path: the facts that are wanted and not there are
// added.
//
// The facts, for each managed port:
// - element: the (port, VLAN, group) pair in the forward rule's set, which
//   lets the group's traffic reach the port;
// - entry: the bridge's permanent forwarding entry of the port for the
//   group (RTM_NEWMDB);
// - proxy port: the port in the set of ports in IGMP function 2, which no
//   query reaches through the bridge.
// Learnt and listed groups want an element and an entry, IPv6 link-local
// groups an entry (their traffic passes the rule).  An element is added
// before its entry, and removed after it (also when the entry's removal
// failed), so that a port's traffic of a group passes only while it is
// admitted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"
#include "membership.h"
#include "slot_index.h"

namespace xpon_bridge {

enum class fact_kind : uint8_t { element, entry, proxy_port };

struct fact {
    fact_kind kind;
    group_key key;      // proxy_port: key.port alone
    uint8_t source[16]; // zero: every source
};

bool same_fact(const fact& a, const fact& b);

struct fact_change {
    fact what;
    bool present; // added, or removed
};

// What the reconciler asks of the bridge.
class bridge_plane {
public:
    // Carries out the changes in the order given; results[i] is 0 or the
    // negative errno of change i, and reasons[i] null or the kernel's own
    // words for it (valid until the next call).
    virtual void apply(const fact_change* changes, size_t n, int* results, const char** reasons) = 0;

protected:
    ~bridge_plane() = default;
};

class reconciler {
public:
    // Facts the reconciler keeps track of: every fact the table can want,
    // and as many again found on the bridge to be removed.
    static constexpr size_t max_facts =
        2 * (IGMP_MODEL_PORTS * (2 * (max_learnt + max_listed) + max_link_local) + IGMP_MODEL_PORTS);
    // Changes carried out at once.
    static constexpr size_t max_batch = 256;

    using logger = void (*)(const char* fmt, ...);

    reconciler(const igmp_model& m, const membership_table& t, bridge_plane& plane, logger log);

    // The managed ports (bit 0: port 1), and those on the bridge now: a
    // port's entries are wanted only while it is there.
    void manage(unsigned ports) { managed_ = ports; }
    void set_present(int32_t port, bool present);
    // Whether the bridge is there: without it, no entry is wanted.
    void set_bridge(bool present);

    // Makes the bridge match the table: derives what it should have when
    // the table, the ports' settings or what the bridge has changed (or
    // something failed is due again), and changes the difference.
    void run(uint64_t now_ms);
    // The next time run has something failed to try again (UINT64_MAX: none).
    uint64_t next_due() const { return next_retry_; }
    // Something outside the table changed (a setting, a notification, a
    // dump): run derives anew.
    void touch() { dirty_ = true; }

    // What the bridge has, as the kernel says: a fact of the agent's is
    // there or gone (an entry removed by someone else: added again).  A
    // fact the agent never made is left alone.
    void observed(const fact& f, bool present);
    // A dump of every entry of the bridge: the entries not seen between
    // begin and end are gone.
    void dump_begun();
    void dump_ended();
    // Entries found that the agent made in an earlier run, adopted: known
    // to be there.
    void adopted(const fact& f);

    // Every fact of a kind is gone (the bridge, or the agent's table of
    // rules, went away).
    void forget(fact_kind kind);
    // The facts of a kind that are wanted now (after a derive): for a
    // table of rules made anew with them, after which they are there.
    template <typename F> void each_wanted(fact_kind kind, F f);
    void derive();
    void installed(fact_kind kind);

    // Everything the agent made goes: entries, then elements and proxy
    // ports (a clean stop).  At most max_facts changes; what fails is
    // logged.
    void withdraw(uint64_t now_ms);

    struct counters {
        uint32_t applied;  // changes carried out
        uint32_t failed;   // changes that failed
        uint32_t restored; // facts found gone and added again
        int last_error;
    };
    const counters& stats() const { return stats_; }

    // Whether the agent holds the fact (for the tests and the dump).
    bool holds(const fact& f) const;

private:
    struct held {
        fact f;
        bool used;
        bool present; // as far as the agent knows
        bool wanted;  // by the last derive
        bool seen;    // in the dump that runs
        uint8_t tries;
        uint64_t retry_at;
    };
    int find(const fact& f) const;
    held* slot(const fact& f, bool make);
    void release(size_t i);
    void want(const fact& f);
    void result(held& h, const fact_change& c, int rc, const char* reason, uint64_t now_ms);
    bool ready(const held& h, uint64_t now_ms) const;
    void flush(fact_change* batch, size_t* idx, size_t& n, uint64_t now_ms);

    const igmp_model& m_;
    const membership_table& table_;
    bridge_plane& plane_;
    logger log_;
    unsigned managed_ = 0;
    unsigned present_ = 0;
    bool bridge_ = false;
    bool dirty_ = true;
    bool dumping_ = false;
    uint32_t generation_ = UINT32_MAX;
    uint64_t next_retry_ = UINT64_MAX;
    held held_[max_facts];
    slot_index<max_facts> index_;

    counters stats_ = {};
};

template <typename F> void reconciler::each_wanted(fact_kind kind, F f)
{
    for (const held& h : held_)
        if (h.used && h.wanted && h.f.kind == kind)
            f(h.f);
}

} // namespace xpon_bridge
