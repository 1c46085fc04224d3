/* SPDX-License-Identifier: MIT */
// What each port has: the one table of the agent's memberships, by port,
// VLAN and group, as an IGMPv3 or MLDv2 router keeps one record a group on
// each link (RFC 3376 6.3, RFC 3810 7.2).  Everything else that says what a
// port has derives from it: the bridge's permanent entries and the forward
// rule's set elements (the reconciler's), what goes upstream (the
// snooper's), and the model's forwarding entries and subscriptions, which
// the library reads: the table writes them as it changes, one entry a host
// and source of each learnt group (the model's table is a view of this
// one).
//
// A port holds three kinds of group, each in a pool of its own so that no
// kind takes the places of another:
// - learnt: joined by the port's hosts' reports and admitted, with the
//   router's state of RFC 3376 6.4 and RFC 3810 7.4 (the filter mode, the
//   group timer, the sources with a timer each, the exclude list, the
//   older-version host present timers), the hosts with their timers, and
//   the queries after a leave;
// - listed: named by the port's static rows, held without reports;
// - link-local: IPv6 link-local groups that the hosts report (neighbour
//   discovery), held without admission, each with its timer.
// Every state is explicit; times are of the agent's clock (clock.h).
// Fixed storage, no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clock.h"
#include "igmp_model.h"
#include "packet.h"
#include "slot_index.h"

namespace xpon_bridge {

// A group as a port has it.
struct group_key {
    int32_t port;   // user port, 1 to 4
    uint16_t vlan;  // the VLAN the group comes down in; 0: untagged
    bool ipv6;
    uint8_t group[16];
};

bool same_group(const group_key& a, const group_key& b);
uint32_t hash_of(const group_key& k);
group_key make_key(int32_t port, uint16_t vlan, bool ipv6, const uint8_t group[16]);

// The bounds of the table, per port.
constexpr size_t max_learnt = IGMP_MODEL_MAX_SUBS;           // learnt groups
constexpr size_t max_listed = 64;                            // groups of the static rows
constexpr size_t max_link_local = 32;                        // IPv6 link-local groups
constexpr size_t max_hosts = 8;                              // hosts of one group
constexpr size_t max_sources = 16;                           // sources of one group
constexpr size_t max_pairs = IGMP_MODEL_MAX_FWD / IGMP_MODEL_PORTS; // forwarding entries (host, source)
constexpr size_t max_subscriptions = IGMP_MODEL_MAX_SUBS;    // subscriptions (group, host)
// What a port's learnt groups give the bridge, each source of each group
// (excluded ones too) and each group in EXCLUDE mode one: the port's share
// of the bridge's entries and the forward rule's elements.
constexpr size_t max_entries = max_pairs;

enum class filter_mode : uint8_t {
    include, // the listed sources only
    exclude, // every source but the excluded ones
};

// The queries after a leave (RFC 2236 3, RFC 3376 6.6.3, RFC 3810 7.6.3):
// count of them, one each last member interval, each a group-specific
// query (`group`) and a group-and-source-specific one of the sources
// `asked`.  The timers they lowered to the last member query time decide
// what goes; a report of a group or a source takes it out of them.
enum class leave_step : uint8_t {
    none,     // no queries run
    querying, // `sent` of `count` sent, the next at `due`
};
struct leave_procedure {
    leave_step step;
    bool group; // Q(G) among them
    bool fresh; // a record asked what was not asked yet: they start anew
    uint8_t sent;
    uint8_t count;
    msec due;
};

struct source_record {
    uint8_t addr[16];
    msec expires;       // its timer; none runs for an excluded source
    uint32_t bandwidth; // bytes/s, of the row that admitted it
    int16_t tag;        // the VLAN id of the tag its join came with, -1: none
    bool excluded;      // EXCLUDE mode: in the exclude list, not forwarded
    bool asked;         // in the group-and-source-specific queries running
};

struct host_record {
    uint8_t addr[16];
    msec expires;      // its membership runs out
    uint32_t joined;   // its last join, in seconds of the uptime clock (the library's join time)
    uint16_t sources;  // bit i: it asked for the group's source i
    bool every_source; // it asked for every source
    uint8_t version;   // of its last report: IGMP 1-3, MLD 1-2
};

struct learnt_group {
    group_key key;
    filter_mode mode;
    uint8_t version; // of the last report of the group: IGMP 1-3, MLD 1-2
    uint8_t n_sources;
    uint8_t n_hosts;
    uint8_t older;            // bit v-1: an older version v's host heard (IGMPv1, v2; MLDv1)
    msec older_until[2];      // present until then
    msec expires;             // the group timer (EXCLUDE mode)
    uint32_t every_bandwidth; // bytes/s imputed to the group from every source (EXCLUDE)
    int16_t every_tag;        // the VLAN id of that join's tag, -1: none
    leave_procedure leave;
    source_record sources[max_sources];
    host_record hosts[max_hosts];
};

struct listed_group {
    group_key key;
};

struct link_local_group {
    group_key key;
    msec expires;
};

// A join as the table takes it: who asked, for which source (null: every
// source), what the admitting row imputes, and when its timers run out.
struct join_fact {
    const uint8_t* host;   // 16 bytes
    const uint8_t* source; // 16 bytes, or null: every source
    uint8_t version;
    uint32_t bandwidth;
    msec expires;     // the membership timer's end
    uint32_t uptime;  // seconds, for the library's join time
    int16_t tag;      // the VLAN id of the report's tag, -1: none (rows are matched by it)
};

enum class join_outcome : uint8_t {
    refreshed, // nothing new: its timers run anew
    grown,     // a host or a source more
    created,   // the group is new to the port
    no_room,   // the port's share is full: nothing changed
};

// A host's group record as the table takes it, admitted: type is a
// record_type; the sources of IS_IN, ALLOW and TO_IN are the admitted
// ones, each with its row's bandwidth (null: 0).  j.expires is the end of
// the group membership interval, j.bandwidth that of every source
// (IS_EX, TO_EX); lmqt the end of the last member query time.
struct record_fact {
    uint8_t type;
    uint16_t n;
    const uint8_t* sources; // n addresses of 16 bytes
    const uint32_t* bandwidth;
    join_fact j;
    msec lmqt;
};

class membership_table {
public:
    explicit membership_table(igmp_model& m);

    // ---- learnt groups ----
    learnt_group* find(const group_key& k);
    const learnt_group* find(const group_key& k) const;
    // A host's join of the group: from a source ALLOW {S}, from every
    // source IS_EX {} (apply).
    join_outcome join(const group_key& k, const join_fact& j);
    // A host's record, by the tables of RFC 3376 6.4.1 and 6.4.2 (RFC 3810
    // 7.4.1, 7.4.2), whole or not at all: no_room when the port's share
    // has no room for what it would leave (a group, a host, the group's
    // sources, the port's entries and pairs).  Queries it asks for are
    // marked (leave.group, the sources' asked): the caller sends them
    // (start_leave).
    join_outcome apply(const group_key& k, const record_fact& r);
    // With fast leave: nothing is asked; what a host of the group still
    // holds runs on to the latest of their timers, the rest runs out now
    // (the caller then expires the group).
    void fast_leave(learnt_group& g, msec now);
    // The group's timers that ran out by now: a source's (INCLUDE: it goes;
    // EXCLUDE: it is excluded), the group timer's (to INCLUDE with the
    // sources whose timers run) and the hosts'.  true
    // when nothing is left: the group must go (drop).
    bool expire(learnt_group& g, msec now);
    // The lowest version of the group's hosts present now (their timers
    // running): 1 or 2, or 0 for the newest.
    static uint8_t compat(const learnt_group& g, msec now);
    // The host leaves the group, from every source: true when no host is
    // left.  The host's entries leave the model.
    bool depart(learnt_group& g, const uint8_t host[16]);
    // The group goes from the port, and its entries from the model.
    void drop(learnt_group& g);
    // A group that the bridge had for an earlier run of the agent: held
    // with no host known, until the group timer runs out.
    learnt_group* adopt(const group_key& k, uint8_t version, msec expires);
    // The queries after a leave: (re)started, count of them, the first at
    // now.
    void start_leave(learnt_group& g, uint8_t count, msec now);

    // Counts over a port's learnt groups.
    uint32_t groups(int32_t port) const;
    uint32_t bandwidth(int32_t port) const; // bytes/s of every (group, source)
    static uint32_t bandwidth_of(const learnt_group& g);
    // What the port's groups give the bridge (max_entries), their (host,
    // source) pairs (the model's entries) and subscriptions.
    struct port_counts {
        uint32_t entries, pairs, subscriptions;
    };
    port_counts counts(int32_t port) const;
    uint32_t entries(int32_t port) const { return counts(port).entries; }
    uint32_t pairs(int32_t port) const { return counts(port).pairs; }
    uint32_t subscriptions(int32_t port) const { return counts(port).subscriptions; }
    static uint32_t host_pairs(const host_record& h);
    // Whether the group reaches the port from that source (null: from
    // every source): INCLUDE from its sources, EXCLUDE from every source
    // but the excluded.
    bool has_source(const learnt_group& g, const uint8_t* source) const;
    // Whether the group has that (group, source) pair of its own: the
    // source among its sources and not excluded, or (null) every source
    // asked for (EXCLUDE mode).
    bool has_pair(const learnt_group& g, const uint8_t* source) const;

    // ---- listed groups ----
    // The port's listed groups are now these (n at most max_listed); true
    // when that changed them.
    bool set_listed(int32_t port, const group_key* keys, size_t n);
    bool is_listed(const group_key& k) const;

    // ---- link-local groups ----
    // Held until expires; false when the port's pool is full.
    bool hold_link_local(const group_key& k, msec expires);

    // ---- the model's view ----
    // After a library request changed the model: the entries that the
    // library removed (igmp_del_fwdentry, the clears) are leaves of their
    // hosts, from those sources, and a learnt entry that the table has not
    // is removed.  A group that lost its last host that way goes, after
    // gone(ctx, group) is told of it.
    using gone_fn = void (*)(void* ctx, const learnt_group& g);
    void follow_library(gone_fn gone, void* ctx);
    // After the model was put back to an older state: every host's entries
    // written anew, and the learnt entries that no host stands for gone.
    void rewrite_view();

    // ---- walks (each bounded by its pool) ----
    template <typename F> void each_learnt(F f);
    template <typename F> void each_learnt(F f) const;
    template <typename F> void each_listed(F f) const;
    template <typename F> void each_link_local(F f) const;
    // Link-local groups whose timer ran out by now go.
    void expire_link_local(msec now);

    // Counts a change of what the bridge should have (a group came or
    // went, of any kind; a learnt group's filter mode, a source came,
    // went or was excluded or no longer): the reconciler looks again when
    // it moved.
    uint32_t generation() const { return generation_; }
    // Counts a change of the model's learnt entries (the view): what the
    // state file holds moved.
    uint32_t view_changes() const { return view_changes_; }

    // ---- places ----
    // Every group of every pool has a place, numbered port by port: the
    // learnt pool's, the listed, the link-local.  The reconciler keeps
    // what it gave the bridge by place.
    static constexpr size_t places_per_port = max_learnt + max_listed + max_link_local;
    static constexpr size_t places = IGMP_MODEL_PORTS * places_per_port;
    // The group at a place (false: none), and whether it wants an element
    // of the forward rule's set besides its entry (link-local ones do not).
    bool group_at(size_t place, group_key* key, bool* element) const;
    // The place that has the group now, of any pool (-1: none).
    int place_of(const group_key& k) const;

    // The earliest time at which a timer of the table runs out, or a
    // procedure is due (none: nothing is), as far as the table knows; the
    // snooper's walk sets it anew.
    const soonest& earliest() const { return earliest_; }
    void set_earliest(const soonest& t) { earliest_ = t; }
    void lower_earliest(msec t) { earliest_.note(t); }

    // Every learnt group goes (the model's entries with them).
    void clear_learnt();

private:
    struct port_pools {
        learnt_group learnt[max_learnt];
        bool learnt_used[max_learnt];
        slot_index<max_learnt> learnt_index;
        listed_group listed[max_listed];
        size_t n_listed;
        link_local_group link_local[max_link_local];
        bool link_local_used[max_link_local];
    };
    port_pools* pools(int32_t port);
    const port_pools* pools(int32_t port) const;
    int find_at(const port_pools& p, const group_key& k) const;
    // A free place of the port's learnt pool, taken for the key (null:
    // none free).
    learnt_group* take_place(port_pools& p, const group_key& k, filter_mode mode);
    void note(msec t) { earliest_.note(t); }
    // The model's entry of a host of g from a source (null: the zero
    // source, for every source), made or removed.
    void view_pair(const learnt_group& g, const host_record& h, const uint8_t* source, bool present);
    // The hosts' pairs of source s go.
    void unhold(learnt_group& g, size_t s);
    // The host's pairs are now these (bits of the group's sources, and
    // every source); a host left with none goes.
    void set_host(learnt_group& g, size_t h, uint16_t bits, bool every);
    int host_index(const learnt_group& g, const uint8_t host[16]) const;
    int source_index(const learnt_group& g, const uint8_t source[16]) const;
    // A source of the group, found or added (no timer, not excluded).
    size_t source_at(learnt_group& g, const uint8_t source[16]);
    void remove_source(learnt_group& g, size_t s);
    // After the library removed hosts that held these (sources, and
    // every source): what they alone held goes.
    void forget_unused_sources(learnt_group& g, uint16_t held_before, bool every_before);
    void remove_learnt(port_pools& p, size_t i);
    // The model's learnt entries that no host of the table stands for go.
    void sweep_model();

    igmp_model& m_;
    port_pools ports_[IGMP_MODEL_PORTS];
    uint32_t generation_ = 0;
    uint32_t view_changes_ = 0;
    soonest earliest_;
};

// ---- templates ----

template <typename F> void membership_table::each_learnt(F f)
{
    for (port_pools& p : ports_)
        for (size_t i = 0; i < max_learnt; i++)
            if (p.learnt_used[i])
                f(p.learnt[i]);
}

template <typename F> void membership_table::each_learnt(F f) const
{
    for (const port_pools& p : ports_)
        for (size_t i = 0; i < max_learnt; i++)
            if (p.learnt_used[i])
                f(p.learnt[i]);
}

template <typename F> void membership_table::each_listed(F f) const
{
    for (const port_pools& p : ports_)
        for (size_t i = 0; i < p.n_listed; i++)
            f(p.listed[i]);
}

template <typename F> void membership_table::each_link_local(F f) const
{
    for (const port_pools& p : ports_)
        for (size_t i = 0; i < max_link_local; i++)
            if (p.link_local_used[i])
                f(p.link_local[i]);
}

} // namespace xpon_bridge
