// SPDX-License-Identifier: MIT
// System-wide settings: the host's switch of the group-number pair, and the
// functions built on other requests.  The requests themselves (index 0) are
// rows of the command table (channel/commands.cpp).
#include "xpon_igmp.h"
#include "channel/request_forms.h"
#include "igmp_proto.h"

// The host program defines the switch.  A weak reference lets a host without
// it load the library all the same; its address is then null and the switch
// counts as 0.
extern "C" __attribute__((weak)) int QXSUPPORT_IGMP_SET_GROUP_VAL;

// Read afresh at every call, never written.
bool request_gate_open()
{
    const volatile int* gate = &QXSUPPORT_IGMP_SET_GROUP_VAL;
    return gate != nullptr && *gate != 0;
}

extern "C" {

// Fast leave for the user ports 1 to 4 at once: all four requests are made
// whatever each gives, and the result is 0.
XPON_IGMP_API int igmp_set_fastleave_ctc(int value)
{
    for (int port = 1; port <= 4; port++)
        igmp_set_fastleave(port, value);
    return 0;
}

XPON_IGMP_API int igmp_get_fastleave_ctc(void) { return igmp_get_fastleave(1); }

// A fixed ability word; the module is not asked.
XPON_IGMP_API int igmp_get_fastleave_ability(void) { return 0x3F; }

XPON_IGMP_API int igmp_set_epon_mode(void) { return igmp_set_xpon_mode(IGMP_XPON_MODE_EPON); }

XPON_IGMP_API int igmpONUSetGponMode(void) { return igmp_set_xpon_mode(IGMP_XPON_MODE_GPON); }

} // extern "C"
