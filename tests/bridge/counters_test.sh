#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the bridge agent drops and refuses, where an operator reads it, and
# its log under a flood, on a bridge in network namespaces made here: a
# host on port 2 (no white-list row) floods joins, which igmpctl -s and the
# dump count at port 2 and the log says once; a host on port 1 joins and
# leaves 2,000 times a second, and the log keeps its limit.  Crafted IGMPv2
# frames from packet sockets.  Needs root; exits 77 (skipped) elsewhere.
# Everything made here goes at the end, also on failure.
#   counters_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xc$$
br=${p}br up=${p}up h1=${p}h1 h2=${p}h2
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }

netns_add "$br" "$up" "$h1" "$h2"
inbr ip link add br-lan type bridge mcast_snooping 1
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.78.0.1
host_port "$br" br-lan p1 "$h1" 10.78.0.11
host_port "$br" br-lan p2 "$h2" 10.78.0.12
agent_start "$br" --bridge br-lan --port 1=p1 --port 2=p2 --uplink up0
ctl acl 1 add dynamic key 1 dest-start 239.8.0.0 dest-end 239.8.0.255 >/dev/null || fail "cannot add port 1's row"
ctl port 1 set immediate-leave on >/dev/null || fail "cannot set port 1's fast leave"

# flood NS SOURCE SECONDS RATE KIND...: IGMPv2 frames (KIND join G or
# leave G, in turn) from eth0 of NS, RATE a second for SECONDS.
flood() {
  ip netns exec "$1" "$py" - "$@" <<'PY'
import socket, struct, sys, time
_, _, source, seconds, rate, *kinds = sys.argv
def csum(b):
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    t = (t & 0xFFFF) + (t >> 16)
    return ~((t & 0xFFFF) + (t >> 16)) & 0xFFFF
with open("/sys/class/net/eth0/address") as f:
    mac = bytes.fromhex(f.read().strip().replace(":", ""))
frames = []
for i in range(0, len(kinds), 2):
    g = socket.inet_aton(kinds[i + 1])
    typ, dst = (0x16, g) if kinds[i] == "join" else (0x17, socket.inet_aton("224.0.0.2"))
    igmp = bytearray(struct.pack("!BBH4s", typ, 0, 0, g))
    struct.pack_into("!H", igmp, 2, csum(bytes(igmp)))
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x46, 0xC0, 32, 0, 0, 1, 2, 0, socket.inet_aton(source), dst)
                   + b"\x94\x04\x00\x00")
    struct.pack_into("!H", ip, 10, csum(bytes(ip)))
    eth = bytes([1, 0, 0x5E, dst[1] & 0x7F, dst[2], dst[3]]) + mac + b"\x08\x00"
    frames.append(eth + bytes(ip) + bytes(igmp))
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("eth0", 0))
n, gap, start = int(float(seconds) * float(rate)), 1 / float(rate), time.monotonic()
for i in range(n):
    while time.monotonic() < start + i * gap:
        pass
    s.send(frames[i % len(frames)])
PY
}

# Port 2 has no row: 1,000 joins in 0.5 s, each refused.
flood "$h2" 10.78.0.12 0.5 2000 join 239.8.0.1
# Port 1 joins and leaves, 2,000 frames a second for 3 s.
flood "$h1" 10.78.0.11 3 2000 join 239.8.0.7 leave 239.8.0.7
sleep 0.5

# igmpctl -s port show: a line a counter, a column a port.
ctl -s port 2 show >"$tmp/s2" || fail "igmpctl -s port 2 show failed"
fail_files+=("$tmp/s2")
refused=$(awk '$1 == "no-rows" { print $2 }' "$tmp/s2")
[ "${refused:-0}" -ge 900 ] || fail "igmpctl -s counts ${refused:-no} refused joins at port 2, not about 1000"
ctl -j -s port show >"$tmp/sj" || fail "igmpctl -j -s port show failed"
inbr "$daemon" -s "$tmp/sock" dump >"$tmp/dump" || fail "no dump"
fail_files+=("$tmp/sj" "$tmp/dump")
"$py" - "$tmp/sj" "$tmp/dump" "$refused" <<'PY' || fail "igmpctl -j -s and the dump disagree"
import json, sys
shown, dump, refused = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3])
counters = dump["service"]["counters"]
assert counters["no_rows"][2] == refused, counters["no_rows"]
assert [r["port"] for r in shown] == [1, 2, 3, 4], shown
assert shown[1]["no_rows"] == refused and shown[0]["no_rows"] == 0, shown
for r in shown:
    for name, places in counters.items():
        assert r[name] == places[r["port"]], (name, r, places)
PY

log=$tmp/agent.log
lines=$(grep -c "port 2 has no white-list row: a join refused" "$log" || true)
[ "$lines" -eq 1 ] || fail "the refused joins were logged $lines times, not once"
churn=$(grep -cE "port 1 (gets|loses) 239\.8\.0\.7" "$log" || true)
if [ "$churn" -lt 1 ] || [ "$churn" -gt 40 ]; then fail "$churn lines of port 1's entries, not 1 to 40"; fi
size=$(wc -c <"$log")
[ "$size" -le 8192 ] || fail "the log holds $size bytes after the floods"
echo "ok: $refused refused joins counted at port 2 and logged once; the churn wrote $churn entry lines, $size bytes of log"
