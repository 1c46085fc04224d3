/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The model's answers as the kernel's ioctl gives them: the model's errno
 * in the kernel's numbers (module/igmp_model_errno.h, the one mapping that
 * every host uses), and 0 for any answer of 0 or more.
 *
 * No include guard: the includer brings the model's header and the errno
 * numbers, so that a user-space test can compile the same mapping once with
 * each numbering.
 */
#include "igmp_model_errno.h"

static inline int xig_errno(int rc)
{
	return rc < 0 ? igmp_model_errno(rc) : 0;
}
