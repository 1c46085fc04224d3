// SPDX-License-Identifier: MIT
#include "address.h"

#include <arpa/inet.h>
#include <string.h>

static_assert(xpon::address_text_size == INET6_ADDRSTRLEN);

namespace xpon {

const char* address_text(const uint8_t addr[16], char (&buf)[address_text_size])
{
    bool head = true;
    for (int i = 4; i < 16; i++)
        head = head && addr[i] == 0;
    if (inet_ntop(head ? AF_INET : AF_INET6, addr, buf, sizeof buf) == nullptr)
        buf[0] = '\0';
    return buf;
}

bool parse_address(const char* text, uint8_t out[16])
{
    memset(out, 0, 16);
    if (inet_pton(AF_INET, text, out) == 1 || inet_pton(AF_INET6, text, out) == 1)
        return true;
    memset(out, 0, 16);
    return false;
}

} // namespace xpon
