// SPDX-License-Identifier: MIT
/*
 * igmp_model_names.c - the names of the command codes, for logs, from the
 * one list (commands.def).
 */
#include "igmp_model_names.h"

#include "igmp_proto.h"

const char *igmp_model_command_name(int32_t code)
{
	switch (code) {
#define IGMP_COMMAND(name, code, ...) case code: return #name;
#include "commands.def"
	default:
		return 0;
	}
}
