/* SPDX-License-Identifier: MIT */
// Shared by the library's tests: a fresh channel and stand-in per test, and
// a way to read what the library printed.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "emulator_threads.h"
#include "testhost.h"
#include "xpon_igmp.h"

namespace xpon_test {

namespace sti = xpon_host::test;

// Closes the library's socket (if any) and gives the stand-in a fresh state.
inline void fresh_channel()
{
    if (igmp_socket_fd >= 0)
        close(igmp_socket_fd);
    igmp_socket_fd = -1;
    sti::reset();
}

// What fn printed on standard output.
template <class Fn> std::string stdout_of(Fn&& fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}


// Every test starts with no socket and an empty module.
class ChannelTest : public testing::Test {
protected:
    void SetUp() override { fresh_channel(); }
};

// Index and value words of the requests received, for table assertions.
struct Sent {
    int command;
    int index;
    int64_t value;
    bool operator==(const Sent&) const = default;
};

inline std::vector<Sent> sent()
{
    std::vector<Sent> out;
    for (const auto& r : sti::requests())
        out.push_back({r.req.command, r.req.index, static_cast<int64_t>(static_cast<intptr_t>(r.req.value))});
    return out;
}

// The next request of command gets this 32-bit answer in its result cell.
inline void answer(int command, int32_t value)
{
    std::vector<uint8_t> bytes(4);
    memcpy(bytes.data(), &value, 4);
    sti::plant_reply(command, bytes, 0);
}

// Test names from the function names of a table of cases.
struct ByName {
    template <class T> std::string operator()(const testing::TestParamInfo<T>& row) const
    {
        return row.param.name;
    }
};

// A row of a table of cases prints as its name in failure messages.  Rows
// declared outside this namespace bring it in with `using xpon_test::PrintTo;`
// in their own namespace.
template <class Row>
    requires requires(const Row& r) { std::string(r.name); }
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// A 16-byte address field.
using Addr = std::array<uint8_t, 16>;

// Distinct bytes in every position, so a shifted or partial copy shows.
inline Addr pattern(uint8_t first)
{
    Addr a{};
    for (size_t i = 0; i < a.size(); i++)
        a[i] = static_cast<uint8_t>(first + i * 7);
    return a;
}

inline void PrintTo(const Sent& s, std::ostream* os)
{
    *os << "{" << s.command << ", " << s.index << ", " << s.value << "}";
}

} // namespace xpon_test
