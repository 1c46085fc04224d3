// SPDX-License-Identifier: MIT
// A value from its text, checked against the name table: numbers (as
// iproute2 reads them), words, addresses and prefixes; and the list of
// ports of -ports and XPON_IGMP_PORTS.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "address.h"
#include "igmpctl.h"
#include "number.h"

namespace igmpctl {

namespace {

// A number within the field's range: 1; out of range (refused here): 0;
// no number at all (for the caller to refuse): -1.
int number_in_range(field f, const char* text, int64_t* out)
{
    const sc::field_info& fi = sc::info(f);
    switch (xpon::parse_number(text, fi.lo, fi.hi, out)) {
    case xpon::number_status::ok:
        return 1;
    case xpon::number_status::out_of_range:
        return refuse("%s: %s is out of range %lld-%lld", fi.name(), echoed(text).text, static_cast<long long>(fi.lo),
                      static_cast<long long>(fi.hi));
    case xpon::number_status::not_a_number:
        break;
    }
    return -1;
}

bool parse_prefix(field f, const char* text, uint8_t out[16])
{
    const char* name = sc::info(f).name();
    char addr[64];
    const char* slash = strchr(text, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
    if (slash != nullptr && strcmp(slash + 1, "96") != 0)
        return refuse("%s: '%s': the prefix is 96 bits long (/96)", name, echoed(text).text);
    if (len >= sizeof addr)
        return refuse("%s: '%s' is not an IPv6 prefix", name, echoed(text).text);
    memcpy(addr, text, len);
    addr[len] = '\0';
    if (!xpon::parse_ipv6(addr, out))
        return refuse("%s: '%s' is not an IPv6 prefix", name, echoed(text).text);
    if (out[12] || out[13] || out[14] || out[15])
        return refuse("%s: '%s' has bits beyond the 96-bit prefix", name, echoed(text).text);
    return true;
}

// The words of an enumeration for a refusal: "gpon, epon".
const char* word_names(field f, char* buf, size_t size)
{
    size_t used = 0;
    buf[0] = '\0';
    for (const sc::word& w : sc::words)
        if (w.f == f) {
            int m = snprintf(buf + used, size - used, "%s%s", used != 0 ? ", " : "", w.text);
            if (m > 0 && static_cast<size_t>(m) < size - used)
                used += static_cast<size_t>(m);
        }
    return buf;
}

} // namespace

bool parse_value(field f, const char* text, value& out)
{
    const sc::field_info& fi = sc::info(f);
    out.f = f;
    out.n = 0;
    out.v6 = false;
    memset(out.a, 0, sizeof out.a);
    switch (fi.k) {
    case sc::kind::address:
        if (xpon::parse_ipv4(text, out.a))
            return true;
        if (!xpon::parse_ipv6(text, out.a))
            return refuse("%s: '%s' is not an IPv4 or IPv6 address", fi.name(), echoed(text).text);
        out.v6 = true;
        return true;
    case sc::kind::prefix:
        return parse_prefix(f, text, out.a);
    case sc::kind::ipv4_word: {
        uint8_t a[4];
        if (!xpon::parse_ipv4(text, a))
            return refuse("%s: '%s' is not an IPv4 address", fi.name(), echoed(text).text);
        uint32_t word;
        memcpy(&word, a, sizeof word);
        out.n = word;
        return true;
    }
    case sc::kind::on_off:
    case sc::kind::enumeration:
    case sc::kind::number: {
        if (fi.k != sc::kind::number && sc::value_of_word(f, text, &out.n))
            return true;
        int got = number_in_range(f, text, &out.n);
        if (got >= 0)
            return got == 1;
        char buf[128];
        if (fi.k == sc::kind::on_off)
            return refuse("%s: '%s' is not on, off or a number", fi.name(), echoed(text).text);
        if (fi.k == sc::kind::enumeration)
            return refuse("%s: '%s' is not %s or a number", fi.name(), echoed(text).text,
                          word_names(f, buf, sizeof buf));
        return refuse("%s: '%s' is not a number", fi.name(), echoed(text).text);
    }
    }
    return false;
}

bool resolve_ports(port_list& out)
{
    const char* text = ctx.ports_option;
    const char* what = "-ports";
    if (text == nullptr) {
        text = getenv("XPON_IGMP_PORTS");
        what = "XPON_IGMP_PORTS";
    }
    out.n = 0;
    if (text == nullptr || text[0] == '\0') {
        out.n = 1;
        out.lo[0] = 1;
        out.hi[0] = 4;
        return true;
    }
    // LIST: PORT or LO-HI, separated by commas.
    char item[32];
    for (const char* p = text;;) {
        size_t len = strcspn(p, ",");
        if (len == 0 || len >= sizeof item)
            return refuse("%s: '%s' is not a list of ports (1,2,5-8)", what, echoed(text).text);
        memcpy(item, p, len);
        item[len] = '\0';
        if (out.n == port_list::max_ranges)
            return refuse("%s: more than %d ranges of ports", what, port_list::max_ranges);
        char* dash = strchr(item + 1, '-');
        if (dash != nullptr)
            *dash = '\0';
        value lo{}, hi{};
        if (!parse_value(sc::port, item, lo) || !parse_value(sc::port, dash != nullptr ? dash + 1 : item, hi))
            return false;
        if (hi.n < lo.n)
            return refuse("%s: %lld-%lld is an empty range", what, static_cast<long long>(lo.n),
                          static_cast<long long>(hi.n));
        out.lo[out.n] = static_cast<int>(lo.n);
        out.hi[out.n] = static_cast<int>(hi.n);
        out.n++;
        if (p[len] == '\0')
            return true;
        p += len + 1;
    }
}

} // namespace igmpctl
