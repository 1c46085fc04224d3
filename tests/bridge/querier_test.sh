#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent under an IGMPv3 querier upstream, in network namespaces
# made here: a bridge with two user ports, port 1 set to IGMP version 2,
# both with a query interval of 2 s, and an uplink whose host queries in
# IGMPv3 (QRV 2, QQIC 3 s: another querier present for 6.5 s after each of
# its queries) once a second for 7 s.  While it is heard, neither host gets
# a general query of the agent's; once its timer has run out, both do
# again, port 1's in IGMPv3 too; once it has been heard, no host gets an
# IGMPv2 query of the agent's.
# Needs root; exits 77 (skipped) elsewhere.  Everything made here goes at
# the end, also on failure.
#   querier_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xq$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.81.0.1
host_port "$br" br-lan p1 "${hosts[0]}" 10.81.0.11
host_port "$br" br-lan p2 "${hosts[1]}" 10.81.0.12

agent_start "$br" --bridge br-lan --port 1=p1 --port 2=p2 --uplink up0
ctl port 1 set igmp-version 2 query-interval 2 >/dev/null
ctl port 2 set query-interval 2 >/dev/null

fail_files=("$tmp/h1" "$tmp/h2" "$tmp/up")
l=()
for i in 0 1; do
  ip netns exec "${hosts[$i]}" "$py" "$here/mcast.py" listen eth0 20 --ready "$tmp/ready$i" >"$tmp/h$((i + 1))" &
  l+=($!)
done
within 10 test -e "$tmp/ready0" -a -e "$tmp/ready1" || fail "the hosts' captures did not start"
# Eight queries a second apart, QRV 2, QQIC 3 s: present for 6.5 s after
# each.
ip netns exec "$up" "$py" "$here/mcast.py" querier eth0 10.81.0.1 8 2 3 >"$tmp/up"
wait "${l[@]}"
first=$(json "$tmp/up" first) last=$(json "$tmp/up" last)

# The agent's queries (from 0.0.0.0: no querier address set) from just
# after the first upstream query until the upstream querier's timer ran
# out (0.5 s of grace on either side), and after.
ours="[q for q in d[\"queries\"] if q[1] == \"0.0.0.0\" and q[0] > $first + 0.5]"
for i in 1 2; do
  [ "$(pyq "$tmp/h$i" "len([q for q in $ours if q[0] < $last + 6.0])")" -eq 0 ] ||
    fail "host $i got a general query of the agent's while the upstream querier was present"
  [ "$(pyq "$tmp/h$i" "len([q for q in $ours if q[0] >= $last + 6.0])")" -ge 1 ] ||
    fail "the agent did not query port $i once the upstream querier had gone"
  [ "$(pyq "$tmp/h$i" "len([q for q in $ours if q[4] != 12])")" -eq 0 ] ||
    fail "host $i got a query of the agent's that is not IGMPv3"
done
echo "PASS"
