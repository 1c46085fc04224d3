// SPDX-License-Identifier: MIT
// The bridge agent's readers of the kernel's netlink answers on any bytes
// of one receive.  The input: a selector byte, the request's sequence, the
// socket's port id and the bridge's ifindex (32 bits each, native order),
// then the bytes.  The selector's low two bits choose the reader, its other
// six a size (the entries the dump may keep, or the bytes of the kernel's
// message):
//   0  parse_mdb_dump
//   1  parse_link_reply
//   2  parse_ack
//   3  parse_acks (last_seq = the sequence)
// The bytes are in a buffer of their own size, the caller's buffers exactly
// as large as the caller says, so that a read or write past any is seen.
// What must hold: the answer is 1 or 0 or a negative errno; the dump keeps
// no more than its room, writes nothing past the entries it keeps, keeps
// only entries that are in the bytes (a permanent IPv4 or IPv6 br_mdb_entry)
// and counts no more entries than the bytes can hold; a link reply's
// settings are written only when it is a bridge's, and each one that is
// not 0 is the value of an attribute of its type in the bytes; the
// kernel's message is a string within its buffer and a part of the bytes.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge_settings.h"
#include "netlink.h"

namespace {

using xpon_bridge::bridge_mcast;
using mdb_entry = xpon_bridge::netlink::mdb_entry;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

// An attribute of `type` (flags aside) at a 4-aligned offset, inside the
// bytes, whose payload holds at least `width` bytes and begins with `value`.
bool has_attribute(const uint8_t* buf, size_t len, uint16_t type, const void* value, size_t width)
{
    for (size_t off = 0; off + NLA_HDRLEN + width <= len; off += 4) {
        nlattr a;
        memcpy(&a, buf + off, sizeof a);
        if ((a.nla_type & NLA_TYPE_MASK) == type && a.nla_len >= NLA_HDRLEN + width && off + a.nla_len <= len &&
            memcmp(buf + off + NLA_HDRLEN, value, width) == 0)
            return true;
    }
    return false;
}

bool is_errno(int rc)
{
    return rc >= -4095 && rc < 0;
}

void check_kernel(const char* kernel, size_t kernel_len, const uint8_t* buf, size_t len)
{
    size_t n = strnlen(kernel, kernel_len);
    if (n == kernel_len)
        fail("the kernel's message is not a string within its buffer");
    static const char own[] = "not a bridge";
    if (n && !(n < sizeof own && memcmp(kernel, own, n) == 0) && !memmem(buf, len, kernel, n))
        fail("the kernel's message is not in the bytes");
}

void mdb_dump(const uint8_t* buf, size_t len, uint32_t seq, uint32_t portid, unsigned bridge, size_t max)
{
    auto* out = static_cast<mdb_entry*>(malloc(max * sizeof(mdb_entry)));
    memset(out, 0xa5, max * sizeof(mdb_entry));
    size_t found = 0;
    int rc = xpon_bridge::parse_mdb_dump(buf, len, seq, portid, bridge, out, max, &found);
    if (rc != 0 && rc != 1 && !is_errno(rc))
        fail("the dump's answer is not 1, 0 or a negative errno");
    // Each entry an attribute of its own, a header and a br_mdb_entry.
    if (found > len / (NLA_HDRLEN + sizeof(br_mdb_entry)))
        fail("more entries counted than the bytes hold");
    size_t kept = found < max ? found : max;
    uint8_t untouched[sizeof(mdb_entry)];
    memset(untouched, 0xa5, sizeof untouched);
    for (size_t i = kept; i < max; i++)
        if (memcmp(&out[i], untouched, sizeof untouched) != 0)
            fail("an entry written past those kept");
    for (size_t i = 0; i < kept; i++) {
        const mdb_entry& e = out[i];
        br_mdb_entry want;
        memset(&want, 0, sizeof want);
        want.ifindex = e.port;
        want.state = MDB_PERMANENT;
        static const uint8_t zero[12] = {};
        size_t addr_len = e.ipv6 ? 16 : 4;
        if (!e.ipv6 && memcmp(e.group + 4, zero, sizeof zero) != 0)
            fail("an IPv4 group with bytes past its address");
        // ifindex and state, then the address and its protocol.
        bool seen = false;
        for (size_t off = 0; !seen && off + sizeof want <= len; off += 4) {
            br_mdb_entry got;
            memcpy(&got, buf + off, sizeof got);
            seen = got.ifindex == e.port && got.state == MDB_PERMANENT &&
                   got.addr.proto == htons(e.ipv6 ? ETH_P_IPV6 : ETH_P_IP) &&
                   memcmp(&got.addr.u, e.group, addr_len) == 0;
        }
        if (!seen)
            fail("an entry kept that is not in the bytes");
    }
    free(out);
}

void link_reply(const uint8_t* buf, size_t len, uint32_t seq, uint32_t portid, size_t kernel_len)
{
    bridge_mcast before;
    memset(&before, 0x5a, sizeof before);
    bridge_mcast s = before;
    char* kernel = static_cast<char*>(malloc(kernel_len));
    int rc = xpon_bridge::parse_link_reply(buf, len, seq, portid, &s, kernel, kernel_len);
    if (rc != 0 && rc != 1 && !is_errno(rc))
        fail("the link reply's answer is not 1, 0 or a negative errno");
    check_kernel(kernel, kernel_len, buf, len);
    if (rc != 0) {
        if (memcmp(&s, &before, sizeof s) != 0)
            fail("settings written from an answer that is not a bridge's");
    } else {
        if (!memmem(buf, len, "bridge", 7))
            fail("a bridge's settings without its kind");
        struct field {
            uint16_t type;
            const void* value;
            size_t width;
            bool nonzero;
        } fields[] = {
            {IFLA_BR_MCAST_SNOOPING, &s.snooping, 1, s.snooping != 0},
            {IFLA_BR_MCAST_IGMP_VERSION, &s.igmp_version, 1, s.igmp_version != 0},
            {IFLA_BR_MCAST_MLD_VERSION, &s.mld_version, 1, s.mld_version != 0},
            {IFLA_BR_MCAST_QUERY_INTVL, &s.query_intvl, 8, s.query_intvl != 0},
            {IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, &s.query_response_intvl, 8, s.query_response_intvl != 0},
            {IFLA_BR_MCAST_STARTUP_QUERY_CNT, &s.startup_query_cnt, 4, s.startup_query_cnt != 0},
            {IFLA_BR_MCAST_LAST_MEMBER_CNT, &s.last_member_cnt, 4, s.last_member_cnt != 0},
            {IFLA_BR_MCAST_LAST_MEMBER_INTVL, &s.last_member_intvl, 8, s.last_member_intvl != 0},
        };
        for (const field& f : fields)
            if (f.nonzero && !has_attribute(buf, len, f.type, f.value, f.width)) {
                fprintf(stderr, "IFLA_BR attribute %u: ", f.type);
                fail("a setting that no attribute of its type gives");
            }
    }
    free(kernel);
}

void ack(const uint8_t* buf, size_t len, uint32_t seq, uint32_t portid, size_t kernel_len)
{
    char* kernel = static_cast<char*>(malloc(kernel_len));
    int rc = xpon_bridge::parse_ack(buf, len, seq, portid, kernel, kernel_len);
    if (rc != 0 && rc != 1 && !is_errno(rc))
        fail("the acknowledgement's answer is not 1, 0 or a negative errno");
    check_kernel(kernel, kernel_len, buf, len);
    if (rc >= 0 && kernel[0])
        fail("a kernel's message without an error");
    free(kernel);
}

void acks(const uint8_t* buf, size_t len, uint32_t last_seq)
{
    int first = 0;
    int rc = xpon_bridge::parse_acks(buf, len, last_seq, &first);
    if (rc != 0 && rc != 1)
        fail("the acknowledgements' answer is not 1 or 0");
    if (first != 0 && !is_errno(first))
        fail("the first error is not a negative errno");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t head = 13;
    if (size < head)
        return 0;
    uint8_t sel = data[0];
    uint32_t seq, portid, bridge;
    memcpy(&seq, data + 1, 4);
    memcpy(&portid, data + 5, 4);
    memcpy(&bridge, data + 9, 4);
    size_t len = size - head;
    // Aligned as a receive buffer is (malloc's alignment).
    uint8_t* buf = static_cast<uint8_t*>(malloc(len ? len : 1));
    memcpy(buf, data + head, len);
    size_t room = sel >> 2;
    switch (sel & 3) {
    case 0:
        mdb_dump(buf, len, seq, portid, bridge, room);
        break;
    case 1:
        link_reply(buf, len, seq, portid, room + 1);
        break;
    case 2:
        ack(buf, len, seq, portid, room + 1);
        break;
    default:
        acks(buf, len, seq);
        break;
    }
    free(buf);
    return 0;
}
