/* SPDX-License-Identifier: MIT */
/* The yardstick of the library's transports: each transport written by hand
 * as one function of a shared library of its own (bare_transport.cpp). */
#ifndef BARE_TRANSPORT_H
#define BARE_TRANSPORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As igmp_get_val and igmp_set_val: the same request block behind the same
 * interface request, on the socket that igmp_socket_fd holds (opened on
 * first use if it is negative). */
int bare_get_val(int command, int index);
int bare_set_val(int command, int index, intptr_t value);

#ifdef __cplusplus
}
#endif

#endif
