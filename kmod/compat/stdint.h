/* SPDX-License-Identifier: GPL-2.0-only */
/* <stdint.h> for the freestanding sources in a kernel build: see stddef.h. */
#ifndef XPON_IGMP_COMPAT_STDINT_H
#define XPON_IGMP_COMPAT_STDINT_H

#include <linux/types.h>

#endif
