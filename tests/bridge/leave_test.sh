#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every leave is queried, whoever else once joined: two hosts behind port 1
# join a group, one goes silent (it never leaves, it never answers), and the
# other leaves.  The agent asks the port (group-specific queries, last
# member count times interval) and, with no answer, the stream stops there
# within that time and the entry goes, as the kernel's own snooping does;
# the silent host does not hold the group for its neighbour until its
# membership runs out.  Needs root; exits 77 (skipped) elsewhere.
# Everything made here goes at the end, also on failure.
#   leave_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xl$$
br=${p}br up=${p}up h1=${p}h1
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
# The value of a Python expression over a JSON file (d), printed.
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

netns_add "$br" "$up" "$h1"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.76.0.1
host_port "$br" br-lan p1 "$h1" 10.76.0.11
ip netns exec "$h1" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3

agent_start "$br" --bridge br-lan --port 1=p1 --uplink up0
ctl acl 1 add dynamic key 1 dest-start 239.102.1.0 dest-end 239.102.1.255 >/dev/null
# Last member queries: 2, one a second (the kernel's defaults).
ctl port 1 set robustness 2 >/dev/null
ctl port 1 set last-member-query-interval 10 >/dev/null
group=239.102.1.1
entry() { inbr bridge mdb show dev br-lan | grep -q "port p1 grp $group permanent"; }

# The silent host: one IGMPv3 join (IS_EX {}) from another address of the
# port, then nothing.
ip netns exec "$h1" "$py" "$here/mcast.py" craft eth0 10.76.0.21 v3-is-ex "$group" >/dev/null
within 5 entry || fail "the silent host's join has no entry"
# The host that leaves: joined, then left 2 s in (TO_IN {}); its capture
# counts the group's packets from 3 s after the leave on (the two queries'
# time, and one more second for the packets on their way).
ip netns exec "$h1" "$py" "$here/mcast.py" leave eth0 2 3 7 "$group" >"$tmp/leave" &
l=$!
sleep 0.5
ip netns exec "$up" "$py" "$here/mcast.py" send 6.5 50 "$group" >/dev/null
wait "$l"
before=$(pyq "$tmp/leave" "d['before'].get('$group', 0)")
after=$(pyq "$tmp/leave" "d['after'].get('$group', 0)")
[ "$before" -ge 20 ] || fail "the port got $before packets of $group before the leave: $(cat "$tmp/leave")"
[ "$after" -eq 0 ] || fail "$group still reaches the port 3 s after the leave ($after packets), held by a host that went silent: $(cat "$tmp/leave")"
# The port was asked: group-specific queries of the group reached it.
asked=$(pyq "$tmp/leave" "sum(1 for q in d['queries'] if q[2] == '$group')")
[ "$asked" -ge 1 ] || fail "no group-specific query of $group after the leave: $(cat "$tmp/leave")"
entry && fail "the entry of $group is still there after the leave went unanswered"
echo "PASS"
