// SPDX-License-Identifier: GPL-2.0-only
/*
 * The module's state and request handling: the model core that the
 * user-space stand-in runs too, compiled here from its one source.
 */
#include "igmp_model.c"
