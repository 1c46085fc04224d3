// SPDX-License-Identifier: GPL-2.0-only
/*
 * The model core and its control words, compiled here from their sources in
 * module/ (a kernel build compiles only the files of its own folder).
 */
#include "igmp_model.c"
#include "igmp_control.c"
