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
// Ports are matched by interface index (meta iif and oif; the sets' keys
// begin with it), so that a port renamed stays managed.  The sets of what
// lets a stream through (allow and include) keep an element for its
// timeout alone: the running agent renews it, and when the agent is gone
// for good the streams stop with it.  The table outlives the agent's
// process (its flags: see nft_ports): a crashed agent leaves its rules
// and sets, and the agent that starts again replaces them in one
// transaction.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon_bridge {

constexpr const char* nft_table = "xpon_igmp";

// An element of one of the table's sets.
struct nft_element {
    enum set_kind : uint8_t { allow, include, exclude, proxy } set;
    bool ipv6;          // allow, include, exclude: the IPv6 set (else IPv4)
    uint32_t port;      // the port's interface index
    uint64_t timeout;   // in ms, big-endian; 0: none (allow and include sets only)
    uint8_t group[16];  // allow, include, exclude: the group
    uint8_t source[16]; // include, exclude: the source
};

// What the rules are made for.
struct nft_ports {
    const unsigned* ports; // the managed ports' interface indexes (0: none)
    size_t n_ports;
    unsigned uplink;   // 0: no uplink rule
    unsigned own_port; // 0: no own port
    uint32_t flags;    // the table's (NFT_TABLE_F_OWNER, NFT_TABLE_F_PERSIST)
    bool replace;      // a table of the name is there: removed in the same transaction
};

// A batch in a buffer: its length and the sequence numbers of the
// messages that are answered (first to last); 0 when it does not fit.
struct nft_batch {
    size_t len;
    uint32_t first, last;
};

// The table made anew (with replace, an earlier one of the same name
// removed first), with its chains, sets, rules and the elements given, in
// one batch: one transaction, so that the rules never run without their
// elements, nor the bridge without rules.  seq: the first sequence number to use
// (the batch takes what it needs: last + 2 is free after it).
nft_batch nft_install(char* buf, size_t cap, uint32_t seq, const nft_ports& p, const nft_element* elements,
                      size_t n);
// Elements into (op 1) or out of (op 0) their sets, one message each; or
// renewed (op 2: added, removed and added again, so that the timeout
// starts anew, on every kernel, also for one that is not there).
nft_batch nft_elements(char* buf, size_t cap, uint32_t seq, const nft_element* elements, size_t n, int op);
// The table removed.
nft_batch nft_removal(char* buf, size_t cap, uint32_t seq);

} // namespace xpon_bridge
