// SPDX-License-Identifier: MIT
// Scalar attributes of the ONU management facade: thin adapters over the
// per-port functions that narrow the port and the value to the attribute's
// width and deliver most values through an out-parameter of that width.
#include "xpon_igmp.h"
#include "channel/request_forms.h"

// Forms: SET (port, value) passes the port's low 16 bits and the value at
// its width (int: whole), and returns the result: 0, or -1 on failure.  GET
// (port) returns the 32-bit value, 0 when unreadable.  OUT (port, out) writes
// the value into an out-parameter of its width and returns 0; OUT_WHOLE does
// the same with the port passed on whole (the subscriber monitor counters).
//   function                        calls                            form       width
#define XPON_ONU_SCALARS(X)                                                                \
    X(igmpONUSetVer,                  igmp_set_ver,                    SET,       uint8_t)  \
    X(igmpONUSetFunc,                 igmp_set_func,                   SET,       uint8_t)  \
    X(igmpONUSetFastLeave,            igmp_set_fastleave,              SET,       uint8_t)  \
    X(igmpONUSetUpstreamTCI,          igmp_set_up_tci,                 SET,       uint16_t) \
    X(igmpONUSetTagCtrl,              igmp_set_up_tagctrl,             SET,       uint8_t)  \
    X(igmpONUSetMaxRate,              igmp_set_maxrate,                SET,       uint8_t)  \
    X(igmpONUSetRobustness,           igmp_set_robust,                 SET,       uint8_t)  \
    X(igmpONUSetQueryInterval,        igmp_set_query_interval,         SET,       int)      \
    X(igmpONUSetQueryMaxRespTime,     igmp_set_query_maxresp,          SET,       int)      \
    X(igmpONUSetLastQueryInterval,    igmp_set_last_interval,          SET,       int)      \
    X(igmpONUSetUnauthorized,         igmp_set_unauthor,               SET,       uint8_t)  \
    X(igmpONUSetMaxPlayNum,           igmp_set_max_playgroup,          SET,       uint16_t) \
    X(igmpONUSetMaxBW,                igmp_set_max_bw,                 SET,       int)      \
    X(igmpONUSetMaxEnforcement,       igmp_set_bwe,                    SET,       uint8_t)  \
    X(igmpONUGetVer,                  igmp_get_ver,                    GET,       int)      \
    X(igmpONUGetFunc,                 igmp_get_func,                   GET,       int)      \
    X(igmpONUGetFastLeave,            igmp_get_fastleave,              GET,       int)      \
    X(igmpONUGetUpstreamTCI,          igmp_get_up_tci,                 GET,       int)      \
    X(igmpONUGetTagCtrl,              igmp_get_up_tagctrl,             GET,       int)      \
    X(igmpONUGetMaxRate,              igmp_get_maxrate,                OUT,       uint32_t) \
    X(igmpONUGetRobustness,           igmp_get_robust,                 OUT,       uint8_t)  \
    X(igmpONUGetQueryInterval,        igmp_get_query_interval,         OUT,       uint32_t) \
    X(igmpONUGetQueryMaxRespTime,     igmp_get_query_maxresp,          OUT,       uint32_t) \
    X(igmpONUGetLastQueryInterval,    igmp_get_last_interval,          OUT,       uint32_t) \
    X(igmpONUGetUnauthorized,         igmp_get_unauthor,               OUT,       uint8_t)  \
    X(igmpONUGetMaxPlayNum,           igmp_get_max_playgroup,          OUT,       uint16_t) \
    X(igmpONUGetMaxBW,                igmp_get_max_bw,                 OUT,       uint32_t) \
    X(igmpONUGetBWEnforcement,        igmp_get_bwe,                    OUT,       uint8_t)  \
    X(igmpOnuGetCurrMultiBW,          igmp_get_counter_curr_mcast_bw,  OUT_WHOLE, uint32_t) \
    X(igmpOnuGetJoinMessCounter,      igmp_get_counter_join_msg,       OUT_WHOLE, uint32_t) \
    X(igmpOnuGetBWExceCounter,        igmp_get_counter_bw_exceeded,    OUT_WHOLE, uint32_t)

#define XPON_ONU_SET(name, calls, width)                                                  \
    XPON_IGMP_API int name(int port, int value)                                           \
    {                                                                                     \
        return calls(low_bits<uint16_t>(port), low_bits<width>(value));                   \
    }
#define XPON_ONU_GET(name, calls, width) \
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
#define XPON_ONU_SCALAR(name, calls, form, width) XPON_ONU_##form(name, calls, width)

extern "C" {

XPON_ONU_SCALARS(XPON_ONU_SCALAR)
#undef XPON_ONU_SCALARS
#undef XPON_ONU_SCALAR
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
