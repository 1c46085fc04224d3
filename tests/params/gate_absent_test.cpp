// SPDX-License-Identifier: MIT
// A host that does not define the group-number switch: the library loads
// all the same, and the pair stays silent.
#include <dlfcn.h>

#include "channel_fixture.h"

using namespace xpon_test;

namespace {

using GateAbsent = ChannelTest;

TEST_F(GateAbsent, NoSuchSymbolInTheProcess)
{
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "QXSUPPORT_IGMP_SET_GROUP_VAL"), nullptr);
}

TEST_F(GateAbsent, GroupNumberPairSendsNothingAndReturnsZero)
{
    std::string out = stdout_of([] {
        EXPECT_EQ(igmp_set_xpon_groupNum(5), 0);
        EXPECT_EQ(igmp_get_xpon_groupNum(), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(sti::socket_calls(), 0);
    EXPECT_TRUE(sti::requests().empty());
    // The rest of the family works as ever.
    EXPECT_EQ(igmp_set_care_ver_dy_stalist(1), 0);
    EXPECT_EQ(sti::commands(), (std::vector<int>{6012}));
}

} // namespace
