// SPDX-License-Identifier: MIT
// The active group list: the forwarding table reshaped into 60-byte
// records, in the IPv6 form (addresses whole) or the IPv4 form (bytes 0-3 of
// each address in bytes 12-15 of the record's field).
#include "xpon_igmp.h"

#include <stdlib.h>
#include <string.h>

#include "channel/request_forms.h"

namespace {

// Fills one zeroed record from the entry at position; a record whose entry
// cannot be read stays all zero.
void fill_record(igmp_active_group* r, int position, bool ipv6)
{
    uint32_t key_a, key_b, vlan_id, age;
    uint8_t group[16], source[16], client[16];
    if (igmp_get_fwdentry(position, &key_a, &key_b, &vlan_id, group, source, client, &age) < 0)
        return;
    const uint8_t* from[3] = {source, group, client};
    uint8_t* to[3] = {r->source_addr, r->group_addr, r->client_addr};
    const size_t len = ipv6 ? 16 : 4;
    for (int k = 0; k < 3; k++)
        memcpy(to[k] + (16 - len), from[k], len);
    r->since_join = age;
    r->vlan_id = low_bits<uint16_t>(vlan_id);
}

} // namespace

// Longer lists are cut to what the one-byte count place holds, so that the
// count, the bytes written and the records agree.
extern "C" XPON_IGMP_API int igmpONUGetActiveGroupList(int, int ipv6_form, int check, int,
                                                       uint8_t* count, void* records)
{
    if (low_bits<uint16_t>(check) < 2)
        return -1;
    int n = igmp_get_fwdentry_cnt();
    if (n < 0)
        return -1;
    if (n > count_place_max)
        n = count_place_max;
    const bool ipv6 = low_bits<uint8_t>(ipv6_form) != 0;
    igmp_active_group* list = nullptr;
    if (n > 0) { // an empty table needs no array and cannot fail
        list = static_cast<igmp_active_group*>(calloc(static_cast<size_t>(n), sizeof *list));
        if (list == nullptr)
            return -1;
    }
    for (int i = 0; i < n; i++)
        fill_record(&list[i], i, ipv6);
    *count = low_bits<uint8_t>(n);
    if (n > 0) {
        memcpy(records, list, static_cast<size_t>(n) * sizeof *list);
        free(list);
    }
    return 0;
}
