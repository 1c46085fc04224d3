// SPDX-License-Identifier: MIT
// The taps' socket filter, run as the kernel runs a classic program, over a
// table of crafted frames (kept or dropped), and against the parser: no
// frame that parse_frame() reads as IGMP or MLD is ever dropped, whole,
// cut at every length or with bytes changed; and the kernel takes it.
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crafted.h"
#include "packet.h"
#include "taps.h"

namespace {

using namespace crafted;
using xpon_bridge::change_to_exclude;
using xpon_bridge::tap_filter;
using xpon_bridge::tap_filter_len;

// A classic BPF program over a frame, as the kernel runs it: A, X and the
// scratch memory start at 0; a load past the frame's end drops it; the
// result is the length to keep (0: dropped).  Only forward jumps inside
// the program are allowed (as the kernel's checker has it).
uint32_t run(const sock_filter* prog, size_t n, const bytes& f)
{
    uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
    auto load = [&](uint32_t at, uint32_t size, bool* ok) {
        uint32_t v = 0;
        *ok = at < f.size() && size <= f.size() - at;
        for (uint32_t i = 0; *ok && i < size; i++)
            v = v << 8 | f[at + i];
        return v;
    };
    for (size_t pc = 0; pc < n; pc++) {
        const sock_filter& i = prog[pc];
        const uint32_t src = BPF_SRC(i.code) == BPF_X ? x : i.k;
        const uint32_t size = BPF_SIZE(i.code) == BPF_B ? 1 : BPF_SIZE(i.code) == BPF_H ? 2 : 4;
        bool ok = true;
        switch (BPF_CLASS(i.code)) {
        case BPF_LD:
            switch (BPF_MODE(i.code)) {
            case BPF_ABS: a = load(i.k, size, &ok); break;
            case BPF_IND: a = load(x + i.k, size, &ok); break;
            case BPF_IMM: a = i.k; break;
            case BPF_MEM: a = mem[i.k]; break;
            case BPF_LEN: a = static_cast<uint32_t>(f.size()); break;
            default: ADD_FAILURE() << "load mode at " << pc; return 0;
            }
            if (!ok)
                return 0;
            break;
        case BPF_LDX:
            switch (BPF_MODE(i.code)) {
            case BPF_IMM: x = i.k; break;
            case BPF_MEM: x = mem[i.k]; break;
            case BPF_LEN: x = static_cast<uint32_t>(f.size()); break;
            case BPF_MSH:
                x = (load(i.k, 1, &ok) & 0xf) * 4;
                if (!ok)
                    return 0;
                break;
            default: ADD_FAILURE() << "ldx mode at " << pc; return 0;
            }
            break;
        case BPF_ST: mem[i.k] = a; break;
        case BPF_STX: mem[i.k] = x; break;
        case BPF_ALU:
            switch (BPF_OP(i.code)) {
            case BPF_ADD: a += src; break;
            case BPF_SUB: a -= src; break;
            case BPF_AND: a &= src; break;
            case BPF_OR: a |= src; break;
            case BPF_LSH: a <<= src; break;
            case BPF_RSH: a >>= src; break;
            default: ADD_FAILURE() << "alu op at " << pc; return 0;
            }
            break;
        case BPF_JMP: {
            bool t;
            switch (BPF_OP(i.code)) {
            case BPF_JA:
                pc += i.k;
                continue;
            case BPF_JEQ: t = a == src; break;
            case BPF_JGT: t = a > src; break;
            case BPF_JGE: t = a >= src; break;
            case BPF_JSET: t = (a & src) != 0; break;
            default: ADD_FAILURE() << "jump op at " << pc; return 0;
            }
            pc += t ? i.jt : i.jf;
            if (pc + 1 >= n) {
                ADD_FAILURE() << "a jump past the end at " << pc;
                return 0;
            }
            break;
        }
        case BPF_RET: return BPF_RVAL(i.code) == BPF_A ? a : i.k;
        case BPF_MISC:
            if (BPF_MISCOP(i.code) == BPF_TAX)
                x = a;
            else
                a = x;
            break;
        default: ADD_FAILURE() << "class at " << pc; return 0;
        }
    }
    ADD_FAILURE() << "the program ran past its end";
    return 0;
}

bool kept(const bytes& f)
{
    return run(tap_filter, tap_filter_len, f) != 0;
}

// Frames the crafted ones do not make: a tag put in after the MAC
// addresses, IPv4 of any protocol, IPv6 with a chain of extension headers.
bytes tag(bytes f, uint16_t tpid, uint16_t vid = 5)
{
    f.insert(f.begin() + 12, {static_cast<uint8_t>(tpid >> 8), static_cast<uint8_t>(tpid),
                              static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)});
    return f;
}

bytes ipv4(uint8_t proto, bytes payload, std::initializer_list<uint8_t> dst = {10, 77, 0, 12})
{
    bytes f = igmp(payload, dst, [] {
        options o;
        o.router_alert = false;
        return o;
    }());
    f[14 + 9] = proto;
    f[0] = 0x02; // unicast
    return f;
}

struct ext {
    uint8_t type; // 0 hop-by-hop, 60 destination options, 43 routing
    uint8_t len8; // its length in 8 bytes, less one
};

// IPv6 from fe80::11 to ff02::16 with the extension headers, then the upper
// layer's protocol and bytes; a hop-by-hop header first holds a Router Alert.
bytes ipv6(std::initializer_list<ext> exts, uint8_t upper, bytes l4)
{
    bytes f = {0x33, 0x33, 0, 0, 0, 0x16, 0x02, 0, 0, 0, 0, 0x11, 0x86, 0xdd};
    bytes h(40, 0);
    h[0] = 0x60;
    h[6] = exts.size() ? exts.begin()->type : upper;
    h[7] = 1;
    h[8] = 0xfe, h[9] = 0x80, h[23] = 0x11;
    h[24] = 0xff, h[25] = 0x02, h[39] = 0x16;
    bytes rest;
    for (const ext* e = exts.begin(); e != exts.end(); e++) {
        bytes x((e->len8 + 1u) * 8, 0);
        x[0] = e + 1 != exts.end() ? e[1].type : upper;
        x[1] = e->len8;
        if (e->type == 0)
            x[2] = 5, x[3] = 2, x[6] = 1, x[7] = static_cast<uint8_t>(x.size() - 8); // Router Alert, PadN
        rest.insert(rest.end(), x.begin(), x.end());
    }
    rest.insert(rest.end(), l4.begin(), l4.end());
    put16(h, 4, static_cast<uint16_t>(rest.size()));
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

bytes icmp6(uint8_t type)
{
    bytes m = mld1(type, ff(0x0e, 7));
    m.resize(28, 0);
    return m;
}

bytes udp(size_t payload = 64)
{
    bytes u(8 + payload, 0xab);
    put16(u, 0, 4000), put16(u, 2, 5000), put16(u, 4, static_cast<uint16_t>(u.size()));
    return u;
}

options opt(int vlan, uint16_t frag = 0, bool alert = true)
{
    options o;
    o.vlan = vlan;
    o.frag = frag;
    o.router_alert = alert;
    return o;
}

struct filter_case {
    const char* name;
    bytes frame;
    bool kept;
};

std::vector<filter_case> cases()
{
    const auto g = std::initializer_list<uint8_t>{239, 1, 2, 3};
    const bytes v2 = igmp(igmp12(0x16, g), g);
    const bytes v3r = igmp(v3({{change_to_exclude, {239, 1, 2, 3}, {}}}), {224, 0, 0, 22});
    const bytes m2 = mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16));
    const bytes stream4 = ipv4(17, udp(), g);
    bytes stream6 = ipv6({}, 17, udp());
    return {
        // What the agent reads: every IGMP message and MLD one, good or not.
        {"igmpv2 report", v2, true},
        {"igmpv3 report", v3r, true},
        {"igmpv2 leave", igmp(igmp12(0x17, g), {224, 0, 0, 2}), true},
        {"igmpv1 report (no options)", igmp(igmp12(0x12, g), g, opt(-1, 0, false)), true},
        {"igmp query", igmp(igmp_query(100, {0, 0, 0, 0}), {224, 0, 0, 1}), true},
        {"igmp of an unknown type (the parser's to drop)", igmp(igmp12(0x30, g), g), true},
        {"igmp first fragment", igmp(igmp12(0x16, g), g, opt(-1, 0x2000)), true},
        {"igmp later fragment", igmp(igmp12(0x16, g), g, opt(-1, 1)), true},
        {"igmp cut short", igmp(igmp12(0x16, g), g, [] { options o; o.cut = 4; return o; }()), true},
        {"igmpv3 report, 802.1Q", igmp(v3({{change_to_exclude, {239, 1, 2, 3}, {}}}), {224, 0, 0, 22}, opt(5)),
         true},
        {"igmpv2 report, 802.1ad", tag(v2, ETH_P_8021AD), true},
        // Also three tags on the wire, the outer one in the auxiliary data.
        {"igmpv2 report, 802.1ad and 802.1Q", tag(tag(v2, ETH_P_8021Q, 6), ETH_P_8021AD), true},
        {"igmpv2 report, two 802.1Q", tag(tag(v2, ETH_P_8021Q), ETH_P_8021Q), true},
        {"mldv1 report", mld(mld1(131, ff(0x0e, 7)), ff(0x0e, 7)), true},
        {"mldv1 done", mld(mld1(132, ff(0x0e, 7)), ff(0x02, 2)), true},
        {"mldv2 report", m2, true},
        {"mld query", mld(mld_query(1000, bytes(16, 0), 2), ff(0x02, 1)), true},
        {"mldv2 report, 802.1Q", mld(mld2({{change_to_exclude, ff(0x0e, 7), {}}}), ff(0x02, 0x16), opt(9)),
         true},
        {"mldv2 report, 802.1ad and 802.1Q", tag(tag(m2, ETH_P_8021Q), ETH_P_8021AD), true},
        {"mldv2 report without hop-by-hop", ipv6({}, 58, icmp6(143)), true},
        {"mldv2 report, a 24-byte hop-by-hop", ipv6({{0, 2}}, 58, icmp6(143)), true},
        {"mld query without hop-by-hop", ipv6({}, 58, icmp6(130)), true},
        {"mldv1 report after destination options", ipv6({{60, 0}}, 58, icmp6(131)), true},
        {"mldv1 report after routing", ipv6({{43, 0}}, 58, icmp6(131)), true},
        {"mldv2 report after hop-by-hop and destination options", ipv6({{0, 0}, {60, 1}}, 58, icmp6(143)),
         true},
        {"three extension headers", ipv6({{0, 0}, {60, 0}, {60, 0}}, 58, icmp6(143)), true},
        // What it does not: streams, unicast, neighbour discovery, and
        // what the parser does not read.
        {"ipv4 multicast stream", stream4, false},
        {"ipv4 stream, two tags", tag(tag(stream4, ETH_P_8021Q), ETH_P_8021AD), false},
        {"ipv6 multicast stream", stream6, false},
        {"ipv6 stream, 802.1Q", tag(stream6, ETH_P_8021Q), false},
        {"unicast tcp", ipv4(6, bytes(40, 0)), false},
        {"unicast udp", ipv4(17, udp(1400)), false},
        {"pim", ipv4(103, bytes(30, 0), {224, 0, 0, 13}), false},
        {"arp", [] {
             bytes f(42, 0);
             memset(f.data(), 0xff, 6);
             f[12] = 0x08, f[13] = 0x06;
             return f;
         }(),
         false},
        {"neighbour solicitation", ipv6({}, 58, icmp6(135)), false},
        {"mld router advertisement", ipv6({{0, 0}}, 58, icmp6(151)), false},
        {"icmpv6 echo", ipv6({}, 58, icmp6(128)), false},
        {"udp after hop-by-hop", ipv6({{0, 0}}, 17, udp()), false},
        {"igmpv2 report behind three tags", tag(tag(tag(v2, ETH_P_8021Q, 7), ETH_P_8021Q, 6), ETH_P_8021Q),
         false},
        {"igmp under an ipv6 ethertype", [&] {
             bytes f = v2;
             f[12] = 0x86, f[13] = 0xdd;
             return f;
         }(),
         false},
        {"a runt", bytes(v2.begin(), v2.begin() + 13), false},
    };
}

// Whether the agent reads the frame (parse_frame() says so).
bool read_by_agent(const bytes& f)
{
    return xpon_bridge::parse_frame(f.data(), f.size(), -1).kind != xpon_bridge::message::other;
}

TEST(BridgeTaps, FilterOverCraftedFrames)
{
    for (const filter_case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kept(c.frame), c.kept);
        // What the parser reads is kept, and a tag in the auxiliary data
        // changes nothing of what it reads (the filter never looks there).
        if (read_by_agent(c.frame)) {
            EXPECT_TRUE(c.kept);
        }
        EXPECT_EQ(xpon_bridge::parse_frame(c.frame.data(), c.frame.size(), 9).kind,
                  xpon_bridge::parse_frame(c.frame.data(), c.frame.size(), -1).kind);
    }
}

// Every frame that the agent reads passes: each of the table's, cut at
// every length, and with bytes of its headers changed at random (the
// EtherTypes and tags, IP's version, protocol and lengths, next headers).
TEST(BridgeTaps, FilterDropsNothingTheAgentReads)
{
    std::mt19937 rng(24);
    size_t read = 0, dropped_other = 0;
    auto check = [&](const bytes& f) {
        bool k = kept(f);
        if (read_by_agent(f)) {
            read++;
            EXPECT_TRUE(k) << "a frame of " << f.size() << " bytes";
        } else if (!k) {
            dropped_other++;
        }
    };
    for (const filter_case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (size_t len = 0; len <= c.frame.size(); len++)
            check(bytes(c.frame.begin(), c.frame.begin() + static_cast<long>(len)));
        static const uint8_t values[] = {0, 1, 2, 17, 43, 58, 60, 0x45, 0x60, 0x81, 0x86, 0x88, 0xa8, 0xdd, 130, 143};
        for (int k = 0; k < 400; k++) {
            bytes f = c.frame;
            for (int m = 1 + static_cast<int>(rng() % 3); m > 0; m--) {
                size_t at = rng() % std::min<size_t>(f.size(), 80);
                f[at] = rng() % 2 ? values[rng() % sizeof values] : static_cast<uint8_t>(rng());
            }
            check(f);
        }
    }
    // Both kinds were reached.
    EXPECT_GT(read, 1000u);
    EXPECT_GT(dropped_other, 1000u);
}

// The kernel's checker takes the program (on any socket; a packet one would
// need CAP_NET_RAW).
TEST(BridgeTaps, KernelTakesTheFilter)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sock_fprog prog = {tap_filter_len, const_cast<sock_filter*>(tap_filter)};
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0) << strerror(errno);
    close(fd);
}

} // namespace
