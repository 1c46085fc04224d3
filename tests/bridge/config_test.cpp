// SPDX-License-Identifier: MIT
// The agent's options: port maps and interface names, good and bad.
#include <gtest/gtest.h>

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

} // namespace
