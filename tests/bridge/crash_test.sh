#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent's rules after it dies, across a restart, for a renamed
# port and after a clean stop.  Port 1 admits 239.103.1.0/24, ports 2 and 3
# nothing; every port's membership interval is 5 s (query interval 2 s,
# robustness 2, response 1 s).
# - kill -9, and no restart: the table stays, so that a refused report
#   that port 2's host repeats ten times a second is not learnt, and the
#   host gets no packet of the refused stream for 2 s; port 1's admitted
#   stream goes on, and stops within about one membership interval (the
#   elements that let it through time out).
# - started again, then ports 1 and 3 renamed: port 3 keeps refusing a
#   refused group (0 of 100 packets, no entry learnt), port 1 keeps its
#   admitted one.
# - a clean stop (SIGTERM): no table, none of the agent's entries, and the
#   log says the bridge snoops on its own.
# Needs root; exits 77 (skipped) elsewhere.  Everything made here goes at
# the end, also on failure.
#   crash_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge nft "$py"

p=xc$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
onhost() { local h=${hosts[$1 - 1]}; shift; ip netns exec "$h" "$@"; }
mdb_has() { inbr bridge mdb show dev br-lan | grep -q "$1"; }
table() { inbr nft list table bridge xpon_igmp >/dev/null 2>&1; }
# got FILE GROUP: the packets of GROUP that a capture counted.
got() { "$py" -c "import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))" "$1" "$2"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.83.0.1
for i in 1 2 3; do
  host_port "$br" br-lan "p$i" "${hosts[i - 1]}" "10.83.0.1$i"
  onhost "$i" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
done
start_agent() {
  agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --uplink up0
}
start_agent
ctl acl 1 add dynamic key 1 dest-start 239.103.1.0 dest-end 239.103.1.255 >/dev/null
for i in 1 2 3; do
  ctl port "$i" set query-interval 2 query-max-response-time 10 robustness 2 >/dev/null
done
onhost 1 "$py" "$here/mcast.py" listen eth0 30 --stop "$tmp/stop" 239.103.1.1 >/dev/null &
within 5 mdb_has "port p1 grp 239.103.1.1 permanent" || fail "no entry of port 1's admitted join"
# The renewal that the new interval brings, then a second for it.
sleep 1

# ---- kill -9, and no restart
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
killed=$(date +%s%N)
table || fail "the agent's table went with it"
# Port 1's stream flows from the kill on; its first 1.5 s counted, and a
# further 2 s from 6.5 s after the kill on (a membership interval and more).
ip netns exec "$up" "$py" "$here/mcast.py" send 9 20 239.103.1.1 239.103.2.1 >/dev/null &
sender=$!
onhost 1 "$py" "$here/mcast.py" listen eth0 1.5 239.103.1.1 >"$tmp/early" &
early=$!
# Port 2's host joins a refused group, and its report goes on, ten a second.
onhost 2 "$py" - "$here" eth0 10.83.0.12 239.103.2.1 <<'PY' &
import sys, time
sys.path.insert(0, sys.argv[1])
import mcast
for n in range(40):
    mcast.craft(sys.argv[2], sys.argv[3], "v3-is-ex", sys.argv[4])
    time.sleep(0.1)
PY
reporter=$!
sleep 1
onhost 2 "$py" "$here/mcast.py" listen eth0 2 239.103.2.1 >"$tmp/refused" &
refused=$!
wait "$early" "$refused"
[ "$(got "$tmp/early" 239.103.1.1)" -ge 10 ] ||
  fail "port 1's admitted stream stopped at the kill: $(cat "$tmp/early")"
[ "$(got "$tmp/refused" 239.103.2.1)" -eq 0 ] ||
  fail "port 2's host got $(got "$tmp/refused" 239.103.2.1) packets of the refused 239.103.2.1 while the agent was dead"
mdb_has "port p2 grp 239.103.2.1" && fail "the bridge learnt port 2's refused join while the agent was dead"
wait "$reporter"
while [ "$(date +%s%N)" -lt $((killed + 6500000000)) ]; do sleep 0.05; done
onhost 1 "$py" "$here/mcast.py" listen eth0 2 239.103.1.1 >"$tmp/late" &
wait $! "$sender"
[ "$(got "$tmp/late" 239.103.1.1)" -eq 0 ] ||
  fail "port 1 still got $(got "$tmp/late" 239.103.1.1) packets of 239.103.1.1 from 6.5 s after the kill: no agent keeps it"

# ---- started again; ports 1 and 3 renamed
start_agent
grep -Eq "agent: nftables table (persistent|not owned)$" "$tmp/agent.log" || fail "no line of how the table outlives a crash"
within 5 mdb_has "port p1 grp 239.103.1.1 permanent" || fail "port 1's entry is not there after the restart"
for i in 1 3; do
  inbr ip link set "p$i" down
  inbr ip link set "p$i" name "p${i}x"
  inbr ip link set "p${i}x" up
done
sleep 0.5
onhost 3 "$py" "$here/mcast.py" listen eth0 3 239.103.3.1 >"$tmp/renamed" &
listener=$!
onhost 1 "$py" "$here/mcast.py" listen eth0 3 239.103.1.1 >"$tmp/renamed1" &
listener1=$!
sleep 0.5
ip netns exec "$up" "$py" "$here/mcast.py" send 2 50 239.103.3.1 239.103.1.1 >"$tmp/sent"
wait "$listener" "$listener1"
[ "$(got "$tmp/sent" 239.103.3.1)" -eq 100 ] || fail "the uplink sent $(cat "$tmp/sent")"
[ "$(got "$tmp/renamed" 239.103.3.1)" -eq 0 ] ||
  fail "the renamed port's host got $(got "$tmp/renamed" 239.103.3.1) of 100 packets of the refused 239.103.3.1"
mdb_has "port p3x grp 239.103.3.1" && fail "the bridge learnt the renamed port's refused join"
# The renamed port 1 keeps its admitted group: the agent still manages it.
[ "$(got "$tmp/renamed1" 239.103.1.1)" -ge 90 ] ||
  fail "the renamed port 1's host got $(got "$tmp/renamed1" 239.103.1.1) of 100 packets of its admitted 239.103.1.1"

# ---- a clean stop
within 5 mdb_has "port p1x grp 239.103.1.1 permanent" || fail "port 1's entry is not there before the stop"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=
touch "$tmp/stop"
table && fail "the table stays after a clean stop"
inbr bridge mdb show dev br-lan | grep -q permanent && fail "entries of the agent stay after a clean stop"
[ "$(grep -c "stopped; br-lan snoops on its own" "$tmp/agent.log")" -eq 1 ] || fail "no one line of the stop"
echo "PASS"
