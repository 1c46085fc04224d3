/* SPDX-License-Identifier: MIT */
// The bytes of a netlink receive that the bridge agent's readers walk.
//
// The trap: libmnl's mnl_nlmsg_ok() compares a message's length with the
// bytes left as an int, so a message that claims 2 GiB or more passes, and
// mnl_nlmsg_next() then steps that far past the buffer (mnl_cb_run() walks
// the same way).  The readers walk only whole_messages() of a receive.
// And an error message's error is the kernel's negative errno; what the
// bytes give may be any 32-bit value.
#pragma once

#include <errno.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace xpon_bridge {

// How many of the len bytes at buf are messages lying wholly inside them,
// from the first up to the first that does not (at most INT32_MAX bytes).
inline size_t whole_messages(const void* buf, size_t len)
{
    if (len > INT32_MAX)
        len = INT32_MAX;
    const char* p = static_cast<const char*>(buf);
    size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        uint32_t n;
        memcpy(&n, p + off, sizeof n); // nlmsghdr.nlmsg_len, first
        if (n < sizeof(nlmsghdr) || n > len - off)
            break;
        off += NLMSG_ALIGN(n) < len - off ? NLMSG_ALIGN(n) : len - off;
    }
    return off;
}

// The end of a message's own bytes (libmnl's payload tail is past its
// padding, which the last message of a receive need not have).
inline const char* message_end(const nlmsghdr* h)
{
    return reinterpret_cast<const char*>(h) + h->nlmsg_len;
}

// The attributes nested in one (whose own length its reader checked), each
// to f: those lying wholly inside it, up to the first that does not.
template <typename F> void each_nested(const nlattr* nest, F f)
{
    const char* p = reinterpret_cast<const char*>(nest);
    const size_t end = nest->nla_len;
    size_t off = NLA_HDRLEN;
    while (end >= off + sizeof(nlattr)) {
        const nlattr* a = reinterpret_cast<const nlattr*>(p + off);
        if (a->nla_len < sizeof(nlattr) || a->nla_len > end - off)
            break;
        f(a);
        off += NLA_ALIGN(a->nla_len);
    }
}

// The largest errno (the kernel's MAX_ERRNO).
constexpr int32_t max_errno = 4095;

// The negative errno of an error message's error: the kernel's is
// negative, a positive one is taken for its negation, and a value that is
// no errno makes the message a bad one (-EBADMSG).
inline int error_errno(int32_t error)
{
    if (error < -max_errno || error > max_errno)
        return -EBADMSG;
    return error > 0 ? -error : error;
}

} // namespace xpon_bridge
