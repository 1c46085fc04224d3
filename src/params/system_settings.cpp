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

namespace {

// Read afresh at every call, never written.
bool group_num_enabled()
{
    const volatile int* gate = &QXSUPPORT_IGMP_SET_GROUP_VAL;
    return gate != nullptr && *gate != 0;
}

} // namespace

// code  function                          kind
#define IGMP_SYSTEM_FUNCTIONS(X)                           \
    X(6001, igmp_get_igmp_flag,             get)           \
    X(6002, igmp_set_igmp_flag,             set)           \
    X(6003, igmp_get_xpon_mode,             get)           \
    X(6004, igmp_set_xpon_mode,             set)           \
    X(6005, igmp_get_onu_type,              get)           \
    X(6006, igmp_set_xpon_debug,            set)           \
    X(6007, igmp_clear_hw_entry,            clear)         \
    X(6008, igmp_clear_hw_drop_entry,       set)           \
    X(6009, igmp_set_xpon_ds_bw_ctrl,       set)           \
    X(6010, igmp_get_xpon_groupNum,         gated_get)     \
    X(6011, igmp_set_xpon_groupNum,         gated_set)     \
    X(6012, igmp_set_care_ver_dy_stalist,   set)

// get: the value, 0 when unreadable.  set: 0 or -1.  clear: no argument,
// sends 0.  gated: 0 without a request while the host's switch is 0.
#define IGMP_SYSTEM_get(code, name) XPON_GET_0(name, code)
#define IGMP_SYSTEM_set(code, name) XPON_SET_V(name, code)
#define IGMP_SYSTEM_clear(code, name) XPON_SET_0(name, code)
#define IGMP_SYSTEM_gated_get(code, name) \
    XPON_IGMP_API int name(void) { return group_num_enabled() ? igmp_get_val(code, 0) : 0; }
#define IGMP_SYSTEM_gated_set(code, name) \
    XPON_IGMP_API int name(int value) { return group_num_enabled() ? igmp_set_val(code, 0, value) : 0; }
#define IGMP_SYSTEM_FUNCTION(code, name, kind) IGMP_SYSTEM_##kind(code, name)

// The table lists every code from 6001 to 6012 once, in order.
#define IGMP_SYSTEM_CODE(code, name, kind) code,
constexpr int igmp_system_codes[] = {IGMP_SYSTEM_FUNCTIONS(IGMP_SYSTEM_CODE)};
static_assert(sizeof igmp_system_codes / sizeof igmp_system_codes[0] == 12);
static_assert(codes_run_from(igmp_system_codes, IGMP_CMD_GET_IGMP_FLAG) && igmp_system_codes[11] == IGMP_CMD_SET_CARE_VER);

extern "C" {

IGMP_SYSTEM_FUNCTIONS(IGMP_SYSTEM_FUNCTION)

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
