// SPDX-License-Identifier: MIT
// Port VLAN and multicast VLAN tables.  Every function sends one request,
// except the two walks over a port's switching pairs, which read the port's
// entry count once and then the entries by position.
#include "xpon_igmp.h"

#include "igmp_proto.h"
#include "channel/request_forms.h"

// One request each: form, exported name, command code.
#define XPON_VLAN_REQUESTS(X)                                        \
    X(XPON_SET_IV, igmp_add_portvlan, IGMP_CMD_ADD_PORTVLAN)         \
    X(XPON_SET_IV, igmp_del_portvlan, IGMP_CMD_DEL_PORTVLAN)         \
    X(XPON_SET_I, igmp_clear_portvlan, IGMP_CMD_CLEAR_PORTVLAN)      \
    X(XPON_GET_I, igmp_get_portvlan_cnt, IGMP_CMD_PORTVLAN_CNT)      \
    X(XPON_SET_IV, igmp_set_portvlan_flag, IGMP_CMD_SET_PORTVLAN_FLAG) \
    X(XPON_GET_I, igmp_ge_portvlan_flag, IGMP_CMD_GET_PORTVLAN_FLAG) \
    X(XPON_SET_I, igmp_add_mulvlan, IGMP_CMD_ADD_MULVLAN)            \
    X(XPON_SET_I, igmp_del_mulvlan, IGMP_CMD_DEL_MULVLAN)            \
    X(XPON_SET_0, igmpONU_ClearMulVLan, IGMP_CMD_CLEAR_MULVLAN)      \
    X(XPON_GET_0, igmp_get_mulvlan_cnt, IGMP_CMD_MULVLAN_CNT)        \
    X(XPON_GET_I, igmp_get_mulvlan_id, IGMP_CMD_GET_MULVLAN)         \
    X(XPON_SET_IV, igmp_set_mulvlan_flag, IGMP_CMD_SET_MULVLAN_FLAG) \
    X(XPON_GET_I, igmp_get_mulvlan_flag, IGMP_CMD_GET_MULVLAN_FLAG)

#define XPON_VLAN_DEFINE(form, name, code) form(name, code)

namespace {

// Sends a port VLAN block (3005 read, 3006 switching pair).
int send_entry(int code, int port, igmp_portvlan_entry* e)
{
    return igmp_set_val(code, port, reinterpret_cast<intptr_t>(e));
}

// Walks a port's entries from position 0 and numbers its switching pairs
// from 0; each pair found goes to the outputs, and the walk stops after pair
// number `stop`.  An entry that cannot be read is skipped.  Returns the
// number of pairs found.
unsigned walk_pairs(int port, unsigned stop, int* vid, int* switch_vid)
{
    int count = igmp_get_portvlan_cnt(port);
    unsigned pairs = 0;
    for (int pos = 0; pos < count; pos++) {
        igmp_portvlan_entry e = {pos, 0, 0};
        if (send_entry(IGMP_CMD_GET_PORTVLAN, port, &e) < 0 || e.vid == e.switch_vid)
            continue;
        *vid = e.vid;
        *switch_vid = e.switch_vid;
        if (pairs++ == stop)
            break;
    }
    return pairs;
}

} // namespace

extern "C" {

XPON_VLAN_REQUESTS(XPON_VLAN_DEFINE)

XPON_IGMP_API int igmp_get_portvlan_id(int port, int position, int* vid, int* switch_vid)
{
    igmp_portvlan_entry e = {position, 0, 0};
    if (send_entry(IGMP_CMD_GET_PORTVLAN, port, &e) < 0)
        return -1;
    *vid = e.vid;
    *switch_vid = e.switch_vid;
    return 0;
}

XPON_IGMP_API int igmp_set_portvlan_switchid(int port, int vid, int switch_vid)
{
    igmp_portvlan_entry e = {0, vid, switch_vid};
    return send_entry(IGMP_CMD_SET_PORTVLAN_SWITCH, port, &e);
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
