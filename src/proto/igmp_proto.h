/* SPDX-License-Identifier: MIT */
/*
 * igmp_proto.h - the request protocol between the library and the IGMP
 * snooping module: the private ioctl, every command code and the data blocks
 * that travel by address in the request's value word.
 *
 * Shared by the library, the model core, the service and the kernel module;
 * freestanding C11, kernel C and C++.
 * Not installed: callers see only xpon_igmp.h.
 */
#ifndef XPON_IGMP_PROTO_H
#define XPON_IGMP_PROTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define IGMP_PROTO_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IGMP_PROTO_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define IGMP_IOCTL_DEVPRIVATE 0x89F0 /* SIOCDEVPRIVATE */
#define IGMP_IFNAME "br0"
#define IGMP_REQUEST_TYPE 1000

/* Every command code, from the one list (commands.def). */
enum igmp_cmd {
#define IGMP_COMMAND(name, code, ...) IGMP_CMD_##name = code,
#include "commands.def"
};

/* The commands in the list's order: IGMP_CMDI_<name> is the row's number. */
enum igmp_cmd_row {
#define IGMP_COMMAND(name, ...) IGMP_CMDI_##name,
#include "commands.def"
	IGMP_COMMANDS
};

/* The kind and index columns of the list. */
enum igmp_cmd_kind { IGMP_KIND_GET, IGMP_KIND_SET, IGMP_KIND_BLOCK_IN, IGMP_KIND_BLOCK_OUT };
enum igmp_cmd_index { IGMP_INDEX_PORT, IGMP_INDEX_POSITION, IGMP_INDEX_KEY, IGMP_INDEX_NONE };

/* The place column: SETTING(x) or PLACE(x).  IGMP_PLACE_NAME(place) is x;
 * IGMP_IS_SETTING(place) is 1 for a per-port setting and 0 otherwise. */
#define IGMP_CAT_(a, b) a##b
#define IGMP_CAT(a, b) IGMP_CAT_(a, b)
#define IGMP_PLACE_NAME(place) IGMP_CAT(IGMP_PLACE_NAME_, place)
#define IGMP_PLACE_NAME_SETTING(x) x
#define IGMP_PLACE_NAME_PLACE(x) x
#define IGMP_IS_SETTING(place) IGMP_CAT(IGMP_IS_SETTING_, place)
#define IGMP_IS_SETTING_SETTING(x) 1
#define IGMP_IS_SETTING_PLACE(x) 0

#define IGMP_XPON_MODE_GPON 1
#define IGMP_XPON_MODE_EPON 2

/* Block of 1043: one subscription of a port, by position (34 bytes). */
struct igmp_subscriber {
    uint16_t subscribe_index; /* position asked for */
    uint8_t subscribe_addr_1[16];
    uint8_t subscribe_addr_2[16];
};
IGMP_PROTO_ASSERT(sizeof(struct igmp_subscriber) == 34, "igmp_subscriber is 34 bytes");
IGMP_PROTO_ASSERT(offsetof(struct igmp_subscriber, subscribe_addr_1) == 2, "addr_1 at 2");
IGMP_PROTO_ASSERT(offsetof(struct igmp_subscriber, subscribe_addr_2) == 18, "addr_2 at 18");

/* Block of 2001 (add) and 2005 (read): one dynamic white-list entry (80 bytes). */
struct igmp_dyn_entry {
    int32_t position; /* 0 on add; the position asked for on read */
    uint32_t row_key;
    uint32_t attr_a;
    uint32_t attr_b;
    uint32_t attr_c;
    uint32_t imputed_bw;
    uint8_t src_addr[16];
    uint8_t dst_start[16];
    uint8_t dst_end[16];
    uint16_t preview_length;
    uint16_t preview_repeat_time;
    uint16_t preview_repeat_count;
    uint16_t preview_reset_time;
};
IGMP_PROTO_ASSERT(sizeof(struct igmp_dyn_entry) == 80, "igmp_dyn_entry is 80 bytes");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, row_key) == 4, "row_key at 4");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, attr_a) == 8, "attr_a at 8");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, attr_b) == 12, "attr_b at 12");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, attr_c) == 16, "attr_c at 16");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, imputed_bw) == 20, "imputed_bw at 20");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, src_addr) == 24, "src_addr at 24");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, dst_start) == 40, "dst_start at 40");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, dst_end) == 56, "dst_end at 56");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, preview_length) == 72, "preview_length at 72");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, preview_repeat_time) == 74, "preview_repeat_time at 74");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, preview_repeat_count) == 76, "preview_repeat_count at 76");
IGMP_PROTO_ASSERT(offsetof(struct igmp_dyn_entry, preview_reset_time) == 78, "preview_reset_time at 78");

/* Block of 2006 (add) and 2010 (read): one static white-list entry (72 bytes),
 * the dynamic entry without its preview fields. */
struct igmp_sta_entry {
    int32_t position;
    uint32_t row_key;
    uint32_t attr_a;
    uint32_t attr_b;
    uint32_t attr_c;
    uint32_t imputed_bw;
    uint8_t src_addr[16];
    uint8_t dst_start[16];
    uint8_t dst_end[16];
};
IGMP_PROTO_ASSERT(sizeof(struct igmp_sta_entry) == 72, "igmp_sta_entry is 72 bytes");
IGMP_PROTO_ASSERT(offsetof(struct igmp_sta_entry, row_key) == 4, "row_key at 4");
IGMP_PROTO_ASSERT(offsetof(struct igmp_sta_entry, imputed_bw) == 20, "imputed_bw at 20");
IGMP_PROTO_ASSERT(offsetof(struct igmp_sta_entry, src_addr) == 24, "src_addr at 24");
IGMP_PROTO_ASSERT(offsetof(struct igmp_sta_entry, dst_start) == 40, "dst_start at 40");
IGMP_PROTO_ASSERT(offsetof(struct igmp_sta_entry, dst_end) == 56, "dst_end at 56");

/* Block of 3005 (read) and 3006 (set a switching pair): 12 bytes. */
struct igmp_portvlan_entry {
    int32_t position; /* position on read; 0 on 3006 */
    int32_t vid;
    int32_t switch_vid; /* equal to vid unless the entry is a switching pair */
};
IGMP_PROTO_ASSERT(sizeof(struct igmp_portvlan_entry) == 12, "igmp_portvlan_entry is 12 bytes");
IGMP_PROTO_ASSERT(offsetof(struct igmp_portvlan_entry, vid) == 4, "vid at 4");
IGMP_PROTO_ASSERT(offsetof(struct igmp_portvlan_entry, switch_vid) == 8, "switch_vid at 8");

/* Block of 4001/4002 (bytes 0-43 read) and 4004 (all 68 bytes filled). */
struct igmp_fwd_entry {
    uint32_t key_a;
    uint32_t key_b;
    uint32_t vlan_id;
    uint8_t group_addr[16];
    uint8_t source_addr[16];
    uint32_t extra_word;
    uint8_t client_addr[16];
    uint32_t join_time; /* uptime in whole seconds at the join */
};
IGMP_PROTO_ASSERT(sizeof(struct igmp_fwd_entry) == 68, "igmp_fwd_entry is 68 bytes");
IGMP_PROTO_ASSERT(offsetof(struct igmp_fwd_entry, vlan_id) == 8, "vlan_id at 8");
IGMP_PROTO_ASSERT(offsetof(struct igmp_fwd_entry, group_addr) == 12, "group_addr at 12");
IGMP_PROTO_ASSERT(offsetof(struct igmp_fwd_entry, source_addr) == 28, "source_addr at 28");
IGMP_PROTO_ASSERT(offsetof(struct igmp_fwd_entry, extra_word) == 44, "extra_word at 44");
IGMP_PROTO_ASSERT(offsetof(struct igmp_fwd_entry, client_addr) == 48, "client_addr at 48");
IGMP_PROTO_ASSERT(offsetof(struct igmp_fwd_entry, join_time) == 64, "join_time at 64");

/* Bytes of a forwarding block that add and delete carry. */
#define IGMP_FWD_KEY_SIZE offsetof(struct igmp_fwd_entry, extra_word)

/* The block sizes of the list's in and out columns. */
#define IGMP_SIZE_0 0
#define IGMP_SIZE_WORD 4
#define IGMP_SIZE_SUB sizeof(struct igmp_subscriber)
#define IGMP_SIZE_DYN sizeof(struct igmp_dyn_entry)
#define IGMP_SIZE_STA sizeof(struct igmp_sta_entry)
#define IGMP_SIZE_PVL sizeof(struct igmp_portvlan_entry)
#define IGMP_SIZE_FWD sizeof(struct igmp_fwd_entry)
#define IGMP_SIZE_FKEY IGMP_FWD_KEY_SIZE

#ifdef __cplusplus
/* The list as constant data, for the checks that tie other tables to it at
 * compile time. */
namespace igmp_proto {

struct command {
    int code;
    igmp_cmd_kind kind;
    igmp_cmd_index index;
    size_t in, out;
    const char* name;     /* IGMP_CMD_ without its prefix */
    bool setting;         /* a per-port setting of the model */
    const char* place;    /* the x of SETTING(x) or PLACE(x) */
    const char* function; /* the exported function that sends it */
};

#define IGMP_PROTO_STR_(x) #x
#define IGMP_PROTO_STR(x) IGMP_PROTO_STR_(x)
inline constexpr command commands[IGMP_COMMANDS] = {
#define IGMP_COMMAND(name, code, kind, index, in, out, place, function)                                  \
    {code, IGMP_KIND_##kind, IGMP_INDEX_##index, IGMP_SIZE_##in, IGMP_SIZE_##out, #name,              \
     IGMP_IS_SETTING(place) == 1, IGMP_PROTO_STR(IGMP_PLACE_NAME(place)), #function},
#include "commands.def"
};
#undef IGMP_PROTO_STR
#undef IGMP_PROTO_STR_

constexpr bool same_text(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* The row of a code, or -1 when the list has none.  (An index, not a
 * pointer: a sanitizing build does not fold pointer tests in constants.) */
constexpr int row_of(int code)
{
    for (int i = 0; i < IGMP_COMMANDS; i++)
        if (commands[i].code == code)
            return i;
    return -1;
}

/* The rows stand in code order, each code once. */
constexpr bool in_code_order()
{
    for (int i = 1; i < IGMP_COMMANDS; i++)
        if (commands[i].code <= commands[i - 1].code)
            return false;
    return true;
}
static_assert(in_code_order(), "commands.def: the rows stand in code order, each code once");

/* Each per-port setting has one SET row, and every read of it is a port's. */
constexpr bool settings_set_once()
{
    for (const command& c : commands) {
        if (!c.setting)
            continue;
        int sets = 0;
        for (const command& d : commands)
            sets += d.setting && same_text(d.place, c.place) && d.kind == IGMP_KIND_SET;
        if (sets != 1 || c.index != IGMP_INDEX_PORT)
            return false;
    }
    return true;
}
static_assert(settings_set_once(), "commands.def: a per-port setting has one SET row, indexed by port");

/* True when the list sends code with this exported function. */
constexpr bool sent_by(int code, const char* function)
{
    int i = row_of(code);
    return i >= 0 && same_text(commands[i].function, function);
}

} // namespace igmp_proto
#endif

#endif /* XPON_IGMP_PROTO_H */
