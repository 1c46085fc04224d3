/* SPDX-License-Identifier: MIT */
// The agent's nftables table, `bridge xpon_igmp`, as batches of netfilter
// messages (nfnetlink) built in a caller's buffer:
// - pre (prerouting): IGMP, MLD and PIM from the managed ports are dropped
//   after the taps saw them (fragments, queries, router claims, reports and
//   leaves, each reason a rule with its counter), so that the bridge learns
//   nothing from them and they reach no other port; so are frames of three
//   VLAN tags or more, which fwd forwards to no managed port either;
// - fwd (forward) and out (output): multicast data of a group reaches a
//   managed port only when (port . group) is in the set allow4 or allow6
//   (every source), or (port . group . source) in include4 or include6,
//   and never when (port . group . source) is in exclude4 or exclude6
//   (looked at first), whether the bridge forwards it or its own stack
//   sends it; queries
//   reach no port in the set proxy (IGMP function 2); out keeps the
//   bridge's own queries off the uplink, and nothing reaches or leaves the
//   agent's own port but towards the bridge's stack.
// The table is owned by the agent's socket: the kernel removes it when the
// agent's process ends, however it ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon_bridge {

constexpr const char* nft_table = "xpon_igmp";

// An element of one of the table's sets.
struct nft_element {
    enum set_kind : uint8_t { allow, include, exclude, proxy } set;
    bool ipv6;          // allow, include, exclude: the IPv6 set (else IPv4)
    char port[16];      // the port's interface name
    uint8_t group[16];  // allow, include, exclude: the group
    uint8_t source[16]; // include, exclude: the source
};

// What the rules are made for.
struct nft_ports {
    const char* const* ports; // the managed ports' interface names
    size_t n_ports;
    const char* uplink;   // "" or null: no uplink rule
    const char* own_port; // "" or null: no own port
};

// A batch in a buffer: its length and the sequence numbers of the
// messages that are answered (first to last); 0 when it does not fit.
struct nft_batch {
    size_t len;
    uint32_t first, last;
};

// The table made anew (an earlier one of the same name removed first, in
// its own batch: see removal), with its chains, sets, rules and the
// elements given, in one batch: one transaction, so that the rules never
// run without their elements.  seq: the first sequence number to use
// (the batch takes what it needs: last + 2 is free after it).
nft_batch nft_install(char* buf, size_t cap, uint32_t seq, const nft_ports& p, const nft_element* elements,
                      size_t n);
// Elements into or out of their sets, one message each.
nft_batch nft_elements(char* buf, size_t cap, uint32_t seq, const nft_element* elements, size_t n, bool add);
// The table removed.
nft_batch nft_removal(char* buf, size_t cap, uint32_t seq);

} // namespace xpon_bridge
