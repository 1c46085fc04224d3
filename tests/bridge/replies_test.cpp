// SPDX-License-Identifier: MIT
// The bridge agent's readers of the kernel's netlink answers over crafted
// receives: the forwarding table's dump, the acknowledgements of the
// agent's requests and of the bridge's settings, the bridge's RTM_GETLINK
// answer; each whole, and cut or bent so that a reader that trusts a
// length reads past what it received.  Every receive lies in a larger
// array whose bytes past it would change the answer if they were read.
#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <gtest/gtest.h>

#include "bridge_settings.h"
#include "netlink.h"

namespace {

using xpon_bridge::bridge_mcast;
using mdb_entry = xpon_bridge::netlink::mdb_entry;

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

TEST(BridgeReplies, DumpKeepsThePermanentEntriesOfItsBridge)
{
    receive r = dump();
    mdb_entry out[4];
    size_t found = 0;
    ASSERT_EQ(xpon_bridge::parse_mdb_dump(r.buf, r.len, seq, portid, bridge, out, 4, &found), 0);
    ASSERT_EQ(found, 2u);
    EXPECT_EQ(out[0].port, 5u);
    EXPECT_FALSE(out[0].ipv6);
    const uint8_t g4[16] = {239, 1, 1, 1};
    EXPECT_EQ(memcmp(out[0].group, g4, 16), 0);
    EXPECT_EQ(out[1].port, 6u);
    EXPECT_TRUE(out[1].ipv6);
    const uint8_t g6[16] = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
    EXPECT_EQ(memcmp(out[1].group, g6, 16), 0);

    // Room for one: both counted, one kept, nothing written past it.
    mdb_entry one[2];
    memset(one, 0xa5, sizeof one);
    found = 0;
    ASSERT_EQ(xpon_bridge::parse_mdb_dump(r.buf, r.len, seq, portid, bridge, one, 1, &found), 0);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(one[0].port, 5u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&one[1])[0], 0xa5);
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
    mdb_entry out[2];
    size_t found = 0;
    EXPECT_EQ(xpon_bridge::parse_mdb_dump(r.buf, end, seq, portid, bridge, out, 2, &found), 1);
    EXPECT_EQ(found, 0u);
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
    mdb_entry out[2];
    size_t found = 0;
    EXPECT_EQ(xpon_bridge::parse_mdb_dump(r.buf, r.len, seq, portid, bridge, out, 2, &found), 1);
    EXPECT_EQ(found, 1u);
    int first = 0;
    EXPECT_EQ(xpon_bridge::parse_acks(r.buf, r.len, seq, &first), 1);
    char kernel[64];
    EXPECT_EQ(xpon_bridge::parse_ack(r.buf, r.len, seq + 1, portid, kernel, sizeof kernel), 1);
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

TEST(BridgeReplies, AgentAcknowledgements)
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
        int first = 0;
        EXPECT_EQ(xpon_bridge::parse_acks(c.r.buf, c.r.len, seq, &first), 0) << c.name;
        EXPECT_EQ(first, c.want) << c.name;
        char kernel[64];
        EXPECT_EQ(xpon_bridge::parse_ack(c.r.buf, c.r.len, seq, portid, kernel, sizeof kernel), c.want) << c.name;
    }
}

TEST(BridgeReplies, SettingsAcknowledgementWithTheKernelsMessage)
{
    // Extended: the request's header (not capped), then the message.
    receive r = ack(-EINVAL);
    auto* h = reinterpret_cast<nlmsghdr*>(r.buf);
    h->nlmsg_flags = NLM_F_ACK_TLVS;
    mnl_attr_put_strz(h, NLMSGERR_ATTR_MSG, "Attribute failed policy validation");
    r.len = h->nlmsg_len;
    char kernel[64];
    EXPECT_EQ(xpon_bridge::parse_ack(r.buf, r.len, seq, portid, kernel, sizeof kernel), -EINVAL);
    EXPECT_STREQ(kernel, "Attribute failed policy validation");
    // Cut short to the caller's buffer.
    char small[10];
    EXPECT_EQ(xpon_bridge::parse_ack(r.buf, r.len, seq, portid, small, sizeof small), -EINVAL);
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
    EXPECT_EQ(xpon_bridge::parse_ack(bent.buf, bent.len, seq, portid, kernel, sizeof kernel), -EINVAL);
    EXPECT_STREQ(kernel, "");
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
    char kernel[64];
    ASSERT_EQ(xpon_bridge::parse_link_reply(r.buf, r.len, seq, portid, &s, kernel, sizeof kernel), 0);
    EXPECT_EQ(s.snooping, 1);
    EXPECT_EQ(s.igmp_version, 3);
    EXPECT_EQ(s.last_member_cnt, 2u);
    EXPECT_EQ(s.query_intvl, 12500u);
    EXPECT_EQ(s.mld_version, 0);

    receive other = link_reply("veth");
    bridge_mcast untouched;
    untouched.snooping = 9;
    EXPECT_EQ(xpon_bridge::parse_link_reply(other.buf, other.len, seq, portid, &untouched, kernel, sizeof kernel),
              -EOPNOTSUPP);
    EXPECT_STREQ(kernel, "not a bridge");
    EXPECT_EQ(untouched.snooping, 9);

    // The message cut three bytes into its last setting (the query
    // interval, a u64), the link info reaching past it into the padding a
    // last message need not have: the link info is not the message's.
    receive cut = link_reply("bridge");
    auto* h = reinterpret_cast<nlmsghdr*>(cut.buf);
    h->nlmsg_len -= 3;
    cut.len = h->nlmsg_len;
    EXPECT_EQ(xpon_bridge::parse_link_reply(cut.buf, cut.len, seq, portid, &untouched, kernel, sizeof kernel),
              -EOPNOTSUPP);
    EXPECT_EQ(untouched.snooping, 9);
}

} // namespace
