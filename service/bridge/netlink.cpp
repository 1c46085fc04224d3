// SPDX-License-Identifier: MIT
// Netlink requests of the agent, built with libmnl in buffers on the stack.
// nftables rules are written as the kernel's expressions: meta, payload,
// bitwise, cmp, lookup and an immediate verdict.
#include "netlink.h"
#include "netlink_bytes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter_bridge.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace xpon_bridge {
namespace {

constexpr const char* set4 = "allow4";
constexpr const char* set6 = "allow6";
constexpr const char* proxy_set = "proxy"; // the ports in IGMP function 2, by name
constexpr size_t batch_size = 32768;

// ---- expressions --------------------------------------------------------

struct expr {
    nlmsghdr* nlh;
    nlattr* elem;
    nlattr* data;
    expr(nlmsghdr* h, const char* name) : nlh(h)
    {
        elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
        mnl_attr_put_strz(nlh, NFTA_EXPR_NAME, name);
        data = mnl_attr_nest_start(nlh, NFTA_EXPR_DATA);
    }
    ~expr()
    {
        mnl_attr_nest_end(nlh, data);
        mnl_attr_nest_end(nlh, elem);
    }
    void u32(uint16_t type, uint32_t v) { mnl_attr_put_u32(nlh, type, htonl(v)); }
    void value(uint16_t type, const void* v, size_t len)
    {
        nlattr* n = mnl_attr_nest_start(nlh, type);
        mnl_attr_put(nlh, NFTA_DATA_VALUE, len, v);
        mnl_attr_nest_end(nlh, n);
    }
};

void meta(nlmsghdr* nlh, uint32_t key, uint32_t dreg)
{
    expr e(nlh, "meta");
    e.u32(NFTA_META_KEY, key);
    e.u32(NFTA_META_DREG, dreg);
}

void cmp(nlmsghdr* nlh, uint32_t op, const void* v, size_t len, uint32_t sreg = NFT_REG_1)
{
    expr e(nlh, "cmp");
    e.u32(NFTA_CMP_SREG, sreg);
    e.u32(NFTA_CMP_OP, op);
    e.value(NFTA_CMP_DATA, v, len);
}

void payload(nlmsghdr* nlh, uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg = NFT_REG_1)
{
    expr e(nlh, "payload");
    e.u32(NFTA_PAYLOAD_DREG, dreg);
    e.u32(NFTA_PAYLOAD_BASE, base);
    e.u32(NFTA_PAYLOAD_OFFSET, offset);
    e.u32(NFTA_PAYLOAD_LEN, len);
}

void mask(nlmsghdr* nlh, const void* m, size_t len)
{
    static const uint8_t zero[16] = {};
    expr e(nlh, "bitwise");
    e.u32(NFTA_BITWISE_SREG, NFT_REG_1);
    e.u32(NFTA_BITWISE_DREG, NFT_REG_1);
    e.u32(NFTA_BITWISE_LEN, static_cast<uint32_t>(len));
    e.value(NFTA_BITWISE_MASK, m, len);
    e.value(NFTA_BITWISE_XOR, zero, len);
}

void lookup(nlmsghdr* nlh, const char* set, uint32_t id, uint32_t flags = NFT_LOOKUP_F_INV)
{
    expr e(nlh, "lookup");
    mnl_attr_put_strz(nlh, NFTA_LOOKUP_SET, set);
    e.u32(NFTA_LOOKUP_SET_ID, id);
    e.u32(NFTA_LOOKUP_SREG, NFT_REG32_00);
    e.u32(NFTA_LOOKUP_FLAGS, flags);
}

void drop(nlmsghdr* nlh)
{
    expr e(nlh, "immediate");
    e.u32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
    nlattr* d = mnl_attr_nest_start(nlh, NFTA_IMMEDIATE_DATA);
    nlattr* v = mnl_attr_nest_start(nlh, NFTA_DATA_VERDICT);
    mnl_attr_put_u32(nlh, NFTA_VERDICT_CODE, htonl(NF_DROP));
    mnl_attr_nest_end(nlh, v);
    mnl_attr_nest_end(nlh, d);
}

void ifname_is(nlmsghdr* nlh, uint32_t key, const char* name)
{
    char buf[IFNAMSIZ] = {};
    snprintf(buf, sizeof buf, "%s", name);
    meta(nlh, key, NFT_REG_1);
    cmp(nlh, NFT_CMP_EQ, buf, sizeof buf);
}

void ether_is(nlmsghdr* nlh, uint16_t proto)
{
    uint16_t be = htons(proto);
    meta(nlh, NFT_META_PROTOCOL, NFT_REG_1);
    cmp(nlh, NFT_CMP_EQ, &be, sizeof be);
}

void l4_is(nlmsghdr* nlh, uint32_t op, uint8_t proto)
{
    meta(nlh, NFT_META_L4PROTO, NFT_REG_1);
    cmp(nlh, op, &proto, 1);
}

void first_byte(nlmsghdr* nlh, uint32_t op, uint8_t v)
{
    payload(nlh, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1);
    cmp(nlh, op, &v, 1);
}

// ---- messages ----------------------------------------------------------------

struct batch {
    mnl_nlmsg_batch* b;
    uint32_t& seq;
    uint32_t last = 0;

    nlmsghdr* put(uint16_t type, uint16_t flags, uint8_t family, uint16_t res_id = 0)
    {
        nlmsghdr* nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(b));
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        nlh->nlmsg_seq = last = seq++;
        auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
        g->nfgen_family = family;
        g->version = NFNETLINK_V0;
        g->res_id = htons(res_id);
        return nlh;
    }
    void next() { mnl_nlmsg_batch_next(b); }
    void begin()
    {
        put(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
        next();
    }
    void end()
    {
        uint32_t keep = last;
        put(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
        last = keep;
        next();
    }
    nlmsghdr* nft(uint16_t msg, uint16_t flags)
    {
        return put(static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | msg),
                   static_cast<uint16_t>(flags | NLM_F_ACK), NFPROTO_BRIDGE);
    }
};

// A rule's message: its expressions go into the list, end_rule closes it.
nlattr* rule_list;

nlmsghdr* rule(batch& b, const char* chain)
{
    nlmsghdr* nlh = b.nft(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
    mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, nft_table);
    mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, chain);
    rule_list = mnl_attr_nest_start(nlh, NFTA_RULE_EXPRESSIONS);
    return nlh;
}

void end_rule(batch& b, nlmsghdr* nlh)
{
    mnl_attr_nest_end(nlh, rule_list);
    b.next();
}

// A prerouting rule over the messages of one protocol that arrive on a
// port; the caller adds which message types it drops.
nlmsghdr* membership_from(batch& b, const char* port, uint16_t ether, uint8_t l4)
{
    nlmsghdr* nlh = rule(b, "pre");
    ifname_is(nlh, NFT_META_IIFNAME, port);
    ether_is(nlh, ether);
    l4_is(nlh, NFT_CMP_EQ, l4);
    return nlh;
}

void chain(batch& b, const char* name, uint32_t hook)
{
    nlmsghdr* nlh = b.nft(NFT_MSG_NEWCHAIN, NLM_F_CREATE);
    mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, nft_table);
    mnl_attr_put_strz(nlh, NFTA_CHAIN_NAME, name);
    nlattr* h = mnl_attr_nest_start(nlh, NFTA_CHAIN_HOOK);
    mnl_attr_put_u32(nlh, NFTA_HOOK_HOOKNUM, htonl(hook));
    mnl_attr_put_u32(nlh, NFTA_HOOK_PRIORITY, htonl(0));
    mnl_attr_nest_end(nlh, h);
    mnl_attr_put_strz(nlh, NFTA_CHAIN_TYPE, "filter");
    b.next();
}

void set(batch& b, const char* name, uint32_t id, uint32_t key_type, uint32_t key_len)
{
    nlmsghdr* nlh = b.nft(NFT_MSG_NEWSET, NLM_F_CREATE);
    mnl_attr_put_strz(nlh, NFTA_SET_TABLE, nft_table);
    mnl_attr_put_strz(nlh, NFTA_SET_NAME, name);
    mnl_attr_put_u32(nlh, NFTA_SET_ID, htonl(id));
    mnl_attr_put_u32(nlh, NFTA_SET_FLAGS, htonl(0));
    mnl_attr_put_u32(nlh, NFTA_SET_KEY_TYPE, htonl(key_type));
    mnl_attr_put_u32(nlh, NFTA_SET_KEY_LEN, htonl(key_len));
    b.next();
}

// The nft types of the keys, for listing them: ifname (41) . ipv4_addr (7)
// and ifname . ipv6_addr (8), six bits a part.
constexpr uint32_t key4_type = 41 << 6 | 7;
constexpr uint32_t key6_type = 41 << 6 | 8;

} // namespace

netlink::~netlink()
{
    if (route_)
        mnl_socket_close(route_);
    if (nft_)
        mnl_socket_close(nft_);
}

int netlink::fail(const char* what, int rc)
{
    snprintf(error_, sizeof error_, "%s: %s", what, strerror(-rc));
    return rc;
}

int netlink::open()
{
    route_ = mnl_socket_open(NETLINK_ROUTE);
    nft_ = mnl_socket_open(NETLINK_NETFILTER);
    if (!route_ || !nft_)
        return fail("netlink socket", -errno);
    // A kernel that does not answer is an error, not a hang.
    timeval tv = {2, 0};
    mnl_socket* both[] = {route_, nft_};
    for (mnl_socket* s : both) {
        setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0)
            return fail("netlink bind", -errno);
    }
    return 0;
}

int parse_acks(const void* buf, size_t len, uint32_t last_seq, int* first)
{
    int left = static_cast<int>(whole_messages(buf, len));
    for (auto* nlh = static_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != NLMSG_ERROR)
            continue;
        // An error message too short for its error is a bad one.
        int error = -EBADMSG;
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(nlmsgerr))
            error = error_errno(static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error);
        if (error && !*first)
            *first = error;
        if (nlh->nlmsg_seq == last_seq)
            return 0;
    }
    return 1;
}

// Reads answers up to the one of last_seq: the first error among them.
static int read_acks(mnl_socket* s, uint32_t last_seq)
{
    alignas(nlmsghdr) char buf[8192];
    int first = 0;
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(s, buf, sizeof buf);
        if (n < 0)
            return first ? first : -errno;
        if (parse_acks(buf, static_cast<size_t>(n), last_seq, &first) == 0)
            return first;
    }
}

int netlink::talk_route(void* msg)
{
    auto* nlh = static_cast<nlmsghdr*>(msg);
    if (mnl_socket_sendto(route_, nlh, nlh->nlmsg_len) < 0)
        return -errno;
    return read_acks(route_, nlh->nlmsg_seq);
}

int netlink::run_batch(void* buf, size_t len, uint32_t last_seq)
{
    if (mnl_socket_sendto(nft_, buf, len) < 0)
        return -errno;
    return read_acks(nft_, last_seq);
}

int netlink::mdb(bool add, unsigned bridge, unsigned port, const uint8_t group[16], bool ipv6)
{
    if (!route_)
        return fail("forwarding entry", -ENOTCONN);
    alignas(nlmsghdr) char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = add ? RTM_NEWMDB : RTM_DELMDB;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0));
    nlh->nlmsg_seq = seq_++;
    auto* bpm = static_cast<br_port_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(br_port_msg)));
    bpm->family = AF_BRIDGE;
    bpm->ifindex = bridge;
    br_mdb_entry e;
    memset(&e, 0, sizeof e);
    e.ifindex = port;
    e.state = MDB_PERMANENT;
    if (ipv6) {
        memcpy(&e.addr.u.ip6, group, 16);
        e.addr.proto = htons(ETH_P_IPV6);
    } else {
        memcpy(&e.addr.u.ip4, group, 4);
        e.addr.proto = htons(ETH_P_IP);
    }
    mnl_attr_put(nlh, MDBA_SET_ENTRY, sizeof e, &e);
    int rc = talk_route(nlh);
    if (add && rc == -EEXIST) // a kernel without replace: it is there already
        rc = 0;
    // Gone already (removed behind the agent's back, or the port left the
    // bridge): the kernel answers EINVAL for an entry that is not there,
    // ENOENT for a bridge without entries of the group.
    if (!add && (rc == -ENOENT || rc == -EINVAL))
        rc = 0;
    return rc < 0 ? fail(add ? "RTM_NEWMDB" : "RTM_DELMDB", rc) : 0;
}

int netlink::attach_port(unsigned bridge, unsigned port)
{
    if (!route_)
        return fail("the agent's own port", -ENOTCONN);
    // A link request on port: RTM_NEWLINK of family AF_UNSPEC, or the
    // bridge's RTM_SETLINK of family AF_BRIDGE.
    auto link = [&](char* buf, uint8_t family) {
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = family == AF_BRIDGE ? RTM_SETLINK : RTM_NEWLINK;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        nlh->nlmsg_seq = seq_++;
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = family;
        ifi->ifi_index = static_cast<int>(port);
        return nlh;
    };
    alignas(nlmsghdr) char buf[256];
    // Into the bridge, with no link-local address (no neighbour discovery
    // and no MLD reports of its own).
    nlmsghdr* nlh = link(buf, AF_UNSPEC);
    mnl_attr_put_u32(nlh, IFLA_MASTER, bridge);
    nlattr* families = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
    nlattr* v6 = mnl_attr_nest_start(nlh, AF_INET6);
    mnl_attr_put_u8(nlh, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(nlh, v6);
    mnl_attr_nest_end(nlh, families);
    int rc = talk_route(nlh);
    if (rc < 0)
        return fail("the agent's own port into the bridge", rc);
    // The hosts' addresses are on their ports: the frames handed in carry
    // them, and the bridge must not learn them here.
    nlh = link(buf, AF_BRIDGE);
    nlattr* info = mnl_attr_nest_start(nlh, IFLA_PROTINFO | NLA_F_NESTED);
    const uint16_t off[] = {IFLA_BRPORT_LEARNING, IFLA_BRPORT_UNICAST_FLOOD, IFLA_BRPORT_MCAST_FLOOD,
                            IFLA_BRPORT_BCAST_FLOOD};
    for (uint16_t a : off)
        mnl_attr_put_u8(nlh, a, 0);
    mnl_attr_nest_end(nlh, info);
    rc = talk_route(nlh);
    if (rc < 0)
        return fail("the agent's own port's bridge flags", rc);
    nlh = link(buf, AF_UNSPEC);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    rc = talk_route(nlh);
    return rc < 0 ? fail("the agent's own port up", rc) : 0;
}

namespace {

// The attributes nested in one (libmnl's loop, without C's void* conversions).
template <typename F> void each_nested(const nlattr* nest, F f)
{
    const char* tail = reinterpret_cast<const char*>(nest) + nest->nla_len;
    for (auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
        f(a);
}

struct dump_out {
    unsigned bridge;
    netlink::mdb_entry* out;
    size_t max;
    size_t n;
};

void mdb_info(const nlattr* info, dump_out& d)
{
    if (mnl_attr_get_type(info) != MDBA_MDB_ENTRY_INFO ||
        mnl_attr_get_payload_len(info) < sizeof(br_mdb_entry))
        return;
    br_mdb_entry e;
    memcpy(&e, mnl_attr_get_payload(info), sizeof e);
    if (e.state != MDB_PERMANENT)
        return;
    netlink::mdb_entry r = {};
    r.port = e.ifindex;
    if (e.addr.proto == htons(ETH_P_IPV6)) {
        r.ipv6 = true;
        memcpy(r.group, &e.addr.u.ip6, 16);
    } else if (e.addr.proto == htons(ETH_P_IP)) {
        memcpy(r.group, &e.addr.u.ip4, 4);
    } else {
        return; // a layer-2 entry: not the agent's
    }
    if (d.n < d.max)
        d.out[d.n] = r;
    d.n++;
}

int mdb_message(const nlmsghdr* nlh, void* data)
{
    auto& d = *static_cast<dump_out*>(data);
    if (nlh->nlmsg_type != RTM_GETMDB && nlh->nlmsg_type != RTM_NEWMDB)
        return MNL_CB_OK;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(br_port_msg))
        return MNL_CB_OK;
    const auto* bpm = static_cast<const br_port_msg*>(mnl_nlmsg_get_payload(nlh));
    if (bpm->ifindex != d.bridge)
        return MNL_CB_OK;
    const char* tail = message_end(nlh);
    for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(br_port_msg)));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        if (mnl_attr_get_type(a) != MDBA_MDB)
            continue;
        each_nested(a, [&](const nlattr* entry) {
            if (mnl_attr_get_type(entry) == MDBA_MDB_ENTRY)
                each_nested(entry, [&](const nlattr* info) { mdb_info(info, d); });
        });
    }
    return MNL_CB_OK;
}

} // namespace

int parse_mdb_dump(const void* buf, size_t len, uint32_t seq, uint32_t portid, unsigned bridge,
                   netlink::mdb_entry* out, size_t max, size_t* found)
{
    dump_out d{bridge, out, max, *found};
    int rc = mnl_cb_run(buf, whole_messages(buf, len), seq, portid, mdb_message, &d);
    *found = d.n;
    if (rc < 0) {
        // libmnl's errno, or the kernel's error as it came (negated if it
        // was negative).
        int error = error_errno(errno);
        return error ? error : -EBADMSG;
    }
    return rc == MNL_CB_STOP ? 0 : 1;
}

int netlink::mdb_permanent(unsigned bridge, mdb_entry* out, size_t max)
{
    if (!route_)
        return fail("forwarding table", -ENOTCONN);
    alignas(nlmsghdr) char req[64];
    nlmsghdr* nlh = mnl_nlmsg_put_header(req);
    nlh->nlmsg_type = RTM_GETMDB;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq_++;
    auto* bpm = static_cast<br_port_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(br_port_msg)));
    bpm->family = AF_BRIDGE;
    bpm->ifindex = bridge;
    if (mnl_socket_sendto(route_, nlh, nlh->nlmsg_len) < 0)
        return fail("RTM_GETMDB", -errno);
    size_t found = 0;
    alignas(nlmsghdr) static char buf[32768];
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(route_, buf, sizeof buf);
        if (n < 0)
            return fail("RTM_GETMDB", -errno);
        int rc = parse_mdb_dump(buf, static_cast<size_t>(n), nlh->nlmsg_seq, mnl_socket_get_portid(route_), bridge,
                                out, max, &found);
        if (rc < 0)
            return fail("RTM_GETMDB", rc);
        if (rc == 0)
            break;
    }
    return static_cast<int>(found > INT32_MAX ? INT32_MAX : found);
}

int netlink::remove_rules()
{
    if (!nft_)
        return 0;
    alignas(nlmsghdr) static char buf[4096];
    mnl_nlmsg_batch* mb = mnl_nlmsg_batch_start(buf, sizeof buf);
    batch b{mb, seq_};
    b.begin();
    nlmsghdr* nlh = b.nft(NFT_MSG_DELTABLE, 0);
    mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, nft_table);
    b.next();
    b.end();
    int rc = run_batch(mnl_nlmsg_batch_head(mb), mnl_nlmsg_batch_size(mb), b.last);
    mnl_nlmsg_batch_stop(mb);
    if (rc == -ENOENT)
        rc = 0;
    return rc < 0 ? fail("nftables table removal", rc) : 0;
}

int netlink::install_rules(const char* const* ports, size_t n_ports, const char* uplink, const char* own_port)
{
    if (!nft_)
        return fail("nftables rules", -ENOTCONN);
    // A table of an earlier agent that was not owned, or of this one.
    int rc = remove_rules();
    if (rc < 0)
        return rc;
    alignas(nlmsghdr) static char buf[batch_size];
    mnl_nlmsg_batch* mb = mnl_nlmsg_batch_start(buf, sizeof buf);
    batch b{mb, seq_};
    b.begin();

    nlmsghdr* nlh = b.nft(NFT_MSG_NEWTABLE, NLM_F_CREATE);
    mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, nft_table);
    mnl_attr_put_u32(nlh, NFTA_TABLE_FLAGS, htonl(NFT_TABLE_F_OWNER));
    b.next();
    set(b, set4, 1, key4_type, IFNAMSIZ + 4);
    set(b, set6, 2, key6_type, IFNAMSIZ + 16);
    set(b, proxy_set, 3, 41, IFNAMSIZ); // ifname
    chain(b, "pre", NF_BR_PRE_ROUTING);
    chain(b, "fwd", NF_BR_FORWARD);
    chain(b, "out", NF_BR_LOCAL_OUT);

    static const uint8_t v4_class_d[4] = {0xf0, 0, 0, 0}, v4_mcast[4] = {0xe0, 0, 0, 0};
    static const uint8_t v4_net24[4] = {0xff, 0xff, 0xff, 0}, v4_local[4] = {0xe0, 0, 0, 0};
    static const uint8_t v6_first2[16] = {0xff, 0xff}, v6_ll[16] = {0xff, 0x02};
    static const uint8_t v6_first[1] = {0xff};
    for (size_t i = 0; i < n_ports; i++) {
        const char* p = ports[i];
        // Membership reports and leaves from the port reach only the agent's
        // tap; queries pass.
        nlh = membership_from(b, p, ETH_P_IP, IPPROTO_IGMP);
        first_byte(nlh, NFT_CMP_NEQ, 0x11);
        drop(nlh);
        end_rule(b, nlh);
        nlh = membership_from(b, p, ETH_P_IPV6, IPPROTO_ICMPV6);
        first_byte(nlh, NFT_CMP_GTE, 131);
        first_byte(nlh, NFT_CMP_LTE, 132);
        drop(nlh);
        end_rule(b, nlh);
        nlh = membership_from(b, p, ETH_P_IPV6, IPPROTO_ICMPV6);
        first_byte(nlh, NFT_CMP_EQ, 143);
        drop(nlh);
        end_rule(b, nlh);

        // Multicast data of a group the port was not admitted to never
        // reaches it, also while the bridge floods, whether the bridge
        // forwards it or its own stack sends it (a routed stream): IPv4
        // 224.0.0.0/4 but 224.0.0.0/24 and IGMP, against (port . group) in
        // allow4.
        static const char* const data_chains[] = {"fwd", "out"};
        for (const char* data_chain : data_chains) {
            nlh = rule(b, data_chain);
            ifname_is(nlh, NFT_META_OIFNAME, p);
            ether_is(nlh, ETH_P_IP);
            payload(nlh, NFT_PAYLOAD_NETWORK_HEADER, 16, 4);
            mask(nlh, v4_class_d, 4);
            cmp(nlh, NFT_CMP_EQ, v4_mcast, 4);
            payload(nlh, NFT_PAYLOAD_NETWORK_HEADER, 16, 4);
            mask(nlh, v4_net24, 4);
            cmp(nlh, NFT_CMP_NEQ, v4_local, 4);
            l4_is(nlh, NFT_CMP_NEQ, IPPROTO_IGMP);
            meta(nlh, NFT_META_OIFNAME, NFT_REG32_00);
            payload(nlh, NFT_PAYLOAD_NETWORK_HEADER, 16, 4, NFT_REG32_04);
            lookup(nlh, set4, 1);
            drop(nlh);
            end_rule(b, nlh);
            // IPv6 ff00::/8 but ff02::/16 (neighbour discovery, all nodes) and
            // ICMPv6, against allow6.
            nlh = rule(b, data_chain);
            ifname_is(nlh, NFT_META_OIFNAME, p);
            ether_is(nlh, ETH_P_IPV6);
            payload(nlh, NFT_PAYLOAD_NETWORK_HEADER, 24, 1);
            cmp(nlh, NFT_CMP_EQ, v6_first, 1);
            payload(nlh, NFT_PAYLOAD_NETWORK_HEADER, 24, 16);
            mask(nlh, v6_first2, 16);
            cmp(nlh, NFT_CMP_NEQ, v6_ll, 16);
            l4_is(nlh, NFT_CMP_NEQ, IPPROTO_ICMPV6);
            meta(nlh, NFT_META_OIFNAME, NFT_REG32_00);
            payload(nlh, NFT_PAYLOAD_NETWORK_HEADER, 24, 16, NFT_REG32_04);
            lookup(nlh, set6, 2);
            drop(nlh);
            end_rule(b, nlh);
        }
    }
    // Queries, forwarded from the uplink or sent by the bridge device's
    // stack or its own querier, reach no port in IGMP function 2 (proxy):
    // the agent is their querier, and answers upstream itself.
    for (int k = 0; k < 4; k++) {
        const bool v6 = k >= 2;
        nlh = rule(b, k & 1 ? "out" : "fwd");
        meta(nlh, NFT_META_OIFNAME, NFT_REG32_00);
        lookup(nlh, proxy_set, 3, 0);
        ether_is(nlh, v6 ? ETH_P_IPV6 : ETH_P_IP);
        l4_is(nlh, NFT_CMP_EQ, static_cast<uint8_t>(v6 ? 58 : 2)); // ICMPv6, IGMP
        first_byte(nlh, NFT_CMP_EQ, v6 ? 130 : 0x11);
        drop(nlh);
        end_rule(b, nlh);
    }
    if (uplink && *uplink) {
        // The bridge's own queries stay off the uplink: the router side has
        // its own querier.
        nlh = rule(b, "out");
        ifname_is(nlh, NFT_META_OIFNAME, uplink);
        ether_is(nlh, ETH_P_IP);
        l4_is(nlh, NFT_CMP_EQ, IPPROTO_IGMP);
        first_byte(nlh, NFT_CMP_EQ, 0x11);
        drop(nlh);
        end_rule(b, nlh);
        nlh = rule(b, "out");
        ifname_is(nlh, NFT_META_OIFNAME, uplink);
        ether_is(nlh, ETH_P_IPV6);
        l4_is(nlh, NFT_CMP_EQ, IPPROTO_ICMPV6);
        first_byte(nlh, NFT_CMP_EQ, 130);
        drop(nlh);
        end_rule(b, nlh);
    }
    if (own_port && *own_port) {
        // What the agent hands in through its own port reaches the bridge
        // device's stack only: the bridge forwards it to no port, and
        // sends it nothing, forwarded or its own.
        const struct {
            const char* chain;
            uint32_t key;
        } own[] = {{"fwd", NFT_META_IIFNAME}, {"fwd", NFT_META_OIFNAME}, {"out", NFT_META_OIFNAME}};
        for (const auto& o : own) {
            nlh = rule(b, o.chain);
            ifname_is(nlh, o.key, own_port);
            drop(nlh);
            end_rule(b, nlh);
        }
    }
    b.end();
    rc = run_batch(mnl_nlmsg_batch_head(mb), mnl_nlmsg_batch_size(mb), b.last);
    mnl_nlmsg_batch_stop(mb);
    return rc < 0 ? fail("nftables rules", rc) : 0;
}

int netlink::allow(bool add, const char* port, const uint8_t* group, bool ipv6)
{
    if (!nft_)
        return fail("nftables set", -ENOTCONN);
    alignas(nlmsghdr) char buf[1024];
    mnl_nlmsg_batch* mb = mnl_nlmsg_batch_start(buf, sizeof buf);
    batch b{mb, seq_};
    b.begin();
    nlmsghdr* nlh = b.nft(add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, add ? NLM_F_CREATE : 0);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, nft_table);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, !group ? proxy_set : ipv6 ? set6 : set4);
    uint8_t key[IFNAMSIZ + 16] = {};
    snprintf(reinterpret_cast<char*>(key), IFNAMSIZ, "%s", port);
    size_t alen = !group ? 0 : ipv6 ? 16 : 4;
    if (group)
        memcpy(key + IFNAMSIZ, group, alen);
    nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
    nlattr* elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
    nlattr* k = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
    mnl_attr_put(nlh, NFTA_DATA_VALUE, IFNAMSIZ + alen, key);
    mnl_attr_nest_end(nlh, k);
    mnl_attr_nest_end(nlh, elem);
    mnl_attr_nest_end(nlh, list);
    b.next();
    b.end();
    int rc = run_batch(mnl_nlmsg_batch_head(mb), mnl_nlmsg_batch_size(mb), b.last);
    mnl_nlmsg_batch_stop(mb);
    if (!add && rc == -ENOENT)
        rc = 0;
    return rc < 0 ? fail(add ? "nftables set element" : "nftables set element removal", rc) : 0;
}

} // namespace xpon_bridge
