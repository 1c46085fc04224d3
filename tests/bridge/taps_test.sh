#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The agent's taps on a real bridge, in namespaces made here: four user
# ports that all admit 239.100.0.0/16, a host on each, an uplink.
# - Port 4's host floods reports of 239.100.4.1 while the agent is stopped
#   and started six times: the taps of ports 1 to 3, opened anew each time,
#   never take one of them for their own (no entry of theirs for the group,
#   no client 10.79.0.14 there), while port 4 has its entry.
# - Port 3's host, then port 1's, floods unicast frames (to a MAC address
#   the bridge does not know, so that it floods them to every port: in on
#   port 3, then out on it), then the uplink IGMP that the bridge sends out
#   on every port, while host 3 sends a join and the agent is stopped for
#   a while (a busy agent): each join gets its entry once the agent goes
#   on, as its tap kept the report.
# The floods are crafted frames sent by bridge_flood, bounded in rate and
# time.
# Needs root; exits 77 (skipped) elsewhere.  Everything made here goes at
# the end, also on failure.
#   taps_test.sh XPON_IGMPD SHIM IGMPCTL FLOOD
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3 flood=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xt$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3" "${p}h4")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.79.0.1
for i in 1 2 3 4; do host_port "$br" br-lan "p$i" "${hosts[i - 1]}" "10.79.0.1$i"; done

start_agent() {
  agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --port 4=p4 \
    --uplink up0
}
stop_agent() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}
runs=0
managing() { [ "$(grep -c "bridge agent: managing" "$tmp/agent.log")" -ge "$runs" ]; }
mdb_has() { inbr bridge mdb show dev br-lan | grep -q "$1"; }
# A frame in hex from namespace NS and its ADDRESS: igmp TYPE GROUP DST
# LENGTH (an IGMP message of LENGTH bytes, good in every way the agent
# checks) or unicast LENGTH (UDP to 02:00:00:00:99:99).
frame() {
  ip netns exec "$1" "$py" - "$(ip netns exec "$1" cat /sys/class/net/eth0/address)" "${@:2}" <<'PY'
import socket, struct, sys
mac, src, kind = bytes.fromhex(sys.argv[1].replace(":", "")), socket.inet_aton(sys.argv[2]), sys.argv[3]
def csum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return struct.pack("!H", ~s & 0xFFFF)
def ip(proto, dst, ttl, opts, payload):
    h = struct.pack("!BBHHHBB2s4s4s", 0x40 | (20 + len(opts)) // 4, 0xC0, 20 + len(opts) + len(payload),
                    0, 0, ttl, proto, b"\0\0", src, dst) + opts
    return h[:10] + csum(h) + h[12:] + payload
if kind == "igmp":
    g, d = socket.inet_aton(sys.argv[5]), socket.inet_aton(sys.argv[6])
    m = bytes([int(sys.argv[4], 0), 0, 0, 0]) + g + bytes(int(sys.argv[7]) - 8)
    m = m[:2] + csum(m) + m[4:]
    dmac = bytes([1, 0, 0x5E, d[1] & 0x7F, d[2], d[3]])
    f = dmac + mac + b"\x08\x00" + ip(2, d, 1, b"\x94\x04\0\0", m)
else:
    n = int(sys.argv[4])
    udp = struct.pack("!HHHH", 4000, 5000, 8 + n, 0) + bytes(n)
    f = bytes.fromhex("020000009999") + mac + b"\x08\x00" + ip(17, socket.inet_aton("10.79.0.99"), 64, b"", udp)
print(f.hex())
PY
}

runs=1
start_agent
for i in 1 2 3 4; do
  ctl acl "$i" add dynamic key 1 dest-start 239.100.0.0 dest-end 239.100.255.255 >/dev/null
done

# Restarts under port 4's flood: six, each with a flood of its own (50,000
# reports a second) from before the stop until the look at ports 1 to 3,
# whose taps are opened before port 4's (bounded, also on a slow machine).
report4=$(frame "${hosts[3]}" 10.79.0.14 igmp 0x16 239.100.4.1 239.100.4.1 8)
flood4() { ip netns exec "${hosts[3]}" "$flood" eth0 "$1" "$2" "$report4" >>"$tmp/flood4"; }
flood4 1 1000
within 5 mdb_has "port p4 grp 239.100.4.1" || fail "port 4's flood of reports made no entry of port 4"
for r in 1 2 3 4 5 6; do
  ip netns exec "${hosts[3]}" "$flood" eth0 20 50000 "$report4" >>"$tmp/flood4" &
  flooder=$!
  sleep 0.2
  stop_agent
  runs=$((runs + 1))
  start_agent
  within 5 managing || fail "restart $r: the agent does not manage its ports"
  sleep 0.5
  for i in 1 2 3; do
    if mdb_has "port p$i grp 239.100.4.1" || ctl port "$i" subscriptions | grep -q "10.79.0.14"; then
      fail "restart $r: port $i took port 4's host's reports for its own: $(ctl port "$i" subscriptions)"
    fi
  done
  kill "$flooder"
  wait "$flooder" || true
done
flood4 1 1000
within 5 mdb_has "port p4 grp 239.100.4.1" || fail "port 4 has no entry after the restarts"

# Floods through port 3 while its host sends one join (an IGMPv3 report,
# crafted: no repeat of the host's stack and no answer to a query stands in
# for it) and the agent is busy (stopped) for a while: the tap's buffer
# holds what the agent has not read, and a flood that it takes in fills it
# before the report comes.  Host 3's unicast flood (in on port 3), host
# 1's (out on port 3), and the uplink's flood of IGMP that the bridge sends
# out on every port (DVMRP to 224.0.0.4): the filter keeps that, and only
# PACKET_IGNORE_OUTGOING keeps it out of port 3's tap.
# join_under_flood NS GROUP FRAME: NS floods FRAME while host 3 joins GROUP.
join_under_flood() {
  local ns=$1 group=$2 flooder
  ip netns exec "$ns" "$flood" eth0 6 2000 "$3" >"$tmp/flood.$ns" &
  flooder=$!
  sleep 0.5
  # Nothing here fails while the agent is stopped.
  kill -STOP "$agent_pid"
  sleep 0.5
  ip netns exec "${hosts[2]}" "$py" "$here/mcast.py" craft eth0 10.79.0.13 v3-is-ex "$group" >/dev/null || true
  sleep 0.5
  kill -CONT "$agent_pid"
  within 2 mdb_has "port p3 grp $group" || fail "port 3's join of $group got no entry under the flood from $ns"
  kill "$flooder"
  wait "$flooder" || true
  floods+=("$(cat "$tmp/flood.$ns") from $ns")
}
floods=()
join_under_flood "${hosts[2]}" 239.100.3.1 "$(frame "${hosts[2]}" 10.79.0.13 unicast 1400)"
join_under_flood "${hosts[0]}" 239.100.3.2 "$(frame "${hosts[0]}" 10.79.0.11 unicast 1400)"
join_under_flood "$up" 239.100.3.3 "$(frame "$up" 10.79.0.1 igmp 0x13 0.0.0.0 224.0.0.4 1400)"
echo "taps: port 4's floods $(awk '{ n += $1 } END { print n }' "$tmp/flood4") frames; then ${floods[*]}"
echo "PASS"
