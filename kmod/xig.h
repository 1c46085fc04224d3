/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What the module's parts share: its state and the lock that guards it.
 * Module functions and data are named xig_ (the library's own names begin
 * with igmp).
 */
#ifndef XIG_H
#define XIG_H

#include <linux/types.h>

#include "igmp_model.h"

/* Everything the module allocates for itself, in one piece (so that
 * /proc/vmallocinfo shows all of it). */
struct xig_state {
	struct igmp_model model;
	u64 refused;		/* requests without CAP_NET_ADMIN */
	u64 unknown;		/* another type or an unknown code */
	u64 counts[];		/* by the command's row in the model's table */
};

/* Guarded by RTNL: dev_ioctl() holds it around every request, and the
 * control side takes it (debugfs.c), so that a request pays for no lock of
 * the module's own. */
extern struct xig_state *xig_state;

/* Join times are on the clock of /proc/uptime. */
uint32_t xig_uptime(void);

/* The control side in debugfs (debugfs.c); nothing without CONFIG_DEBUG_FS. */
void xig_debugfs_create(void);
void xig_debugfs_remove(void);

#endif /* XIG_H */
