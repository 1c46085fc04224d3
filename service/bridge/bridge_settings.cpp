// SPDX-License-Identifier: MIT
// The bridge's multicast settings through rtnetlink: see bridge_settings.h.
#include "bridge_settings.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "igmp_model.h"
#include "netlink.h"
#include "netlink_bytes.h"

namespace xpon_bridge {

namespace {

// How a field comes from the ports' settings.
enum class rule : uint8_t {
    flag,     // the IGMP flag: on or off
    version,  // the highest version generation of the ports (IGMP or MLD)
    shortest, // the shortest nonzero interval
    largest,  // the largest count
};

// One attribute of the bridge: its field, its netlink type, and where it
// comes from.
struct attribute {
    uint16_t type;    // IFLA_BR_*
    mnl_attr_data_type kind;
    size_t offset;    // in bridge_mcast
    size_t size;      // of the field
    rule from;
    int setting;      // the model's per-port setting (igmp_model_setting)
    uint32_t scale;   // the setting's unit to the bridge's; version: the generations' values
    uint8_t gen1, gen2; // version: what generation 1 and 2 give
};

#define FIELD(f) offsetof(bridge_mcast, f), sizeof(bridge_mcast::f)
const attribute attributes[] = {
    {IFLA_BR_MCAST_SNOOPING, MNL_TYPE_U8, FIELD(snooping), rule::flag, -1, 1, 0, 0},
    {IFLA_BR_MCAST_IGMP_VERSION, MNL_TYPE_U8, FIELD(igmp_version), rule::version, IGMP_SETTING_igmp_version, 1, 2, 3},
    {IFLA_BR_MCAST_MLD_VERSION, MNL_TYPE_U8, FIELD(mld_version), rule::version, IGMP_SETTING_igmp_version, 1, 1, 2},
    {IFLA_BR_MCAST_QUERY_INTVL, MNL_TYPE_U64, FIELD(query_intvl), rule::shortest, IGMP_SETTING_query_interval, 100, 0,
     0},
    {IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, MNL_TYPE_U64, FIELD(query_response_intvl), rule::shortest,
     IGMP_SETTING_query_max_response_time, 10, 0, 0},
    {IFLA_BR_MCAST_STARTUP_QUERY_CNT, MNL_TYPE_U32, FIELD(startup_query_cnt), rule::largest, IGMP_SETTING_robustness, 1,
     0, 0},
    {IFLA_BR_MCAST_LAST_MEMBER_CNT, MNL_TYPE_U32, FIELD(last_member_cnt), rule::largest, IGMP_SETTING_robustness, 1, 0,
     0},
    {IFLA_BR_MCAST_LAST_MEMBER_INTVL, MNL_TYPE_U64, FIELD(last_member_intvl), rule::shortest,
     IGMP_SETTING_last_member_query_interval, 10, 0, 0},
};
#undef FIELD

uint64_t get(const bridge_mcast& s, const attribute& a)
{
    const char* p = reinterpret_cast<const char*>(&s) + a.offset;
    switch (a.size) {
    case 1: return *reinterpret_cast<const uint8_t*>(p);
    case 4: return *reinterpret_cast<const uint32_t*>(p);
    default: return *reinterpret_cast<const uint64_t*>(p);
    }
}

void put(bridge_mcast& s, const attribute& a, uint64_t v)
{
    char* p = reinterpret_cast<char*>(&s) + a.offset;
    switch (a.size) {
    case 1: *reinterpret_cast<uint8_t*>(p) = static_cast<uint8_t>(v); break;
    case 4: *reinterpret_cast<uint32_t*>(p) = static_cast<uint32_t>(v); break;
    default: *reinterpret_cast<uint64_t*>(p) = v; break;
    }
}

// The version generation of a port's IGMP version: 1 for IGMPv1, IGMPv2
// and MLDv1 (16), 2 for IGMPv3 and MLDv2 (17), 0 for any other value.
int generation(uint32_t version)
{
    switch (version) {
    case 1:
    case 2:
    case 16: return 1;
    case 3:
    case 17: return 2;
    default: return 0;
    }
}

void describe(bridge_error* err, const char* what, unsigned ifindex, int rc, const char* kernel)
{
    if (!err)
        return;
    if (kernel[0])
        snprintf(err->text, sizeof(err->text), "%s of bridge ifindex %u: %s (%s)", what, ifindex, strerror(-rc),
                 kernel);
    else
        snprintf(err->text, sizeof(err->text), "%s of bridge ifindex %u: %s", what, ifindex, strerror(-rc));
}

nlmsghdr* link_request(char* buf, uint16_t type, uint16_t flags, unsigned ifindex, uint32_t seq)
{
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = seq;
    ifinfomsg* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    return nlh;
}

// One request's answer.
struct one_answer : message_handler {
    int error = -ETIMEDOUT;
    char why[160] = "";
    void answer(uint32_t, int e, const char* w) override
    {
        error = e;
        snprintf(why, sizeof why, "%s", w);
    }
    void reply(uint32_t, const nlmsghdr*) override {}
    void notice(const nlmsghdr*) override {}
};

// A read's answer: the link comes before its acknowledgement.
struct link_answer final : one_answer {
    bridge_mcast* link = nullptr;
    int link_rc = -EBADMSG;
    void answer(uint32_t seq, int e, const char* w) override { one_answer::answer(seq, e == 0 ? link_rc : e, w); }
    void reply(uint32_t, const nlmsghdr* h) override { link_rc = parse_link_reply(h, link); }
};

// Large enough for a bridge's RTM_NEWLINK answer with all its attributes.
constexpr size_t buffer_size = 2048;
constexpr int answer_ms = 500;

} // namespace

bool same_settings(const bridge_mcast& a, const bridge_mcast& b)
{
    for (const attribute& at : attributes)
        if (get(a, at) != get(b, at))
            return false;
    return true;
}

int parse_link_reply(const nlmsghdr* h, bridge_mcast* s)
{
    if (h->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(h) < sizeof(ifinfomsg))
        return -EBADMSG;
    bridge_mcast got;
    bool bridge = false;
    const char* tail = message_end(h);
    for (const nlattr* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, sizeof(ifinfomsg)));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        if (mnl_attr_get_type(a) != IFLA_LINKINFO || mnl_attr_validate(a, MNL_TYPE_NESTED) < 0)
            continue;
        bool is_bridge = false;
        const nlattr* info = nullptr;
        each_nested(a, [&](const nlattr* b) {
            if (mnl_attr_get_type(b) == IFLA_INFO_KIND && mnl_attr_validate(b, MNL_TYPE_NUL_STRING) == 0)
                is_bridge = strcmp(mnl_attr_get_str(b), "bridge") == 0;
            else if (mnl_attr_get_type(b) == IFLA_INFO_DATA && mnl_attr_validate(b, MNL_TYPE_NESTED) == 0)
                info = b;
        });
        if (!is_bridge || !info)
            continue;
        bridge = true;
        each_nested(info, [&](const nlattr* d) {
            for (const attribute& at : attributes)
                if (mnl_attr_get_type(d) == at.type && mnl_attr_validate(d, at.kind) == 0)
                    put(got, at,
                        at.kind == MNL_TYPE_U8    ? mnl_attr_get_u8(d)
                        : at.kind == MNL_TYPE_U32 ? mnl_attr_get_u32(d)
                                                  : mnl_attr_get_u64(d));
        });
    }
    if (!bridge)
        return -EOPNOTSUPP;
    *s = got;
    return 0;
}

bridge_mcast bridge_mcast_of(const igmp_model& m, unsigned ports)
{
    bridge_mcast s;
    for (const attribute& at : attributes) {
        uint64_t v = 0;
        int gen = 0;
        if (at.from == rule::flag) {
            put(s, at, m.sys.igmp_flag != 0);
            continue;
        }
        for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
            if (!(ports & (1u << p)))
                continue;
            uint32_t word = static_cast<uint32_t>(igmp_model_port_setting(&m, p + IGMP_MODEL_FIRST_PORT, at.setting));
            switch (at.from) {
            case rule::version: {
                int g = generation(word);
                if (g > gen)
                    gen = g;
                break;
            }
            case rule::shortest: {
                uint64_t w = uint64_t{word} * at.scale;
                if (w && (v == 0 || w < v))
                    v = w;
                break;
            }
            case rule::largest:
                // A robustness the agent reads as the upstream querier's
                // (0, or a word past 255: negative too) takes no part.
                if (word < 256 && word > v)
                    v = word;
                break;
            case rule::flag: break;
            }
        }
        if (at.from == rule::version)
            v = gen == 1 ? at.gen1 : gen == 2 ? at.gen2 : 0;
        put(s, at, v);
    }
    return s;
}

int bridge_mcast_apply(netlink_channel& nl, unsigned ifindex, const bridge_mcast& s, bridge_error* err)
{
    alignas(nlmsghdr) char buf[buffer_size];
    uint32_t seq = nl.take_seq();
    nlmsghdr* nlh = link_request(buf, RTM_NEWLINK, NLM_F_ACK, ifindex, seq);
    nlattr* linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "bridge");
    nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
    for (const attribute& at : attributes) {
        uint64_t v = get(s, at);
        if (!v && at.from != rule::flag)
            continue; // the bridge keeps the value it has
        if (at.kind == MNL_TYPE_U8)
            mnl_attr_put_u8(nlh, at.type, static_cast<uint8_t>(v));
        else if (at.kind == MNL_TYPE_U32)
            mnl_attr_put_u32(nlh, at.type, static_cast<uint32_t>(v));
        else
            mnl_attr_put_u64(nlh, at.type, v);
    }
    mnl_attr_nest_end(nlh, data);
    mnl_attr_nest_end(nlh, linkinfo);
    one_answer a;
    int rc = nl.exchange(buf, nlh->nlmsg_len, seq, seq, a, answer_ms);
    if (rc == 0)
        rc = a.error;
    if (rc < 0)
        describe(err, "set the multicast settings", ifindex, rc, a.why);
    return rc;
}

int bridge_mcast_read(netlink_channel& nl, unsigned ifindex, bridge_mcast* s, bridge_error* err)
{
    alignas(nlmsghdr) char buf[64];
    uint32_t seq = nl.take_seq();
    nlmsghdr* nlh = link_request(buf, RTM_GETLINK, NLM_F_ACK, ifindex, seq);
    link_answer a;
    bridge_mcast got;
    a.link = &got;
    int rc = nl.exchange(buf, nlh->nlmsg_len, seq, seq, a, answer_ms);
    if (rc == 0)
        rc = a.error;
    if (rc == 0)
        *s = got;
    if (rc < 0)
        describe(err, "read the multicast settings", ifindex, rc, rc == -EOPNOTSUPP && !a.why[0] ? "not a bridge" : a.why);
    return rc;
}

settings_writer::settings_writer(igmp_model& m, unsigned ports, logger log) : m_(m), ports_(ports), log_(log)
{
    keep();
}

void settings_writer::bridge_is(unsigned ifindex)
{
    if (ifindex != bridge_)
        known_ = false;
    bridge_ = ifindex;
}

int settings_writer::write(netlink_channel& nl, const bridge_mcast& s, bridge_error* err)
{
    // What failed is not tried again until the settings change.
    applied_ = s;
    known_ = true;
    int rc = bridge_mcast_apply(nl, bridge_, s, err);
    took_ = rc == 0;
    if (rc == 0)
        log_("bridge agent: snooping %s, IGMPv%u, MLDv%u, query interval %llu cs, response %llu cs, "
             "last member %llu cs x %u, startup queries %u",
             s.snooping ? "on" : "off", s.igmp_version, s.mld_version, static_cast<unsigned long long>(s.query_intvl),
             static_cast<unsigned long long>(s.query_response_intvl),
             static_cast<unsigned long long>(s.last_member_intvl), s.last_member_cnt, s.startup_query_cnt);
    return rc;
}

void settings_writer::keep()
{
    settled_.igmp_flag = m_.sys.igmp_flag;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        memcpy(settled_.setting[i], m_.port[i].setting, sizeof settled_.setting[i]);
    settled_.bridge = bridge_mcast_of(m_, ports_);
}

void settings_writer::apply(netlink_channel& nl, bool force)
{
    keep();
    if (!bridge_)
        return;
    const bridge_mcast& s = settled_.bridge;
    if (!force && known_ && same_settings(s, applied_))
        return;
    bridge_error err;
    if (write(nl, s, &err) < 0)
        log_("bridge agent: %s", err.text);
}

int settings_writer::settle(netlink_channel& nl, bridge_error* err)
{
    bridge_mcast s = bridge_mcast_of(m_, ports_);
    // Nothing the bridge is told changed, or it has it already, or there
    // is no bridge to tell now.
    if (!bridge_ || same_settings(s, settled_.bridge) || (known_ && took_ && same_settings(s, applied_))) {
        keep();
        return 0;
    }
    int rc = write(nl, s, err);
    if (rc == -ENODEV) {
        // Gone since it was last looked for: told when it is back.
        known_ = false;
        keep();
        return 0;
    }
    if (rc == 0) {
        keep();
        return 0;
    }
    // Refused: the model as it was before the request, and the bridge (which
    // may have taken the attributes ahead of the one it refused) as it was
    // told before.  Whatever this second write meets, the request's own
    // failure says why.
    m_.sys.igmp_flag = settled_.igmp_flag;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        memcpy(m_.port[i].setting, settled_.setting[i], sizeof settled_.setting[i]);
    bridge_error again;
    applied_ = settled_.bridge;
    took_ = bridge_mcast_apply(nl, bridge_, settled_.bridge, &again) == 0;
    return rc;
}

int bridge_mcast_apply(unsigned ifindex, const bridge_mcast& s, bridge_error* err)
{
    netlink_channel nl;
    int rc = nl.open(NETLINK_ROUTE);
    if (rc < 0) {
        describe(err, "set the multicast settings", ifindex, rc, "");
        return rc;
    }
    return bridge_mcast_apply(nl, ifindex, s, err);
}

int bridge_mcast_read(unsigned ifindex, bridge_mcast* s, bridge_error* err)
{
    netlink_channel nl;
    int rc = nl.open(NETLINK_ROUTE);
    if (rc < 0) {
        describe(err, "read the multicast settings", ifindex, rc, "");
        return rc;
    }
    return bridge_mcast_read(nl, ifindex, s, err);
}

} // namespace xpon_bridge
