// SPDX-License-Identifier: MIT
// The table's messages, built with libmnl: rules are written as the
// kernel's expressions (meta, payload, bitwise, cmp, lookup and an
// immediate verdict), once for each address family from a description of
// the family.
#include "nftables.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter_bridge.h>
#include <netinet/in.h>
#include <string.h>

namespace xpon_bridge {
namespace {

constexpr const char* proxy_set = "proxy"; // the ports in IGMP function 2, by index

// What the rules need to know of an address family.
struct family {
    uint16_t ether;         // EtherType
    uint8_t l4;             // IGMP, ICMPv6: the membership messages' protocol
    uint8_t query;          // their query's type
    uint32_t dst;           // the destination's offset in the network header
    uint32_t src;           // the source's
    uint32_t alen;          // their length
    uint8_t all[16];        // multicast: the destination under mask all ...
    uint8_t all_is[16];     // ... is all_is
    uint8_t local[16];      // link-local multicast: under mask local ...
    uint8_t local_is[16];   // ... is local_is (passes every rule)
    uint8_t type;           // the address's nft type (ipv4_addr 7, ipv6_addr 8)
    const char* sets[3];    // the sets of admitted (port . group) pairs (every source), and of
                            // included and excluded (port . group . source) triples
};

// IPv4 224.0.0.0/4 but 224.0.0.0/24; IPv6 ff00::/8 but ff02::/16.
const family families[2] = {
    {ETH_P_IP, IPPROTO_IGMP, 0x11, 16, 12, 4, {0xf0}, {0xe0}, {0xff, 0xff, 0xff}, {0xe0}, 7,
     {"allow4", "include4", "exclude4"}},
    {ETH_P_IPV6, IPPROTO_ICMPV6, 130, 24, 8, 16, {0xff}, {0xff}, {0xff, 0xff}, {0xff, 0x02}, 8,
     {"allow6", "include6", "exclude6"}},
};
// A set's id in the table's batch: of a family's set (0 allow, 1 include,
// 2 exclude), or proxy's.
uint32_t set_id(const family& f, int set)
{
    return static_cast<uint32_t>(1 + 2 * set + (&f - families));
}
constexpr uint32_t proxy_id = 7;
// The EtherTypes of the VLAN tags that the agent reads, 802.1Q (0x8100)
// and 802.1ad (0x88a8), are those that are 0x8000 under the mask 0xf657;
// of the 30 others that are, none is in use on a LAN.
const uint8_t tag_mask[2] = {0xf6, 0x57}, tag_is[2] = {0x80, 0x00};



// A batch of messages in a buffer, each with its sequence number; the
// messages that ask for an acknowledgement are numbered from first on.
struct batch {
    mnl_nlmsg_batch* b;
    uint32_t seq;
    uint32_t first = 0, last = 0;
    bool full = false;

    batch(char* buf, size_t cap, uint32_t s) : b(mnl_nlmsg_batch_start(buf, cap)), seq(s) {}
    ~batch() { mnl_nlmsg_batch_stop(b); }

    nlmsghdr* put(uint16_t type, uint16_t flags, uint8_t family_, uint16_t res_id = 0)
    {
        nlmsghdr* nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(b));
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        nlh->nlmsg_seq = seq++;
        auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
        g->nfgen_family = family_;
        g->version = NFNETLINK_V0;
        g->res_id = htons(res_id);
        return nlh;
    }
    void next()
    {
        if (!mnl_nlmsg_batch_next(b))
            full = true;
    }
    void begin()
    {
        put(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
        next();
        first = seq;
    }
    nft_batch end()
    {
        put(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
        next();
        if (full)
            return {0, 0, 0};
        return {mnl_nlmsg_batch_size(b), first, last};
    }
    nlmsghdr* nft(uint16_t msg, uint16_t flags)
    {
        last = seq;
        return put(static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | msg), static_cast<uint16_t>(flags | NLM_F_ACK),
                   NFPROTO_BRIDGE);
    }
};

// One rule: its expressions, then its end.
class rule {
public:
    rule(batch& b, const char* chain) : b_(b)
    {
        nlh_ = b.nft(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
        mnl_attr_put_strz(nlh_, NFTA_RULE_TABLE, nft_table);
        mnl_attr_put_strz(nlh_, NFTA_RULE_CHAIN, chain);
        list_ = mnl_attr_nest_start(nlh_, NFTA_RULE_EXPRESSIONS);
    }
    ~rule()
    {
        mnl_attr_nest_end(nlh_, list_);
        b_.next();
    }

    void meta(uint32_t key, uint32_t dreg = NFT_REG_1)
    {
        expr e(nlh_, "meta");
        e.u32(NFTA_META_KEY, key);
        e.u32(NFTA_META_DREG, dreg);
    }
    void cmp(uint32_t op, const void* v, size_t len)
    {
        expr e(nlh_, "cmp");
        e.u32(NFTA_CMP_SREG, NFT_REG_1);
        e.u32(NFTA_CMP_OP, op);
        e.value(NFTA_CMP_DATA, v, len);
    }
    void payload(uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg = NFT_REG_1)
    {
        expr e(nlh_, "payload");
        e.u32(NFTA_PAYLOAD_DREG, dreg);
        e.u32(NFTA_PAYLOAD_BASE, base);
        e.u32(NFTA_PAYLOAD_OFFSET, offset);
        e.u32(NFTA_PAYLOAD_LEN, len);
    }
    void mask(const void* m, size_t len)
    {
        static const uint8_t zero[16] = {};
        expr e(nlh_, "bitwise");
        e.u32(NFTA_BITWISE_SREG, NFT_REG_1);
        e.u32(NFTA_BITWISE_DREG, NFT_REG_1);
        e.u32(NFTA_BITWISE_LEN, static_cast<uint32_t>(len));
        e.value(NFTA_BITWISE_MASK, m, len);
        e.value(NFTA_BITWISE_XOR, zero, len);
    }
    // The registers from NFT_REG32_00 on, against a set (inv: not in it).
    void lookup(const char* set, uint32_t id, bool inv)
    {
        expr e(nlh_, "lookup");
        mnl_attr_put_strz(nlh_, NFTA_LOOKUP_SET, set);
        e.u32(NFTA_LOOKUP_SET_ID, id);
        e.u32(NFTA_LOOKUP_SREG, NFT_REG32_00);
        e.u32(NFTA_LOOKUP_FLAGS, inv ? NFT_LOOKUP_F_INV : 0);
    }
    // Counted (nft list shows the packets and bytes), then dropped.
    void drop()
    {
        { expr c(nlh_, "counter"); }
        expr e(nlh_, "immediate");
        e.u32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
        nlattr* d = mnl_attr_nest_start(nlh_, NFTA_IMMEDIATE_DATA);
        nlattr* v = mnl_attr_nest_start(nlh_, NFTA_DATA_VERDICT);
        mnl_attr_put_u32(nlh_, NFTA_VERDICT_CODE, htonl(NF_DROP));
        mnl_attr_nest_end(nlh_, v);
        mnl_attr_nest_end(nlh_, d);
    }

    // Sentences of the rules, over the expressions above.
    void interface_is(uint32_t key, unsigned index)
    {
        meta(key);
        cmp(NFT_CMP_EQ, &index, sizeof index);
    }
    void ether_is(uint16_t proto)
    {
        uint16_t be = htons(proto);
        meta(NFT_META_PROTOCOL);
        cmp(NFT_CMP_EQ, &be, sizeof be);
    }
    void protocol(uint32_t op, uint8_t proto)
    {
        meta(NFT_META_L4PROTO);
        cmp(op, &proto, 1);
    }
    void message_type(uint32_t op, uint8_t v)
    {
        payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1);
        cmp(op, &v, 1);
    }
    // The destination, under a mask, is (or is not) a value.
    void destination(const family& f, const uint8_t* m, uint32_t op, const uint8_t* v)
    {
        payload(NFT_PAYLOAD_NETWORK_HEADER, f.dst, f.alen);
        masked(m, op, v, f.alen);
    }
    // Register 1 under a mask, compared.
    void masked(const void* m, uint32_t op, const void* v, size_t len)
    {
        mask(m, len);
        cmp(op, v, len);
    }

private:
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
    batch& b_;
    nlmsghdr* nlh_;
    nlattr* list_;
};

// A message of the table (NEWTABLE: its flags follow, then next()).
nlmsghdr* table(batch& b, uint16_t msg)
{
    nlmsghdr* nlh = b.nft(msg, msg == NFT_MSG_NEWTABLE ? NLM_F_CREATE : 0);
    mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, nft_table);
    if (msg != NFT_MSG_NEWTABLE)
        b.next();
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

void set(batch& b, const char* name, uint32_t id, uint32_t key_type, uint32_t key_len, uint32_t flags = 0)
{
    nlmsghdr* nlh = b.nft(NFT_MSG_NEWSET, NLM_F_CREATE);
    mnl_attr_put_strz(nlh, NFTA_SET_TABLE, nft_table);
    mnl_attr_put_strz(nlh, NFTA_SET_NAME, name);
    mnl_attr_put_u32(nlh, NFTA_SET_ID, htonl(id));
    mnl_attr_put_u32(nlh, NFTA_SET_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFTA_SET_KEY_TYPE, htonl(key_type));
    mnl_attr_put_u32(nlh, NFTA_SET_KEY_LEN, htonl(key_len));
    b.next();
}

void element(batch& b, const nft_element& e, bool add)
{
    const family& f = families[e.ipv6];
    nlmsghdr* nlh = b.nft(add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, add ? NLM_F_CREATE : 0);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, nft_table);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, e.set == nft_element::proxy ? proxy_set : f.sets[e.set]);
    // The index as meta iif and oif leave it in a register: in the
    // host's order.
    uint8_t key[4 + 32] = {};
    memcpy(key, &e.port, 4);
    size_t alen = e.set == nft_element::proxy ? 0 : f.alen;
    memcpy(key + 4, e.group, alen);
    if (e.set == nft_element::include || e.set == nft_element::exclude) {
        memcpy(key + 4 + alen, e.source, alen);
        alen *= 2;
    }
    nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
    nlattr* elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
    nlattr* k = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
    mnl_attr_put(nlh, NFTA_DATA_VALUE, 4 + alen, key);
    mnl_attr_nest_end(nlh, k);
    if (add && e.timeout)
        mnl_attr_put(nlh, NFTA_SET_ELEM_TIMEOUT, 8, &e.timeout);
    mnl_attr_nest_end(nlh, elem);
    mnl_attr_nest_end(nlh, list);
    b.next();
}

// The rules, as sentences of a few words each, read by emit().
enum word : uint8_t {
    in_is,        // the input interface is the rule's interface
    out_is,       // the output interface is the rule's interface
    ether,        // the EtherType is the family's
    member_proto, // the IP protocol is the family's membership protocol (IGMP, ICMPv6)
    not_member,   // it is not
    proto_is,     // the IP protocol is the next byte
    type_is,      // the message type, compared (the next two bytes: cmp op, value; 0: the family's query)
    fragment4,    // an IPv4 fragment: more fragments, or an offset
    tags3,        // three VLAN tags or more: the kernel took the outer one off, and the
                  // EtherType after the next is a tag's too
    multicast,    // the destination is multicast but not link-local
    not_allowed,  // (output interface . destination) is not in the family's allow set, and
                  // (output interface . destination . source) not in its include set
    excluded,     // (output interface . destination . source) is in the family's exclude set
    proxy_port,   // the output interface is in the set proxy
    end,          // counted, dropped
};

struct sentence {
    char chain[4]; // in the row: no relocation of a pointer
    uint8_t families; // bit 0 IPv4, bit 1 IPv6
    const uint8_t* words;
};

// Each managed port's: nothing of IGMP, MLD or PIM from the port reaches
// another port, the uplink or the bridge's own snooping; the agent's tap
// saw it before.  Each reason a rule of its own, so that its counter says
// how many: IGMP fragments (a non-first fragment has no message type to
// read, but the bridge's snooping, and others beyond the uplink, take it
// for a whole message; the first fragment of an MLD message shows its
// type, and the rules below drop it, so that no router can reassemble the
// rest, which no snooper reads), queries and what makes a port a multicast
// router port (MLD's multicast router discovery, 151-153; IGMP's,
// 0x30-0x32, is among the other IGMP types; PIM), and reports and leaves
// (IGMP every other type, MLD 131-132 and 143).  A frame of three tags or
// more, which the agent does not parse, comes from no managed port, and
// the bridge forwards none to one.  Multicast data of a group the port was
// not admitted to never reaches it, also while the bridge floods, whether
// the bridge forwards it or its own stack sends it (a routed stream); from
// a source excluded it never does, and where the port has sources of a
// group, only from those.
const uint8_t tags_in[] = {in_is, tags3, end}, tags_out[] = {out_is, tags3, end};
const uint8_t fragment_in[] = {in_is, ether, member_proto, fragment4, end};
const uint8_t query_in[] = {in_is, ether, member_proto, type_is, NFT_CMP_EQ, 0, end};
const uint8_t router_in6[] = {in_is, ether, member_proto, type_is, NFT_CMP_GTE, 151, type_is, NFT_CMP_LTE, 153, end};
const uint8_t pim_in[] = {in_is, ether, proto_is, IPPROTO_PIM, end};
const uint8_t report_in4[] = {in_is, ether, member_proto, end};
const uint8_t report_in6[] = {in_is, ether, member_proto, type_is, NFT_CMP_GTE, 131, type_is, NFT_CMP_LTE, 132, end};
const uint8_t report2_in6[] = {in_is, ether, member_proto, type_is, NFT_CMP_EQ, 143, end};
const uint8_t excluded_out[] = {out_is, ether, multicast, not_member, excluded, end};
const uint8_t data_out[] = {out_is, ether, multicast, not_member, not_allowed, end};
const sentence port_rules[] = {
    {"pre", 1, tags_in},      {"pre", 1, fragment_in},  {"pre", 3, query_in},    {"pre", 2, router_in6},
    {"pre", 3, pim_in},       {"pre", 1, report_in4},   {"pre", 2, report_in6},  {"pre", 2, report2_in6},
    {"fwd", 1, tags_out},     {"fwd", 3, excluded_out}, {"fwd", 3, data_out},    {"out", 3, excluded_out},
    {"out", 3, data_out},
};
// Queries reach no port in IGMP function 2 (the agent is their querier,
// and answers upstream itself).
const uint8_t query_to_proxy[] = {proxy_port, ether, member_proto, type_is, NFT_CMP_EQ, 0, end};
const sentence proxy_rules[] = {{"fwd", 3, query_to_proxy}, {"out", 3, query_to_proxy}};
// The bridge's own queries stay off the uplink: the router side has its
// own querier.
const uint8_t query_out[] = {out_is, ether, member_proto, type_is, NFT_CMP_EQ, 0, end};
const sentence uplink_rules[] = {{"out", 3, query_out}};
// What the agent hands in through its own port reaches the bridge
// device's stack only: the bridge forwards it to no port, and sends it
// nothing, forwarded or its own.
const uint8_t from[] = {in_is, end}, to[] = {out_is, end};
const sentence own_rules[] = {{"fwd", 1, from}, {"fwd", 1, to}, {"out", 1, to}};

void emit(batch& b, const sentence& s, const family& f, unsigned port)
{
    rule r(b, s.chain);
    for (const uint8_t* w = s.words;; w++) {
        switch (*w) {
        case in_is:
        case out_is: r.interface_is(*w == in_is ? NFT_META_IIF : NFT_META_OIF, port); break;
        case ether: r.ether_is(f.ether); break;
        case member_proto:
        case not_member: r.protocol(*w == member_proto ? NFT_CMP_EQ : NFT_CMP_NEQ, f.l4); break;
        case proto_is: r.protocol(NFT_CMP_EQ, *++w); break;
        case type_is:
            r.message_type(w[1], w[2] ? w[2] : f.query);
            w += 2;
            break;
        case fragment4:
            // The flags and offset, but the don't-fragment flag.
            r.payload(NFT_PAYLOAD_NETWORK_HEADER, 6, 2);
            r.masked("\x3f\xff", NFT_CMP_NEQ, "\0", 2);
            break;
        case tags3:
            r.meta(NFT_META_PROTOCOL);
            r.masked(tag_mask, NFT_CMP_EQ, tag_is, 2);
            r.payload(NFT_PAYLOAD_NETWORK_HEADER, 2, 2);
            r.masked(tag_mask, NFT_CMP_EQ, tag_is, 2);
            break;
        case multicast:
            r.destination(f, f.all, NFT_CMP_EQ, f.all_is);
            r.destination(f, f.local, NFT_CMP_NEQ, f.local_is);
            break;
        case not_allowed:
        case excluded:
            // (port . group) from NFT_REG32_00, its source after it.
            r.meta(NFT_META_OIF, NFT_REG32_00);
            r.payload(NFT_PAYLOAD_NETWORK_HEADER, f.dst, f.alen, NFT_REG32_01);
            if (*w == not_allowed)
                r.lookup(f.sets[0], set_id(f, 0), true);
            r.payload(NFT_PAYLOAD_NETWORK_HEADER, f.src, f.alen, NFT_REG32_01 + f.alen / 4);
            r.lookup(f.sets[*w == not_allowed ? 1 : 2], set_id(f, *w == not_allowed ? 1 : 2), *w == not_allowed);
            break;
        case proxy_port:
            r.meta(NFT_META_OIF, NFT_REG32_00);
            r.lookup(proxy_set, proxy_id, false);
            break;
        default: r.drop(); return;
        }
    }
}

void emit_all(batch& b, const sentence* s, size_t n, unsigned port)
{
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 2; k++)
            if (s[i].families & (1u << k))
                emit(b, s[i], families[k], port);
}

} // namespace

nft_batch nft_install(char* buf, size_t cap, uint32_t seq, const nft_ports& p, const nft_element* elements, size_t n)
{
    batch b(buf, cap, seq);
    b.begin();
    if (p.replace)
        table(b, NFT_MSG_DELTABLE);
    nlmsghdr* nlh = table(b, NFT_MSG_NEWTABLE);
    mnl_attr_put_u32(nlh, NFTA_TABLE_FLAGS, htonl(p.flags));
    b.next();
    // Keys of iface_index (20) . address (. address), six bits a part; the
    // sets that let streams through with timeouts.
    for (const family& f : families)
        for (int k = 0; k < 3; k++)
            set(b, f.sets[k], set_id(f, k), k ? (20u << 12 | f.type << 6 | f.type) : (20u << 6 | f.type),
                4 + f.alen * (k ? 2 : 1), k < 2 ? NFT_SET_TIMEOUT : 0);
    set(b, proxy_set, proxy_id, 20, 4); // iface_index
    chain(b, "pre", NF_BR_PRE_ROUTING);
    chain(b, "fwd", NF_BR_FORWARD);
    chain(b, "out", NF_BR_LOCAL_OUT);
    for (size_t i = 0; i < p.n_ports; i++)
        if (p.ports[i])
            emit_all(b, port_rules, sizeof port_rules / sizeof port_rules[0], p.ports[i]);
    emit_all(b, proxy_rules, sizeof proxy_rules / sizeof proxy_rules[0], 0);
    if (p.uplink)
        emit_all(b, uplink_rules, 1, p.uplink);
    if (p.own_port)
        emit_all(b, own_rules, sizeof own_rules / sizeof own_rules[0], p.own_port);
    for (size_t i = 0; i < n; i++)
        element(b, elements[i], true);
    return b.end();
}

nft_batch nft_elements(char* buf, size_t cap, uint32_t seq, const nft_element* elements, size_t n, int op)
{
    batch b(buf, cap, seq);
    b.begin();
    for (size_t i = 0; i < n; i++) {
        if (op == 2) {
            element(b, elements[i], true);
            element(b, elements[i], false);
        }
        element(b, elements[i], op != 0);
    }
    return b.end();
}

nft_batch nft_removal(char* buf, size_t cap, uint32_t seq)
{
    batch b(buf, cap, seq);
    b.begin();
    table(b, NFT_MSG_DELTABLE);
    return b.end();
}

} // namespace xpon_bridge
