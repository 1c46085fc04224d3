/* SPDX-License-Identifier: MIT */
// The kernel's side of the agent: where the bridge, its ports and the
// uplink are (by name, looked up again when the kernel says links or
// addresses changed), the bridge's permanent forwarding entries
// (RTM_NEWMDB and RTM_DELMDB, batched; read back with an RTM_GETMDB dump),
// the nftables table and its sets, the agent's own port on a routed
// gateway (a tap device from /dev/net/tun), and the kernel's notifications
// of entries, links and addresses.  It carries out what the reconciler
// asks (bridge_plane).
//
// The agent's entries carry a protocol number of their own where the
// kernel keeps an entry's protocol (MDBE_ATTR_RTPROT, Linux 6.3 and
// later), so that the agent, and anyone with `bridge mdb`, tells them from
// an operator's; before that every entry added from user space is
// `proto static`.
#pragma once

#include <endian.h>
#include <stddef.h>
#include <stdint.h>

#include "config.h"
#include "igmp_model.h"
#include "netlink.h"
#include "nftables.h"
#include "reconciler.h"

namespace xpon_bridge {

// The protocol number of the agent's forwarding entries.
constexpr uint8_t agent_protocol = 78;

// An entry of the bridge's forwarding table, as a dump or a notification
// tells it.
struct mdb_entry {
    unsigned bridge;  // ifindex
    unsigned port;    // ifindex
    uint16_t vid;     // 0: none
    bool ipv6;
    bool permanent;
    uint8_t protocol; // 0 where the kernel does not say
    uint8_t group[16];
    uint8_t source[16]; // zero: every source
};

// The entries of one RTM_NEWMDB or RTM_DELMDB message (a part of a dump,
// or a notification): IPv4 and IPv6 ones, each to f(ctx, entry).
using mdb_entry_fn = void (*)(void* ctx, const mdb_entry& e);
void mdb_entries(const nlmsghdr* h, mdb_entry_fn f, void* ctx);

// What the kernel says on its own.
class kernel_events {
public:
    // An entry came or went (the agent's own changes among them).
    virtual void entry_changed(const mdb_entry& e, bool present) = 0;
    // A link or an IPv6 address came, went or changed.
    virtual void links_changed() = 0;

protected:
    ~kernel_events() = default;
};

class kernel final : public bridge_plane {
public:
    using logger = void (*)(const char* fmt, ...);

    kernel(const bridge_config& c, logger log);
    ~kernel();
    kernel(const kernel&) = delete;
    kernel& operator=(const kernel&) = delete;

    // The two netlink channels: false (logged) when they cannot be had.
    bool open();

    // ---- where things are ----
    // Looks the bridge, the ports and the uplink up by name (one renamed
    // keeps its index while no link has its name), and the bridge's MAC
    // and IPv6 link-local address: true when something changed since the
    // last look.
    bool look_up();
    unsigned bridge_index() const { return bridge_index_; }
    // Whether a link the rules name has another index (or none) since the
    // last call.
    bool moved()
    {
        bool m = moved_;
        moved_ = false;
        return m;
    }
    unsigned port_index(int32_t port) const;
    unsigned uplink_index() const { return uplink_index_; }
    // The user port of an ifindex, 0 for none.
    int32_t port_of(unsigned ifindex) const;
    const uint8_t* bridge_mac() const { return bridge_mac_; }
    // The bridge's link-local address: the one its stack made, or the one
    // its MAC forms while it has none.
    void link_local(uint8_t out[16]) const;

    // A user port's own multicast attributes, written when it joins the
    // bridge: never a multicast router port (whatever it sends), and,
    // from Linux 6.3, at most max_groups groups: 0 or a negative errno.
    int guard_port(unsigned ifindex);
    static constexpr uint32_t max_groups =
        membership_table::places_per_port + max_pairs; // the agent's own entries of a port, and their sources

    // ---- the table of rules ----
    // Made anew with these elements and proxy ports, in one transaction
    // that also removes a table an earlier run left.  The table outlives
    // the process: from Linux 6.9 owned with NFT_TABLE_F_PERSIST (the
    // kernel keeps it when its owner's socket closes), before that not
    // owned; the kernel's answer tells which (persistent()).
    int install(const fact* elements, size_t n);
    bool persistent() const { return persist_ok_; }
    // The timeout of the elements that let streams through, from now on.
    void set_timeout(uint32_t ms) { timeout_ = htobe64(ms); }
    // Those of the elements given start their timeout anew, at most a
    // table's worth in batches of renew_batch: 0 or the first error.
    int renew(const fact* elements, size_t n);
    static constexpr size_t renew_batch = 256;
    // Removed (a clean stop).
    int remove_table();

    // ---- entries ----
    // The bridge's entries (a dump), each to f.  0 or a negative errno.
    int dump_entries(mdb_entry_fn f, void* ctx);
    bool carries_protocol() const { return protocol_ok_; }

    // ---- notifications ----
    // What the kernel said since the last read (bounded): to `to`.  true
    // when notifications were lost: the caller reads everything again.
    bool read_events(kernel_events& to);
    int events_fd() const { return route_.fd(); }
    // Whether notifications that came during an exchange wait for
    // read_events (as if the socket had them).
    bool events_kept() const { return route_.notices_kept(); }

    // ---- the agent's own port (a routed gateway) ----
    bool open_own_port();
    // Into the bridge, once the bridge is there: true when it is.
    bool attach_own_port();
    int own_fd() const { return own_fd_; }
    const char* own_name() const { return own_name_; }
    unsigned own_index() const { return own_index_; }
    bool own_attached() const { return own_bridge_ != 0 && own_bridge_ == bridge_index_; }
    // The own port's device went away: closed, to be made again.
    void close_own_port();

    // ---- bridge_plane ----
    void apply(const fact_change* changes, size_t n, int* results, const char** reasons) override;

    netlink_channel& route() { return route_; }
    // The most time an exchange with the kernel may wait for its answers
    // (the kernel answers at once; this bounds a turn should it not).
    void set_answer_wait(int ms) { wait_ms_ = ms; }

    // The most changes of one apply.
    static constexpr size_t max_changes = reconciler::max_batch;
    // The most messages of the table's batch: its rules and every element
    // the reconciler can want.
    static constexpr size_t max_install = 1024;

private:
    int entries(const fact_change* changes, size_t n, int* results, char* whys);
    // The changes `which` names, in one send (their adds with the agent's
    // protocol or without): the results, and in `refused` the adds refused
    // with EINVAL while they carried the protocol (how many returned).
    size_t send_entries(const fact_change* changes, const size_t* which, size_t n, bool with_protocol,
                        int* results, char* whys, size_t* refused);
    int elements(const fact_change* changes, size_t n, int* results, char* whys);
    bool element_of(const fact& f, nft_element* out) const;
    // An nftables batch to the kernel and its answers (at most max): 0, or
    // the first error (the batch was then undone whole).
    int exchange_batch(const nft_batch& b, int* errors, size_t max, char* whys);
    // The facts as elements (timed: only those with a timeout), into
    // install_elements_: how many.
    size_t to_elements(const fact* facts, size_t n, bool timed);
    int install_errors_[1024];
    nft_element install_elements_[1024];
    size_t entry_message(char* at, size_t room, const fact& f, bool add, uint32_t seq, bool with_protocol) const;

    bridge_config c_;
    logger log_;
    netlink_channel route_;
    netlink_channel nft_;
    unsigned bridge_index_ = 0;
    unsigned uplink_index_ = 0;
    unsigned ports_[IGMP_MODEL_PORTS] = {};
    uint8_t bridge_mac_[6] = {};
    uint8_t link_local_[16] = {};
    bool has_link_local_ = false;
    bool protocol_ok_ = true; // until an add succeeds only without MDBE_ATTR_RTPROT
    bool persist_ok_ = true;  // until NFT_TABLE_F_PERSIST is refused
    bool moved_ = false;
    uint64_t timeout_ = 0; // big-endian, as the element carries it
    int own_fd_ = -1;
    unsigned own_index_ = 0;
    unsigned own_bridge_ = 0;
    char own_name_[interface_name_max] = "";
    int wait_ms_ = 500;
    static constexpr size_t why_len = 96;
    char whys_[max_changes][why_len];
    alignas(8) char buf_[131072];
};

} // namespace xpon_bridge
