#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent on a real Linux bridge, in network namespaces made here:
# a bridge with four user ports and an uplink, a host on each (their own
# namespaces), a multicast source on the uplink host.  The hosts join with
# their own stacks (IP_ADD_MEMBERSHIP, IPV6_JOIN_GROUP); packet sockets
# count what reaches each host and which reports reach the uplink.  Needs
# root; exits 77 (skipped) elsewhere.  Everything made here goes at the end,
# also on failure.
#   netns_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"
[ -d /sys/module/bridge ] || [ -d /sys/class/net ] || skip "no sysfs"

p=xb$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3" "${p}h4")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
# The value of a Python expression over a JSON file (d), printed.
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3 mcast_mld_version 2
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.77.0.1
ip -n "$up" addr add fd00::1/64 dev eth0 nodad
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  host_port "$br" br-lan "p$i" "$h" "10.77.0.1$i"
done
# Port 1's host speaks IGMPv3 and MLDv2, port 2's IGMPv2, port 3's IGMPv3,
# port 4's IGMPv1 (whatever the bridge's querier speaks).
ip netns exec "${hosts[0]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
ip netns exec "${hosts[0]}" sysctl -qw net.ipv6.conf.eth0.force_mld_version=2
# Host 1 sends its join once (no retransmission that would refresh the
# join time whose age the active group list shows).
ip netns exec "${hosts[0]}" sysctl -qw net.ipv4.igmp_qrv=1 2>/dev/null || true
ip netns exec "${hosts[1]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2
ip netns exec "${hosts[2]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
ip netns exec "${hosts[3]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=1

start_agent() {
  agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --port 4=p4 \
    --uplink up0
}
until_ok() { within 3 "$@"; }
# Waits up to 10 s for the READY files of captures.
ready() {
  local f
  for f in "$@"; do within 10 test -e "$f" || fail "a capture did not start ($f)"; done
}
# One second of each group from the uplink host (50 packets a second), and
# what reaches each host: $tmp/c1 ... $tmp/c4, the counts by group.
stream() {
  local i pids=()
  rm -f "$tmp"/ready.* "$tmp/stop"
  for i in 1 2 3 4; do
    ip netns exec "${hosts[i - 1]}" "$py" "$here/mcast.py" listen eth0 15 --ready "$tmp/ready.$i" \
      --stop "$tmp/stop" >"$tmp/c$i" &
    pids+=($!)
  done
  ready "$tmp"/ready.{1,2,3,4}
  ip netns exec "$up" "$py" "$here/mcast.py" send 1 50 "$@" >/dev/null
  sleep 0.2
  touch "$tmp/stop"
  wait "${pids[@]}"
}
# One IGMP message crafted at host N (from its address): craft N KIND GROUP.
craft() { ip netns exec "${hosts[$1 - 1]}" "$py" "$here/mcast.py" craft eth0 "10.77.0.1$1" "${@:2}"; }
# The stream's count of GROUP at host N.
got() { json "$tmp/c$1" "$2"; }
# No host heard another's report (the agent sends the reports it admits to
# the uplink only).  The bridge device's own reports of the link-local
# all-snoopers groups (224.0.0.106, ff02::6a), from 0.0.0.0 since it has no
# IPv4 address, reach every port while the bridge knows no querier: they
# are the kernel's.
no_foreign_reports() {
  local f heard
  for f in "$@"; do
    heard=$(pyq "$f" '[k for k in d["reports"] if not k.split()[-1].startswith(("224.0.0.", "ff02:"))]')
    [ "$heard" = "[]" ] || fail "host ${f##*/h} heard reports of other hosts: $heard"
  done
}
mdb_has() { inbr bridge mdb show dev br-lan | grep -q "$1"; }
mdb_lacks() { ! mdb_has "$1"; }
start_agent

# Port 1 admits 239.1.1.1-239.1.1.10 and leaves at once; ports 2, 3 and 4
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
ip netns exec "${hosts[3]}" "$py" "$here/mcast.py" listen eth0 6 >"$tmp/h4" &
l4=$!
# The bridge and the tables follow the joins: port 1's permanent entry and
# its subscription with the client, nothing for the refused group (waited
# for: a loaded machine or a VM may take a while to start the listeners).
p1_entry() { inbr bridge mdb show dev br-lan | grep -q "port p1 grp 239.1.1.1 permanent"; }
within 4 p1_entry || fail "no permanent entry of p1 for 239.1.1.1"
inbr bridge mdb show dev br-lan | grep -q "grp 239.2.2.2" && fail "an entry for the refused group"
ctl port 1 subscriptions | grep -q "10.77.0.11" || fail "no subscription of 10.77.0.11 on port 1: $(ctl port 1 subscriptions)"
ctl -j fwd groups >"$tmp/groups1"
# Three later looks: a report the host sends again renews the join time,
# so the age need only have grown in one of them.
(for i in 2 3 4; do sleep 1; ctl -j fwd groups >"$tmp/groups$i"; done) &
g2=$!
ip netns exec "$up" "$py" "$here/mcast.py" send 4.5 50 239.1.1.1 239.2.2.2 >"$tmp/sent"
wait $l1 $l2 $l3 $l4 $cap $g2

admitted=$(json "$tmp/h1" 239.1.1.1)
[ "$admitted" -ge 150 ] || fail "port 1 got $admitted packets of its admitted group 239.1.1.1 (sent: $(cat "$tmp/sent"))"
for f in "h1 239.2.2.2" "h2 239.1.1.1" "h2 239.2.2.2" "h3 239.1.1.1" "h3 239.2.2.2" "h4 239.1.1.1" "h4 239.2.2.2"; do
  read -r who grp <<<"$f"
  n=$(json "$tmp/$who" "$grp")
  [ "$n" -eq 0 ] || fail "$who got $n packets of $grp, which its port does not admit"
done
[ "$(json "$tmp/reports" 239.1.1.1)" -ge 1 ] || fail "the uplink heard no report of 239.1.1.1: $(cat "$tmp/reports")"
[ "$(json "$tmp/reports" 239.2.2.2)" -eq 0 ] || fail "the uplink heard refused reports: $(cat "$tmp/reports")"
no_foreign_reports "$tmp"/h{1,2,3,4}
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
# An IGMPv3 leave (TO_IN {}, IP_DROP_MEMBERSHIP) of one of two groups while
# both stream: the left group stops at once (within a second) and its entry
# goes, the other flows on; the uplink hears the leave.  Meanwhile a crafted
# IS_EX {} joins 239.1.1.5 and an IS_IN {} (which no Linux host sends) leaves
# it.
ip netns exec "$up" "$py" "$here/mcast.py" reports eth0 15 "$tmp/capturing2" "$tmp/stop2" >"$tmp/reports2" &
cap=$!
ready "$tmp/capturing2"
ip netns exec "$up" "$py" "$here/mcast.py" send 4.5 50 239.1.1.3 239.1.1.4 >/dev/null &
snd=$!
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" leave eth0 1.5 1 4 239.1.1.3 239.1.1.4 >"$tmp/leave1" &
l1=$!
until_ok mdb_has "port p1 grp 239.1.1.3 permanent" || fail "no entry of p1 for 239.1.1.3"
within 4 mdb_lacks "port p1 grp 239.1.1.3 " || fail "port 1 keeps 239.1.1.3 after its host's IGMPv3 leave"
craft 1 v3-is-ex 239.1.1.5 >/dev/null
until_ok mdb_has "port p1 grp 239.1.1.5 permanent" || fail "an IS_EX {} record did not join 239.1.1.5"
craft 1 v3-is-in 239.1.1.5 >/dev/null
until_ok mdb_lacks "port p1 grp 239.1.1.5 " || fail "an IS_IN {} record did not leave 239.1.1.5"
wait $l1 $snd
touch "$tmp/stop2"
wait $cap
[ "$(pyq "$tmp/leave1" 'd["before"].get("239.1.1.3", 0)')" -ge 10 ] || fail "port 1 got no stream of 239.1.1.3 before the leave: $(cat "$tmp/leave1")"
[ "$(pyq "$tmp/leave1" 'd["after"].get("239.1.1.3", 0)')" -eq 0 ] || fail "239.1.1.3 still reaches port 1 a second after the leave: $(cat "$tmp/leave1")"
[ "$(pyq "$tmp/leave1" 'd["after"].get("239.1.1.4", 0)')" -ge 10 ] || fail "239.1.1.4, not left, stopped with 239.1.1.3: $(cat "$tmp/leave1")"
for grp in 239.1.1.3 239.1.1.5; do
  [ "$(json "$tmp/reports2" "leave $grp")" -ge 1 ] || fail "the uplink did not hear the leave of $grp: $(cat "$tmp/reports2")"
done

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

# Case 4: MLDv2.  Port 1 admits ff0e::/16; its host joins ff0e::1:1 and
# ff0e::1:2 and the port gets the entries, not the refused ff05::1:1.  The
# host leaves ff0e::1:1 (TO_IN {}, IPV6_LEAVE_GROUP): the stream stops at
# once, the entry goes, the uplink hears the leave.  Neighbour discovery
# between hosts of managed ports keeps working.
ctl acl 1 add dynamic key 2 dest-start ff0e:: dest-end ff0e:ffff:ffff:ffff:ffff:ffff:ffff:ffff >/dev/null
ip netns exec "$up" "$py" "$here/mcast.py" reports eth0 5 "$tmp/capturing4" >"$tmp/reports4" &
cap=$!
ready "$tmp/capturing4"
ip netns exec "$up" "$py" "$here/mcast.py" send 4.5 50 ff0e::1:1 ff0e::1:2 ff05::1:1 >"$tmp/sent" &
snd=$!
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" leave eth0 1.5 1 4 ff0e::1:1 ff0e::1:2 ff05::1:1 >"$tmp/leave6" &
l1=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 4 >"$tmp/h2" &
l2=$!
until_ok mdb_has "port p1 grp ff0e::1:1 permanent" || fail "no entry of p1 for ff0e::1:1"
mdb_has "grp ff05::1:1" && fail "an entry for the refused ff05::1:1"
within 4 mdb_lacks "port p1 grp ff0e::1:1 " || fail "port 1 keeps ff0e::1:1 after its host's MLDv2 leave"
wait $l1 $l2 $snd $cap
leave6() { pyq "$tmp/leave6" "d['$1'].get('$2', 0)"; }
[ "$(leave6 before ff0e::1:1)" -ge 10 ] || fail "port 1 got no stream of ff0e::1:1: $(cat "$tmp/leave6") (sent: $(cat "$tmp/sent"))"
[ "$(leave6 after ff0e::1:1)" -eq 0 ] || fail "ff0e::1:1 still reaches port 1 a second after the leave: $(cat "$tmp/leave6")"
[ "$(leave6 after ff0e::1:2)" -ge 10 ] || fail "ff0e::1:2, not left, stopped with ff0e::1:1: $(cat "$tmp/leave6")"
[ "$(($(leave6 before ff05::1:1) + $(leave6 after ff05::1:1)))" -eq 0 ] || fail "port 1 got the refused ff05::1:1: $(cat "$tmp/leave6")"
[ "$(pyq "$tmp/h2" 'sum(v for k, v in d.items() if k.startswith("ff"))')" -eq 0 ] || fail "port 2 got port 1's IPv6 groups: $(cat "$tmp/h2")"
[ "$(json "$tmp/reports4" "leave ff0e::1:1")" -ge 1 ] || fail "the uplink did not hear the leave of ff0e::1:1: $(cat "$tmp/reports4")"
[ "$(json "$tmp/reports4" ff05::1:1)" -eq 0 ] || fail "the uplink heard the refused ff05::1:1: $(cat "$tmp/reports4")"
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
# The entry removed behind the agent's back: the kernel says so, and the
# agent gives it back at once, while the row still names the group.
inbr bridge mdb del dev br-lan port p3 grp 239.5.5.5 permanent
within 2 mdb_has "port p3 grp 239.5.5.5 permanent" || fail "the static entry removed behind the agent's back stays removed"
# A static row over a whole link-local range (2^48 groups, none of them
# entries) costs the service no more than a row of a few groups: the next
# request is answered, and the row goes again.
ctl acl 3 add static key 9 dest-start ff02::1 dest-end ff02::1:0:0:0 >/dev/null || fail "the wide static row was refused"
timeout 5 ip netns exec "$br" env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" port 3 >/dev/null ||
  fail "the service does not answer after a static row over ff02::/16"
ctl acl 3 del static key 9 >/dev/null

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

# Case 7: a leave without fast leave.  Port 2 (its host IGMPv2) with
# robustness 3 and a last member interval of 0.4 s: after the host's leave
# the agent sends 3 group-specific queries on port 2 only, 0.4 s apart, and
# since no host answers them the group goes about 1.2 s after the first
# (while the group kept flows on).
ctl port 2 set robustness 3 last-member-query-interval 4 max-multicast-bandwidth 0 >/dev/null
within 5 mdb_lacks "port p2 grp 239.3.3" || fail "port 2 keeps the limit case's groups"
ip netns exec "$up" "$py" "$here/mcast.py" send 6 50 239.3.3.5 239.3.3.6 >/dev/null &
snd=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" leave eth0 1.5 2.2 5 239.3.3.5 239.3.3.6 >"$tmp/leave2" &
l2=$!
pids=()
for i in 1 3 4; do
  ip netns exec "${hosts[i - 1]}" "$py" "$here/mcast.py" listen eth0 5 >"$tmp/q$i" &
  pids+=($!)
done
until_ok mdb_has "port p2 grp 239.3.3.5 permanent" || fail "no entry of p2 for 239.3.3.5"
within 6 mdb_lacks "port p2 grp 239.3.3.5 " || fail "port 2 keeps 239.3.3.5 after its host left"
gone=${EPOCHREALTIME/,/.}
wait $l2 $snd "${pids[@]}"
# The group-specific queries for 239.3.3.5 that host 2 received: [time, source, group, code, length].
gsq='[q for q in d["queries"] if q[2] == "239.3.3.5"]'
[ "$(pyq "$tmp/leave2" "len($gsq)")" -eq 3 ] || fail "port 2 got not 3 group-specific queries after the leave: $(cat "$tmp/leave2")"
[ "$(pyq "$tmp/leave2" "all(q[3] == 4 for q in $gsq)")" = True ] || fail "the queries' maximum response is not the last member interval: $(cat "$tmp/leave2")"
[ "$(pyq "$tmp/leave2" "${gsq}[0][0] >= d['left']")" = True ] || fail "a group-specific query came before the leave: $(cat "$tmp/leave2")"
t=$(pyq "$tmp/leave2" "[round(b[0] - a[0], 3) for a, b in zip($gsq, ${gsq}[1:])]")
[ "$(pyq "$tmp/leave2" "all(0.3 <= b[0] - a[0] <= 0.9 for a, b in zip($gsq, ${gsq}[1:]))")" = True ] ||
  fail "the group-specific queries are not a last member interval (0.4 s) apart: $t"
# From the first query to the entry's removal: robustness x 0.4 s, late
# on a loaded machine, never early.
t=$(pyq "$tmp/leave2" "round($gone - ${gsq}[0][0], 3)")
[ "$(pyq "$tmp/leave2" "1.1 <= $gone - ${gsq}[0][0] <= 3")" = True ] ||
  fail "port 2 lost 239.3.3.5 $t s after the first query, not about 1.2 s"
echo "last-member procedure: queries $(pyq "$tmp/leave2" "[round(b[0] - a[0], 3) for a, b in zip($gsq, ${gsq}[1:])]") s apart, the group gone $t s after the first"
for i in 1 3 4; do
  [ "$(pyq "$tmp/q$i" "len($gsq)")" -eq 0 ] || fail "host $i got port 2's group-specific queries: $(cat "$tmp/q$i")"
done
[ "$(pyq "$tmp/leave2" 'd["before"].get("239.3.3.5", 0)')" -ge 10 ] || fail "port 2 got no stream of 239.3.3.5: $(cat "$tmp/leave2")"
[ "$(pyq "$tmp/leave2" 'd["after"].get("239.3.3.5", 0)')" -eq 0 ] || fail "239.3.3.5 reaches port 2 after the procedure: $(cat "$tmp/leave2")"
[ "$(pyq "$tmp/leave2" 'd["after"].get("239.3.3.6", 0)')" -ge 10 ] || fail "239.3.3.6, not left, stopped: $(cat "$tmp/leave2")"

# Case 8: IGMPv1 on port 4 (the library's IGMP version 1; its host forced
# to IGMPv1).  The bridge stays at IGMPv3, which the other ports have (it
# forwards by source only then): port 4's version only limits what the
# agent accepts from it.  The host's v1 report is admitted and the
# stream arrives.  The agent's queries on the port are IGMPv1 queries (8
# bytes, no maximum response time), from the port's querier address; the
# restart below sends one.  The host keeps its group until then.
ctl acl 4 add dynamic key 1 dest-start 239.4.4.0 dest-end 239.4.4.255 >/dev/null
ctl port 4 set igmp-version 1 querier-ip-address 10.77.0.254 >/dev/null
until_ok attr_is mcast_igmp_version 3 || fail "the bridge's IGMP version beside an IGMPv1 port: $(bridge_attr mcast_igmp_version)"
rm -f "$tmp/stop.hold"
ip netns exec "${hosts[3]}" "$py" "$here/mcast.py" listen eth0 40 --stop "$tmp/stop.hold" 239.4.4.1 >"$tmp/hold4" &
hold4=$!
until_ok mdb_has "port p4 grp 239.4.4.1 permanent" || fail "the IGMPv1 host's join of 239.4.4.1 was not admitted"
stream 239.4.4.1
[ "$(got 4 239.4.4.1)" -ge 25 ] || fail "port 4 got $(got 4 239.4.4.1) packets of 239.4.4.1"
for i in 1 2 3; do [ "$(got $i 239.4.4.1)" -eq 0 ] || fail "host $i got port 4's 239.4.4.1"; done
# A leave on the IGMPv1 port (crafted, as an IGMPv2 host would send it; the
# v1 host sends none) changes nothing: a querier in IGMPv1 mode ignores
# leaves (RFC 2236, section 4), so the group stays until its membership
# runs out (the restart below forgets it), where the last-member procedure
# would have ended it within a second.
ctl port 4 set last-member-query-interval 3 >/dev/null
craft 4 v1-report 239.4.4.2 >/dev/null
until_ok mdb_has "port p4 grp 239.4.4.2 permanent" || fail "the crafted IGMPv1 report of 239.4.4.2 was not admitted"
craft 4 v2-leave 239.4.4.2 >/dev/null
sleep 1.5
mdb_has "port p4 grp 239.4.4.2 permanent" || fail "port 4 ended 239.4.4.2 on a leave, which an IGMPv1 port ignores"
mdb_has "port p4 grp 239.4.4.1 permanent" || fail "port 4 lost 239.4.4.1 with the leave of 239.4.4.2"

# Case 9: the agent dies (kill -9) and comes back.  Its nftables table and
# its permanent entries stay: each port keeps receiving the groups admitted
# to it, and a group port 2 does not admit, joined now, the bridge does not
# learn (the rules drop the report) and does not forward to port 2.  On
# start the agent adopts its own entries of the
# earlier run, leaves an operator's alone (one on port 2 that no row of
# port 2 admits: its group still reaches no port 2 host, by the rules),
# re-adds the static one and learns the host's join again from its general
# query; the group the bridge learnt meanwhile no longer reaches port 2.
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 40 --stop "$tmp/stop.hold" 239.1.1.2 >/dev/null &
hold1=$!
until_ok mdb_has "port p1 grp 239.1.1.2 permanent" || fail "no entry of p1 for 239.1.1.2"
inbr bridge mdb add dev br-lan port p2 grp 239.9.9.9 permanent
inbr bridge mdb del dev br-lan port p3 grp 239.5.5.5
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
if command -v nft >/dev/null; then
  inbr nft list table bridge xpon_igmp >/dev/null 2>&1 || fail "the agent's table went with it"
fi
mdb_has "port p1 grp 239.1.1.2 permanent" || fail "port 1's entry went with the agent"
mdb_has "port p4 grp 239.4.4.1 permanent" || fail "port 4's entry went with the agent"
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 40 --stop "$tmp/stop.hold" 239.2.2.2 >/dev/null &
hold2=$!
stream 239.1.1.2 239.2.2.2 239.4.4.1
mdb_lacks "port p2 grp 239.2.2.2 " || fail "the bridge learnt port 2's refused join once the agent died"

[ "$(got 1 239.1.1.2)" -ge 25 ] || fail "port 1 got $(got 1 239.1.1.2) packets of its 239.1.1.2 once the agent died"
[ "$(got 4 239.4.4.1)" -ge 25 ] || fail "port 4 got $(got 4 239.4.4.1) packets of its 239.4.4.1 once the agent died"
for f in "1 239.2.2.2" "1 239.4.4.1" "2 239.1.1.2" "2 239.2.2.2" "3 239.1.1.2" "3 239.2.2.2" "4 239.2.2.2"; do
  read -r i grp <<<"$f"
  [ "$(got "$i" "$grp")" -eq 0 ] || fail "host $i got $(got "$i" "$grp") packets of $grp once the agent died"
done
start_agent
until_ok mdb_has "port p3 grp 239.5.5.5 permanent" || fail "the static entry of p3 did not come back"
mdb_has "port p2 grp 239.9.9.9 permanent" || fail "the operator's entry of p2 was removed by the restart"
until_ok mdb_has "port p1 grp 239.1.1.2 permanent" || fail "port 1's join did not come back after the restart"
# The adopted entry stays; the host's subscription comes with its answer
# to the restarted agent's general query.
until_ok eval 'ctl port 1 subscriptions | grep -q "10.77.0.11"' || fail "no subscription of 10.77.0.11 after the restart"
attr_is mcast_query_intvl 700 || fail "the restarted agent's bridge query interval: $(bridge_attr mcast_query_intvl)"
stream 239.1.1.2 239.2.2.2 239.9.9.9
[ "$(got 1 239.1.1.2)" -ge 25 ] || fail "port 1 got $(got 1 239.1.1.2) packets of 239.1.1.2 after the restart"
[ "$(got 2 239.2.2.2)" -eq 0 ] || fail "port 2 got $(got 2 239.2.2.2) packets of the refused 239.2.2.2 after the restart"
[ "$(got 2 239.9.9.9)" -eq 0 ] || fail "port 2 got $(got 2 239.9.9.9) packets of the operator's 239.9.9.9, not admitted"
touch "$tmp/stop.hold"
wait $hold1 $hold2 $hold4
# The restarted agent's general query on the IGMPv1 port.
v1q='[q for q in d["queries"] if q[1] == "10.77.0.254"]'
[ "$(pyq "$tmp/hold4" "len($v1q)")" -ge 1 ] || fail "port 4 got no query from its querier address: $(cat "$tmp/hold4")"
[ "$(pyq "$tmp/hold4" "all(q[2:] == ['0.0.0.0', 0, 8] for q in $v1q)")" = True ] ||
  fail "the agent's queries on the IGMPv1 port are not IGMPv1 queries (group, code, length): $(pyq "$tmp/hold4" "$v1q")"

# The static row goes: so does its entry.
ctl acl 3 del static key 1 >/dev/null
until_ok mdb_lacks "port p3 grp 239.5.5.5" || fail "p3 keeps 239.5.5.5 after its static row went"

# A clean stop takes the agent's entries and rules away, and leaves the
# operator's.
kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=
inbr bridge mdb show dev br-lan | grep permanent | grep -qv "grp 239.9.9.9" && fail "entries left after the agent stopped"
mdb_has "port p2 grp 239.9.9.9 permanent" || fail "the operator's entry went with the agent's stop"
echo "PASS"
