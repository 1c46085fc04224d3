// SPDX-License-Identifier: MIT
// Scalar attributes of the ONU management facade: thin adapters over the
// per-port functions that narrow the port and the value to the attribute's
// width and deliver most values through an out-parameter of that width.
#include "xpon_igmp.h"
#include "channel/request_forms.h"

namespace {

using set_fn = int (*)(int port, int value);
using get_fn = int (*)(int port);

// Each attribute function below is one line over one of these, which the
// compiler folds into it: the call of the per-port function stays the only
// work, a tail call where the attribute returns its result.
//
// set_at<W>: the port's low 16 bits and the value at width W (int: whole);
// the per-port setter's result, 0 or -1.
template <class W> [[gnu::always_inline]] inline int set_at(set_fn calls, int port, int value)
{
    return calls(low_bits<uint16_t>(port), low_bits<W>(value));
}

// get_at: the port's low 16 bits; the 32-bit value, 0 when unreadable.
[[gnu::always_inline]] inline int get_at(get_fn calls, int port) { return calls(low_bits<uint16_t>(port)); }

// out_at<P>: the port at width P (uint16_t; int for the subscriber monitor
// counters, which pass it whole); the value into an out-parameter of its own
// width, nothing beside it touched; always 0.
template <class P, class W> [[gnu::always_inline]] inline int out_at(get_fn calls, int port, W* out)
{
    *out = low_bits<W>(calls(low_bits<P>(port)));
    return 0;
}

} // namespace

extern "C" {

XPON_IGMP_API int igmpONUSetVer(int port, int value) { return set_at<uint8_t>(igmp_set_ver, port, value); }
XPON_IGMP_API int igmpONUSetFunc(int port, int value) { return set_at<uint8_t>(igmp_set_func, port, value); }
XPON_IGMP_API int igmpONUSetFastLeave(int port, int value) { return set_at<uint8_t>(igmp_set_fastleave, port, value); }
XPON_IGMP_API int igmpONUSetUpstreamTCI(int port, int value) { return set_at<uint16_t>(igmp_set_up_tci, port, value); }
XPON_IGMP_API int igmpONUSetTagCtrl(int port, int value) { return set_at<uint8_t>(igmp_set_up_tagctrl, port, value); }
XPON_IGMP_API int igmpONUSetMaxRate(int port, int value) { return set_at<uint8_t>(igmp_set_maxrate, port, value); }
XPON_IGMP_API int igmpONUSetRobustness(int port, int value) { return set_at<uint8_t>(igmp_set_robust, port, value); }
XPON_IGMP_API int igmpONUSetQueryInterval(int port, int value)
{
    return set_at<int>(igmp_set_query_interval, port, value);
}
XPON_IGMP_API int igmpONUSetQueryMaxRespTime(int port, int value)
{
    return set_at<int>(igmp_set_query_maxresp, port, value);
}
XPON_IGMP_API int igmpONUSetLastQueryInterval(int port, int value)
{
    return set_at<int>(igmp_set_last_interval, port, value);
}
XPON_IGMP_API int igmpONUSetUnauthorized(int port, int value)
{
    return set_at<uint8_t>(igmp_set_unauthor, port, value);
}
XPON_IGMP_API int igmpONUSetMaxPlayNum(int port, int value)
{
    return set_at<uint16_t>(igmp_set_max_playgroup, port, value);
}
XPON_IGMP_API int igmpONUSetMaxBW(int port, int value) { return set_at<int>(igmp_set_max_bw, port, value); }
XPON_IGMP_API int igmpONUSetMaxEnforcement(int port, int value) { return set_at<uint8_t>(igmp_set_bwe, port, value); }
XPON_IGMP_API int igmpONUGetVer(int port) { return get_at(igmp_get_ver, port); }
XPON_IGMP_API int igmpONUGetFunc(int port) { return get_at(igmp_get_func, port); }
XPON_IGMP_API int igmpONUGetFastLeave(int port) { return get_at(igmp_get_fastleave, port); }
XPON_IGMP_API int igmpONUGetUpstreamTCI(int port) { return get_at(igmp_get_up_tci, port); }
XPON_IGMP_API int igmpONUGetTagCtrl(int port) { return get_at(igmp_get_up_tagctrl, port); }
XPON_IGMP_API int igmpONUGetMaxRate(int port, uint32_t* out) { return out_at<uint16_t>(igmp_get_maxrate, port, out); }
XPON_IGMP_API int igmpONUGetRobustness(int port, uint8_t* out) { return out_at<uint16_t>(igmp_get_robust, port, out); }
XPON_IGMP_API int igmpONUGetQueryInterval(int port, uint32_t* out)
{
    return out_at<uint16_t>(igmp_get_query_interval, port, out);
}
XPON_IGMP_API int igmpONUGetQueryMaxRespTime(int port, uint32_t* out)
{
    return out_at<uint16_t>(igmp_get_query_maxresp, port, out);
}
XPON_IGMP_API int igmpONUGetLastQueryInterval(int port, uint32_t* out)
{
    return out_at<uint16_t>(igmp_get_last_interval, port, out);
}
XPON_IGMP_API int igmpONUGetUnauthorized(int port, uint8_t* out)
{
    return out_at<uint16_t>(igmp_get_unauthor, port, out);
}
XPON_IGMP_API int igmpONUGetMaxPlayNum(int port, uint16_t* out)
{
    return out_at<uint16_t>(igmp_get_max_playgroup, port, out);
}
XPON_IGMP_API int igmpONUGetMaxBW(int port, uint32_t* out) { return out_at<uint16_t>(igmp_get_max_bw, port, out); }
XPON_IGMP_API int igmpONUGetBWEnforcement(int port, uint8_t* out) { return out_at<uint16_t>(igmp_get_bwe, port, out); }
XPON_IGMP_API int igmpOnuGetCurrMultiBW(int port, uint32_t* out)
{
    return out_at<int>(igmp_get_counter_curr_mcast_bw, port, out);
}
XPON_IGMP_API int igmpOnuGetJoinMessCounter(int port, uint32_t* out)
{
    return out_at<int>(igmp_get_counter_join_msg, port, out);
}
XPON_IGMP_API int igmpOnuGetBWExceCounter(int port, uint32_t* out)
{
    return out_at<int>(igmp_get_counter_bw_exceeded, port, out);
}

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
