/* SPDX-License-Identifier: MIT */
// What each command of the list does when the service is the bridge agent:
// applied to the bridge, enforced by the agent, or stored only.  One row per
// command of src/proto/commands.def, in the list's order (checked below at
// build time); docs/bridge-settings.md gives the same kinds in its Kind
// column (tests/bridge/labels_test.cpp holds the two together).  Plain data
// without libmnl: the dump's printing side includes it in every build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"
#include "igmp_proto.h"

namespace xpon_bridge {

enum class label : uint8_t {
    bridge,           // written to the bridge (rtnetlink)
    bridge_and_agent, // written to the bridge, and each port's own value used by the agent
    agent,            // the agent applies each port's value itself
    igmp_function,    // the agent does functions 0, 1 and 2; other values are kept only
    stored,           // kept, saved and read back, no effect on traffic
    library,          // answered by the library, never sent
};

// The words of docs/bridge-settings.md's Kind column, by label.
inline constexpr const char* label_texts[] = {
    "applied to the bridge",
    "applied to the bridge, and enforced by the agent",
    "enforced by the agent",
    "enforced by the agent for 0, 1 and 2; other values stored only",
    "stored only",
    "library only",
};
static_assert(sizeof label_texts / sizeof label_texts[0] == size_t(label::library) + 1, "a text for each label");

inline const char* label_text(label l) { return label_texts[static_cast<size_t>(l)]; }

// The label of one port's IGMP function value: 0 (transparent snooping),
// 1 (snooping with proxy reporting) and 2 (proxy) are what the agent does.
constexpr label igmp_function_label(uint32_t value) { return value <= 2 ? label::agent : label::stored; }

// Whether the agent keeps a port's value of a setting (enum
// igmp_model_setting) without applying it, as the dump's not_applied lists
// it: an IGMP function other than 0, 1 and 2; an unauthorized join
// behaviour other than 0 and 1 (a refused join is discarded, as with 0);
// an IGMP version that the model refuses, which only a state file of an
// earlier build brings (the bridge takes no part, and the port's queries
// are IGMPv2's).
inline bool kept_only(int setting, uint32_t value)
{
    switch (setting) {
    case IGMP_SETTING_igmp_version: return !igmp_model_accepts(setting, static_cast<int32_t>(value));
    case IGMP_SETTING_igmp_function: return igmp_function_label(value) != label::agent;
    case IGMP_SETTING_unauthorized_join_behaviour: return value > 1;
    default: return false;
    }
}

//   command of the list     label
#define XPON_BRIDGE_LABELS(X)          \
    X(GET_VER,             bridge_and_agent) \
    X(SET_VER,             bridge_and_agent) \
    X(GET_FUNC,            igmp_function)    \
    X(SET_FUNC,            igmp_function)    \
    X(GET_FASTLEAVE,       agent)            \
    X(SET_FASTLEAVE,       agent)            \
    X(GET_UP_TCI,          stored)           \
    X(SET_UP_TCI,          stored)           \
    X(GET_UP_TAGCTRL,      stored)           \
    X(SET_UP_TAGCTRL,      stored)           \
    X(GET_DOWN_TCI,        stored)           \
    X(SET_DOWN_TCI,        stored)           \
    X(GET_DOWN_TAGCTRL,    stored)           \
    X(SET_DOWN_TAGCTRL,    stored)           \
    X(GET_MAXRATE,         agent)            \
    X(SET_MAXRATE,         agent)            \
    X(GET_ROBUST,          bridge_and_agent) \
    X(SET_ROBUST,          bridge_and_agent) \
    X(GET_UNAUTHOR,        agent)            \
    X(SET_UNAUTHOR,        agent)            \
    X(GET_QUERY_IP,        agent)            \
    X(SET_QUERY_IP,        agent)            \
    X(GET_QUERY_INTERVAL,  bridge_and_agent) \
    X(SET_QUERY_INTERVAL,  bridge_and_agent) \
    X(GET_LAST_INTERVAL,   bridge_and_agent) \
    X(SET_LAST_INTERVAL,   bridge_and_agent) \
    X(GET_QUERY_MAXRESP,   bridge_and_agent) \
    X(SET_QUERY_MAXRESP,   bridge_and_agent) \
    X(GET_MAX_PLAYGROUP,   agent)            \
    X(SET_MAX_PLAYGROUP,   agent)            \
    X(GET_TAGSTRIP,        stored)           \
    X(SET_TAGSTRIP,        stored)           \
    X(GET_PORT_FLAG,       stored)           \
    X(SET_PORT_FLAG,       stored)           \
    X(GET_MAX_BW,          agent)            \
    X(SET_MAX_BW,          agent)            \
    X(GET_BWE,             agent)            \
    X(SET_BWE,             agent)            \
    X(GET_CURR_MCAST_BW,   agent)            \
    X(GET_JOIN_MSG,        agent)            \
    X(GET_BW_EXCEEDED,     agent)            \
    X(GET_SUBSCRIBE_CNT,   agent)            \
    X(GET_SUBSCRIBE,       agent)            \
    X(ADD_DYN,             agent)            \
    X(DEL_DYN,             agent)            \
    X(CLEAR_DYN,           agent)            \
    X(DYN_CNT,             agent)            \
    X(GET_DYN,             agent)            \
    X(ADD_STA,             agent)            \
    X(DEL_STA,             agent)            \
    X(CLEAR_STA,           agent)            \
    X(STA_CNT,             agent)            \
    X(GET_STA,             agent)            \
    X(ADD_PORTVLAN,        stored)           \
    X(DEL_PORTVLAN,        stored)           \
    X(CLEAR_PORTVLAN,      stored)           \
    X(PORTVLAN_CNT,        stored)           \
    X(GET_PORTVLAN,        stored)           \
    X(SET_PORTVLAN_SWITCH, stored)           \
    X(SET_PORTVLAN_FLAG,   stored)           \
    X(GET_PORTVLAN_FLAG,   stored)           \
    X(ADD_FWD,             agent)            \
    X(DEL_FWD,             agent)            \
    X(FWD_CNT,             agent)            \
    X(GET_FWD,             agent)            \
    X(CLEAR_FWD,           agent)            \
    X(SET_FWDMODE,         stored)           \
    X(GET_FWDMODE,         stored)           \
    X(ADD_MULVLAN,         stored)           \
    X(DEL_MULVLAN,         stored)           \
    X(CLEAR_MULVLAN,       stored)           \
    X(MULVLAN_CNT,         stored)           \
    X(GET_MULVLAN,         stored)           \
    X(SET_MULVLAN_FLAG,    stored)           \
    X(GET_MULVLAN_FLAG,    stored)           \
    X(GET_IGMP_FLAG,       bridge)           \
    X(SET_IGMP_FLAG,       bridge)           \
    X(GET_XPON_MODE,       stored)           \
    X(SET_XPON_MODE,       stored)           \
    X(GET_ONU_TYPE,        stored)           \
    X(SET_XPON_DEBUG,      stored)           \
    X(CLEAR_HW_ENTRY,      stored)           \
    X(CLEAR_HW_DROP_ENTRY, stored)           \
    X(SET_DS_BW_CTRL,      stored)           \
    X(GET_GROUP_NUM,       stored)           \
    X(SET_GROUP_NUM,       stored)           \
    X(SET_CARE_VER,        stored)

struct command_label {
    uint16_t code;
    label kind;
};

#define XPON_BRIDGE_LABEL_ROW(name, kind) {IGMP_CMD_##name, label::kind},
inline constexpr command_label command_labels[] = {XPON_BRIDGE_LABELS(XPON_BRIDGE_LABEL_ROW)};
#undef XPON_BRIDGE_LABEL_ROW

// Why the agent refuses a command (EOPNOTSUPP, nothing stored), or
// nullptr: a forwarding entry added through the library would reach no
// bridge, and succeeding would say it had.  (A delete does act: the host
// of a learnt entry leaves.)
inline const char* refused_reason(uint32_t command)
{
    return command == IGMP_CMD_ADD_FWD ? "the bridge agent's forwarding entries are its hosts' joins; a group "
                                         "that a port always gets is a static white-list row"
                                       : nullptr;
}

// Every command of the list has its one row, in the list's order, and
// there is none beside them.
constexpr bool labels_follow_the_list()
{
    if (sizeof command_labels / sizeof command_labels[0] != IGMP_COMMANDS)
        return false;
    for (int i = 0; i < IGMP_COMMANDS; i++)
        if (command_labels[i].code != igmp_proto::commands[i].code)
            return false;
    return true;
}
static_assert(labels_follow_the_list(), "labels.h: one row per command of commands.def, in its order");

// The commands of one place (a setting's read and write, a table's rows,
// a counter) share one label.
constexpr bool one_label_a_place()
{
    for (int i = 0; i < IGMP_COMMANDS; i++)
        for (int j = 0; j < i; j++)
            if (igmp_proto::same_text(igmp_proto::commands[i].place, igmp_proto::commands[j].place) &&
                command_labels[i].kind != command_labels[j].kind)
                return false;
    return true;
}
static_assert(one_label_a_place(), "labels.h: the commands of one place have one label");

// The library's functions that send no command of their own, as
// docs/bridge-settings.md labels them: the fast leave of ports 1-4 is sent
// as 1006 and read as 1005; the fast-leave ability never leaves the
// library.
struct function_label {
    const char* function;
    label kind;
};
inline constexpr function_label function_labels[] = {
    {"igmp_set_fastleave_ctc", command_labels[IGMP_CMDI_SET_FASTLEAVE].kind},
    {"igmp_get_fastleave_ctc", command_labels[IGMP_CMDI_GET_FASTLEAVE].kind},
    {"igmp_get_fastleave_ability", label::library},
};

} // namespace xpon_bridge
