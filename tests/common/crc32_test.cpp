// SPDX-License-Identifier: MIT
// CRC-32 against published check values, and against the plain one-byte-at-
// a-time definition at every length and alignment around the eight-byte steps.
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc32.h"

namespace {

uint32_t bitwise_crc32(const unsigned char* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(Crc32, KnownValues)
{
    const struct {
        std::string bytes;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xpon::crc32(c.bytes.data(), c.bytes.size()), c.crc) << '"' << c.bytes << '"';
}

TEST(Crc32, EveryLengthAndAlignmentAgreesWithTheDefinition)
{
    std::vector<unsigned char> buf(300);
    uint32_t x = 12345;
    for (unsigned char& b : buf)
        b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    for (size_t start = 0; start < 8; start++)
        for (size_t n = 0; start + n <= 80; n++)
            ASSERT_EQ(xpon::crc32(buf.data() + start, n), bitwise_crc32(buf.data() + start, n))
                << "start " << start << " length " << n;
    EXPECT_EQ(xpon::crc32(buf.data(), buf.size()), bitwise_crc32(buf.data(), buf.size()));
}

TEST(Crc32, ContinuesFromAnEarlierPart)
{
    const char text[] = "123456789";
    for (size_t cut = 0; cut <= 9; cut++)
        EXPECT_EQ(xpon::crc32(text + cut, 9 - cut, xpon::crc32(text, cut)), 0xCBF43926u) << cut;
}

TEST(Crc32, AReplacedPartCostsOnlyItsBytes)
{
    std::vector<unsigned char> msg(5000);
    uint32_t x = 99;
    auto next = [&] { return x = x * 1103515245u + 12345u; };
    for (unsigned char& b : msg)
        b = static_cast<unsigned char>(next() >> 24);
    uint32_t crc = xpon::crc32(msg.data(), msg.size());
    const size_t places[][2] = {{0, 1}, {0, 5000}, {4999, 1}, {4096, 904}, {17, 0}, {1, 300}, {2500, 7}};
    for (size_t round = 0; round < 60; round++) {
        size_t offset = places[round % 7][0], n = places[round % 7][1];
        if (round >= 7) {
            offset = next() % msg.size();
            n = next() % (msg.size() - offset + 1);
        }
        std::vector<unsigned char> after(n);
        for (unsigned char& b : after)
            b = static_cast<unsigned char>(next() >> 24);
        crc = xpon::crc32_replace(crc, msg.size(), offset, msg.data() + offset, after.data(), n);
        std::copy(after.begin(), after.end(), msg.begin() + static_cast<long>(offset));
        ASSERT_EQ(crc, xpon::crc32(msg.data(), msg.size())) << "offset " << offset << " length " << n;
    }
}

} // namespace
