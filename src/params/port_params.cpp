// SPDX-License-Identifier: MIT
// Per-port parameters and counters: one request each, index = the port.
#include <string.h>

#include "xpon_igmp.h"
#include "channel/request_forms.h"
#include "igmp_proto.h"

// The per-port parameters and counters (index = the port): one row per command
// code, in code order.
//    function                          command                      form
#define XPON_PORT_COMMANDS(X)                                                    \
    X(igmp_get_ver,                     IGMP_CMD_GET_VER,            GET_I)      \
    X(igmp_set_ver,                     IGMP_CMD_SET_VER,            SET_IV)     \
    X(igmp_get_func,                    IGMP_CMD_GET_FUNC,           GET_I)      \
    X(igmp_set_func,                    IGMP_CMD_SET_FUNC,           SET_IV)     \
    X(igmp_get_fastleave,               IGMP_CMD_GET_FASTLEAVE,      GET_I)      \
    X(igmp_set_fastleave,               IGMP_CMD_SET_FASTLEAVE,      SET_IV)     \
    X(igmp_get_up_tci,                  IGMP_CMD_GET_UP_TCI,         GET_I)      \
    X(igmp_set_up_tci,                  IGMP_CMD_SET_UP_TCI,         SET_IV)     \
    X(igmp_get_up_tagctrl,              IGMP_CMD_GET_UP_TAGCTRL,     GET_I)      \
    X(igmp_set_up_tagctrl,              IGMP_CMD_SET_UP_TAGCTRL,     SET_IV)     \
    X(igmp_get_down_tci,                IGMP_CMD_GET_DOWN_TCI,       GET_I)      \
    X(igmp_set_down_tci,                IGMP_CMD_SET_DOWN_TCI,       SET_IV)     \
    X(igmp_get_down_tagctrl,            IGMP_CMD_GET_DOWN_TAGCTRL,   GET_I)      \
    X(igmp_set_down_tagctrl,            IGMP_CMD_SET_DOWN_TAGCTRL,   SET_IV)     \
    X(igmp_get_maxrate,                 IGMP_CMD_GET_MAXRATE,        GET_I)      \
    X(igmp_set_maxrate,                 IGMP_CMD_SET_MAXRATE,        SET_IV)     \
    X(igmp_get_robust,                  IGMP_CMD_GET_ROBUST,         GET_I)      \
    X(igmp_set_robust,                  IGMP_CMD_SET_ROBUST,         SET_IV)     \
    X(igmp_get_unauthor,                IGMP_CMD_GET_UNAUTHOR,       GET_I)      \
    X(igmp_set_unauthor,                IGMP_CMD_SET_UNAUTHOR,       SET_IV)     \
    X(igmp_get_query_ip,                IGMP_CMD_GET_QUERY_IP,       OWN)        \
    X(igmp_set_query_ip,                IGMP_CMD_SET_QUERY_IP,       SET_IW)     \
    X(igmp_get_query_interval,          IGMP_CMD_GET_QUERY_INTERVAL, GET_I)      \
    X(igmp_set_query_interval,          IGMP_CMD_SET_QUERY_INTERVAL, SET_IV)     \
    X(igmp_get_last_interval,           IGMP_CMD_GET_LAST_INTERVAL,  GET_I)      \
    X(igmp_set_last_interval,           IGMP_CMD_SET_LAST_INTERVAL,  SET_IV)     \
    X(igmp_get_query_maxresp,           IGMP_CMD_GET_QUERY_MAXRESP,  GET_I)      \
    X(igmp_set_query_maxresp,           IGMP_CMD_SET_QUERY_MAXRESP,  SET_IV)     \
    X(igmp_get_max_playgroup,           IGMP_CMD_GET_MAX_PLAYGROUP,  GET_I)      \
    X(igmp_set_max_playgroup,           IGMP_CMD_SET_MAX_PLAYGROUP,  SET_IV)     \
    X(igmp_get_tagstrip,                IGMP_CMD_GET_TAGSTRIP,       GET_I)      \
    X(igmp_set_tagstrip,                IGMP_CMD_SET_TAGSTRIP,       SET_IV)     \
    X(igmp_get_port_flag,               IGMP_CMD_GET_PORT_FLAG,      GET_I)      \
    X(igmp_set_port_flag,               IGMP_CMD_SET_PORT_FLAG,      SET_IV)     \
    X(igmp_get_max_bw,                  IGMP_CMD_GET_MAX_BW,         GET_I)      \
    X(igmp_set_max_bw,                  IGMP_CMD_SET_MAX_BW,         SET_IV)     \
    X(igmp_get_bwe,                     IGMP_CMD_GET_BWE,            GET_I)      \
    X(igmp_set_bwe,                     IGMP_CMD_SET_BWE,            SET_IV8)    \
    X(igmp_get_counter_curr_mcast_bw,   IGMP_CMD_GET_CURR_MCAST_BW,  GET_I)      \
    X(igmp_get_counter_join_msg,        IGMP_CMD_GET_JOIN_MSG,       GET_I)      \
    X(igmp_get_counter_bw_exceeded,     IGMP_CMD_GET_BW_EXCEEDED,    GET_I)      \
    X(igmp_get_user_subscribe_cnt,      IGMP_CMD_GET_SUBSCRIBE_CNT,  GET_I)      \
    X(igmp_get_user_subscribe_by_index, IGMP_CMD_GET_SUBSCRIBE,      OWN)
// The table is passed by name and expanded four times: to test the order of the codes, to test
// that the range is complete, to check each row against the list, and to define the functions. A
// row that is missing, repeated or out of order therefore stops the build instead of sending a
// wrong code. The form decides what reaches the module: SET_IV passes the value whole, while
// igmp_set_bwe, as SET_IV8, sends 0x101 as 1. OWN rows are checked too but expand to no function,
// so both of them need the hand-written bodies below.
XPON_FAMILY(XPON_PORT_COMMANDS, IGMP_CMD_GET_VER, IGMP_CMD_GET_SUBSCRIBE)
#undef XPON_PORT_COMMANDS

extern "C" {

// The module writes the query address into the caller's word.
XPON_IGMP_API int igmp_get_query_ip(int port, uint32_t* addr)
{
    // The address takes the value word of the request, so the return value is only a status,
    // unlike the GET_I rows, whose result is the value itself. The word is not cleared beforehand,
    // so callers should rely on it only after a result of 0.
    return send_block(IGMP_CMD_GET_QUERY_IP, port, addr);
}

// A subscription with an empty address (zero first byte) counts as absent;
// the outputs are written only when both addresses are present.
XPON_IGMP_API int igmp_get_user_subscribe_by_index(int port, int position, void* addr_1, void* addr_2)
{
    igmp_subscriber sub;
    // Bytes that the module leaves unfilled then read as zero, and the test for an empty address
    // below does not mistake old stack contents for a subscription.
    memset(&sub, 0, sizeof sub);
    // The index word already carries the port, so the position travels inside the block. Its field
    // has 16 bits: 65536 would ask for position 0, and -1 for 65535.
    sub.subscribe_index = low_bits<uint16_t>(position);
    if (send_block(IGMP_CMD_GET_SUBSCRIBE, port, &sub) < 0)
        return -1;
    // This gives the same -1 as a failed request, so a caller cannot tell an absent subscription
    // from an error. One empty address is enough to reject the pair.
    if (sub.subscribe_addr_1[0] == 0 || sub.subscribe_addr_2[0] == 0)
        return -1;
    // Both outputs are untyped, and each must have room for 16 bytes; the addresses are copied
    // raw, with no terminator added.
    memcpy(addr_1, sub.subscribe_addr_1, sizeof sub.subscribe_addr_1);
    memcpy(addr_2, sub.subscribe_addr_2, sizeof sub.subscribe_addr_2);
    return 0;
}

} // extern "C"
