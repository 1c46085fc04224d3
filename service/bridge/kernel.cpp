// SPDX-License-Identifier: MIT
// The kernel's side: netlink requests in batches over the two channels,
// the forwarding table's messages read from the bytes received, the
// agent's own port.
#include "kernel.h"
#include "netlink_bytes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xpon_bridge {
namespace {

// Attributes of a bridge entry that older headers lack: the nest of an
// RTM_NEWMDB entry's attributes (MDBA_SET_ENTRY_ATTRS) holds the source
// (1) and, from Linux 6.3, the entry's protocol (4); a dump's entry info
// carries them as MDBA_MDB_EATTR_SOURCE (4) and MDBA_MDB_EATTR_RTPROT (5).
constexpr uint16_t set_entry_attrs = 2;
constexpr uint16_t set_attr_source = 1;
constexpr uint16_t set_attr_protocol = 4;
constexpr uint16_t info_attr_source = 4;
constexpr uint16_t info_attr_protocol = 5;

// An entry's info: a br_mdb_entry, then (its length aligned) attributes.
void entry_info(const nlattr* info, unsigned bridge, mdb_entry_fn f, void* ctx)
{
    if (mnl_attr_get_type(info) != MDBA_MDB_ENTRY_INFO || mnl_attr_get_payload_len(info) < sizeof(br_mdb_entry))
        return;
    br_mdb_entry e;
    memcpy(&e, mnl_attr_get_payload(info), sizeof e);
    mdb_entry r;
    memset(&r, 0, sizeof r);
    r.bridge = bridge;
    r.port = e.ifindex;
    r.vid = e.vid;
    r.permanent = e.state == MDB_PERMANENT;
    if (e.addr.proto == htons(ETH_P_IPV6)) {
        r.ipv6 = true;
        memcpy(r.group, &e.addr.u.ip6, 16);
    } else if (e.addr.proto == htons(ETH_P_IP)) {
        memcpy(r.group, &e.addr.u.ip4, 4);
    } else {
        return; // a layer-2 entry: not the agent's
    }
    const char* tail = reinterpret_cast<const char*>(info) + info->nla_len;
    const char* at = static_cast<const char*>(mnl_attr_get_payload(info)) + MNL_ALIGN(sizeof e);
    for (auto* a = reinterpret_cast<const nlattr*>(at);
         at < tail && mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        uint16_t type = mnl_attr_get_type(a);
        size_t len = mnl_attr_get_payload_len(a);
        if (type == info_attr_protocol && len >= 1)
            r.protocol = *static_cast<const uint8_t*>(mnl_attr_get_payload(a));
        else if (type == info_attr_source && len == (r.ipv6 ? 16u : 4u))
            memcpy(r.source, mnl_attr_get_payload(a), len);
    }
    f(ctx, r);
}

} // namespace

void mdb_entries(const nlmsghdr* h, mdb_entry_fn f, void* ctx)
{
    if (h->nlmsg_type != RTM_NEWMDB && h->nlmsg_type != RTM_DELMDB && h->nlmsg_type != RTM_GETMDB)
        return;
    if (mnl_nlmsg_get_payload_len(h) < sizeof(br_port_msg))
        return;
    const auto* bpm = static_cast<const br_port_msg*>(mnl_nlmsg_get_payload(h));
    const char* tail = message_end(h);
    for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, sizeof(br_port_msg)));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        if (mnl_attr_get_type(a) != MDBA_MDB)
            continue;
        each_nested(a, [&](const nlattr* entry) {
            if (mnl_attr_get_type(entry) == MDBA_MDB_ENTRY)
                each_nested(entry, [&](const nlattr* info) { entry_info(info, bpm->ifindex, f, ctx); });
        });
    }
}

kernel::kernel(const bridge_config& c, logger log) : c_(c), log_(log)
{
    memset(whys_, 0, sizeof whys_);
}

kernel::~kernel()
{
    close_own_port();
}

bool kernel::open()
{
    // The forwarding table, links and IPv6 addresses are heard as they change.
    static const unsigned groups[] = {RTNLGRP_MDB, RTNLGRP_LINK, RTNLGRP_IPV6_IFADDR};
    int rc = route_.open(NETLINK_ROUTE, groups, sizeof groups / sizeof groups[0]);
    if (rc == 0)
        rc = nft_.open(NETLINK_NETFILTER);
    if (rc < 0) {
        log_("bridge agent: netlink socket: %s", strerror(-rc));
        return false;
    }
    return true;
}

unsigned kernel::port_index(int32_t port) const
{
    unsigned i = port - IGMP_MODEL_FIRST_PORT;
    return i < IGMP_MODEL_PORTS ? ports_[i] : 0;
}

int32_t kernel::port_of(unsigned ifindex) const
{
    for (int32_t i = 0; i < IGMP_MODEL_PORTS && ifindex; i++)
        if (c_.port[i][0] && ports_[i] == ifindex)
            return i + IGMP_MODEL_FIRST_PORT;
    return 0;
}

bool kernel::look_up()
{
    bool changed = false;
    auto index = [&](const char* name, unsigned& at) {
        char was[IF_NAMESIZE];
        unsigned now = name[0] ? if_nametoindex(name) : 0;
        if (!now && at && if_indextoname(at, was)) // renamed: still the same link
            now = at;
        moved_ |= now != at;
        changed |= now != at;
        at = now;
    };
    index(c_.bridge, bridge_index_);
    index(c_.uplink, uplink_index_);
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        index(c_.port[i], ports_[i]);
    // The bridge's MAC follows its ports.
    uint8_t mac[6] = {};
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", c_.bridge);
    if (s >= 0 && bridge_index_ && ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (s >= 0)
        ::close(s);
    changed |= memcmp(mac, bridge_mac_, 6) != 0;
    memcpy(bridge_mac_, mac, 6);
    // Its link-local address is whatever its stack made (from the MAC it
    // had then, or a stable-privacy one): the source of the MLD queries.
    // Lines of /proc/net/if_inet6: address, ifindex, prefix length, scope,
    // flags, name.
    bool had = has_link_local_;
    uint8_t before[16];
    memcpy(before, link_local_, 16);
    has_link_local_ = false;
    FILE* f = bridge_index_ ? fopen("/proc/net/if_inet6", "re") : nullptr;
    if (f) {
        char hex[33], name[IFNAMSIZ];
        unsigned index_, plen, scope, flags;
        while (fscanf(f, "%32s %x %x %x %x %15s", hex, &index_, &plen, &scope, &flags, name) == 6) {
            // Link scope, neither tentative (0x40) nor failed its duplicate
            // address detection (0x08).
            if (index_ != bridge_index_ || scope != 0x20 || (flags & 0x48) || strlen(hex) != 32)
                continue;
            for (int i = 0; i < 16; i++) {
                unsigned b = 0;
                sscanf(hex + 2 * i, "%2x", &b);
                link_local_[i] = static_cast<uint8_t>(b);
            }
            has_link_local_ = true;
            break;
        }
        fclose(f);
    }
    changed |= had != has_link_local_ || memcmp(before, link_local_, 16) != 0;
    if (own_fd_ >= 0)
        index(own_name_, own_index_);
    return changed;
}

void kernel::link_local(uint8_t out[16]) const
{
    if (has_link_local_) {
        memcpy(out, link_local_, 16);
        return;
    }
    // None (yet): the one its MAC forms (EUI-64).
    const uint8_t* m = bridge_mac_;
    memset(out, 0, 16);
    out[0] = 0xfe, out[1] = 0x80;
    out[8] = m[0] ^ 2, out[9] = m[1], out[10] = m[2], out[11] = 0xff;
    out[12] = 0xfe, out[13] = m[3], out[14] = m[4], out[15] = m[5];
}

namespace {

// Notices of an exchange go on to the events' receiver, if there is one.
struct forward_notices final : message_handler {
    kernel_events* to;
    explicit forward_notices(kernel_events* t) : to(t) {}
    void answer(uint32_t, int, const char*) override {}
    void reply(uint32_t, const nlmsghdr*) override {}
    void notice(const nlmsghdr* h) override
    {
        if (!to)
            return;
        switch (h->nlmsg_type) {
        case RTM_NEWMDB:
        case RTM_DELMDB: {
            struct ctx_t {
                kernel_events* to;
                bool present;
            } c = {to, h->nlmsg_type == RTM_NEWMDB};
            mdb_entries(
                h,
                [](void* p, const mdb_entry& e) {
                    auto* c2 = static_cast<ctx_t*>(p);
                    c2->to->entry_changed(e, c2->present);
                },
                &c);
            break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR: to->links_changed(); break;
        default: break;
        }
    }
};

} // namespace

bool kernel::read_events(kernel_events& to)
{
    forward_notices h(&to);
    route_.read_ready(h, 64);
    return route_.take_overrun();
}

int kernel::exchange_batch(const nft_batch& b, int* errors, size_t max, char* whys)
{
    if (!b.len)
        return -EMSGSIZE;
    nft_.used_up_to(b.last + 1); // the batch's end
    size_t n = b.last - b.first + 1;
    if (n > max)
        return -EMSGSIZE;
    answers a(b.first, n, errors, whys, why_len);
    int rc = nft_.exchange(buf_, b.len, b.first, b.last, a, wait_ms_);
    if (rc < 0)
        return rc;
    for (size_t i = 0; i < n; i++)
        if (errors[i] < 0)
            return errors[i];
    return 0;
}

int kernel::install(const fact* facts, size_t n)
{
    // The agent's elements, as the table's batch takes them (in place of
    // the error words, which the batch's answers need only after).
    size_t k = to_elements(facts, n, false);
    // (A port that is not configured has index 0.)
    nft_ports p = {ports_, IGMP_MODEL_PORTS, routed(c_) ? 0 : uplink_index_, own_index_, 0, true};
    // A table of this name (an earlier run's) goes in the same
    // transaction; where there is none, the kernel refuses its removal
    // (ENOENT), and the batch goes again without it.  Where the kernel
    // refuses PERSIST (EOPNOTSUPP: before 6.9), the table is not owned.
    int rc;
    for (int tries = 0; tries < 3; tries++) {
        p.flags = persist_ok_ ? 2 | 4 : 0; // NFT_TABLE_F_OWNER, NFT_TABLE_F_PERSIST (older headers lack it)
        rc = exchange_batch(nft_install(buf_, sizeof buf_, nft_.next_seq(), p, install_elements_, k), install_errors_,
                            max_install, nullptr);
        if (rc == -ENOENT)
            p.replace = false;
        else if (rc == -EOPNOTSUPP)
            persist_ok_ = false;
        else
            break;
    }
    if (rc < 0) {
        log_("bridge agent: nftables rules: %s", strerror(-rc));
        return rc;
    }
    return 0;
}

size_t kernel::to_elements(const fact* facts, size_t n, bool timed)
{
    size_t k = 0;
    for (size_t i = 0; i < n && k < max_install; i++)
        if (element_of(facts[i], &install_elements_[k]) && (!timed || install_elements_[k].timeout))
            k++;
    return k;
}

int kernel::renew(const fact* facts, size_t n)
{
    size_t k = to_elements(facts, n, true);
    for (size_t at = 0; at < k; at += renew_batch) {
        size_t m = k - at < renew_batch ? k - at : renew_batch;
        int rc = exchange_batch(nft_elements(buf_, sizeof buf_, nft_.next_seq(), install_elements_ + at, m, 2),
                                install_errors_, max_install, nullptr);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int kernel::remove_table()
{
    if (!nft_.is_open())
        return 0;
    int error;
    int rc = exchange_batch(nft_removal(buf_, sizeof buf_, nft_.next_seq()), &error, 1, nullptr);
    if (rc == -ENOENT)
        rc = 0;
    if (rc < 0)
        log_("bridge agent: nftables table removal: %s", strerror(-rc));
    return rc;
}

int kernel::dump_entries(mdb_entry_fn f, void* ctx)
{
    if (!bridge_index_)
        return -ENODEV;
    alignas(nlmsghdr) char req[64];
    nlmsghdr* nlh = mnl_nlmsg_put_header(req);
    nlh->nlmsg_type = RTM_GETMDB;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = route_.take_seq();
    auto* bpm = static_cast<br_port_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(br_port_msg)));
    bpm->family = AF_BRIDGE;
    bpm->ifindex = bridge_index_;
    struct reading final : message_handler {
        unsigned bridge;
        mdb_entry_fn f;
        void* ctx;
        int error = 0;
        void answer(uint32_t, int e, const char*) override { error = e; }
        void reply(uint32_t, const nlmsghdr* h) override
        {
            struct pass {
                unsigned bridge;
                mdb_entry_fn f;
                void* ctx;
            } p = {bridge, f, ctx};
            mdb_entries(
                h,
                [](void* c, const mdb_entry& e) {
                    auto* q = static_cast<pass*>(c);
                    if (e.bridge == q->bridge)
                        q->f(q->ctx, e);
                },
                &p);
        }
        // What changes meanwhile is read again by the caller's reconcile.
        void notice(const nlmsghdr*) override {}
    } r;
    r.bridge = bridge_index_;
    r.f = f;
    r.ctx = ctx;
    int rc = route_.exchange(req, nlh->nlmsg_len, nlh->nlmsg_seq, nlh->nlmsg_seq, r, wait_ms_);
    if (rc == 0)
        rc = r.error;
    if (rc < 0)
        log_("bridge agent: %s's forwarding table (RTM_GETMDB): %s", c_.bridge, strerror(-rc));
    return rc;
}

size_t kernel::entry_message(char* at, size_t room, const fact& f, bool add, uint32_t seq, bool with_protocol) const
{
    if (room < 256)
        return 0;
    nlmsghdr* nlh = mnl_nlmsg_put_header(at);
    nlh->nlmsg_type = add ? RTM_NEWMDB : RTM_DELMDB;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0));
    nlh->nlmsg_seq = seq;
    auto* bpm = static_cast<br_port_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(br_port_msg)));
    bpm->family = AF_BRIDGE;
    bpm->ifindex = bridge_index_;
    br_mdb_entry e;
    memset(&e, 0, sizeof e);
    e.ifindex = port_index(f.key.port);
    e.state = MDB_PERMANENT;
    e.vid = f.key.vlan;
    if (f.key.ipv6) {
        memcpy(&e.addr.u.ip6, f.key.group, 16);
        e.addr.proto = htons(ETH_P_IPV6);
    } else {
        memcpy(&e.addr.u.ip4, f.key.group, 4);
        e.addr.proto = htons(ETH_P_IP);
    }
    mnl_attr_put(nlh, MDBA_SET_ENTRY, sizeof e, &e);
    static const uint8_t any[16] = {};
    bool source = memcmp(f.source, any, 16) != 0;
    if (source || (add && with_protocol)) {
        nlattr* n = mnl_attr_nest_start(nlh, set_entry_attrs);
        if (source)
            mnl_attr_put(nlh, set_attr_source, f.key.ipv6 ? 16 : 4, f.source);
        if (add && with_protocol)
            mnl_attr_put_u8(nlh, set_attr_protocol, agent_protocol);
        mnl_attr_nest_end(nlh, n);
    }
    return NLMSG_ALIGN(nlh->nlmsg_len);
}

int kernel::entries(const fact_change* changes, size_t n, int* results, char* whys)
{
    size_t all[max_changes];
    for (size_t i = 0; i < n; i++)
        all[i] = i;
    size_t retry[max_changes];
    size_t n_retry = send_entries(changes, all, n, protocol_ok_, results, whys, retry);
    if (!n_retry)
        return 0;
    // Adds that the kernel refused with EINVAL while they carried the
    // agent's protocol: once more without it.  A kernel before 6.3 knows no
    // protocol of an entry; where the add then succeeds, none is given from
    // now on.  Where it fails again, the protocol was not the reason.
    size_t again[max_changes];
    send_entries(changes, retry, n_retry, false, results, whys, again);
    for (size_t r = 0; r < n_retry && protocol_ok_; r++)
        if (results[retry[r]] == 0) {
            protocol_ok_ = false;
            log_("bridge agent: this kernel keeps no protocol of a forwarding entry (Linux 6.3 and later do): "
                 "the agent's entries show as proto static");
        }
    return 0;
}

size_t kernel::send_entries(const fact_change* changes, const size_t* which, size_t n, bool with_protocol,
                            int* results, char* whys, size_t* refused)
{
    // One message a change, in one send; a change for a port or a bridge
    // that is not there is not sent.
    size_t len = 0, sent = 0, n_refused = 0;
    size_t change_of[max_changes];
    const uint32_t first = route_.next_seq();
    for (size_t w = 0; w < n; w++) {
        size_t i = which[w];
        const fact& f = changes[i].what;
        if (!bridge_index_ || !port_index(f.key.port)) {
            results[i] = -ENODEV;
            continue;
        }
        size_t m = entry_message(buf_ + len, sizeof buf_ - len, f, changes[i].present, first + sent, with_protocol);
        if (!m) {
            results[i] = -EMSGSIZE;
            continue;
        }
        len += m;
        change_of[sent++] = i;
    }
    if (!sent)
        return 0;
    route_.used_up_to(first + sent - 1);
    int errors[max_changes];
    char sent_whys[max_changes][why_len];
    answers a(first, sent, errors, sent_whys[0], why_len);
    route_.exchange(buf_, len, first, first + sent - 1, a, wait_ms_); // what was not answered stays -ETIMEDOUT
    for (size_t s = 0; s < sent; s++) {
        size_t i = change_of[s];
        int e = errors[s];
        memcpy(whys + i * why_len, sent_whys[s], why_len);
        const bool add = changes[i].present;
        if (add && e == -EEXIST) // a kernel without replace: it is there already
            e = 0;
        // Gone already (removed behind the agent's back, or the port left
        // the bridge): the kernel answers EINVAL for an entry that is not
        // there, ENOENT for a bridge without entries of the group.
        if (!add && (e == -ENOENT || e == -EINVAL))
            e = 0;
        if (add && e == -EINVAL && with_protocol)
            refused[n_refused++] = i;
        results[i] = e;
    }
    return n_refused;
}

bool kernel::element_of(const fact& f, nft_element* out) const
{
    memset(out, 0, sizeof *out);
    unsigned i = f.key.port - IGMP_MODEL_FIRST_PORT;
    if (i >= IGMP_MODEL_PORTS || !ports_[i])
        return false;
    static const uint8_t any[16] = {};
    out->set = f.kind == fact_kind::proxy_port  ? nft_element::proxy
               : f.kind == fact_kind::exclusion ? nft_element::exclude
               : memcmp(f.source, any, 16)      ? nft_element::include
                                                : nft_element::allow;
    out->ipv6 = f.key.ipv6;
    out->port = ports_[i];
    if (out->set <= nft_element::include)
        out->timeout = timeout_;
    memcpy(out->group, f.key.group, 16);
    memcpy(out->source, f.source, 16);
    return true;
}

int kernel::elements(const fact_change* changes, size_t n, int* results, char* whys)
{
    // One transaction: what fails undoes the others with it, so then each
    // is tried in a transaction of its own.  The changes of one run are
    // all adds or all removals; a removal of what is gone already is none
    // the worse.
    const bool add = changes[0].present;
    nft_element e[max_changes];
    size_t at[max_changes];
    size_t k = 0;
    // A port that is not there is in none: the table made anew when it
    // comes has its elements (results are 0 from apply on).
    for (size_t i = 0; i < n; i++)
        if (element_of(changes[i].what, &e[k]))
            at[k++] = i;
    if (k == 0)
        return 0;
    auto outcome = [&](int rc) { return !add && rc == -ENOENT ? 0 : rc; };
    int errors[max_changes];
    int rc = exchange_batch(nft_elements(buf_, sizeof buf_, nft_.next_seq(), e, k, add), errors, k,
                            k == 1 ? whys + at[0] * why_len : nullptr);
    if (rc == 0 || k == 1) {
        for (size_t j = 0; j < k; j++)
            results[at[j]] = outcome(rc);
        return 0;
    }
    for (size_t j = 0; j < k; j++) {
        int one;
        results[at[j]] = outcome(exchange_batch(nft_elements(buf_, sizeof buf_, nft_.next_seq(), &e[j], 1, add), &one,
                                                1, whys + at[j] * why_len));
    }
    return 0;
}

void kernel::apply(const fact_change* changes, size_t n, int* results, const char** reasons)
{
    // Runs of changes of one channel, and of one direction, in the order
    // given (the reconciler's phases).
    for (size_t i = 0; i < n && i < max_changes;) {
        const bool entry = changes[i].what.kind == fact_kind::entry;
        const bool add = changes[i].present;
        size_t j = i;
        while (j < n && j < max_changes && (changes[j].what.kind == fact_kind::entry) == entry &&
               changes[j].present == add)
            j++;
        for (size_t k = i; k < j; k++)
            results[k] = 0;
        if (entry)
            entries(changes + i, j - i, results + i, whys_[i]);
        else
            elements(changes + i, j - i, results + i, whys_[i]);
        i = j;
    }
    for (size_t i = 0; i < n; i++)
        reasons[i] = i < max_changes && results[i] < 0 && whys_[i][0] ? whys_[i] : nullptr;
}

int kernel::guard_port(unsigned ifindex)
{
    // IFLA_BRPORT_MCAST_MAX_GROUPS (after LOCKED, MAB and MCAST_N_GROUPS),
    // which older headers lack; an older kernel passes over it.
    constexpr uint16_t port_max_groups = IFLA_BRPORT_LOCKED + 3;
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = RTM_SETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = route_.take_seq();
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_BRIDGE;
    ifi->ifi_index = static_cast<int>(ifindex);
    nlattr* info = mnl_attr_nest_start(nlh, IFLA_PROTINFO | NLA_F_NESTED);
    mnl_attr_put_u8(nlh, IFLA_BRPORT_MULTICAST_ROUTER, 0);
    mnl_attr_put_u32(nlh, port_max_groups, max_groups);
    mnl_attr_nest_end(nlh, info);
    int error;
    answers a(nlh->nlmsg_seq, 1, &error);
    int rc = route_.exchange(buf_, nlh->nlmsg_len, nlh->nlmsg_seq, nlh->nlmsg_seq, a, wait_ms_);
    return rc < 0 ? rc : error;
}

bool kernel::open_own_port()
{
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "xigmp%%d");
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
        log_("bridge agent: the uplink is %s itself, and the agent's own port to it (/dev/net/tun) cannot be "
             "made: %s",
             c_.bridge, strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    own_fd_ = fd;
    snprintf(own_name_, sizeof own_name_, "%s", ifr.ifr_name);
    own_index_ = if_nametoindex(own_name_);
    own_bridge_ = 0;
    return true;
}

void kernel::close_own_port()
{
    if (own_fd_ >= 0)
        ::close(own_fd_); // the kernel removes the tap, and its port with it
    own_fd_ = -1;
    own_index_ = 0;
    own_bridge_ = 0;
}

bool kernel::attach_own_port()
{
    if (own_fd_ < 0 || !bridge_index_ || !own_index_)
        return false;
    if (own_bridge_ == bridge_index_)
        return true;
    // A link request on the port: RTM_NEWLINK of family AF_UNSPEC, or the
    // bridge's RTM_SETLINK of family AF_BRIDGE.
    size_t len = 0;
    uint32_t first = route_.take_seq(3);
    auto link = [&](uint8_t family, uint32_t seq) {
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf_ + len);
        nlh->nlmsg_type = family == AF_BRIDGE ? RTM_SETLINK : RTM_NEWLINK;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        nlh->nlmsg_seq = seq;
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = family;
        ifi->ifi_index = static_cast<int>(own_index_);
        return nlh;
    };
    // Into the bridge, with no link-local address (no neighbour discovery
    // and no MLD reports of its own).
    nlmsghdr* nlh = link(AF_UNSPEC, first);
    mnl_attr_put_u32(nlh, IFLA_MASTER, bridge_index_);
    nlattr* families = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
    nlattr* v6 = mnl_attr_nest_start(nlh, AF_INET6);
    mnl_attr_put_u8(nlh, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(nlh, v6);
    mnl_attr_nest_end(nlh, families);
    len += NLMSG_ALIGN(nlh->nlmsg_len);
    // The hosts' addresses are on their ports: the frames handed in carry
    // them, and the bridge must not learn them here.
    nlh = link(AF_BRIDGE, first + 1);
    nlattr* info = mnl_attr_nest_start(nlh, IFLA_PROTINFO | NLA_F_NESTED);
    const uint16_t off[] = {IFLA_BRPORT_LEARNING, IFLA_BRPORT_UNICAST_FLOOD, IFLA_BRPORT_MCAST_FLOOD,
                            IFLA_BRPORT_BCAST_FLOOD};
    for (uint16_t a : off)
        mnl_attr_put_u8(nlh, a, 0);
    mnl_attr_nest_end(nlh, info);
    len += NLMSG_ALIGN(nlh->nlmsg_len);
    nlh = link(AF_UNSPEC, first + 2);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    len += NLMSG_ALIGN(nlh->nlmsg_len);
    int errors[3];
    char whys[3][why_len];
    answers a(first, 3, errors, whys[0], why_len);
    int rc = route_.exchange(buf_, len, first, first + 2, a, wait_ms_);
    static const char* const steps[] = {"into the bridge", "its bridge flags", "up"};
    for (int i = 0; i < 3; i++)
        if (rc == 0 && errors[i] < 0)
            rc = errors[i], log_("bridge agent: the agent's own port %s: %s: %s%s%s%s", own_name_, steps[i],
                                  strerror(-rc), whys[i][0] ? " (" : "", whys[i], whys[i][0] ? ")" : "");
    if (rc < 0)
        return false;
    own_bridge_ = bridge_index_;
    log_("bridge agent: reports go to %s's own stack through port %s", c_.bridge, own_name_);
    return true;
}

} // namespace xpon_bridge
