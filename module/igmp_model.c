// SPDX-License-Identifier: MIT
/*
 * igmp_model.c - request handling of the IGMP snooping module.
 *
 * The command table comes from the one list (commands.def): each row's code,
 * kind, index and block sizes, and for a per-port setting its place.  Every
 * other command names its handler below as MODEL_<name>; a row of the list
 * without one fails the build here.  One generic path checks the request,
 * copies the block in, runs the handler and copies the answer out.  Handlers
 * never touch caller memory; each that changes the state marks the call.
 */
#include "igmp_model.h"

#define ZERO(p, n) __builtin_memset((p), 0, (n))
#define COPY(d, s, n) __builtin_memcpy((d), (s), (n))
#define MOVE(d, s, n) __builtin_memmove((d), (s), (n))
#define SAME(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)

/* A local that the code fills before anything reads it, left as it is where
 * the build zeroes every local at its declaration (a kernel built with
 * -ftrivial-auto-var-init=zero, as distributions' kernels are). */
#if defined(__has_attribute)
#if __has_attribute(__uninitialized__)
#define FILLED_BEFORE_USE __attribute__((__uninitialized__))
#endif
#endif
#ifndef FILLED_BEFORE_USE
#define FILLED_BEFORE_USE
#endif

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

/* The handlers, each once: a row names its own by number (a byte, and no
 * relocation of a pointer in each row of the list). */
#define MODEL_HANDLERS(X)						\
	X(get_word) X(set_word) X(setting_word) X(set_xpon_mode)	\
	X(clear_count) X(add_fwd) X(del_fwd) X(get_fwd) X(clear_fwd)	\
	X(add_row) X(del_row) X(get_row) X(get_sub)			\
	X(add_portvlan) X(del_portvlan) X(get_portvlan)		\
	X(set_portvlan_switch) X(add_mulvlan) X(del_mulvlan)		\
	X(get_mulvlan) X(clear_hw) X(clear_hw_drop)
#define MODEL_HANDLER_ENUM(fn) H_##fn,
enum model_handler { MODEL_HANDLERS(MODEL_HANDLER_ENUM) MODEL_HANDLER_COUNT };

struct entry {
	struct igmp_model_command cmd;
	int8_t setting;   /* enum igmp_model_setting, or -1 */
	uint8_t fn;       /* enum model_handler */
	uint32_t offset;  /* of the word that the generic handlers use */
	uint8_t has_word; /* the word is the command's own value (igmp_model_word) */
};

struct call {
	struct igmp_model *m;
	const struct igmp_model_env *env;
	const struct igmp_model_request *req;
	const struct entry *e;
	struct igmp_model_port *port; /* set for SCOPE_PORT */
	int32_t value;                /* low 32 bits of the value word */
	int32_t result;               /* written out for IGMP_MODEL_RESULT */
	int changed;                  /* the handler changed saved state */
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
	c->changed = 1;
	return 0;
}

/* The IGMP versions the module knows, as G.988 numbers them: 1, 2, 3, and
 * 16 and 17 (MLDv1, MLDv2).  A set of any other is refused. */
#define KNOWN_VERSIONS ((1u << 1) | (1u << 2) | (1u << 3) | (1u << 16) | (1u << 17))

int igmp_model_accepts(int setting, int32_t value)
{
	if (setting == IGMP_SETTING_igmp_version)
		return (uint32_t)value < 32 && ((KNOWN_VERSIONS >> value) & 1);
	return 1;
}

/* A per-port setting: its SET stores the value, if the setting accepts it;
 * its reads answer in the result cell, or (1021) in the 4-byte block. */
static int setting_word(struct call *c)
{
	if (c->e->cmd.kind == IGMP_MODEL_VALUE) {
		if (!igmp_model_accepts(c->e->setting, c->value))
			return -IGMP_MODEL_EINVAL;
		return set_word(c);
	}
	get_word(c);
	c->b.word = c->result;
	return 0;
}

/* Clears a table by setting its count word to 0. */
static int clear_count(struct call *c)
{
	ZERO(field(c), sizeof(uint32_t));
	c->changed = 1;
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
	c->changed = 1;
	return 0;
}

static int clear_hw_drop(struct call *c)
{
	c->m->sys.hw_drop_clears++;
	c->m->sys.hw_drop_last = c->value;
	c->changed = 1;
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
	c->changed = 1;
	return 0;
}

static int del_row(struct call *c)
{
	struct list l = list_of(c);
	int i = find_row(&l, (uint32_t)c->value);

	if (i < 0)
		return -IGMP_MODEL_ENOENT;
	remove_at(l.rows, l.n, (uint32_t)i, l.size);
	c->changed = 1;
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

/* Adds {vid, switch_vid}, or sets the switch of the stored vid; the call
 * counts as a change unless the table stays as it was. */
static int put_vlan(struct call *c, int32_t vid, int32_t switch_vid, int keep)
{
	struct igmp_model_port *p = c->port;
	int i = find_vlan(p, vid);

	if (i < 0) {
		if (p->n_vlan == IGMP_MODEL_MAX_PORTVLAN)
			return -IGMP_MODEL_ENOSPC;
		i = (int)p->n_vlan++;
		p->vlan[i].vid = vid;
		p->vlan[i].switch_vid = switch_vid;
		c->changed = 1;
	} else if (!keep && p->vlan[i].switch_vid != switch_vid) {
		p->vlan[i].switch_vid = switch_vid;
		c->changed = 1;
	}
	return 0;
}

/* What a call's handler answers, marking the call changed on success. */
static int changed_if_done(struct call *c, int rc)
{
	if (rc >= 0)
		c->changed = 1;
	return rc;
}

static int add_portvlan(struct call *c)
{
	return put_vlan(c, c->value, c->value, 1);
}

static int set_portvlan_switch(struct call *c)
{
	return put_vlan(c, c->b.vlan.vid, c->b.vlan.switch_vid, 0);
}

static int del_portvlan(struct call *c)
{
	struct igmp_model_port *p = c->port;
	int i = find_vlan(p, c->value);

	if (i < 0)
		return -IGMP_MODEL_ENOENT;
	remove_at(p->vlan, &p->n_vlan, (uint32_t)i, sizeof(p->vlan[0]));
	c->changed = 1;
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
	c->changed = 1;
	return 0;
}

static int del_mulvlan(struct call *c)
{
	struct igmp_model *m = c->m;
	int i = find_mulvlan(m, c->req->index);

	if (i < 0)
		return -IGMP_MODEL_ENOENT;
	remove_at(m->mulvlan, &m->n_mulvlan, (uint32_t)i, sizeof(m->mulvlan[0]));
	c->changed = 1;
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
	return changed_if_done(c, put_fwd(c->m, &c->b.fwd, no_client, 0, c->env->uptime(c->env->ctx)));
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
	return changed_if_done(c, removed ? 0 : -IGMP_MODEL_ENOENT);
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
	c->changed = 1;
	return 0;
}

/* ---- the command table --------------------------------------------------- */

/* The word that a generic handler reads or writes. */
#define PORT_AT(member) offsetof(struct igmp_model_port, member)
#define SYS_AT(member) offsetof(struct igmp_model, sys.member)
#define MODEL_AT(member) offsetof(struct igmp_model, member)

/* A handler: the function, the offset of its word, and whether that word is
 * the command's own value. */
#define WORD(fn, at) H_##fn, at, 1
#define COUNT(at) H_clear_count, at, 0
#define CALL(fn) H_##fn, 0, 0

/* The handlers of every command that is not a per-port setting. */
#define MODEL_GET_CURR_MCAST_BW       WORD(get_word, PORT_AT(counter[IGMP_MODEL_CURR_MCAST_BW]))
#define MODEL_GET_JOIN_MSG            WORD(get_word, PORT_AT(counter[IGMP_MODEL_JOIN_MSG]))
#define MODEL_GET_BW_EXCEEDED         WORD(get_word, PORT_AT(counter[IGMP_MODEL_BW_EXCEEDED]))
#define MODEL_GET_SUBSCRIBE_CNT       WORD(get_word, PORT_AT(n_subs))
#define MODEL_GET_SUBSCRIBE           CALL(get_sub)

#define MODEL_ADD_DYN                 CALL(add_row)
#define MODEL_DEL_DYN                 CALL(del_row)
#define MODEL_CLEAR_DYN               COUNT(PORT_AT(n_dyn))
#define MODEL_DYN_CNT                 WORD(get_word, PORT_AT(n_dyn))
#define MODEL_GET_DYN                 CALL(get_row)
#define MODEL_ADD_STA                 CALL(add_row)
#define MODEL_DEL_STA                 CALL(del_row)
#define MODEL_CLEAR_STA               COUNT(PORT_AT(n_sta))
#define MODEL_STA_CNT                 WORD(get_word, PORT_AT(n_sta))
#define MODEL_GET_STA                 CALL(get_row)

#define MODEL_ADD_PORTVLAN            CALL(add_portvlan)
#define MODEL_DEL_PORTVLAN            CALL(del_portvlan)
#define MODEL_CLEAR_PORTVLAN          COUNT(PORT_AT(n_vlan))
#define MODEL_PORTVLAN_CNT            WORD(get_word, PORT_AT(n_vlan))
#define MODEL_GET_PORTVLAN            CALL(get_portvlan)
#define MODEL_SET_PORTVLAN_SWITCH     CALL(set_portvlan_switch)
#define MODEL_SET_PORTVLAN_FLAG       WORD(set_word, PORT_AT(portvlan_flag))
#define MODEL_GET_PORTVLAN_FLAG       WORD(get_word, PORT_AT(portvlan_flag))

#define MODEL_ADD_FWD                 CALL(add_fwd)
#define MODEL_DEL_FWD                 CALL(del_fwd)
#define MODEL_FWD_CNT                 WORD(get_word, MODEL_AT(n_fwd))
#define MODEL_GET_FWD                 CALL(get_fwd)
#define MODEL_CLEAR_FWD               CALL(clear_fwd)
#define MODEL_SET_FWDMODE             WORD(set_word, SYS_AT(fwd_mode))
#define MODEL_GET_FWDMODE             WORD(get_word, SYS_AT(fwd_mode))

#define MODEL_ADD_MULVLAN             CALL(add_mulvlan)
#define MODEL_DEL_MULVLAN             CALL(del_mulvlan)
#define MODEL_CLEAR_MULVLAN           COUNT(MODEL_AT(n_mulvlan))
#define MODEL_MULVLAN_CNT             WORD(get_word, MODEL_AT(n_mulvlan))
#define MODEL_GET_MULVLAN             CALL(get_mulvlan)
#define MODEL_SET_MULVLAN_FLAG        WORD(set_word, PORT_AT(mulvlan_flag))
#define MODEL_GET_MULVLAN_FLAG        WORD(get_word, PORT_AT(mulvlan_flag))

#define MODEL_GET_IGMP_FLAG           WORD(get_word, SYS_AT(igmp_flag))
#define MODEL_SET_IGMP_FLAG           WORD(set_word, SYS_AT(igmp_flag))
#define MODEL_GET_XPON_MODE           WORD(get_word, SYS_AT(xpon_mode))
#define MODEL_SET_XPON_MODE           WORD(set_xpon_mode, SYS_AT(xpon_mode))
#define MODEL_GET_ONU_TYPE            WORD(get_word, SYS_AT(onu_type))
#define MODEL_SET_XPON_DEBUG          WORD(set_word, SYS_AT(xpon_debug))
#define MODEL_CLEAR_HW_ENTRY          CALL(clear_hw)
#define MODEL_CLEAR_HW_DROP_ENTRY     CALL(clear_hw_drop)
#define MODEL_SET_DS_BW_CTRL          WORD(set_word, SYS_AT(ds_bw_ctrl))
#define MODEL_GET_GROUP_NUM           WORD(get_word, SYS_AT(group_num))
#define MODEL_SET_GROUP_NUM           WORD(set_word, SYS_AT(group_num))
#define MODEL_SET_CARE_VER            WORD(set_word, SYS_AT(care_ver))

/* A row of the list: its setting (or -1) and handler.  A per-port setting's
 * handler is setting_word on its word; any other row's is MODEL_<name>. */
#define MODEL_KIND_GET IGMP_MODEL_RESULT
#define MODEL_KIND_SET IGMP_MODEL_VALUE
#define MODEL_KIND_BLOCK_IN IGMP_MODEL_BLOCK
#define MODEL_KIND_BLOCK_OUT IGMP_MODEL_BLOCK
#define MODEL_SCOPE_PORT SCOPE_PORT
#define MODEL_SCOPE_NONE SCOPE_ZERO
#define MODEL_SCOPE_POSITION SCOPE_FREE
#define MODEL_SCOPE_KEY SCOPE_FREE
#define MODEL_SETTING_SETTING(x) IGMP_SETTING_##x
#define MODEL_SETTING_PLACE(x) -1
#define MODEL_HANDLER_SETTING(x) WORD(setting_word, PORT_AT(setting[IGMP_SETTING_##x])) MODEL_BY_NAME_NOT
#define MODEL_HANDLER_PLACE(x) MODEL_BY_NAME
#define MODEL_BY_NAME_NOT(name)
#define MODEL_BY_NAME(name) MODEL_##name
#define IGMP_COMMAND(name, code, kind, index, in, out, place, fn)                                  \
	{ { code, MODEL_KIND_##kind, MODEL_SCOPE_##index, IGMP_SIZE_##in, IGMP_SIZE_##out },        \
	  IGMP_CAT(MODEL_SETTING_, place), IGMP_CAT(MODEL_HANDLER_, place)(name) },

#define MODEL_HANDLER_FN(fn) [H_##fn] = fn,
static const handler_fn handlers[MODEL_HANDLER_COUNT] = { MODEL_HANDLERS(MODEL_HANDLER_FN) };

static const struct entry table[IGMP_COMMANDS] = {
#include "commands.def"
};

const size_t igmp_model_command_count = sizeof(table) / sizeof(table[0]);

/* The row of each code, by family (the thousands) and place in it, plus
 * one; 0 where no command is.  Every code of the list fits. */
#define FAMILIES 7
#define FAMILY_SPAN 64
#define IGMP_COMMAND(name, code, ...) \
	_Static_assert((code) / 1000 < FAMILIES && (code) % 1000 < FAMILY_SPAN, \
		       #name ": the code lies beyond the direct index");
#include "commands.def"
_Static_assert(IGMP_COMMANDS < 255, "a row number fits a byte");
/* A request's block, in and out, lies in the call's block union. */
#define IGMP_COMMAND(name, code, kind, index, in, out, place, fn)		\
	_Static_assert(IGMP_SIZE_##in <= sizeof(union igmp_model_block) &&	\
		       IGMP_SIZE_##out <= sizeof(union igmp_model_block),	\
		       #name ": the block is larger than the call's union");
#include "commands.def"

static const uint8_t row_by_code[FAMILIES][FAMILY_SPAN] = {
#define IGMP_COMMAND(name, code, ...) [(code) / 1000][(code) % 1000] = IGMP_CMDI_##name + 1,
#include "commands.def"
};

int igmp_model_command_row(int32_t code)
{
	if (code < 0 || code / 1000 >= FAMILIES || code % 1000 >= FAMILY_SPAN)
		return -1;
	return (int)row_by_code[code / 1000][code % 1000] - 1;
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

int igmp_model_setting_of(int32_t code)
{
	const struct entry *e = find_entry(code);

	return e ? e->setting : -1;
}

#define MODEL_NAME_ROW(name, code, kind, index, in, out, place, fn) \
	IGMP_CAT(MODEL_NAME_ROW_, kind)(place)
#define MODEL_NAME_ROW_SET(place) IGMP_CAT(MODEL_NAME_OF_, place)
#define MODEL_NAME_ROW_GET(place)
#define MODEL_NAME_ROW_BLOCK_IN(place)
#define MODEL_NAME_ROW_BLOCK_OUT(place)
#define MODEL_NAME_OF_PLACE(x)

/* The names in one block of text, each at an offset of its setting's (no
 * pointer, and no relocation, a name). */
#define MODEL_NAME_OF_SETTING(x) char x[sizeof(#x)];
struct setting_names {
#define IGMP_COMMAND MODEL_NAME_ROW
#include "commands.def"
};
#undef MODEL_NAME_OF_SETTING
#define MODEL_NAME_OF_SETTING(x) #x,
static const struct setting_names setting_names = {
#define IGMP_COMMAND MODEL_NAME_ROW
#include "commands.def"
};
#undef MODEL_NAME_OF_SETTING
#define MODEL_NAME_OF_SETTING(x) [IGMP_SETTING_##x] = offsetof(struct setting_names, x),
static const uint16_t setting_name_at[IGMP_MODEL_SETTINGS] = {
#define IGMP_COMMAND MODEL_NAME_ROW
#include "commands.def"
};

const char *igmp_model_setting_name(int setting)
{
	if (setting < 0 || setting >= IGMP_MODEL_SETTINGS)
		return 0;
	return (const char *)&setting_names + setting_name_at[setting];
}

int igmp_model_word(const struct igmp_model *m, int32_t code, int32_t index, int32_t *out)
{
	const struct entry *e = find_entry(code);
	const char *base = (const char *)m;

	if (!e || !e->has_word)
		return -IGMP_MODEL_EOPNOTSUPP;
	if (e->cmd.scope == SCOPE_PORT) {
		if (index < IGMP_MODEL_FIRST_PORT || index >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
			return -IGMP_MODEL_EINVAL;
		base = (const char *)&m->port[index - IGMP_MODEL_FIRST_PORT];
	} else if (index != 0) {
		return -IGMP_MODEL_EINVAL;
	}
	COPY(out, base + e->offset, sizeof(*out));
	return 0;
}

static void count_saved(struct igmp_model_changes *changes)
{
	if (changes)
		changes->saved++;
}

int igmp_model_handle(struct igmp_model *m, const struct igmp_model_env *env,
		      const struct igmp_model_request *req)
{
	return igmp_model_handle_counted(m, env, req, 0);
}

int igmp_model_handle_counted(struct igmp_model *m, const struct igmp_model_env *env,
			      const struct igmp_model_request *req, struct igmp_model_changes *changes)
{
	const struct entry *e;
	struct call c FILLED_BEFORE_USE;
	size_t in, used;
	int rc;

	if (req->type != IGMP_REQUEST_TYPE)
		return -IGMP_MODEL_EINVAL;
	e = find_entry(req->command);
	if (!e)
		return -IGMP_MODEL_EOPNOTSUPP;

	/* Every member is set here, and of the block the bytes that the
	 * command reads or answers from it (its in size, and the out size of
	 * a block command; a value's answer is the result word): the copy-in
	 * fills the first in_size, the rest is zeroed.  No handler sees, and
	 * no answer carries, what the stack held; the block's other bytes,
	 * all of the union for most commands, are never written at all. */
	c.m = m;
	c.env = env;
	c.req = req;
	c.e = e;
	c.port = 0;
	c.value = (int32_t)(uint32_t)req->value;
	c.result = 0;
	c.changed = 0;
	if (e->cmd.scope == SCOPE_PORT) {
		c.port = user_port(m, req->index);
		if (!c.port)
			return -IGMP_MODEL_EINVAL;
	} else if (e->cmd.scope == SCOPE_ZERO && req->index != 0) {
		return -IGMP_MODEL_EINVAL;
	}

	in = e->cmd.in_size;
	used = e->cmd.kind == IGMP_MODEL_BLOCK && e->cmd.out_size > in ? e->cmd.out_size : in;
	if (used > in)
		ZERO((char *)&c.b + in, used - in);
	if (in && env->copy_from_user(env->ctx, &c.b, req->value, in))
		return -IGMP_MODEL_EFAULT;
	rc = handlers[e->fn](&c);
	if (rc < 0)
		return rc;
	if (c.changed)
		count_saved(changes);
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
		int32_t *setting = m->port[p].setting;

		setting[IGMP_SETTING_igmp_version] = 3;
		setting[IGMP_SETTING_robustness] = 2;
		setting[IGMP_SETTING_query_interval] = 125;
		setting[IGMP_SETTING_last_member_query_interval] = 10;
		setting[IGMP_SETTING_query_max_response_time] = 100;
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
	return igmp_model_join_counted(m, port, vlan, group, source, client, now, 0);
}

/* Learnt membership lives in the forwarding table, which the state file
 * holds: a join counts as a saved change. */
int igmp_model_join_counted(struct igmp_model *m, int32_t port, int32_t vlan,
			    const uint8_t group[16], const uint8_t source[16],
			    const uint8_t client[16], uint32_t now,
			    struct igmp_model_changes *changes)
{
	int rc = igmp_model_learn(m, port, vlan, group, source, client, now);

	if (rc < 0)
		return rc;
	m->port[port - IGMP_MODEL_FIRST_PORT].counter[IGMP_MODEL_JOIN_MSG]++;
	count_saved(changes);
	return 0;
}

int igmp_model_learn(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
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
	return 0;
}

/* The client's forwarding entry goes, and with it its subscription, also
 * when the entry was removed before (through the library, say). */
int igmp_model_leave(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
		     const uint8_t source[16], const uint8_t client[16])
{
	return igmp_model_leave_counted(m, port, vlan, group, source, client, 0);
}

int igmp_model_leave_counted(struct igmp_model *m, int32_t port, int32_t vlan,
			     const uint8_t group[16], const uint8_t source[16],
			     const uint8_t client[16], struct igmp_model_changes *changes)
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
	if (i < 0 && !had_sub)
		return -IGMP_MODEL_ENOENT;
	count_saved(changes);
	return 0;
}

int igmp_model_set_counter(struct igmp_model *m, int32_t port, enum igmp_model_counter which,
			   uint32_t value)
{
	return igmp_model_set_counter_counted(m, port, which, value, 0);
}

int igmp_model_set_counter_counted(struct igmp_model *m, int32_t port,
				   enum igmp_model_counter which, uint32_t value,
				   struct igmp_model_changes *changes)
{
	struct igmp_model_port *p = user_port(m, port);

	if (!p || (unsigned int)which >= IGMP_MODEL_COUNTERS)
		return -IGMP_MODEL_EINVAL;
	p->counter[which] = value;
	count_saved(changes);
	return 0;
}

void igmp_model_set_onu_type(struct igmp_model *m, int32_t type)
{
	igmp_model_set_onu_type_counted(m, type, 0);
}

void igmp_model_set_onu_type_counted(struct igmp_model *m, int32_t type,
				     struct igmp_model_changes *changes)
{
	m->sys.onu_type = type;
	count_saved(changes);
}
