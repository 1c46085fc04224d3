#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent and the upstream querier, in network namespaces made
# here: a bridge with two user ports (IGMPv2 hosts) in IGMP function 1
# (snooping with proxy reporting) and an uplink whose host is the upstream
# querier.  The uplink hears the first join of the group and its host's
# repeat, one report answering its query, none of the hosts' leaves (nor
# the other host's report and repeat), and the agent's own leave (once, in
# IGMPv2) when the last port lets the group go; port 1's robustness 0 is
# the QRV of the upstream query (four group-specific queries after its
# host's leave).
# Then port 1 in IGMP function 2 (proxy): the uplink hears the agent's own
# report, its answer to the upstream query, which host 1 does not get (host
# 2 does), and its leave.
# Needs root; exits 77 (skipped) elsewhere.  Everything made here goes at
# the end, also on failure.
#   upstream_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xu$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.79.0.1
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  host_port "$br" br-lan "p$i" "$h" "10.79.0.1$i"
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2
  # The host's repeat of its first report within 0.5 s (not up to 10 s).
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.igmpv2_unsolicited_report_interval=500
done

agent_start "$br" --bridge br-lan --port 1=p1 --port 2=p2 --uplink up0
for port in 1 2; do
  ctl acl "$port" add dynamic key 1 dest-start 239.1.1.0 dest-end 239.1.1.255 >/dev/null
  ctl port "$port" set igmp-function 1 query-interval 60 >/dev/null
done
ctl port 1 set robustness 0 last-member-query-interval 2 >/dev/null
ctl port 2 set immediate-leave on >/dev/null

fail_files=("$tmp/uplink" "$tmp/h1" "$tmp/h2")
ip netns exec "$up" "$py" "$here/mcast.py" reports eth0 10 "$tmp/capturing" >"$tmp/uplink" &
cap=$!
within 10 test -e "$tmp/capturing" || fail "the uplink's capture did not start"
# Host 2 joins, then host 1; 2 s on the upstream querier asks (IGMPv3, QRV
# 4, a maximum response of 1 s); host 1 leaves 4.5 s in, host 2 at 7 s.
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 7 239.1.1.1 >"$tmp/h2" &
l2=$!
sleep 0.5
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" leave eth0 4 1.5 6 239.1.1.1 >"$tmp/h1" &
l1=$!
sleep 1.5
ip netns exec "$up" "$py" "$here/mcast.py" craft eth0 10.79.0.1 query 0.0.0.0 4 >/dev/null
within 3 eval 'inbr bridge mdb show dev br-lan | grep -q "port p1 grp 239.1.1.1 permanent"' ||
  fail "host 1's join was not admitted"
wait $l1 $l2
within 3 eval '! inbr bridge mdb show dev br-lan | grep -q "grp 239.1.1.1 "' || fail "an entry of 239.1.1.1 stayed"
wait $cap

# The uplink: the first join, its host's repeat and one answer to its
# query, all the hosts' own; no leave of theirs, the agent's once the group
# had gone from both.
[ "$(json "$tmp/uplink" 239.1.1.1)" -eq 3 ] || fail "the uplink heard not 3 reports of 239.1.1.1"
[ "$(json "$tmp/uplink" "leave 239.1.1.1")" -eq 1 ] || fail "the uplink heard not 1 leave of 239.1.1.1"
# Port 1's robustness 0 is the upstream QRV: four group-specific queries.
gsq='[q for q in d["queries"] if q[2] == "239.1.1.1"]'
[ "$(pyq "$tmp/h1" "len($gsq)")" -eq 4 ] || fail "host 1 got not 4 group-specific queries after its leave"

# Port 1 a proxy's downstream side: host 1 joins, and 1.5 s on the upstream
# querier asks (IGMPv2); host 1 leaves 4 s in.
ctl port 1 set igmp-function 2 >/dev/null
fail_files=("$tmp/uplink2" "$tmp/h1" "$tmp/h2")
rm -f "$tmp/capturing"
# The capture ends once the agent's leave is out (a slow machine may take
# a while to start the hosts), 20 s at most.
ip netns exec "$up" "$py" "$here/mcast.py" reports eth0 20 "$tmp/capturing" "$tmp/captured" >"$tmp/uplink2" &
cap=$!
within 10 test -e "$tmp/capturing" || fail "the uplink's capture did not start"
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 4 239.1.1.2 >"$tmp/h1" &
l1=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 4 >"$tmp/h2" &
l2=$!
sleep 1.5
ip netns exec "$up" "$py" "$here/mcast.py" craft eth0 10.79.0.1 query 0.0.0.0 >/dev/null
wait $l1 $l2
gone2() { grep -q "port 1 loses 239.1.1.2" "$tmp/agent.log"; }
within 5 gone2 || fail "port 1 keeps 239.1.1.2 after its host left"
sleep 0.5
touch "$tmp/captured"
wait $cap
upq='len([q for q in d["queries"] if q[1] == "10.79.0.1"])'
[ "$(pyq "$tmp/h1" "$upq")" -eq 0 ] || fail "the upstream query reached port 1, a proxy's"
[ "$(pyq "$tmp/h2" "$upq")" -ge 1 ] || fail "the upstream query did not reach port 2"
# The agent's report at the join and its answer to the query; its leave.
[ "$(json "$tmp/uplink2" 239.1.1.2)" -eq 2 ] || fail "the uplink heard not 2 reports of 239.1.1.2"
[ "$(json "$tmp/uplink2" "leave 239.1.1.2")" -eq 1 ] || fail "the uplink heard not 1 leave of 239.1.1.2"
echo "PASS"
