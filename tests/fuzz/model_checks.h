/* SPDX-License-Identifier: MIT */
// What must hold of a module state after any frame or any loaded file:
// every count within its table's capacity, positions dense (the last
// position below a table's count reads, the count itself does not), and one
// entry per key where the module keeps one.  A breach aborts, which the
// fuzzer reports.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "frames.h"
#include "igmp_model.h"
#include "state_file.h"

namespace fuzz_checks {

namespace wire = xpond::wire;

[[noreturn]] inline void breach(const char* what, int a, int b)
{
    fprintf(stderr, "model invariant broken: %s (%d, %d)\n", what, a, b);
    abort();
}

// rc of one module request answered over m (value: a block address when the
// command has one).
inline int ask(igmp_model* m, int command, int index, const void* block, size_t block_len)
{
    wire::stats_body stats{};
    xpond::frames::context ctx = {m, &stats, 1000, false};
    unsigned char in[wire::max_request];
    wire::request_body body = {IGMP_REQUEST_TYPE, command, index, 0, 0x1000};
    size_t n = wire::build_frame(in, sizeof in, wire::op_request, &body, sizeof body, block, block_len);
    static unsigned char out[wire::max_reply];
    xpond::frames::outcome res = xpond::frames::answer(ctx, in, n, out);
    if (res.rejected)
        breach("a well-formed request was refused as a bad frame", command, index);
    wire::answer a;
    if (!wire::check_reply(out, res.length, wire::op_request, &a))
        breach("the answer is not a reply", command, index);
    return a.rc;
}

// Reading the last position of a table works, reading at its count does not.
template <class Read> void dense(const char* what, uint32_t count, Read read)
{
    if (count > 0 && read(static_cast<int>(count - 1)) != 0)
        breach(what, static_cast<int>(count), 0);
    if (read(static_cast<int>(count)) != -IGMP_MODEL_ENOENT)
        breach(what, static_cast<int>(count), 1);
}

template <class T> void block_read(igmp_model* m, const char* what, int command, int port, uint32_t count)
{
    dense(what, count, [&](int pos) {
        T b{};
        int32_t p32 = pos;
        uint16_t p16 = static_cast<uint16_t>(pos);
        if (sizeof b == sizeof(igmp_subscriber))
            memcpy(&b, &p16, sizeof p16);
        else
            memcpy(&b, &p32, sizeof p32);
        return ask(m, command, port, &b, sizeof b);
    });
}

// The count of every table, in one order.
struct counts {
    uint32_t n[IGMP_MODEL_PORTS * 4 + 2];
    bool operator==(const counts&) const = default;
};

inline counts counts_of(const igmp_model& m)
{
    counts c{};
    size_t k = 0;
    for (const igmp_model_port& pt : m.port) {
        c.n[k++] = pt.n_subs;
        c.n[k++] = pt.n_dyn;
        c.n[k++] = pt.n_sta;
        c.n[k++] = pt.n_vlan;
    }
    c.n[k++] = m.n_fwd;
    c.n[k++] = m.n_mulvlan;
    return c;
}

// Every count within its capacity; positions dense in every table whose
// count differs from before (all of them without before).
inline void counts_and_positions(igmp_model* m, const counts* before = nullptr)
{
    if (!xpond::state::counts_valid(*m))
        breach("a count exceeds its capacity", 0, 0);
    const counts now = counts_of(*m);
    auto changed = [&](size_t k) { return before == nullptr || before->n[k] != now.n[k]; };
    for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
        const igmp_model_port& pt = m->port[p];
        int port = IGMP_MODEL_FIRST_PORT + p;
        size_t k = static_cast<size_t>(p) * 4;
        if (changed(k))
            block_read<igmp_subscriber>(m, "subscriptions", IGMP_CMD_GET_SUBSCRIBE, port, pt.n_subs);
        if (changed(k + 1))
            block_read<igmp_dyn_entry>(m, "dynamic list", IGMP_CMD_GET_DYN, port, pt.n_dyn);
        if (changed(k + 2))
            block_read<igmp_sta_entry>(m, "static list", IGMP_CMD_GET_STA, port, pt.n_sta);
        if (changed(k + 3))
            block_read<igmp_portvlan_entry>(m, "port VLANs", IGMP_CMD_GET_PORTVLAN, port, pt.n_vlan);
    }
    if (changed(IGMP_MODEL_PORTS * 4))
        dense("forwarding table", m->n_fwd, [&](int pos) { return ask(m, IGMP_CMD_GET_FWD, pos, nullptr, 0); });
    if (changed(IGMP_MODEL_PORTS * 4 + 1))
        dense("multicast VLANs", m->n_mulvlan,
              [&](int pos) { return ask(m, IGMP_CMD_GET_MULVLAN, pos, nullptr, 0); });
}

template <class T, class Key> void unique(const char* what, const T* rows, uint32_t n, Key key)
{
    std::vector<decltype(key(rows[0]))> keys;
    for (uint32_t i = 0; i < n; i++)
        keys.push_back(key(rows[i]));
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
        breach(what, static_cast<int>(n), 2);
}

// One entry per key: row keys, VLAN ids, multicast VLANs, (group, client)
// of the subscriptions, (key bytes, client) of the forwarding entries.
inline void keys_unique(const igmp_model& m)
{
    using bytes = std::vector<unsigned char>;
    for (const igmp_model_port& pt : m.port) {
        unique("dynamic row keys", pt.dyn, pt.n_dyn, [](const igmp_dyn_entry& e) { return e.row_key; });
        unique("static row keys", pt.sta, pt.n_sta, [](const igmp_sta_entry& e) { return e.row_key; });
        unique("port VLAN ids", pt.vlan, pt.n_vlan, [](const igmp_model_vlan& v) { return v.vid; });
        unique("subscriptions", pt.subs, pt.n_subs, [](const igmp_model_sub& s) {
            bytes k(s.group, s.group + 16);
            k.insert(k.end(), s.client, s.client + 16);
            return k;
        });
    }
    unique("multicast VLANs", m.mulvlan, m.n_mulvlan, [](int32_t v) { return v; });
    unique("forwarding entries", m.fwd, m.n_fwd, [](const igmp_fwd_entry& e) {
        const auto* p = reinterpret_cast<const unsigned char*>(&e);
        bytes k(p, p + IGMP_FWD_KEY_SIZE);
        k.insert(k.end(), e.client_addr, e.client_addr + 16);
        return k;
    });
}

} // namespace fuzz_checks
