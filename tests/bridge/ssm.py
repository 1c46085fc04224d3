# SPDX-License-Identifier: MIT
"""Source-specific hosts for the bridge agent's namespace tests (standard library only).

  ssm.py listen IF SECONDS GROUP [SOURCE...] [--ready FILE] [--stop FILE] [--leave-at T FILE]
        join GROUP from each SOURCE (IP_ADD_SOURCE_MEMBERSHIP, or
        MCAST_JOIN_SOURCE_GROUP for IPv6; without one, from every source) and
        count, with a packet socket on IF, the UDP packets that reach IF by
        "SOURCE GROUP", until SECONDS have passed or the --stop FILE is there; with --leave-at,
        every source is left (IP_DROP_SOURCE_MEMBERSHIP, MCAST_LEAVE_SOURCE_GROUP:
        the stack's BLOCK of its last source) T seconds in, and FILE is made
        then: {"before": counts until then, "after": counts from then on}
  ssm.py send SECONDS RATE GROUP SOURCE...
        send RATE UDP packets a second to GROUP from each SOURCE (an address
        of this host): {"SOURCE": sent, ...}
"""
import json
import os
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PORT = 5000
IP_ADD_SOURCE_MEMBERSHIP = 39  # Linux's numbers, which Python's socket module may lack
IP_DROP_SOURCE_MEMBERSHIP = 40
MCAST_JOIN_SOURCE_GROUP = 46
MCAST_LEAVE_SOURCE_GROUP = 47
IPPROTO_IPV6 = 41


def source_request(family, ifindex, group, source):
    """struct group_source_req: the interface, then two sockaddr_storage (aligned to 8)."""
    def storage(addr):
        if family == socket.AF_INET6:
            sa = struct.pack("=HHI16sI", socket.AF_INET6, 0, 0, socket.inet_pton(family, addr), 0)
        else:
            sa = struct.pack("=HH4s", socket.AF_INET, 0, socket.inet_pton(family, addr))
        return sa + b"\0" * (128 - len(sa))
    return struct.pack("=I4x", ifindex) + storage(group) + storage(source)


def membership(s, ifname, family, group, source, join):
    if family == socket.AF_INET:
        req = socket.inet_aton(group) + socket.inet_aton("0.0.0.0") + socket.inet_aton(source)
        opt = IP_ADD_SOURCE_MEMBERSHIP if join else IP_DROP_SOURCE_MEMBERSHIP
        s.setsockopt(socket.IPPROTO_IP, opt, req)
    else:
        opt = MCAST_JOIN_SOURCE_GROUP if join else MCAST_LEAVE_SOURCE_GROUP
        s.setsockopt(IPPROTO_IPV6, opt, source_request(family, socket.if_nametoindex(ifname), group, source))


def udp_key(frame):
    """"SOURCE GROUP" of a UDP packet to PORT, or None."""
    t = struct.unpack_from("!H", frame, 12)[0]
    off = 14
    if t == 0x8100:
        t, off = struct.unpack_from("!H", frame, 16)[0], 18
    if t == 0x0800 and len(frame) >= off + 28 and frame[off + 9] == 17:
        ihl = (frame[off] & 15) * 4
        if struct.unpack_from("!H", frame, off + ihl + 2)[0] == PORT:
            return "%s %s" % (socket.inet_ntoa(frame[off + 12:off + 16]), socket.inet_ntoa(frame[off + 16:off + 20]))
    if t == 0x86DD and len(frame) >= off + 48 and frame[off + 6] == 17:
        if struct.unpack_from("!H", frame, off + 42)[0] == PORT:
            return "%s %s" % (socket.inet_ntop(socket.AF_INET6, frame[off + 8:off + 24]),
                              socket.inet_ntop(socket.AF_INET6, frame[off + 24:off + 40]))
    return None


def listen(ifname, seconds, group, args):
    ready = stop = leave_at = left_file = None
    sources = []
    while args:
        a = args.pop(0)
        if a == "--ready":
            ready = args.pop(0)
        elif a == "--stop":
            stop = args.pop(0)
        elif a == "--leave-at":
            leave_at, left_file = float(args.pop(0)), args.pop(0)
        else:
            sources.append(a)
    family = socket.AF_INET6 if ":" in group else socket.AF_INET
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    cap.bind((ifname, 0))
    s = socket.socket(family, socket.SOCK_DGRAM)
    for src in sources:
        membership(s, ifname, family, group, src, True)
    if not sources and family == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton("0.0.0.0"))
    elif not sources:
        s.setsockopt(IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                     socket.inet_pton(family, group) + struct.pack("@I", socket.if_nametoindex(ifname)))
    if ready:
        open(ready, "w").close()
    counts = {"before": {}, "after": {}}
    phase = "before"
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end or (stop and os.path.exists(stop)):
            break
        if leave_at is not None and phase == "before" and now - start >= leave_at:
            for src in sources:
                membership(s, ifname, family, group, src, False)
            phase = "after"
            open(left_file, "w").close()
        wait = end - now if leave_at is None or phase == "after" else min(end, start + leave_at) - now
        r, _, _ = select.select([cap], [], [], min(max(wait, 0), 0.1))
        if not r:
            continue
        frame, addr = cap.recvfrom(65536)
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        k = udp_key(frame)
        if k:
            counts[phase][k] = counts[phase].get(k, 0) + 1
    print(json.dumps(counts))


def send(seconds, rate, group, sources):
    family = socket.AF_INET6 if ":" in group else socket.AF_INET
    socks = []
    for src in sources:
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((src, 0))
        if family == socket.AF_INET:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
        else:
            s.setsockopt(IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 4)
        socks.append(s)
    sent = {src: 0 for src in sources}
    n = int(seconds * rate)
    t0 = time.monotonic()
    for i in range(n):
        for src, s in zip(sources, socks):
            s.sendto(b"x" * 32, (group, PORT))
            sent[src] += 1
        delay = t0 + (i + 1) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print(json.dumps(sent))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "listen":
        listen(args[0], float(args[1]), args[2], args[3:])
    elif cmd == "send":
        send(float(args[0]), float(args[1]), args[2], args[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
