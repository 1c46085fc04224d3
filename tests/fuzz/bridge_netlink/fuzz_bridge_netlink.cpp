// SPDX-License-Identifier: MIT
// The bridge agent's readers of the kernel's netlink messages on any bytes
// of one receive.  The input: a selector byte, the request's sequence, the
// socket's port id and the bridge's ifindex (32 bits each, native order),
// then the bytes.  The selector's low two bits choose what the receive is
// read for, its other six a size (the requests of the batch, or the bytes
// of the kernel's message):
//   0  a dump of the forwarding table (its entries, each message's)
//   1  a bridge's RTM_GETLINK answer (its settings)
//   2  one request's acknowledgement, with the kernel's message
//   3  a batch's acknowledgements (requests seq to seq + size)
// The bytes are in a buffer of their own size, the caller's buffers exactly
// as large as the caller says, so that a read or write past any is seen.
// What must hold: answers are for the requests asked for only, each error
// 0 or a negative errno, each kernel's message a string within its buffer
// and a part of the bytes; a forwarding entry read is in the bytes (a
// br_mdb_entry of an IPv4 or IPv6 group); a link reply's settings are
// written only when it is a bridge's, and each one that is not 0 is the
// value of an attribute of its type in the bytes.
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
#include "kernel.h"
#include "netlink.h"

namespace {

using xpon_bridge::bridge_mcast;
using xpon_bridge::mdb_entry;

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

void check_why(const char* why, size_t why_len, const uint8_t* buf, size_t len)
{
    size_t n = strnlen(why, why_len);
    if (n == why_len)
        fail("the kernel's message is not a string within its buffer");
    if (n && !memmem(buf, len, why, n))
        fail("the kernel's message is not in the bytes");
}

void check_entry(const mdb_entry& e, const uint8_t* buf, size_t len)
{
    static const uint8_t zero[12] = {};
    size_t addr_len = e.ipv6 ? 16 : 4;
    if (!e.ipv6 && (memcmp(e.group + 4, zero, sizeof zero) != 0 || memcmp(e.source + 4, zero, sizeof zero) != 0))
        fail("an IPv4 address with bytes past it");
    // ifindex, state and vid, then the address and its protocol.
    bool seen = false;
    for (size_t off = 0; !seen && off + sizeof(br_mdb_entry) <= len; off += 4) {
        br_mdb_entry got;
        memcpy(&got, buf + off, sizeof got);
        seen = got.ifindex == e.port && (got.state == MDB_PERMANENT) == e.permanent && got.vid == e.vid &&
               got.addr.proto == htons(e.ipv6 ? ETH_P_IPV6 : ETH_P_IP) && memcmp(&got.addr.u, e.group, addr_len) == 0;
    }
    if (!seen)
        fail("an entry read that is not in the bytes");
}

void check_link(const nlmsghdr* h, const uint8_t* buf, size_t len)
{
    bridge_mcast before;
    memset(&before, 0x5a, sizeof before);
    bridge_mcast s = before;
    int rc = xpon_bridge::parse_link_reply(h, &s);
    if (rc != 0 && !is_errno(rc))
        fail("the link reply's answer is not 0 or a negative errno");
    if (rc != 0) {
        if (memcmp(&s, &before, sizeof s) != 0)
            fail("settings written from an answer that is not a bridge's");
        return;
    }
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

// Checks everything a receive hands on.
struct checker final : xpon_bridge::message_handler {
    const uint8_t* buf;
    size_t len;
    uint32_t first, last;
    bool links;
    void answer(uint32_t seq, int error, const char* why) override
    {
        if (seq < first || seq > last)
            fail("an answer of a request not asked");
        if (error != 0 && !is_errno(error))
            fail("an error that is no negative errno");
        check_why(why, 160, buf, len);
    }
    void read(const nlmsghdr* h)
    {
        xpon_bridge::mdb_entries(
            h,
            [](void* self, const mdb_entry& e) {
                auto* c = static_cast<checker*>(self);
                check_entry(e, c->buf, c->len);
            },
            this);
        if (links)
            check_link(h, buf, len);
    }
    void reply(uint32_t seq, const nlmsghdr* h) override
    {
        if (seq < first || seq > last)
            fail("a reply to a request not asked");
        read(h);
    }
    void notice(const nlmsghdr* h) override
    {
        if (h->nlmsg_pid != 0)
            fail("a notice that is not the kernel's");
        read(h);
    }
};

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
    (void)bridge;
    size_t len = size - head;
    // Aligned as a receive buffer is (malloc's alignment).
    uint8_t* buf = static_cast<uint8_t*>(malloc(len ? len : 1));
    memcpy(buf, data + head, len);
    size_t room = sel >> 2;
    checker c;
    c.buf = buf;
    c.len = len;
    c.first = seq;
    c.last = (sel & 3) == 3 && seq <= UINT32_MAX - room ? seq + static_cast<uint32_t>(room) : seq;
    c.links = (sel & 3) == 1;
    xpon_bridge::read_messages(buf, len, 0, portid, c.first, c.last, c);
    if ((sel & 3) == 2 && len >= sizeof(nlmsghdr)) {
        // The kernel's message of the first message, into a small buffer.
        size_t why_len = room + 1;
        char* why = static_cast<char*>(malloc(why_len));
        nlmsghdr h;
        memcpy(&h, buf, sizeof h);
        if (h.nlmsg_len >= sizeof h && h.nlmsg_len <= len) {
            xpon_bridge::kernel_message(reinterpret_cast<const nlmsghdr*>(buf), why, why_len);
            check_why(why, why_len, buf, len);
        }
        free(why);
    }
    free(buf);
    return 0;
}
