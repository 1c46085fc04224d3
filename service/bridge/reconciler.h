/* SPDX-License-Identifier: MIT */
// The reconciler: what the bridge should have, read from the table of
// memberships and the ports' settings, against what the bridge has of the
// agent's (as far as the agent's own requests, the kernel's notifications
// and its dumps tell), changing only the difference.  What fails is tried
// again, with back-off, and logged with the reason.  Start, restart, a
// bridge that comes back, an entry that someone else removed and a failed
// add are all the same path: what is wanted and not there is added.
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
//
// What the bridge was given is kept by the table's place of each group
// (membership_table::places), so that a look is one walk over the places,
// without a search.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clock.h"
#include "counters.h"
#include "igmp_model.h"
#include "log_limit.h"
#include "membership.h"

namespace xpon_bridge {

enum class fact_kind : uint8_t { element, entry, proxy_port };

struct fact {
    fact_kind kind;
    group_key key;      // proxy_port: key.port alone
    uint8_t source[16]; // zero: every source
};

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
    // Changes carried out at once.
    static constexpr size_t max_batch = 256;

    using logger = void (*)(const char* fmt, ...);

    // What the bridge refuses is counted in counts (netlink_failed).
    reconciler(const igmp_model& m, const membership_table& t, bridge_plane& plane, logger log,
               counter_table& counts);

    // The managed ports (bit 0: port 1), and those on the bridge now: a
    // port's entries are wanted only while it is there.
    void manage(unsigned ports) { managed_ = ports; }
    void set_present(int32_t port, bool present);
    // Whether the bridge is there: without it, no entry is wanted.
    void set_bridge(bool present);

    // Makes the bridge match the table: looks when the table, the ports'
    // settings or what the bridge has changed (or something failed is due
    // again), and changes the difference.
    void run(msec now_ms);
    // The next time run has something failed to try again (none: nothing).
    const soonest& next_due() const { return next_retry_; }
    // Something outside the table changed (a setting, a notification, a
    // dump): run looks anew.
    void touch() { dirty_ = true; }

    // What the bridge has, as the kernel says: an entry of the agent's is
    // there or gone (one removed by someone else is added again).  An
    // entry the agent never made is left alone.
    void observed(const group_key& entry, bool present);
    // A dump of every entry of the bridge: the agent's entries not seen
    // between begin and end are gone.
    void dump_begun();
    void dump_ended();

    // The elements and proxy ports that the table wants now, into out (at
    // most max): for a table of rules made anew with them, after which
    // they are there (installed).  How many.
    size_t wanted_elements(fact* out, size_t max) const;
    void installed();

    // Everything the agent made goes: entries, then elements and proxy
    // ports (a clean stop); what fails is logged.
    void withdraw(msec now_ms);

    struct counters {
        uint32_t applied;  // changes carried out
        uint32_t failed;   // changes that failed
        uint32_t restored; // entries found gone and added again
        int last_error;
    };
    const counters& stats() const { return stats_; }

    // Logs the count of lines of a kind that a limit kept out, if any.
    void suppressed(unsigned n, const char* kind) const;

    // Whether the bridge has the fact of the agent's (for the tests).
    bool holds(const fact& f) const;

private:
    // One fact of a place (or of a proxy port): whether the bridge has it,
    // and what failed of it.
    struct state {
        bool present;
        bool seen;   // in the dump that runs
        uint8_t tries;
        msec retry_at;
    };
    // What a place gave the bridge: the group, its element and its entry.
    struct given {
        group_key key;
        state element, entry;
    };
    // The fact a change is of, to carry its result back.
    struct pending {
        state* s;
        given* g;
    };
    bool managed(int32_t port, unsigned mask) const;
    bool proxied(int32_t port) const;
    bool wants(size_t place, group_key* key, bool* element, bool* entry) const;
    bool ready(const state& s, msec now_ms) const { return s.tries == 0 || reached(now_ms, s.retry_at); }
    void queue(fact_kind kind, const group_key& k, bool present, state* s, given* g);
    void flush(msec now_ms);
    void result(const fact_change& c, const pending& p, int rc, const char* reason, msec now_ms);
    // One walk over the places: true when something was removed.
    bool look(msec now_ms, bool stopping);

    const igmp_model& m_;
    const membership_table& table_;
    bridge_plane& plane_;
    logger log_;
    counter_table& counts_;
    log_limit churn_; // the lines of entries added and removed
    unsigned managed_ = 0;
    unsigned present_ = 0;
    bool bridge_ = false;
    bool dirty_ = true;
    bool dumping_ = false;
    uint32_t generation_ = UINT32_MAX;
    soonest next_retry_;
    given given_[membership_table::places];
    state proxy_[IGMP_MODEL_PORTS];
    // The changes of a look, by phase: element adds, entry adds, entry
    // removals, element removals.
    fact_change batch_[max_batch];
    pending pending_[max_batch];
    size_t n_batch_ = 0;
    counters stats_ = {};
};

} // namespace xpon_bridge
