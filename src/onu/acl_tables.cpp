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

} // namespace

#define XPON_ONU_GET(name, calls)                                                             \
    XPON_IGMP_API int name(int port, uint32_t buf_size, uint8_t* count, igmp_ctrl_row* rows) \
    {                                                                                         \
        return read_table(calls, port, buf_size, count, rows);                                \
    }
#define XPON_ONU_SET(name, calls) \
    XPON_IGMP_API int name(int port, const igmp_ctrl_row* row) { return calls(low_bits<uint16_t>(port), row); }
#define XPON_ONU_DEL(name, calls)                                                          \
    XPON_IGMP_API int name(int port, uint32_t row_key)                                     \
    {                                                                                      \
        return calls(low_bits<uint16_t>(port), low_bits<uint16_t>(row_key));              \
    }
#define XPON_ONU_CLEAR(name, calls) \
    XPON_IGMP_API int name(int port) { return calls(low_bits<uint16_t>(port)); }

extern "C" {

//       function                    calls
XPON_ONU_GET(igmpONUGetDyList,          igmp_get_dyctrlist)
XPON_ONU_SET(igmpONUSetDyCtrList,       igmp_set_dyctrlist)
XPON_ONU_DEL(igmpONUDelDyCtrList,       igmp_del_dyctrlist)
XPON_ONU_CLEAR(igmpONUClearDyCtrList,   igmp_clear_dyctrlist)
XPON_ONU_GET(igmpONUGetStaticList,      igmp_get_staticlist)
XPON_ONU_SET(igmpONUSetStaticCtrList,   igmp_set_staticlist)
XPON_ONU_DEL(igmpONUDelStaticCtrList,   igmp_del_staticlist)
XPON_ONU_CLEAR(igmpONUClearStaticCtrList, igmp_clear_staticlist)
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
