/* SPDX-License-Identifier: MIT */
// What the agent writes into the kernel with netlink (libmnl): the
// bridge's permanent forwarding entries (rtnetlink, RTM_NEWMDB and
// RTM_DELMDB) and its nftables table (nfnetlink): the prerouting drop of
// membership reports on the managed ports, the forward rule with the sets
// of admitted (port, group) pairs, the output rule that keeps the bridge's
// own queries off the uplink.  Every call answers 0 or the kernel's
// negative errno.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mnl_socket;

namespace xpon_bridge {

// The nftables table of the agent; "owned": the kernel removes it when the
// agent's socket closes, so a dead agent leaves the bridge snooping on its
// own.
constexpr const char* nft_table = "xpon_igmp";

class netlink {
public:
    netlink() = default;
    ~netlink();
    netlink(const netlink&) = delete;
    netlink& operator=(const netlink&) = delete;

    // Opens the two sockets: 0, or a negative errno.
    int open();

    // The bridge's permanent entry for (port, group), added or removed.
    int mdb(bool add, unsigned bridge, unsigned port, const uint8_t group[16], bool ipv6);

    // A permanent entry of the bridge's table, as a dump finds it.
    struct mdb_entry {
        unsigned port; // ifindex
        bool ipv6;
        uint8_t group[16];
    };
    // The bridge's permanent entries (RTM_GETMDB dump), at most max of
    // them into out: how many there are (more than max: the rest were not
    // kept), or a negative errno.
    int mdb_permanent(unsigned bridge, mdb_entry* out, size_t max);

    // The agent's table, made anew: managed ports by name, the uplink (may
    // be empty: no output rule), the agent's own port (may be null: none).
    int install_rules(const char* const* ports, size_t n_ports, const char* uplink,
                      const char* own_port = nullptr);
    // The agent's own port (a tap through which it hands reports to the
    // bridge device's own stack, where the uplink is the bridge itself)
    // joins `bridge`: without an IPv6 address of its own, learning no
    // addresses, flooded nothing, then up.
    int attach_port(unsigned bridge, unsigned port);
    // Removes the table (a clean stop).
    int remove_rules();
    // A (port, group) pair into or out of the forward rule's set.
    int allow(bool add, const char* port, const uint8_t group[16], bool ipv6);

    // The last error's text: the request that failed and the reason.
    const char* error() const { return error_; }

private:
    int talk_route(void* msg);
    int run_batch(void* buf, size_t len, uint32_t last_seq);
    int fail(const char* what, int rc);

    mnl_socket* route_ = nullptr;
    mnl_socket* nft_ = nullptr;
    uint32_t seq_ = 1;
    char error_[160] = "";
};

} // namespace xpon_bridge
