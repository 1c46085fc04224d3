// SPDX-License-Identifier: MIT
// The table of memberships fed any sequence of group records, as the
// snooper hands them over after admission, with the clock moving on and
// the timers running out between them.  Each 4 bytes and what they name are
// a step: the time that passes (byte 0, in tenths of the last member query
// time), the port, group and host (byte 1), the record's type and number
// of sources (byte 2), and which of 24 sources (byte 3 and the bytes that
// follow, one each).  After each step the table holds its bounds and its
// states: no source both requested and excluded, no excluded source in
// INCLUDE mode nor asked for, no timer beyond the membership interval, no
// group in INCLUDE mode without sources, the port's share kept, and the
// model's entries exactly the hosts' pairs.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "membership.h"

using namespace xpon_bridge;

namespace {

constexpr msec gmi = 260000, lmqt = 2000;

[[noreturn]] void fail(const char* what, const learnt_group& g)
{
    fprintf(stderr, "port %d group %u: %s\n", g.key.port, g.key.group[15], what);
    abort();
}

void check(const membership_table& t, const igmp_model& m, msec now)
{
    uint32_t pairs = 0;
    t.each_learnt([&](const learnt_group& g) {
        if (g.n_sources > max_sources || g.n_hosts > max_hosts)
            fail("over its bounds", g);
        if (g.mode == filter_mode::include && !g.n_sources)
            fail("INCLUDE {} kept", g);
        if (g.mode == filter_mode::exclude && sooner(after(now, gmi), g.expires))
            fail("group timer beyond the membership interval", g);
        uint16_t held = 0;
        for (size_t h = 0; h < g.n_hosts; h++) {
            const host_record& host = g.hosts[h];
            if (host.sources >> g.n_sources || (!host.sources && !host.every_source))
                fail("a host without pairs, or of no source", g);
            if (host.every_source && g.mode != filter_mode::exclude)
                fail("every source of an INCLUDE group", g);
            held = static_cast<uint16_t>(held | host.sources);
            pairs += host.every_source;
            for (uint16_t b = host.sources; b; b &= static_cast<uint16_t>(b - 1))
                pairs++;
        }
        for (size_t s = 0; s < g.n_sources; s++) {
            const source_record& src = g.sources[s];
            for (size_t o = 0; o < s; o++)
                if (memcmp(g.sources[o].addr, src.addr, 16) == 0)
                    fail("a source twice (requested and excluded)", g);
            if (src.excluded && (g.mode == filter_mode::include || src.asked || (held & (1u << s))))
                fail("an excluded source in INCLUDE mode, asked for or held", g);
            if (!src.excluded && sooner(after(now, gmi), src.expires))
                fail("source timer beyond the membership interval", g);
        }
    });
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        if (t.entries(p) > max_entries || t.pairs(p) > max_pairs || t.groups(p) > max_learnt) {
            fprintf(stderr, "port %d over its share\n", p);
            abort();
        }
    if (pairs != m.n_fwd) {
        fprintf(stderr, "%u pairs, %u model entries\n", pairs, m.n_fwd);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<igmp_model> m(new igmp_model);
    igmp_model_reset(m.get());
    std::unique_ptr<membership_table> t(new membership_table(*m));
    msec now = 0xfffff000u; // across the clock's wrap
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t* s = data + at;
        now += s[0] * (lmqt / 10);
        const int32_t port = IGMP_MODEL_FIRST_PORT + (s[1] & 3);
        const bool ipv6 = s[1] & 0x80;
        uint8_t group[16] = {};
        if (ipv6)
            group[0] = 0xff, group[1] = 0x0e, group[15] = static_cast<uint8_t>((s[1] >> 2) & 7);
        else
            group[0] = 239, group[3] = static_cast<uint8_t>((s[1] >> 2) & 7);
        uint8_t host[16] = {10, 0, 0, static_cast<uint8_t>(1 + ((s[1] >> 5) & 3))};
        const uint8_t type = static_cast<uint8_t>(1 + (s[2] & 7) % 6);
        const uint16_t n = static_cast<uint16_t>(s[2] >> 3); // up to 31: above the bound too
        at += 4;
        uint8_t sources[32][16] = {};
        uint32_t bandwidth[32] = {};
        for (uint16_t i = 0; i < n; i++) {
            uint8_t pick = at < size ? data[at++] : static_cast<uint8_t>(i);
            sources[i][0] = 10, sources[i][1] = 9, sources[i][3] = static_cast<uint8_t>(pick % 24);
            bandwidth[i] = pick;
        }
        const group_key k = make_key(port, 0, ipv6, group);
        join_fact j = {host, nullptr, static_cast<uint8_t>(1 + (s[3] & 1) + (ipv6 ? 0 : (s[3] >> 1) & 1)),
                       100, after(now, gmi), 1, -1};
        record_fact r = {type, n, sources[0], bandwidth, j, after(now, lmqt)};
        learnt_group* before = t->find(k);
        const uint8_t n_before = before ? before->n_sources : 0;
        if (t->apply(k, r) == join_outcome::no_room) {
            const learnt_group* g = t->find(k);
            if (g != before || (g && g->n_sources != n_before)) {
                fprintf(stderr, "a refused record changed the group\n");
                abort();
            }
        }
        learnt_group* g = t->find(k);
        if (g && (s[3] & 4))
            t->fast_leave(*g, now);
        t->each_learnt([&](learnt_group& x) {
            if (t->expire(x, now))
                t->drop(x);
        });
        check(*t, *m, now);
    }
    return 0;
}
