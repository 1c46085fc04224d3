// SPDX-License-Identifier: MIT
/*
 * igmp_model.c - request handling of the IGMP snooping module stand-in.
 *
 * One table lists every command with what it copies in and out, its handler
 * and, for the generic handlers, the word of the state it works on; one
 * generic path checks the request, copies the block in, runs the handler and
 * copies the answer out.  Handlers never touch caller memory.
 */
#include "igmp_model.h"

#define ZERO(p, n) __builtin_memset((p), 0, (n))
#define COPY(d, s, n) __builtin_memcpy((d), (s), (n))
#define MOVE(d, s, n) __builtin_memmove((d), (s), (n))
#define SAME(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)

enum igmp_model_scope {
	SCOPE_PORT = 0, /* index is a user port, 1 to IGMP_MODEL_PORTS */
	SCOPE_ZERO,     /* index must be 0 */
	SCOPE_FREE      /* index is a position or a VLAN id: the handler checks */
};

union igmp_model_block {
	struct igmp_subscriber sub;
	struct igmp_dyn_entry dyn;
	struct igmp_sta_entry sta;
	struct igmp_portvlan_entry vlan;
	struct igmp_fwd_entry fwd;
	int32_t word;
};

struct call;
typedef int (*handler_fn)(struct call *c);

struct entry {
	struct igmp_model_command cmd;
	handler_fn fn;
	uint32_t offset; /* of the word that get_word, set_word and clear_count use */
};

struct call {
	struct igmp_model *m;
	const struct igmp_model_env *env;
	const struct igmp_model_request *req;
	const struct entry *e;
	struct igmp_model_port *port; /* set for SCOPE_PORT */
	int32_t value;                /* low 32 bits of the value word */
	int32_t result;               /* written out for IGMP_MODEL_RESULT */
	union igmp_model_block b;     /* the block, for IGMP_MODEL_BLOCK */
};

/* ---- rows of a table ---------------------------------------------------- */

/* Removes row i of an array of n rows of size bytes: the rows behind it move
 * down one place, so positions stay dense and in order. */
static void remove_at(void *rows, uint32_t *n, uint32_t i, size_t size)
{
	char *base = (char *)rows;

	MOVE(base + i * size, base + (i + 1) * size, (*n - i - 1) * size);
	(*n)--;
}

/* ---- words found by the command table's offset column -------------------- */

/* The word at the entry's offset: in the addressed port for port commands,
 * in the whole model for the others. */
static void *field(const struct call *c)
{
	char *base = c->port ? (char *)c->port : (char *)c->m;

	return base + c->e->offset;
}

static int get_word(struct call *c)
{
	COPY(&c->result, field(c), sizeof(c->result));
	return 0;
}

static int set_word(struct call *c)
{
	COPY(field(c), &c->value, sizeof(c->value));
	return 0;
}

/* Clears a table by setting its count word to 0. */
static int clear_count(struct call *c)
{
	ZERO(field(c), sizeof(uint32_t));
	return 0;
}

static int set_xpon_mode(struct call *c)
{
	if (c->value != IGMP_XPON_MODE_GPON && c->value != IGMP_XPON_MODE_EPON)
		return -IGMP_MODEL_EINVAL;
	return set_word(c);
}

static int clear_hw(struct call *c)
{
	c->m->sys.hw_clears++;
	return 0;
}

static int clear_hw_drop(struct call *c)
{
	c->m->sys.hw_drop_clears++;
	c->m->sys.hw_drop_last = c->value;
	return 0;
}

/* ---- subscriptions ------------------------------------------------------- */

static int get_sub(struct call *c)
{
	uint16_t pos = c->b.sub.subscribe_index;

	if (pos >= c->port->n_subs)
		return -IGMP_MODEL_ENOENT;
	COPY(c->b.sub.subscribe_addr_1, c->port->subs[pos].group, 16);
	COPY(c->b.sub.subscribe_addr_2, c->port->subs[pos].client, 16);
	return 0;
}

/* ---- white lists --------------------------------------------------------- */

/* Both lists keep one entry per row key (the word at offset 4 of both entry
 * blocks): an add under a stored key replaces that entry in place, so
 * positions stay dense and in insertion order. */
struct list {
	void *rows;
	uint32_t *n;
	uint32_t cap;
	size_t size;
};

static struct list list_of(struct call *c)
{
	struct igmp_model_port *p = c->port;
	struct list dyn = { p->dyn, &p->n_dyn, IGMP_MODEL_MAX_DYN, sizeof(p->dyn[0]) };
	struct list sta = { p->sta, &p->n_sta, IGMP_MODEL_MAX_STA, sizeof(p->sta[0]) };

	switch (c->e->cmd.code) {
	case IGMP_CMD_ADD_DYN:
	case IGMP_CMD_DEL_DYN:
	case IGMP_CMD_GET_DYN:
		return dyn;
	default:
		return sta;
	}
}

static char *row_at(const struct list *l, uint32_t i)
{
	return (char *)l->rows + i * l->size;
}

static uint32_t row_key_at(const struct list *l, uint32_t i)
{
	uint32_t key;

	COPY(&key, row_at(l, i) + offsetof(struct igmp_sta_entry, row_key), sizeof(key));
	return key;
}

static int find_row(const struct list *l, uint32_t key)
{
	uint32_t i;

	for (i = 0; i < *l->n; i++)
		if (row_key_at(l, i) == key)
			return (int)i;
	return -1;
}

static int add_row(struct call *c)
{
	struct list l = list_of(c);
	uint32_t key;
	int i;

	COPY(&key, (char *)&c->b + offsetof(struct igmp_sta_entry, row_key), sizeof(key));
	i = find_row(&l, key);
	if (i < 0) {
		if (*l.n == l.cap)
			return -IGMP_MODEL_ENOSPC;
		i = (int)(*l.n)++;
	}
	c->b.sta.position = 0;
	COPY(row_at(&l, (uint32_t)i), &c->b, l.size);
	return 0;
}

static int del_row(struct call *c)
{
	struct list l = list_of(c);
	int i = find_row(&l, (uint32_t)c->value);

	if (i < 0)
		return -IGMP_MODEL_ENOENT;
	remove_at(l.rows, l.n, (uint32_t)i, l.size);
	return 0;
}

static int get_row(struct call *c)
{
	struct list l = list_of(c);
	int32_t pos = c->b.sta.position;

	if (pos < 0 || (uint32_t)pos >= *l.n)
		return -IGMP_MODEL_ENOENT;
	COPY(&c->b, row_at(&l, (uint32_t)pos), l.size);
	c->b.sta.position = pos;
	return 0;
}

/* ---- port VLAN table ----------------------------------------------------- */

static int find_vlan(const struct igmp_model_port *p, int32_t vid)
{
	uint32_t i;

	for (i = 0; i < p->n_vlan; i++)
		if (p->vlan[i].vid == vid)
			return (int)i;
	return -1;
}

/* Adds {vid, switch_vid}, or sets the switch of the stored vid. */
static int put_vlan(struct igmp_model_port *p, int32_t vid, int32_t switch_vid, int keep)
{
	int i = find_vlan(p, vid);

	if (i < 0) {
		if (p->n_vlan == IGMP_MODEL_MAX_PORTVLAN)
			return -IGMP_MODEL_ENOSPC;
		i = (int)p->n_vlan++;
		p->vlan[i].vid = vid;
		p->vlan[i].switch_vid = switch_vid;
	} else if (!keep) {
		p->vlan[i].switch_vid = switch_vid;
	}
	return 0;
}

static int add_portvlan(struct call *c)
{
	return put_vlan(c->port, c->value, c->value, 1);
}

static int set_portvlan_switch(struct call *c)
{
	return put_vlan(c->port, c->b.vlan.vid, c->b.vlan.switch_vid, 0);
}

static int del_portvlan(struct call *c)
{
	struct igmp_model_port *p = c->port;
	int i = find_vlan(p, c->value);

	if (i < 0)
		return -IGMP_MODEL_ENOENT;
	remove_at(p->vlan, &p->n_vlan, (uint32_t)i, sizeof(p->vlan[0]));
	return 0;
}

static int get_portvlan(struct call *c)
{
	int32_t pos = c->b.vlan.position;

	if (pos < 0 || (uint32_t)pos >= c->port->n_vlan)
		return -IGMP_MODEL_ENOENT;
	c->b.vlan.vid = c->port->vlan[pos].vid;
	c->b.vlan.switch_vid = c->port->vlan[pos].switch_vid;
	return 0;
}

/* ---- multicast VLAN table ------------------------------------------------ */

static int find_mulvlan(const struct igmp_model *m, int32_t vid)
{
	uint32_t i;

	for (i = 0; i < m->n_mulvlan; i++)
		if (m->mulvlan[i] == vid)
			return (int)i;
	return -1;
}

static int add_mulvlan(struct call *c)
{
	struct igmp_model *m = c->m;

	if (find_mulvlan(m, c->req->index) >= 0)
		return 0;
	if (m->n_mulvlan == IGMP_MODEL_MAX_MULVLAN)
		return -IGMP_MODEL_ENOSPC;
	m->mulvlan[m->n_mulvlan++] = c->req->index;
	return 0;
}

static int del_mulvlan(struct call *c)
{
	struct igmp_model *m = c->m;
	int i = find_mulvlan(m, c->req->index);

	if (i < 0)
		return -IGMP_MODEL_ENOENT;
	remove_at(m->mulvlan, &m->n_mulvlan, (uint32_t)i, sizeof(m->mulvlan[0]));
	return 0;
}

static int get_mulvlan(struct call *c)
{
	int32_t pos = c->req->index;

	if (pos < 0 || (uint32_t)pos >= c->m->n_mulvlan)
		return -IGMP_MODEL_ENOENT;
	c->result = c->m->mulvlan[pos];
	return 0;
}

/* ---- forwarding table ---------------------------------------------------- */

static const uint8_t no_client[16];

/* Position of the entry with these key bytes (0-43) and this client, or -1. */
static int find_fwd(const struct igmp_model *m, const struct igmp_fwd_entry *key,
		    const uint8_t client[16])
{
	uint32_t i;

	for (i = 0; i < m->n_fwd; i++)
		if (SAME(&m->fwd[i], key, IGMP_FWD_KEY_SIZE) &&
		    SAME(m->fwd[i].client_addr, client, 16))
			return (int)i;
	return -1;
}

static int put_fwd(struct igmp_model *m, const struct igmp_fwd_entry *key,
		   const uint8_t client[16], uint32_t extra, uint32_t now)
{
	int i = find_fwd(m, key, client);

	if (i < 0) {
		if (m->n_fwd == IGMP_MODEL_MAX_FWD)
			return -IGMP_MODEL_ENOSPC;
		i = (int)m->n_fwd++;
		ZERO(&m->fwd[i], sizeof(m->fwd[i]));
		COPY(&m->fwd[i], key, IGMP_FWD_KEY_SIZE);
		COPY(m->fwd[i].client_addr, client, 16);
		m->fwd[i].extra_word = extra;
	}
	m->fwd[i].join_time = now;
	return 0;
}

static struct igmp_model_port *user_port(struct igmp_model *m, int32_t port)
{
	if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
		return 0;
	return &m->port[port - IGMP_MODEL_FIRST_PORT];
}

static int find_sub(const struct igmp_model_port *p, const uint8_t group[16],
		    const uint8_t client[16])
{
	uint32_t i;

	for (i = 0; i < p->n_subs; i++)
		if (SAME(p->subs[i].group, group, 16) && SAME(p->subs[i].client, client, 16))
			return (int)i;
	return -1;
}

/* A join's subscription (group, client) on its port lives as long as one of
 * the port's forwarding entries for that group and client does. */
static void drop_unbacked_sub(struct igmp_model *m, int32_t port, const uint8_t group[16],
			      const uint8_t client[16])
{
	struct igmp_model_port *p = user_port(m, port);
	uint32_t i;
	int s;

	if (!p)
		return;
	for (i = 0; i < m->n_fwd; i++)
		if (m->fwd[i].key_a == (uint32_t)port && SAME(m->fwd[i].group_addr, group, 16) &&
		    SAME(m->fwd[i].client_addr, client, 16))
			return;
	s = find_sub(p, group, client);
	if (s >= 0)
		remove_at(p->subs, &p->n_subs, (uint32_t)s, sizeof(p->subs[0]));
}

/* Removes forwarding entry i, and the subscription that only it backed. */
static void drop_fwd(struct igmp_model *m, uint32_t i)
{
	struct igmp_fwd_entry gone = m->fwd[i];

	remove_at(m->fwd, &m->n_fwd, i, sizeof(m->fwd[0]));
	drop_unbacked_sub(m, (int32_t)gone.key_a, gone.group_addr, gone.client_addr);
}

static int add_fwd(struct call *c)
{
	return put_fwd(c->m, &c->b.fwd, no_client, 0, c->env->uptime(c->env->ctx));
}

/* A delete removes every entry whose bytes 0-43 match, whatever its client. */
static int del_fwd(struct call *c)
{
	struct igmp_model *m = c->m;
	uint32_t i = 0, removed = 0;

	while (i < m->n_fwd) {
		if (SAME(&m->fwd[i], &c->b.fwd, IGMP_FWD_KEY_SIZE)) {
			drop_fwd(m, i);
			removed++;
		} else {
			i++;
		}
	}
	return removed ? 0 : -IGMP_MODEL_ENOENT;
}

static int get_fwd(struct call *c)
{
	int32_t pos = c->req->index;

	if (pos < 0 || (uint32_t)pos >= c->m->n_fwd)
		return -IGMP_MODEL_ENOENT;
	c->b.fwd = c->m->fwd[pos];
	return 0;
}

/* With the table go the subscriptions that its entries backed. */
static int clear_fwd(struct call *c)
{
	int p;

	c->m->n_fwd = 0;
	for (p = 0; p < IGMP_MODEL_PORTS; p++)
		c->m->port[p].n_subs = 0;
	return 0;
}

/* ---- the command table --------------------------------------------------- */

#define SUB sizeof(struct igmp_subscriber)
#define DYN sizeof(struct igmp_dyn_entry)
#define STA sizeof(struct igmp_sta_entry)
#define PVL sizeof(struct igmp_portvlan_entry)
#define FWD sizeof(struct igmp_fwd_entry)
#define FKEY IGMP_FWD_KEY_SIZE
#define NONE 0
/* The word that a generic handler reads or writes. */
#define PORT_AT(member) offsetof(struct igmp_model_port, member)
#define SYS_AT(member) offsetof(struct igmp_model, sys.member)
#define MODEL_AT(member) offsetof(struct igmp_model, member)

/* Each row: the command, the scope of its index, the bytes copied in and out
 * at the value address, the handler, and the word of the state that a
 * generic handler (get_word, set_word, clear_count) uses. */
#define VAL(code, scope, fn, at) { { code, IGMP_MODEL_VALUE, scope, 0, 0 }, fn, at }
#define RES(code, scope, fn, at) { { code, IGMP_MODEL_RESULT, scope, 0, 4 }, fn, at }
#define BLK(code, scope, in, out, fn) { { code, IGMP_MODEL_BLOCK, scope, in, out }, fn, NONE }
#define PARAM(get, set) \
	RES(get, SCOPE_PORT, get_word, PORT_AT(param[(get - IGMP_CMD_GET_VER) / 2])), \
	VAL(set, SCOPE_PORT, set_word, PORT_AT(param[(get - IGMP_CMD_GET_VER) / 2]))

static const struct entry table[] = {
	/* code                              scope       handler        word */
	PARAM(IGMP_CMD_GET_VER, IGMP_CMD_SET_VER),
	PARAM(IGMP_CMD_GET_FUNC, IGMP_CMD_SET_FUNC),
	PARAM(IGMP_CMD_GET_FASTLEAVE, IGMP_CMD_SET_FASTLEAVE),
	PARAM(IGMP_CMD_GET_UP_TCI, IGMP_CMD_SET_UP_TCI),
	PARAM(IGMP_CMD_GET_UP_TAGCTRL, IGMP_CMD_SET_UP_TAGCTRL),
	PARAM(IGMP_CMD_GET_DOWN_TCI, IGMP_CMD_SET_DOWN_TCI),
	PARAM(IGMP_CMD_GET_DOWN_TAGCTRL, IGMP_CMD_SET_DOWN_TAGCTRL),
	PARAM(IGMP_CMD_GET_MAXRATE, IGMP_CMD_SET_MAXRATE),
	PARAM(IGMP_CMD_GET_ROBUST, IGMP_CMD_SET_ROBUST),
	PARAM(IGMP_CMD_GET_UNAUTHOR, IGMP_CMD_SET_UNAUTHOR),
	/* 1021 writes the 4-byte query address into the caller's buffer;
	 * 1022 carries the address itself in the value word. */
	PARAM(IGMP_CMD_GET_QUERY_IP, IGMP_CMD_SET_QUERY_IP),
	PARAM(IGMP_CMD_GET_QUERY_INTERVAL, IGMP_CMD_SET_QUERY_INTERVAL),
	PARAM(IGMP_CMD_GET_LAST_INTERVAL, IGMP_CMD_SET_LAST_INTERVAL),
	PARAM(IGMP_CMD_GET_QUERY_MAXRESP, IGMP_CMD_SET_QUERY_MAXRESP),
	PARAM(IGMP_CMD_GET_MAX_PLAYGROUP, IGMP_CMD_SET_MAX_PLAYGROUP),
	PARAM(IGMP_CMD_GET_TAGSTRIP, IGMP_CMD_SET_TAGSTRIP),
	PARAM(IGMP_CMD_GET_PORT_FLAG, IGMP_CMD_SET_PORT_FLAG),
	PARAM(IGMP_CMD_GET_MAX_BW, IGMP_CMD_SET_MAX_BW),
	PARAM(IGMP_CMD_GET_BWE, IGMP_CMD_SET_BWE),
	RES(IGMP_CMD_GET_CURR_MCAST_BW,      SCOPE_PORT, get_word,      PORT_AT(counter[IGMP_MODEL_CURR_MCAST_BW])),
	RES(IGMP_CMD_GET_JOIN_MSG,           SCOPE_PORT, get_word,      PORT_AT(counter[IGMP_MODEL_JOIN_MSG])),
	RES(IGMP_CMD_GET_BW_EXCEEDED,        SCOPE_PORT, get_word,      PORT_AT(counter[IGMP_MODEL_BW_EXCEEDED])),
	RES(IGMP_CMD_GET_SUBSCRIBE_CNT,      SCOPE_PORT, get_word,      PORT_AT(n_subs)),
	BLK(IGMP_CMD_GET_SUBSCRIBE,          SCOPE_PORT, SUB, SUB,      get_sub),

	BLK(IGMP_CMD_ADD_DYN,                SCOPE_PORT, DYN, 0,        add_row),
	VAL(IGMP_CMD_DEL_DYN,                SCOPE_PORT, del_row,       NONE),
	VAL(IGMP_CMD_CLEAR_DYN,              SCOPE_PORT, clear_count,   PORT_AT(n_dyn)),
	RES(IGMP_CMD_DYN_CNT,                SCOPE_PORT, get_word,      PORT_AT(n_dyn)),
	BLK(IGMP_CMD_GET_DYN,                SCOPE_PORT, DYN, DYN,      get_row),
	BLK(IGMP_CMD_ADD_STA,                SCOPE_PORT, STA, 0,        add_row),
	VAL(IGMP_CMD_DEL_STA,                SCOPE_PORT, del_row,       NONE),
	VAL(IGMP_CMD_CLEAR_STA,              SCOPE_PORT, clear_count,   PORT_AT(n_sta)),
	RES(IGMP_CMD_STA_CNT,                SCOPE_PORT, get_word,      PORT_AT(n_sta)),
	BLK(IGMP_CMD_GET_STA,                SCOPE_PORT, STA, STA,      get_row),

	VAL(IGMP_CMD_ADD_PORTVLAN,           SCOPE_PORT, add_portvlan,  NONE),
	VAL(IGMP_CMD_DEL_PORTVLAN,           SCOPE_PORT, del_portvlan,  NONE),
	VAL(IGMP_CMD_CLEAR_PORTVLAN,         SCOPE_PORT, clear_count,   PORT_AT(n_vlan)),
	RES(IGMP_CMD_PORTVLAN_CNT,           SCOPE_PORT, get_word,      PORT_AT(n_vlan)),
	BLK(IGMP_CMD_GET_PORTVLAN,           SCOPE_PORT, PVL, PVL,      get_portvlan),
	BLK(IGMP_CMD_SET_PORTVLAN_SWITCH,    SCOPE_PORT, PVL, 0,        set_portvlan_switch),
	VAL(IGMP_CMD_SET_PORTVLAN_FLAG,      SCOPE_PORT, set_word,      PORT_AT(portvlan_flag)),
	RES(IGMP_CMD_GET_PORTVLAN_FLAG,      SCOPE_PORT, get_word,      PORT_AT(portvlan_flag)),

	BLK(IGMP_CMD_ADD_FWD,                SCOPE_ZERO, FKEY, 0,       add_fwd),
	BLK(IGMP_CMD_DEL_FWD,                SCOPE_ZERO, FKEY, 0,       del_fwd),
	RES(IGMP_CMD_FWD_CNT,                SCOPE_ZERO, get_word,      MODEL_AT(n_fwd)),
	BLK(IGMP_CMD_GET_FWD,                SCOPE_FREE, 0, FWD,        get_fwd),
	VAL(IGMP_CMD_CLEAR_FWD,              SCOPE_ZERO, clear_fwd,     NONE),
	VAL(IGMP_CMD_SET_FWDMODE,            SCOPE_ZERO, set_word,      SYS_AT(fwd_mode)),
	RES(IGMP_CMD_GET_FWDMODE,            SCOPE_ZERO, get_word,      SYS_AT(fwd_mode)),

	VAL(IGMP_CMD_ADD_MULVLAN,            SCOPE_FREE, add_mulvlan,   NONE),
	VAL(IGMP_CMD_DEL_MULVLAN,            SCOPE_FREE, del_mulvlan,   NONE),
	VAL(IGMP_CMD_CLEAR_MULVLAN,          SCOPE_ZERO, clear_count,   MODEL_AT(n_mulvlan)),
	RES(IGMP_CMD_MULVLAN_CNT,            SCOPE_ZERO, get_word,      MODEL_AT(n_mulvlan)),
	RES(IGMP_CMD_GET_MULVLAN,            SCOPE_FREE, get_mulvlan,   NONE),
	VAL(IGMP_CMD_SET_MULVLAN_FLAG,       SCOPE_PORT, set_word,      PORT_AT(mulvlan_flag)),
	RES(IGMP_CMD_GET_MULVLAN_FLAG,       SCOPE_PORT, get_word,      PORT_AT(mulvlan_flag)),

	RES(IGMP_CMD_GET_IGMP_FLAG,          SCOPE_ZERO, get_word,      SYS_AT(igmp_flag)),
	VAL(IGMP_CMD_SET_IGMP_FLAG,          SCOPE_ZERO, set_word,      SYS_AT(igmp_flag)),
	RES(IGMP_CMD_GET_XPON_MODE,          SCOPE_ZERO, get_word,      SYS_AT(xpon_mode)),
	VAL(IGMP_CMD_SET_XPON_MODE,          SCOPE_ZERO, set_xpon_mode, SYS_AT(xpon_mode)),
	RES(IGMP_CMD_GET_ONU_TYPE,           SCOPE_ZERO, get_word,      SYS_AT(onu_type)),
	VAL(IGMP_CMD_SET_XPON_DEBUG,         SCOPE_ZERO, set_word,      SYS_AT(xpon_debug)),
	VAL(IGMP_CMD_CLEAR_HW_ENTRY,         SCOPE_ZERO, clear_hw,      NONE),
	VAL(IGMP_CMD_CLEAR_HW_DROP_ENTRY,    SCOPE_ZERO, clear_hw_drop, NONE),
	VAL(IGMP_CMD_SET_DS_BW_CTRL,         SCOPE_ZERO, set_word,      SYS_AT(ds_bw_ctrl)),
	RES(IGMP_CMD_GET_GROUP_NUM,          SCOPE_ZERO, get_word,      SYS_AT(group_num)),
	VAL(IGMP_CMD_SET_GROUP_NUM,          SCOPE_ZERO, set_word,      SYS_AT(group_num)),
	VAL(IGMP_CMD_SET_CARE_VER,           SCOPE_ZERO, set_word,      SYS_AT(care_ver)),
};

#undef PARAM
#undef BLK
#undef RES
#undef VAL
#undef MODEL_AT
#undef SYS_AT
#undef PORT_AT
#undef NONE
#undef FKEY
#undef FWD
#undef PVL
#undef STA
#undef DYN
#undef SUB

const size_t igmp_model_command_count = sizeof(table) / sizeof(table[0]);

/* The table holds every code of each family (1001-1043, 2001-2010, ...) in
 * order, the families in order: a code's row is its family's first row plus
 * its place in the family, found without a search.  The row found is
 * checked, so a table that breaks this order refuses a code rather than
 * answering it with another command. */
#define FAMILY(first, last) ((last) - (first) + 1)
#define ROWS_1 FAMILY(IGMP_CMD_GET_VER, IGMP_CMD_GET_SUBSCRIBE)
#define ROWS_2 FAMILY(IGMP_CMD_ADD_DYN, IGMP_CMD_GET_STA)
#define ROWS_3 FAMILY(IGMP_CMD_ADD_PORTVLAN, IGMP_CMD_GET_PORTVLAN_FLAG)
#define ROWS_4 FAMILY(IGMP_CMD_ADD_FWD, IGMP_CMD_GET_FWDMODE)
#define ROWS_5 FAMILY(IGMP_CMD_ADD_MULVLAN, IGMP_CMD_GET_MULVLAN_FLAG)
#define ROWS_6 FAMILY(IGMP_CMD_GET_IGMP_FLAG, IGMP_CMD_SET_CARE_VER)

static const struct {
	int32_t first;  /* code */
	uint16_t row;   /* of the first code */
	uint16_t count;
} families[] = {
	{ 0, 0, 0 },
	{ IGMP_CMD_GET_VER, 0, ROWS_1 },
	{ IGMP_CMD_ADD_DYN, ROWS_1, ROWS_2 },
	{ IGMP_CMD_ADD_PORTVLAN, ROWS_1 + ROWS_2, ROWS_3 },
	{ IGMP_CMD_ADD_FWD, ROWS_1 + ROWS_2 + ROWS_3, ROWS_4 },
	{ IGMP_CMD_ADD_MULVLAN, ROWS_1 + ROWS_2 + ROWS_3 + ROWS_4, ROWS_5 },
	{ IGMP_CMD_GET_IGMP_FLAG, ROWS_1 + ROWS_2 + ROWS_3 + ROWS_4 + ROWS_5, ROWS_6 },
};

#undef ROWS_6
#undef ROWS_5
#undef ROWS_4
#undef ROWS_3
#undef ROWS_2
#undef ROWS_1
#undef FAMILY

int igmp_model_command_row(int32_t code)
{
	uint32_t f = (uint32_t)code / 1000u, place, row;

	if (code < 0 || f >= sizeof(families) / sizeof(families[0]) || code < families[f].first)
		return -1;
	place = (uint32_t)(code - families[f].first);
	row = families[f].row + place;
	if (place >= families[f].count || row >= igmp_model_command_count || table[row].cmd.code != code)
		return -1;
	return (int)row;
}

static const struct entry *find_entry(int32_t code)
{
	int row = igmp_model_command_row(code);

	return row < 0 ? 0 : &table[row];
}

const struct igmp_model_command *igmp_model_find(int32_t code)
{
	const struct entry *e = find_entry(code);

	return e ? &e->cmd : 0;
}

const struct igmp_model_command *igmp_model_command_at(size_t i)
{
	return i < igmp_model_command_count ? &table[i].cmd : 0;
}

int igmp_model_word(const struct igmp_model *m, int32_t code, int32_t index, int32_t *out)
{
	const struct entry *e = find_entry(code);
	const char *base = (const char *)m;

	if (!e || (e->fn != get_word && e->fn != set_word && e->fn != set_xpon_mode))
		return -IGMP_MODEL_EOPNOTSUPP;
	if (e->cmd.scope == SCOPE_PORT) {
		base = (const char *)user_port((struct igmp_model *)m, index);
		if (!base)
			return -IGMP_MODEL_EINVAL;
	} else if (index != 0) {
		return -IGMP_MODEL_EINVAL;
	}
	COPY(out, base + e->offset, sizeof(*out));
	return 0;
}

int igmp_model_handle(struct igmp_model *m, const struct igmp_model_env *env,
		      const struct igmp_model_request *req)
{
	const struct entry *e;
	struct call c;
	int rc;

	if (req->type != IGMP_REQUEST_TYPE)
		return -IGMP_MODEL_EINVAL;
	e = find_entry(req->command);
	if (!e)
		return -IGMP_MODEL_EOPNOTSUPP;

	ZERO(&c, sizeof(c));
	c.m = m;
	c.env = env;
	c.req = req;
	c.e = e;
	c.value = (int32_t)(uint32_t)req->value;
	if (e->cmd.scope == SCOPE_PORT) {
		c.port = user_port(m, req->index);
		if (!c.port)
			return -IGMP_MODEL_EINVAL;
	} else if (e->cmd.scope == SCOPE_ZERO && req->index != 0) {
		return -IGMP_MODEL_EINVAL;
	}

	if (e->cmd.in_size && env->copy_from_user(env->ctx, &c.b, req->value, e->cmd.in_size))
		return -IGMP_MODEL_EFAULT;
	rc = e->fn(&c);
	if (rc < 0)
		return rc;
	if (e->cmd.kind == IGMP_MODEL_RESULT)
		return env->copy_to_user(env->ctx, req->value, &c.result, sizeof(c.result)) ?
			       -IGMP_MODEL_EFAULT : 0;
	if (e->cmd.out_size && env->copy_to_user(env->ctx, req->value, &c.b, e->cmd.out_size))
		return -IGMP_MODEL_EFAULT;
	return 0;
}

/* ---- state -------------------------------------------------------------- */

void igmp_model_reset(struct igmp_model *m)
{
	int p;

	ZERO(m, sizeof(*m));
	m->sys.igmp_flag = 1;
	m->sys.xpon_mode = IGMP_XPON_MODE_GPON;
	for (p = 0; p < IGMP_MODEL_PORTS; p++) {
		int32_t *param = m->port[p].param;

		param[(IGMP_CMD_GET_VER - IGMP_CMD_GET_VER) / 2] = 3;
		param[(IGMP_CMD_GET_ROBUST - IGMP_CMD_GET_VER) / 2] = 2;
		param[(IGMP_CMD_GET_QUERY_INTERVAL - IGMP_CMD_GET_VER) / 2] = 125;
		param[(IGMP_CMD_GET_LAST_INTERVAL - IGMP_CMD_GET_VER) / 2] = 10;
		param[(IGMP_CMD_GET_QUERY_MAXRESP - IGMP_CMD_GET_VER) / 2] = 100;
	}
}

static void fwd_key(struct igmp_fwd_entry *k, int32_t port, int32_t vlan, const uint8_t group[16],
		    const uint8_t source[16])
{
	ZERO(k, sizeof(*k));
	k->key_a = (uint32_t)port;
	k->vlan_id = (uint32_t)vlan;
	COPY(k->group_addr, group, 16);
	COPY(k->source_addr, source, 16);
}

int igmp_model_join(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
		    const uint8_t source[16], const uint8_t client[16], uint32_t now)
{
	struct igmp_model_port *p = user_port(m, port);
	struct igmp_fwd_entry key;
	int rc;

	if (!p)
		return -IGMP_MODEL_EINVAL;
	if (find_sub(p, group, client) < 0 && p->n_subs == IGMP_MODEL_MAX_SUBS)
		return -IGMP_MODEL_ENOSPC;
	fwd_key(&key, port, vlan, group, source);
	rc = put_fwd(m, &key, client, 1, now);
	if (rc < 0)
		return rc;
	if (find_sub(p, group, client) < 0) {
		COPY(p->subs[p->n_subs].group, group, 16);
		COPY(p->subs[p->n_subs].client, client, 16);
		p->n_subs++;
	}
	p->counter[IGMP_MODEL_JOIN_MSG]++;
	return 0;
}

/* The client's forwarding entry goes, and with it its subscription, also
 * when the entry was removed before (through the library, say). */
int igmp_model_leave(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
		     const uint8_t source[16], const uint8_t client[16])
{
	struct igmp_model_port *p = user_port(m, port);
	struct igmp_fwd_entry key;
	int i, had_sub;

	if (!p)
		return -IGMP_MODEL_EINVAL;
	had_sub = find_sub(p, group, client) >= 0;
	fwd_key(&key, port, vlan, group, source);
	i = find_fwd(m, &key, client);
	if (i >= 0)
		drop_fwd(m, (uint32_t)i);
	else
		drop_unbacked_sub(m, port, group, client);
	return i >= 0 || had_sub ? 0 : -IGMP_MODEL_ENOENT;
}

int igmp_model_set_counter(struct igmp_model *m, int32_t port, enum igmp_model_counter which,
			   uint32_t value)
{
	struct igmp_model_port *p = user_port(m, port);

	if (!p || (unsigned int)which >= IGMP_MODEL_COUNTERS)
		return -IGMP_MODEL_EINVAL;
	p->counter[which] = value;
	return 0;
}

void igmp_model_set_onu_type(struct igmp_model *m, int32_t type)
{
	m->sys.onu_type = type;
}
