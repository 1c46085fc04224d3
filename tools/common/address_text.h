/* SPDX-License-Identifier: MIT */
// The text form of a 16-byte address field, for the tools and the service:
// bytes 4-15 all zero show as IPv4 (head form), anything else as IPv6.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <string>

inline std::string address_text(const uint8_t a[16])
{
    char buf[INET6_ADDRSTRLEN];
    bool head = true;
    for (int i = 4; i < 16; i++)
        head = head && a[i] == 0;
    inet_ntop(head ? AF_INET : AF_INET6, a, buf, sizeof buf);
    return buf;
}
