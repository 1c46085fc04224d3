/* SPDX-License-Identifier: MIT */
/*
 * igmp_model.h - the IGMP snooping module's state and request handling,
 * in freestanding C11 so that the same source serves a user-space host and a
 * kernel module.  No allocation: the host provides one struct igmp_model.
 * Blocks move between the caller and the model only through the host's copy
 * callbacks, each with exactly the size that the command's protocol gives.
 */
#ifndef IGMP_MODEL_H
#define IGMP_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "igmp_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Negative answers, with Linux's errno numbers. */
#define IGMP_MODEL_ENOENT 2
#define IGMP_MODEL_EFAULT 14
#define IGMP_MODEL_EINVAL 22
#define IGMP_MODEL_ENOSPC 28
#define IGMP_MODEL_EOPNOTSUPP 95

/* Capacities. */
#define IGMP_MODEL_FIRST_PORT 1
#define IGMP_MODEL_PORTS 4 /* user ports 1 to 4 */
#define IGMP_MODEL_MAX_SUBS 64 /* subscriptions per port */
#define IGMP_MODEL_MAX_DYN 320 /* dynamic white-list entries per port */
#define IGMP_MODEL_MAX_STA 320 /* static white-list entries per port */
#define IGMP_MODEL_MAX_PORTVLAN 32 /* port VLAN entries per port */
#define IGMP_MODEL_MAX_MULVLAN 64 /* multicast VLANs */
#define IGMP_MODEL_MAX_FWD 512 /* forwarding entries */

/* The per-port settings, in the order of the list (commands.def): one for
 * each SET command of a SETTING(x) row, named IGMP_SETTING_<x>. */
#define IGMP_MODEL_SETTING_ROW(name, code, kind, index, in, out, place, fn) \
	IGMP_CAT(IGMP_MODEL_SETTING_ROW_, kind)(place)
#define IGMP_MODEL_SETTING_ROW_SET(place) IGMP_CAT(IGMP_MODEL_SETTING_OF_, place)
#define IGMP_MODEL_SETTING_ROW_GET(place)
#define IGMP_MODEL_SETTING_ROW_BLOCK_IN(place)
#define IGMP_MODEL_SETTING_ROW_BLOCK_OUT(place)
#define IGMP_MODEL_SETTING_OF_PLACE(x)

enum igmp_model_setting {
#define IGMP_MODEL_SETTING_OF_SETTING(x) IGMP_SETTING_##x,
#define IGMP_COMMAND IGMP_MODEL_SETTING_ROW
#include "commands.def"
	IGMP_MODEL_SETTINGS
};
#undef IGMP_MODEL_SETTING_OF_SETTING
#undef IGMP_MODEL_SETTING_OF_PLACE
#undef IGMP_MODEL_SETTING_ROW_BLOCK_OUT
#undef IGMP_MODEL_SETTING_ROW_BLOCK_IN
#undef IGMP_MODEL_SETTING_ROW_GET
#undef IGMP_MODEL_SETTING_ROW_SET
#undef IGMP_MODEL_SETTING_ROW

/* Per-port counters, readable by 1039-1041 and set by the control side. */
enum igmp_model_counter {
	IGMP_MODEL_CURR_MCAST_BW = 0,
	IGMP_MODEL_JOIN_MSG = 1,
	IGMP_MODEL_BW_EXCEEDED = 2,
	IGMP_MODEL_COUNTERS = 3
};

struct igmp_model_sub {
	uint8_t group[16];  /* subscribe_addr_1 */
	uint8_t client[16]; /* subscribe_addr_2 */
};

struct igmp_model_vlan {
	int32_t vid;
	int32_t switch_vid;
};

struct igmp_model_port {
	int32_t setting[IGMP_MODEL_SETTINGS]; /* by enum igmp_model_setting */
	uint32_t counter[IGMP_MODEL_COUNTERS];
	int32_t portvlan_flag;
	int32_t mulvlan_flag;
	uint32_t n_subs;
	uint32_t n_dyn;
	uint32_t n_sta;
	uint32_t n_vlan;
	struct igmp_model_sub subs[IGMP_MODEL_MAX_SUBS];
	struct igmp_dyn_entry dyn[IGMP_MODEL_MAX_DYN];
	struct igmp_sta_entry sta[IGMP_MODEL_MAX_STA];
	struct igmp_model_vlan vlan[IGMP_MODEL_MAX_PORTVLAN];
};

struct igmp_model_system {
	int32_t igmp_flag;
	int32_t xpon_mode;
	int32_t onu_type;
	int32_t xpon_debug;
	int32_t ds_bw_ctrl;
	int32_t group_num;
	int32_t care_ver;
	int32_t fwd_mode;
	uint32_t hw_clears;        /* 6007 requests seen */
	uint32_t hw_drop_clears;   /* 6008 requests seen */
	int32_t hw_drop_last;      /* value of the last 6008 */
};

/* The whole module state: plain data, no pointers, so a host may save it. */
struct igmp_model {
	struct igmp_model_system sys;
	struct igmp_model_port port[IGMP_MODEL_PORTS];
	uint32_t n_mulvlan;
	uint32_t n_fwd;
	int32_t mulvlan[IGMP_MODEL_MAX_MULVLAN];
	struct igmp_fwd_entry fwd[IGMP_MODEL_MAX_FWD];
};

/* A request block as the host read it from the caller (value widened). */
struct igmp_model_request {
	int32_t type;
	int32_t command;
	int32_t index;
	uint64_t value;
};

/* What the host lends the model: copies between caller memory and the model
 * (0, or -IGMP_MODEL_EFAULT) and the uptime clock in whole seconds. */
struct igmp_model_env {
	void *ctx;
	int (*copy_from_user)(void *ctx, void *dst, uint64_t src, size_t n);
	int (*copy_to_user)(void *ctx, uint64_t dst, const void *src, size_t n);
	uint32_t (*uptime)(void *ctx);
};

/* How a command uses its value word. */
enum igmp_model_kind {
	IGMP_MODEL_VALUE = 0, /* the value word is the value */
	IGMP_MODEL_RESULT,    /* the model writes 4 bytes at the value address */
	IGMP_MODEL_BLOCK      /* a block at the value address: in and/or out */
};

/* One command of the protocol: how much the model copies in and out. */
struct igmp_model_command {
	int32_t code;
	uint8_t kind;     /* enum igmp_model_kind */
	uint8_t scope;    /* enum igmp_model_scope (internal) */
	uint16_t in_size; /* bytes copied in from the value address */
	uint16_t out_size; /* bytes copied out to the value address */
};

/* What the requests and the control side did to the state, for a host that
 * keeps it: each handler that changes what a state file holds bumps saved;
 * soft is for state that is never saved per change (membership learnt from
 * reports).  A handler that fails changes nothing. */
struct igmp_model_changes {
	uint32_t saved;
	uint32_t soft;
};

/* A user port's setting (enum igmp_model_setting), 0 for any other port. */
static inline int32_t igmp_model_port_setting(const struct igmp_model *m, int32_t port, int setting)
{
	if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS ||
	    setting < 0 || setting >= IGMP_MODEL_SETTINGS)
		return 0;
	return m->port[port - IGMP_MODEL_FIRST_PORT].setting[setting];
}

/* Sets every table empty and every setting to its default. */
void igmp_model_reset(struct igmp_model *m);

/* Handles one request: 0 or more on success, a negative errno otherwise. */
int igmp_model_handle(struct igmp_model *m, const struct igmp_model_env *env,
					  const struct igmp_model_request *req);
/* The same, counting in *changes (which may be NULL) what it changed. */
int igmp_model_handle_counted(struct igmp_model *m, const struct igmp_model_env *env,
			      const struct igmp_model_request *req, struct igmp_model_changes *changes);

/* The per-port setting that a command reads or sets, or -1 when the command
 * works on no per-port setting. */
int igmp_model_setting_of(int32_t code);
/* Whether a per-port setting takes a value: 0 for a value that a set
 * refuses with -IGMP_MODEL_EINVAL, storing nothing (an IGMP version other
 * than 1, 2, 3, 16 and 17); every other setting takes every value. */
int igmp_model_accepts(int setting, int32_t value);
/* A setting's name, the name table's field ("upstream_igmp_tci"), or NULL
 * past the last. */
const char *igmp_model_setting_name(int setting);

/* The one word of the state that a value command (kind GET or SET) reads or
 * sets, for index (a port for the per-port commands, else 0): 0 and *out, or
 * -IGMP_MODEL_EOPNOTSUPP when the command has no word of its own (a table
 * entry, a clear, an unknown code), -IGMP_MODEL_EINVAL for a bad index. */
int igmp_model_word(const struct igmp_model *m, int32_t code, int32_t index, int32_t *out);

/* The protocol entry for a command code, or NULL when the code is unknown. */
const struct igmp_model_command *igmp_model_find(int32_t code);

/* The row of a command code in the command table (the list's order,
 * IGMP_CMDI_<name>), found by direct index; -1 when the code is unknown. */
int igmp_model_command_row(int32_t code);

/* The command table in order, for hosts that copy blocks themselves:
 * entry i for i below igmp_model_command_count, NULL past it. */
const struct igmp_model_command *igmp_model_command_at(size_t i);
extern const size_t igmp_model_command_count;

/* Control side: what the network and the hardware do to the module. */

/* A client joins a group on a port: forwarding entry {key_a = port, key_b 0,
 * vlan, group, source, extra_word 1, client, join_time now}, the port's join
 * counter and its subscription (group, client).  A repeated join refreshes
 * the join time.  0, or a negative errno. */
int igmp_model_join(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
					const uint8_t source[16], const uint8_t client[16], uint32_t now);
/* The same entry and subscription, without counting a join message: the
 * bridge agent writes its table of memberships into the model so. */
int igmp_model_learn(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
		     const uint8_t source[16], const uint8_t client[16], uint32_t now);
/* The control side's changes, counted in *changes (which may be NULL).  A
 * join and a leave change saved state today (the forwarding table); once
 * learnt membership is soft state they count in soft instead. */
int igmp_model_join_counted(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
			    const uint8_t source[16], const uint8_t client[16], uint32_t now,
			    struct igmp_model_changes *changes);
int igmp_model_leave_counted(struct igmp_model *m, int32_t port, int32_t vlan,
			     const uint8_t group[16], const uint8_t source[16],
			     const uint8_t client[16], struct igmp_model_changes *changes);
int igmp_model_set_counter_counted(struct igmp_model *m, int32_t port,
				   enum igmp_model_counter which, uint32_t value,
				   struct igmp_model_changes *changes);
void igmp_model_set_onu_type_counted(struct igmp_model *m, int32_t type,
				     struct igmp_model_changes *changes);
/* The client leaves: its forwarding entry and subscription go. */
int igmp_model_leave(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
					 const uint8_t source[16], const uint8_t client[16]);
int igmp_model_set_counter(struct igmp_model *m, int32_t port, enum igmp_model_counter which,
						   uint32_t value);
void igmp_model_set_onu_type(struct igmp_model *m, int32_t type);

#ifdef __cplusplus
}
#endif

#endif /* IGMP_MODEL_H */
