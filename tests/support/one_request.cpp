// SPDX-License-Identifier: MIT
// The check of every case of a family's table of one-request functions
// (one_request.h).
#include "one_request.h"

namespace xpon_test {
namespace {

TEST_P(OneRequestTest, SendsItsRequestAndReturnsItsResult)
{
    const OneRequest& c = GetParam();
    const int code = c.request.command;
    const bool address = c.request.value == kCell || c.request.value == kBlock;

    // The module accepts: a get finds `ok` in its result cell.
    if (c.request.value == kCell)
        answer(code, c.ok);
    else
        sti::plant_reply(code, {}, 0);
    EXPECT_EQ(c.call(), c.ok);

    // The module rejects the request.
    sti::fail_next(code);
    EXPECT_EQ(c.call(), c.on_failure);

    auto log = sent();
    ASSERT_EQ(log.size(), 2u) << "one request per call";
    for (const Sent& s : log) {
        EXPECT_EQ(s.command, code);
        EXPECT_EQ(s.index, c.request.index);
        if (address)
            EXPECT_NE(s.value, 0);
        else
            EXPECT_EQ(s.value, c.request.value);
    }

    // No socket can be opened: the failure result, and nothing is sent.
    fresh_channel();
    sti::fail_sockets(1);
    EXPECT_EQ(c.call(), c.on_failure);
    EXPECT_TRUE(sti::requests().empty());
}

} // namespace
} // namespace xpon_test
