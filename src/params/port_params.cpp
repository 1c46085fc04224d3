// SPDX-License-Identifier: MIT
// Per-port parameters and counters (index = the port): the two requests
// that carry a block.  The others are rows of the command table
// (channel/commands.cpp).
#include <string.h>

#include "xpon_igmp.h"
#include "channel/request_forms.h"
#include "igmp_proto.h"

extern "C" {

// The module writes the query address into the caller's word.
XPON_IGMP_API int igmp_get_query_ip(int port, uint32_t* addr)
{
    return send_block(IGMP_CMD_GET_QUERY_IP, port, addr);
}

// A subscription with an empty address (zero first byte) counts as absent;
// the outputs are written only when both addresses are present.
XPON_IGMP_API int igmp_get_user_subscribe_by_index(int port, int position, void* addr_1, void* addr_2)
{
    igmp_subscriber sub;
    memset(&sub, 0, sizeof sub);
    sub.subscribe_index = low_bits<uint16_t>(position);
    if (send_block(IGMP_CMD_GET_SUBSCRIBE, port, &sub) < 0)
        return -1;
    if (sub.subscribe_addr_1[0] == 0 || sub.subscribe_addr_2[0] == 0)
        return -1;
    memcpy(addr_1, sub.subscribe_addr_1, sizeof sub.subscribe_addr_1);
    memcpy(addr_2, sub.subscribe_addr_2, sizeof sub.subscribe_addr_2);
    return 0;
}

} // extern "C"
