// SPDX-License-Identifier: MIT
// Port VLAN and multicast VLAN tables: the entry block of a port's table,
// and the two walks over a port's switching pairs, which read the port's
// entry count once and then each entry with igmp_get_portvlan_id.  The
// requests without a block are rows of the command table
// (channel/commands.cpp).
#include "xpon_igmp.h"

#include "channel/request_forms.h"
#include "igmp_proto.h"

namespace {

// Walks a port's entries from position 0 and numbers its switching pairs
// from 0; each pair found goes to the outputs, and the walk stops after pair
// number `stop`.  An entry that cannot be read is skipped: it is neither
// counted nor delivered, and the pair read before it is not counted again.
// Returns the number of pairs found.
unsigned walk_pairs(int port, unsigned stop, int* vid, int* switch_vid)
{
    int count = igmp_get_portvlan_cnt(port);
    unsigned pairs = 0;
    for (int pos = 0; pos < count; pos++) {
        int v, sw;
        if (igmp_get_portvlan_id(port, pos, &v, &sw) < 0 || v == sw)
            continue;
        *vid = v;
        *switch_vid = sw;
        if (pairs++ == stop)
            break;
    }
    return pairs;
}

} // namespace

extern "C" {

XPON_IGMP_API int igmp_get_portvlan_id(int port, int position, int* vid, int* switch_vid)
{
    igmp_portvlan_entry e = {position, 0, 0};
    if (send_block(IGMP_CMD_GET_PORTVLAN, port, &e) < 0)
        return -1;
    *vid = e.vid;
    *switch_vid = e.switch_vid;
    return 0;
}

XPON_IGMP_API int igmp_set_portvlan_switchid(int port, int vid, int switch_vid)
{
    igmp_portvlan_entry e = {0, vid, switch_vid};
    return send_block(IGMP_CMD_SET_PORTVLAN_SWITCH, port, &e);
}

XPON_IGMP_API int igmp_get_portvlan_switchcnt(int port)
{
    int vid, switch_vid;
    return static_cast<int>(walk_pairs(port, ~0u, &vid, &switch_vid));
}

XPON_IGMP_API int igmp_get_portvlan_switchid(int port, int n, int* vid, int* switch_vid)
{
    *vid = 0;
    *switch_vid = 0;
    if (n < 0)
        igmp_get_portvlan_cnt(port); // the count is asked for, no entry read
    else
        walk_pairs(port, static_cast<unsigned>(n), vid, switch_vid);
    return 0;
}

} // extern "C"
