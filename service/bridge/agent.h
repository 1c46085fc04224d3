/* SPDX-License-Identifier: MIT */
// The agent as logic, without sockets: the table of memberships, the
// snooper that changes it, and the reconciler that makes the bridge match
// it, over a data plane (the bridge's entries and sets, and what is sent).
// A host's join goes one way through it: parsed, admitted, into the table,
// reconciled into the bridge, and then its report goes upstream (whatever
// goes out waits for the bridge to have what the table says).  One turn of
// the loop: frames in (frame_in, upstream_in), then tick, which runs the
// timers and makes the bridge match the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "counters.h"
#include "igmp_model.h"
#include "membership.h"
#include "reconciler.h"
#include "snooper.h"

namespace xpon_bridge {

// What the agent asks of the bridge and of the wire, in one (for the
// tests' planes, which record both).
class data_plane : public bridge_plane, public sender {
protected:
    ~data_plane() = default;
};

class agent {
public:
    using logger = reconciler::logger;

    // The bridge carries out what the reconciler asks; the wire sends.
    agent(igmp_model& m, bridge_plane& bridge, sender& wire, logger log = nullptr);
    agent(igmp_model& m, data_plane& plane, logger log = nullptr) : agent(m, plane, plane, log) {}
    agent(const agent&) = delete;
    agent& operator=(const agent&) = delete;

    // The managed ports (bit 0: port 1), and which of them are on the
    // bridge now, and whether the bridge is.
    void manage(unsigned ports);
    void set_present(int32_t port, bool present);
    void set_bridge(bool present);

    void frame_in(int32_t port, const uint8_t* data, size_t len, int aux_vlan, uint64_t now_ms, uint32_t uptime)
    {
        now_ = now_ms;
        snooper_.frame_in(port, data, len, aux_vlan, static_cast<msec>(now_ms), uptime);
    }
    void upstream_in(const uint8_t* data, size_t len, uint64_t now_ms)
    {
        now_ = now_ms;
        snooper_.upstream_in(data, len, static_cast<msec>(now_ms));
    }
    // At the time of the agent's last turn.
    void upstream_in(const uint8_t* data, size_t len) { upstream_in(data, len, now_); }

    // The end of a turn: the timers that are due, and the bridge made to
    // match the table.  A port whose joins are refused for want of any
    // white-list row is logged, once until the library changes the model:
    // the commonest reason why a new port's hosts get nothing.
    void tick(uint64_t now_ms);
    // When tick next has something to do (UINT64_MAX: nothing).
    uint64_t next_due() const;

    // After a library request changed the model (its settings, lists or
    // entries): followed at the next tick.
    void model_changed() { library_changed_ = true; }
    // The model was put back as the state file holds it (a failed save
    // undid a request): the table's entries are written into it again at
    // the next tick, and the rows and lists followed; the hosts stay.
    void model_restored() { restored_ = true; }
    // Something on the bridge changed that the agent did not do (a
    // notification): the reconciler looks again at the next tick.
    void bridge_changed() { reconciler_.touch(); }

    // General queries on every managed port that is there (start), or on
    // one port (it came).
    void query_all(uint64_t now_ms) { snooper_.query_all(static_cast<msec>(now_ms)); }
    void query_port(int32_t port, uint64_t now_ms) { snooper_.query_port(port, static_cast<msec>(now_ms)); }

    // At start: the static rows' groups, before anything is adopted.
    void list_statics() { snooper_.listed_from_rows(); }
    // A group that the bridge had for an earlier run: held anew (see
    // snooper::adopt), and its entry (from that source, null: every
    // source) known to be there; a listed group's entry is only known to
    // be there.
    bool adopt(const group_key& k, uint64_t now_ms, const uint8_t* source = nullptr);

    // Stop: everything the agent gave the bridge goes.
    void release_all(uint64_t now_ms);

    const snooper& snooping() const { return snooper_; }
    // What the agent dropped and refused, by reason and port; counting():
    // for the parts around the logic (the taps) to count into.
    const counter_table& stats() const { return counts_; }
    counter_table& counting() { return counts_; }
    const membership_table& table() const { return table_; }
    reconciler& reconciling() { return reconciler_; }
    const reconciler& reconciling() const { return reconciler_; }
    const snooper::querier& upstream(bool ipv6) const { return snooper_.upstream(ipv6); }
    uint8_t robustness(int32_t port, bool ipv6 = false) const { return snooper_.robustness(port, ipv6); }
    uint64_t membership_ms(int32_t port, bool ipv6 = false) const { return snooper_.membership_ms(port, ipv6); }
    uint64_t last_member_ms(int32_t port) const { return snooper_.last_member_ms(port); }

    // Whether the port has the group, learnt or as a link-local one (for
    // the tests and the dump).
    bool has_timer(int32_t port, const uint8_t group[16]) const;

    // The bridge made to match the table now (before anything is sent, and
    // at the end of a turn).
    void settle(uint64_t now_ms);

private:
    // What the snooper sends goes out once the bridge has what the table
    // says: a report of a join never precedes its port's entry.
    class settling final : public sender {
    public:
        explicit settling(agent& a) : a_(a) {}
        int send_upstream(const uint8_t* frame, size_t len) override;
        int send_query(int32_t port, const query_fields& q) override;
        int send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type) override;

    private:
        agent& a_;
    };

    sender& wire_;
    logger log_;
    counter_table counts_ = {};
    uint32_t no_rows_seen_[counter_table::places] = {}; // the refusals of each port as last looked at
    unsigned no_rows_said_ = 0; // the ports whose refusals were logged (bit p: port p)
    membership_table table_;
    settling out_;
    snooper snooper_;
    reconciler reconciler_;
    bool library_changed_ = true;
    bool restored_ = false;
    uint64_t now_ = 0;
};

} // namespace xpon_bridge
