#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Makes the seed corpus of the bridge_netlink fuzz target from a real
# kernel's answers (root): in a network namespace of its own, two bridges
# with ports and forwarding entries of every kind, asked what the agent asks
# (the RTM_GETMDB dump, RTM_GETLINK of a bridge and of another link, a
# setting the bridge takes and one it refuses, forwarding entry changes and
# an nftables batch).  Each receive becomes one seed: the fuzz target's
# head (selector, sequence, port id, bridge ifindex) and the bytes.
#   tests/fuzz/bridge_netlink/capture_replies.py [CORPUS_DIR]
import os
import socket
import struct
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "corpus", "bridge_netlink"))
ns = "xpon_nlseed%d" % os.getpid()

NETLINK_ROUTE, NETLINK_NETFILTER = 0, 12
SOL_NETLINK, NETLINK_EXT_ACK, NETLINK_CAP_ACK = 270, 11, 10
NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP, NLM_F_CREATE, NLM_F_REPLACE = 1, 4, 0x300, 0x400, 0x100
RTM_NEWLINK, RTM_GETLINK, RTM_NEWMDB, RTM_DELMDB, RTM_GETMDB = 16, 18, 84, 85, 86
AF_BRIDGE, MDBA_SET_ENTRY, MDB_PERMANENT = 7, 1, 1
IFLA_LINKINFO, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_BR_MCAST_IGMP_VERSION = 18, 1, 2, 43
NFNL_MSG_BATCH_BEGIN, NFNL_MSG_BATCH_END, NFNL_SUBSYS_NFTABLES = 16, 17, 10
NFT_MSG_NEWTABLE, NFT_MSG_DELTABLE, NFTA_TABLE_NAME = 0, 2, 1
NFPROTO_BRIDGE = 7


def attr(kind, payload):
    n = 4 + len(payload)
    return struct.pack("=HH", n, kind) + payload + b"\0" * ((4 - n % 4) % 4)


def message(kind, flags, seq, payload):
    return struct.pack("=IHHII", 16 + len(payload), kind, NLM_F_REQUEST | flags, seq, 0) + payload


def ifinfo(index):
    return struct.pack("=BxHiII", 0, 0, index, 0, 0)


def mdb_entry(port, group, ipv6):
    addr = socket.inet_pton(socket.AF_INET6 if ipv6 else socket.AF_INET, group).ljust(16, b"\0")
    proto = 0x86DD if ipv6 else 0x0800
    return struct.pack("=IBBH16s", port, MDB_PERMANENT, 0, 0, addr) + struct.pack("!H", proto) + b"\0\0"


def talk(family, req, seq, ext_ack, done):
    """Sends req; every receive up to the one that done(bytes) accepts, or
    up to a second of silence."""
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, family)
    s.bind((0, 0))
    if ext_ack:
        s.setsockopt(SOL_NETLINK, NETLINK_EXT_ACK, 1)
        s.setsockopt(SOL_NETLINK, NETLINK_CAP_ACK, 1)
    s.settimeout(1)
    s.send(req)
    portid = s.getsockname()[0]
    got = []
    while True:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        got.append(b)
        if done(b):
            break
    s.close()
    return portid, got


def types(b):
    off = 0
    while off + 16 <= len(b):
        n, kind = struct.unpack_from("=IH", b, off)
        if n < 16:
            break
        yield kind, struct.unpack_from("=I", b, off + 8)[0]
        off += (n + 3) & ~3


def seed(name, sel, seq, portid, bridge, b):
    with open(os.path.join(corpus, name), "wb") as f:
        f.write(struct.pack("=BIII", sel, seq, portid, bridge) + b)
    print("%-24s %5d bytes" % (name, len(b)))


def inside():
    ip = lambda *a: subprocess.run(("ip",) + a, check=True)
    ip("link", "add", "b0", "type", "bridge", "mcast_snooping", "1", "mcast_igmp_version", "3",
       "mcast_query_interval", "12500", "mcast_last_member_count", "3")
    ip("link", "add", "b1", "type", "bridge")
    for port, br in (("p1", "b0"), ("p2", "b0"), ("p3", "b1")):
        ip("link", "add", port, "type", "veth", "peer", "name", port + "h")
        ip("link", "set", port, "master", br, "up")
        ip("link", "set", port + "h", "up")
    ip("link", "set", "b0", "up")
    ip("link", "set", "b1", "up")
    index = {n: socket.if_nametoindex(n) for n in ("b0", "b1", "p1", "p2", "p3")}
    bridge = lambda *a: subprocess.run(("bridge",) + a, check=True)
    bridge("mdb", "add", "dev", "b0", "port", "p1", "grp", "239.1.1.1", "permanent")
    bridge("mdb", "add", "dev", "b0", "port", "p2", "grp", "239.1.1.1", "permanent")
    bridge("mdb", "add", "dev", "b0", "port", "p2", "grp", "ff0e::1:3", "permanent")
    bridge("mdb", "add", "dev", "b0", "port", "p1", "grp", "239.2.2.2", "temp")
    bridge("mdb", "add", "dev", "b1", "port", "p3", "grp", "239.3.3.3", "permanent")

    def acked(seq):
        return lambda b: any(k == 2 and s == seq for k, s in types(b))

    # The forwarding table: the dump (its last receive ends with NLMSG_DONE).
    req = message(RTM_GETMDB, NLM_F_DUMP, 7, struct.pack("=BxxxI", AF_BRIDGE, index["b0"]))
    portid, got = talk(NETLINK_ROUTE, req, 7, False, lambda b: any(k == 3 for k, _ in types(b)))
    for i, b in enumerate(got):
        seed("mdb_dump%d" % i, 8 << 2 | 0, 7, portid, index["b0"], b)
    seed("mdb_dump_room1", 1 << 2 | 0, 7, portid, index["b0"], b"".join(got))
    seed("mdb_dump_other_bridge", 8 << 2 | 0, 7, portid, index["b1"], b"".join(got))

    # The bridge's settings, and a link that is not a bridge.
    for name, link in (("link_bridge", "b0"), ("link_veth", "p1")):
        req = message(RTM_GETLINK, 0, 1, ifinfo(index[link]))
        portid, got = talk(NETLINK_ROUTE, req, 1, True, lambda b: True)
        seed(name, 40 << 2 | 1, 1, portid, 0, got[0])
    req = message(RTM_GETLINK, 0, 1, ifinfo(9999))
    portid, got = talk(NETLINK_ROUTE, req, 1, True, lambda b: True)
    seed("link_no_such", 40 << 2 | 1, 1, portid, 0, got[0])

    # A setting the bridge takes, one it refuses, and one it refuses with a
    # message (the attribute without its byte).
    for name, version in (("ack_taken", b"\2"), ("ack_refused", b"\1"), ("ack_refused_message", b"")):
        data = attr(IFLA_BR_MCAST_IGMP_VERSION, version)
        info = attr(IFLA_INFO_KIND, b"bridge\0") + attr(IFLA_INFO_DATA | 0x8000, data)
        req = message(RTM_NEWLINK, NLM_F_ACK, 1, ifinfo(index["b0"]) + attr(IFLA_LINKINFO | 0x8000, info))
        portid, got = talk(NETLINK_ROUTE, req, 1, True, acked(1))
        seed(name, 63 << 2 | 2, 1, portid, 0, got[0])

    # The agent's requests: a forwarding entry in and out (twice out: the
    # kernel's ENOENT), and an nftables batch whose removal fails.
    for name, kind, seq in (("acks_mdb_add", RTM_NEWMDB, 20), ("acks_mdb_del", RTM_DELMDB, 21),
                            ("acks_mdb_del_gone", RTM_DELMDB, 22)):
        e = mdb_entry(index["p1"], "239.4.4.4", False)
        flags = NLM_F_ACK | (NLM_F_CREATE | NLM_F_REPLACE if kind == RTM_NEWMDB else 0)
        req = message(kind, flags, seq, struct.pack("=BxxxI", AF_BRIDGE, index["b0"]) + attr(MDBA_SET_ENTRY, e))
        portid, got = talk(NETLINK_ROUTE, req, seq, False, acked(seq))
        seed(name, 3, seq, portid, 0, got[0])
    nfgen = lambda family, res: struct.pack("!BBH", family, 0, res)
    table = attr(NFTA_TABLE_NAME, b"xpon_igmp\0")
    nft = lambda msg: NFNL_SUBSYS_NFTABLES << 8 | msg
    batch = (message(NFNL_MSG_BATCH_BEGIN, 0, 30, nfgen(0, NFNL_SUBSYS_NFTABLES)) +
             message(nft(NFT_MSG_DELTABLE), NLM_F_ACK, 31, nfgen(NFPROTO_BRIDGE, 0) + table) +
             message(nft(NFT_MSG_NEWTABLE), NLM_F_ACK | NLM_F_CREATE, 32, nfgen(NFPROTO_BRIDGE, 0) + table) +
             message(NFNL_MSG_BATCH_END, 0, 33, nfgen(0, NFNL_SUBSYS_NFTABLES)))
    portid, got = talk(NETLINK_NETFILTER, batch, 32, False, acked(32))
    seed("acks_nft_batch", 3, 32, portid, 0, b"".join(got))


if len(sys.argv) > 2 and sys.argv[2] == "--inside":
    inside()
    sys.exit(0)
if os.geteuid() != 0:
    sys.exit("needs root (a network namespace of its own)")
os.makedirs(corpus, exist_ok=True)
subprocess.run(["ip", "netns", "add", ns], check=True)
try:
    subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), corpus, "--inside"],
                   check=True)
finally:
    subprocess.run(["ip", "netns", "del", ns])
