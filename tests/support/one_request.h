/* SPDX-License-Identifier: MIT */
// Functions that make one request: each family lists its own in a table of
// cases, and one_request.cpp checks every case through one TEST_P.  A family
// test links one_request.cpp and instantiates it with its table:
//     INSTANTIATE_TEST_SUITE_P(Family, OneRequestTest, testing::ValuesIn(cases), ByName());
#pragma once

#include <functional>

#include "channel_fixture.h"

namespace xpon_test {

// Value words of requests that carry an address, which is not compared
// (only required nonzero): the get transport's result cell, answered with
// the case's `ok` when the module accepts, and a block.
constexpr int64_t kCell = INT64_MIN;
constexpr int64_t kBlock = INT64_MIN + 1;

struct OneRequest {
    std::string name;
    std::function<int()> call; // the function, with fixed arguments
    Sent request;              // what must reach the module
    int ok;                    // the result when the module accepts
    int on_failure;            // the result when it rejects, or no socket opens
};

class OneRequestTest : public ChannelTest, public testing::WithParamInterface<OneRequest> {};

} // namespace xpon_test
