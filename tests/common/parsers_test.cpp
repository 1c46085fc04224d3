// SPDX-License-Identifier: MIT
// The parsers of common/: numbers as iproute2 reads them, address text, and
// write_all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <signal.h>
#include <string.h>
#include <errno.h>
#include <unistd.h>

#include <string>

#include "address.h"
#include "number.h"
#include "write_all.h"

namespace {

using xpon::number_status;

struct Number {
    const char* text;
    int64_t lo, hi;
    number_status status;
    int64_t value;
};

constexpr int64_t s32_lo = INT32_MIN, s32_hi = INT32_MAX, u32_hi = UINT32_MAX;

const Number numbers[] = {
    {"0", 0, 255, number_status::ok, 0},
    {"255", 0, 255, number_status::ok, 255},
    {"256", 0, 255, number_status::out_of_range, 0},
    {"0x10", 0, 255, number_status::ok, 16},
    {"0XfF", 0, 255, number_status::ok, 255},
    {"010", 0, 255, number_status::ok, 8}, // octal, as strtoul reads it
    {"08", 0, 255, number_status::not_a_number, 0},
    {"-1", 0, 255, number_status::out_of_range, 0},
    {"-1", s32_lo, s32_hi, number_status::ok, -1},
    {"-2147483648", s32_lo, s32_hi, number_status::ok, INT32_MIN},
    {"-2147483649", s32_lo, s32_hi, number_status::out_of_range, 0},
    {"-0x80000000", s32_lo, s32_hi, number_status::ok, INT32_MIN},
    {"4294967295", 0, u32_hi, number_status::ok, UINT32_MAX},
    {"4294967296", 0, u32_hi, number_status::out_of_range, 0},
    {"9223372036854775807", INT64_MIN, INT64_MAX, number_status::ok, INT64_MAX},
    {"9223372036854775808", INT64_MIN, INT64_MAX, number_status::out_of_range, 0},
    {"-9223372036854775808", INT64_MIN, INT64_MAX, number_status::ok, INT64_MIN},
    {"-9223372036854775809", INT64_MIN, INT64_MAX, number_status::out_of_range, 0},
    {"99999999999999999999999", 0, u32_hi, number_status::out_of_range, 0},
    {"", 0, 255, number_status::not_a_number, 0},
    {"-", 0, 255, number_status::not_a_number, 0},
    {"0x", 0, 255, number_status::not_a_number, 0},
    {"12x", 0, 255, number_status::not_a_number, 0},
    {" 1", 0, 255, number_status::not_a_number, 0},
    {"1 ", 0, 255, number_status::not_a_number, 0},
    {"+1", 0, 255, number_status::not_a_number, 0},
    {"--1", s32_lo, s32_hi, number_status::not_a_number, 0},
    {"- 1", s32_lo, s32_hi, number_status::not_a_number, 0},
};

TEST(Number, AsIproute2ReadsThem)
{
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.text);
        int64_t v = 12345;
        EXPECT_EQ(xpon::parse_number(n.text, n.lo, n.hi, &v), n.status);
        EXPECT_EQ(v, n.status == number_status::ok ? n.value : 12345) << "set only when ok";
    }
}

struct Address {
    const char* text;
    bool ok, v4;
    uint8_t bytes[16];
    bool multicast;
};

const Address addresses[] = {
    {"239.1.2.3", true, true, {239, 1, 2, 3}, true},
    {"224.0.0.0", true, true, {224}, true},
    {"223.255.255.255", true, true, {223, 255, 255, 255}, false},
    {"240.0.0.1", true, true, {240, 0, 0, 1}, false},
    {"255.2.0.0", true, true, {255, 2}, false},
    {"ff02::", true, false, {0xff, 2}, true},
    {"ff0e::db8:1", true, false, {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8, 0, 1}, true},
    {"2001:db8::1", true, false, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
    {"01.2.3.4", false, true, {}, false}, // leading zeros: refused, never octal
    {"1.2.3", false, true, {}, false},
    {"256.1.1.1", false, true, {}, false},
    {"1.2.3.4 ", false, true, {}, false},
    {"", false, true, {}, false},
    {"::g", false, false, {}, false},
};

TEST(Address, OneParserForEveryProgram)
{
    for (const Address& a : addresses) {
        SCOPED_TRACE(a.text);
        uint8_t out[16];
        memset(out, 0xaa, sizeof out);
        EXPECT_EQ(xpon::parse_address(a.text, out), a.ok);
        EXPECT_EQ(memcmp(out, a.bytes, 16), 0) << "all zero when refused";
        if (!a.ok)
            continue;
        uint8_t four[4], sixteen[16];
        EXPECT_EQ(xpon::parse_ipv4(a.text, four), a.v4);
        EXPECT_EQ(xpon::parse_ipv6(a.text, sixteen), !a.v4);
        EXPECT_EQ(xpon::is_multicast(out, !a.v4), a.multicast);
        char text[xpon::address_text_size];
        if (a.v4 || out[4] != 0 || out[15] != 0) {
            EXPECT_STREQ(xpon::address_text(out, text), a.text);
        }
    }
}

// Every byte, in order; a closed reader and a bad descriptor say why.
TEST(WriteAll, WritesEveryByteOrSaysWhy)
{
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(xpon::write_all(fileno(f), data.data(), data.size()));
    std::string got(data.size() + 1, '\0');
    rewind(f);
    EXPECT_EQ(fread(got.data(), 1, got.size(), f), data.size());
    got.resize(data.size());
    EXPECT_EQ(got, data);
    fclose(f);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(xpon::write_all(p[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
    EXPECT_FALSE(xpon::write_all(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
}

} // namespace
