// SPDX-License-Identifier: GPL-2.0-only
/*
 * xpon_igmp - reference IGMP snooping module for the xPON control library.
 *
 * It registers a net device (br0 unless the ifname parameter names another)
 * that carries no traffic and answers the library's private ioctl
 * (SIOCDEVPRIVATE) from the model core (module/) that the service and the
 * in-process hosts run too.  A debugfs folder gives the control side
 * (debugfs.c): simulated joins and leaves, counters, the ONU type, a reset,
 * a dump of the state and the count of requests by command code.
 *
 * Locking: dev_ioctl() calls the ioctl handler with RTNL held, and the
 * control side takes RTNL for each command and each read: RTNL guards the
 * model and the request counts, and the module has no lock of its own.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/compat.h>
#include <linux/errno.h>
#include <linux/if_arp.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/vmalloc.h>

#include "xig.h"
#include "kernel_errno.h"

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 15, 0)
#error "xpon_igmp needs Linux 5.15 or later (ndo_siocdevprivate)"
#endif

/* The request path's locals are filled whole before they are read (by the
 * copy-in, or member by member): a kernel that zeroes every local at its
 * declaration (INIT_STACK_ALL_ZERO) need not zero these. */
#ifndef __uninitialized
#define __uninitialized
#endif

static char *ifname = IGMP_IFNAME;
module_param(ifname, charp, 0444);
MODULE_PARM_DESC(ifname, "Name of the control device (default " IGMP_IFNAME ")");

struct xig_state *xig_state;	/* guarded by RTNL */
static struct net_device *xig_dev;

uint32_t xig_uptime(void)
{
	return (uint32_t)ktime_get_boottime_seconds();
}

/* ---- the request path ------------------------------------------------------ */

/* The request block of a 64-bit caller (24 bytes) or of a caller of the
 * kernel's own width. */
struct xig_req_native {
	s32 type;
	s32 command;
	s32 index;
	unsigned long value;
};

#ifdef CONFIG_COMPAT
/* The block of a 32-bit caller on a 64-bit kernel: 16 bytes. */
struct xig_req_compat {
	s32 type;
	s32 command;
	s32 index;
	compat_uptr_t value;
};
#endif

static int xig_copy_in(void *ctx, void *dst, uint64_t src, size_t n)
{
	return copy_from_user(dst, u64_to_user_ptr(src), n) ? -IGMP_MODEL_EFAULT : 0;
}

/* Most answers are one word (a value read, the result cell of the caller):
 * a put_user, one checked store, where copy_to_user would check the object
 * and the length first.  An unaligned word takes the general copy. */
static int xig_copy_out(void *ctx, uint64_t dst, const void *src, size_t n)
{
	if (n == sizeof(u32) && IS_ALIGNED(dst, sizeof(u32))) {
		u32 word;

		memcpy(&word, src, sizeof(word));
		return put_user(word, (u32 __user *)u64_to_user_ptr(dst)) ? -IGMP_MODEL_EFAULT : 0;
	}
	return copy_to_user(u64_to_user_ptr(dst), src, n) ? -IGMP_MODEL_EFAULT : 0;
}

static uint32_t xig_env_uptime(void *ctx)
{
	return xig_uptime();
}

static const struct igmp_model_env xig_user_env = {
	.copy_from_user = xig_copy_in,
	.copy_to_user = xig_copy_out,
	.uptime = xig_env_uptime,
};

static int xig_read_request(void __user *data, struct igmp_model_request *req)
{
#ifdef CONFIG_COMPAT
	if (in_compat_syscall()) {
		struct xig_req_compat r __uninitialized;

		if (copy_from_user(&r, data, sizeof(r)))
			return -EFAULT;
		req->type = r.type;
		req->command = r.command;
		req->index = r.index;
		req->value = (u64)(uintptr_t)compat_ptr(r.value);
		return 0;
	}
#endif
	{
		struct xig_req_native r __uninitialized;

		if (copy_from_user(&r, data, sizeof(r)))
			return -EFAULT;
		req->type = r.type;
		req->command = r.command;
		req->index = r.index;
		req->value = r.value;
	}
	return 0;
}

static int xig_siocdevprivate(struct net_device *dev, struct ifreq *ifr, void __user *data, int cmd)
{
	struct igmp_model_request req __uninitialized;
	int row;
	int rc;

	ASSERT_RTNL();
	if (cmd != SIOCDEVPRIVATE)
		return -EOPNOTSUPP;
	/* The core ioctl path checks no capability for private ioctls. */
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) {
		xig_state->refused++;
		return -EPERM;
	}
	rc = xig_read_request(data, &req);
	if (rc)
		return rc;
	row = req.type == IGMP_REQUEST_TYPE ? igmp_model_command_row(req.command) : -1;
	if (row >= 0)
		xig_state->counts[row]++;
	else
		xig_state->unknown++;
	return xig_errno(igmp_model_handle(&xig_state->model, &xig_user_env, &req));
}

/* ---- the net device ---------------------------------------------------------- */

static netdev_tx_t xig_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_dropped++;
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops xig_netdev_ops = {
	.ndo_start_xmit = xig_start_xmit,
	.ndo_siocdevprivate = xig_siocdevprivate,
};

static void xig_setup(struct net_device *dev)
{
	dev->netdev_ops = &xig_netdev_ops;
	dev->type = ARPHRD_VOID;
	dev->flags = IFF_NOARP;
	dev->priv_flags |= IFF_NO_QUEUE;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = 0;
	dev->max_mtu = ETH_MAX_MTU;
}

/* ---- load and unload ------------------------------------------------------------- */

/* Out of the init section, so that /proc/vmallocinfo names its caller. */
static noinline struct xig_state *xig_alloc(void)
{
	struct xig_state *s = vzalloc(struct_size(s, counts, igmp_model_command_count));

	if (s)
		igmp_model_reset(&s->model);
	return s;
}

static int __init xig_init(void)
{
	struct net_device *dev;
	int rc;

	if (!dev_valid_name(ifname)) {
		pr_err("\"%s\" is not a valid device name (ifname=)\n", ifname);
		return -EINVAL;
	}
	xig_state = xig_alloc();
	if (!xig_state)
		return -ENOMEM;
	dev = alloc_netdev(0, ifname, NET_NAME_USER, xig_setup);
	if (!dev) {
		rc = -ENOMEM;
		goto free_state;
	}
	rc = register_netdev(dev);
	if (rc == -EEXIST) {
		pr_err("a device named %s exists already (a bridge?); load with ifname=OTHER, move that device into a network namespace and rename it to %s there\n",
		       ifname, IGMP_IFNAME);
		goto free_dev;
	}
	if (rc) {
		pr_err("cannot register %s: %d\n", ifname, rc);
		goto free_dev;
	}
	xig_dev = dev;
	xig_debugfs_create();
	pr_info("answering on %s\n", ifname);
	return 0;

free_dev:
	free_netdev(dev);
free_state:
	vfree(xig_state);
	xig_state = NULL;
	return rc;
}

static void __exit xig_exit(void)
{
	xig_debugfs_remove();
	unregister_netdev(xig_dev);
	free_netdev(xig_dev);
	vfree(xig_state);
	xig_state = NULL;
}

module_init(xig_init);
module_exit(xig_exit);

MODULE_DESCRIPTION("Reference IGMP snooping module for the xPON control library");
MODULE_LICENSE("GPL");
