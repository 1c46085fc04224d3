// SPDX-License-Identifier: GPL-2.0-only
/*
 * The module's state, request handling and control words: the model that
 * the service and the in-process hosts run too, compiled here from its
 * sources in module/.
 */
#include "igmp_model.c"
#include "igmp_control.c"
