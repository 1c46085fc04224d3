/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/*
 * igmp_control.h - the words of the module's control side, written to its debugfs
 * file "control": what the network and the hardware do to the module, in the
 * words of the service's commands (xpon_igmpd join, leave, counter,
 * onu-type), and "reset".
 *
 *   join --port P --vlan V --group G [--source S] --client C [--ago SECONDS]
 *   leave --port P --vlan V --group G [--source S] --client C
 *   counter --port P current-multicast-bandwidth|join-messages|bandwidth-exceeded VALUE
 *   onu-type TYPE
 *   reset
 *
 * An option is "--name value" or "--name=value".  Numbers are decimal or
 * 0x-hexadecimal; addresses are IPv4 or IPv6 text (an IPv4 address goes to
 * bytes 0-3 of the 16-byte field).  An empty line, or one that starts with
 * '#', is no command.
 *
 * Freestanding C: the same source runs in the kernel module and in user
 * space (its tests and fuzz target).
 */
#ifndef XPON_IGMP_CONTROL_H
#define XPON_IGMP_CONTROL_H

#include "igmp_model.h"

#ifdef __cplusplus
extern "C" {
#endif

enum igmp_control_op {
	IGMP_CONTROL_NONE = 0, /* empty line or comment */
	IGMP_CONTROL_JOIN,
	IGMP_CONTROL_LEAVE,
	IGMP_CONTROL_COUNTER,
	IGMP_CONTROL_ONU_TYPE,
	IGMP_CONTROL_RESET
};

/* Longest line the parser takes, its end of line excluded. */
#define IGMP_CONTROL_MAX_LINE 512

struct igmp_control {
	int op; /* enum igmp_control_op */
	int32_t port;
	int32_t vlan;
	uint8_t group[16];
	uint8_t source[16]; /* all zero unless --source is given */
	uint8_t client[16];
	uint32_t ago;    /* join: it happened this many seconds ago */
	int counter;     /* enum igmp_model_counter */
	uint32_t value;  /* counter value */
	int32_t onu_type;
};

/*
 * Parses one line of len bytes (no terminating zero needed; a final "\n" or
 * "\r\n" is allowed).  0 with *out filled, or -1 with *why pointing at a
 * constant text that says what is wrong.
 */
int igmp_control_parse(const char *line, size_t len, struct igmp_control *out, const char **why);

/*
 * Parses an IPv4 or IPv6 address of len bytes into a 16-byte field (IPv4
 * into bytes 0-3, the rest zero): 0, or -1 with out all zero.
 */
int igmp_control_parse_address(const char *text, size_t len, uint8_t out[16]);

/*
 * Does what a parsed command says to the model, at uptime now (seconds on the
 * clock of the join times): 0, or a negative errno.  "reset" resets the
 * model; what else a host keeps (request counts) is the host's to reset.
 */
int igmp_control_apply(struct igmp_model *m, const struct igmp_control *c, uint32_t now);

#ifdef __cplusplus
}
#endif

#endif /* XPON_IGMP_CONTROL_H */
