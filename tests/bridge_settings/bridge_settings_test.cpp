// SPDX-License-Identifier: MIT
// The bridge's multicast settings: which port's value the bridge takes, and
// (as root, in a network namespace of each test's own, gone with its
// process) every setting written to a real bridge and read back, with
// rtnetlink and with `ip -d -j link show`.
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/rtnetlink.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_settings.h"
#include "igmp_model.h"
#include "netlink.h"

using xpon_bridge::bridge_error;
using xpon_bridge::bridge_mcast;

namespace {

struct port_values {
    int32_t version, query_interval, maxresp, last_interval, robustness;
};

igmp_model* model_with(const port_values (&ports)[4], int32_t igmp_flag)
{
    static igmp_model m;
    igmp_model_reset(&m);
    m.sys.igmp_flag = igmp_flag;
    for (int p = 0; p < 4; p++) {
        int32_t* s = m.port[p].setting;
        s[IGMP_SETTING_igmp_version] = ports[p].version;
        s[IGMP_SETTING_query_interval] = ports[p].query_interval;
        s[IGMP_SETTING_query_max_response_time] = ports[p].maxresp;
        s[IGMP_SETTING_last_member_query_interval] = ports[p].last_interval;
        s[IGMP_SETTING_robustness] = ports[p].robustness;
    }
    return &m;
}

struct rule_case {
    const char* name;
    port_values ports[4];
    unsigned mask;
    int32_t flag;
    bridge_mcast want;
};

bridge_mcast mcast(uint8_t snoop, uint8_t igmp, uint8_t mld, uint64_t qi, uint64_t qri, uint32_t rob,
                   uint64_t lmi)
{
    bridge_mcast s;
    s.snooping = snoop;
    s.igmp_version = igmp;
    s.mld_version = mld;
    s.query_intvl = qi;
    s.query_response_intvl = qri;
    s.startup_query_cnt = rob;
    s.last_member_cnt = rob;
    s.last_member_intvl = lmi;
    return s;
}

void expect_same(const bridge_mcast& got, const bridge_mcast& want, const char* name)
{
    EXPECT_EQ(got.snooping, want.snooping) << name;
    EXPECT_EQ(got.igmp_version, want.igmp_version) << name;
    EXPECT_EQ(got.mld_version, want.mld_version) << name;
    EXPECT_EQ(got.query_intvl, want.query_intvl) << name;
    EXPECT_EQ(got.query_response_intvl, want.query_response_intvl) << name;
    EXPECT_EQ(got.startup_query_cnt, want.startup_query_cnt) << name;
    EXPECT_EQ(got.last_member_cnt, want.last_member_cnt) << name;
    EXPECT_EQ(got.last_member_intvl, want.last_member_intvl) << name;
}

} // namespace

// Seconds and tenths into centiseconds; highest version, shortest intervals,
// largest robustness; 0 and unknown versions take no part, nor does a
// robustness that the agent reads as the upstream querier's.
TEST(BridgeSettings, RulesOverThePorts)
{
    const port_values dflt = {3, 125, 100, 10, 2};
    const rule_case cases[] = {
        {"model defaults", {dflt, dflt, dflt, dflt}, 0xF, 1, mcast(1, 3, 2, 12500, 1000, 2, 100)},
        {"flag off", {dflt, dflt, dflt, dflt}, 0xF, 0, mcast(0, 3, 2, 12500, 1000, 2, 100)},
        {"one port IGMPv2: the others' source state", {dflt, {2, 125, 100, 10, 2}, dflt, dflt}, 0xF, 1,
         mcast(1, 3, 2, 12500, 1000, 2, 100)},
        {"every port IGMPv2", {{2, 125, 100, 10, 2}, {2, 125, 100, 10, 2}, {2, 125, 100, 10, 2}, {2, 125, 100, 10, 2}},
         0xF, 1, mcast(1, 2, 1, 12500, 1000, 2, 100)},
        {"IGMPv1 is v2 on the bridge", {{1, 125, 100, 10, 2}, {1, 125, 100, 10, 2}, {0, 125, 100, 10, 2}, dflt}, 0x7,
         1, mcast(1, 2, 1, 12500, 1000, 2, 100)},
        {"MLDv1 (16)", {{16, 125, 100, 10, 2}, {2, 125, 100, 10, 2}, {16, 125, 100, 10, 2}, {1, 125, 100, 10, 2}}, 0xF,
         1, mcast(1, 2, 1, 12500, 1000, 2, 100)},
        {"MLDv2 (17) beside v2 ports", {{2, 125, 100, 10, 2}, {17, 125, 100, 10, 2}, {16, 125, 100, 10, 2}, dflt}, 0x7,
         1, mcast(1, 3, 2, 12500, 1000, 2, 100)},
        {"MLDv2 (17)", {{17, 125, 100, 10, 2}, {17, 125, 100, 10, 2}, {17, 125, 100, 10, 2}, {17, 125, 100, 10, 2}},
         0xF, 1, mcast(1, 3, 2, 12500, 1000, 2, 100)},
        {"unknown versions take no part", {{0, 125, 100, 10, 2}, {4, 125, 100, 10, 2}, {99, 125, 100, 10, 2},
                                           {-1, 125, 100, 10, 2}}, 0xF, 1, mcast(1, 0, 0, 12500, 1000, 2, 100)},
        {"shortest intervals, largest robustness",
         {{3, 60, 50, 20, 2}, {3, 30, 80, 5, 4}, {3, 125, 20, 10, 1}, dflt}, 0xF, 1, mcast(1, 3, 2, 3000, 200, 4, 50)},
        {"a robustness past 255 or negative takes no part",
         {{3, 125, 100, 10, -1}, {3, 125, 100, 10, 256}, {3, 125, 100, 10, 3}, {3, 125, 100, 10, 70000}}, 0xF, 1,
         mcast(1, 3, 2, 12500, 1000, 3, 100)},
        {"zeros take no part", {{3, 0, 0, 0, 0}, {3, 10, 0, 0, 0}, {3, 0, 30, 0, 3}, {3, 0, 0, 7, 0}}, 0xF, 1,
         mcast(1, 3, 2, 1000, 300, 3, 70)},
        {"all zero: nothing sent", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, 0xF, 1,
         mcast(1, 0, 0, 0, 0, 0, 0)},
        {"only the managed ports", {{2, 5, 1, 1, 7}, {3, 20, 40, 15, 3}, dflt, {2, 5, 1, 1, 7}}, 0x6, 1,
         mcast(1, 3, 2, 2000, 400, 3, 100)},
        {"a word above 2^31 is unsigned", {{3, -1, 100, 10, 2}, {3, -1, 100, 10, 2}, {3, -1, 100, 10, 2},
                                           {3, -1, 100, 10, 2}}, 0xF, 1,
         mcast(1, 3, 2, uint64_t{0xFFFFFFFFu} * 100, 1000, 2, 100)},
    };
    for (const rule_case& c : cases)
        expect_same(xpon_bridge::bridge_mcast_of(*model_with(c.ports, c.flag), c.mask), c.want, c.name);
}

class BridgeNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef XPON_IGMP_EMULATED
        GTEST_SKIP() << "under qemu-user: netlink reaches the build machine's kernel, and its "
                        "error numbers come back untranslated";
#endif
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (a network namespace and a bridge of its own)";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of its own: " << strerror(errno);
        ASSERT_EQ(system("ip link add xbr0 type bridge && ip link set xbr0 up"), 0);
        ifindex = if_nametoindex("xbr0");
        ASSERT_NE(ifindex, 0u);
    }

    // The bridge's settings as iproute2 shows them.
    bridge_mcast shown()
    {
        bridge_mcast s;
        FILE* f = popen("ip -d -j link show dev xbr0", "r");
        if (!f) {
            ADD_FAILURE() << "ip: " << strerror(errno);
            return s;
        }
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        pclose(f);
        auto j = nlohmann::json::parse(out, nullptr, false);
        if (j.is_discarded() || !j.is_array() || j.empty()) {
            ADD_FAILURE() << "ip -j: " << out;
            return s;
        }
        const auto& d = j[0]["linkinfo"]["info_data"];
        s.snooping = d.value("mcast_snooping", 255);
        s.igmp_version = d.value("mcast_igmp_version", 255);
        s.mld_version = d.value("mcast_mld_version", 255);
        s.query_intvl = d.value("mcast_query_intvl", uint64_t{0});
        s.query_response_intvl = d.value("mcast_query_response_intvl", uint64_t{0});
        s.startup_query_cnt = d.value("mcast_startup_query_cnt", 0u);
        s.last_member_cnt = d.value("mcast_last_member_cnt", 0u);
        s.last_member_intvl = d.value("mcast_last_member_intvl", uint64_t{0});
        return s;
    }

    unsigned ifindex = 0;
};

// A table of settings, each written and read back both ways.
TEST_F(BridgeNetns, SettingsReadBack)
{
    const bridge_mcast table[] = {
        mcast(1, 3, 2, 12500, 1000, 2, 100), // the model's defaults
        mcast(1, 2, 1, 1000, 200, 3, 50),    // seconds-scale timers, v2
        mcast(0, 3, 2, 3000, 150, 5, 20),    // snooping off
        mcast(1, 2, 1, 200, 100, 1, 10),
    };
    for (const bridge_mcast& want : table) {
        bridge_error err;
        ASSERT_EQ(xpon_bridge::bridge_mcast_apply(ifindex, want, &err), 0) << err.text;
        bridge_mcast got;
        ASSERT_EQ(xpon_bridge::bridge_mcast_read(ifindex, &got, &err), 0) << err.text;
        expect_same(got, want, "rtnetlink");
        expect_same(shown(), want, "ip -d link show");
    }
}

// The model's settings of four differing ports on the bridge.
TEST_F(BridgeNetns, ModelOnTheBridge)
{
    const port_values ports[4] = {{3, 60, 50, 20, 2}, {2, 30, 80, 5, 4}, {3, 125, 20, 10, 1}, {17, 40, 30, 8, 2}};
    const bridge_mcast want = mcast(1, 3, 2, 3000, 200, 4, 50);
    bridge_error err;
    ASSERT_EQ(xpon_bridge::bridge_mcast_apply(ifindex, xpon_bridge::bridge_mcast_of(*model_with(ports, 1)), &err), 0)
        << err.text;
    expect_same(shown(), want, "ip -d link show");
}

// A field 0 is not sent: the bridge keeps its value.
TEST_F(BridgeNetns, ZeroFieldsKeepTheBridgesValue)
{
    bridge_error err;
    ASSERT_EQ(xpon_bridge::bridge_mcast_apply(ifindex, mcast(1, 3, 2, 1500, 250, 4, 30), &err), 0) << err.text;
    ASSERT_EQ(xpon_bridge::bridge_mcast_apply(ifindex, mcast(1, 0, 0, 0, 0, 0, 0), &err), 0) << err.text;
    expect_same(shown(), mcast(1, 3, 2, 1500, 250, 4, 30), "ip -d link show");
}

// A notification that comes while an exchange waits for its answer (here
// the bridge's own RTM_NEWLINK, sent before the write's acknowledgement)
// is kept for the next read, never handed to the exchange and lost.
TEST_F(BridgeNetns, NotificationsDuringAnExchangeReachTheNextRead)
{
    xpon_bridge::netlink_channel nl;
    const unsigned groups[] = {RTNLGRP_LINK};
    ASSERT_EQ(nl.open(NETLINK_ROUTE, groups, 1), 0);
    bridge_error err;
    ASSERT_EQ(xpon_bridge::bridge_mcast_apply(nl, ifindex, mcast(1, 3, 2, 4200, 0, 0, 0), &err), 0) << err.text;
    EXPECT_TRUE(nl.notices_kept());
    struct links final : xpon_bridge::message_handler {
        int of_the_bridge = 0;
        unsigned ifindex = 0;
        void answer(uint32_t, int, const char*) override {}
        void reply(uint32_t, const nlmsghdr*) override {}
        void notice(const nlmsghdr* h) override
        {
            const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if (h->nlmsg_type == RTM_NEWLINK && static_cast<unsigned>(ifi->ifi_index) == ifindex)
                of_the_bridge++;
        }
    } seen;
    seen.ifindex = ifindex;
    nl.read_ready(seen, 8);
    EXPECT_GE(seen.of_the_bridge, 1);
    EXPECT_FALSE(nl.notices_kept());
}

// Netlink errors fail with the request and the kernel's reason.
TEST_F(BridgeNetns, ErrorsCarryTheirReason)
{
    struct error_case {
        const char* name;
        unsigned ifindex;
        bridge_mcast s;
        bool read;
        int rc;
        const char* text;
    };
    const unsigned missing = ifindex + 1000;
    const error_case cases[] = {
        {"set, no such link", missing, mcast(1, 3, 2, 0, 0, 0, 0), false, -ENODEV,
         "set the multicast settings of bridge ifindex "},
        {"read, no such link", missing, {}, true, -ENODEV, "read the multicast settings of bridge ifindex "},
        {"IGMPv1 refused by the bridge", ifindex, mcast(1, 1, 0, 0, 0, 0, 0), false, -EINVAL,
         "set the multicast settings of bridge ifindex "},
        {"loopback is not a bridge (set)", 1, mcast(1, 3, 2, 0, 0, 0, 0), false, -EOPNOTSUPP,
         "set the multicast settings of bridge ifindex 1: "},
        {"loopback is not a bridge (read)", 1, {}, true, -EOPNOTSUPP,
         "read the multicast settings of bridge ifindex 1: "},
    };
    for (const error_case& c : cases) {
        bridge_error err;
        bridge_mcast got;
        int rc = c.read ? xpon_bridge::bridge_mcast_read(c.ifindex, &got, &err)
                        : xpon_bridge::bridge_mcast_apply(c.ifindex, c.s, &err);
        EXPECT_EQ(rc, c.rc) << c.name << ": " << err.text;
        EXPECT_NE(strstr(err.text, c.text), nullptr) << c.name << ": " << err.text;
        EXPECT_NE(strstr(err.text, strerror(-c.rc)), nullptr) << c.name << ": " << err.text;
    }
    // The bridge kept what it had.
    bridge_mcast got;
    bridge_error err;
    ASSERT_EQ(xpon_bridge::bridge_mcast_read(ifindex, &got, &err), 0) << err.text;
    EXPECT_EQ(got.igmp_version, 2); // the kernel's default
}
