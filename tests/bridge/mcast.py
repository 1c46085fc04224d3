# SPDX-License-Identifier: MIT
"""Multicast hosts for the bridge agent's namespace tests (standard library only).

  mcast.py listen IF SECONDS GROUP...   join the groups (IP_ADD_MEMBERSHIP or
                                        IPV6_JOIN_GROUP) and count, with a packet
                                        socket on IF, the UDP packets of every
                                        multicast group that reach IF, joined or not
  mcast.py send SECONDS RATE GROUP...   send RATE UDP packets a second to each group
  mcast.py reports IF SECONDS [READY]   count the IGMP and MLD reports that reach IF,
                                        by group (leaves and v3 exclusions apart);
                                        READY is made once the capture listens

Each prints one JSON object at the end: {"group": count, ...}.
"""
import json
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PORT = 5000


def packet_socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    return s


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


def frames_in(cap, seconds):
    """The frames the packet socket receives for that long, none of its own."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        if not select.select([cap], [], [], left)[0]:
            continue
        frame, addr = cap.recvfrom(65535)
        if addr[2] != socket.PACKET_OUTGOING:
            yield frame


def listen(ifname, seconds, groups):
    cap = packet_socket(ifname)
    socks = []
    for g in groups:
        if ":" in g:
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            idx = socket.if_nametoindex(ifname)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                         socket.inet_pton(socket.AF_INET6, g) + struct.pack("@I", idx))
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(g) + socket.inet_aton("0.0.0.0"))
        socks.append(s)
    counts = {}
    for frame in frames_in(cap, seconds):
        t, off = ethertype(frame)
        if t == 0x0800 and frame[off + 9] == 17 and 224 <= frame[off + 16] <= 239:
            g = socket.inet_ntoa(frame[off + 16:off + 20])
        elif t == 0x86DD and frame[off + 24] == 0xFF and ipv6_payload(frame, off)[0] == 17:
            g = socket.inet_ntop(socket.AF_INET6, frame[off + 24:off + 40])
        else:
            continue
        counts[g] = counts.get(g, 0) + 1
    print(json.dumps(counts))


def send(seconds, rate, groups):
    out = []
    for g in groups:
        if ":" in g:
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 4)
            out.append((s, (g, PORT)))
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


def reports(ifname, seconds, ready=None):
    cap = packet_socket(ifname)
    if ready:  # the capture listens from now on
        open(ready, "w").close()
    counts = {}

    def note(key):
        counts[key] = counts.get(key, 0) + 1

    for frame in frames_in(cap, seconds):
        t, off = ethertype(frame)
        if t == 0x0800 and frame[off + 9] == 2:
            igmp = off + (frame[off] & 15) * 4
            kind = frame[igmp]
            if kind in (0x12, 0x16):
                note(socket.inet_ntoa(frame[igmp + 4:igmp + 8]))
            elif kind == 0x17:
                note("leave " + socket.inet_ntoa(frame[igmp + 4:igmp + 8]))
            elif kind == 0x22:
                (n,) = struct.unpack_from("!H", frame, igmp + 6)
                r = igmp + 8
                for _ in range(n):
                    rtype, aux, nsrc = struct.unpack_from("!BBH", frame, r)
                    g = socket.inet_ntoa(frame[r + 4:r + 8])
                    note(("leave " + g) if rtype in (1, 3) and nsrc == 0 else g)
                    r += 8 + 4 * nsrc + 4 * aux
        elif t == 0x86DD:
            nh, icmp = ipv6_payload(frame, off)
            if nh != 58:
                continue
            kind = frame[icmp]
            if kind == 131:
                note(socket.inet_ntop(socket.AF_INET6, frame[icmp + 8:icmp + 24]))
            elif kind == 143:
                (n,) = struct.unpack_from("!H", frame, icmp + 6)
                r = icmp + 8
                for _ in range(n):
                    rtype, aux, nsrc = struct.unpack_from("!BBH", frame, r)
                    g = socket.inet_ntop(socket.AF_INET6, frame[r + 4:r + 20])
                    note(("leave " + g) if rtype in (1, 3) and nsrc == 0 else g)
                    r += 20 + 16 * nsrc + 4 * aux
    print(json.dumps(counts))


def main():
    cmd = sys.argv[1]
    if cmd == "listen":
        listen(sys.argv[2], float(sys.argv[3]), sys.argv[4:])
    elif cmd == "send":
        send(float(sys.argv[2]), float(sys.argv[3]), sys.argv[4:])
    elif cmd == "reports":
        reports(sys.argv[2], float(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
