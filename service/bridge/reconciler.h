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
// - element: the (port, group) pair in the forward rule's set of every
//   source, or with a source the (port, group, source) triple in its set
//   of included sources, which lets the group's traffic (from that source)
//   reach the port;
// - exclusion: the (port, group, source) triple in the set of excluded
//   sources, whose traffic never reaches the port;
// - entry: the bridge's permanent forwarding entry of the port for the
//   group, (*,G), or for a source of it, (S,G) (RTM_NEWMDB with
//   MDBE_ATTR_SOURCE);
// - proxy port: the port in the set of ports in IGMP function 2, which no
//   query reaches through the bridge.
// A learnt group in INCLUDE mode wants an element and an (S,G) entry a
// source it includes, and nothing of every source; one in EXCLUDE mode
// (and a listed group) wants the element and the (*,G) entry of every
// source, and an exclusion a source it excludes.  IPv6 link-local groups
// want a (*,G) entry (their traffic passes the rule).  An element is added
// before its entry, and removed after it (also when the entry's removal
// failed), so that a port's traffic of a group passes only while it is
// admitted; an exclusion is added with the elements, before the entries,
// and removed after them.
//
// An operator's own permanent entry on a managed port (one the agent did
// not make: its protocol says so where the kernel keeps one, else it is of
// no group the port has) is never removed; one that the kernel did not say
// is an operator's becomes the agent's when the agent wants the same
// entry (it may be an earlier run's that no state file named).  Where a dynamic row of the
// port admits it, it is a static join: its element is added, while the
// entry is there; where none does, the log says once that the rule drops
// its traffic.  At most max_own of them are followed.
//
// What the bridge was given is kept by the table's place of each group
// (membership_table::places), and for a learnt group's place, by its
// sources (at most max_sources), so that a look is one walk over the
// places, without a search.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clock.h"
#include "counters.h"
#include "igmp_model.h"
#include "log_limit.h"
#include "membership.h"

namespace xpon_bridge {

enum class fact_kind : uint8_t { element, entry, proxy_port, exclusion };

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
    // Operators' own entries followed.
    static constexpr size_t max_own = 32;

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

    // What the bridge has, as the kernel says: an entry of the agent's,
    // (*,G) or from a source (null or zero: every source), is there or
    // gone (one removed by someone else is added again).  An entry the
    // agent never made (foreign: the kernel says so by its protocol) is an
    // operator's own: never removed, followed as above.  Permanent
    // entries only.
    void observed(const group_key& entry, bool present, const uint8_t* source = nullptr, bool foreign = false);
    // A dump of every entry of the bridge: the agent's entries not seen
    // between begin and end are gone.
    void dump_begun();
    void dump_ended();

    // The elements and proxy ports that the table wants now, into out (at
    // most max): for a table of rules made anew with them, after which
    // they are there (installed).  How many.
    size_t wanted_elements(fact* out, size_t max) const;
    void installed(const fact* f, size_t n);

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
    // What a place gave the bridge of a source (zero: every source): its
    // element (or exclusion) and its entry.
    struct given_source {
        uint8_t addr[16];
        bool excluded;
        state element, entry;
    };
    // What a place gave the bridge: the group, and of every source.
    // Whatever a place gave is of its group (key).
    struct given {
        group_key key;
        given_source every;
    };
    // An operator's own entry (key.port 0: none).
    struct own_entry {
        group_key key;
        uint8_t source[16];
        bool gone, seen, logged, admitted;
        bool foreign; // the kernel said so: never removed (else the agent's
                      // own want of the entry takes it over)
        state element; // its element, while a row admits it
    };
    // The one of an entry (take: a free one for it where none is; null: none).
    own_entry* own_of(const group_key& k, const uint8_t source[16], bool take);
    // The fact a change is of, to carry its result back.
    struct pending {
        state* s;
        given* g;
    };
    // What a place wants: its group, the element and entry of every
    // source, whether the port's entries can be had, and the learnt group
    // whose sources it wants (null: none).
    struct wish {
        group_key key;
        bool element, entry, entries;
        const learnt_group* g;
    };
    bool managed(int32_t port, unsigned mask) const;
    bool proxied(int32_t port) const;
    bool wants(size_t place, wish* w) const;
    // The place's sources (null: not a learnt group's place), and the slot
    // of one (zero: every source's; take: a free one for it where it has
    // none; null: none).
    given_source* sources_of(size_t place);
    given_source* slot(size_t place, const uint8_t addr[16], bool excluded, bool take);
    // What the place wants of a slot's facts: bit 0 the element (or
    // exclusion), bit 1 the entry.
    static unsigned wished(const wish& w, const given_source& s);
    bool ready(const state& s, msec now_ms) const { return s.tries == 0 || reached(now_ms, s.retry_at); }
    void queue(fact_kind kind, const group_key& k, const uint8_t* source, bool present, state* s, given* g);
    void flush(msec now_ms);
    void result(const fact_change& c, const pending& p, int rc, const char* reason, msec now_ms);
    // One walk over the places: true when something was removed.
    bool look(msec now_ms, bool stopping);
    // What each_state does to every state the reconciler keeps.
    enum class state_op : uint8_t {
        entries_gone, // the entries of the port (0: of every port) are gone
        unsee,        // the entries are not seen yet (a dump begins)
        unseen_gone,  // the entries not seen are gone (it ended)
        untried,      // nothing failed yet
        due,          // what failed is due again: next_retry_
    };
    void each_state(state_op op, int32_t port = 0);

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
    msec now_ = 0; // of the look that runs
    uint32_t generation_ = UINT32_MAX;
    soonest next_retry_;
    given given_[membership_table::places];
    given_source sources_[IGMP_MODEL_PORTS * max_learnt][max_sources];
    own_entry own_[max_own];
    state proxy_[IGMP_MODEL_PORTS];
    // The changes of a look, by phase: element adds, entry adds, entry
    // removals, element removals.
    fact_change batch_[max_batch];
    pending pending_[max_batch];
    size_t n_batch_ = 0;
    counters stats_ = {};
};

} // namespace xpon_bridge
