/* SPDX-License-Identifier: MIT */
/*
 * igmp_proto.h - the request protocol between the library and the IGMP
 * snooping module: the private ioctl, every command code and the data blocks
 * that travel by address in the request's value word.
 *
 * Shared by the library and the module stand-in; freestanding C11 and C++.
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

/* Every command code, by family.  GET: answered through the result cell of
 * the get transport.  SET: the value word is the caller's value.  BLOCK: the
 * value word is the address of a block (sizes in the stand-in's table). */
enum igmp_cmd {
    /* per-port parameters and counters: index = port */
    IGMP_CMD_GET_VER = 1001,
    IGMP_CMD_SET_VER = 1002,
    IGMP_CMD_GET_FUNC = 1003,
    IGMP_CMD_SET_FUNC = 1004,
    IGMP_CMD_GET_FASTLEAVE = 1005,
    IGMP_CMD_SET_FASTLEAVE = 1006,
    IGMP_CMD_GET_UP_TCI = 1007,
    IGMP_CMD_SET_UP_TCI = 1008,
    IGMP_CMD_GET_UP_TAGCTRL = 1009,
    IGMP_CMD_SET_UP_TAGCTRL = 1010,
    IGMP_CMD_GET_DOWN_TCI = 1011,
    IGMP_CMD_SET_DOWN_TCI = 1012,
    IGMP_CMD_GET_DOWN_TAGCTRL = 1013,
    IGMP_CMD_SET_DOWN_TAGCTRL = 1014,
    IGMP_CMD_GET_MAXRATE = 1015,
    IGMP_CMD_SET_MAXRATE = 1016,
    IGMP_CMD_GET_ROBUST = 1017,
    IGMP_CMD_SET_ROBUST = 1018,
    IGMP_CMD_GET_UNAUTHOR = 1019,
    IGMP_CMD_SET_UNAUTHOR = 1020,
    IGMP_CMD_GET_QUERY_IP = 1021, /* BLOCK: module writes 4 bytes */
    IGMP_CMD_SET_QUERY_IP = 1022, /* SET: the IPv4 address itself */
    IGMP_CMD_GET_QUERY_INTERVAL = 1023,
    IGMP_CMD_SET_QUERY_INTERVAL = 1024,
    IGMP_CMD_GET_LAST_INTERVAL = 1025,
    IGMP_CMD_SET_LAST_INTERVAL = 1026,
    IGMP_CMD_GET_QUERY_MAXRESP = 1027,
    IGMP_CMD_SET_QUERY_MAXRESP = 1028,
    IGMP_CMD_GET_MAX_PLAYGROUP = 1029,
    IGMP_CMD_SET_MAX_PLAYGROUP = 1030,
    IGMP_CMD_GET_TAGSTRIP = 1031,
    IGMP_CMD_SET_TAGSTRIP = 1032,
    IGMP_CMD_GET_PORT_FLAG = 1033,
    IGMP_CMD_SET_PORT_FLAG = 1034,
    IGMP_CMD_GET_MAX_BW = 1035,
    IGMP_CMD_SET_MAX_BW = 1036,
    IGMP_CMD_GET_BWE = 1037,
    IGMP_CMD_SET_BWE = 1038,
    IGMP_CMD_GET_CURR_MCAST_BW = 1039,
    IGMP_CMD_GET_JOIN_MSG = 1040,
    IGMP_CMD_GET_BW_EXCEEDED = 1041,
    IGMP_CMD_GET_SUBSCRIBE_CNT = 1042,
    IGMP_CMD_GET_SUBSCRIBE = 1043, /* BLOCK: struct igmp_subscriber */

    /* white lists: index = port */
    IGMP_CMD_ADD_DYN = 2001,   /* BLOCK in: struct igmp_dyn_entry */
    IGMP_CMD_DEL_DYN = 2002,   /* value = row key */
    IGMP_CMD_CLEAR_DYN = 2003,
    IGMP_CMD_DYN_CNT = 2004,   /* GET */
    IGMP_CMD_GET_DYN = 2005,   /* BLOCK in/out: struct igmp_dyn_entry */
    IGMP_CMD_ADD_STA = 2006,   /* BLOCK in: struct igmp_sta_entry */
    IGMP_CMD_DEL_STA = 2007,   /* value = row key */
    IGMP_CMD_CLEAR_STA = 2008,
    IGMP_CMD_STA_CNT = 2009,   /* GET */
    IGMP_CMD_GET_STA = 2010,   /* BLOCK in/out: struct igmp_sta_entry */

    /* port VLAN table: index = port */
    IGMP_CMD_ADD_PORTVLAN = 3001,
    IGMP_CMD_DEL_PORTVLAN = 3002,
    IGMP_CMD_CLEAR_PORTVLAN = 3003,
    IGMP_CMD_PORTVLAN_CNT = 3004,       /* GET */
    IGMP_CMD_GET_PORTVLAN = 3005,       /* BLOCK in/out: struct igmp_portvlan_entry */
    IGMP_CMD_SET_PORTVLAN_SWITCH = 3006, /* BLOCK in: struct igmp_portvlan_entry */
    IGMP_CMD_SET_PORTVLAN_FLAG = 3007,
    IGMP_CMD_GET_PORTVLAN_FLAG = 3008,  /* GET */

    /* forwarding table: index = 0, or the position for a read */
    IGMP_CMD_ADD_FWD = 4001,   /* BLOCK in: bytes 0-43 of struct igmp_fwd_entry */
    IGMP_CMD_DEL_FWD = 4002,   /* BLOCK in: bytes 0-43 of struct igmp_fwd_entry */
    IGMP_CMD_FWD_CNT = 4003,   /* GET */
    IGMP_CMD_GET_FWD = 4004,   /* BLOCK out: struct igmp_fwd_entry */
    IGMP_CMD_CLEAR_FWD = 4005,
    IGMP_CMD_SET_FWDMODE = 4006,
    IGMP_CMD_GET_FWDMODE = 4007, /* GET */

    /* multicast VLAN table */
    IGMP_CMD_ADD_MULVLAN = 5001,   /* index = VLAN id */
    IGMP_CMD_DEL_MULVLAN = 5002,   /* index = VLAN id */
    IGMP_CMD_CLEAR_MULVLAN = 5003,
    IGMP_CMD_MULVLAN_CNT = 5004,   /* GET */
    IGMP_CMD_GET_MULVLAN = 5005,   /* GET, index = position */
    IGMP_CMD_SET_MULVLAN_FLAG = 5006,
    IGMP_CMD_GET_MULVLAN_FLAG = 5007, /* GET */

    /* system-wide settings: index = 0 */
    IGMP_CMD_GET_IGMP_FLAG = 6001,
    IGMP_CMD_SET_IGMP_FLAG = 6002,
    IGMP_CMD_GET_XPON_MODE = 6003,
    IGMP_CMD_SET_XPON_MODE = 6004,
    IGMP_CMD_GET_ONU_TYPE = 6005,
    IGMP_CMD_SET_XPON_DEBUG = 6006,
    IGMP_CMD_CLEAR_HW_ENTRY = 6007,
    IGMP_CMD_CLEAR_HW_DROP_ENTRY = 6008,
    IGMP_CMD_SET_DS_BW_CTRL = 6009,
    IGMP_CMD_GET_GROUP_NUM = 6010,
    IGMP_CMD_SET_GROUP_NUM = 6011,
    IGMP_CMD_SET_CARE_VER = 6012
};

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

#endif /* XPON_IGMP_PROTO_H */
