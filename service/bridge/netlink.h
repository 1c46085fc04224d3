/* SPDX-License-Identifier: MIT */
// The agent's one way of talking netlink: a channel is one socket (route
// or netfilter), non-blocking, with extended acknowledgements asked for.
// Requests go out whole (a batch of messages in one send); their answers
// are read as they come, each matched to its request by the socket's port
// id and the request's sequence number, from the kernel alone: a late
// answer to an earlier request, or a message from anyone else, is never
// taken for the answer of the current one.  What the kernel sends on its
// own (notifications of the groups the channel joined) goes to a handler
// of its own, and a receive buffer that overflowed (ENOBUFS: notifications
// lost) is said, so that the caller reads the whole state again.
//
// The kernel answers a request before the send returns, so reading the
// answer never waits in practice; where it is not there yet, the channel
// waits for it at most the time given (bounded, never the poll loop's
// whole turn).
#pragma once

#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>

namespace xpon_bridge {

// What a receive holds, as a channel hands it on.
class message_handler {
public:
    // The answer to request seq: 0 (acknowledged, or a dump's end) or a
    // negative errno, with the kernel's own message ("" when it gave none).
    virtual void answer(uint32_t seq, int error, const char* why) = 0;
    // A message that request seq asked for (a part of a dump).
    virtual void reply(uint32_t seq, const nlmsghdr* h) = 0;
    // A message the kernel sent on its own (a notification).
    virtual void notice(const nlmsghdr* h) = 0;

protected:
    ~message_handler() = default;
};

// Walks the whole messages of one receive from sender (a netlink port id:
// 0 is the kernel; anything else is ignored whole).  Messages addressed to
// portid with a sequence number from first to last are answers and
// replies (none when first > last); the kernel's messages of port id 0
// are notices; the rest (late answers of earlier requests) are dropped.
void read_messages(const void* buf, size_t len, uint32_t sender, uint32_t portid, uint32_t first, uint32_t last,
                   message_handler& h);

// The kernel's own message in an error answer (extended acknowledgement),
// into why (always a string, of at most why_len bytes, why_len at least 1).
void kernel_message(const nlmsghdr* h, char* why, size_t why_len);

class netlink_channel {
public:
    netlink_channel() = default;
    ~netlink_channel();
    netlink_channel(const netlink_channel&) = delete;
    netlink_channel& operator=(const netlink_channel&) = delete;

    // A socket of the bus (NETLINK_ROUTE, NETLINK_NETFILTER), joined to the
    // multicast groups given (RTNLGRP_*; none: no notifications): 0 or a
    // negative errno.
    int open(int bus, const unsigned* groups = nullptr, size_t n_groups = 0);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint32_t portid() const { return portid_; }
    // Sequence numbers for the next n messages.
    uint32_t take_seq(uint32_t n = 1)
    {
        uint32_t s = seq_;
        seq_ += n;
        return s;
    }
    // The next free sequence number; a batch that numbered its messages
    // itself says which it used last.
    uint32_t next_seq() const { return seq_; }
    void used_up_to(uint32_t last)
    {
        if (last >= seq_)
            seq_ = last + 1;
    }

    // Sends the messages of buf (one send) whose sequence numbers run from
    // first to last, each asking for an answer (an acknowledgement or a
    // dump), and reads until every one is answered, at most wait_ms: the
    // answers and replies to h, notifications that come meanwhile too.
    // 0 when every answer came (h has them), -ETIMEDOUT when some did not,
    // or the send's negative errno.
    int exchange(const void* buf, size_t len, uint32_t first, uint32_t last, message_handler& h, int wait_ms);

    // Reads what is there, without waiting, at most max_reads receives:
    // notifications to h (answers of requests already given up are
    // dropped), after those that came during exchanges.  The number of
    // receives, or a negative errno.
    int read_ready(message_handler& h, int max_reads);
    // Notifications that came during an exchange wait for read_ready (the
    // exchange's handler never sees them): whether some wait.
    bool notices_kept() const { return kept_len_ != 0; }
    void keep_notice(const nlmsghdr* h); // (the exchanges' own)

    // Whether notifications were lost since this was last asked (the
    // socket's buffer overflowed): the caller reads everything again.
    bool take_overrun()
    {
        bool o = overrun_;
        overrun_ = false;
        return o;
    }

private:
    // One receive into buf_: its length, 0 when nothing is there, or a
    // negative errno; the sender's port id in *sender.
    long receive(uint32_t* sender);

    int fd_ = -1;
    uint32_t portid_ = 0;
    uint32_t seq_ = 1;
    bool overrun_ = false;
    alignas(nlmsghdr) char buf_[32768];
    alignas(nlmsghdr) char kept_[16384]; // notifications of exchanges, whole
    size_t kept_len_ = 0;
};

// Errors of an exchange's requests, by sequence number (for the requests
// of one batch, first to first + n - 1), with the kernel's message of each
// (whys: null, or n strings of why_len bytes); replies and notifications
// go on to `then`.
class answers final : public message_handler {
public:
    answers(uint32_t first, size_t n, int* errors, char* whys = nullptr, size_t why_len = 0,
            message_handler* then = nullptr);
    void answer(uint32_t seq, int error, const char* why) override;
    void reply(uint32_t seq, const nlmsghdr* h) override;
    void notice(const nlmsghdr* h) override;

private:
    uint32_t first_;
    size_t n_;
    int* errors_;
    char* whys_;
    size_t why_len_;
    message_handler* then_;
};

} // namespace xpon_bridge
