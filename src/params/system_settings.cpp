// SPDX-License-Identifier: MIT
// System-wide settings: one request each with index 0, the group-number pair
// behind the host's switch, and the functions built on other requests.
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

// The system-wide settings (index = 0; the group-number pair gated): one row
// per command code, in code order.
//    function                      command                       form
#define XPON_SYSTEM_COMMANDS(X)                                                   \
    X(igmp_get_igmp_flag,           IGMP_CMD_GET_IGMP_FLAG,       GET_0)          \
    X(igmp_set_igmp_flag,           IGMP_CMD_SET_IGMP_FLAG,       SET_V)          \
    X(igmp_get_xpon_mode,           IGMP_CMD_GET_XPON_MODE,       GET_0)          \
    X(igmp_set_xpon_mode,           IGMP_CMD_SET_XPON_MODE,       SET_V)          \
    X(igmp_get_onu_type,            IGMP_CMD_GET_ONU_TYPE,        GET_0)          \
    X(igmp_set_xpon_debug,          IGMP_CMD_SET_XPON_DEBUG,      SET_V)          \
    X(igmp_clear_hw_entry,          IGMP_CMD_CLEAR_HW_ENTRY,      SET_0)          \
    X(igmp_clear_hw_drop_entry,     IGMP_CMD_CLEAR_HW_DROP_ENTRY, SET_V)          \
    X(igmp_set_xpon_ds_bw_ctrl,     IGMP_CMD_SET_DS_BW_CTRL,      SET_V)          \
    X(igmp_get_xpon_groupNum,       IGMP_CMD_GET_GROUP_NUM,       GATED_GET_0)    \
    X(igmp_set_xpon_groupNum,       IGMP_CMD_SET_GROUP_NUM,       GATED_SET_V)    \
    X(igmp_set_care_ver_dy_stalist, IGMP_CMD_SET_CARE_VER,        SET_V)
XPON_FAMILY(XPON_SYSTEM_COMMANDS, IGMP_CMD_GET_IGMP_FLAG, IGMP_CMD_SET_CARE_VER)
#undef XPON_SYSTEM_COMMANDS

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
