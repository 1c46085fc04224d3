/* SPDX-License-Identifier: MIT */
/*
 * xpon_igmp.h - control library of the xPON gateway's IGMP snooping module.
 *
 * Every function turns into one or more private ioctl requests on "br0".
 * Getters built on igmp_get_val return the value, or 0 when it cannot be
 * read; setters and block operations return 0, or -1 on failure.
 * The library tests no port, value or position against a range.
 *
 * Valid C99 and C++; every record is in native byte order.
 */
#ifndef XPON_IGMP_H
#define XPON_IGMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define XPON_IGMP_API __attribute__((visibility("default")))
#else
#define XPON_IGMP_API
#endif

/* Layout checks that hold in C99 and C++ alike.  Every record and block of
 * this header is checked field by field: those passed as void* or as a word
 * (the request block, the active group record) are invisible to tools that
 * compare the library's interface by its function signatures. */
#define XPON_IGMP_CHECK_(tag, cond) typedef char xpon_igmp_check_##tag[(cond) ? 1 : -1]

/* ======================================================================
 * Control channel
 * ====================================================================== */

/* Word 0 of every request block. */
#define IGMP_REQ_TYPE 1000

/*
 * The request block behind ifr_data.  `value` carries the caller's value or
 * the address of a block; it is pointer-wide, so the block is 16 bytes on
 * 32-bit targets and `value` sits at offset 16 on 64-bit ones.
 */
struct igmp_req {
    int32_t type;    /* always IGMP_REQ_TYPE */
    int32_t command; /* command code */
    int32_t index;   /* port, position or 0 */
    intptr_t value;  /* value, or address of a result cell or block */
};
XPON_IGMP_CHECK_(req_type, offsetof(struct igmp_req, type) == 0);
XPON_IGMP_CHECK_(req_command, offsetof(struct igmp_req, command) == 4);
XPON_IGMP_CHECK_(req_index, offsetof(struct igmp_req, index) == 8);
XPON_IGMP_CHECK_(req_value, offsetof(struct igmp_req, value) == (sizeof(intptr_t) == 4 ? 12 : 16));
XPON_IGMP_CHECK_(req_size, sizeof(struct igmp_req) == (sizeof(intptr_t) == 4 ? 16 : 24));

/* Descriptor of the control socket; -1 (any negative value) until opened. */
extern XPON_IGMP_API int igmp_socket_fd;

/* Opens the control socket unless open: 0 when open, -1 on failure. */
XPON_IGMP_API int igmp_init(void);
/* Reads one 32-bit value: the value, 0 on any failure. */
XPON_IGMP_API int igmp_get_val(int command, int index);
/* Sends one word (a value, or a block's address): 0, or -1 on failure. */
XPON_IGMP_API int igmp_set_val(int command, int index, intptr_t value);

/* ======================================================================
 * Records that cross the interface
 * ====================================================================== */

/* One access-control row (72 bytes, 4-byte aligned, stride 72). */
struct igmp_ctrl_row {
    uint8_t row_part;     /* 0 base row, 1 source prefix + preview, 2 destination prefixes */
    uint8_t reserved1;    /* never read or written by the library */
    uint16_t row_key;     /* identifies the row within its list */
    uint16_t attr_a;      /* carried unchanged */
    uint16_t attr_b;      /* carried unchanged */
    uint16_t attr_c;      /* carried unchanged */
    uint8_t src_addr[16]; /* IPv4 in head form (bytes 0-3) or IPv6 */
    uint8_t dst_start[16];
    uint8_t dst_end[16];
    uint8_t reserved58[2]; /* never read or written by the library */
    uint32_t imputed_bw;
    uint16_t preview_length; /* dynamic list only */
    uint16_t preview_repeat_time;
    uint16_t preview_repeat_count;
    uint16_t preview_reset_time;
};
XPON_IGMP_CHECK_(row_part, offsetof(struct igmp_ctrl_row, row_part) == 0);
XPON_IGMP_CHECK_(row_reserved1, offsetof(struct igmp_ctrl_row, reserved1) == 1);
XPON_IGMP_CHECK_(row_key, offsetof(struct igmp_ctrl_row, row_key) == 2);
XPON_IGMP_CHECK_(row_attr_a, offsetof(struct igmp_ctrl_row, attr_a) == 4);
XPON_IGMP_CHECK_(row_attr_b, offsetof(struct igmp_ctrl_row, attr_b) == 6);
XPON_IGMP_CHECK_(row_attr_c, offsetof(struct igmp_ctrl_row, attr_c) == 8);
XPON_IGMP_CHECK_(row_src, offsetof(struct igmp_ctrl_row, src_addr) == 10);
XPON_IGMP_CHECK_(row_dst_start, offsetof(struct igmp_ctrl_row, dst_start) == 26);
XPON_IGMP_CHECK_(row_dst_end, offsetof(struct igmp_ctrl_row, dst_end) == 42);
XPON_IGMP_CHECK_(row_reserved58, offsetof(struct igmp_ctrl_row, reserved58) == 58);
XPON_IGMP_CHECK_(row_bw, offsetof(struct igmp_ctrl_row, imputed_bw) == 60);
XPON_IGMP_CHECK_(row_plen, offsetof(struct igmp_ctrl_row, preview_length) == 64);
XPON_IGMP_CHECK_(row_prt, offsetof(struct igmp_ctrl_row, preview_repeat_time) == 66);
XPON_IGMP_CHECK_(row_prc, offsetof(struct igmp_ctrl_row, preview_repeat_count) == 68);
XPON_IGMP_CHECK_(row_prst, offsetof(struct igmp_ctrl_row, preview_reset_time) == 70);
XPON_IGMP_CHECK_(row_size, sizeof(struct igmp_ctrl_row) == 72);

/* One active group (60 bytes, stride 60, no alignment demanded of a buffer). */
struct igmp_active_group {
    uint8_t source_addr[16];
    uint8_t group_addr[16];
    uint32_t actual_bw; /* always 0 */
    uint8_t client_addr[16];
    uint32_t since_join; /* seconds since the client joined */
    uint16_t vlan_id;
    uint8_t reserved[2]; /* always 0 */
};
XPON_IGMP_CHECK_(ag_source, offsetof(struct igmp_active_group, source_addr) == 0);
XPON_IGMP_CHECK_(ag_group, offsetof(struct igmp_active_group, group_addr) == 16);
XPON_IGMP_CHECK_(ag_bw, offsetof(struct igmp_active_group, actual_bw) == 32);
XPON_IGMP_CHECK_(ag_client, offsetof(struct igmp_active_group, client_addr) == 36);
XPON_IGMP_CHECK_(ag_since, offsetof(struct igmp_active_group, since_join) == 52);
XPON_IGMP_CHECK_(ag_vlan, offsetof(struct igmp_active_group, vlan_id) == 56);
XPON_IGMP_CHECK_(ag_reserved, offsetof(struct igmp_active_group, reserved) == 58);
XPON_IGMP_CHECK_(ag_size, sizeof(struct igmp_active_group) == 60);

/* ======================================================================
 * Imported variable
 * ====================================================================== */

/* Defined by the host program (or a library loaded with it); nonzero enables
 * the group-number pair.  The library never defines or writes it. */
extern int QXSUPPORT_IGMP_SET_GROUP_VAL;

/* ======================================================================
 * Per-port parameters and counters
 * ====================================================================== */

/* index = the port, sent unchanged.  Getters: the value, 0 when unreadable.
 * Setters: 0, or -1 on failure. */
XPON_IGMP_API int igmp_get_ver(int port);                /* 1001 IGMP version */
XPON_IGMP_API int igmp_set_ver(int port, int value);     /* 1002 IGMP version */
XPON_IGMP_API int igmp_get_func(int port);               /* 1003 IGMP function */
XPON_IGMP_API int igmp_set_func(int port, int value);    /* 1004 IGMP function */
XPON_IGMP_API int igmp_get_fastleave(int port);          /* 1005 fast leave */
XPON_IGMP_API int igmp_set_fastleave(int port, int value); /* 1006 fast leave */
XPON_IGMP_API int igmp_get_up_tci(int port);             /* 1007 upstream TCI */
XPON_IGMP_API int igmp_set_up_tci(int port, int value);  /* 1008 upstream TCI */
XPON_IGMP_API int igmp_get_up_tagctrl(int port);         /* 1009 upstream tag control */
XPON_IGMP_API int igmp_set_up_tagctrl(int port, int value); /* 1010 upstream tag control */
XPON_IGMP_API int igmp_get_down_tci(int port);           /* 1011 downstream TCI */
XPON_IGMP_API int igmp_set_down_tci(int port, int value); /* 1012 downstream TCI */
XPON_IGMP_API int igmp_get_down_tagctrl(int port);       /* 1013 downstream tag control */
XPON_IGMP_API int igmp_set_down_tagctrl(int port, int value); /* 1014 downstream tag control */
XPON_IGMP_API int igmp_get_maxrate(int port);            /* 1015 maximum IGMP message rate */
XPON_IGMP_API int igmp_set_maxrate(int port, int value); /* 1016 maximum IGMP message rate */
XPON_IGMP_API int igmp_get_robust(int port);             /* 1017 robustness */
XPON_IGMP_API int igmp_set_robust(int port, int value);  /* 1018 robustness */
XPON_IGMP_API int igmp_get_unauthor(int port);           /* 1019 handling of unauthorized joins */
XPON_IGMP_API int igmp_set_unauthor(int port, int value); /* 1020 handling of unauthorized joins */
/* 1021 query IP address: the module writes the 4-byte word (native order) into *addr; 0 or -1 */
XPON_IGMP_API int igmp_get_query_ip(int port, uint32_t *addr);
XPON_IGMP_API int igmp_set_query_ip(int port, uint32_t addr); /* 1022 query IP address, the word itself */
XPON_IGMP_API int igmp_get_query_interval(int port);     /* 1023 query interval */
XPON_IGMP_API int igmp_set_query_interval(int port, int value); /* 1024 query interval */
XPON_IGMP_API int igmp_get_last_interval(int port);      /* 1025 last member query interval */
XPON_IGMP_API int igmp_set_last_interval(int port, int value); /* 1026 last member query interval */
XPON_IGMP_API int igmp_get_query_maxresp(int port);      /* 1027 query maximum response time */
XPON_IGMP_API int igmp_set_query_maxresp(int port, int value); /* 1028 query maximum response time */
XPON_IGMP_API int igmp_get_max_playgroup(int port);      /* 1029 groups played at once, at most */
XPON_IGMP_API int igmp_set_max_playgroup(int port, int value); /* 1030 groups played at once, at most */
XPON_IGMP_API int igmp_get_tagstrip(int port);           /* 1031 tag stripping */
XPON_IGMP_API int igmp_set_tagstrip(int port, int value); /* 1032 tag stripping */
XPON_IGMP_API int igmp_get_port_flag(int port);          /* 1033 port flag */
XPON_IGMP_API int igmp_set_port_flag(int port, int value); /* 1034 port flag */
XPON_IGMP_API int igmp_get_max_bw(int port);             /* 1035 maximum multicast bandwidth */
XPON_IGMP_API int igmp_set_max_bw(int port, int value);  /* 1036 maximum multicast bandwidth, all 32 bits */
XPON_IGMP_API int igmp_get_bwe(int port);                /* 1037 bandwidth enforcement */
XPON_IGMP_API int igmp_set_bwe(int port, int value);     /* 1038 bandwidth enforcement, low 8 bits sent */
XPON_IGMP_API int igmp_get_counter_curr_mcast_bw(int port); /* 1039 counter: current multicast bandwidth */
XPON_IGMP_API int igmp_get_counter_join_msg(int port);   /* 1040 counter: join messages */
XPON_IGMP_API int igmp_get_counter_bw_exceeded(int port); /* 1041 counter: bandwidth exceeded */
XPON_IGMP_API int igmp_get_user_subscribe_cnt(int port); /* 1042 number of subscriptions */
/* 1043 subscription at a position (low 16 bits): 16 bytes each to addr_1, addr_2; -1, untouched, if either is empty */
XPON_IGMP_API int igmp_get_user_subscribe_by_index(int port, int position, void *addr_1, void *addr_2);

/* ======================================================================
 * System-wide settings
 * ====================================================================== */

/* index = 0.  Getters: the value, 0 when unreadable.  Setters: 0 or -1. */
XPON_IGMP_API int igmp_get_igmp_flag(void);              /* 6001 IGMP flag */
XPON_IGMP_API int igmp_set_igmp_flag(int value);         /* 6002 IGMP flag */
XPON_IGMP_API int igmp_get_xpon_mode(void);              /* 6003 xPON mode: 1 GPON, 2 EPON */
XPON_IGMP_API int igmp_set_xpon_mode(int mode);          /* 6004 xPON mode: 1 GPON, 2 EPON */
XPON_IGMP_API int igmp_get_onu_type(void);               /* 6005 ONU type */
XPON_IGMP_API int igmp_set_xpon_debug(int value);        /* 6006 xPON debugging */
XPON_IGMP_API int igmp_clear_hw_entry(void);             /* 6007 clears the hardware entries (sends 0) */
XPON_IGMP_API int igmp_clear_hw_drop_entry(int value);   /* 6008 clears the hardware drop entries */
XPON_IGMP_API int igmp_set_xpon_ds_bw_ctrl(int value);   /* 6009 downstream bandwidth control */
XPON_IGMP_API int igmp_get_xpon_groupNum(void);          /* 6010 group number; 0, no request, while the switch is 0 */
XPON_IGMP_API int igmp_set_xpon_groupNum(int value);     /* 6011 group number; 0, no request, while the switch is 0 */
XPON_IGMP_API int igmp_set_care_ver_dy_stalist(int value); /* 6012 lists care about the IGMP version */
XPON_IGMP_API int igmp_set_fastleave_ctc(int value);     /* fast leave of ports 1 to 4 (1006 each); always 0 */
XPON_IGMP_API int igmp_get_fastleave_ctc(void);          /* fast leave of port 1 (1005) */
XPON_IGMP_API int igmp_get_fastleave_ability(void);      /* always 63, no request */
XPON_IGMP_API int igmp_set_epon_mode(void);              /* xPON mode 2 (EPON) */
XPON_IGMP_API int igmpONUSetGponMode(void);              /* xPON mode 1 (GPON) */

/* ======================================================================
 * White-list entries
 * ====================================================================== */

/* One request each; `port` selects the list.  Dynamic entries travel as rows
 * (16-bit fields zero-extended on add, low 16 bits kept on read); static
 * entries as 32-bit words and 16-byte addresses. */

/* Adds a dynamic entry built from the row (2001): 0, or -1 (also for a null row). */
XPON_IGMP_API int igmp_add_dyn_whitelist(int port, const struct igmp_ctrl_row *row);
/* Deletes the dynamic entry with this row key (2002): 0, or -1. */
XPON_IGMP_API int igmp_del_dyn_whitelist(int port, uint32_t row_key);
/* Empties the dynamic list (2003): 0, or -1. */
XPON_IGMP_API int igmp_clear_dyn_whitelist(int port);
/* Number of dynamic entries (2004); 0 when it cannot be read. */
XPON_IGMP_API int igmp_get_dyn_whitelist_cnt(int port);
/* Reads the dynamic entry at a position into the row (2005), bytes 0, 1, 58, 59 kept: 0, or -1. */
XPON_IGMP_API int igmp_get_dyn_whitelist(int port, int position, struct igmp_ctrl_row *row);
/* Adds a static entry from five words and three 16-byte addresses (2006): 0, or -1. */
XPON_IGMP_API int igmp_add_sta_whitelist(int port, uint32_t row_key, uint32_t attr_a, uint32_t attr_b,
                                         uint32_t attr_c, uint32_t imputed_bw, const uint8_t *src_addr,
                                         const uint8_t *dst_start, const uint8_t *dst_end);
/* Deletes the static entry with this row key (2007): 0, or -1. */
XPON_IGMP_API int igmp_del_sta_whitelist(int port, uint32_t row_key);
/* Empties the static list (2008): 0, or -1. */
XPON_IGMP_API int igmp_clear_sta_whitelist(int port);
/* Number of static entries (2009); 0 when it cannot be read. */
XPON_IGMP_API int igmp_get_sta_whitelist_cnt(int port);
/* Reads the static entry at a position (2010); on failure writes nothing: 0, or -1. */
XPON_IGMP_API int igmp_get_sta_whitelist(int port, int position, uint32_t *row_key, uint32_t *attr_a,
                                         uint32_t *attr_b, uint32_t *attr_c, uint32_t *imputed_bw,
                                         uint8_t *src_addr, uint8_t *dst_start, uint8_t *dst_end);

/* ======================================================================
 * Control-list rows
 * ====================================================================== */

/* Tables of igmp_ctrl_row.  A table read sends its count request first, then
 * delivers min(buf_size / 72, count) rows at a stride of 72 bytes. */

/* Reads the dynamic table: 0; -1 when count_out or rows is null. */
XPON_IGMP_API int igmp_get_dyctrlist(int port, uint32_t buf_size, int *count_out, struct igmp_ctrl_row *rows);
/* Writes a dynamic row or merges row part 1 or 2 into it: 0; -1 for a null row or a key not stored. */
XPON_IGMP_API int igmp_set_dyctrlist(int port, const struct igmp_ctrl_row *row);
/* Deletes a dynamic row by its key: always 0. */
XPON_IGMP_API int igmp_del_dyctrlist(int port, uint32_t row_key);
/* Empties the dynamic table: always 0. */
XPON_IGMP_API int igmp_clear_dyctrlist(int port);
/* Reads the static table, bytes 64-71 of each row kept: 0; -1 when count_out or rows is null. */
XPON_IGMP_API int igmp_get_staticlist(int port, uint32_t buf_size, int *count_out, struct igmp_ctrl_row *rows);
/* Writes a static row whole, whatever its row part: 0; -1 for a null row. */
XPON_IGMP_API int igmp_set_staticlist(int port, const struct igmp_ctrl_row *row);
/* Deletes a static row by its key: always 0. */
XPON_IGMP_API int igmp_del_staticlist(int port, uint32_t row_key);
/* Empties the static table: always 0. */
XPON_IGMP_API int igmp_clear_staticlist(int port);

/* ======================================================================
 * Port VLAN and multicast VLAN tables
 * ====================================================================== */

/* Adds VLAN vid to a port's table (3001): 0, or -1. */
XPON_IGMP_API int igmp_add_portvlan(int port, int vid);
/* Deletes VLAN vid from a port's table (3002): 0, or -1. */
XPON_IGMP_API int igmp_del_portvlan(int port, int vid);
/* Empties a port's VLAN table (3003): 0, or -1. */
XPON_IGMP_API int igmp_clear_portvlan(int port);
/* Number of entries in a port's VLAN table (3004); 0 when unreadable. */
XPON_IGMP_API int igmp_get_portvlan_cnt(int port);
/* Reads the entry at position (3005): 0, or -1 with neither output written. */
XPON_IGMP_API int igmp_get_portvlan_id(int port, int position, int *vid, int *switch_vid);
/* Switches vid to switch_vid on a port (3006): 0, or -1. */
XPON_IGMP_API int igmp_set_portvlan_switchid(int port, int vid, int switch_vid);
/* Sets the port VLAN flag (3007): 0, or -1. */
XPON_IGMP_API int igmp_set_portvlan_flag(int port, int flag);
/* The port VLAN flag (3008); 0 when unreadable. */
XPON_IGMP_API int igmp_ge_portvlan_flag(int port);
/* Number of switching pairs (vid != switch_vid) of a port; unreadable entries are skipped. */
XPON_IGMP_API int igmp_get_portvlan_switchcnt(int port);
/* The n-th switching pair (from 0), else the last one, else 0 and 0; always 0. */
XPON_IGMP_API int igmp_get_portvlan_switchid(int port, int n, int *vid, int *switch_vid);
/* Adds a multicast VLAN (5001): 0, or -1. */
XPON_IGMP_API int igmp_add_mulvlan(int vid);
/* Deletes a multicast VLAN (5002): 0, or -1. */
XPON_IGMP_API int igmp_del_mulvlan(int vid);
/* Empties the multicast VLAN table (5003): 0, or -1. */
XPON_IGMP_API int igmpONU_ClearMulVLan(void);
/* Number of multicast VLANs (5004); 0 when unreadable. */
XPON_IGMP_API int igmp_get_mulvlan_cnt(void);
/* The multicast VLAN id at position, from 0 (5005); 0 when unreadable. */
XPON_IGMP_API int igmp_get_mulvlan_id(int position);
/* Sets the multicast VLAN flag of index (5006): 0, or -1. */
XPON_IGMP_API int igmp_set_mulvlan_flag(int index, int flag);
/* The multicast VLAN flag of index (5007); 0 when unreadable. */
XPON_IGMP_API int igmp_get_mulvlan_flag(int index);

/* ======================================================================
 * Forwarding table
 * ====================================================================== */

/* Sets the forwarding mode (4006): 0, or -1. */
XPON_IGMP_API int igmp_set_fwdmode(int mode);
/* The forwarding mode (4007); 0 when unreadable. */
XPON_IGMP_API int igmp_get_fwdmode(void);
/* Adds an entry (4001); addresses are 16 raw bytes, IPv4 in bytes 0-3: 0, or -1. */
XPON_IGMP_API int igmp_add_fwdentry(uint32_t key_a, uint32_t key_b, uint32_t vlan_id, const uint8_t *group_addr, const uint8_t *source_addr);
/* Deletes the entries with these fields (4002): 0, or -1. */
XPON_IGMP_API int igmp_del_fwdentry(uint32_t key_a, uint32_t key_b, uint32_t vlan_id, const uint8_t *group_addr, const uint8_t *source_addr);
/* Empties the forwarding table (4005): 0, or -1. */
XPON_IGMP_API int igmp_clear_fwdentry(void);
/* Number of forwarding entries (4003); 0 when unreadable. */
XPON_IGMP_API int igmp_get_fwdentry_cnt(void);
/* Reads the entry at position (4004) with its age in seconds: 0, or -1 with no output written. */
XPON_IGMP_API int igmp_get_fwdentry(int position, uint32_t *key_a, uint32_t *key_b, uint32_t *vlan_id, uint8_t *group_addr, uint8_t *source_addr, uint8_t *client_addr, uint32_t *age);
/* Reads the entry at position (4004) with its extra word: 0, or -1 with no output written. */
XPON_IGMP_API int igmp_get_fwdentry_ext(int position, uint32_t *key_a, uint32_t *key_b, uint32_t *vlan_id, uint8_t *group_addr, uint8_t *source_addr, uint32_t *extra_word);
/* Whole seconds of /proc/uptime into *seconds when readable; the result of closing the file, else 0. */
XPON_IGMP_API int read_uptime(uint32_t *seconds);

/* ======================================================================
 * ONU scalar attributes
 * ====================================================================== */

/* The port is passed on as its low 16 bits, except by the three monitor
 * counters, which pass it whole.  Values are cut to the width given (low
 * bits kept).  Setters: 0 or -1.  Getters with a result: the 32-bit value,
 * 0 when unreadable.  Getters with an out-parameter write exactly its width
 * (0 when unreadable) and return 0. */
XPON_IGMP_API int igmpONUSetVer(int port, int value);               /* IGMP version, 8 bits */
XPON_IGMP_API int igmpONUSetFunc(int port, int value);              /* IGMP function, 8 bits */
XPON_IGMP_API int igmpONUSetFastLeave(int port, int value);         /* immediate leave, 8 bits */
XPON_IGMP_API int igmpONUSetUpstreamTCI(int port, int value);       /* upstream IGMP TCI, 16 bits */
XPON_IGMP_API int igmpONUSetTagCtrl(int port, int value);           /* upstream IGMP tag control, 8 bits */
XPON_IGMP_API int igmpONUSetMaxRate(int port, int value);           /* upstream IGMP rate, 8 bits */
XPON_IGMP_API int igmpONUClearMaxRate(int port);                    /* upstream IGMP rate set to 0 */
XPON_IGMP_API int igmpONUSetRobustness(int port, int value);        /* robustness, 8 bits */
XPON_IGMP_API int igmpONUSetQueryIp(int port, uint32_t addr);       /* querier IP address, 32 bits */
XPON_IGMP_API int igmpONUSetQueryInterval(int port, int value);     /* query interval, 32 bits */
XPON_IGMP_API int igmpONUSetQueryMaxRespTime(int port, int value);  /* query max response time, 32 bits */
XPON_IGMP_API int igmpONUSetLastQueryInterval(int port, int value); /* last member query interval, 32 bits */
XPON_IGMP_API int igmpONUSetUnauthorized(int port, int value);      /* unauthorized join behaviour, 8 bits */
XPON_IGMP_API int igmpONUSetMaxPlayNum(int port, int value);        /* max simultaneous groups, 16 bits */
XPON_IGMP_API int igmpONUSetMaxBW(int port, int value);             /* max multicast bandwidth, 32 bits */
XPON_IGMP_API int igmpONUSetMaxEnforcement(int port, int value);    /* bandwidth enforcement, 8 bits */
XPON_IGMP_API int igmpONUGetVer(int port);                          /* IGMP version */
XPON_IGMP_API int igmpONUGetFunc(int port);                         /* IGMP function */
XPON_IGMP_API int igmpONUGetFastLeave(int port);                    /* immediate leave */
XPON_IGMP_API int igmpONUGetUpstreamTCI(int port);                  /* upstream IGMP TCI */
XPON_IGMP_API int igmpONUGetTagCtrl(int port);                      /* upstream IGMP tag control */
XPON_IGMP_API int igmpONUGetMaxRate(int port, uint32_t *out);       /* upstream IGMP rate */
XPON_IGMP_API int igmpONUGetRobustness(int port, uint8_t *out);     /* robustness */
XPON_IGMP_API int igmpONUGetQueryInterval(int port, uint32_t *out); /* query interval */
XPON_IGMP_API int igmpONUGetQueryMaxRespTime(int port, uint32_t *out); /* query max response time */
XPON_IGMP_API int igmpONUGetLastQueryInterval(int port, uint32_t *out); /* last member query interval */
XPON_IGMP_API int igmpONUGetUnauthorized(int port, uint8_t *out);   /* unauthorized join behaviour */
XPON_IGMP_API int igmpONUGetMaxPlayNum(int port, uint16_t *out);    /* max simultaneous groups */
XPON_IGMP_API int igmpONUGetMaxBW(int port, uint32_t *out);         /* max multicast bandwidth */
XPON_IGMP_API int igmpONUGetBWEnforcement(int port, uint8_t *out);  /* bandwidth enforcement */
XPON_IGMP_API int igmpOnuGetCurrMultiBW(int port, uint32_t *out);   /* current multicast bandwidth; port whole */
XPON_IGMP_API int igmpOnuGetJoinMessCounter(int port, uint32_t *out); /* join messages counter; port whole */
XPON_IGMP_API int igmpOnuGetBWExceCounter(int port, uint32_t *out); /* bandwidth exceeded counter; port whole */
XPON_IGMP_API int igmpONUGetQueryIp(int port, uint32_t *addr);      /* querier IP address into *addr; 0 or -1 */
/* downstream TCI (1011, 16 bits) then tag control (1013, 8 bits); always 0 */
XPON_IGMP_API int igmpONUGetDownTCIType(int port, uint8_t *tagctrl, uint16_t *tci);
/* downstream TCI (1012, 16 bits) then tag control (1014, 8 bits); always 0 */
XPON_IGMP_API int igmpONUSetDownTCIType(int port, int tagctrl, int tci);

/* ======================================================================
 * ONU table attributes and active group list
 * ====================================================================== */

/* Access-control tables: port, buffer size and row key pass on as their low
 * 16 bits; count places are one byte (at most 255 rows are delivered). */

/* Reads the dynamic access control list table; a failed read counts 0: always 0. */
XPON_IGMP_API int igmpONUGetDyList(int port, uint32_t buf_size, uint8_t *count, struct igmp_ctrl_row *rows);
/* Writes a dynamic row or one of its parts: igmp_set_dyctrlist's result. */
XPON_IGMP_API int igmpONUSetDyCtrList(int port, const struct igmp_ctrl_row *row);
/* Deletes a dynamic row by its key: igmp_del_dyctrlist's result. */
XPON_IGMP_API int igmpONUDelDyCtrList(int port, uint32_t row_key);
/* Empties the dynamic table: igmp_clear_dyctrlist's result. */
XPON_IGMP_API int igmpONUClearDyCtrList(int port);
/* Reads the static access control list table; a failed read counts 0: always 0. */
XPON_IGMP_API int igmpONUGetStaticList(int port, uint32_t buf_size, uint8_t *count, struct igmp_ctrl_row *rows);
/* Writes a static row: igmp_set_staticlist's result. */
XPON_IGMP_API int igmpONUSetStaticCtrList(int port, const struct igmp_ctrl_row *row);
/* Deletes a static row by its key: igmp_del_staticlist's result. */
XPON_IGMP_API int igmpONUDelStaticCtrList(int port, uint32_t row_key);
/* Empties the static table: igmp_clear_staticlist's result. */
XPON_IGMP_API int igmpONUClearStaticCtrList(int port);
/* The lost groups list, always empty: writes 0 to *count, sends nothing, returns 0. */
XPON_IGMP_API int igmpONUGetLostList(int port, uint32_t buf_size, uint8_t *count, struct igmp_ctrl_row *rows);
/*
 * The active group list: one struct igmp_active_group (60 bytes, no
 * alignment demanded) per forwarding entry, at most 255, written to records;
 * their number to *count.  The IPv6 form when the low byte of ipv6_form is
 * set, else the IPv4 form.  The function takes no buffer size: records must
 * have room for 255 records, 15,300 bytes.
 * Returns 0, or -1 with nothing written and nothing left allocated when
 *  - the low 16 bits of check are below 2 (nothing is sent),
 *  - the module reports a negative entry count,
 *  - the record array cannot be allocated.
 */
XPON_IGMP_API int igmpONUGetActiveGroupList(int port, int ipv6_form, int check, int reserved, uint8_t *count, void *records);

#undef XPON_IGMP_CHECK_

#ifdef __cplusplus
}
#endif

#endif /* XPON_IGMP_H */
