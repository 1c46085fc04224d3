// SPDX-License-Identifier: GPL-2.0-only
/*
 * The module's control side, /sys/kernel/debug/xpon_igmp/: "control" takes
 * the control words (module/igmp_control.h), "dump" shows the state as the
 * names table's records (dump.c), "requests" the requests by command code.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/rtnetlink.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "xig.h"
#include "dump.h"
#include "igmp_control.h"
#include "kernel_errno.h"

// Drives and inspects the multicast model through three debugfs files. A write is copied in and
// split into lines, and each line is parsed, then applied to xig_state under the RTNL lock. Reads
// take the same lock: one passes the model to xig_dump, which calls back the xig_put_ functions
// (record, then fields, then end) to build each line, and the other prints the counters that a
// reset command clears.
static struct dentry *xig_debugfs;

/* Room for a few lines of the longest command. */
#define CONTROL_MAX_WRITE 4096

static ssize_t xig_control_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct igmp_control c;
	const char *why = NULL;
	char *text, *line, *end;
	unsigned int n = 0;
	int rc = 0;

	// Checked on each write as well as by the file mode, since an open descriptor can be passed to
	// a less privileged process.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (len > CONTROL_MAX_WRITE)
		return -EINVAL;
	text = memdup_user_nul(buf, len);
	if (IS_ERR(text))
		return PTR_ERR(text);

	// The last line needs no newline: "ab\ncd" (len 5) gives "ab", then "cd" with end at text + 5,
	// and line = text + 6 ends the loop.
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
		// The lock is taken per line, so a write is not atomic: lines applied before a failing one
		// stay applied, though the writer gets an error.
		rtnl_lock();
		rc = igmp_control_apply(&xig_state->model, &c, xig_uptime());
		if (c.op == IGMP_CONTROL_RESET) {
			memset(xig_state->counts, 0, igmp_model_command_count * sizeof(xig_state->counts[0]));
			xig_state->refused = 0;
			xig_state->unknown = 0;
		}
		rtnl_unlock();
		if (rc < 0) {
			rc = xig_errno(rc);
			pr_warn_ratelimited("control line %u refused by the model: %d\n", n, rc);
		}
	}
	kfree(text);
	return rc < 0 ? rc : (ssize_t)len;
}

static const struct file_operations xig_control_fops = {
	.owner = THIS_MODULE,
	.write = xig_control_write,
	.llseek = noop_llseek,
};

/* ---- the dump: one record a line, "TABLE key=value ..." ---------------------- */

static void xig_put_record(void *s, const char *table)
{
	seq_puts(s, table);
}

static void xig_put_number(void *s, const char *key, int64_t value)
{
	seq_printf(s, " %s=%lld", key, (long long)value);
}

static void xig_put_text(void *s, const char *key, const char *text)
{
	seq_printf(s, " %s=%s", key, text);
}

static void xig_put_address(void *s, const char *key, const uint8_t a[16])
{
	if (!memchr_inv(a + 4, 0, 12))
		seq_printf(s, " %s=%pI4", key, a);
	else
		seq_printf(s, " %s=%pI6c", key, a);
}

static void xig_put_end(void *s)
{
	seq_putc(s, '\n');
}

static int xig_dump_show(struct seq_file *s, void *unused)
{
	const struct xig_dump_sink sink = {
		.ctx = s,
		.record = xig_put_record,
		.number = xig_put_number,
		.text = xig_put_text,
		.address = xig_put_address,
		.end = xig_put_end,
	};

	// seq_file may call this again with a larger buffer when the output overflows, so it must not
	// change state.
	rtnl_lock();
	xig_dump(&xig_state->model, &sink);
	rtnl_unlock();
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(xig_dump);

/* "CODE COUNT" for every command, in the command table's order, then the
 * requests that reached no command. */
static int xig_requests_show(struct seq_file *s, void *unused)
{
	size_t i;

	rtnl_lock();
	for (i = 0; i < igmp_model_command_count; i++)
		seq_printf(s, "%d %llu\n", igmp_model_command_at(i)->code,
			   (unsigned long long)xig_state->counts[i]);
	seq_printf(s, "refused %llu\nunknown %llu\n", (unsigned long long)xig_state->refused,
		   (unsigned long long)xig_state->unknown);
	rtnl_unlock();
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(xig_requests);

void xig_debugfs_create(void)
{
	// The results go unchecked because debugfs calls accept an error pointer as parent, so the
	// module works without these files.
	xig_debugfs = debugfs_create_dir(KBUILD_MODNAME, NULL);
	debugfs_create_file("control", 0200, xig_debugfs, NULL, &xig_control_fops);
	debugfs_create_file("dump", 0400, xig_debugfs, NULL, &xig_dump_fops);
	debugfs_create_file("requests", 0400, xig_debugfs, NULL, &xig_requests_fops);
}

void xig_debugfs_remove(void)
{
	debugfs_remove_recursive(xig_debugfs);
}
