// SPDX-License-Identifier: MIT
// The access control list tables of the multicast operations profile, and
// its lost groups list: the control-list row functions at the facade's
// widths.  Port, buffer size and row key pass on as their low 16 bits; row
// buffers and row pointers pass on unread.
#include "xpon_igmp.h"
#include "channel/request_forms.h"

namespace {

using table_fn = int (*)(int port, uint32_t buf_size, int* count_out, igmp_ctrl_row* rows);

// No more rows are asked for than the one-byte count place can hold, so the
// byte and the rows written always agree.  A failed read (null rows) and a
// negative count from the module both count 0.
int read_table(table_fn read, int port, uint32_t buf_size, uint8_t* count, igmp_ctrl_row* rows)
{
    uint32_t size = low_bits<uint16_t>(buf_size);
    if (size > count_place_max * sizeof(igmp_ctrl_row))
        size = count_place_max * sizeof(igmp_ctrl_row);
    int n = 0;
    read(low_bits<uint16_t>(port), size, &n, rows);
    *count = low_bits<uint8_t>(n > 0 ? n : 0);
    return 0;
}

using set_row_fn = int (*)(int port, const igmp_ctrl_row* row);
using key_fn = int (*)(int port, uint32_t row_key);
using clear_fn = int (*)(int port);

// The row functions at the facade's widths, folded into each function below.
[[gnu::always_inline]] inline int set_row(set_row_fn calls, int port, const igmp_ctrl_row* row)
{
    return calls(low_bits<uint16_t>(port), row);
}
[[gnu::always_inline]] inline int del_row(key_fn calls, int port, uint32_t row_key)
{
    return calls(low_bits<uint16_t>(port), low_bits<uint16_t>(row_key));
}
[[gnu::always_inline]] inline int clear_rows(clear_fn calls, int port) { return calls(low_bits<uint16_t>(port)); }

} // namespace

extern "C" {

XPON_IGMP_API int igmpONUGetDyList(int port, uint32_t buf_size, uint8_t* count, igmp_ctrl_row* rows)
{
    return read_table(igmp_get_dyctrlist, port, buf_size, count, rows);
}
XPON_IGMP_API int igmpONUSetDyCtrList(int port, const igmp_ctrl_row* row)
{
    return set_row(igmp_set_dyctrlist, port, row);
}
XPON_IGMP_API int igmpONUDelDyCtrList(int port, uint32_t row_key) { return del_row(igmp_del_dyctrlist, port, row_key); }
XPON_IGMP_API int igmpONUClearDyCtrList(int port) { return clear_rows(igmp_clear_dyctrlist, port); }
XPON_IGMP_API int igmpONUGetStaticList(int port, uint32_t buf_size, uint8_t* count, igmp_ctrl_row* rows)
{
    return read_table(igmp_get_staticlist, port, buf_size, count, rows);
}
XPON_IGMP_API int igmpONUSetStaticCtrList(int port, const igmp_ctrl_row* row)
{
    return set_row(igmp_set_staticlist, port, row);
}
XPON_IGMP_API int igmpONUDelStaticCtrList(int port, uint32_t row_key)
{
    return del_row(igmp_del_staticlist, port, row_key);
}
XPON_IGMP_API int igmpONUClearStaticCtrList(int port) { return clear_rows(igmp_clear_staticlist, port); }

// The lost groups list is always empty; nothing is sent.
XPON_IGMP_API int igmpONUGetLostList(int, uint32_t, uint8_t* count, igmp_ctrl_row*)
{
    *count = 0;
    return 0;
}

} // extern "C"
