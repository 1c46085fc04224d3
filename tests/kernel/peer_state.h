/* SPDX-License-Identifier: MIT */
// A state that one process writes through the library and a process of the
// other ABI (i686 against x86_64) reads back: words, a row, a forwarding
// entry and a switching pair, all derived from a seed.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

#include "xpon_igmp.h"

namespace kernel_test {

inline igmp_ctrl_row peer_row(int seed)
{
    igmp_ctrl_row r;
    memset(&r, 0, sizeof r);
    r.row_key = static_cast<uint16_t>(0x8000 + seed);
    r.attr_a = static_cast<uint16_t>(seed * 3);
    r.imputed_bw = 0xF0000000u + static_cast<uint32_t>(seed);
    for (int i = 0; i < 16; i++) {
        r.src_addr[i] = static_cast<uint8_t>(0x20 + i + seed);
        r.dst_start[i] = static_cast<uint8_t>(0xff - i);
    }
    r.dst_end[0] = static_cast<uint8_t>(seed);
    r.preview_length = static_cast<uint16_t>(seed + 1);
    return r;
}

inline void peer_group(int seed, uint8_t g[16])
{
    memset(g, 0, 16);
    g[0] = 239;
    g[1] = 7;
    g[3] = static_cast<uint8_t>(seed);
}

// 0, or -1 on the first request that failed.
inline int write_peer_state(int seed)
{
    igmp_ctrl_row r = peer_row(seed);
    uint8_t g[16], s[16] = {10, 0, 0, static_cast<uint8_t>(seed)};
    peer_group(seed, g);
    if (igmp_set_robust(4, 1000 + seed) < 0 || igmp_set_query_ip(4, 0xC0A80000u + seed) < 0 ||
        igmp_add_dyn_whitelist(4, &r) < 0 || igmp_add_fwdentry(0x11110000u + seed, 0x22220000u, 4000 + seed, g, s) < 0 ||
        igmp_set_portvlan_switchid(4, 100 + seed, 200 + seed) < 0)
        return -1;
    return 0;
}

// What differs from write_peer_state(seed); empty when nothing does.
inline std::string check_peer_state(int seed)
{
    std::string bad;
    if (igmp_get_robust(4) != 1000 + seed)
        bad += " robustness";
    uint32_t ip = 0;
    if (igmp_get_query_ip(4, &ip) < 0 || ip != 0xC0A80000u + seed)
        bad += " query-ip";
    igmp_ctrl_row want = peer_row(seed), got;
    bool found = false;
    for (int i = 0, n = igmp_get_dyn_whitelist_cnt(4); i < n; i++) {
        memset(&got, 0, sizeof got);
        if (igmp_get_dyn_whitelist(4, i, &got) == 0 && got.row_key == want.row_key)
            found = memcmp(&got, &want, sizeof got) == 0;
    }
    if (!found)
        bad += " dynamic-row";
    uint8_t g[16], want_g[16], s[16], c[16];
    uint32_t ka = 0, kb = 0, vlan = 0, age = 0;
    peer_group(seed, want_g);
    found = false;
    for (int i = 0, n = igmp_get_fwdentry_cnt(); i < n; i++)
        if (igmp_get_fwdentry(i, &ka, &kb, &vlan, g, s, c, &age) == 0 && ka == 0x11110000u + seed)
            found = kb == 0x22220000u && vlan == 4000u + seed && memcmp(g, want_g, 16) == 0 && s[3] == seed &&
                    age < 60;
    if (!found)
        bad += " forwarding-entry";
    found = false;
    for (int i = 0, n = igmp_get_portvlan_cnt(4); i < n; i++) {
        int vid = 0, sw = 0;
        if (igmp_get_portvlan_id(4, i, &vid, &sw) == 0 && vid == 100 + seed)
            found = sw == 200 + seed;
    }
    if (!found)
        bad += " switching-pair";
    return bad;
}

} // namespace kernel_test
