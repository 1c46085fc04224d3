// SPDX-License-Identifier: MIT
// Per-port parameters and counters: one request each, index = the port.
#include <string.h>

#include "xpon_igmp.h"
#include "channel/request_forms.h"
#include "igmp_proto.h"

namespace {

// The value word of a setter: a width of 32 sends the caller's value whole,
// a narrower one keeps its low bits by value.
template <int Width> constexpr intptr_t word(int value)
{
    static_assert(Width == 8 || Width == 32);
    if constexpr (Width == 8)
        return static_cast<uint8_t>(value);
    else
        return value;
}

} // namespace

// code  function                              kind    width
#define IGMP_PORT_FUNCTIONS(X)                                  \
    X(1001, igmp_get_ver,                        get,    32)    \
    X(1002, igmp_set_ver,                        set,    32)    \
    X(1003, igmp_get_func,                       get,    32)    \
    X(1004, igmp_set_func,                       set,    32)    \
    X(1005, igmp_get_fastleave,                  get,    32)    \
    X(1006, igmp_set_fastleave,                  set,    32)    \
    X(1007, igmp_get_up_tci,                     get,    32)    \
    X(1008, igmp_set_up_tci,                     set,    32)    \
    X(1009, igmp_get_up_tagctrl,                 get,    32)    \
    X(1010, igmp_set_up_tagctrl,                 set,    32)    \
    X(1011, igmp_get_down_tci,                   get,    32)    \
    X(1012, igmp_set_down_tci,                   set,    32)    \
    X(1013, igmp_get_down_tagctrl,               get,    32)    \
    X(1014, igmp_set_down_tagctrl,               set,    32)    \
    X(1015, igmp_get_maxrate,                    get,    32)    \
    X(1016, igmp_set_maxrate,                    set,    32)    \
    X(1017, igmp_get_robust,                     get,    32)    \
    X(1018, igmp_set_robust,                     set,    32)    \
    X(1019, igmp_get_unauthor,                   get,    32)    \
    X(1020, igmp_set_unauthor,                   set,    32)    \
    X(1021, igmp_get_query_ip,                   getbuf, 32)    \
    X(1022, igmp_set_query_ip,                   setword,32)    \
    X(1023, igmp_get_query_interval,             get,    32)    \
    X(1024, igmp_set_query_interval,             set,    32)    \
    X(1025, igmp_get_last_interval,              get,    32)    \
    X(1026, igmp_set_last_interval,              set,    32)    \
    X(1027, igmp_get_query_maxresp,              get,    32)    \
    X(1028, igmp_set_query_maxresp,              set,    32)    \
    X(1029, igmp_get_max_playgroup,              get,    32)    \
    X(1030, igmp_set_max_playgroup,              set,    32)    \
    X(1031, igmp_get_tagstrip,                   get,    32)    \
    X(1032, igmp_set_tagstrip,                   set,    32)    \
    X(1033, igmp_get_port_flag,                  get,    32)    \
    X(1034, igmp_set_port_flag,                  set,    32)    \
    X(1035, igmp_get_max_bw,                     get,    32)    \
    X(1036, igmp_set_max_bw,                     set,    32)    \
    X(1037, igmp_get_bwe,                        get,    32)    \
    X(1038, igmp_set_bwe,                        set,     8)    \
    X(1039, igmp_get_counter_curr_mcast_bw,      get,    32)    \
    X(1040, igmp_get_counter_join_msg,           get,    32)    \
    X(1041, igmp_get_counter_bw_exceeded,        get,    32)    \
    X(1042, igmp_get_user_subscribe_cnt,         get,    32)    \
    X(1043, igmp_get_user_subscribe_by_index,    block,  16)

// One body per kind.  get: the value, 0 when unreadable.  set: 0 or -1.
// getbuf: the module fills the caller's 4-byte buffer; 0 or -1.
// setword: the 32-bit word itself is the value.  block: written out below.
#define IGMP_PORT_get(code, name, width) XPON_GET_I(name, code)
#define IGMP_PORT_set(code, name, width) \
    XPON_IGMP_API int name(int port, int value) { return igmp_set_val(code, port, word<width>(value)); }
#define IGMP_PORT_getbuf(code, name, width) \
    XPON_IGMP_API int name(int port, uint32_t* addr) { return igmp_set_val(code, port, reinterpret_cast<intptr_t>(addr)); }
#define IGMP_PORT_setword(code, name, width) XPON_SET_IW(name, code)
#define IGMP_PORT_block(code, name, width)
#define IGMP_PORT_FUNCTION(code, name, kind, width) IGMP_PORT_##kind(code, name, width)

// The table lists every code from 1001 to 1043 once, in order.
#define IGMP_PORT_CODE(code, name, kind, width) code,
constexpr int igmp_port_codes[] = {IGMP_PORT_FUNCTIONS(IGMP_PORT_CODE)};
static_assert(sizeof igmp_port_codes / sizeof igmp_port_codes[0] == 43);
static_assert(codes_run_from(igmp_port_codes, IGMP_CMD_GET_VER) && igmp_port_codes[42] == IGMP_CMD_GET_SUBSCRIBE);

extern "C" {

IGMP_PORT_FUNCTIONS(IGMP_PORT_FUNCTION)

// A subscription with an empty address (zero first byte) counts as absent;
// the outputs are written only when both addresses are present.
XPON_IGMP_API int igmp_get_user_subscribe_by_index(int port, int position, void* addr_1, void* addr_2)
{
    igmp_subscriber sub;
    memset(&sub, 0, sizeof sub);
    sub.subscribe_index = static_cast<uint16_t>(position);
    if (igmp_set_val(IGMP_CMD_GET_SUBSCRIBE, port, reinterpret_cast<intptr_t>(&sub)) < 0)
        return -1;
    if (sub.subscribe_addr_1[0] == 0 || sub.subscribe_addr_2[0] == 0)
        return -1;
    memcpy(addr_1, sub.subscribe_addr_1, sizeof sub.subscribe_addr_1);
    memcpy(addr_2, sub.subscribe_addr_2, sizeof sub.subscribe_addr_2);
    return 0;
}

} // extern "C"
