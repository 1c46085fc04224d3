// SPDX-License-Identifier: MIT
// Port VLAN and multicast VLAN tables.  Every function sends one request,
// except the two walks over a port's switching pairs, which read the port's
// entry count once and then each entry with igmp_get_portvlan_id.
#include <errno.h>

#include "xpon_igmp.h"

#include "channel/request_forms.h"
#include "igmp_proto.h"

namespace {

// Walks a port's entries from position 0 and numbers its switching pairs
// from 0; each pair found goes to the outputs, and the walk stops after pair
// number `stop`.  An entry that cannot be read is skipped: it is neither
// counted nor delivered, and the pair read before it is not counted again.
// The walk reads at most walk_positions_max positions: a count beyond it (a
// broken module) sends the requests of a count of exactly that many and
// leaves errno EOVERFLOW.  Returns the number of pairs found.
unsigned walk_pairs(int port, unsigned stop, int* vid, int* switch_vid)
{
    int count = igmp_get_portvlan_cnt(port);
    int walk = count < walk_positions_max ? count : walk_positions_max;
    unsigned pairs = 0;
    for (int pos = 0; pos < walk; pos++) {
        int v, sw;
        if (igmp_get_portvlan_id(port, pos, &v, &sw) < 0 || v == sw)
            continue;
        *vid = v;
        *switch_vid = sw;
        if (pairs++ == stop)
            return pairs;
    }
    if (count > walk)
        errno = EOVERFLOW;
    return pairs;
}

} // namespace

// The port VLAN table (index = the port): one row per command code, in code
// order.
//    function                    command                       form
#define XPON_PORTVLAN_COMMANDS(X)                                          \
    X(igmp_add_portvlan,          IGMP_CMD_ADD_PORTVLAN,        SET_IV)    \
    X(igmp_del_portvlan,          IGMP_CMD_DEL_PORTVLAN,        SET_IV)    \
    X(igmp_clear_portvlan,        IGMP_CMD_CLEAR_PORTVLAN,      SET_I)     \
    X(igmp_get_portvlan_cnt,      IGMP_CMD_PORTVLAN_CNT,        GET_I)     \
    X(igmp_get_portvlan_id,       IGMP_CMD_GET_PORTVLAN,        OWN)       \
    X(igmp_set_portvlan_switchid, IGMP_CMD_SET_PORTVLAN_SWITCH, OWN)       \
    X(igmp_set_portvlan_flag,     IGMP_CMD_SET_PORTVLAN_FLAG,   SET_IV)    \
    X(igmp_ge_portvlan_flag,      IGMP_CMD_GET_PORTVLAN_FLAG,   GET_I)
XPON_FAMILY(XPON_PORTVLAN_COMMANDS, IGMP_CMD_ADD_PORTVLAN, IGMP_CMD_GET_PORTVLAN_FLAG)
#undef XPON_PORTVLAN_COMMANDS

// The multicast VLAN table (index = the VLAN id, a position or a flag's
// index): one row per command code, in code order.
//    function               command                    form
#define XPON_MULVLAN_COMMANDS(X)                                   \
    X(igmp_add_mulvlan,      IGMP_CMD_ADD_MULVLAN,      SET_I)     \
    X(igmp_del_mulvlan,      IGMP_CMD_DEL_MULVLAN,      SET_I)     \
    X(igmpONU_ClearMulVLan,  IGMP_CMD_CLEAR_MULVLAN,    SET_0)     \
    X(igmp_get_mulvlan_cnt,  IGMP_CMD_MULVLAN_CNT,      GET_0)     \
    X(igmp_get_mulvlan_id,   IGMP_CMD_GET_MULVLAN,      GET_I)     \
    X(igmp_set_mulvlan_flag, IGMP_CMD_SET_MULVLAN_FLAG, SET_IV)    \
    X(igmp_get_mulvlan_flag, IGMP_CMD_GET_MULVLAN_FLAG, GET_I)
XPON_FAMILY(XPON_MULVLAN_COMMANDS, IGMP_CMD_ADD_MULVLAN, IGMP_CMD_GET_MULVLAN_FLAG)
#undef XPON_MULVLAN_COMMANDS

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
