/* SPDX-License-Identifier: MIT */
/*
 * igmp_model_names.h - the names of the command codes, for logs.  Kept
 * apart from the model core, which needs none of them.
 */
#ifndef IGMP_MODEL_NAMES_H
#define IGMP_MODEL_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command's name as in the protocol header without its IGMP_CMD_ prefix
 * ("SET_ROBUST" for 1018), or NULL when the code is unknown. */
const char *igmp_model_command_name(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* IGMP_MODEL_NAMES_H */
