/* SPDX-License-Identifier: MIT */
/*
 * The model's answers in the errno numbers of the system it runs on.  The
 * model numbers its errors as Linux's generic table does (IGMP_MODEL_E*);
 * some architectures number theirs otherwise (MIPS: EOPNOTSUPP is 122, not
 * 95), so every host hands the model's answer on through this mapping: the
 * kernel module, the in-process hosts of user space.
 *
 * No include guard, and nothing included: the includer brings the model's
 * header and the errno numbers (<linux/errno.h> in the kernel, <errno.h> in
 * user space), so that a test can compile the same mapping once with each
 * numbering.
 */

/* 0 or more: unchanged.  A negative model errno: the same error as this
 * system numbers it; one the model does not answer: -EINVAL. */
static inline int igmp_model_errno(int rc)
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
		return rc < 0 ? -EINVAL : rc;
	}
}
