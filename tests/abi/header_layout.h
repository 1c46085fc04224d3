/* SPDX-License-Identifier: MIT */
/* Sizes and offsets of the public records, measured by the including
 * language. */
#ifndef HEADER_LAYOUT_H
#define HEADER_LAYOUT_H

#include <stddef.h>

/* Alignment measured the C99 way, valid in C++ too. */
struct align_req { char c; struct igmp_req m; };
/* The char takes offset 0, so m lands on the first offset its alignment allows: offsetof(m) is the
   alignment of the record. */
struct align_row { char c; struct igmp_ctrl_row m; };
struct align_group { char c; struct igmp_active_group m; };

/* Slots are known by index only. Slot 0 is the record's size; the alignment is the last slot of
   req and group, but slot 4 of row, where the offset of row_key follows it. */
struct header_layout {
    size_t req[5];
    size_t row[6];
    size_t group[5];
};

/* A macro, so that sizeof and offsetof are worked out by the language of the file that expands it;
   a shared function would measure one language only. The argument is evaluated once per slot, so
   it must have no side effects. */
#define HEADER_LAYOUT_FILL(o)                                          \
    do {                                                               \
        size_t r_[5] = {sizeof(struct igmp_req), offsetof(struct igmp_req, command), \
                        offsetof(struct igmp_req, index), offsetof(struct igmp_req, value), \
                        offsetof(struct align_req, m)};                    \
        size_t w_[6] = {sizeof(struct igmp_ctrl_row), offsetof(struct igmp_ctrl_row, src_addr), \
                        offsetof(struct igmp_ctrl_row, imputed_bw),     \
                        offsetof(struct igmp_ctrl_row, preview_reset_time), \
                        offsetof(struct align_row, m), offsetof(struct igmp_ctrl_row, row_key)}; \
        size_t g_[5] = {sizeof(struct igmp_active_group),              \
                        offsetof(struct igmp_active_group, actual_bw),   \
                        offsetof(struct igmp_active_group, since_join),  \
                        offsetof(struct igmp_active_group, vlan_id),     \
                        offsetof(struct align_group, m)};            \
        size_t i_;                                                     \
        for (i_ = 0; i_ < 5; i_++) (o)->req[i_] = r_[i_];              \
        for (i_ = 0; i_ < 6; i_++) (o)->row[i_] = w_[i_];              \
        for (i_ = 0; i_ < 5; i_++) (o)->group[i_] = g_[i_];            \
    } while (0)

#endif
