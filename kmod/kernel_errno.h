/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The model's answers in the kernel's errno numbers.  The model numbers its
 * errors as Linux's generic table does (IGMP_MODEL_E*); some architectures
 * number theirs otherwise (MIPS: EOPNOTSUPP is 122, not 95).
 *
 * No include guard, and nothing included: the includer brings the model's
 * header and the errno numbers, so that a user-space test can compile the
 * same mapping once with each numbering.
 */

/* 0 or more: 0.  A negative model errno: the same error as the kernel
 * numbers it; one the kernel table lacks: -EINVAL. */
static inline int xig_errno(int rc)
{
	switch (rc) {
	case -IGMP_MODEL_ENOENT:
		return -ENOENT;
	case -IGMP_MODEL_EFAULT:
		return -EFAULT;
	case -IGMP_MODEL_EINVAL:
		return -EINVAL;
	case -IGMP_MODEL_ENOSPC:
		return -ENOSPC;
	case -IGMP_MODEL_EOPNOTSUPP:
		return -EOPNOTSUPP;
	default:
		return rc < 0 ? -EINVAL : 0;
	}
}
