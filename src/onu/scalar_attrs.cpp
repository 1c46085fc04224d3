// SPDX-License-Identifier: MIT
// Scalar attributes of the ONU management facade: thin adapters over the
// per-port functions that narrow the port and the value to the attribute's
// width and deliver most values through an out-parameter of that width.
#include "xpon_igmp.h"

namespace {

// The port as the facade passes it on: its low 16 bits, zero-extended.
constexpr int port16(int port) { return static_cast<uint16_t>(port); }
// The port passed on whole (the subscriber monitor counters).
constexpr int whole(int port) { return port; }

// A value kept to the low bits of its attribute's width (by value);
// uint32_t stands for a value passed on whole.
template <class Width> constexpr int narrow(int value) { return static_cast<int>(static_cast<Width>(value)); }

} // namespace

// Setters (port, value): 0, or -1 on failure.
//   function                       calls                      value width
#define IGMP_ONU_SETTERS(X)                                                   \
    X(igmpONUSetVer,                igmp_set_ver,              uint8_t)       \
    X(igmpONUSetFunc,               igmp_set_func,             uint8_t)       \
    X(igmpONUSetFastLeave,          igmp_set_fastleave,        uint8_t)       \
    X(igmpONUSetUpstreamTCI,        igmp_set_up_tci,           uint16_t)      \
    X(igmpONUSetTagCtrl,            igmp_set_up_tagctrl,       uint8_t)       \
    X(igmpONUSetMaxRate,            igmp_set_maxrate,          uint8_t)       \
    X(igmpONUSetRobustness,         igmp_set_robust,           uint8_t)       \
    X(igmpONUSetQueryInterval,      igmp_set_query_interval,   uint32_t)      \
    X(igmpONUSetQueryMaxRespTime,   igmp_set_query_maxresp,    uint32_t)      \
    X(igmpONUSetLastQueryInterval,  igmp_set_last_interval,    uint32_t)      \
    X(igmpONUSetUnauthorized,       igmp_set_unauthor,         uint8_t)       \
    X(igmpONUSetMaxPlayNum,         igmp_set_max_playgroup,    uint16_t)      \
    X(igmpONUSetMaxBW,              igmp_set_max_bw,           uint32_t)      \
    X(igmpONUSetMaxEnforcement,     igmp_set_bwe,              uint8_t)

// Value-returning getters (port): the 32-bit value, 0 when unreadable.
//   function                       calls
#define IGMP_ONU_GETTERS(X)                                                   \
    X(igmpONUGetVer,                igmp_get_ver)                             \
    X(igmpONUGetFunc,               igmp_get_func)                            \
    X(igmpONUGetFastLeave,          igmp_get_fastleave)                       \
    X(igmpONUGetUpstreamTCI,        igmp_get_up_tci)                          \
    X(igmpONUGetTagCtrl,            igmp_get_up_tagctrl)

// Out-parameter getters (port, out): write the out-parameter, return 0.
//   function                       calls                           out       port
#define IGMP_ONU_OUT_GETTERS(X)                                                        \
    X(igmpONUGetMaxRate,            igmp_get_maxrate,               uint32_t, port16)  \
    X(igmpONUGetRobustness,         igmp_get_robust,                uint8_t,  port16)  \
    X(igmpONUGetQueryInterval,      igmp_get_query_interval,        uint32_t, port16)  \
    X(igmpONUGetQueryMaxRespTime,   igmp_get_query_maxresp,         uint32_t, port16)  \
    X(igmpONUGetLastQueryInterval,  igmp_get_last_interval,         uint32_t, port16)  \
    X(igmpONUGetUnauthorized,       igmp_get_unauthor,              uint8_t,  port16)  \
    X(igmpONUGetMaxPlayNum,         igmp_get_max_playgroup,         uint16_t, port16)  \
    X(igmpONUGetMaxBW,              igmp_get_max_bw,                uint32_t, port16)  \
    X(igmpONUGetBWEnforcement,      igmp_get_bwe,                   uint8_t,  port16)  \
    X(igmpOnuGetCurrMultiBW,        igmp_get_counter_curr_mcast_bw, uint32_t, whole)   \
    X(igmpOnuGetJoinMessCounter,    igmp_get_counter_join_msg,      uint32_t, whole)   \
    X(igmpOnuGetBWExceCounter,      igmp_get_counter_bw_exceeded,   uint32_t, whole)

#define IGMP_ONU_SETTER(name, calls, width) \
    XPON_IGMP_API int name(int port, int value) { return calls(port16(port), narrow<width>(value)); }
#define IGMP_ONU_GETTER(name, calls) \
    XPON_IGMP_API int name(int port) { return calls(port16(port)); }
// The store has the out-parameter's own width; nothing beside it is touched.
#define IGMP_ONU_OUT_GETTER(name, calls, width, port_arg) \
    XPON_IGMP_API int name(int port, width* out) { *out = static_cast<width>(calls(port_arg(port))); return 0; }

extern "C" {

IGMP_ONU_SETTERS(IGMP_ONU_SETTER)
IGMP_ONU_GETTERS(IGMP_ONU_GETTER)
IGMP_ONU_OUT_GETTERS(IGMP_ONU_OUT_GETTER)

XPON_IGMP_API int igmpONUClearMaxRate(int port) { return igmp_set_maxrate(port16(port), 0); }

XPON_IGMP_API int igmpONUSetQueryIp(int port, uint32_t addr) { return igmp_set_query_ip(port16(port), addr); }

// The module writes the querier address into *addr; 0 or -1.
XPON_IGMP_API int igmpONUGetQueryIp(int port, uint32_t* addr) { return igmp_get_query_ip(port16(port), addr); }

// Two separate requests, TCI first; another caller may see the new TCI with
// the old tag control in between.  Both results are dropped.
XPON_IGMP_API int igmpONUGetDownTCIType(int port, uint8_t* tagctrl, uint16_t* tci)
{
    int p = port16(port);
    *tci = static_cast<uint16_t>(igmp_get_down_tci(p));
    *tagctrl = static_cast<uint8_t>(igmp_get_down_tagctrl(p));
    return 0;
}

XPON_IGMP_API int igmpONUSetDownTCIType(int port, int tagctrl, int tci)
{
    int p = port16(port);
    igmp_set_down_tci(p, narrow<uint16_t>(tci));
    igmp_set_down_tagctrl(p, narrow<uint8_t>(tagctrl));
    return 0;
}

} // extern "C"
