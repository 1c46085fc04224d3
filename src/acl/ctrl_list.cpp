// SPDX-License-Identifier: MIT
// Control-list rows: the white lists seen as tables of igmp_ctrl_row, and the
// merging of dynamic rows delivered in parts.
//
// The module stores whole entries only.  Row part 0 is the base row; row part
// 1 brings the leading 12 bytes of an IPv6 source and the preview settings;
// row part 2 (and any higher value) the leading 12 bytes of the destinations.
// For parts 1 and 2 the stored entry is read back, merged and added again
// under its own key, which the module takes as a replacement.
//
// Addresses are 16 raw bytes, never converted in byte order.  An IPv4 address
// stands in head form (bytes 0-3); behind an IPv6 prefix it stands in bytes
// 12-15.
#include <errno.h>
#include <string.h>

#include "xpon_igmp.h"
#include "channel/request_forms.h"

namespace {

constexpr size_t addr_size = 16;
constexpr size_t ipv4_size = 4;                      // bytes 0-3 in head form
constexpr size_t prefix_size = addr_size - ipv4_size; // bytes 0-11; the tail is bytes 12-15

XPON_OUT_OF_LINE bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Bytes 4-15 zero: an IPv4 address in head form (or no address at all).
bool addr_is_head_form(const uint8_t* addr) { return all_zero(addr + ipv4_size, addr_size - ipv4_size); }

// Bytes 0-11 zero: no IPv6 prefix.
bool addr_prefix_is_zero(const uint8_t* addr) { return all_zero(addr, prefix_size); }

// The IPv4 address in bytes 0-3 moves to bytes 12-15, behind the prefix.
XPON_OUT_OF_LINE void put_prefix_before_ipv4_tail(uint8_t* addr, const uint8_t* prefix)
{
    uint8_t ipv4[ipv4_size];
    memcpy(ipv4, addr, ipv4_size);
    memcpy(addr, prefix, prefix_size);
    memcpy(addr + prefix_size, ipv4, ipv4_size);
}

// Only bytes 0-11 change; the tail stays where it is.
void replace_prefix(uint8_t* addr, const uint8_t* prefix) { memcpy(addr, prefix, prefix_size); }

// The prefix goes and bytes 12-15 return to bytes 0-3, the rest zero.
XPON_OUT_OF_LINE void back_to_head_form(uint8_t* addr)
{
    uint8_t ipv4[ipv4_size];
    memcpy(ipv4, addr + prefix_size, ipv4_size);
    memset(addr, 0, addr_size);
    memcpy(addr, ipv4, ipv4_size);
}

// Row part 1: the record's source prefix P into the stored source S.
void merge_source_prefix(igmp_ctrl_row& stored, const igmp_ctrl_row& record)
{
    uint8_t* s = stored.src_addr;
    const uint8_t* p = record.src_addr;
    bool p_zero = addr_prefix_is_zero(p);
    bool s_head = addr_is_head_form(s);
    if (!p_zero && s_head)
        put_prefix_before_ipv4_tail(s, p);
    else if (!p_zero && !s_head)
        replace_prefix(s, p);
    else if (p_zero && !s_head)
        back_to_head_form(s);
    // P zero and S in head form: unchanged.
}

// Row part 2: prefixes P (record's dst_start) and Q (record's dst_end) into
// the stored D1 and D2.  Only P and D1 are tested; D2 always moves with D1,
// whatever its own content.
void merge_destination_prefixes(igmp_ctrl_row& stored, const igmp_ctrl_row& record)
{
    uint8_t* d1 = stored.dst_start;
    uint8_t* d2 = stored.dst_end;
    const uint8_t* p = record.dst_start;
    const uint8_t* q = record.dst_end;
    bool p_zero = addr_prefix_is_zero(p);
    bool d1_head = addr_is_head_form(d1);
    if (!p_zero && d1_head) {
        put_prefix_before_ipv4_tail(d1, p);
        put_prefix_before_ipv4_tail(d2, q);
    } else if (!p_zero && !d1_head) {
        replace_prefix(d1, p);
        replace_prefix(d2, q);
    } else if (p_zero && !d1_head) {
        back_to_head_form(d1);
        back_to_head_form(d2);
    }
    // P zero and D1 in head form: both unchanged.
}

// The first entry with this key, from position 0, read into row_buf; a failed
// read ends the search.  The module keeps one entry per key (an add under a
// stored key replaces it), so the first match is the only one.  The search
// reads at most walk_positions_max positions: a count beyond it (a broken
// module) fails the search there with errno EOVERFLOW, after the requests of
// a count of exactly that many.
int find_dyn_row(int port, uint16_t key, igmp_ctrl_row* row_buf)
{
    if (!row_buf)
        return -1;
    int count = igmp_get_dyn_whitelist_cnt(port);
    int walk = count < walk_positions_max ? count : walk_positions_max;
    for (int pos = 0; pos < walk; pos++) {
        if (igmp_get_dyn_whitelist(port, pos, row_buf) < 0)
            return -1;
        if (row_buf->row_key == key)
            return 0;
    }
    if (count > walk)
        errno = EOVERFLOW;
    return -1;
}

// One static entry in row form: words 1-4 keep their low 16 bits; bytes 0,
// 1, 58, 59 and the preview fields (64-71) of the row are not written.
int read_sta_row(int port, int position, igmp_ctrl_row* row)
{
    uint32_t key, a, b, c;
    if (igmp_get_sta_whitelist(port, position, &key, &a, &b, &c, &row->imputed_bw, row->src_addr,
                               row->dst_start, row->dst_end) < 0)
        return -1;
    row->row_key = low_bits<uint16_t>(key);
    row->attr_a = low_bits<uint16_t>(a);
    row->attr_b = low_bits<uint16_t>(b);
    row->attr_c = low_bits<uint16_t>(c);
    return 0;
}

using count_fn = int (*)(int port);
using entry_fn = int (*)(int port, int position, igmp_ctrl_row* row);

// A whole table into the caller's buffer: the count request goes first, also
// when the pointers then turn out null.  min(buf_size / 72, count) rows are
// delivered; a failed entry read leaves its row as the caller had it and the
// walk goes on.  Rows past the delivered ones are not touched.
XPON_OUT_OF_LINE int read_table(count_fn count_of, entry_fn read_entry, int port, uint32_t buf_size,
                                int* count_out, igmp_ctrl_row* rows)
{
    int count = count_of(port);
    if (!count_out || !rows)
        return -1;
    int capacity = static_cast<int>(buf_size / sizeof(igmp_ctrl_row));
    int n = capacity < count ? capacity : count;
    *count_out = n;
    for (int i = 0; i < n; i++)
        read_entry(port, i, &rows[i]);
    return 0;
}

} // namespace

// Delete and clear report nothing: the white-list function's result is
// dropped.
#define XPON_PASS_DEL(name, calls)                     \
    XPON_IGMP_API int name(int port, uint32_t row_key) \
    {                                                  \
        calls(port, row_key);                          \
        return 0;                                      \
    }
#define XPON_PASS_CLEAR(name, calls) \
    XPON_IGMP_API int name(int port) \
    {                                \
        calls(port);                 \
        return 0;                    \
    }

extern "C" {

//     function                     calls
XPON_PASS_DEL(igmp_del_dyctrlist,     igmp_del_dyn_whitelist)
XPON_PASS_CLEAR(igmp_clear_dyctrlist, igmp_clear_dyn_whitelist)
XPON_PASS_DEL(igmp_del_staticlist,    igmp_del_sta_whitelist)
XPON_PASS_CLEAR(igmp_clear_staticlist, igmp_clear_sta_whitelist)
#undef XPON_PASS_CLEAR
#undef XPON_PASS_DEL

XPON_IGMP_API int igmp_get_dyctrlist(int port, uint32_t buf_size, int* count_out, igmp_ctrl_row* rows)
{
    return read_table(igmp_get_dyn_whitelist_cnt, igmp_get_dyn_whitelist, port, buf_size, count_out, rows);
}

XPON_IGMP_API int igmp_get_staticlist(int port, uint32_t buf_size, int* count_out, igmp_ctrl_row* rows)
{
    return read_table(igmp_get_sta_whitelist_cnt, read_sta_row, port, buf_size, count_out, rows);
}

// Row part 0 writes the base row (preview fields 0); row part 1 merges the
// source prefix and the preview settings; any other part the destination
// prefixes.  Parts 1 and up change a stored row only.  The final add's result
// is not reported.
XPON_IGMP_API int igmp_set_dyctrlist(int port, const igmp_ctrl_row* row)
{
    igmp_ctrl_row stored;
    memset(&stored, 0, sizeof stored);
    if (!row)
        return -1;
    if (row->row_part == 0) {
        // Every field up to imputed_bw; the preview fields stay 0.
        memcpy(&stored, row, offsetof(igmp_ctrl_row, preview_length));
    } else {
        if (find_dyn_row(port, row->row_key, &stored) < 0)
            return -1;
        if (row->row_part == 1) {
            merge_source_prefix(stored, *row);
            stored.preview_length = row->preview_length;
            stored.preview_repeat_time = row->preview_repeat_time;
            stored.preview_repeat_count = row->preview_repeat_count;
            stored.preview_reset_time = row->preview_reset_time;
        } else {
            merge_destination_prefixes(stored, *row);
        }
    }
    igmp_add_dyn_whitelist(port, &stored);
    return 0;
}

// A static row is always sent whole; row_part is not read.
XPON_IGMP_API int igmp_set_staticlist(int port, const igmp_ctrl_row* row)
{
    if (!row)
        return -1;
    igmp_add_sta_whitelist(port, row->row_key, row->attr_a, row->attr_b, row->attr_c, row->imputed_bw,
                           row->src_addr, row->dst_start, row->dst_end);
    return 0;
}

} // extern "C"
