#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent on a real Linux bridge, in network namespaces made here:
# a bridge with three user ports and an uplink, a host on each (their own
# namespaces), a multicast source on the uplink host.  The hosts join with
# their own stacks (IP_ADD_MEMBERSHIP, IPV6_JOIN_GROUP); packet sockets
# count what reaches each host and which reports reach the uplink.  Needs
# root; exits 77 (skipped) elsewhere.  Everything made here goes at the end,
# also on failure.
#   netns_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, a bridge, nftables)"
for c in ip bridge "$py"; do command -v "$c" >/dev/null || skip "needs $c"; done
[ -d /sys/module/bridge ] || [ -d /sys/class/net ] || skip "no sysfs"

p=xb$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3")
tmp=$(mktemp -d)
agent_pid=
cleanup() {
  set +e
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  for ns in "$br" "$up" "${hosts[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- agent log"; cat "$tmp/agent.log" 2>/dev/null
  echo "--- mdb"; ip netns exec "$br" bridge mdb show 2>/dev/null
  exit 1
}
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
json() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print(d.get(sys.argv[2], 0))" "$@"; }

ip netns add "$br" || skip "cannot make network namespaces here"
ip netns add "$up"
for h in "${hosts[@]}"; do ip netns add "$h"; done
inbr ip link set lo up
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3 mcast_mld_version 2
inbr ip link set br-lan up
inbr ip link add up0 type veth peer name eth0 netns "$up"
inbr ip link set up0 master br-lan up
ip -n "$up" addr add 10.77.0.1/24 dev eth0
ip -n "$up" link set eth0 up
ip -n "$up" route add 224.0.0.0/4 dev eth0
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  inbr ip link add "p$i" type veth peer name eth0 netns "$h"
  inbr ip link set "p$i" master br-lan up
  ip -n "$h" addr add "10.77.0.1$i/24" dev eth0
  ip -n "$h" link set eth0 up
  ip -n "$h" route add 224.0.0.0/4 dev eth0
done
# Port 1's host speaks IGMPv3, port 2's IGMPv2.
ip netns exec "${hosts[0]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
# Host 1 sends its join once (no retransmission that would refresh the
# join time whose age the active group list shows).
ip netns exec "${hosts[0]}" sysctl -qw net.ipv4.igmp_qrv=1 2>/dev/null || true
ip netns exec "${hosts[1]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2

start_agent() {
  ip netns exec "$br" "$daemon" -s "$tmp/sock" serve --log "$tmp/agent.log" --state "$tmp/state" \
    --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --uplink up0 &
  agent_pid=$!
  for _ in $(seq 50); do
    [ -S "$tmp/sock" ] && ctl port 1 show >/dev/null 2>&1 && return
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent did not start"
    sleep 0.1
  done
  fail "the agent does not listen"
}
# Waits up to 3 s for a condition (a command).
until_ok() {
  for _ in $(seq 30); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
mdb_has() { inbr bridge mdb show dev br-lan | grep -q "$1"; }
mdb_lacks() { ! mdb_has "$1"; }
start_agent

# Port 1 admits 239.1.1.1-239.1.1.10 and leaves at once; ports 2 and 3
# have no rows.
ctl acl 1 add dynamic key 1 dest-start 239.1.1.1 dest-end 239.1.1.10 imputed-bw 1000 >/dev/null
ctl port 1 set immediate-leave on >/dev/null

# Case 1, while the bridge still floods (it was made a moment ago and has
# heard no querier yet): an admitted join gets the stream on its port only,
# a refused one gets nothing, and the uplink hears only the admitted report.
ip netns exec "$up" "$py" "$here/mcast.py" reports eth0 7 "$tmp/capturing" >"$tmp/reports" &
cap=$!
# The hosts join once the uplink's capture listens (a loaded machine may
# take a while to start it).
for _ in $(seq 100); do [ -e "$tmp/capturing" ] && break; sleep 0.1; done
[ -e "$tmp/capturing" ] || fail "the uplink's capture did not start"
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 6 239.1.1.1 239.2.2.2 >"$tmp/h1" &
l1=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 6 239.1.1.1 >"$tmp/h2" &
l2=$!
ip netns exec "${hosts[2]}" "$py" "$here/mcast.py" listen eth0 6 >"$tmp/h3" &
l3=$!
sleep 1
# The bridge and the tables follow the joins: port 1's permanent entry and
# its subscription with the client, nothing for the refused group.
inbr bridge mdb show dev br-lan | grep -q "port p1 grp 239.1.1.1 permanent" || fail "no permanent entry of p1 for 239.1.1.1"
inbr bridge mdb show dev br-lan | grep -q "grp 239.2.2.2" && fail "an entry for the refused group"
ctl port 1 subscriptions | grep -q "10.77.0.11" || fail "no subscription of 10.77.0.11 on port 1: $(ctl port 1 subscriptions)"
ctl -j fwd groups >"$tmp/groups1"
# Three later looks: a report the host sends again renews the join time,
# so the age need only have grown in one of them.
(for i in 2 3 4; do sleep 1; ctl -j fwd groups >"$tmp/groups$i"; done) &
g2=$!
ip netns exec "$up" "$py" "$here/mcast.py" send 4.5 50 239.1.1.1 239.2.2.2 >"$tmp/sent"
wait $l1 $l2 $l3 $cap $g2

admitted=$(json "$tmp/h1" 239.1.1.1)
[ "$admitted" -ge 150 ] || fail "port 1 got $admitted packets of its admitted group 239.1.1.1 (sent: $(cat "$tmp/sent"))"
for f in "h1 239.2.2.2" "h2 239.1.1.1" "h2 239.2.2.2" "h3 239.1.1.1" "h3 239.2.2.2"; do
  read -r who grp <<<"$f"
  n=$(json "$tmp/$who" "$grp")
  [ "$n" -eq 0 ] || fail "$who got $n packets of $grp, which its port does not admit"
done
[ "$(json "$tmp/reports" 239.1.1.1)" -ge 1 ] || fail "the uplink heard no report of 239.1.1.1: $(cat "$tmp/reports")"
[ "$(json "$tmp/reports" 239.2.2.2)" -eq 0 ] || fail "the uplink heard refused reports: $(cat "$tmp/reports")"
# The active group list through the library: the host's join, its address
# and an age that grows.
age() {
  "$py" -c '
import json, sys
d = json.load(open(sys.argv[1]))
for r in (d if isinstance(d, list) else d["groups"]):
    if r["group"].endswith("239.1.1.1") and r["client"].endswith("10.77.0.11"):
        print(r["age"]); break
else:
    print(-1)' "$1"
}
a1=$(age "$tmp/groups1")
[ "$a1" -ge 0 ] || fail "the active group list lacks 10.77.0.11 in 239.1.1.1: $(cat "$tmp/groups1")"
later=()
for i in 2 3 4; do later+=("$(age "$tmp/groups$i")"); done
grew=no
for a in "${later[@]}"; do [ "$a" -gt "$a1" ] && grew=yes; done
[ $grew = yes ] || fail "the join's age did not grow: $a1 then ${later[*]}"
ctl -j port 1 show | grep -q '"join_messages_counter": *[1-9]' || fail "no join counted: $(ctl -j port 1 show)"

# Case 2: fast leave stops the stream at once.  The listener on port 1 has
# left (its socket closed, its host sent the leave): the entry is gone.
for _ in $(seq 5); do
  inbr bridge mdb show dev br-lan | grep -q "port p1 grp 239.1.1.1" || break
  sleep 0.1
done
inbr bridge mdb show dev br-lan | grep -q "port p1 grp 239.1.1.1" && fail "port 1 keeps 239.1.1.1 after its host left"

# Case 3: the limits.  Port 2 (IGMPv2) at most 1500 bytes/s with
# enforcement: the second group of 1000 bytes/s is refused and counted.
# Port 3 (IGMPv3) the same without enforcement but at most 2 groups: the
# second group is honoured and counted, the third refused by the group limit.
for port in 2 3; do
  ctl acl $port add dynamic key 1 dest-start 239.3.3.0 dest-end 239.3.3.255 imputed-bw 1000 >/dev/null
  ctl port $port set max-multicast-bandwidth 1500 >/dev/null
done
ctl port 2 set bandwidth-enforcement on >/dev/null
ctl port 3 set bandwidth-enforcement off max-simultaneous-groups 2 >/dev/null
# The hosts keep their groups until the counters are read (a slow build
# reads them seconds later), then leave.
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 20 239.3.3.1 239.3.3.2 >/dev/null &
l2=$!
ip netns exec "${hosts[2]}" "$py" "$here/mcast.py" listen eth0 20 239.3.3.1 239.3.3.2 239.3.3.3 >/dev/null &
l3=$!
sleep 1
# Which groups come first is the hosts' choice (a v3 host lists its newest
# group first): count them.  A host repeats its reports, and each one over
# the bandwidth counts.
mdb=$(inbr bridge mdb show dev br-lan)
n2=$(grep -c "port p2 grp 239.3.3.[123] permanent" <<<"$mdb" || true)
n3=$(grep -c "port p3 grp 239.3.3.[123] permanent" <<<"$mdb" || true)
[ "$n2" -eq 1 ] || fail "port 2 has $n2 of its 2 groups, 1 within its bandwidth"
[ "$n3" -eq 2 ] || fail "port 3 has $n3 of its 3 groups, 2 within its group limit"
counter() { ctl -j port "$1" show | "$py" -c "import json,sys; d=json.load(sys.stdin); d=d[0] if isinstance(d, list) else d; print(d['$2'])"; }
[ "$(counter 2 bandwidth_exceeded_counter)" -ge 1 ] || fail "port 2 bandwidth exceeded: $(counter 2 bandwidth_exceeded_counter)"
[ "$(counter 2 current_multicast_bandwidth)" -eq 1000 ] || fail "port 2 current bandwidth: $(counter 2 current_multicast_bandwidth)"
[ "$(counter 3 bandwidth_exceeded_counter)" -ge 1 ] || fail "port 3 bandwidth exceeded: $(counter 3 bandwidth_exceeded_counter)"
[ "$(counter 3 current_multicast_bandwidth)" -eq 2000 ] || fail "port 3 current bandwidth: $(counter 3 current_multicast_bandwidth)"
kill $l2 $l3 2>/dev/null || true
wait $l2 $l3 2>/dev/null || true

# Case 4: MLDv2.  Port 1 admits ff0e::/16; its host joins ff0e::1:1 and the
# port gets the entry, not the refused ff05::1:1.  Neighbour discovery
# between hosts of managed ports keeps working.
ctl acl 1 add dynamic key 2 dest-start ff0e:: dest-end ff0e:ffff:ffff:ffff:ffff:ffff:ffff:ffff >/dev/null
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 1.5 ff0e::1:1 ff05::1:1 >/dev/null &
l1=$!
sleep 1
mdb=$(inbr bridge mdb show dev br-lan)
grep -q "port p1 grp ff0e::1:1 permanent" <<<"$mdb" || fail "no entry of p1 for ff0e::1:1"
grep -q "grp ff05::1:1" <<<"$mdb" && fail "an entry for the refused ff05::1:1"
wait $l1
ip -n "${hosts[0]}" addr add fd00::11/64 dev eth0 nodad
ip -n "${hosts[1]}" addr add fd00::12/64 dev eth0 nodad
# A datagram from host 1 to host 2's new address needs neighbour discovery.
ip netns exec "${hosts[1]}" "$py" -c '
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("fd00::12", 6000))
s.settimeout(5)
print(s.recv(100).decode())' >"$tmp/nd" 2>&1 &
nd=$!
sleep 0.5
ip netns exec "${hosts[0]}" "$py" -c '
import socket, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for _ in range(8):
    try:
        s.sendto(b"hello", ("fd00::12", 6000))
    except OSError:
        pass
    time.sleep(0.5)' >/dev/null 2>&1 &
sender=$!
wait $nd || true
wait $sender || true
grep -q hello "$tmp/nd" || fail "neighbour discovery between ports 1 and 2 fails: $(cat "$tmp/nd")"

# Case 5: a static row's group reaches its port without any join, and its
# imputed bandwidth (7 bytes/s) does not count in the current bandwidth.
ctl acl 3 add static key 1 dest-start 239.5.5.5 dest-end 239.5.5.5 imputed-bw 7 >/dev/null
until_ok mdb_has "port p3 grp 239.5.5.5 permanent" || fail "no permanent entry of p3 for its static 239.5.5.5"
ip netns exec "${hosts[2]}" "$py" "$here/mcast.py" listen eth0 1.5 >"$tmp/h3" &
l3=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 1.5 >"$tmp/h2" &
l2=$!
sleep 0.2
ip netns exec "$up" "$py" "$here/mcast.py" send 1 50 239.5.5.5 >/dev/null
wait $l3 $l2
[ "$(json "$tmp/h3" 239.5.5.5)" -ge 25 ] || fail "port 3 got $(json "$tmp/h3" 239.5.5.5) packets of its static group"
[ "$(json "$tmp/h2" 239.5.5.5)" -eq 0 ] || fail "port 2 got packets of port 3's static group"
[ $(($(counter 3 current_multicast_bandwidth) % 1000)) -eq 0 ] || fail "the static row counts in port 3's bandwidth: $(counter 3 current_multicast_bandwidth)"

# Case 6: the bridge's own settings follow the library's setters (the
# shortest query intervals and the largest robustness of the managed
# ports, the IGMP flag as snooping).
bridge_attr() { inbr ip -d -j link show br-lan | "$py" -c "import json,sys; print(json.load(sys.stdin)[0]['linkinfo']['info_data']['$1'])"; }
attr_is() { [ "$(bridge_attr "$1")" = "$2" ]; }
ctl port 1 set query-interval 7 query-max-response-time 10 last-member-query-interval 3 robustness 3 >/dev/null
ctl port 2 set query-interval 9 >/dev/null
for want in mcast_query_intvl=700 mcast_query_response_intvl=100 mcast_last_member_intvl=30 \
  mcast_last_member_cnt=3 mcast_startup_query_cnt=3 mcast_snooping=1; do
  until_ok attr_is "${want%=*}" "${want#*=}" || fail "the bridge's ${want%=*} is $(bridge_attr "${want%=*}"), not ${want#*=}"
done
ctl system set igmp-flag off >/dev/null
until_ok attr_is mcast_snooping 0 || fail "snooping stays on with the IGMP flag off"
ctl system set igmp-flag on >/dev/null
until_ok attr_is mcast_snooping 1 || fail "snooping stays off with the IGMP flag on"

# Case 7: the agent dies and comes back.  Its nftables table went with it,
# its permanent entries stayed; on start it removes those it no longer
# admits (an entry on port 2 that no row of port 2 admits), re-adds the
# static one and learns the host's join again from its general query.
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 6 239.1.1.2 >/dev/null &
l1=$!
until_ok mdb_has "port p1 grp 239.1.1.2 permanent" || fail "no entry of p1 for 239.1.1.2"
inbr bridge mdb add dev br-lan port p2 grp 239.9.9.9 permanent
inbr bridge mdb del dev br-lan port p3 grp 239.5.5.5
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
start_agent
until_ok mdb_lacks "port p2 grp 239.9.9.9" || fail "the entry of p2 that nothing admits stays after the restart"
until_ok mdb_has "port p3 grp 239.5.5.5 permanent" || fail "the static entry of p3 did not come back"
until_ok mdb_has "port p1 grp 239.1.1.2 permanent" || fail "port 1's join did not come back after the restart"
ctl port 1 subscriptions | grep -q "10.77.0.11" || fail "no subscription of 10.77.0.11 after the restart"
attr_is mcast_query_intvl 700 || fail "the restarted agent's bridge query interval: $(bridge_attr mcast_query_intvl)"
wait $l1

# The static row goes: so does its entry.
ctl acl 3 del static key 1 >/dev/null
until_ok mdb_lacks "port p3 grp 239.5.5.5" || fail "p3 keeps 239.5.5.5 after its static row went"

# A clean stop takes the agent's entries and rules away.
kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=
inbr bridge mdb show dev br-lan | grep -q permanent && fail "entries left after the agent stopped"
echo "PASS"
