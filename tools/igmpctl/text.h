/* SPDX-License-Identifier: MIT */
// Text forms of igmpctl: numbers within a type's range, addresses in their
// usual form, and the aligned tables of the default output.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "address.h"

namespace igmpctl {

// Input refused before anything was sent: exit status 2.
struct bad_input : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct range {
    long long lo;
    long long hi;
};

inline constexpr range u8_range{0, 255};
inline constexpr range u16_range{0, 65535};
inline constexpr range u32_range{0, 4294967295LL};
inline constexpr range i32_range{-2147483648LL, 2147483647LL};
inline constexpr range vid_range{0, 4095};
inline constexpr range port_range{1, 65535};

// A decimal or 0x-hexadecimal number within r; what names it in the message.
long long parse_number(const std::string& what, const std::string& text, range r);

// IPv4 text into bytes 0-3 (head form), IPv6 text into all 16 bytes.
void parse_address(const std::string& what, const std::string& text, uint8_t out[16]);
// An IPv6 prefix of 96 bits ("2001:db8::" or "2001:db8::/96"): bytes 0-11,
// bytes 12-15 zero.
void parse_prefix(const std::string& what, const std::string& text, uint8_t out[16]);
// An IPv4 address as the word whose bytes in memory are its four bytes.
uint32_t parse_ipv4_word(const std::string& what, const std::string& text);

// A 16-byte field: IPv4 when bytes 4-15 are zero, else IPv6.
inline std::string address_text(const uint8_t a[16])
{
    char buf[xpon::address_text_size];
    return xpon::address_text(a, buf);
}
// The IPv4 address in bytes 12-15 (tail form).
std::string tail_ipv4_text(const uint8_t a[16]);
std::string ipv4_word_text(uint32_t word);

// Rows of cells under a heading, each column as wide as its widest cell.
class table {
public:
    explicit table(std::vector<std::string> heading) : heading_(std::move(heading)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string render() const;

private:
    std::vector<std::string> heading_;
    std::vector<std::vector<std::string>> rows_;
};

} // namespace igmpctl
