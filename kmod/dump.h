/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/*
 * dump.h - the module's state as records of the names table
 * (common/schema.def): one record a line, its fields by the table's keys and
 * in the table's order, the tables named as in xpon_igmpd's dump.
 *
 * Freestanding C: the module prints it to debugfs, the kernel tests print it
 * in user space and compare its keys with the names table.
 */
#ifndef XIG_DUMP_H
#define XIG_DUMP_H

#include "igmp_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the records go: record() starts one (the name of its table), then
 * one call a field, then end(). */
struct xig_dump_sink {
	void *ctx;
	void (*record)(void *ctx, const char *table);
	void (*number)(void *ctx, const char *key, int64_t value);
	void (*text)(void *ctx, const char *key, const char *text);
	/* IPv4 text when bytes 4-15 are zero, else IPv6. */
	void (*address)(void *ctx, const char *key, const uint8_t addr[16]);
	void (*end)(void *ctx);
};

/* Every record of the state: system, ports, subscriptions, acl, vlans,
 * multicast_vlans, multicast_vlan_flags, forwarding, hardware.  A field
 * that the module does not keep (fast-leave, the static rows' preview
 * fields) or a source that is all zero is left out, as xpon_igmpd does. */
void xig_dump(const struct igmp_model *m, const struct xig_dump_sink *out);

#ifdef __cplusplus
}
#endif

#endif /* XIG_DUMP_H */
