// SPDX-License-Identifier: MIT
/*
 * igmp_model_names.c - the names of the command codes, for logs, from the
 * one list (commands.def): one block of text with each name at an offset
 * of its row, so that a name costs its bytes and two more, and no
 * relocation.
 */
#include "igmp_model_names.h"

#include <stddef.h>

#include "igmp_model.h"
#include "igmp_proto.h"

struct names {
#define IGMP_COMMAND(name, ...) char name[sizeof(#name)];
#include "commands.def"
};

static const struct names names = {
#define IGMP_COMMAND(name, ...) #name,
#include "commands.def"
};

static const uint16_t name_at[] = {
#define IGMP_COMMAND(name, ...) offsetof(struct names, name),
#include "commands.def"
};
_Static_assert(sizeof(struct names) <= 65535, "an offset fits 16 bits");

const char *igmp_model_command_name(int32_t code)
{
	int row = igmp_model_command_row(code);

	return row < 0 ? 0 : (const char *)&names + name_at[row];
}
