// SPDX-License-Identifier: GPL-2.0-only OR MIT
/*
 * dump.c - the module's state as records of the names table (see dump.h).
 *
 * Keys, their order and the records come from common/schema.def, included
 * here as it is by the service and igmpctl: a field renamed, moved or added
 * there shows here.  A setting's or counter's value is the word that its
 * command reads (igmp_model_word); a table field's value is the member of the
 * row that it names, below.
 */
#include "dump.h"

/* The fields by their ids in the names table (only this file sees them). */
enum field {
#define XPON_FIELD(id, ...) id,
#include "schema.def"
	FIELDS
};

enum kind { KIND_number, KIND_ipv4_word, KIND_address, KIND_prefix, KIND_on_off, KIND_enumeration };

#define SIGNED_u8 0
#define SIGNED_u12 0
#define SIGNED_u16 0
#define SIGNED_u32 0
#define SIGNED_s32 1
#define SIGNED_a16 0

static const struct {
	const char *key;
	uint8_t kind;
	uint8_t is_signed;
	uint16_t code; /* the command that reads it (write only: sets it), or 0 */
} fields[FIELDS] = {
#define XPON_FIELD(id, name, g988, k, w, acc, code, help) [id] = { #id, KIND_##k, SIGNED_##w, code },
#include "schema.def"
};

static const struct {
	uint8_t field;
	int32_t value;
	const char *text;
} words[] = {
#define XPON_WORD(id, value, text) { id, value, text },
#include "schema.def"
};

/* The records and the names that commands take, each a list of fields. */
#define XPON_LIST(name, ...) \
	static const uint8_t list_##name[] __attribute__((unused)) = { __VA_ARGS__ };
#include "schema.def"

#define LIST(name) list_##name, sizeof(list_##name)

/* One row of a table, or one port's or the system's settings: what the
 * fields of its record are read from.  Unset members are NULL. */
struct row {
	int32_t port;
	uint32_t position;
	const struct igmp_model_sub *sub;
	const struct igmp_sta_entry *acl; /* the part that both lists share */
	const struct igmp_dyn_entry *dyn; /* a dynamic row's preview fields */
	int32_t list;                     /* 0 dynamic, 1 static */
	const struct igmp_model_vlan *vlan;
	const int32_t *mulvlan;
	const struct igmp_fwd_entry *fwd;
};

static const uint8_t zero[16];

static int same16(const uint8_t *a, const uint8_t *b)
{
	int i;

	for (i = 0; i < 16; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

/* A number-like field from its 32-bit word, as xpon_igmpd shows it: the
 * number in the field's sign, an IPv4 word as its address, an enumeration
 * as its word where it has one. */
static void put_word(const struct xig_dump_sink *out, uint8_t f, uint32_t w)
{
	int64_t n = fields[f].is_signed ? (int64_t)(int32_t)w : (int64_t)w;
	size_t i;

	if (fields[f].kind == KIND_ipv4_word) {
		uint8_t a[16] = { 0 };

		__builtin_memcpy(a, &w, sizeof(w));
		out->address(out->ctx, fields[f].key, a);
		return;
	}
	if (fields[f].kind == KIND_enumeration)
		for (i = 0; i < sizeof(words) / sizeof(words[0]); i++)
			if (words[i].field == f && words[i].value == n) {
				out->text(out->ctx, fields[f].key, words[i].text);
				return;
			}
	out->number(out->ctx, fields[f].key, n);
}

static void put_address(const struct xig_dump_sink *out, uint8_t f, const uint8_t a[16])
{
	if (f == source && same16(a, zero))
		return;
	out->address(out->ctx, fields[f].key, a);
}

/* One field of a record: the member of the row it names, or the word its
 * command reads.  Nothing when the row has no such member. */
static void put_field(const struct igmp_model *m, const struct xig_dump_sink *out,
		      const struct row *r, uint8_t f)
{
	const struct igmp_sta_entry *a = r->acl;
	const struct igmp_dyn_entry *d = r->dyn;
	const struct igmp_fwd_entry *e = r->fwd;
	int32_t w;

	switch (f) {
	case port:
	case index:
		put_word(out, f, (uint32_t)r->port);
		return;
	case position:
		put_word(out, f, r->position);
		return;
	case list:
		if (a)
			put_word(out, f, (uint32_t)r->list);
		return;
	case group:
		if (r->sub)
			put_address(out, f, r->sub->group);
		else if (e)
			put_address(out, f, e->group_addr);
		return;
	case client:
		if (r->sub)
			put_address(out, f, r->sub->client);
		else if (e)
			put_address(out, f, e->client_addr);
		return;
	case source:
		if (a)
			put_address(out, f, a->src_addr);
		else if (e)
			put_address(out, f, e->source_addr);
		return;
	case vid:
		if (r->vlan)
			put_word(out, f, (uint32_t)r->vlan->vid);
		else if (r->mulvlan)
			put_word(out, f, (uint32_t)*r->mulvlan);
		return;
	case switch_vid:
		if (r->vlan)
			put_word(out, f, (uint32_t)r->vlan->switch_vid);
		return;
	default:
		break;
	}
	if (a) {
		switch (f) {
		case key: put_word(out, f, a->row_key); return;
		case attr_a: put_word(out, f, a->attr_a); return;
		case attr_b: put_word(out, f, a->attr_b); return;
		case attr_c: put_word(out, f, a->attr_c); return;
		case imputed_bw: put_word(out, f, a->imputed_bw); return;
		case dest_start: put_address(out, f, a->dst_start); return;
		case dest_end: put_address(out, f, a->dst_end); return;
		default: break;
		}
	}
	if (d) {
		switch (f) {
		case preview_length: put_word(out, f, d->preview_length); return;
		case preview_repeat_time: put_word(out, f, d->preview_repeat_time); return;
		case preview_repeat_count: put_word(out, f, d->preview_repeat_count); return;
		case preview_reset_time: put_word(out, f, d->preview_reset_time); return;
		default: break;
		}
	}
	if (e) {
		switch (f) {
		case key_a: put_word(out, f, e->key_a); return;
		case key_b: put_word(out, f, e->key_b); return;
		case vlan: put_word(out, f, e->vlan_id); return;
		case extra_word: put_word(out, f, e->extra_word); return;
		case join_time: put_word(out, f, e->join_time); return;
		default: break;
		}
	}
	/* A setting or counter: the word its command reads (a port's when the
	 * row has a port). */
	if (!a && !e && fields[f].code && igmp_model_word(m, fields[f].code, r->port, &w) == 0)
		put_word(out, f, (uint32_t)w);
}

static void put_record(const struct igmp_model *m, const struct xig_dump_sink *out,
		       const char *table, const uint8_t *names, size_t n, const struct row *r)
{
	size_t i;

	out->record(out->ctx, table);
	for (i = 0; i < n; i++)
		put_field(m, out, r, names[i]);
	out->end(out->ctx);
}

#define FOR_EACH_PORT(p) for (p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
#define PORT(p) (&m->port[(p) - IGMP_MODEL_FIRST_PORT])

void xig_dump(const struct igmp_model *m, const struct xig_dump_sink *out)
{
	struct row r = { .port = 0 };
	uint32_t i;
	int32_t p;

	put_record(m, out, "system", LIST(system_record), &r);
	FOR_EACH_PORT(p) {
		struct row s = { .port = p };

		put_record(m, out, "ports", LIST(port_record), &s);
	}
	FOR_EACH_PORT(p)
		for (i = 0; i < PORT(p)->n_subs; i++) {
			struct row s = { .port = p, .position = i, .sub = &PORT(p)->subs[i] };

			put_record(m, out, "subscriptions", LIST(subscription_record), &s);
		}
	FOR_EACH_PORT(p) {
		const struct igmp_model_port *pt = PORT(p);

		for (i = 0; i < pt->n_dyn; i++) {
			/* Both entries begin alike (igmp_proto.h checks the offsets). */
			struct row s = { .port = p, .position = i, .list = 0, .dyn = &pt->dyn[i],
					 .acl = (const struct igmp_sta_entry *)&pt->dyn[i] };

			put_record(m, out, "acl", LIST(acl_record), &s);
		}
		for (i = 0; i < pt->n_sta; i++) {
			struct row s = { .port = p, .position = i, .list = 1, .acl = &pt->sta[i] };

			put_record(m, out, "acl", LIST(acl_record), &s);
		}
	}
	FOR_EACH_PORT(p)
		for (i = 0; i < PORT(p)->n_vlan; i++) {
			struct row s = { .port = p, .position = i, .vlan = &PORT(p)->vlan[i] };

			put_record(m, out, "vlans", LIST(vlan_record), &s);
		}
	for (i = 0; i < m->n_mulvlan; i++) {
		struct row s = { .position = i, .mulvlan = &m->mulvlan[i] };

		put_record(m, out, "multicast_vlans", LIST(mvlan_record), &s);
	}
	/* The model keeps a multicast VLAN flag per user port. */
	FOR_EACH_PORT(p) {
		struct row s = { .port = p };

		put_record(m, out, "multicast_vlan_flags", LIST(mvlan_flag_record), &s);
	}
	for (i = 0; i < m->n_fwd; i++) {
		struct row s = { .position = i, .fwd = &m->fwd[i] };

		put_record(m, out, "forwarding", LIST(fwd_state_record), &s);
	}
	/* What the hardware was asked to do: the module's own record. */
	out->record(out->ctx, "hardware");
	out->number(out->ctx, "clear_hw_entries", m->sys.hw_clears);
	out->number(out->ctx, "clear_hw_drop_entries", m->sys.hw_drop_clears);
	out->number(out->ctx, "last_drop_value", m->sys.hw_drop_last);
	out->end(out->ctx);
}
