// SPDX-License-Identifier: MIT
// The public header compiles as C++ too, with the same layout as in C.
#include "xpon_igmp.h"

#include <gtest/gtest.h>

#include "header_layout.h"

extern "C" void header_layout_c(struct header_layout* out);

TEST(Header, RecordsHaveOneLayoutInCAndCxx)
{
    header_layout c{}, cxx{};
    header_layout_c(&c);
    HEADER_LAYOUT_FILL(&cxx);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(c.req[i], cxx.req[i]) << "igmp_req " << i;
        EXPECT_EQ(c.group[i], cxx.group[i]) << "igmp_active_group " << i;
    }
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(c.row[i], cxx.row[i]) << "igmp_ctrl_row " << i;
    EXPECT_EQ(cxx.row[0], 72u);
    EXPECT_EQ(cxx.row[4], 4u);
    EXPECT_EQ(cxx.group[0], 60u);
    EXPECT_EQ(cxx.req[0], sizeof(void*) == 4 ? 16u : 24u);
}
