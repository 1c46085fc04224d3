// SPDX-License-Identifier: MIT
// Forwarding table: entries, the forwarding mode, and the age of an entry
// from the uptime at which its client joined.
#include "xpon_igmp.h"

#include <stdio.h>
#include <string.h>

#include "channel/request_forms.h"
#include "igmp_proto.h"

namespace {

// Add and delete: the module reads bytes 0-43; the rest of the block goes
// out as zero.
XPON_OUT_OF_LINE int send_key(int code, uint32_t key_a, uint32_t key_b, uint32_t vlan_id,
                              const uint8_t* group_addr, const uint8_t* source_addr)
{
    igmp_fwd_entry e = {};
    e.key_a = key_a;
    e.key_b = key_b;
    e.vlan_id = vlan_id;
    memcpy(e.group_addr, group_addr, sizeof e.group_addr);
    memcpy(e.source_addr, source_addr, sizeof e.source_addr);
    return send_block(code, 0, &e);
}

// Reads the entry at a position into e and hands out the fields that both
// entry reads report.  The block is cleared first, so that what a module
// leaves unfilled reads as zero rather than as leftover stack bytes.
// Nothing is written when the module rejects the read.
XPON_OUT_OF_LINE bool read_entry(int position, igmp_fwd_entry* e, uint32_t* key_a, uint32_t* key_b,
                                 uint32_t* vlan_id, uint8_t* group_addr, uint8_t* source_addr)
{
    memset(e, 0, sizeof *e);
    if (send_block(IGMP_CMD_GET_FWD, position, e) < 0)
        return false;
    *key_a = e->key_a;
    *key_b = e->key_b;
    *vlan_id = e->vlan_id;
    memcpy(group_addr, e->group_addr, sizeof e->group_addr);
    memcpy(source_addr, e->source_addr, sizeof e->source_addr);
    return true;
}

} // namespace

// The forwarding table (index = 0, or the position of an entry read): one row
// per command code, in code order.
//    function               command               form
#define XPON_FWD_COMMANDS(X)                                 \
    X(igmp_add_fwdentry,     IGMP_CMD_ADD_FWD,     OWN)      \
    X(igmp_del_fwdentry,     IGMP_CMD_DEL_FWD,     OWN)      \
    X(igmp_get_fwdentry_cnt, IGMP_CMD_FWD_CNT,     GET_0)    \
    X(igmp_get_fwdentry,     IGMP_CMD_GET_FWD,     OWN)      \
    X(igmp_clear_fwdentry,   IGMP_CMD_CLEAR_FWD,   SET_0)    \
    X(igmp_set_fwdmode,      IGMP_CMD_SET_FWDMODE, SET_V)    \
    X(igmp_get_fwdmode,      IGMP_CMD_GET_FWDMODE, GET_0)
XPON_FAMILY(XPON_FWD_COMMANDS, IGMP_CMD_ADD_FWD, IGMP_CMD_GET_FWDMODE)
#undef XPON_FWD_COMMANDS

extern "C" {

XPON_IGMP_API int igmp_add_fwdentry(uint32_t key_a, uint32_t key_b, uint32_t vlan_id,
                                    const uint8_t* group_addr, const uint8_t* source_addr)
{
    return send_key(IGMP_CMD_ADD_FWD, key_a, key_b, vlan_id, group_addr, source_addr);
}

XPON_IGMP_API int igmp_del_fwdentry(uint32_t key_a, uint32_t key_b, uint32_t vlan_id,
                                    const uint8_t* group_addr, const uint8_t* source_addr)
{
    return send_key(IGMP_CMD_DEL_FWD, key_a, key_b, vlan_id, group_addr, source_addr);
}

XPON_IGMP_API int igmp_get_fwdentry(int position, uint32_t* key_a, uint32_t* key_b, uint32_t* vlan_id,
                                    uint8_t* group_addr, uint8_t* source_addr, uint8_t* client_addr,
                                    uint32_t* age)
{
    igmp_fwd_entry e;
    if (!read_entry(position, &e, key_a, key_b, vlan_id, group_addr, source_addr))
        return -1;
    memcpy(client_addr, e.client_addr, sizeof e.client_addr);
    // When the uptime cannot be read, the entry counts as just joined.
    uint32_t now = e.join_time;
    read_uptime(&now);
    *age = now - e.join_time;
    return 0;
}

XPON_IGMP_API int igmp_get_fwdentry_ext(int position, uint32_t* key_a, uint32_t* key_b,
                                        uint32_t* vlan_id, uint8_t* group_addr, uint8_t* source_addr,
                                        uint32_t* extra_word)
{
    igmp_fwd_entry e;
    if (!read_entry(position, &e, key_a, key_b, vlan_id, group_addr, source_addr))
        return -1;
    *extra_word = e.extra_word;
    return 0;
}

// The whole seconds of the first number of /proc/uptime.  The output is
// written only when the line begins with a number.
XPON_IGMP_API int read_uptime(uint32_t* seconds)
{
    FILE* f = fopen("/proc/uptime", "r");
    if (f == nullptr)
        return 0;
    char line[128];
    if (fgets(line, sizeof line, f) != nullptr) {
        unsigned long whole = 0, fraction = 0;
        if (sscanf(line, "%lu.%lu", &whole, &fraction) >= 1)
            *seconds = low_bits<uint32_t>(whole);
    }
    return fclose(f);
}

} // extern "C"
