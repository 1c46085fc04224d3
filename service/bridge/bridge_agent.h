/* SPDX-License-Identifier: MIT */
// The agent on a real bridge, wired together: the kernel's side, the taps,
// the logic (table, snooper, reconciler) and the bridge's settings, with
// the descriptors and timeout that the service's poll loop serves beside
// its clients.  Nothing here decides anything: it hands frames, events and
// clocks on, and tells the logic where things are.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "agent.h"
#include "bridge_settings.h"
#include "config.h"
#include "igmp_model.h"
#include "kernel.h"
#include "taps.h"

namespace xpon_bridge {

class bridge_agent final : kernel_events, frame_sink {
public:
    using logger = void (*)(const char* fmt, ...);

    bridge_agent(const bridge_config& c, igmp_model& m, logger log);
    bridge_agent(const bridge_agent&) = delete;
    bridge_agent& operator=(const bridge_agent&) = delete;

    // Netlink, what the bridge has of an earlier run (adopted), the rules
    // with their elements, the taps, the bridge's settings and a general
    // query on every managed port.  false (logged) when netlink or the
    // rules cannot be had; a missing bridge or port is logged and picked
    // up when it appears.
    bool start();
    // The agent's entries and its table go: the bridge snoops on its own.
    // Bounded: the kernel's answers are waited for briefly.
    void stop();

    // The descriptors to poll (at most max_fds), and how long poll may wait.
    static constexpr size_t max_fds = taps::max_fds + 2; // the taps, the own port, the kernel's events
    size_t fds(pollfd* out);
    int timeout_ms() const;
    // After poll: the fds() entries with their revents, in the same order.
    void serve(const pollfd* fds, size_t n);

    // After a library request that changed saved state, before it is
    // answered (settings_writer::settle); the logic follows the model at
    // the end of the turn.
    int settle(bridge_error* err);
    // After the model was put back as the state file holds it: the table's
    // entries written into it again, and the bridge told its settings again.
    void restored();

    const agent& logic() const { return agent_; }
    // Whether the bridge's snooping was off at the last look while the
    // IGMP flag was on (the agent turned it on, or tried to).
    bool snooping_off() const { return snooping_off_; }

    // Whether the model's learnt entries changed since the last call on a
    // kernel that keeps no protocol of an entry: there the state file is
    // how a restart after a kill knows the agent's entries, so they should
    // reach it soon.
    bool record_wanted();

private:
    // kernel_events
    void entry_changed(const mdb_entry& e, bool present) override;
    void links_changed() override { look_ = true; }
    // frame_sink
    void port_frame(int32_t port, const uint8_t* frame, size_t len, int vlan) override;
    void uplink_frame(const uint8_t* frame, size_t len) override;

    // Where things are now: logged as they come and go, told to the logic,
    // the taps and the own port following.
    void look(uint64_t now);
    // What the bridge has, read whole (after a missed notification, or a
    // bridge that is there anew).
    void resync();
    // At start: the bridge's entries of an earlier run, adopted.
    void adopt(uint64_t now);
    // The table of rules made anew with what the agent wants: false when
    // the kernel refuses it.
    bool install();
    // The elements that let streams through keep their timeout (the
    // longest membership interval of the ports) while the agent runs:
    // renewed every third of it, and at once when it changes.
    void renew(uint64_t now);
    uint64_t renew_due_ = 0;
    uint32_t timeout_ms_ = 0;
    unsigned managed() const;
    uint64_t snoop_due_ = 0; // the next look at the bridge's snooping
    bool snooping_off_ = false;
    unsigned guarded_[IGMP_MODEL_PORTS] = {}; // the ports' ifindexes as guard_port last wrote them
    uint32_t recorded_view_ = 0;

    bridge_config c_;
    igmp_model& m_;
    logger log_;
    kernel kernel_;
    taps taps_;
    agent agent_;
    settings_writer settings_;
    bool started_ = false;
    bool look_ = true;
    bool resync_ = false;
    unsigned bridge_seen_ = UINT32_MAX; // as last logged
    unsigned port_seen_[IGMP_MODEL_PORTS];
    unsigned uplink_seen_ = UINT32_MAX;
    uint8_t drain_[2048];
    fact install_[kernel::max_install]; // the elements the table of rules starts with
};

// Seconds of /proc/uptime.
uint32_t uptime_seconds_now();

} // namespace xpon_bridge
