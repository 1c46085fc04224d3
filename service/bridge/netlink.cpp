// SPDX-License-Identifier: MIT
// The netlink channel and its reader: every message of a receive is walked
// within the bytes received (netlink_bytes.h), checked for its sender, its
// port id and its sequence number before it is taken for anything.
#include "netlink.h"
#include "netlink_bytes.h"
#include "clock.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace xpon_bridge {
void kernel_message(const nlmsghdr* h, char* why, size_t why_len)
{
    why[0] = '\0';
    if (!(h->nlmsg_flags & NLM_F_ACK_TLVS) || mnl_nlmsg_get_payload_len(h) < sizeof(nlmsgerr))
        return;
    const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
    // The attributes follow the error and the request's header (and the
    // request's payload, unless the answer is capped); a request shorter
    // than its header is no request, and leaves no place for them.
    const size_t payload = mnl_nlmsg_get_payload_len(h);
    size_t offset = sizeof(*e);
    if (!(h->nlmsg_flags & NLM_F_CAPPED)) {
        const uint32_t request = e->msg.nlmsg_len;
        if (request < sizeof(e->msg) || request - sizeof(e->msg) > payload - offset)
            return;
        offset += request - sizeof(e->msg);
    }
    const char* tail = message_end(h);
    for (const nlattr* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, offset));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
        if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) == 0)
            snprintf(why, why_len, "%s", mnl_attr_get_str(a));
}

void read_messages(const void* buf, size_t len, uint32_t sender, uint32_t portid, uint32_t first, uint32_t last,
                   message_handler& h)
{
    if (sender != 0)
        return; // only the kernel speaks to the agent's sockets
    int left = static_cast<int>(whole_messages(buf, len));
    for (auto* m = static_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left)) {
        const bool ours = m->nlmsg_pid == portid && first <= last && m->nlmsg_seq >= first && m->nlmsg_seq <= last;
        if (!ours) {
            // The kernel's notifications carry port id 0; anything else is
            // an answer of a request given up, or not ours.
            if (m->nlmsg_pid == 0 && m->nlmsg_type >= NLMSG_MIN_TYPE)
                h.notice(m);
            continue;
        }
        if (m->nlmsg_type == NLMSG_ERROR) {
            // An error message too short for its error is a bad one.
            int error = -EBADMSG;
            char why[160] = "";
            if (mnl_nlmsg_get_payload_len(m) >= sizeof(nlmsgerr)) {
                error = error_errno(static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m))->error);
                if (error < 0)
                    kernel_message(m, why, sizeof why);
            }
            h.answer(m->nlmsg_seq, error, why);
        } else if (m->nlmsg_type == NLMSG_DONE) {
            // A dump's end; newer kernels put the dump's error in it.
            int error = 0;
            if (mnl_nlmsg_get_payload_len(m) >= sizeof(int32_t)) {
                int32_t e;
                memcpy(&e, mnl_nlmsg_get_payload(m), sizeof e);
                error = error_errno(e);
            }
            h.answer(m->nlmsg_seq, error, "");
        } else if (m->nlmsg_type >= NLMSG_MIN_TYPE) {
            h.reply(m->nlmsg_seq, m);
        }
    }
}

netlink_channel::~netlink_channel()
{
    close();
}

void netlink_channel::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int netlink_channel::open(int bus, const unsigned* groups, size_t n_groups)
{
    close();
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, bus);
    if (fd_ < 0)
        return -errno;
    sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    socklen_t sl = sizeof sa;
    int one = 1;
    // Room for bursts of notifications; the agent has CAP_NET_ADMIN to
    // pass the system's limit, and takes the limit where it has not.
    int room = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // The kernel's messages with its errors, without a copy of the request
    // in them (older kernels have neither: the errno alone then).
    setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl) < 0) {
        int rc = -errno;
        close();
        return rc;
    }
    portid_ = sa.nl_pid;
    for (size_t i = 0; i < n_groups; i++)
        if (setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &groups[i], sizeof groups[i]) < 0) {
            int rc = -errno;
            close();
            return rc;
        }
    return 0;
}

long netlink_channel::receive(uint32_t* sender)
{
    sockaddr_nl from = {};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf_, sizeof buf_, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        if (errno == ENOBUFS) {
            overrun_ = true;
            return -ENOBUFS;
        }
        return -errno;
    }
    *sender = fl >= sizeof from ? from.nl_pid : UINT32_MAX;
    return n;
}

namespace {

// Counts the answers of an exchange on their way to the caller's handler;
// notifications are kept for the next read_ready.
struct counting final : message_handler {
    message_handler& to;
    netlink_channel& ch;
    size_t answered = 0;
    counting(message_handler& h, netlink_channel& c) : to(h), ch(c) {}
    void answer(uint32_t seq, int error, const char* why) override
    {
        answered++;
        to.answer(seq, error, why);
    }
    void reply(uint32_t seq, const nlmsghdr* h) override { to.reply(seq, h); }
    void notice(const nlmsghdr* h) override { ch.keep_notice(h); }
};

} // namespace

void netlink_channel::keep_notice(const nlmsghdr* h)
{
    // Its own bytes, aligned (a receive's last message may lack padding).
    size_t room = sizeof kept_ - kept_len_;
    if (h->nlmsg_len > room || NLMSG_ALIGN(h->nlmsg_len) > room) {
        overrun_ = true; // lost: the caller reads everything again
        return;
    }
    memcpy(kept_ + kept_len_, h, h->nlmsg_len);
    kept_len_ += NLMSG_ALIGN(h->nlmsg_len);
}

int netlink_channel::exchange(const void* buf, size_t len, uint32_t first, uint32_t last, message_handler& h,
                              int wait_ms)
{
    if (fd_ < 0)
        return -ENOTCONN;
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    if (sendto(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return -errno;
    counting c(h, *this);
    const size_t want = last - first + 1;
    const uint64_t until = monotonic_ms() + static_cast<uint64_t>(wait_ms);
    while (c.answered < want) {
        uint32_t sender = UINT32_MAX;
        long n = receive(&sender);
        if (n > 0) {
            read_messages(buf_, static_cast<size_t>(n), sender, portid_, first, last, c);
            continue;
        }
        if (n < 0 && n != -ENOBUFS)
            return static_cast<int>(n);
        // Nothing there yet (or what overflowed is gone): wait, bounded.
        uint64_t now = monotonic_ms();
        if (now >= until)
            return -ETIMEDOUT;
        pollfd p = {fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(until - now));
    }
    return 0;
}

int netlink_channel::read_ready(message_handler& h, int max_reads)
{
    if (fd_ < 0)
        return -ENOTCONN;
    // First what came during exchanges, in the order it came.
    if (kept_len_) {
        const size_t kept = kept_len_;
        kept_len_ = 0;
        for (size_t off = 0; off < kept;) {
            const nlmsghdr* k = reinterpret_cast<const nlmsghdr*>(kept_ + off);
            off += NLMSG_ALIGN(k->nlmsg_len);
            h.notice(k);
        }
    }
    int reads = 0;
    for (; reads < max_reads; reads++) {
        uint32_t sender = UINT32_MAX;
        long n = receive(&sender);
        if (n == 0)
            break;
        if (n == -ENOBUFS)
            continue; // said by take_overrun; what comes after is read on
        if (n < 0)
            return static_cast<int>(n);
        // No request is waiting: answers are late ones, and dropped.
        read_messages(buf_, static_cast<size_t>(n), sender, portid_, 1, 0, h);
    }
    return reads;
}

answers::answers(uint32_t first, size_t n, int* errors, char* whys, size_t why_len, message_handler* then)
    : first_(first), n_(n), errors_(errors), whys_(whys), why_len_(why_len), then_(then)
{
    for (size_t i = 0; i < n; i++) {
        errors_[i] = -ETIMEDOUT; // until its answer comes
        if (whys_)
            whys_[i * why_len_] = '\0';
    }
}

void answers::answer(uint32_t seq, int error, const char* why)
{
    size_t i = seq - first_;
    if (i >= n_)
        return;
    errors_[i] = error;
    if (whys_)
        snprintf(whys_ + i * why_len_, why_len_, "%s", why);
    if (then_)
        then_->answer(seq, error, why);
}

void answers::reply(uint32_t seq, const nlmsghdr* h)
{
    if (then_)
        then_->reply(seq, h);
}

void answers::notice(const nlmsghdr* h)
{
    if (then_)
        then_->notice(h);
}

} // namespace xpon_bridge
