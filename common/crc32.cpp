// SPDX-License-Identifier: MIT
// CRC-32, slice-by-8: table k holds the CRC of a byte followed by k zero
// bytes, so that eight bytes fold into the CRC with eight lookups.
#include "crc32.h"

#include <string.h>

namespace xpon {
namespace {

struct tables {
    uint32_t t[8][256];
};

// Made when the program starts, into zeroed storage: as a constant the
// 8 KiB would be in the file too (the service on a gateway counts its
// bytes).  Filled in place, before main and any thread, so that no
// compiler folds them back into a constant.
tables crc_tables;

struct fill_tables {
    fill_tables()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            crc_tables.t[0][i] = c;
        }
        for (int k = 1; k < 8; k++)
            for (uint32_t i = 0; i < 256; i++)
                crc_tables.t[k][i] = (crc_tables.t[k - 1][i] >> 8) ^ crc_tables.t[0][crc_tables.t[k - 1][i] & 0xFFu];
    }
} filled;

// Four bytes as a little-endian word, whatever the machine's order.
inline uint32_t le32(const unsigned char* p)
{
    uint32_t w;
    memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

// Polynomials over GF(2) modulo the CRC's, bit-reflected as the CRC keeps
// them (bit 31 is x^0): a times b.
uint32_t multiply(uint32_t a, uint32_t b)
{
    uint32_t m = 1u << 31, product = 0;
    for (;;) {
        if (a & m) {
            product ^= b;
            if ((a & (m - 1)) == 0)
                break;
        }
        m >>= 1;
        b = (b >> 1) ^ (0xEDB88320u & (0u - (b & 1u)));
    }
    return product;
}

struct powers {
    uint32_t x2k[64]; // x^(2^k)
};

constexpr powers make_powers()
{
    powers s{};
    uint32_t p = 1u << 30; // x^1
    for (uint32_t& e : s.x2k) {
        e = p;
        // p * p, as multiply() does it (constexpr).
        uint32_t a = p, b = p, m = 1u << 31, product = 0;
        for (int i = 0; i < 32; i++, m >>= 1) {
            if (a & m)
                product ^= b;
            b = (b >> 1) ^ (0xEDB88320u & (0u - (b & 1u)));
        }
        p = product;
    }
    return s;
}

constexpr powers crc_powers = make_powers();

// x^(8 n): n zero bytes after a CRC register multiply it by this.
uint32_t zero_bytes(size_t n)
{
    uint32_t p = 1u << 31; // x^0
    for (unsigned k = 3; n != 0; n >>= 1, k++)
        if (n & 1)
            p = multiply(crc_powers.x2k[k & 63], p);
    return p;
}

// The CRC register after n bytes from a register of 0 (no inversions).
uint32_t raw(const void* data, size_t n) { return ~crc32(data, n, 0xFFFFFFFFu); }

} // namespace

uint32_t crc32_replace(uint32_t crc, size_t total, size_t offset, const void* before, const void* after, size_t n)
{
    // The CRCs of two messages of one length differ by the raw CRC of
    // their difference; zero bytes before the change add nothing to it.
    uint32_t change = raw(before, n) ^ raw(after, n);
    return crc ^ multiply(zero_bytes(total - offset - n), change);
}

uint32_t crc32(const void* data, size_t n, uint32_t previous)
{
    const auto& t = crc_tables.t;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previous;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = crc ^ le32(p), b = le32(p + 4);
        crc = t[7][a & 0xFFu] ^ t[6][(a >> 8) & 0xFFu] ^ t[5][(a >> 16) & 0xFFu] ^ t[4][a >> 24] ^
              t[3][b & 0xFFu] ^ t[2][(b >> 8) & 0xFFu] ^ t[1][(b >> 16) & 0xFFu] ^ t[0][b >> 24];
    }
    for (; n > 0; p++, n--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
    return ~crc;
}

} // namespace xpon
