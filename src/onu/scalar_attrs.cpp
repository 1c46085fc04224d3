// SPDX-License-Identifier: MIT
// Scalar attributes of the ONU management facade: thin adapters over the
// per-port functions that narrow the port and the value to the attribute's
// width and deliver most values through an out-parameter of that width.
#include "xpon_igmp.h"
#include "channel/request_forms.h"

// The forms, each (function, the per-port function it calls[, width]):
// SET (port, value) passes the port's low 16 bits and the value at its width
// (int: whole), and returns the result: 0, or -1 on failure.  GET (port)
// returns the 32-bit value, 0 when unreadable.  OUT (port, out) writes the
// value into an out-parameter of its width and returns 0; OUT_WHOLE does the
// same with the port passed on whole (the subscriber monitor counters).
#define XPON_ONU_SET(name, calls, width)                                                  \
    XPON_IGMP_API int name(int port, int value)                                           \
    {                                                                                     \
        return calls(low_bits<uint16_t>(port), low_bits<width>(value));                   \
    }
#define XPON_ONU_GET(name, calls) \
    XPON_IGMP_API int name(int port) { return calls(low_bits<uint16_t>(port)); }
// The store has the out-parameter's own width; nothing beside it is touched.
#define XPON_ONU_OUT_PORT(name, calls, width, port_width)                                 \
    XPON_IGMP_API int name(int port, width* out)                                          \
    {                                                                                     \
        *out = low_bits<width>(calls(low_bits<port_width>(port)));                        \
        return 0;                                                                         \
    }
#define XPON_ONU_OUT(name, calls, width) XPON_ONU_OUT_PORT(name, calls, width, uint16_t)
#define XPON_ONU_OUT_WHOLE(name, calls, width) XPON_ONU_OUT_PORT(name, calls, width, int)

extern "C" {

//     function                               calls                            width
XPON_ONU_SET(igmpONUSetVer,                   igmp_set_ver,                    uint8_t)
XPON_ONU_SET(igmpONUSetFunc,                  igmp_set_func,                   uint8_t)
XPON_ONU_SET(igmpONUSetFastLeave,             igmp_set_fastleave,              uint8_t)
XPON_ONU_SET(igmpONUSetUpstreamTCI,           igmp_set_up_tci,                 uint16_t)
XPON_ONU_SET(igmpONUSetTagCtrl,               igmp_set_up_tagctrl,             uint8_t)
XPON_ONU_SET(igmpONUSetMaxRate,               igmp_set_maxrate,                uint8_t)
XPON_ONU_SET(igmpONUSetRobustness,            igmp_set_robust,                 uint8_t)
XPON_ONU_SET(igmpONUSetQueryInterval,         igmp_set_query_interval,         int)
XPON_ONU_SET(igmpONUSetQueryMaxRespTime,      igmp_set_query_maxresp,          int)
XPON_ONU_SET(igmpONUSetLastQueryInterval,     igmp_set_last_interval,          int)
XPON_ONU_SET(igmpONUSetUnauthorized,          igmp_set_unauthor,               uint8_t)
XPON_ONU_SET(igmpONUSetMaxPlayNum,            igmp_set_max_playgroup,          uint16_t)
XPON_ONU_SET(igmpONUSetMaxBW,                 igmp_set_max_bw,                 int)
XPON_ONU_SET(igmpONUSetMaxEnforcement,        igmp_set_bwe,                    uint8_t)
XPON_ONU_GET(igmpONUGetVer,                   igmp_get_ver)
XPON_ONU_GET(igmpONUGetFunc,                  igmp_get_func)
XPON_ONU_GET(igmpONUGetFastLeave,             igmp_get_fastleave)
XPON_ONU_GET(igmpONUGetUpstreamTCI,           igmp_get_up_tci)
XPON_ONU_GET(igmpONUGetTagCtrl,               igmp_get_up_tagctrl)
XPON_ONU_OUT(igmpONUGetMaxRate,               igmp_get_maxrate,                uint32_t)
XPON_ONU_OUT(igmpONUGetRobustness,            igmp_get_robust,                 uint8_t)
XPON_ONU_OUT(igmpONUGetQueryInterval,         igmp_get_query_interval,         uint32_t)
XPON_ONU_OUT(igmpONUGetQueryMaxRespTime,      igmp_get_query_maxresp,          uint32_t)
XPON_ONU_OUT(igmpONUGetLastQueryInterval,     igmp_get_last_interval,          uint32_t)
XPON_ONU_OUT(igmpONUGetUnauthorized,          igmp_get_unauthor,               uint8_t)
XPON_ONU_OUT(igmpONUGetMaxPlayNum,            igmp_get_max_playgroup,          uint16_t)
XPON_ONU_OUT(igmpONUGetMaxBW,                 igmp_get_max_bw,                 uint32_t)
XPON_ONU_OUT(igmpONUGetBWEnforcement,         igmp_get_bwe,                    uint8_t)
XPON_ONU_OUT_WHOLE(igmpOnuGetCurrMultiBW,     igmp_get_counter_curr_mcast_bw,  uint32_t)
XPON_ONU_OUT_WHOLE(igmpOnuGetJoinMessCounter, igmp_get_counter_join_msg,       uint32_t)
XPON_ONU_OUT_WHOLE(igmpOnuGetBWExceCounter,   igmp_get_counter_bw_exceeded,    uint32_t)
#undef XPON_ONU_OUT_WHOLE
#undef XPON_ONU_OUT
#undef XPON_ONU_OUT_PORT
#undef XPON_ONU_GET
#undef XPON_ONU_SET

XPON_IGMP_API int igmpONUClearMaxRate(int port) { return igmp_set_maxrate(low_bits<uint16_t>(port), 0); }

XPON_IGMP_API int igmpONUSetQueryIp(int port, uint32_t addr)
{
    return igmp_set_query_ip(low_bits<uint16_t>(port), addr);
}

// The module writes the querier address into *addr; 0 or -1.
XPON_IGMP_API int igmpONUGetQueryIp(int port, uint32_t* addr)
{
    return igmp_get_query_ip(low_bits<uint16_t>(port), addr);
}

// Two separate requests, TCI first; another caller may see the new TCI with
// the old tag control in between.  Both results are dropped.
XPON_IGMP_API int igmpONUGetDownTCIType(int port, uint8_t* tagctrl, uint16_t* tci)
{
    int p = low_bits<uint16_t>(port);
    *tci = low_bits<uint16_t>(igmp_get_down_tci(p));
    *tagctrl = low_bits<uint8_t>(igmp_get_down_tagctrl(p));
    return 0;
}

XPON_IGMP_API int igmpONUSetDownTCIType(int port, int tagctrl, int tci)
{
    int p = low_bits<uint16_t>(port);
    igmp_set_down_tci(p, low_bits<uint16_t>(tci));
    igmp_set_down_tagctrl(p, low_bits<uint8_t>(tagctrl));
    return 0;
}

} // extern "C"
