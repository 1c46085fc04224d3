/* SPDX-License-Identifier: MIT */
// The snooper of the managed ports, as logic: frames from the ports' taps
// in, decisions and timers over the model, and what the data plane must do
// out (a port gets or loses a group, a report goes to the uplink, a query
// to a port).  No sockets here; the data plane is an interface, so that
// the tests drive the agent with crafted frames and a recording plane.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "admission.h"
#include "igmp_model.h"
#include "packet.h"

namespace xpon_bridge {

// What the agent asks of the bridge.  Each call answers 0 or a negative
// errno.
class data_plane {
public:
    // The port receives the group (a permanent forwarding entry, the
    // (port, group) pair in the forward rule's set).
    virtual int add_group(int32_t port, const uint8_t group[16], bool ipv6) = 0;
    // The port stops receiving it.
    virtual int del_group(int32_t port, const uint8_t group[16], bool ipv6) = 0;
    // A frame (from its Ethernet header on) goes out on the uplink only.
    virtual int send_upstream(const uint8_t* frame, size_t len) = 0;
    // A group-specific query goes out on the port only.
    virtual int send_query(int32_t port, const uint8_t group[16], bool ipv6) = 0;
    // The agent's own report of the group goes out on the uplink only, in
    // that version (IGMP 1-3, MLD 1-2): type is change_to_include (a
    // leave), change_to_exclude (a join) or mode_is_exclude (an answer).
    virtual int send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type) = 0;

protected:
    ~data_plane() = default;
};

// What the agent counts beyond the model's counters.
struct agent_stats {
    uint32_t faults[static_cast<size_t>(fault::count_)]; // reports dropped, by fault
    uint32_t rate_dropped; // over the upstream IGMP rate
    uint32_t refused;      // joins not honoured
    uint32_t too_many_records; // reports with more records than the agent walks
    uint32_t plane_errors; // data plane requests that failed
    int last_plane_error;  // the last of them (a negative errno)
};

class agent {
public:
    // Records of one report that the agent looks at; a report with more is
    // dropped and counted.
    static constexpr uint16_t max_records = 1024;
    // One timer per (port, group).
    static constexpr size_t max_timers = IGMP_MODEL_PORTS * IGMP_MODEL_MAX_SUBS;
    // Repeats of what upstream was told, one a group: as many groups as
    // the ports can hold.
    static constexpr size_t max_repeats = max_timers;

    agent(igmp_model& m, data_plane& plane);

    // A frame that port's tap saw arrive (never one the agent sent).  now_ms:
    // a monotonic clock in milliseconds; uptime: seconds on the clock of
    // /proc/uptime, for join times.
    void frame_in(int32_t port, const uint8_t* data, size_t len, int aux_vlan, uint64_t now_ms,
                  uint32_t uptime);

    // A frame that the uplink's tap saw (never one the agent sent): a good
    // query is the upstream querier's word for its family.
    void upstream_in(const uint8_t* data, size_t len);

    // What the last query heard from upstream said, by family (version 0:
    // none heard yet).
    struct querier {
        uint8_t version; // IGMP 1-3, MLD 1-2
        uint8_t qrv;     // as the query carried it (0: none)
        uint32_t max_resp_ms;
        uint32_t qqi;    // seconds, IGMPv3 and MLDv2
    };
    const querier& upstream(bool ipv6) const { return upstream_[ipv6]; }

    // The port's robustness: its setting, or with 0 the QRV of the last
    // upstream query of the family (2 until one with a QRV is heard).
    uint8_t robustness(int32_t port, bool ipv6 = false) const;

    // Runs the timers that are due: last-member queries, membership that
    // ran out, and the repeats of what the agent told upstream.
    void tick(uint64_t now_ms);

    // When tick next has something to do (UINT64_MAX: nothing pending).
    uint64_t next_due() const;

    // A group of the port as the model and the bridge know it: whether its
    // timer runs (for the tests and the dump).
    bool has_timer(int32_t port, const uint8_t group[16]) const;

    const agent_stats& stats() const { return stats_; }

    // The plane gets the port's groups again (the port came back).
    void replay(int32_t port);

    // Start: the joins that a state file brought back are soft state of an
    // earlier run; they leave the model and the bridge, and a general
    // query rebuilds them.
    void forget_learnt();

    // Stop: every entry the agent gave the bridge goes (the model keeps its
    // forwarding entries, which a restart forgets).
    void release_all();

    // Membership interval of a port: robustness x query interval + max
    // response time, in milliseconds.
    uint64_t membership_ms(int32_t port, bool ipv6 = false) const;
    // Last member query interval, in milliseconds.
    uint64_t last_member_ms(int32_t port) const;

private:
    struct timer {
        bool used;
        bool ipv6;
        bool link_local; // an IPv6 link-local group the bridge must know: no model entry
        int32_t port;
        uint8_t group[16];
        uint64_t expires;    // membership runs out
        uint8_t queries_left; // last-member queries still to send; 0: none running
        uint8_t version;      // of the hosts' last report (IGMP 1-3, MLD 1-2)
        bool answer;          // an upstream query asked for the group since
        uint64_t next_query;
    };

    // With IGMP function 1 or 2: a group's first join or last leave told
    // upstream, to be told again (RFC 3376 5.1, RFC 3810 6.1, RFC 4605
    // 4.1), one entry a group.
    struct repeat {
        uint8_t group[16];
        bool ipv6;
        uint8_t type;    // change_to_exclude (a join), change_to_include (a leave); 0: free
        uint8_t version; // of the hosts' report
        uint8_t left;    // the agent's own reports still to send; 0: a window for the hosts' own
        uint16_t gap;    // milliseconds between them
        int32_t port;    // whose hosts' repeats go on within the window (function 1)
        uint64_t due;    // the next report, or the window's end
    };

    timer* find(int32_t port, const uint8_t group[16]);
    const timer* find(int32_t port, const uint8_t group[16]) const;
    // The port has the group now: the plane's entry, a running timer.
    timer* hold(int32_t port, const uint8_t group[16], bool ipv6, uint64_t now_ms, bool link_local = false);
    // The port no longer has the group; with IGMP function 1 or 2, upstream
    // hears the agent's leave when no port has it any more.
    void drop(timer& t, uint64_t now_ms);
    // A port (with upstream_only, one in function 1 or 2) has the group.
    bool has(const uint8_t group[16], bool upstream_only) const;
    // The group's repeat (or, with or_free, a free one; nullptr: none).
    repeat* repeat_of(const uint8_t group[16], bool or_free);
    // Upstream was just told of the group's first join or last leave (own:
    // by the agent's report, otherwise by the port's host): its repeats,
    // robustness - 1 of them, replace whatever was pending for the group.
    void tell(int32_t port, const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type,
              uint64_t now_ms, bool own);
    // The version the agent speaks upstream: the hosts', or the upstream
    // querier's where that is older.
    uint8_t spoken(bool ipv6, uint8_t version) const;
    // The port's IGMP function: 1 (snooping with proxy reporting) or 2
    // (proxy), where upstream hears of the group as a whole.
    bool aggregates(int32_t port) const;
    // 2: the hosts' reports never go upstream, the agent's own do.
    bool proxies(int32_t port) const;
    // The agent's own report, in the version given or the upstream
    // querier's where that is older.
    void own_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type);
    // A port in function 1 or 2 has the join's group from its source (or
    // from every source) already: upstream knows of it.
    bool held_upstream(const join_request& r) const;
    // Whether an upstream query asked for the group since a report of it
    // last went on; the question is answered by this one, and the group's
    // repeats are then needless.
    bool answered(const uint8_t group[16]);
    // Returns the decision for one join; honoured joins are held.
    decision join(int32_t port, const frame& f, const uint8_t group[16], const uint8_t source[16],
                  uint64_t now_ms, uint32_t uptime);
    // true when the leave concerns a group of the port (then it goes upstream).
    bool leave(int32_t port, const uint8_t group[16], bool ipv6, const uint8_t client[16],
               uint64_t now_ms);
    void records_in(int32_t port, const uint8_t* data, const frame& f, uint64_t now_ms,
                    uint32_t uptime);
    void plane_result(int rc);

    igmp_model& m_;
    data_plane& plane_;
    agent_stats stats_;
    rate_window rate_[IGMP_MODEL_PORTS];
    querier upstream_[2]; // IPv4, IPv6
    timer timers_[max_timers];
    repeat repeats_[max_repeats];
    uint8_t out_[9216]; // a rebuilt report
};

} // namespace xpon_bridge
