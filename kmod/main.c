// SPDX-License-Identifier: GPL-2.0-only
/*
 * xpon_igmp - reference IGMP snooping module for the xPON control library.
 *
 * It registers a net device (br0 unless the ifname parameter names another)
 * that carries no traffic and answers the library's private ioctl
 * (SIOCDEVPRIVATE) from the model core that the user-space stand-in runs too.
 * A debugfs folder gives the control side: simulated joins and leaves,
 * counters, the ONU type, a reset, a dump of the state and the count of
 * requests by command code.
 *
 * Locking: dev_ioctl() calls the ioctl handler with RTNL held; the control
 * side runs without it.  model_lock guards the model, the request counts and
 * nothing else, against both; RTNL is never taken while it is held.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/compat.h>
#include <linux/debugfs.h>
#include <linux/if_arp.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/sockios.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/vmalloc.h>

#include "igmp_control.h"

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 15, 0)
#error "xpon_igmp needs Linux 5.15 or later (ndo_siocdevprivate)"
#endif

static char *ifname = IGMP_IFNAME;
module_param(ifname, charp, 0444);
MODULE_PARM_DESC(ifname, "Name of the control device (default " IGMP_IFNAME ")");

/* Everything the module allocates for itself, in one piece (so that
 * /proc/vmallocinfo shows all of it). */
struct igmp_state {
	struct igmp_model model;
	u64 refused;		/* requests without CAP_NET_ADMIN */
	u64 unknown;		/* another type or an unknown code */
	u64 counts[];		/* by position in the command table */
};

static DEFINE_MUTEX(model_lock);
static struct igmp_state *state;	/* guarded by model_lock */
static struct igmp_model *model;	/* &state->model */
static struct net_device *igmp_dev;
static struct dentry *igmp_debugfs;

/* ---- the request path ------------------------------------------------------ */

/* The request block of a 64-bit caller (24 bytes) or of a caller of the
 * kernel's own width. */
struct igmp_req_native {
	s32 type;
	s32 command;
	s32 index;
	unsigned long value;
};

#ifdef CONFIG_COMPAT
/* The block of a 32-bit caller on a 64-bit kernel: 16 bytes. */
struct igmp_req_compat {
	s32 type;
	s32 command;
	s32 index;
	compat_uptr_t value;
};
#endif

static int copy_in(void *ctx, void *dst, uint64_t src, size_t n)
{
	return copy_from_user(dst, u64_to_user_ptr(src), n) ? -IGMP_MODEL_EFAULT : 0;
}

static int copy_out(void *ctx, uint64_t dst, const void *src, size_t n)
{
	return copy_to_user(u64_to_user_ptr(dst), src, n) ? -IGMP_MODEL_EFAULT : 0;
}

/* Join times are on the clock of /proc/uptime. */
static uint32_t uptime_now(void *ctx)
{
	return (uint32_t)ktime_get_boottime_seconds();
}

static const struct igmp_model_env user_env = {
	.copy_from_user = copy_in,
	.copy_to_user = copy_out,
	.uptime = uptime_now,
};

static int read_request(void __user *data, struct igmp_model_request *req)
{
#ifdef CONFIG_COMPAT
	if (in_compat_syscall()) {
		struct igmp_req_compat r;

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
		struct igmp_req_native r;

		if (copy_from_user(&r, data, sizeof(r)))
			return -EFAULT;
		req->type = r.type;
		req->command = r.command;
		req->index = r.index;
		req->value = r.value;
	}
	return 0;
}

/* The model answers with Linux's generic errno numbers; some architectures
 * (MIPS) number theirs otherwise. */
static int kernel_errno(int rc)
{
	switch (rc) {
	case -IGMP_MODEL_ENOENT:
		return -ENOENT;
	case -IGMP_MODEL_EFAULT:
		return -EFAULT;
	case -IGMP_MODEL_ENOSPC:
		return -ENOSPC;
	case -IGMP_MODEL_EOPNOTSUPP:
		return -EOPNOTSUPP;
	default:
		return rc < 0 ? -EINVAL : 0;
	}
}

static long command_slot(s32 code)
{
	size_t i;

	for (i = 0; i < igmp_model_command_count; i++)
		if (igmp_model_command_at(i)->code == code)
			return (long)i;
	return -1;
}

static int igmp_siocdevprivate(struct net_device *dev, struct ifreq *ifr, void __user *data, int cmd)
{
	struct igmp_model_request req;
	long slot;
	int rc;

	if (cmd != SIOCDEVPRIVATE)
		return -EOPNOTSUPP;
	/* The core ioctl path checks no capability for private ioctls. */
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) {
		mutex_lock(&model_lock);
		state->refused++;
		mutex_unlock(&model_lock);
		return -EPERM;
	}
	rc = read_request(data, &req);
	if (rc)
		return rc;
	slot = req.type == IGMP_REQUEST_TYPE ? command_slot(req.command) : -1;

	mutex_lock(&model_lock);
	if (slot >= 0)
		state->counts[slot]++;
	else
		state->unknown++;
	rc = igmp_model_handle(model, &user_env, &req);
	mutex_unlock(&model_lock);
	return kernel_errno(rc);
}

/* ---- the net device ---------------------------------------------------------- */

static netdev_tx_t igmp_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_dropped++;
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops igmp_netdev_ops = {
	.ndo_start_xmit = igmp_start_xmit,
	.ndo_siocdevprivate = igmp_siocdevprivate,
};

static void igmp_setup(struct net_device *dev)
{
	dev->netdev_ops = &igmp_netdev_ops;
	dev->type = ARPHRD_VOID;
	dev->flags = IFF_NOARP;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = 0;
	dev->max_mtu = ETH_MAX_MTU;
	dev->tx_queue_len = 0;
}

/* ---- the control side ----------------------------------------------------------- */

/* Room for a few lines of the longest command. */
#define CONTROL_MAX_WRITE 4096

static ssize_t control_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct igmp_control c;
	const char *why = NULL;
	char *text, *line, *end;
	unsigned int n = 0;
	int rc = 0;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (len > CONTROL_MAX_WRITE)
		return -EINVAL;
	text = memdup_user_nul(buf, len);
	if (IS_ERR(text))
		return PTR_ERR(text);

	for (line = text; line < text + len && rc == 0; line = end + 1) {
		end = memchr(line, '\n', text + len - line);
		if (!end)
			end = text + len;
		n++;
		if (igmp_control_parse(line, end - line, &c, &why) < 0) {
			pr_warn_ratelimited("control line %u: %s\n", n, why);
			rc = -EINVAL;
			break;
		}
		mutex_lock(&model_lock);
		rc = igmp_control_apply(model, &c, uptime_now(NULL));
		if (c.op == IGMP_CONTROL_RESET) {
			memset(state->counts, 0, igmp_model_command_count * sizeof(state->counts[0]));
			state->refused = 0;
			state->unknown = 0;
		}
		mutex_unlock(&model_lock);
		if (rc < 0) {
			rc = kernel_errno(rc);
			pr_warn_ratelimited("control line %u refused by the model: %d\n", n, rc);
		}
	}
	kfree(text);
	return rc < 0 ? rc : (ssize_t)len;
}

static const struct file_operations control_fops = {
	.owner = THIS_MODULE,
	.write = control_write,
	.llseek = noop_llseek,
};

/* IPv4 text when bytes 4-15 are zero, else IPv6. */
static void show_addr(struct seq_file *s, const char *name, const uint8_t a[16])
{
	if (!memchr_inv(a + 4, 0, 12))
		seq_printf(s, " %s=%pI4", name, a);
	else
		seq_printf(s, " %s=%pI6c", name, a);
}

static void show_row(struct seq_file *s, int port, const char *list, u32 i,
		     const struct igmp_sta_entry *e)
{
	seq_printf(s, "port %d %s %u row_key=%u attr_a=%u attr_b=%u attr_c=%u imputed_bw=%u",
		   port, list, i, e->row_key, e->attr_a, e->attr_b, e->attr_c, e->imputed_bw);
	show_addr(s, "source", e->src_addr);
	show_addr(s, "dest_start", e->dst_start);
	show_addr(s, "dest_end", e->dst_end);
}

static void show_port(struct seq_file *s, int port, const struct igmp_model_port *p)
{
	u32 i;
	int k;

	seq_printf(s, "port %d", port);
	for (k = 0; k < IGMP_MODEL_SETTINGS; k++)
		seq_printf(s, " %s=%d", igmp_model_setting_name(k), p->setting[k]);
	seq_printf(s, " current_multicast_bandwidth=%u join_messages=%u bandwidth_exceeded=%u",
		   p->counter[IGMP_MODEL_CURR_MCAST_BW], p->counter[IGMP_MODEL_JOIN_MSG],
		   p->counter[IGMP_MODEL_BW_EXCEEDED]);
	seq_printf(s, " portvlan_flag=%d mulvlan_flag=%d\n", p->portvlan_flag, p->mulvlan_flag);
	for (i = 0; i < p->n_subs; i++) {
		seq_printf(s, "port %d subscription %u", port, i);
		show_addr(s, "group", p->subs[i].group);
		show_addr(s, "client", p->subs[i].client);
		seq_putc(s, '\n');
	}
	for (i = 0; i < p->n_dyn; i++) {
		const struct igmp_dyn_entry *e = &p->dyn[i];

		show_row(s, port, "dynamic", i, (const struct igmp_sta_entry *)e);
		seq_printf(s, " preview_length=%u preview_repeat_time=%u preview_repeat_count=%u preview_reset_time=%u\n",
			   e->preview_length, e->preview_repeat_time, e->preview_repeat_count,
			   e->preview_reset_time);
	}
	for (i = 0; i < p->n_sta; i++) {
		show_row(s, port, "static", i, &p->sta[i]);
		seq_putc(s, '\n');
	}
	for (i = 0; i < p->n_vlan; i++)
		seq_printf(s, "port %d vlan %u vid=%d switch_vid=%d\n", port, i, p->vlan[i].vid,
			   p->vlan[i].switch_vid);
}

static int dump_show(struct seq_file *s, void *unused)
{
	const struct igmp_model_system *sys;
	u32 i;
	int p;

	mutex_lock(&model_lock);
	sys = &model->sys;
	seq_printf(s, "system igmp_flag=%d xpon_mode=%d onu_type=%d xpon_debug=%d ds_bw_ctrl=%d group_num=%d care_version=%d forwarding_mode=%d hw_clears=%u hw_drop_clears=%u hw_drop_last=%d\n",
		   sys->igmp_flag, sys->xpon_mode, sys->onu_type, sys->xpon_debug, sys->ds_bw_ctrl,
		   sys->group_num, sys->care_ver, sys->fwd_mode, sys->hw_clears, sys->hw_drop_clears,
		   sys->hw_drop_last);
	for (p = 0; p < IGMP_MODEL_PORTS; p++)
		show_port(s, IGMP_MODEL_FIRST_PORT + p, &model->port[p]);
	for (i = 0; i < model->n_mulvlan; i++)
		seq_printf(s, "multicast_vlan %u vid=%d\n", i, model->mulvlan[i]);
	for (i = 0; i < model->n_fwd; i++) {
		const struct igmp_fwd_entry *e = &model->fwd[i];

		seq_printf(s, "forwarding %u key_a=%u key_b=%u vlan=%u", i, e->key_a, e->key_b,
			   e->vlan_id);
		show_addr(s, "group", e->group_addr);
		show_addr(s, "source", e->source_addr);
		seq_printf(s, " extra_word=%u", e->extra_word);
		show_addr(s, "client", e->client_addr);
		seq_printf(s, " join_time=%u\n", e->join_time);
	}
	mutex_unlock(&model_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(dump);

/* "CODE COUNT" for every command, in the command table's order, then the
 * requests that reached no command. */
static int requests_show(struct seq_file *s, void *unused)
{
	size_t i;

	mutex_lock(&model_lock);
	for (i = 0; i < igmp_model_command_count; i++)
		seq_printf(s, "%d %llu\n", igmp_model_command_at(i)->code,
			   (unsigned long long)state->counts[i]);
	seq_printf(s, "refused %llu\nunknown %llu\n", (unsigned long long)state->refused,
		   (unsigned long long)state->unknown);
	mutex_unlock(&model_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(requests);

static void igmp_debugfs_create(void)
{
	igmp_debugfs = debugfs_create_dir(KBUILD_MODNAME, NULL);
	debugfs_create_file("control", 0200, igmp_debugfs, NULL, &control_fops);
	debugfs_create_file("dump", 0400, igmp_debugfs, NULL, &dump_fops);
	debugfs_create_file("requests", 0400, igmp_debugfs, NULL, &requests_fops);
}

/* ---- load and unload ------------------------------------------------------------- */

/* Out of the init section, so that /proc/vmallocinfo names its caller. */
static noinline int igmp_alloc(void)
{
	state = vzalloc(struct_size(state, counts, igmp_model_command_count));
	if (!state)
		return -ENOMEM;
	model = &state->model;
	igmp_model_reset(model);
	return 0;
}

static void igmp_free(void)
{
	vfree(state);
	state = NULL;
	model = NULL;
}

static int __init igmp_init(void)
{
	struct net_device *dev;
	int rc;

	if (!dev_valid_name(ifname)) {
		pr_err("\"%s\" is not a valid device name (ifname=)\n", ifname);
		return -EINVAL;
	}
	rc = igmp_alloc();
	if (rc)
		return rc;

	dev = alloc_netdev(0, ifname, NET_NAME_USER, igmp_setup);
	if (!dev) {
		igmp_free();
		return -ENOMEM;
	}
	rc = register_netdev(dev);
	if (rc) {
		if (rc == -EEXIST)
			pr_err("a device named %s exists already (a bridge?); load with ifname=OTHER, move that device into a network namespace and rename it to %s there\n",
			       ifname, IGMP_IFNAME);
		else
			pr_err("cannot register %s: %d\n", ifname, rc);
		free_netdev(dev);
		igmp_free();
		return rc;
	}
	igmp_dev = dev;
	igmp_debugfs_create();
	pr_info("answering on %s\n", ifname);
	return 0;
}

static void __exit igmp_exit(void)
{
	debugfs_remove_recursive(igmp_debugfs);
	unregister_netdev(igmp_dev);
	free_netdev(igmp_dev);
	igmp_free();
}

module_init(igmp_init);
module_exit(igmp_exit);

MODULE_DESCRIPTION("Reference IGMP snooping module for the xPON control library");
MODULE_LICENSE("GPL");
