// SPDX-License-Identifier: MIT
// White-list entries: the dynamic and static access-control lists of a port,
// one request per function.  Rows cross the interface as igmp_ctrl_row; the
// module sees igmp_dyn_entry and igmp_sta_entry, whose 32-bit words carry the
// row's 16-bit fields zero-extended.
#include <string.h>

#include "channel/request_forms.h"
#include "igmp_proto.h"
#include "xpon_igmp.h"

namespace {

// src_addr, dst_start and dst_end follow one another in the row and in both
// entry blocks: the three addresses travel as one 48-byte span of raw bytes.
constexpr size_t addrs_size = 3 * sizeof(igmp_ctrl_row::src_addr);
static_assert(offsetof(igmp_ctrl_row, dst_end) + 16 == offsetof(igmp_ctrl_row, src_addr) + addrs_size);
static_assert(offsetof(igmp_dyn_entry, dst_end) + 16 == offsetof(igmp_dyn_entry, src_addr) + addrs_size);
static_assert(offsetof(igmp_sta_entry, dst_end) + 16 == offsetof(igmp_sta_entry, src_addr) + addrs_size);

} // namespace

// The white lists (index = the port; delete sends the row key unchanged): one
// row per command code, in code order.
//    function                    command             form
#define XPON_WHITELIST_COMMANDS(X)                               \
    X(igmp_add_dyn_whitelist,     IGMP_CMD_ADD_DYN,   OWN)       \
    X(igmp_del_dyn_whitelist,     IGMP_CMD_DEL_DYN,   SET_IW)    \
    X(igmp_clear_dyn_whitelist,   IGMP_CMD_CLEAR_DYN, SET_I)     \
    X(igmp_get_dyn_whitelist_cnt, IGMP_CMD_DYN_CNT,   GET_I)     \
    X(igmp_get_dyn_whitelist,     IGMP_CMD_GET_DYN,   OWN)       \
    X(igmp_add_sta_whitelist,     IGMP_CMD_ADD_STA,   OWN)       \
    X(igmp_del_sta_whitelist,     IGMP_CMD_DEL_STA,   SET_IW)    \
    X(igmp_clear_sta_whitelist,   IGMP_CMD_CLEAR_STA, SET_I)     \
    X(igmp_get_sta_whitelist_cnt, IGMP_CMD_STA_CNT,   GET_I)     \
    X(igmp_get_sta_whitelist,     IGMP_CMD_GET_STA,   OWN)
XPON_FAMILY(XPON_WHITELIST_COMMANDS, IGMP_CMD_ADD_DYN, IGMP_CMD_GET_STA)
#undef XPON_WHITELIST_COMMANDS

extern "C" {

// 2001: every byte of the block is set; the row's row_part and reserved bytes
// are not read.
XPON_IGMP_API int igmp_add_dyn_whitelist(int port, const igmp_ctrl_row* row)
{
    if (!row)
        return -1;
    igmp_dyn_entry e;
    e.position = 0;
    e.row_key = row->row_key;
    e.attr_a = row->attr_a;
    e.attr_b = row->attr_b;
    e.attr_c = row->attr_c;
    e.imputed_bw = row->imputed_bw;
    memcpy(e.src_addr, row->src_addr, addrs_size);
    e.preview_length = row->preview_length;
    e.preview_repeat_time = row->preview_repeat_time;
    e.preview_repeat_count = row->preview_repeat_count;
    e.preview_reset_time = row->preview_reset_time;
    return send_block(IGMP_CMD_ADD_DYN, port, &e);
}

// 2005: the block is cleared first, so fields the module leaves alone read as
// zero.  Bytes 0, 1, 58 and 59 of the row belong to the caller; a failed read
// writes nothing.
XPON_IGMP_API int igmp_get_dyn_whitelist(int port, int position, igmp_ctrl_row* row)
{
    igmp_dyn_entry e;
    memset(&e, 0, sizeof e);
    e.position = position;
    if (!row || send_block(IGMP_CMD_GET_DYN, port, &e) < 0)
        return -1;
    row->row_key = low_bits<uint16_t>(e.row_key);
    row->attr_a = low_bits<uint16_t>(e.attr_a);
    row->attr_b = low_bits<uint16_t>(e.attr_b);
    row->attr_c = low_bits<uint16_t>(e.attr_c);
    memcpy(row->src_addr, e.src_addr, addrs_size);
    row->imputed_bw = e.imputed_bw;
    row->preview_length = e.preview_length;
    row->preview_repeat_time = e.preview_repeat_time;
    row->preview_repeat_count = e.preview_repeat_count;
    row->preview_reset_time = e.preview_reset_time;
    return 0;
}

// 2006: the five words go into the block unchanged.
XPON_IGMP_API int igmp_add_sta_whitelist(int port, uint32_t row_key, uint32_t attr_a, uint32_t attr_b,
                                         uint32_t attr_c, uint32_t imputed_bw, const uint8_t* src_addr,
                                         const uint8_t* dst_start, const uint8_t* dst_end)
{
    igmp_sta_entry e;
    e.position = 0;
    e.row_key = row_key;
    e.attr_a = attr_a;
    e.attr_b = attr_b;
    e.attr_c = attr_c;
    e.imputed_bw = imputed_bw;
    memcpy(e.src_addr, src_addr, sizeof e.src_addr);
    memcpy(e.dst_start, dst_start, sizeof e.dst_start);
    memcpy(e.dst_end, dst_end, sizeof e.dst_end);
    return send_block(IGMP_CMD_ADD_STA, port, &e);
}

// 2010: cleared like the dynamic read; all eight outputs are written on
// success and none on failure.
XPON_IGMP_API int igmp_get_sta_whitelist(int port, int position, uint32_t* row_key, uint32_t* attr_a,
                                         uint32_t* attr_b, uint32_t* attr_c, uint32_t* imputed_bw,
                                         uint8_t* src_addr, uint8_t* dst_start, uint8_t* dst_end)
{
    igmp_sta_entry e;
    memset(&e, 0, sizeof e);
    e.position = position;
    if (send_block(IGMP_CMD_GET_STA, port, &e) < 0)
        return -1;
    *row_key = e.row_key;
    *attr_a = e.attr_a;
    *attr_b = e.attr_b;
    *attr_c = e.attr_c;
    *imputed_bw = e.imputed_bw;
    memcpy(src_addr, e.src_addr, sizeof e.src_addr);
    memcpy(dst_start, e.dst_start, sizeof e.dst_start);
    memcpy(dst_end, e.dst_end, sizeof e.dst_end);
    return 0;
}

} // extern "C"
