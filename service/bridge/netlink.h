/* SPDX-License-Identifier: MIT */
// What the agent writes into the kernel with netlink (libmnl): the
// bridge's permanent forwarding entries (rtnetlink, RTM_NEWMDB and
// RTM_DELMDB) and its nftables table (nfnetlink): the prerouting drop of
// membership reports on the managed ports, the forward rule with the sets
// of admitted (port, group) pairs, the output rule that keeps the bridge's
// own queries off the uplink, the rules that keep queries off the ports in
// IGMP function 2.  Every call answers 0 or the kernel's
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
    // A (port, group) pair into or out of the forward rule's set; with
    // group null, the port into or out of the set of ports in IGMP
    // function 2, which no query reaches through the bridge.
    int allow(bool add, const char* port, const uint8_t* group, bool ipv6);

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

// The answers above, read from the bytes of one receive (pure functions:
// the socket code calls them on what it got).

// A part of the RTM_GETMDB dump: its messages, each from the port id
// `portid` and of sequence `seq` (0: any, as libmnl's mnl_cb_run checks
// them).  Each permanent IPv4 or IPv6 entry of the bridge `bridge` goes to
// out[*found] while *found is below max, and counts in *found either way.
// 1: the dump goes on (read again); 0: it is done; or a negative errno (the
// kernel's, or one for a message out of place).
int parse_mdb_dump(const void* buf, size_t len, uint32_t seq, uint32_t portid, unsigned bridge,
                   netlink::mdb_entry* out, size_t max, size_t* found);

// The acknowledgements among the messages, up to the one of last_seq: 0
// when it is there, 1 when it is not (read again).  *first keeps the first
// error among them (0 while there is none), the kernel's negative errno
// (-EBADMSG: an error message too short for its error, or whose error is
// no errno).
int parse_acks(const void* buf, size_t len, uint32_t last_seq, int* first);

} // namespace xpon_bridge
