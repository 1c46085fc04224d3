// SPDX-License-Identifier: GPL-2.0-only OR MIT
/*
 * igmp_control.c - parser of the module's control words (see igmp_control.h) and what
 * they do to the model.  Freestanding C: no library call, no allocation; it
 * reads exactly the bytes it is given.
 */
#include "igmp_control.h"

// Turns one text line into a struct igmp_control and then carries it out on the model.
// igmp_control_parse() strips the end of line and hands the rest to parse_line(), which cuts it
// into words that point into the caller's buffer, finds the command's row in a table, and lets
// option_value() and positional_value() fill in the fields. Those two return 0 or a constant text
// saying what is wrong, and the first such text ends the parse. igmp_control_apply() takes the
// filled struct and calls the model; no state is kept between lines.
#define ZERO(p, n) __builtin_memset((p), 0, (n))
#define COPY(d, s, n) __builtin_memcpy((d), (s), (n))

/* A word of the line: len bytes at p, not terminated. */
struct word {
	const char *p;
	size_t len;
};

// Equal only over the whole length: a shorter text stops the loop at its terminator, a longer one
// fails the last test. This relies on w holding no zero byte, which parse_line() ensures by
// refusing control characters before it cuts words.
static int same(struct word w, const char *text)
{
	size_t i;

	for (i = 0; i < w.len; i++)
		if (text[i] != w.p[i])
			return 0;
	return text[w.len] == '\0';
}

static int blank(char ch)
{
	return ch == ' ' || ch == '\t';
}

/* The next word at or after *pos, or a word of length 0 at the end. */
static struct word next_word(const char *line, size_t len, size_t *pos)
{
	struct word w;
	size_t i = *pos;

	while (i < len && blank(line[i]))
		i++;
	w.p = line + i;
	w.len = 0;
	while (i < len && !blank(line[i])) {
		i++;
		w.len++;
	}
	*pos = i;
	return w;
}

static int hex_digit(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	if (ch >= 'A' && ch <= 'F')
		return ch - 'A' + 10;
	return -1;
}

/* Decimal, or hexadecimal after 0x: 0, or -1 (no digits, another
 * character, or more than max). */
static int parse_number(struct word w, uint32_t max, uint32_t *out)
{
	uint32_t base = 10, v = 0;
	size_t i = 0;

	// A bare "0x" is too short for this branch, so it is read as decimal and fails at the 'x'.
	if (w.len > 2 && w.p[0] == '0' && (w.p[1] == 'x' || w.p[1] == 'X')) {
		base = 16;
		i = 2;
	}
	// Reached with an empty word, such as what parse_signed() passes on for a lone "-".
	if (i == w.len)
		return -1;
	for (; i < w.len; i++) {
		int d = hex_digit(w.p[i]);

		if (d < 0 || (uint32_t)d >= base)
			return -1;
		// Tests before multiplying, so v can neither pass max nor wrap. With max 4095, "4096"
		// arrives here with v 409 and d 6: (4095 - 6) / 10 is 408, so it is refused, while a last
		// digit of 5 gives 409 and passes.
		if (v > (max - (uint32_t)d) / base)
			return -1;
		v = v * base + (uint32_t)d;
	}
	*out = v;
	return 0;
}

static int parse_signed(struct word w, int32_t *out)
{
	uint32_t v;

	if (w.len > 0 && w.p[0] == '-') {
		struct word rest = { w.p + 1, w.len - 1 };

		// The magnitude may be one larger than for a positive number, so that -2147483648 can be
		// written; the subtraction is done unsigned to avoid signed overflow.
		if (parse_number(rest, 0x80000000u, &v) < 0)
			return -1;
		*out = (int32_t)(0u - v);
		return 0;
	}
	if (parse_number(w, 0x7fffffffu, &v) < 0)
		return -1;
	*out = (int32_t)v;
	return 0;
}

/* ---- addresses ----------------------------------------------------------- */

/* Dotted decimal, four parts of 0-255 without leading zeros. */
static int parse_ipv4(const char *s, size_t n, uint8_t out[4])
{
	uint8_t tmp[4];
	size_t i, parts = 0, digits = 0;
	uint32_t v = 0;

	for (i = 0; i < n; i++) {
		char ch = s[i];

		if (ch >= '0' && ch <= '9') {
			// A second digit after a value of 0 means a leading zero: "0" passes, "01" does not.
			if (digits > 0 && v == 0)
				return -1;
			v = v * 10 + (uint32_t)(ch - '0');
			if (v > 255 || ++digits > 3)
				return -1;
		} else if (ch == '.') {
			if (digits == 0 || parts == 3)
				return -1;
			tmp[parts++] = (uint8_t)v;
			v = 0;
			digits = 0;
		} else {
			return -1;
		}
	}
	if (digits == 0 || parts != 3)
		return -1;
	tmp[3] = (uint8_t)v;
	COPY(out, tmp, 4);
	return 0;
}

/* Groups of up to four hex digits, at most one "::", optionally ending in a
 * dotted IPv4 address. */
static int parse_ipv6(const char *s, size_t n, uint8_t out[16])
{
	uint8_t tmp[16];
	// tp counts the bytes stored in tmp, token is where the current group starts in the text, and
	// gap is the value of tp at the "::", or -1 while none was seen.
	size_t i = 0, tp = 0, token = 0, digits = 0;
	long gap = -1;
	uint32_t v = 0;

	ZERO(tmp, sizeof(tmp));
	if (n > 0 && s[0] == ':') {
		if (n < 2 || s[1] != ':')
			return -1;
		// Skips the first colon only; the loop then meets the second with no digits pending and
		// records the gap at byte 0.
		i = 1;
	}
	token = i;
	while (i < n) {
		char ch = s[i++];
		int d = hex_digit(ch);

		if (d >= 0) {
			if (++digits > 4)
				return -1;
			v = (v << 4) | (uint32_t)d;
			continue;
		}
		if (ch == ':') {
			token = i;
			if (digits == 0) {
				if (gap >= 0)
					return -1;
				gap = (long)tp;
				continue;
			}
			// A single colon may not end the text, and a full address has no room for another
			// group.
			if (i == n || tp + 2 > sizeof(tmp))
				return -1;
			tmp[tp++] = (uint8_t)(v >> 8);
			tmp[tp++] = (uint8_t)v;
			digits = 0;
			v = 0;
			continue;
		}
		// The digits before the first dot were already taken as a hex group, so the dotted part is
		// read again from token as decimal. It must run to the end of the text and fit in four
		// bytes.
		if (ch == '.' && tp + 4 <= sizeof(tmp) && parse_ipv4(s + token, n - token, tmp + tp) == 0) {
			tp += 4;
			digits = 0;
			break;
		}
		return -1;
	}
	if (digits > 0) {
		if (tp + 2 > sizeof(tmp))
			return -1;
		tmp[tp++] = (uint8_t)(v >> 8);
		tmp[tp++] = (uint8_t)v;
	}
	// Moves the bytes that followed "::" to the end of the field, last byte first because the
	// ranges may overlap, and zeroes the places they leave. For "::1", gap is 0 and tp is 2, so
	// bytes 0-1 move to 14-15. An address that is already full is refused, as "::" has to stand
	// for at least one group.
	if (gap >= 0) {
		size_t moved = tp - (size_t)gap, k;

		if (tp == sizeof(tmp))
			return -1;
		for (k = 1; k <= moved; k++) {
			tmp[sizeof(tmp) - k] = tmp[(size_t)gap + moved - k];
			tmp[(size_t)gap + moved - k] = 0;
		}
		tp = sizeof(tmp);
	}
	if (tp != sizeof(tmp))
		return -1;
	COPY(out, tmp, 16);
	return 0;
}

int igmp_control_parse_address(const char *text, size_t len, uint8_t out[16])
{
	size_t i;

	// Both parsers build the address in a buffer of their own and write out only on success, so
	// this zero fill is what a failure leaves, and what pads an IPv4 address.
	ZERO(out, 16);
	for (i = 0; i < len; i++)
		if (text[i] == ':')
			return parse_ipv6(text, len, out);
	return parse_ipv4(text, len, out);
}

/* ---- commands ------------------------------------------------------------ */

enum option {
	// Each value is both the index into option_names and the bit number in the allowed, required
	// and seen masks, so the names must stay in this order.
	OPT_PORT = 0,
	OPT_VLAN,
	OPT_GROUP,
	OPT_SOURCE,
	OPT_CLIENT,
	OPT_AGO,
	OPTIONS
};

static const char *const option_names[OPTIONS] = { "port", "vlan", "group", "source", "client", "ago" };

#define BIT(o) (1u << (o))
#define MEMBERSHIP (BIT(OPT_PORT) | BIT(OPT_VLAN) | BIT(OPT_GROUP) | BIT(OPT_SOURCE) | BIT(OPT_CLIENT))

struct command {
	const char *name;
	int op;
	unsigned int allowed;   /* options */
	unsigned int required;  /* options */
	unsigned int positional; /* words that are not options */
};

static const struct command commands[] = {
	{ "join", IGMP_CONTROL_JOIN, MEMBERSHIP | BIT(OPT_AGO), MEMBERSHIP & ~BIT(OPT_SOURCE), 0 },
	{ "leave", IGMP_CONTROL_LEAVE, MEMBERSHIP, MEMBERSHIP & ~BIT(OPT_SOURCE), 0 },
	{ "counter", IGMP_CONTROL_COUNTER, BIT(OPT_PORT), BIT(OPT_PORT), 2 },
	{ "onu-type", IGMP_CONTROL_ONU_TYPE, 0, 0, 1 },
	{ "reset", IGMP_CONTROL_RESET, 0, 0, 0 },
};

// The index found here is stored as the counter and later cast to enum igmp_model_counter, so the
// order must follow that enum.
static const char *const counter_names[IGMP_MODEL_COUNTERS] = {
	"current-multicast-bandwidth", "join-messages", "bandwidth-exceeded"
};

static const char *option_value(struct igmp_control *c, int opt, struct word v)
{
	uint32_t n;

	switch (opt) {
	case OPT_PORT:
		if (parse_number(v, 0xffffffffu, &n) < 0 || n < IGMP_MODEL_FIRST_PORT ||
		    n >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
			return "--port takes a user port, 1 to 4";
		c->port = (int32_t)n;
		return 0;
	case OPT_VLAN:
		if (parse_number(v, 4095, &n) < 0)
			return "--vlan takes a VLAN id, 0 to 4095";
		c->vlan = (int32_t)n;
		return 0;
	case OPT_AGO:
		if (parse_number(v, 0xffffffffu, &n) < 0)
			return "--ago takes seconds, 0 to 4294967295";
		c->ago = n;
		return 0;
	default:
		if (igmp_control_parse_address(v.p, v.len, opt == OPT_GROUP ? c->group :
					       opt == OPT_SOURCE ? c->source : c->client) < 0)
			return "an address is IPv4 or IPv6 text";
		return 0;
	}
}

static const char *positional_value(struct igmp_control *c, unsigned int i, struct word v)
{
	int k;

	// onu-type takes one word, so i matters only for counter: word 0 is the name, word 1 the
	// value.
	if (c->op == IGMP_CONTROL_ONU_TYPE)
		return parse_signed(v, &c->onu_type) < 0 ? "the ONU type is a signed 32-bit number" : 0;
	if (i == 0) {
		for (k = 0; k < IGMP_MODEL_COUNTERS; k++) {
			if (same(v, counter_names[k])) {
				c->counter = k;
				return 0;
			}
		}
		return "the counter is current-multicast-bandwidth, join-messages or bandwidth-exceeded";
	}
	return parse_number(v, 0xffffffffu, &c->value) < 0 ? "a counter value is 0 to 4294967295" : 0;
}

static const char *parse_line(const char *line, size_t len, struct igmp_control *c)
{
	const struct command *cmd = 0;
	unsigned int seen = 0, positional = 0;
	size_t pos = 0, i;
	struct word w;

	// The cast keeps bytes above 0x7f from comparing as negative, and so as control characters,
	// where char is signed.
	for (i = 0; i < len; i++)
		if ((unsigned char)line[i] < 0x20 && line[i] != '\t')
			return "a control character in the line";
	w = next_word(line, len, &pos);
	if (w.len == 0 || w.p[0] == '#')
		return 0;
	for (i = 0; i < sizeof(commands) / sizeof(commands[0]); i++)
		if (same(w, commands[i].name))
			cmd = &commands[i];
	if (!cmd)
		return "unknown command (join, leave, counter, onu-type, reset)";
	c->op = cmd->op;

	for (w = next_word(line, len, &pos); w.len; w = next_word(line, len, &pos)) {
		struct word name, value;
		const char *why;
		int opt = -1, k;

		// Only two dashes make an option, so "onu-type -5" reaches positional_value() as a number.
		if (w.len < 2 || w.p[0] != '-' || w.p[1] != '-') {
			if (positional == cmd->positional)
				return "a word too many";
			why = positional_value(c, positional++, w);
			if (why)
				return why;
			continue;
		}
		name.p = w.p + 2;
		name.len = 0;
		while (name.len < w.len - 2 && name.p[name.len] != '=')
			name.len++;
		for (k = 0; k < OPTIONS; k++)
			if (same(name, option_names[k]))
				opt = k;
		if (opt < 0 || !(cmd->allowed & BIT(opt)))
			return "an option this command does not take";
		if (seen & BIT(opt))
			return "an option given twice";
		seen |= BIT(opt);
		// With "--port=3" the word has 8 bytes and the name 4, leaving a value of 8 - 4 - 3 = 1
		// byte. "--port=" gives an empty value and is refused below rather than taking the next
		// word; without "=" the next word is the value, whatever it starts with.
		if (name.len + 2 < w.len) {
			value.p = name.p + name.len + 1;
			value.len = w.len - name.len - 3;
		} else {
			value = next_word(line, len, &pos);
		}
		if (value.len == 0)
			return "an option without its value";
		why = option_value(c, opt, value);
		if (why)
			return why;
	}
	if ((seen & cmd->required) != cmd->required)
		return cmd->op == IGMP_CONTROL_COUNTER ? "counter needs --port" :
		       "join and leave need --port, --vlan, --group and --client";
	// Surplus words were refused in the loop, so only a command that takes positional words can
	// fail here.
	if (positional != cmd->positional)
		return cmd->op == IGMP_CONTROL_COUNTER ? "counter needs a counter name and a value" :
		       "onu-type needs the type";
	return 0;
}

int igmp_control_parse(const char *line, size_t len, struct igmp_control *out, const char **why)
{
	const char *bad;

	if (len > 0 && line[len - 1] == '\n')
		len--;
	if (len > 0 && line[len - 1] == '\r')
		len--;
	ZERO(out, sizeof(*out));
	bad = len > IGMP_CONTROL_MAX_LINE ? "the line is too long" : parse_line(line, len, out);
	if (bad) {
		// parse_line() fills fields as it goes; clearing them again leaves IGMP_CONTROL_NONE,
		// which igmp_control_apply() ignores, instead of half a command.
		ZERO(out, sizeof(*out));
		*why = bad;
		return -1;
	}
	return 0;
}

int igmp_control_apply(struct igmp_model *m, const struct igmp_control *c, uint32_t now)
{
	switch (c->op) {
	case IGMP_CONTROL_JOIN:
		// A join from before the clock's start is put at 0 instead of wrapping: at now 100, an ago
		// of 30 gives 70 and an ago of 150 gives 0.
		return igmp_model_join(m, c->port, c->vlan, c->group, c->source, c->client,
				       c->ago > now ? 0 : now - c->ago);
	case IGMP_CONTROL_LEAVE:
		return igmp_model_leave(m, c->port, c->vlan, c->group, c->source, c->client);
	case IGMP_CONTROL_COUNTER:
		return igmp_model_set_counter(m, c->port, (enum igmp_model_counter)c->counter, c->value);
	case IGMP_CONTROL_ONU_TYPE:
		igmp_model_set_onu_type(m, c->onu_type);
		return 0;
	case IGMP_CONTROL_RESET:
		igmp_model_reset(m);
		return 0;
	default:
		return 0;
	}
}
