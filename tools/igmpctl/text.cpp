// SPDX-License-Identifier: MIT
#include "text.h"

#include <arpa/inet.h>
#include <string.h>

#include <charconv>

namespace igmpctl {

long long parse_number(const std::string& what, const std::string& text, range r)
{
    const char* p = text.c_str();
    const char* end = p + text.size();
    bool negative = false;
    if (p != end && *p == '-') {
        negative = true;
        p++;
    }
    int base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    unsigned long long magnitude = 0;
    auto [stop, ec] = std::from_chars(p, end, magnitude, base);
    if (p == end || stop != end || ec == std::errc::invalid_argument)
        throw bad_input(what + ": '" + text + "' is not a number");
    long long value = 0;
    bool fits = ec == std::errc() && magnitude <= 9223372036854775807ULL;
    if (fits)
        value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (!fits || value < r.lo || value > r.hi)
        throw bad_input(what + ": " + text + " is out of range " + std::to_string(r.lo) + "-" + std::to_string(r.hi));
    return value;
}

void parse_address(const std::string& what, const std::string& text, uint8_t out[16])
{
    if (xpon::parse_address(text.c_str(), out))
        return;
    throw bad_input(what + ": '" + text + "' is not an IPv4 or IPv6 address");
}

void parse_prefix(const std::string& what, const std::string& text, uint8_t out[16])
{
    std::string addr = text;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        if (text.substr(slash + 1) != "96")
            throw bad_input(what + ": '" + text + "': the prefix is 96 bits long (/96)");
        addr = text.substr(0, slash);
    }
    memset(out, 0, 16);
    if (inet_pton(AF_INET6, addr.c_str(), out) != 1)
        throw bad_input(what + ": '" + text + "' is not an IPv6 prefix");
    if (out[12] || out[13] || out[14] || out[15])
        throw bad_input(what + ": '" + text + "' has bits beyond the 96-bit prefix");
}

uint32_t parse_ipv4_word(const std::string& what, const std::string& text)
{
    uint32_t word = 0;
    if (inet_pton(AF_INET, text.c_str(), &word) != 1)
        throw bad_input(what + ": '" + text + "' is not an IPv4 address");
    return word;
}


std::string tail_ipv4_text(const uint8_t a[16])
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a + 12, buf, sizeof buf);
    return buf;
}

std::string ipv4_word_text(uint32_t word)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &word, buf, sizeof buf);
    return buf;
}

std::string table::render() const
{
    std::vector<size_t> width(heading_.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size() && i < width.size(); i++)
            width[i] = std::max(width[i], row[i].size());
    };
    measure(heading_);
    for (const auto& r : rows_)
        measure(r);
    std::string out;
    auto line = [&](const std::vector<std::string>& row) {
        std::string l;
        for (size_t i = 0; i < row.size(); i++) {
            l += row[i];
            if (i + 1 < row.size())
                l += std::string(width[i] - row[i].size() + 2, ' ');
        }
        out += l + "\n";
    };
    line(heading_);
    for (const auto& r : rows_)
        line(r);
    return out;
}

} // namespace igmpctl
