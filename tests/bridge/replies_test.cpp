// SPDX-License-Identifier: MIT
// The bridge agent's readers of the kernel's netlink messages over crafted
// receives: the forwarding table's dump and notifications, the answers of
// the agent's requests (by sender, port id and sequence number), the
// kernel's messages in them, the bridge's RTM_GETLINK answer; each whole,
// and cut or bent so that a reader that trusts a length reads past what it
// received.  Every receive lies in a larger array whose bytes past it
// would change the answer if they were read.
#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_settings.h"
#include "kernel.h"
#include "netlink.h"

namespace {

using xpon_bridge::bridge_mcast;
using xpon_bridge::mdb_entry;

constexpr uint32_t seq = 7, portid = 4242;
constexpr unsigned bridge = 2;

// A receive under construction: messages put one after another.
struct receive {
    alignas(nlmsghdr) char buf[4096];
    size_t len = 0;
    receive() { memset(buf, 0, sizeof buf); }
    nlmsghdr* put(uint16_t type, uint16_t flags = 0)
    {
        nlmsghdr* h = mnl_nlmsg_put_header(buf + len);
        h->nlmsg_type = type;
        h->nlmsg_flags = flags;
        h->nlmsg_seq = seq;
        h->nlmsg_pid = portid;
        return h;
    }
    void done(nlmsghdr* h) { len += NLMSG_ALIGN(h->nlmsg_len); }
};

br_mdb_entry entry(unsigned port, const char* group, uint8_t state = MDB_PERMANENT)
{
    br_mdb_entry e;
    memset(&e, 0, sizeof e);
    e.ifindex = port;
    e.state = state;
    if (strchr(group, ':')) {
        inet_pton(AF_INET6, group, &e.addr.u.ip6);
        e.addr.proto = htons(ETH_P_IPV6);
    } else if (*group) {
        inet_pton(AF_INET, group, &e.addr.u.ip4);
        e.addr.proto = htons(ETH_P_IP);
    }
    return e;
}

// One RTM_NEWMDB message of a dump: the entries of `br`, each in an
// MDBA_MDB_ENTRY of its own.
nlmsghdr* mdb_message(receive& r, unsigned br, std::initializer_list<br_mdb_entry> entries)
{
    nlmsghdr* h = r.put(RTM_NEWMDB, NLM_F_MULTI);
    auto* bpm = static_cast<br_port_msg*>(mnl_nlmsg_put_extra_header(h, sizeof(br_port_msg)));
    bpm->family = AF_BRIDGE;
    bpm->ifindex = br;
    nlattr* mdb = mnl_attr_nest_start(h, MDBA_MDB);
    for (const br_mdb_entry& e : entries) {
        nlattr* n = mnl_attr_nest_start(h, MDBA_MDB_ENTRY);
        mnl_attr_put(h, MDBA_MDB_ENTRY_INFO, sizeof e, &e);
        mnl_attr_nest_end(h, n);
    }
    mnl_attr_nest_end(h, mdb);
    return h;
}

// The dump: a message of the bridge with a permanent IPv4 and IPv6 entry,
// a temporary one and a layer-2 one; one of another bridge; then its end.
receive dump()
{
    receive r;
    r.done(mdb_message(r, bridge,
                       {entry(5, "239.1.1.1"), entry(6, "ff0e::1:3"), entry(5, "239.2.2.2", MDB_TEMPORARY),
                        entry(6, "")}));
    r.done(mdb_message(r, bridge + 1, {entry(9, "239.3.3.3")}));
    nlmsghdr* end = r.put(NLMSG_DONE, NLM_F_MULTI);
    mnl_nlmsg_put_extra_header(end, sizeof(int));
    r.done(end);
    return r;
}

// What a receive hands on, as the channel's reader walks it.
struct heard final : xpon_bridge::message_handler {
    std::vector<std::pair<uint32_t, int>> answers;
    std::vector<std::string> whys;
    std::vector<mdb_entry> entries; // of the replies' and the notices' forwarding-table messages
    size_t replies = 0, notices = 0;
    void answer(uint32_t s, int error, const char* why) override
    {
        answers.push_back({s, error});
        whys.push_back(why);
    }
    void entries_of(const nlmsghdr* h)
    {
        xpon_bridge::mdb_entries(
            h, [](void* me, const mdb_entry& e) { static_cast<heard*>(me)->entries.push_back(e); }, this);
    }
    void reply(uint32_t, const nlmsghdr* h) override
    {
        replies++;
        entries_of(h);
    }
    void notice(const nlmsghdr* h) override
    {
        notices++;
        entries_of(h);
    }
};

heard read(const receive& r, size_t len, uint32_t first = seq, uint32_t last = seq, uint32_t sender = 0)
{
    heard h;
    xpon_bridge::read_messages(r.buf, len, sender, portid, first, last, h);
    return h;
}

TEST(BridgeReplies, DumpKeepsTheIpEntriesOfEveryBridgeWithTheirState)
{
    receive r = dump();
    heard h = read(r, r.len);
    ASSERT_EQ(h.answers.size(), 1u); // the dump's end
    EXPECT_EQ(h.answers[0].second, 0);
    EXPECT_EQ(h.replies, 2u);
    // The layer-2 entry is none of the agent's; the caller picks the bridge.
    ASSERT_EQ(h.entries.size(), 4u);
    EXPECT_EQ(h.entries[0].port, 5u);
    EXPECT_EQ(h.entries[0].bridge, bridge);
    EXPECT_TRUE(h.entries[0].permanent);
    EXPECT_FALSE(h.entries[0].ipv6);
    const uint8_t g4[16] = {239, 1, 1, 1};
    EXPECT_EQ(memcmp(h.entries[0].group, g4, 16), 0);
    EXPECT_EQ(h.entries[1].port, 6u);
    EXPECT_TRUE(h.entries[1].ipv6);
    const uint8_t g6[16] = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
    EXPECT_EQ(memcmp(h.entries[1].group, g6, 16), 0);
    EXPECT_FALSE(h.entries[2].permanent);
    EXPECT_EQ(h.entries[3].bridge, bridge + 1);
}

// An entry's info carries, after the entry, the source and the protocol
// that set it (Linux 6.3 and later): read, and nothing past the message.
TEST(BridgeReplies, AnEntrysSourceAndProtocol)
{
    receive r;
    nlmsghdr* h = r.put(RTM_NEWMDB);
    auto* bpm = static_cast<br_port_msg*>(mnl_nlmsg_put_extra_header(h, sizeof(br_port_msg)));
    bpm->family = AF_BRIDGE;
    bpm->ifindex = bridge;
    nlattr* mdb = mnl_attr_nest_start(h, MDBA_MDB);
    nlattr* n = mnl_attr_nest_start(h, MDBA_MDB_ENTRY);
    nlattr* info = mnl_attr_nest_start(h, MDBA_MDB_ENTRY_INFO);
    br_mdb_entry e = entry(5, "232.1.1.1");
    e.vid = 7;
    memcpy(mnl_nlmsg_get_payload_tail(h), &e, sizeof e);
    h->nlmsg_len += MNL_ALIGN(sizeof e);
    const uint8_t src[4] = {10, 0, 0, 9};
    mnl_attr_put(h, 4, sizeof src, src); // the source
    mnl_attr_put_u8(h, 5, xpon_bridge::agent_protocol);
    mnl_attr_nest_end(h, info);
    mnl_attr_nest_end(h, n);
    mnl_attr_nest_end(h, mdb);
    h->nlmsg_pid = 0; // the kernel's own
    h->nlmsg_seq = 0;
    r.done(h);
    heard got = read(r, r.len, 1, 0); // no request waits: a notice
    EXPECT_EQ(got.notices, 1u);
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].vid, 7);
    EXPECT_EQ(got.entries[0].protocol, xpon_bridge::agent_protocol);
    EXPECT_EQ(memcmp(got.entries[0].source, src, 4), 0);
    // Cut inside the protocol's attribute: the entry is read without it.
    heard cut = read(r, r.len - 4, 1, 0);
    EXPECT_EQ(cut.entries.size(), 0u); // the message is no longer whole
}

// Cut receives: what a reader may take is what lies wholly in the bytes.
TEST(BridgeReplies, DumpCutInsideAnEntryTakesNoneOfIt)
{
    // One message of one entry, its last bytes (the entry's protocol, and
    // its padding) past the receive, the lengths bent to end with it.
    receive r;
    nlmsghdr* h = mdb_message(r, bridge, {entry(5, "239.1.1.1")});
    auto* mdb = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(h, sizeof(br_port_msg)));
    auto* nest = static_cast<nlattr*>(mnl_attr_get_payload(mdb));
    auto* info = static_cast<nlattr*>(mnl_attr_get_payload(nest));
    const size_t end = reinterpret_cast<char*>(info) - r.buf + NLA_HDRLEN + offsetof(br_mdb_entry, addr.proto) + 1;
    h->nlmsg_len = static_cast<uint32_t>(end);
    ASSERT_NE(end % 4, 0u);
    heard got = read(r, end);
    EXPECT_EQ(got.answers.size(), 0u); // the dump goes on
    EXPECT_EQ(got.entries.size(), 0u);
}

TEST(BridgeReplies, AMessageClaimingGigabytesEndsTheWalk)
{
    // A whole message of the dump, then one whose length is 2^31 or more
    // (an int comparison takes it for negative, so for one that fits).
    receive r;
    r.done(mdb_message(r, bridge, {entry(5, "239.1.1.1")}));
    nlmsghdr* big = r.put(NLMSG_ERROR);
    mnl_nlmsg_put_extra_header(big, sizeof(nlmsgerr));
    r.done(big);
    big->nlmsg_len = 0x90000000;
    heard got = read(r, r.len);
    EXPECT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.answers.size(), 0u);
}

// Answers are the current request's only: a late answer of an earlier
// request, one to another socket, and a message from another sender than
// the kernel are none of them; notifications are the kernel's (port id 0).
TEST(BridgeReplies, AnswersAreMatchedBySenderPortIdAndSequence)
{
    receive r;
    auto error_of = [&](uint32_t s, uint32_t pid, int32_t error) {
        nlmsghdr* h = r.put(NLMSG_ERROR);
        h->nlmsg_seq = s;
        h->nlmsg_pid = pid;
        auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(h, sizeof(nlmsgerr)));
        e->error = error;
        e->msg.nlmsg_len = sizeof(nlmsghdr);
        r.done(h);
    };
    (void)error_of;
    error_of(seq - 3, portid, -EINVAL); // a late answer to an earlier request
    error_of(seq, portid + 1, -EPERM);  // another socket's
    error_of(seq, portid, 0);           // the answer
    error_of(seq + 1, portid, -ENOENT); // the next request of the batch
    nlmsghdr* note = mdb_message(r, bridge, {entry(5, "239.1.1.1")}); // a notification
    note->nlmsg_pid = 0;
    note->nlmsg_seq = 0;
    r.done(note);
    heard got = read(r, r.len, seq, seq + 1);
    ASSERT_EQ(got.answers.size(), 2u);
    EXPECT_EQ(got.answers[0], (std::pair<uint32_t, int>{seq, 0}));
    EXPECT_EQ(got.answers[1], (std::pair<uint32_t, int>{seq + 1, -ENOENT}));
    EXPECT_EQ(got.notices, 1u);
    EXPECT_EQ(got.entries.size(), 1u);
    // From another sender than the kernel: nothing at all.
    heard forged = read(r, r.len, seq, seq + 1, 777);
    EXPECT_EQ(forged.answers.size(), 0u);
    EXPECT_EQ(forged.notices + forged.replies, 0u);
}

// An acknowledgement of `error`, its message cut to `len` bytes (0: whole).
receive ack(int32_t error, uint32_t len = 0)
{
    receive r;
    nlmsghdr* h = r.put(NLMSG_ERROR);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(h, sizeof(nlmsgerr)));
    e->error = error;
    e->msg.nlmsg_len = sizeof(nlmsghdr);
    e->msg.nlmsg_seq = seq;
    if (len)
        h->nlmsg_len = len;
    r.len = h->nlmsg_len;
    return r;
}

TEST(BridgeReplies, Acknowledgements)
{
    struct {
        const char* name;
        receive r;
        int want;
    } cases[] = {
        {"taken", ack(0), 0},
        {"refused", ack(-ENOENT), -ENOENT},
        // The error past the receive: a bad message, not what lies there.
        {"error cut off", ack(-ENOENT, sizeof(nlmsghdr)), -EBADMSG},
        {"positive error", ack(EINVAL), -EINVAL},
        {"error no errno", ack(INT32_MIN), -EBADMSG},
    };
    for (auto& c : cases) {
        heard h = read(c.r, c.r.len);
        ASSERT_EQ(h.answers.size(), 1u) << c.name;
        EXPECT_EQ(h.answers[0].second, c.want) << c.name;
    }
}

TEST(BridgeReplies, AcknowledgementWithTheKernelsMessage)
{
    // Extended: the request's header (not capped), then the message.
    receive r = ack(-EINVAL);
    auto* h = reinterpret_cast<nlmsghdr*>(r.buf);
    h->nlmsg_flags = NLM_F_ACK_TLVS;
    mnl_attr_put_strz(h, NLMSGERR_ATTR_MSG, "Attribute failed policy validation");
    r.len = h->nlmsg_len;
    heard got = read(r, r.len);
    ASSERT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(got.answers[0].second, -EINVAL);
    EXPECT_EQ(got.whys[0], "Attribute failed policy validation");
    // Cut short to the caller's buffer.
    char small[10];
    xpon_bridge::kernel_message(h, small, sizeof small);
    EXPECT_STREQ(small, "Attribute");

    // A request copy shorter than its header: no place for a message (the
    // walk must not start inside the copy, where this one lies).
    receive bent = ack(-EINVAL);
    h = reinterpret_cast<nlmsghdr*>(bent.buf);
    h->nlmsg_flags = NLM_F_ACK_TLVS;
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(h));
    e->msg.nlmsg_len = 12; // the walk would start at the copy's port id
    const uint16_t fake[2] = {8, NLMSGERR_ATTR_MSG};
    memcpy(&e->msg.nlmsg_pid, fake, sizeof fake);
    mnl_nlmsg_put_extra_header(h, 4);
    memcpy(reinterpret_cast<char*>(h) + h->nlmsg_len - 4, "bad", 4);
    bent.len = h->nlmsg_len;
    heard b = read(bent, bent.len);
    ASSERT_EQ(b.answers.size(), 1u);
    EXPECT_EQ(b.answers[0].second, -EINVAL);
    EXPECT_EQ(b.whys[0], "");
}

// A bridge's RTM_NEWLINK answer with some multicast settings.
receive link_reply(const char* kind)
{
    receive r;
    nlmsghdr* h = r.put(RTM_NEWLINK);
    mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg));
    mnl_attr_put_strz(h, IFLA_IFNAME, "br-lan");
    nlattr* info = mnl_attr_nest_start(h, IFLA_LINKINFO);
    mnl_attr_put_strz(h, IFLA_INFO_KIND, kind);
    nlattr* data = mnl_attr_nest_start(h, IFLA_INFO_DATA);
    mnl_attr_put_u8(h, IFLA_BR_MCAST_SNOOPING, 1);
    mnl_attr_put_u8(h, IFLA_BR_MCAST_IGMP_VERSION, 3);
    mnl_attr_put_u32(h, IFLA_BR_MCAST_LAST_MEMBER_CNT, 2);
    mnl_attr_put_u64(h, IFLA_BR_MCAST_QUERY_INTVL, 12500);
    mnl_attr_nest_end(h, data);
    mnl_attr_nest_end(h, info);
    r.done(h);
    return r;
}

TEST(BridgeReplies, LinkReply)
{
    receive r = link_reply("bridge");
    bridge_mcast s;
    auto first = [](const receive& x) { return reinterpret_cast<const nlmsghdr*>(x.buf); };
    ASSERT_EQ(xpon_bridge::parse_link_reply(first(r), &s), 0);
    EXPECT_EQ(s.snooping, 1);
    EXPECT_EQ(s.igmp_version, 3);
    EXPECT_EQ(s.last_member_cnt, 2u);
    EXPECT_EQ(s.query_intvl, 12500u);
    EXPECT_EQ(s.mld_version, 0);

    receive other = link_reply("veth");
    bridge_mcast untouched;
    untouched.snooping = 9;
    EXPECT_EQ(xpon_bridge::parse_link_reply(first(other), &untouched), -EOPNOTSUPP);
    EXPECT_EQ(untouched.snooping, 9);

    // The message cut three bytes into its last setting (the query
    // interval, a u64), the link info reaching past it into the padding a
    // last message need not have: the link info is not the message's.
    receive cut = link_reply("bridge");
    auto* h = reinterpret_cast<nlmsghdr*>(cut.buf);
    h->nlmsg_len -= 3;
    cut.len = h->nlmsg_len;
    EXPECT_EQ(xpon_bridge::parse_link_reply(first(cut), &untouched), -EOPNOTSUPP);
    EXPECT_EQ(untouched.snooping, 9);
}

} // namespace
