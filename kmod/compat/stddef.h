/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The model core and the protocol header are freestanding C and include
 * <stddef.h> and <stdint.h>; a kernel build has neither (it compiles with
 * -nostdinc), so these two stand in for them with the kernel's own types.
 */
#ifndef XPON_IGMP_COMPAT_STDDEF_H
#define XPON_IGMP_COMPAT_STDDEF_H

#include <linux/stddef.h>
#include <linux/types.h>

#endif
