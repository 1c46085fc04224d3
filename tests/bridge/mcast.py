# SPDX-License-Identifier: MIT
"""Multicast hosts for the bridge agent's namespace tests (standard library only).

  mcast.py listen IF SECONDS [--ready FILE] [--stop FILE] GROUP...
        join the groups (IP_ADD_MEMBERSHIP or IPV6_JOIN_GROUP) and count, with a
        packet socket on IF, the UDP packets of every multicast group that reach
        IF, joined or not: {"group": count, ..., "reports": ..., "queries": ...}
  mcast.py leave IF AT GRACE SECONDS [--ready FILE] GROUP...
        the same, but the first GROUP is left (IP_DROP_MEMBERSHIP or
        IPV6_LEAVE_GROUP) AT seconds in, the others kept: {"before": counts
        until then, "after": counts from AT + GRACE on, "left": the leave's
        wall-clock time, "reports": ..., "queries": ...}
        (a GROUP@SOURCE of listen and leave joins GROUP from SOURCE only)
  mcast.py send SECONDS RATE GROUP...
        send RATE UDP packets a second to each group: {"group": sent, ...}
  mcast.py craft IF SOURCE KIND GROUP [QRV [QQIC]]
        send one IGMP message that the host's stack would not send now, from
        IF's MAC address and SOURCE: KIND v1-report (IGMPv1, no Router Alert),
        v2-leave (IGMPv2), v3-is-ex or v3-is-in (an IGMPv3 report of one
        MODE_IS_EXCLUDE or MODE_IS_INCLUDE record without sources), query (a
        query of GROUP, 0.0.0.0 for a general one, with a maximum response
        of 1 s: IGMPv2, or with QRV an IGMPv3 one, QQIC 125 unless given): {"sent":
        wall-clock time}
  mcast.py querier IF SOURCE COUNT QRV QQIC
        an IGMPv3 querier: COUNT general queries of craft's, one a second,
        from one process (no start-up between them): {"first": the first's
        wall-clock time, "last": the last's}
  mcast.py frames IF SOURCE KIND GROUP COUNT [RATE]
        send COUNT frames that no host's stack sends, from IF's MAC address
        and SOURCE (IPv6: fe80::SOURCE's last byte), RATE a second (default:
        at once): KIND frag4 (a non-first fragment of an IGMPv2 report, the
        n-th of GROUP + n), frag6 (an MLDv2 report of GROUP in two
        fragments), tags3 (a UDP packet to GROUP behind VLAN tags 5, 6 and
        7), query2 (IGMPv2 general query), query3 (IGMPv3, QRV 7, QQIC 1),
        query6 (MLDv2 general query), pim-hello (PIMv2 to 224.0.0.13),
        mrd-adv (MLD multicast router advertisement, ICMPv6 151):
        {"sent": COUNT}
  mcast.py reports IF SECONDS [READY [STOP]]
        count the IGMP and MLD reports that reach IF, by group (leaves and v3
        exclusions apart): {"group": count, "leave group": count, ...}

The --ready FILE (READY) is made once the capture listens; listen ends early
once the --stop FILE (reports: STOP) is there.  "reports" is what the reports command prints;
"fragments" counts the fragments of IGMP messages and the first fragments of
ICMPv6 ones (without them nothing is reassembled), "routers" the PIM
messages and MLD router advertisements; "queries" lists the IGMP and MLD queries that reached IF, each [time, source,
group, code, length]: the kernel's wall-clock receive time, the maximum
response code (IGMP: the byte; MLD: the 16-bit field) and the length of the
IGMP or MLD message.  Frames the host sent itself are not counted.  Each
command prints one JSON object at the end.
"""
import json
import os
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_RCVBUFFORCE = 33
SOL_PACKET = 263
PACKET_STATISTICS = 6
PORT = 5000


def packet_socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    try:  # room for a burst while the machine is busy elsewhere (root)
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    except OSError:
        pass
    s.bind((ifname, 0))
    return s


def capture_drops(cap):
    """Frames the packet socket dropped for want of room (since the last
    call): what a capture missed that the interface received."""
    data = cap.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)
    return struct.unpack("@II", data)[1]


def ipv6_payload(frame, off):
    """(next header, offset of the upper layer) past the extension headers."""
    nh = frame[off + 6]
    off += 40
    while nh in (0, 43, 60) and off + 2 <= len(frame):
        nh, off = frame[off], off + (frame[off + 1] + 1) * 8
    return nh, off


def ethertype(frame):
    off = 12
    t = struct.unpack_from("!H", frame, off)[0]
    while t in (0x8100, 0x88A8):
        off += 4
        t = struct.unpack_from("!H", frame, off)[0]
    return t, off + 2


def frames_in(cap, seconds, stop=None):
    """(frame, receive time) of the frames the packet socket receives for
    that long (or until the stop file is there), none of its own."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or (stop and os.path.exists(stop)):
            return
        if not select.select([cap], [], [], min(left, 0.05) if stop else left)[0]:
            continue
        frame, anc, _, addr = cap.recvmsg(65535, 64)
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        stamp = time.time()
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                sec, nsec = struct.unpack("@qq", data[:16])
                stamp = sec + nsec / 1e9
        yield frame, stamp


class Tally:
    """What reached the interface: UDP packets by group, reports, queries."""

    def __init__(self):
        self.udp = {}
        self.reports = {}
        self.queries = []
        self.fragments = 0
        self.routers = 0

    def report(self, key):
        self.reports[key] = self.reports.get(key, 0) + 1

    def udp_group(self, frame):
        """The multicast group of a UDP packet, or None."""
        t, off = ethertype(frame)
        if t == 0x0800 and frame[off + 9] == 17 and 224 <= frame[off + 16] <= 239:
            return socket.inet_ntoa(frame[off + 16:off + 20])
        if t == 0x86DD and frame[off + 24] == 0xFF and ipv6_payload(frame, off)[0] == 17:
            return socket.inet_ntop(socket.AF_INET6, frame[off + 24:off + 40])
        return None

    def add(self, frame, stamp):
        """The frame's UDP group, if it is one (after counting it)."""
        g = self.udp_group(frame)
        if g:
            self.udp[g] = self.udp.get(g, 0) + 1
            return g
        t, off = ethertype(frame)
        if t == 0x0800 and frame[off + 9] == 103 or t == 0x86DD and ipv6_payload(frame, off)[0] == 103:
            self.routers += 1
        elif t == 0x0800 and frame[off + 9] == 2 and struct.unpack_from("!H", frame, off + 6)[0] & 0x3FFF:
            self.fragments += 1
        elif t == 0x0800 and frame[off + 9] == 2:
            self.igmp(frame, off, stamp)
        elif t == 0x86DD:
            nh, icmp = ipv6_payload(frame, off)
            if nh == 44:  # a first fragment (what a router could reassemble), of ICMPv6
                self.fragments += struct.unpack_from("!H", frame, icmp + 2)[0] >> 3 == 0 and frame[icmp] == 58
            elif nh == 58 and frame[icmp] == 151:
                self.routers += 1
            elif nh == 58:
                self.mld(frame, off, icmp, stamp)
        return None

    def igmp(self, frame, off, stamp):
        igmp = off + (frame[off] & 15) * 4
        length = struct.unpack_from("!H", frame, off + 2)[0] - (igmp - off)
        kind = frame[igmp]
        if kind == 0x11:
            self.queries.append([stamp, socket.inet_ntoa(frame[off + 12:off + 16]),
                                 socket.inet_ntoa(frame[igmp + 4:igmp + 8]), frame[igmp + 1], length])
        elif kind in (0x12, 0x16):
            self.report(socket.inet_ntoa(frame[igmp + 4:igmp + 8]))
        elif kind == 0x17:
            self.report("leave " + socket.inet_ntoa(frame[igmp + 4:igmp + 8]))
        elif kind == 0x22:
            (n,) = struct.unpack_from("!H", frame, igmp + 6)
            r = igmp + 8
            for _ in range(n):
                rtype, aux, nsrc = struct.unpack_from("!BBH", frame, r)
                g = socket.inet_ntoa(frame[r + 4:r + 8])
                self.report(("leave " + g) if rtype in (1, 3) and nsrc == 0 else g)
                r += 8 + 4 * nsrc + 4 * aux

    def mld(self, frame, off, icmp, stamp):
        kind = frame[icmp]
        if kind == 130:
            self.queries.append([stamp, socket.inet_ntop(socket.AF_INET6, frame[off + 8:off + 24]),
                                 socket.inet_ntop(socket.AF_INET6, frame[icmp + 8:icmp + 24]),
                                 struct.unpack_from("!H", frame, icmp + 4)[0],
                                 off + 40 + struct.unpack_from("!H", frame, off + 4)[0] - icmp])
        elif kind == 131:
            self.report(socket.inet_ntop(socket.AF_INET6, frame[icmp + 8:icmp + 24]))
        elif kind == 132:
            self.report("leave " + socket.inet_ntop(socket.AF_INET6, frame[icmp + 8:icmp + 24]))
        elif kind == 143:
            (n,) = struct.unpack_from("!H", frame, icmp + 6)
            r = icmp + 8
            for _ in range(n):
                rtype, aux, nsrc = struct.unpack_from("!BBH", frame, r)
                g = socket.inet_ntop(socket.AF_INET6, frame[r + 4:r + 20])
                self.report(("leave " + g) if rtype in (1, 3) and nsrc == 0 else g)
                r += 20 + 16 * nsrc + 4 * aux


def membership(ifname, g, join):
    """The setsockopt arguments that join g on ifname (join) or leave it;
    GROUP@SOURCE is a source-specific join (IP_ADD_SOURCE_MEMBERSHIP and
    IP_DROP_SOURCE_MEMBERSHIP, MCAST_JOIN_SOURCE_GROUP and
    MCAST_LEAVE_SOURCE_GROUP: the host reports INCLUDE {SOURCE})."""
    if "@" in g and ":" in g:
        group, source = g.split("@")
        opt = getattr(socket, "MCAST_JOIN_SOURCE_GROUP" if join else "MCAST_LEAVE_SOURCE_GROUP", 46 if join else 47)

        def sockaddr(a):  # a sockaddr_in6 in a sockaddr_storage
            sin6 = struct.pack("@H", socket.AF_INET6) + bytes(6) + socket.inet_pton(socket.AF_INET6, a) + bytes(4)
            return sin6 + bytes(128 - len(sin6))
        head = struct.pack("@I", socket.if_nametoindex(ifname))
        head += bytes(-len(head) % struct.calcsize("@L"))  # the storage's alignment
        return socket.IPPROTO_IPV6, opt, head + sockaddr(group) + sockaddr(source)
    if "@" in g:
        group, source = g.split("@")
        opt = getattr(socket, "IP_ADD_SOURCE_MEMBERSHIP" if join else "IP_DROP_SOURCE_MEMBERSHIP", 39 if join else 40)
        addrs = socket.inet_aton(group) + socket.inet_aton("0.0.0.0") + socket.inet_aton(source)
        return socket.IPPROTO_IP, opt, addrs
    if ":" in g:
        opt = socket.IPV6_JOIN_GROUP if join else socket.IPV6_LEAVE_GROUP
        req = socket.inet_pton(socket.AF_INET6, g) + struct.pack("@I", socket.if_nametoindex(ifname))
        return socket.IPPROTO_IPV6, opt, req
    opt = socket.IP_ADD_MEMBERSHIP if join else socket.IP_DROP_MEMBERSHIP
    return socket.IPPROTO_IP, opt, socket.inet_aton(g) + socket.inet_aton("0.0.0.0")


def join(ifname, groups):
    socks = []
    for g in groups:
        s = socket.socket(socket.AF_INET6 if ":" in g else socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(*membership(ifname, g, True))
        socks.append(s)
    return socks


def options(args):
    """({"ready": FILE, "stop": FILE} as given, the groups that follow)."""
    opts = {}
    while len(args) >= 2 and args[0] in ("--ready", "--stop"):
        opts[args[0][2:]] = args[1]
        args = args[2:]
    return opts, args


def made(path):
    if path:
        open(path, "w").close()


def listen(ifname, seconds, args):
    opts, groups = options(args)
    cap = packet_socket(ifname)
    socks = join(ifname, groups)  # members until the end
    made(opts.get("ready"))
    tally = Tally()
    for frame, stamp in frames_in(cap, seconds, opts.get("stop")):
        tally.add(frame, stamp)
    out = dict(tally.udp)
    out.update(reports=tally.reports, queries=tally.queries, fragments=tally.fragments, routers=tally.routers,
               drops=capture_drops(cap))
    print(json.dumps(out))


def leave(ifname, at, grace, seconds, args):
    opts, groups = options(args)
    cap = packet_socket(ifname)
    socks = join(ifname, groups)
    made(opts.get("ready"))
    tally = Tally()
    before, after = {}, {}
    for frame, stamp in frames_in(cap, at):
        g = tally.add(frame, stamp)
        if g:
            before[g] = before.get(g, 0) + 1
    left = time.time()
    socks[0].setsockopt(*membership(ifname, groups[0], False))
    for frame, stamp in frames_in(cap, seconds - at):
        g = tally.add(frame, stamp)
        if g and stamp >= left + grace:
            after[g] = after.get(g, 0) + 1
    print(json.dumps({"before": before, "after": after, "left": left,
                      "reports": tally.reports, "queries": tally.queries}))


def send(seconds, rate, groups):
    out = []
    for g in groups:
        if ":" in g:
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 4)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
        out.append((s, (g, PORT)))
    counts = {g: 0 for g in groups}
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        for (s, dst), g in zip(out, groups):
            s.sendto(b"x" * 64, dst)
            counts[g] += 1
        n += 1
        pause = start + n / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    print(json.dumps(counts))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def craft(ifname, source, kind, group, qrv=None, qqic=125):
    g = socket.inet_aton(group)
    alert = b"\x94\x04\x00\x00"
    if kind == "query":
        dst = g if group != "0.0.0.0" else socket.inet_aton("224.0.0.1")
        igmp, options = struct.pack("!BBH4s", 0x11, 10, 0, g), alert
        if qrv is not None:
            igmp += struct.pack("!BBH", int(qrv), int(qqic), 0)
    elif kind == "v1-report":
        igmp, dst, options = struct.pack("!BBH4s", 0x12, 0, 0, g), g, b""
    elif kind == "v2-leave":
        igmp, dst, options = struct.pack("!BBH4s", 0x17, 0, 0, g), socket.inet_aton("224.0.0.2"), alert
    elif kind in ("v3-is-in", "v3-is-ex"):
        record = struct.pack("!BBH4s", 1 if kind == "v3-is-in" else 2, 0, 0, g)
        igmp, dst, options = struct.pack("!BBHHH", 0x22, 0, 0, 0, 1) + record, socket.inet_aton("224.0.0.22"), alert
    else:
        sys.exit("craft: unknown kind " + kind)
    igmp = bytearray(igmp)
    struct.pack_into("!H", igmp, 2, checksum(bytes(igmp)))
    ihl = 20 + len(options)
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | ihl // 4, 0xC0, ihl + len(igmp), 0, 0, 1, 2, 0,
                               socket.inet_aton(source), dst) + options)
    struct.pack_into("!H", ip, 10, checksum(bytes(ip)))
    with open("/sys/class/net/%s/address" % ifname) as f:
        mac = bytes.fromhex(f.read().strip().replace(":", ""))
    eth = bytes([0x01, 0x00, 0x5E, dst[1] & 0x7F, dst[2], dst[3]]) + mac + b"\x08\x00"
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    sent = time.time()
    s.send(eth + bytes(ip) + bytes(igmp))
    return sent


def querier(ifname, source, count, qrv, qqic):
    first = time.monotonic()
    sent = []
    for i in range(int(count)):
        pause = first + i - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        sent.append(craft(ifname, source, "query", "0.0.0.0", qrv, qqic))
    print(json.dumps({"first": sent[0], "last": sent[-1]}))


def ipv4(source, dst, proto, payload, options=b"", frag=0, ident=0):
    ihl = 20 + len(options)
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | ihl // 4, 0xC0, ihl + len(payload), ident, frag, 1, proto, 0,
                               socket.inet_aton(source), dst) + options)
    struct.pack_into("!H", ip, 10, checksum(bytes(ip)))
    return bytes(ip) + payload


def icmpv6(source, dst, body):
    """An ICMPv6 message with its checksum over the pseudo-header."""
    pseudo = source + dst + struct.pack("!IxxxB", len(body), 58)
    body = bytearray(body)
    struct.pack_into("!H", body, 2, checksum(pseudo + bytes(body)))
    return bytes(body)


def ipv6(source, dst, nh, payload):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), nh, 1, source, dst) + payload


def eth(ifname, dst_ip, ethertype, tags=()):
    with open("/sys/class/net/%s/address" % ifname) as f:
        mac = bytes.fromhex(f.read().strip().replace(":", ""))
    if len(dst_ip) == 16:
        dst = b"\x33\x33" + dst_ip[12:]
    else:
        dst = bytes([0x01, 0x00, 0x5E, dst_ip[1] & 0x7F, dst_ip[2], dst_ip[3]])
    head = dst + mac
    for vid in tags:
        head += struct.pack("!HH", 0x8100, vid)
    return head + struct.pack("!H", ethertype)


def frames(ifname, source, kind, group, count, rate=None):
    """The frames of one KIND (see frames in the usage), sent."""
    alert4, hbh = b"\x94\x04\x00\x00", b"\x00\x00\x05\x02\x00\x00\x01\x00"  # Router Alert (HbH: next header set below)
    src6 = socket.inet_pton(socket.AF_INET6, "fe80::%x" % int(source.split(".")[-1]))
    out = []
    count = int(count)
    if kind == "frag4":
        for n in range(count):
            a = struct.unpack("!I", socket.inet_aton(group))[0] + n
            g = struct.pack("!I", a)
            igmp = bytearray(struct.pack("!BBH4s", 0x16, 0, 0, g))
            struct.pack_into("!H", igmp, 2, checksum(bytes(igmp)))
            out.append(eth(ifname, g, 0x0800) + ipv4(source, g, 2, bytes(igmp), alert4, frag=1, ident=n))
    elif kind == "frag6":
        g = socket.inet_pton(socket.AF_INET6, group)
        dst = socket.inet_pton(socket.AF_INET6, "ff02::16")
        mld = icmpv6(src6, dst, struct.pack("!BBHHH", 143, 0, 0, 0, 1) + struct.pack("!BBH16s", 2, 0, 0, g))
        e = eth(ifname, dst, 0x86DD)
        for n in range(count):
            for off, part, more in ((0, mld[:16], 1), (2, mld[16:], 0)):
                frag = struct.pack("!BxHI", 58, off << 3 | more, 0x1000 + n)
                out.append(e + ipv6(src6, dst, 0, b"\x2c" + hbh[1:] + frag + part))
    elif kind == "tags3":
        g = socket.inet_aton(group)
        udp = struct.pack("!HHHH", PORT, PORT, 8 + 64, 0) + b"x" * 64
        out = [eth(ifname, g, 0x0800, (5, 6, 7)) + ipv4(source, g, 17, udp)] * count
    elif kind in ("query2", "query3"):
        igmp = struct.pack("!BBH4s", 0x11, 10, 0, b"\0" * 4) + (struct.pack("!BBH", 7, 1, 0) if kind == "query3" else b"")
        igmp = bytearray(igmp)
        struct.pack_into("!H", igmp, 2, checksum(bytes(igmp)))
        dst = socket.inet_aton("224.0.0.1")
        out = [eth(ifname, dst, 0x0800) + ipv4(source, dst, 2, bytes(igmp), alert4)] * count
    elif kind == "query6":
        dst = socket.inet_pton(socket.AF_INET6, "ff02::1")
        mld = icmpv6(src6, dst, struct.pack("!BBHHH16sBBH", 130, 0, 0, 1000, 0, b"\0" * 16, 2, 125, 0))
        out = [eth(ifname, dst, 0x86DD) + ipv6(src6, dst, 0, b"\x3a" + hbh[1:] + mld)] * count
    elif kind == "pim-hello":
        dst = socket.inet_aton("224.0.0.13")
        pim = bytearray(struct.pack("!BBHHHH", 0x20, 0, 0, 1, 2, 105))  # hello, holdtime 105 s
        struct.pack_into("!H", pim, 2, checksum(bytes(pim)))
        out = [eth(ifname, dst, 0x0800) + ipv4(source, dst, 103, bytes(pim))] * count
    elif kind == "mrd-adv":
        dst = socket.inet_pton(socket.AF_INET6, "ff02::6a")
        adv = icmpv6(src6, dst, struct.pack("!BBHHH", 151, 20, 0, 125, 2))
        out = [eth(ifname, dst, 0x86DD) + ipv6(src6, dst, 0, b"\x3a" + hbh[1:] + adv)] * count
    else:
        sys.exit("frames: unknown kind " + kind)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    start = time.monotonic()
    for n, f in enumerate(out):
        s.send(f)
        if rate:
            pause = start + (n + 1) / float(rate) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
    print(json.dumps({"sent": count}))


def reports(ifname, seconds, ready=None, stop=None):
    cap = packet_socket(ifname)
    made(ready)
    tally = Tally()
    for frame, stamp in frames_in(cap, seconds, stop):
        tally.add(frame, stamp)
    print(json.dumps(tally.reports))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "listen":
        listen(args[0], float(args[1]), args[2:])
    elif cmd == "leave":
        leave(args[0], float(args[1]), float(args[2]), float(args[3]), args[4:])
    elif cmd == "send":
        send(float(args[0]), float(args[1]), args[2:])
    elif cmd == "craft":
        print(json.dumps({"sent": craft(*args[0:6])}))
    elif cmd == "querier":
        querier(*args[0:5])
    elif cmd == "frames":
        frames(*args[0:6])
    elif cmd == "reports":
        reports(args[0], float(args[1]), *args[2:4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
