// SPDX-License-Identifier: MIT
// The access control list tables of the multicast operations profile, and
// its lost groups list: the control-list row functions at the facade's
// widths.  Port, buffer size and row key pass on as their low 16 bits; row
// buffers and row pointers pass on unread.
#include "xpon_igmp.h"

namespace {

uint16_t low16(uint32_t v) { return static_cast<uint16_t>(v); }

using table_fn = int (*)(int port, uint32_t buf_size, int* count_out, igmp_ctrl_row* rows);

// The count place holds one byte, so no more than 255 rows are asked for:
// the byte and the rows written always agree.  A failed read (null rows) and
// a negative count from the module both count 0.
constexpr uint32_t max_rows = 255;

int read_table(table_fn read, int port, uint32_t buf_size, uint8_t* count, igmp_ctrl_row* rows)
{
    uint32_t size = low16(buf_size);
    if (size > max_rows * sizeof(igmp_ctrl_row))
        size = max_rows * sizeof(igmp_ctrl_row);
    int n = 0;
    read(low16(port), size, &n, rows);
    *count = static_cast<uint8_t>(n > 0 ? n : 0);
    return 0;
}

} // namespace

extern "C" {

// facade function,             control-list function,  arguments
#define XPON_ONU_ACL_TABLES(X)                                    \
    X(igmpONUGetDyList,          igmp_get_dyctrlist,    GET)   \
    X(igmpONUSetDyCtrList,       igmp_set_dyctrlist,    SET)   \
    X(igmpONUDelDyCtrList,       igmp_del_dyctrlist,    DEL)   \
    X(igmpONUClearDyCtrList,     igmp_clear_dyctrlist,  CLEAR) \
    X(igmpONUGetStaticList,      igmp_get_staticlist,   GET)   \
    X(igmpONUSetStaticCtrList,   igmp_set_staticlist,   SET)   \
    X(igmpONUDelStaticCtrList,   igmp_del_staticlist,   DEL)   \
    X(igmpONUClearStaticCtrList, igmp_clear_staticlist, CLEAR)

#define XPON_ONU_GET(name, fn)                                                                  \
    XPON_IGMP_API int name(int port, uint32_t buf_size, uint8_t* count, igmp_ctrl_row* rows) \
    {                                                                                         \
        return read_table(fn, port, buf_size, count, rows);                                   \
    }
#define XPON_ONU_SET(name, fn) \
    XPON_IGMP_API int name(int port, const igmp_ctrl_row* row) { return fn(low16(port), row); }
#define XPON_ONU_DEL(name, fn) \
    XPON_IGMP_API int name(int port, uint32_t row_key) { return fn(low16(port), low16(row_key)); }
#define XPON_ONU_CLEAR(name, fn) \
    XPON_IGMP_API int name(int port) { return fn(low16(port)); }
#define XPON_ONU_DEFINE(name, fn, args) XPON_ONU_##args(name, fn)
XPON_ONU_ACL_TABLES(XPON_ONU_DEFINE)
#undef XPON_ONU_DEFINE
#undef XPON_ONU_CLEAR
#undef XPON_ONU_DEL
#undef XPON_ONU_SET
#undef XPON_ONU_GET

// The lost groups list is always empty; nothing is sent.
XPON_IGMP_API int igmpONUGetLostList(int, uint32_t, uint8_t* count, igmp_ctrl_row*)
{
    *count = 0;
    return 0;
}

} // extern "C"
