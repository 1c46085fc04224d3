/* SPDX-License-Identifier: MIT */
// The snooper of the managed ports: frames from the ports' taps and the
// uplink's in, admission over the model, the table of memberships changed,
// and what goes out (reports upstream, queries to a port) through a sender,
// which sends once the bridge has what the table says.  Timers:
// the memberships' and hosts', the last-member procedure, the general
// queries' and the repeats of what upstream was told.  No sockets here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "admission.h"
#include "clock.h"
#include "counters.h"
#include "igmp_model.h"
#include "membership.h"
#include "packet.h"
#include "querier.h"

namespace xpon_bridge {

// What goes out.  Each call answers 0 or a negative errno.
class sender {
public:
    // A frame (from its Ethernet header on) goes out on the uplink only.
    virtual int send_upstream(const uint8_t* frame, size_t len) = 0;
    // A query goes out on the port only (an MLD query's source, when zero,
    // is the bridge's link-local address).
    virtual int send_query(int32_t port, const query_fields& q) = 0;
    // The agent's own report of the group goes out on the uplink only, in
    // that version (IGMP 1-3, MLD 1-2): type is change_to_include (a
    // leave), change_to_exclude (a join) or mode_is_exclude (an answer).
    virtual int send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type) = 0;

protected:
    ~sender() = default;
};

// What the port's settings make of a join (decide, over what the table
// says the port has), applied: a join over the bandwidth is counted, an
// honoured one becomes the host's membership in the table (and the join
// messages counter counts it), and the port's current bandwidth follows.
// A join the table has no room for is refused (no_room).  *created: the
// group is new to the port.  Link-local groups and other ports are left
// to the caller (nothing applied).
decision admit(igmp_model& m, membership_table& t, const join_request& r, join_fact j, bool* created);

// What each learnt group's sources are imputed, by the rows as they are
// now (after a library request changed them).
void reprice(const igmp_model& m, membership_table& t);

class snooper {
public:
    // Records of one report that the agent looks at; a report with more is
    // dropped and counted.
    static constexpr uint16_t max_records = 1024;
    // What upstream was told, one entry a group: as many groups as the
    // ports can learn.
    static constexpr size_t max_told = IGMP_MODEL_PORTS * max_learnt;

    // What it drops and refuses beyond the model's counters goes to counts.
    snooper(igmp_model& m, membership_table& t, sender& out, counter_table& counts);

    // The managed ports (bit 0: port 1); only these are queried.
    void manage(unsigned ports) { managed_ = ports; }
    // Whether a managed port is on the bridge now (queried only then).
    void set_present(int32_t port, bool present);

    // A frame that port's tap saw arrive (never one the agent sent).
    // now_ms: a monotonic clock in milliseconds; uptime: seconds on the
    // clock of /proc/uptime, for join times.
    void frame_in(int32_t port, const uint8_t* data, size_t len, int aux_vlan, msec now_ms, uint32_t uptime);

    // A frame that the uplink's tap saw (never one the agent sent): a good
    // query is the upstream querier's word for its family.
    void upstream_in(const uint8_t* data, size_t len, msec now_ms);

    // What the last query heard from upstream said, by family (version 0:
    // none heard yet).
    using querier = heard_query;
    const querier& upstream(bool ipv6) const { return querier_.last(ipv6); }
    // Whether the agent leaves the port's general queries of the family to
    // the querier heard upstream (never on a port in IGMP function 2).
    bool defers(int32_t port, bool ipv6) const;

    // The port's robustness: its setting, or with 0 the QRV of the last
    // upstream query of the family (2 until one with a QRV is heard).
    uint8_t robustness(int32_t port, bool ipv6 = false) const;
    // Membership interval of a port: robustness x query interval + max
    // response time, in milliseconds.
    uint64_t membership_ms(int32_t port, bool ipv6 = false) const;
    // Last member query interval, in milliseconds.
    uint64_t last_member_ms(int32_t port) const;

    // Runs what is due: last-member queries, memberships and hosts that
    // ran out, general queries, the repeats of what upstream was told.
    void tick(msec now_ms);
    // When tick next has something to do (none: nothing).
    soonest next_due() const;
    // A general query on every managed port that is there, now (at start,
    // and when a port appears: its own only).
    void query_all(msec now_ms);
    void query_port(int32_t port, msec now_ms);

    // After a library request changed the model: entries it removed are
    // leaves of their hosts, the static rows' groups follow the lists, and
    // the ports' bandwidth counters the rows.
    void follow_library(msec now_ms);

    // The static rows' groups into the table (each managed port's).
    void listed_from_rows();

    // A group that the bridge had for an earlier run of the agent: held as
    // if joined now, with no host known (the model's entries of an earlier
    // run, a state file's, go); a general query asks the hosts, whose
    // answers make them known again.
    bool adopt(const group_key& k, msec now_ms);

    // Static rows' groups: at most this many of one row are looked at.
    static constexpr size_t max_static_per_row = 64;

private:
    // With IGMP function 1 or 2: what upstream was told of a group, and
    // what it asked.  A first join or last leave told upstream is told
    // again (RFC 3376 5.1, RFC 3810 6.1, RFC 4605 4.1).
    enum class repeat_kind : uint8_t { none, join, leave };
    struct told {
        bool used;
        bool ipv6;
        uint8_t group[16];
        bool asked;         // an upstream query asked for it since a report of it last went on
        repeat_kind repeat; // what is being told again
        uint8_t version;    // of the hosts' report
        uint8_t left;       // the agent's own reports still to send; 0: a window for the hosts' own
        uint16_t gap;       // milliseconds between them
        int32_t port;       // whose hosts' repeats go on within the window (function 1)
        msec due;           // the next report, or the window's end
    };

    told* told_of(bool ipv6, const uint8_t group[16], bool make);
    void release_told(told& t);
    // Upstream was just told of the group's first join or last leave (own:
    // by the agent's report, otherwise by the port's host): its repeats,
    // robustness - 1 of them, replace whatever was pending for the group.
    void tell(int32_t port, const uint8_t group[16], bool ipv6, uint8_t version, repeat_kind what,
              msec now_ms, bool own);
    // The version the agent speaks upstream: the hosts', or the upstream
    // querier's where that is older.
    uint8_t spoken(bool ipv6, uint8_t version) const;
    // The port's IGMP function: 1 (snooping with proxy reporting) or 2
    // (proxy), where upstream hears of the group as a whole.
    bool aggregates(int32_t port) const;
    // 2: the hosts' reports never go upstream, the agent's own do.
    bool proxies(int32_t port) const;
    void own_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type);
    // A port in function 1 or 2 has the join's group from its source (or
    // from every source), or is in its last-member procedure for it:
    // upstream knows of it.
    bool held_upstream(const join_request& r) const;
    // Some port has the group (with upstream_only, one in function 1 or 2).
    bool held_anywhere(bool ipv6, const uint8_t group[16], bool upstream_only) const;
    // Whether an upstream query asked for the group since a report of it
    // last went on; the question is then answered, and the group's join
    // repeats are needless.
    bool take_question(bool ipv6, const uint8_t group[16]);
    // An honoured join (or a refused one that goes on: honoured false)
    // told upstream as the port's IGMP function says: true when the
    // host's report goes on.  held: upstream has the group already.
    bool joined(int32_t port, const frame& f, const uint8_t group[16], bool honoured, bool created, bool held,
                bool send, msec now_ms);
    void refused(int32_t port, const decision& d);
    bool refused_whole(int32_t port, decision& d);
    // One group record of a host (an IGMPv1, v2 or MLDv1 report is IS_EX
    // {}, a leave or done TO_IN {}: RFC 3376 7.3.2, RFC 3810 8.3.2),
    // admitted source by source and applied whole: true when it goes on
    // upstream.
    bool record_in(int32_t port, const frame& f, const group_record& r, msec now_ms, uint32_t uptime);
    // The port no longer has the group; with IGMP function 1 or 2,
    // upstream hears the agent's leave when no port has it any more.
    void drop(learnt_group& g, msec now_ms);
    void group_gone(const group_key& k, uint8_t version, msec now_ms);
    void records_in(int32_t port, const uint8_t* data, const frame& f, msec now_ms, uint32_t uptime);
    // The queries a record asked for (with fast leave, what no other host
    // holds goes at once instead).
    void queries_after(learnt_group& g, msec now_ms);
    // The next of them, when due.
    void leave_step(learnt_group& g, msec now_ms);
    query_fields query_for(int32_t port, const uint8_t group[16], bool ipv6) const;
    void sent(int rc);
    void bandwidth_counted(int32_t port);
    void general_queries(msec now_ms);
    uint64_t query_interval_ms(int32_t port) const; // 0: none
    bool managed(int32_t port) const;

    igmp_model& m_;
    membership_table& table_;
    sender& out_;
    counter_table& counts_;
    rate_window rate_[IGMP_MODEL_PORTS];
    other_querier querier_;
    unsigned managed_ = (1u << IGMP_MODEL_PORTS) - 1;
    unsigned present_ = (1u << IGMP_MODEL_PORTS) - 1;
    soonest next_query_[IGMP_MODEL_PORTS]; // a port's next general query
    told told_[max_told];
    slot_index<max_told> told_index_;

    soonest told_earliest_; // the first repeat due
    uint8_t rebuilt_[9216]; // a rebuilt report
};

} // namespace xpon_bridge
