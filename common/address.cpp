// SPDX-License-Identifier: MIT
#include "address.h"

#include <arpa/inet.h>
#include <string.h>

static_assert(xpon::address_text_size == INET6_ADDRSTRLEN);

namespace xpon {

namespace {

bool head_form(const uint8_t addr[16])
{
    for (int i = 4; i < 16; i++)
        if (addr[i] != 0)
            return false;
    return true;
}

} // namespace

const char* address_text(const uint8_t addr[16], char (&buf)[address_text_size])
{
    if (inet_ntop(head_form(addr) ? AF_INET : AF_INET6, addr, buf, sizeof buf) == nullptr)
        buf[0] = '\0';
    return buf;
}

bool parse_ipv4(const char* text, uint8_t out[4])
{
    if (inet_pton(AF_INET, text, out) == 1)
        return true;
    memset(out, 0, 4);
    return false;
}

bool parse_ipv6(const char* text, uint8_t out[16])
{
    if (inet_pton(AF_INET6, text, out) == 1)
        return true;
    memset(out, 0, 16);
    return false;
}

bool parse_address(const char* text, uint8_t out[16])
{
    memset(out, 0, 16);
    return parse_ipv4(text, out) || parse_ipv6(text, out);
}

bool is_multicast(const uint8_t addr[16], bool ipv6)
{
    if (!ipv6)
        return head_form(addr) && (addr[0] & 0xf0) == 0xe0;
    return addr[0] == 0xff;
}

} // namespace xpon
