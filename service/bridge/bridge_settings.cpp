// SPDX-License-Identifier: MIT
// The bridge's multicast settings through rtnetlink: see bridge_settings.h.
#include "bridge_settings.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "igmp_model.h"
#include "netlink_bytes.h"

namespace xpon_bridge {

namespace {

// Large enough for a bridge's RTM_NEWLINK answer with all its attributes.
constexpr size_t buffer_size = 16384;

// The attributes of a message from `offset` into its payload, and those
// nested in an attribute (libmnl's loops, without C's void* conversions).
template <typename F> void each_attr(const nlmsghdr* h, size_t offset, F f)
{
    const char* tail = message_end(h);
    for (const nlattr* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, offset));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
        f(a);
}

template <typename F> void each_nested(const nlattr* nest, F f)
{
    const char* tail = reinterpret_cast<const char*>(nest) + nest->nla_len;
    for (const nlattr* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
        f(a);
}

// A per-port setting as the unsigned word the model keeps.
uint32_t setting(const igmp_model& m, int port, igmp_model_setting which)
{
    return static_cast<uint32_t>(m.port[port].setting[which]);
}

// The version generation of a port's IGMP version: 1 for IGMPv1, IGMPv2
// and MLDv1 (16), 2 for IGMPv3 and MLDv2 (17), 0 for any other value.
int generation(uint32_t version)
{
    switch (version) {
    case 1:
    case 2:
    case 16:
        return 1;
    case 3:
    case 17:
        return 2;
    default:
        return 0;
    }
}

// The smaller nonzero of a and b (0 when both are 0).
uint64_t shortest(uint64_t a, uint64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

void describe(bridge_error* err, const char* what, unsigned ifindex, int rc, const char* kernel)
{
    if (!err)
        return;
    if (kernel[0])
        snprintf(err->text, sizeof(err->text), "%s of bridge ifindex %u: %s (%s)", what, ifindex,
                 strerror(-rc), kernel);
    else
        snprintf(err->text, sizeof(err->text), "%s of bridge ifindex %u: %s", what, ifindex,
                 strerror(-rc));
}

// The kernel's message in an error answer (extended acknowledgement), if
// it gave one.
void kernel_message(const nlmsghdr* h, const nlmsgerr* e, char* kernel, size_t kernel_len)
{
    if (!(h->nlmsg_flags & NLM_F_ACK_TLVS))
        return;
    // The attributes follow the error and the request's header (and the
    // request's payload, unless the answer is capped); a request shorter
    // than its header is no request, and leaves no place for them.
    // (The caller has seen the error whole.)
    const size_t payload = mnl_nlmsg_get_payload_len(h);
    size_t offset = sizeof(*e);
    if (!(h->nlmsg_flags & NLM_F_CAPPED)) {
        const uint32_t request = e->msg.nlmsg_len;
        if (request < sizeof(e->msg) || request - sizeof(e->msg) > payload - offset)
            return;
        offset += request - sizeof(e->msg);
    }
    each_attr(h, offset, [&](const nlattr* a) {
        if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) == 0)
            snprintf(kernel, kernel_len, "%s", mnl_attr_get_str(a));
    });
}

// The answer to the request `seq` of the socket `portid` among the messages
// of one receive: 1 when it is not among them; an error's negative errno
// (the kernel's message, if any, in `kernel`); or what `answer` makes of
// an answer that is not an error (null: an acknowledgement is all there
// is, 0).
int answer_in(const void* buf, size_t len, uint32_t seq, uint32_t portid, int (*answer)(const nlmsghdr*, void*),
              void* data, char* kernel, size_t kernel_len)
{
    kernel[0] = '\0';
    int left = static_cast<int>(whole_messages(buf, len));
    for (const nlmsghdr* h = static_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
        if (h->nlmsg_seq != seq || h->nlmsg_pid != portid)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            const nlmsgerr* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
            if (mnl_nlmsg_get_payload_len(h) < sizeof(*e))
                return -EBADMSG;
            int rc = error_errno(e->error);
            if (rc < 0)
                kernel_message(h, e, kernel, kernel_len);
            return rc;
        }
        return h->nlmsg_type != NLMSG_DONE && answer ? answer(h, data) : 0;
    }
    return 1;
}

// A reader of the answer in a receive: parse_ack or parse_link_reply, with
// what it reads into as data.
using reader = int (*)(const void* buf, size_t len, uint32_t seq, uint32_t portid, void* data, char* kernel,
                       size_t kernel_len);

// One request and its answer on a socket of its own: `read` reads each
// receive until it finds the answer.  0 or a negative errno; the kernel's
// message, if any, in `kernel`.
int talk(nlmsghdr* req, char* buf, reader read, void* data, char* kernel, size_t kernel_len)
{
    kernel[0] = '\0';
    mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
    if (!nl)
        return -errno;
    int rc = 0;
    int one = 1;
    // The kernel answers at once; the limit only keeps a lost answer from
    // stalling the caller.
    timeval limit = {2, 0};
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 ||
        setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) < 0) {
        rc = -errno;
        mnl_socket_close(nl);
        return rc;
    }
    // The kernel's messages, without a copy of the request in them (older
    // kernels have neither: the errno alone then).
    mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &one, sizeof(one));
    mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &one, sizeof(one));

    const uint32_t seq = req->nlmsg_seq;
    const uint32_t portid = mnl_socket_get_portid(nl);
    if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) {
        rc = -errno;
        mnl_socket_close(nl);
        return rc;
    }
    for (rc = 1; rc == 1;) {
        ssize_t n = mnl_socket_recvfrom(nl, buf, buffer_size);
        if (n < 0) {
            rc = errno == EAGAIN || errno == EWOULDBLOCK ? -ETIMEDOUT : -errno;
            break;
        }
        rc = read(buf, static_cast<size_t>(n), seq, portid, data, kernel, kernel_len);
    }
    mnl_socket_close(nl);
    return rc;
}

nlmsghdr* link_request(char* buf, uint16_t type, uint16_t flags, unsigned ifindex)
{
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = 1;
    ifinfomsg* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    return nlh;
}

struct reading {
    bridge_mcast* s;
    bool bridge;
};

void read_data(const nlattr* data, bridge_mcast* s)
{
    each_nested(data, [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case IFLA_BR_MCAST_SNOOPING:
            if (mnl_attr_validate(a, MNL_TYPE_U8) == 0)
                s->snooping = mnl_attr_get_u8(a);
            break;
        case IFLA_BR_MCAST_IGMP_VERSION:
            if (mnl_attr_validate(a, MNL_TYPE_U8) == 0)
                s->igmp_version = mnl_attr_get_u8(a);
            break;
        case IFLA_BR_MCAST_MLD_VERSION:
            if (mnl_attr_validate(a, MNL_TYPE_U8) == 0)
                s->mld_version = mnl_attr_get_u8(a);
            break;
        case IFLA_BR_MCAST_QUERY_INTVL:
            if (mnl_attr_validate(a, MNL_TYPE_U64) == 0)
                s->query_intvl = mnl_attr_get_u64(a);
            break;
        case IFLA_BR_MCAST_QUERY_RESPONSE_INTVL:
            if (mnl_attr_validate(a, MNL_TYPE_U64) == 0)
                s->query_response_intvl = mnl_attr_get_u64(a);
            break;
        case IFLA_BR_MCAST_STARTUP_QUERY_CNT:
            if (mnl_attr_validate(a, MNL_TYPE_U32) == 0)
                s->startup_query_cnt = mnl_attr_get_u32(a);
            break;
        case IFLA_BR_MCAST_LAST_MEMBER_CNT:
            if (mnl_attr_validate(a, MNL_TYPE_U32) == 0)
                s->last_member_cnt = mnl_attr_get_u32(a);
            break;
        case IFLA_BR_MCAST_LAST_MEMBER_INTVL:
            if (mnl_attr_validate(a, MNL_TYPE_U64) == 0)
                s->last_member_intvl = mnl_attr_get_u64(a);
            break;
        default:
            break;
        }
    });
}

int read_link(const nlmsghdr* h, void* data)
{
    reading* r = static_cast<reading*>(data);
    if (h->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(h) < sizeof(ifinfomsg))
        return -EBADMSG;
    each_attr(h, sizeof(ifinfomsg), [&](const nlattr* a) {
        if (mnl_attr_get_type(a) != IFLA_LINKINFO || mnl_attr_validate(a, MNL_TYPE_NESTED) < 0)
            return;
        bool bridge = false;
        const nlattr* info = nullptr;
        each_nested(a, [&](const nlattr* b) {
            if (mnl_attr_get_type(b) == IFLA_INFO_KIND && mnl_attr_validate(b, MNL_TYPE_NUL_STRING) == 0)
                bridge = strcmp(mnl_attr_get_str(b), "bridge") == 0;
            else if (mnl_attr_get_type(b) == IFLA_INFO_DATA && mnl_attr_validate(b, MNL_TYPE_NESTED) == 0)
                info = b;
        });
        if (bridge && info) {
            r->bridge = true;
            read_data(info, r->s);
        }
    });
    return 0;
}

} // namespace

int parse_ack(const void* buf, size_t len, uint32_t seq, uint32_t portid, char* kernel, size_t kernel_len)
{
    return answer_in(buf, len, seq, portid, nullptr, nullptr, kernel, kernel_len);
}

int parse_link_reply(const void* buf, size_t len, uint32_t seq, uint32_t portid, bridge_mcast* s, char* kernel,
                     size_t kernel_len)
{
    bridge_mcast got;
    reading r = {&got, false};
    int rc = answer_in(buf, len, seq, portid, read_link, &r, kernel, kernel_len);
    if (rc == 0 && !r.bridge) {
        rc = -EOPNOTSUPP;
        snprintf(kernel, kernel_len, "not a bridge");
    }
    if (rc == 0)
        *s = got;
    return rc;
}

bridge_mcast bridge_mcast_of(const igmp_model& m, unsigned ports)
{
    bridge_mcast s;
    s.snooping = m.sys.igmp_flag != 0;
    int gen = 0;
    uint32_t robust = 0;
    for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
        if (!(ports & (1u << p)))
            continue;
        int g = generation(setting(m, p, IGMP_SETTING_igmp_version));
        if (g && (gen == 0 || g < gen))
            gen = g;
        // Seconds, and tenths of a second, into centiseconds.
        s.query_intvl = shortest(s.query_intvl, uint64_t{setting(m, p, IGMP_SETTING_query_interval)} * 100);
        s.query_response_intvl =
            shortest(s.query_response_intvl, uint64_t{setting(m, p, IGMP_SETTING_query_max_response_time)} * 10);
        s.last_member_intvl =
            shortest(s.last_member_intvl, uint64_t{setting(m, p, IGMP_SETTING_last_member_query_interval)} * 10);
        uint32_t r = setting(m, p, IGMP_SETTING_robustness);
        if (r > robust)
            robust = r;
    }
    if (gen) {
        s.igmp_version = gen == 1 ? 2 : 3;
        s.mld_version = gen == 1 ? 1 : 2;
    }
    s.startup_query_cnt = robust;
    s.last_member_cnt = robust;
    return s;
}

int bridge_mcast_apply(unsigned ifindex, const bridge_mcast& s, bridge_error* err)
{
    alignas(nlmsghdr) char buf[buffer_size];
    nlmsghdr* nlh = link_request(buf, RTM_NEWLINK, NLM_F_ACK, ifindex);
    nlattr* linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "bridge");
    nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
    mnl_attr_put_u8(nlh, IFLA_BR_MCAST_SNOOPING, s.snooping ? 1 : 0);
    if (s.igmp_version)
        mnl_attr_put_u8(nlh, IFLA_BR_MCAST_IGMP_VERSION, s.igmp_version);
    if (s.mld_version)
        mnl_attr_put_u8(nlh, IFLA_BR_MCAST_MLD_VERSION, s.mld_version);
    if (s.query_intvl)
        mnl_attr_put_u64(nlh, IFLA_BR_MCAST_QUERY_INTVL, s.query_intvl);
    if (s.query_response_intvl)
        mnl_attr_put_u64(nlh, IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, s.query_response_intvl);
    if (s.startup_query_cnt)
        mnl_attr_put_u32(nlh, IFLA_BR_MCAST_STARTUP_QUERY_CNT, s.startup_query_cnt);
    if (s.last_member_cnt)
        mnl_attr_put_u32(nlh, IFLA_BR_MCAST_LAST_MEMBER_CNT, s.last_member_cnt);
    if (s.last_member_intvl)
        mnl_attr_put_u64(nlh, IFLA_BR_MCAST_LAST_MEMBER_INTVL, s.last_member_intvl);
    mnl_attr_nest_end(nlh, data);
    mnl_attr_nest_end(nlh, linkinfo);

    char kernel[160];
    int rc = talk(
        nlh, buf,
        [](const void* b, size_t n, uint32_t seq, uint32_t portid, void*, char* k, size_t k_len) {
            return parse_ack(b, n, seq, portid, k, k_len);
        },
        nullptr, kernel, sizeof(kernel));
    if (rc < 0)
        describe(err, "set the multicast settings", ifindex, rc, kernel);
    return rc;
}

int bridge_mcast_read(unsigned ifindex, bridge_mcast* s, bridge_error* err)
{
    alignas(nlmsghdr) char buf[buffer_size];
    nlmsghdr* nlh = link_request(buf, RTM_GETLINK, 0, ifindex);
    char kernel[160];
    int rc = talk(
        nlh, buf,
        [](const void* b, size_t n, uint32_t seq, uint32_t portid, void* data, char* k, size_t k_len) {
            return parse_link_reply(b, n, seq, portid, static_cast<bridge_mcast*>(data), k, k_len);
        },
        s, kernel, sizeof(kernel));
    if (rc < 0)
        describe(err, "read the multicast settings", ifindex, rc, kernel);
    return rc;
}

} // namespace xpon_bridge
