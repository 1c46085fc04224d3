// SPDX-License-Identifier: MIT
// Every command of the module, by code, with the exported function that
// sends it and the form of that function (request_forms.h).  The functions
// of one request are defined here, from their rows; those of form OWN are
// written out in their family's folder.
#include "xpon_igmp.h"
#include "channel/request_forms.h"
#include "igmp_proto.h"

//   function                          command                          form
#define XPON_COMMANDS(X)                                                             \
    /* per-port parameters and counters (index = the port) */                       \
    X(igmp_get_ver,                     IGMP_CMD_GET_VER,                GET_I)       \
    X(igmp_set_ver,                     IGMP_CMD_SET_VER,                SET_IV)      \
    X(igmp_get_func,                    IGMP_CMD_GET_FUNC,               GET_I)       \
    X(igmp_set_func,                    IGMP_CMD_SET_FUNC,               SET_IV)      \
    X(igmp_get_fastleave,               IGMP_CMD_GET_FASTLEAVE,          GET_I)       \
    X(igmp_set_fastleave,               IGMP_CMD_SET_FASTLEAVE,          SET_IV)      \
    X(igmp_get_up_tci,                  IGMP_CMD_GET_UP_TCI,             GET_I)       \
    X(igmp_set_up_tci,                  IGMP_CMD_SET_UP_TCI,             SET_IV)      \
    X(igmp_get_up_tagctrl,              IGMP_CMD_GET_UP_TAGCTRL,         GET_I)       \
    X(igmp_set_up_tagctrl,              IGMP_CMD_SET_UP_TAGCTRL,         SET_IV)      \
    X(igmp_get_down_tci,                IGMP_CMD_GET_DOWN_TCI,           GET_I)       \
    X(igmp_set_down_tci,                IGMP_CMD_SET_DOWN_TCI,           SET_IV)      \
    X(igmp_get_down_tagctrl,            IGMP_CMD_GET_DOWN_TAGCTRL,       GET_I)       \
    X(igmp_set_down_tagctrl,            IGMP_CMD_SET_DOWN_TAGCTRL,       SET_IV)      \
    X(igmp_get_maxrate,                 IGMP_CMD_GET_MAXRATE,            GET_I)       \
    X(igmp_set_maxrate,                 IGMP_CMD_SET_MAXRATE,            SET_IV)      \
    X(igmp_get_robust,                  IGMP_CMD_GET_ROBUST,             GET_I)       \
    X(igmp_set_robust,                  IGMP_CMD_SET_ROBUST,             SET_IV)      \
    X(igmp_get_unauthor,                IGMP_CMD_GET_UNAUTHOR,           GET_I)       \
    X(igmp_set_unauthor,                IGMP_CMD_SET_UNAUTHOR,           SET_IV)      \
    X(igmp_get_query_ip,                IGMP_CMD_GET_QUERY_IP,           OWN)         \
    X(igmp_set_query_ip,                IGMP_CMD_SET_QUERY_IP,           SET_IW)      \
    X(igmp_get_query_interval,          IGMP_CMD_GET_QUERY_INTERVAL,     GET_I)       \
    X(igmp_set_query_interval,          IGMP_CMD_SET_QUERY_INTERVAL,     SET_IV)      \
    X(igmp_get_last_interval,           IGMP_CMD_GET_LAST_INTERVAL,      GET_I)       \
    X(igmp_set_last_interval,           IGMP_CMD_SET_LAST_INTERVAL,      SET_IV)      \
    X(igmp_get_query_maxresp,           IGMP_CMD_GET_QUERY_MAXRESP,      GET_I)       \
    X(igmp_set_query_maxresp,           IGMP_CMD_SET_QUERY_MAXRESP,      SET_IV)      \
    X(igmp_get_max_playgroup,           IGMP_CMD_GET_MAX_PLAYGROUP,      GET_I)       \
    X(igmp_set_max_playgroup,           IGMP_CMD_SET_MAX_PLAYGROUP,      SET_IV)      \
    X(igmp_get_tagstrip,                IGMP_CMD_GET_TAGSTRIP,           GET_I)       \
    X(igmp_set_tagstrip,                IGMP_CMD_SET_TAGSTRIP,           SET_IV)      \
    X(igmp_get_port_flag,               IGMP_CMD_GET_PORT_FLAG,          GET_I)       \
    X(igmp_set_port_flag,               IGMP_CMD_SET_PORT_FLAG,          SET_IV)      \
    X(igmp_get_max_bw,                  IGMP_CMD_GET_MAX_BW,             GET_I)       \
    X(igmp_set_max_bw,                  IGMP_CMD_SET_MAX_BW,             SET_IV)      \
    X(igmp_get_bwe,                     IGMP_CMD_GET_BWE,                GET_I)       \
    X(igmp_set_bwe,                     IGMP_CMD_SET_BWE,                SET_IV8)     \
    X(igmp_get_counter_curr_mcast_bw,   IGMP_CMD_GET_CURR_MCAST_BW,      GET_I)       \
    X(igmp_get_counter_join_msg,        IGMP_CMD_GET_JOIN_MSG,           GET_I)       \
    X(igmp_get_counter_bw_exceeded,     IGMP_CMD_GET_BW_EXCEEDED,        GET_I)       \
    X(igmp_get_user_subscribe_cnt,      IGMP_CMD_GET_SUBSCRIBE_CNT,      GET_I)       \
    X(igmp_get_user_subscribe_by_index, IGMP_CMD_GET_SUBSCRIBE,          OWN)         \
    /* white lists (index = the port; delete sends the row key unchanged) */        \
    X(igmp_add_dyn_whitelist,           IGMP_CMD_ADD_DYN,                OWN)         \
    X(igmp_del_dyn_whitelist,           IGMP_CMD_DEL_DYN,                SET_IW)      \
    X(igmp_clear_dyn_whitelist,         IGMP_CMD_CLEAR_DYN,              SET_I)       \
    X(igmp_get_dyn_whitelist_cnt,       IGMP_CMD_DYN_CNT,                GET_I)       \
    X(igmp_get_dyn_whitelist,           IGMP_CMD_GET_DYN,                OWN)         \
    X(igmp_add_sta_whitelist,           IGMP_CMD_ADD_STA,                OWN)         \
    X(igmp_del_sta_whitelist,           IGMP_CMD_DEL_STA,                SET_IW)      \
    X(igmp_clear_sta_whitelist,         IGMP_CMD_CLEAR_STA,              SET_I)       \
    X(igmp_get_sta_whitelist_cnt,       IGMP_CMD_STA_CNT,                GET_I)       \
    X(igmp_get_sta_whitelist,           IGMP_CMD_GET_STA,                OWN)         \
    /* port VLAN table (index = the port) */                                       \
    X(igmp_add_portvlan,                IGMP_CMD_ADD_PORTVLAN,           SET_IV)      \
    X(igmp_del_portvlan,                IGMP_CMD_DEL_PORTVLAN,           SET_IV)      \
    X(igmp_clear_portvlan,              IGMP_CMD_CLEAR_PORTVLAN,         SET_I)       \
    X(igmp_get_portvlan_cnt,            IGMP_CMD_PORTVLAN_CNT,           GET_I)       \
    X(igmp_get_portvlan_id,             IGMP_CMD_GET_PORTVLAN,           OWN)         \
    X(igmp_set_portvlan_switchid,       IGMP_CMD_SET_PORTVLAN_SWITCH,    OWN)         \
    X(igmp_set_portvlan_flag,           IGMP_CMD_SET_PORTVLAN_FLAG,      SET_IV)      \
    X(igmp_ge_portvlan_flag,            IGMP_CMD_GET_PORTVLAN_FLAG,      GET_I)       \
    /* forwarding table (index = 0, or the position of an entry read) */           \
    X(igmp_add_fwdentry,                IGMP_CMD_ADD_FWD,                OWN)         \
    X(igmp_del_fwdentry,                IGMP_CMD_DEL_FWD,                OWN)         \
    X(igmp_get_fwdentry_cnt,            IGMP_CMD_FWD_CNT,                GET_0)       \
    X(igmp_get_fwdentry,                IGMP_CMD_GET_FWD,                OWN)         \
    X(igmp_clear_fwdentry,              IGMP_CMD_CLEAR_FWD,              SET_0)       \
    X(igmp_set_fwdmode,                 IGMP_CMD_SET_FWDMODE,            SET_V)       \
    X(igmp_get_fwdmode,                 IGMP_CMD_GET_FWDMODE,            GET_0)       \
    /* multicast VLAN table (index = the VLAN id, a position or a flag's index) */ \
    X(igmp_add_mulvlan,                 IGMP_CMD_ADD_MULVLAN,            SET_I)       \
    X(igmp_del_mulvlan,                 IGMP_CMD_DEL_MULVLAN,            SET_I)       \
    X(igmpONU_ClearMulVLan,             IGMP_CMD_CLEAR_MULVLAN,          SET_0)       \
    X(igmp_get_mulvlan_cnt,             IGMP_CMD_MULVLAN_CNT,            GET_0)       \
    X(igmp_get_mulvlan_id,              IGMP_CMD_GET_MULVLAN,            GET_I)       \
    X(igmp_set_mulvlan_flag,            IGMP_CMD_SET_MULVLAN_FLAG,       SET_IV)      \
    X(igmp_get_mulvlan_flag,            IGMP_CMD_GET_MULVLAN_FLAG,       GET_I)       \
    /* system-wide settings (index = 0; the group-number pair gated) */            \
    X(igmp_get_igmp_flag,               IGMP_CMD_GET_IGMP_FLAG,          GET_0)       \
    X(igmp_set_igmp_flag,               IGMP_CMD_SET_IGMP_FLAG,          SET_V)       \
    X(igmp_get_xpon_mode,               IGMP_CMD_GET_XPON_MODE,          GET_0)       \
    X(igmp_set_xpon_mode,               IGMP_CMD_SET_XPON_MODE,          SET_V)       \
    X(igmp_get_onu_type,                IGMP_CMD_GET_ONU_TYPE,           GET_0)       \
    X(igmp_set_xpon_debug,              IGMP_CMD_SET_XPON_DEBUG,         SET_V)       \
    X(igmp_clear_hw_entry,              IGMP_CMD_CLEAR_HW_ENTRY,         SET_0)       \
    X(igmp_clear_hw_drop_entry,         IGMP_CMD_CLEAR_HW_DROP_ENTRY,    SET_V)       \
    X(igmp_set_xpon_ds_bw_ctrl,         IGMP_CMD_SET_DS_BW_CTRL,         SET_V)       \
    X(igmp_get_xpon_groupNum,           IGMP_CMD_GET_GROUP_NUM,          GATED_GET_0) \
    X(igmp_set_xpon_groupNum,           IGMP_CMD_SET_GROUP_NUM,          GATED_SET_V) \
    X(igmp_set_care_ver_dy_stalist,     IGMP_CMD_SET_CARE_VER,           SET_V)

// Every code of each family's range stands in the table once, in order, and
// nothing else does.
#define XPON_CODE(name, code, form) code,
// Each row of the table passes through XPON_CODE, which keeps the second column and drops name and
// form, so the array holds the bare codes in row order. The family headings inside the table are
// gone before the macro is expanded and add no element, and the comma after the last code is legal
// in an initializer. The array is constexpr because the static_asserts below read it at compile
// time. The same table later yields the definitions, so a row can't be defined without also being
// checked.
constexpr int codes[] = {XPON_COMMANDS(XPON_CODE)};
#undef XPON_CODE
// The whole array is tested in one go, so order must hold across the family boundaries as well as
// inside each family. A new row therefore goes where its code belongs, not next to a function with
// a similar name; a row out of place stops the build.
static_assert(codes_ascend(codes));
// The per-port range runs from the code of the family's first row to that of its last. A command
// added before the first or after the last needs the bound here moved too, and the 43 in the total
// below raised. Rows of form OWN count like the others, since only codes are looked at.
static_assert(codes_cover(codes, IGMP_CMD_GET_VER, IGMP_CMD_GET_SUBSCRIBE));
// The white lists are the worked case: codes 2001 to 2010 are ten values for ten rows, five for
// the dynamic list and then five for the static one. Take out the row of 2005 and the range has a
// hole, though the remaining codes still ascend.
static_assert(codes_cover(codes, IGMP_CMD_ADD_DYN, IGMP_CMD_GET_STA));
// In this family the set of the flag stands before its get, the reverse of the per-port pairs, so
// the range closes on the get code. Swapping the two rows to match the pairs above would break the
// ascending order.
static_assert(codes_cover(codes, IGMP_CMD_ADD_PORTVLAN, IGMP_CMD_GET_PORTVLAN_FLAG));
// The mode pair also has its set first, which makes the get the upper bound. The range mixes
// commands on entries with the mode commands: what groups the rows is the run of codes, not the
// kind of request.
static_assert(codes_cover(codes, IGMP_CMD_ADD_FWD, IGMP_CMD_GET_FWDMODE));
// The range goes by code alone, so the differently styled name igmpONU_ClearMulVLan has no bearing
// on it.
static_assert(codes_cover(codes, IGMP_CMD_ADD_MULVLAN, IGMP_CMD_GET_MULVLAN_FLAG));
// Not every setting here has both directions: the ONU type is only read and the debug setting only
// written. A missing partner is thus no gap; the range asks for codes, not for get and set pairs.
static_assert(codes_cover(codes, IGMP_CMD_GET_IGMP_FLAG, IGMP_CMD_SET_CARE_VER));
// The six terms are the row counts of the six ranges above, in the same order, and add up to 87.
// Each range check must accept codes outside its own range, since the array holds all the
// families; a stray code between two ranges could therefore ascend and leave every range covered.
// Only the total shows it, as 88 against 87. Adding a command means raising its family's term.
static_assert(sizeof codes / sizeof codes[0] == 43 + 10 + 8 + 7 + 7 + 12);

extern "C" {
// The form column is pasted onto XPON_FORM_, so it has to be the exact ending of a macro from
// request_forms.h. The row of igmp_get_ver, for example, becomes XPON_FORM_GET_I(igmp_get_ver,
// IGMP_CMD_GET_VER). A misspelt form names no macro and fails to compile.
#define XPON_DEFINE(name, code, form) XPON_FORM_##form(name, code)
// The expansions follow one another with nothing between them, so each form macro has to be
// complete in itself, whatever form the next row has. An OWN row stays in the table although its
// function is written out elsewhere, because the checks above need its code: without the row of
// igmp_get_query_ip the per-port range would have a hole. The enclosing extern "C" gives the
// functions defined here unmangled names.
XPON_COMMANDS(XPON_DEFINE)
#undef XPON_DEFINE
} // extern "C"

#undef XPON_COMMANDS
