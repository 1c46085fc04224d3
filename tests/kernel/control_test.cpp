// SPDX-License-Identifier: MIT
// The module's control side (what the network and the hardware do to it),
// seen through the library: joins and leaves, counters, the ONU type.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gmock/gmock.h>

#include <array>
#include <string>

#include "backend.h"

using namespace kernel_test;

namespace {

using Addr = std::array<uint8_t, 16>;

struct Sub {
    Addr group{}, client{};
};

std::vector<Sub> subscriptions(int port)
{
    std::vector<Sub> out;
    int n = igmp_get_user_subscribe_cnt(port);
    for (int i = 0; i < n; i++) {
        Sub s;
        EXPECT_EQ(igmp_get_user_subscribe_by_index(port, i, s.group.data(), s.client.data()), 0) << i;
        out.push_back(s);
    }
    return out;
}

const Addr group = {239, 1, 2, 3};
const Addr client_a = {192, 168, 1, 10};
const Addr client_b = {192, 168, 1, 11};

TEST_F(ThroughModule, AJoinMakesAnEntryASubscriptionAndAJoinMessage)
{
    ASSERT_EQ(control("join --port 2 --vlan 100 --group 239.1.2.3 --client 192.168.1.10 --ago 3"), 0);
    ASSERT_EQ(control("join --port=2 --vlan=100 --group=239.1.2.3 --client=192.168.1.11"), 0);
    EXPECT_EQ(igmp_get_counter_join_msg(2), 2);
    EXPECT_EQ(igmp_get_counter_join_msg(1), 0);
    auto subs = subscriptions(2);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].group, group);
    EXPECT_EQ(subs[0].client, client_a);
    EXPECT_EQ(subs[1].client, client_b);

    uint32_t ka = 0, kb = 9, vlan = 0, age = 0, extra = 0;
    Addr g{}, s{}, c{};
    ASSERT_EQ(igmp_get_fwdentry_cnt(), 2);
    ASSERT_EQ(igmp_get_fwdentry(0, &ka, &kb, &vlan, g.data(), s.data(), c.data(), &age), 0);
    EXPECT_EQ(ka, 2u); // the port
    EXPECT_EQ(kb, 0u);
    EXPECT_EQ(vlan, 100u);
    EXPECT_EQ(c, client_a);
    EXPECT_GE(age, 3u);
    EXPECT_LE(age, 5u);
    ASSERT_EQ(igmp_get_fwdentry_ext(0, &ka, &kb, &vlan, g.data(), s.data(), &extra), 0);
    EXPECT_EQ(extra, 1u); // learnt from a join

    // A repeated join renews the join time and adds no entry.
    ASSERT_EQ(control("join --port 2 --vlan 100 --group 239.1.2.3 --client 192.168.1.10"), 0);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 2);
    ASSERT_EQ(igmp_get_fwdentry(0, &ka, &kb, &vlan, g.data(), s.data(), c.data(), &age), 0);
    EXPECT_LE(age, 2u);
}

TEST_F(ThroughModule, ALeaveOrADeleteTakesTheSubscription)
{
    ASSERT_EQ(control("join --port 1 --vlan 100 --group 239.1.2.3 --client 192.168.1.10"), 0);
    ASSERT_EQ(control("join --port 1 --vlan 100 --group 239.1.2.3 --client 192.168.1.11"), 0);
    ASSERT_EQ(control("leave --port 1 --vlan 100 --group 239.1.2.3 --client 192.168.1.10"), 0);
    auto subs = subscriptions(1);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].client, client_b);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 1);
    EXPECT_EQ(control("leave --port 1 --vlan 100 --group 239.1.2.3 --client 192.168.1.10"), -ENOENT);

    // The library deletes by bytes 0-43: every client's entry goes, and the
    // subscriptions with them.
    const Addr none{};
    ASSERT_EQ(igmp_del_fwdentry(1, 0, 100, group.data(), none.data()), 0);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 0);
    EXPECT_EQ(igmp_get_user_subscribe_cnt(1), 0);
    Addr a{}, b{};
    EXPECT_EQ(igmp_get_user_subscribe_by_index(1, 0, a.data(), b.data()), -1);
}

TEST_F(ThroughModule, CountersAndTheOnuTypeComeFromTheControlSide)
{
    ASSERT_EQ(control("counter --port 3 current-multicast-bandwidth 4000000000"), 0);
    ASSERT_EQ(control("counter bandwidth-exceeded --port 3 7"), 0);
    ASSERT_EQ(control("onu-type -5"), 0);
    EXPECT_EQ(static_cast<uint32_t>(igmp_get_counter_curr_mcast_bw(3)), 4000000000u);
    EXPECT_EQ(igmp_get_counter_bw_exceeded(3), 7);
    EXPECT_EQ(igmp_get_counter_bw_exceeded(4), 0);
    uint32_t bw = 0;
    ASSERT_EQ(igmpOnuGetCurrMultiBW(3, &bw), 0);
    EXPECT_EQ(bw, 4000000000u);
    EXPECT_EQ(igmp_get_onu_type(), -5);

    ASSERT_EQ(control("reset"), 0);
    EXPECT_EQ(igmp_get_onu_type(), 0);
    EXPECT_EQ(igmp_get_counter_bw_exceeded(3), 0);
    EXPECT_EQ(igmp_get_robust(1), 2); // the defaults are back
}

TEST_F(ThroughModule, APortHoldsSixtyFourSubscriptions)
{
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(control("join --port 4 --vlan 9 --group 239.2.0." + std::to_string(i) + " --client 10.0.0.1"), 0) << i;
    EXPECT_EQ(control("join --port 4 --vlan 9 --group 239.2.1.0 --client 10.0.0.1"), -ENOSPC);
    EXPECT_EQ(igmp_get_user_subscribe_cnt(4), 64);
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 64); // the refused join left no entry
    // A repeated join of a stored subscription still renews it.
    EXPECT_EQ(control("join --port 4 --vlan 9 --group 239.2.0.5 --client 10.0.0.1"), 0);
    ASSERT_EQ(control("leave --port 4 --vlan 9 --group 239.2.0.5 --client 10.0.0.1"), 0);
    EXPECT_EQ(control("join --port 4 --vlan 9 --group 239.2.1.0 --client 10.0.0.1"), 0);
}

// Lines the parser refuses, each for one reason; none reaches the model.
// The overflows are one past the largest value: a parser that wraps or
// truncates takes them as small numbers that the model would accept.
const char* const refused_lines[] = {
    "join --port 5 --vlan 1 --group 239.1.1.1 --client 10.0.0.1",          // no user port
    "join --port 0 --vlan 1 --group 239.1.1.1 --client 10.0.0.1",
    "join --port 4294967297 --vlan 1 --group 239.1.1.1 --client 10.0.0.1", // 2^32 + 1
    "join --port 0x100000001 --vlan 1 --group 239.1.1.1 --client 10.0.0.1",
    "join --port 1 --vlan 4096 --group 239.1.1.1 --client 10.0.0.1",
    "join --port 1 --vlan 1 --group 239.1.1.1 --client 10.0.0.1 --ago 4294967296",
    "counter --port 1 join-messages 4294967296",
    "counter --port 1 join-messages 99999999999999999999",
    "onu-type 2147483648",
    "onu-type -2147483649",
    "join --port 1 --vlan 1 --group 239.01.1.1 --client 10.0.0.1", // leading zeros (octal to some)
    "join --port 1 --vlan 1 --group 239.1.1.1 --client 010.0.0.1",
    "join --port 1 --vlan 1 --group 239.1.1.1 --client 10.0.0.00",
    "join --port 1 --vlan 1 --group 239.1.1.256 --client 10.0.0.1",
    "join --port 1 --vlan 1 --group 239.1.1 --client 10.0.0.1",
    "join --port 1 --vlan 1 --group ff0e::10000 --client 10.0.0.1",   // five hex digits
    "join --port 1 --vlan 1 --group ff0e::1::2 --client 10.0.0.1",
    "join --port 1 --vlan 1 --group ::ffff:010.0.0.1 --client 10.0.0.1",
    "join --port 1 --vlan 1 --client 10.0.0.1",                       // no group
    "join --port 1 --port 2 --vlan 1 --group 239.1.1.1 --client 10.0.0.1",
    "counter --port 1 join-messages",
    "frobnicate",
};

TEST_F(ThroughModule, TheControlSideRefusesWhatItCannotRead)
{
    for (const char* line : refused_lines)
        EXPECT_EQ(control(line), -EINVAL) << line;
    EXPECT_EQ(igmp_get_fwdentry_cnt(), 0);
    for (int port = 1; port <= 4; port++)
        EXPECT_EQ(igmp_get_counter_join_msg(port), 0) << port;
    EXPECT_EQ(igmp_get_onu_type(), 0);
}

// The largest values are still taken.
TEST_F(ThroughModule, TheControlSideTakesTheLargestValues)
{
    ASSERT_EQ(control("join --port 0x4 --vlan 4095 --group 239.255.255.255 --client 0.0.0.0 --ago 4294967295"), 0);
    ASSERT_EQ(control("counter --port 4 join-messages 0xffffffff"), 0);
    EXPECT_EQ(static_cast<uint32_t>(igmp_get_counter_join_msg(4)), 0xffffffffu);
    ASSERT_EQ(control("onu-type -2147483648"), 0);
    EXPECT_EQ(igmp_get_onu_type(), INT32_MIN);
    ASSERT_EQ(control("onu-type 2147483647"), 0);
    EXPECT_EQ(igmp_get_onu_type(), INT32_MAX);
}

} // namespace
