/* SPDX-License-Identifier: MIT */
// The agent on a real bridge: the taps on the managed ports (AF_PACKET,
// ETH_P_ALL), the sending socket, netlink for the bridge's entries and the
// nftables rules, the clocks, and the descriptors and timeout that the
// service's poll loop serves beside its clients.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "agent.h"
#include "bridge_settings.h"
#include "config.h"
#include "igmp_model.h"
#include "netlink.h"

namespace xpon_bridge {

class bridge_agent final : public data_plane {
public:
    using logger = void (*)(const char* fmt, ...);

    bridge_agent(const bridge_config& c, igmp_model& m, logger log);
    ~bridge_agent();
    bridge_agent(const bridge_agent&) = delete;
    bridge_agent& operator=(const bridge_agent&) = delete;

    // Netlink, the rules, what the loaded state admits, the taps, and a
    // general query on every managed port.  false (logged) when netlink or
    // the rules cannot be had; a missing bridge or port is logged and
    // picked up when it appears.
    bool start();
    // The agent's entries and its table go: the bridge snoops on its own.
    void stop();

    // The descriptors to poll (at most max_fds), and how long poll may wait.
    static constexpr size_t max_fds = IGMP_MODEL_PORTS + 2; // the taps, the uplink's, the own port
    size_t fds(pollfd* out);
    int timeout_ms() const;
    // After poll: the fds() entries with their revents, in the same order.
    void serve(const pollfd* fds, size_t n);

    // After a library request that changed saved state, before it is
    // answered: the bridge's settings from the model's, written at once
    // (one RTM_NEWLINK) when they differ from what the bridge was told.
    // 0 when they were written or need not be, or when the bridge is
    // missing (it is told when it appears).  On a netlink error the model's
    // settings go back to what they were before the request, the bridge is
    // given those again, err says why, and the negative errno is returned.
    int settle(bridge_error* err);

    const agent& snooper() const { return agent_; }

    int add_group(int32_t port, const uint8_t group[16], bool ipv6) override;
    int del_group(int32_t port, const uint8_t group[16], bool ipv6) override;
    int send_upstream(const uint8_t* frame, size_t len) override;
    int send_query(int32_t port, const uint8_t group[16], bool ipv6) override;
    int send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type) override;

private:
    struct port_state {
        unsigned ifindex; // 0: not there
        int tap;          // -1: not open
    };
    void look_around(); // bridge and ports that came or went
    void read_addresses(); // the bridge's MAC and link-local address, each look
    // Where the uplink is the bridge device itself (a routed gateway,
    // whose own IGMP proxy listens on it), the agent has a port of its own:
    // a tap in the bridge through which the reports it admitted reach the
    // bridge device's stack, as the hosts' own reports did before.
    bool routed() const;
    bool open_own_port();
    void attach_own_port();
    void drain_own_port();
    void open_tap(int32_t port);
    void close_tap(int32_t port);
    void read_tap(int32_t port);
    // A packet socket on the interface; with queries_only, a filter lets
    // only IGMP and IPv6 hop-by-hop frames (and tagged ones) through.
    int tap_on(unsigned ifindex, const char* name, bool queries_only);
    // The uplink's tap: the upstream querier's queries.  On a routed
    // gateway they are the bridge device's own outgoing frames.
    void read_uplink();
    int send_on(unsigned ifindex, const uint8_t* frame, size_t len);
    // The source of the agent's own frames: 0.0.0.0, or the bridge's IPv6
    // link-local address (the one its MAC forms while it has none).
    void own_source(bool ipv6, uint8_t out[16]) const;
    // General queries on the ports that are due (every port with all_ports).
    void general_queries(uint64_t now, bool all_ports);
    uint64_t query_interval_ms(int32_t port) const; // UINT64_MAX: none
    // The bridge's multicast settings from the model's, written when they
    // differ from what was last written (or always, with force).
    void apply_settings(bool force);
    // Writes s to the bridge, and remembers it as what the bridge was told.
    int write_settings(const bridge_mcast& s, bridge_error* err);
    bool bridge_there() const { return bridge_index_ != 0 && bridge_index_ != UINT32_MAX; }
    // The model's settings, as they are now, become those a refused
    // request's are put back to.
    void keep_settled();
    // The static white lists' groups as permanent entries of their ports,
    // brought in step when the lists changed (or always, with force).
    void sync_statics(bool force);
    bool is_static(int32_t port, const uint8_t group[16]) const;
    // The bridge's permanent entries on managed ports that the agent does
    // not admit go; what it admits is added again.
    void reconcile();
    unsigned managed_mask() const;
    // The managed ports in IGMP function 2 are the nftables set that keeps
    // queries off them.
    void sync_proxies();

    // A static row's groups (a range) that become entries: at most this
    // many of one row, and of all rows together.
    static constexpr size_t max_static_per_row = 64;
    static constexpr size_t max_statics = 256;
    struct static_group {
        int32_t port;
        bool ipv6;
        uint8_t group[16];
    };

    bridge_config c_;
    igmp_model& m_;
    logger log_;
    netlink nl_;
    agent agent_;
    unsigned bridge_index_ = 0;
    unsigned uplink_index_ = 0;
    uint8_t bridge_mac_[6] = {};
    uint8_t link_local_[16] = {}; // the bridge's IPv6 link-local address
    bool has_link_local_ = false;
    port_state ports_[IGMP_MODEL_PORTS];
    int send_fd_ = -1;
    int up_tap_ = -1;
    int own_fd_ = -1;          // the own port's tap device; -1: none
    unsigned own_index_ = 0;
    unsigned own_bridge_ = 0;  // the bridge it was attached to; 0: not yet
    char own_name_[interface_name_max] = "";
    uint64_t next_look_ = 0;
    uint64_t next_query_[IGMP_MODEL_PORTS]; // a port's next general query
    bool started_ = false;
    bool want_general_query_ = false;
    bool want_reconcile_ = false;
    bool settings_known_ = false; // applied_ is what the bridge was last told
    bool applied_ok_ = false;     // and it took them
    bool model_changed_ = true;   // by a library request since the last turn
    unsigned proxies_ = 0;        // the ports in the set of function 2
    bridge_mcast applied_;
    // What bridge_mcast_of reads of the model (every port's setting words
    // and the IGMP flag) as it stood after the last request that was not
    // refused, and the bridge's settings made of it.
    struct settled {
        int32_t igmp_flag;
        int32_t setting[IGMP_MODEL_PORTS][IGMP_MODEL_SETTINGS];
        bridge_mcast bridge;
    } settled_ = {};
    uint64_t statics_sum_ = 0; // of the static lists the entries were made from
    bool statics_known_ = false;
    size_t n_statics_ = 0;
    static_group statics_[max_statics];
    static_group wanted_[max_statics];
    uint8_t frame_[9216];
};

// Milliseconds of CLOCK_MONOTONIC; seconds of /proc/uptime.
uint64_t monotonic_ms();
uint32_t uptime_seconds_now();

} // namespace xpon_bridge
