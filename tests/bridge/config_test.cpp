// SPDX-License-Identifier: MIT
// The agent's options: port maps and interface names, good and bad.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "config.h"

namespace {

using namespace xpon_bridge;

TEST(BridgeConfig, PortOptions)
{
    bridge_config c{};
    EXPECT_EQ(parse_port_option(c, "1=lan1"), nullptr);
    EXPECT_EQ(parse_port_option(c, "4=eth0.100"), nullptr);
    EXPECT_EQ(std::string(c.port[0]), "lan1");
    EXPECT_EQ(std::string(c.port[3]), "eth0.100");
    EXPECT_EQ(c.port[1][0], '\0');
    const char* bad[] = {"1=again", "0=lan0", "5=lan5", "1", "1=", "x=lan", "12=lan",
                         "2=a/b", "2=..", "2=abcdefghijklmnop"};
    for (const char* arg : bad) {
        SCOPED_TRACE(arg);
        EXPECT_NE(parse_port_option(c, arg), nullptr);
    }
    EXPECT_EQ(c.port[1][0], '\0'); // nothing taken from a refused option
    EXPECT_EQ(check_ifname("abcdefghijklmno"), nullptr); // 15 characters
    EXPECT_NE(check_ifname(""), nullptr);
    EXPECT_NE(check_ifname("a b"), nullptr);
}

TEST(BridgeConfig, NamesAgainstEachOther)
{
    struct {
        const char* ports[4];
        const char* uplink;
        bool ok;
    } cases[] = {
        {{"lan1", "lan2", "", "lan4"}, "wan0", true},
        {{"lan1", "", "", ""}, "br-lan", true}, // routed: the uplink is the bridge
        {{"lan1", "", "", ""}, "", true},
        {{"lan1", "lan1", "", ""}, "wan0", false},
        {{"lan1", "", "", "lan1"}, "wan0", false},
        {{"lan1", "wan0", "", ""}, "wan0", false},
        {{"", "", "br-lan", ""}, "wan0", false},
    };
    for (const auto& t : cases) {
        bridge_config c{};
        snprintf(c.bridge, sizeof c.bridge, "br-lan");
        snprintf(c.uplink, sizeof c.uplink, "%s", t.uplink);
        for (int i = 0; i < 4; i++)
            snprintf(c.port[i], sizeof c.port[i], "%s", t.ports[i]);
        SCOPED_TRACE(std::string(t.ports[0]) + "," + t.ports[1] + "," + t.ports[2] + "," + t.ports[3] + " up " +
                     t.uplink);
        EXPECT_EQ(check_names(c) == nullptr, t.ok);
    }
}

} // namespace
