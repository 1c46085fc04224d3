#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a host on a user port cannot make the bridge learn or pass, in
# network namespaces made here: a bridge with three user ports and an
# uplink, a host on each.  Host 1 sends what no host's stack sends:
# non-first fragments of IGMP reports (enough to fill the bridge's table of
# groups, mcast_hash_max 4096, were they learnt), an MLD report in
# fragments, streams behind three VLAN tags, IGMPv2, IGMPv3 and MLDv2
# queries, PIM hellos and MLD router advertisements.  None of it reaches
# the uplink or another host, the bridge learns nothing of it, snooping
# stays on and port 1 does not become a multicast router port; snooping
# turned off by hand comes back.  Needs root; exits 77 (skipped)
# elsewhere.  Everything made here goes at the end, also on failure.
#   pre_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xp$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3 mcast_mld_version 2
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.81.0.1
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  host_port "$br" br-lan "p$i" "$h" "10.81.0.1$i"
done
agent_start "$br" --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --uplink up0
# Port 1 admits 239.1.1.0/24; 239.2.0.0/16 and ff0e::2:2 are refused everywhere.
ctl acl 1 add dynamic key 1 dest-start 239.1.1.0 dest-end 239.1.1.255 >/dev/null

# listen SECONDS: what reaches the uplink's host and hosts 2 and 3 (joined
# to 239.2.2.2), in $tmp/up, $tmp/h2, $tmp/h3, while "$@" runs at host 1
# (mcast.py frames ...), then until SECONDS.
listen() {
  local seconds=$1 pids=() f
  shift
  rm -f "$tmp"/ready.*
  ip netns exec "$up" "$py" "$here/mcast.py" listen eth0 "$seconds" --ready "$tmp/ready.up" >"$tmp/up" &
  pids+=($!)
  for i in 2 3; do
    ip netns exec "${hosts[i - 1]}" "$py" "$here/mcast.py" listen eth0 "$seconds" --ready "$tmp/ready.$i" \
      239.2.2.2 >"$tmp/h$i" &
    pids+=($!)
  done
  for f in up 2 3; do within 10 test -e "$tmp/ready.$f" || fail "a capture did not start"; done
  "$@" >/dev/null
  wait "${pids[@]}"
}
from1() { ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" frames eth0 10.81.0.11 "$@"; }
snooping() { inbr ip -d link show br-lan | grep -o "mcast_snooping [01]"; }
fail_files=("$tmp/up" "$tmp/h2" "$tmp/h3")

# Fragments: 4,300 non-first fragments of IGMPv2 reports of 239.2.0.0 on,
# and MLDv2 reports of ff0e::2:2 in two fragments.  None of the IGMP ones
# passes, nor the first of the MLD ones (the second passes, but nothing is
# reassembled without the first, and no snooper reads it).
both() { from1 frag4 239.2.0.0 4300 && from1 frag6 ff0e::2:2 5; }
listen 3 both
for f in up h2 h3; do
  [ "$(json "$tmp/$f" fragments)" -eq 0 ] || fail "$f heard $(json "$tmp/$f" fragments) fragments of host 1's reports"
done
learnt=$(inbr bridge mdb show dev br-lan | grep -c -e "port p[123] grp 239\.2\." -e "grp ff0e::2:2" || true)
[ "$learnt" -eq 0 ] || fail "the bridge learnt $learnt groups of the fragments"
[ "$(snooping)" = "mcast_snooping 1" ] || fail "the bridge's snooping went off: $(snooping)"

# Three tags: a stream to the refused group 239.2.2.2 from the uplink's
# host and from host 1 reaches no host.
tags() {
  ip netns exec "$up" "$py" "$here/mcast.py" frames eth0 10.81.0.1 tags3 239.2.2.2 100 100 &
  from1 tags3 239.2.2.2 100 100
  wait $!
}
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 3 239.2.2.2 >"$tmp/h1" &
h1=$!
listen 3 tags
wait $h1
for f in h1 h2 h3 up; do
  [ "$(json "$tmp/$f" 239.2.2.2)" -eq 0 ] || fail "$f got $(json "$tmp/$f" 239.2.2.2) packets of 239.2.2.2 behind three tags"
done

# Queries and router claims from host 1: none reaches the uplink or
# another host, and port 1 is no multicast router port.
claims() {
  local k
  for k in query2 query3 query6 pim-hello mrd-adv; do from1 "$k" 0.0.0.0 3 || return 1; done
}
listen 2 claims
for f in up h2 h3; do
  heard=$(pyq "$tmp/$f" '[q for q in d["queries"] if q[1] in ("10.81.0.11", "fe80::b")]')
  [ "$heard" = "[]" ] || fail "$f heard host 1's queries: $heard"
  [ "$(json "$tmp/$f" routers)" -eq 0 ] || fail "$f heard host 1's PIM hellos or router advertisements"
done
inbr bridge -d mdb show dev br-lan | grep -Eq "router ports on br-lan:(.* )?p1( |$)" && fail "p1 became a multicast router port"
for port in p1 p2 p3; do
  inbr ip -d link show "$port" | grep -q "mcast_router 0" || fail "$port: $(inbr ip -d link show "$port" | grep -o 'mcast_router [0-9]')"
done
# Each reason is counted: port 1's rules of fragments, tags, queries and
# router claims show their packets (as nft prints them).
if command -v nft >/dev/null; then
  inbr nft list chain bridge xpon_igmp pre >"$tmp/pre"
  for why in frag-off 0xf657 igmp.type.membership-query mld-listener-query 151-153 l4proto.pim; do
    grep "iif \"p1\"" "$tmp/pre" | grep "$why" | grep -q "counter packets [1-9]" ||
      fail "no packet counted by the rule of $why: $(cat "$tmp/pre")"
  done
fi

# Snooping turned off by hand comes back, with a line in the log.
inbr ip link set br-lan type bridge mcast_snooping 0
within 3 sh -c "ip netns exec $br ip -d link show br-lan | grep -q 'mcast_snooping 1'" ||
  fail "snooping stayed off: $(snooping)"
grep -q "snooping was off" "$tmp/agent.log" || fail "no line of the snooping turned on again"

# Snooping that the bridge turned off itself, its table of groups full
# (here by the uplink's host, whose reports the bridge learns), comes back
# at the agent's next look, within 10 s; no notification tells of it.
ip netns exec "$up" "$py" "$here/mcast.py" frames eth0 10.81.0.1 frag4 239.3.0.0 4300 >/dev/null
within 12 sh -c "ip netns exec $br ip -d link show br-lan | grep -q 'mcast_snooping 1'" ||
  fail "snooping that the full table turned off stayed off: $(snooping)"

# Where the kernel bounds a port's groups (Linux 6.3 and later), a crashed
# agent whose table was then removed by hand (its rules outlive it) leaves
# no rules, but the flood puts at most port 1's bound, far below the
# bridge's mcast_hash_max (4096), on port 1.  The kernel still makes an entry of each group before it
# refuses the port, so snooping may go off: the agent, started again,
# turns it on.
IFS=. read -r major minor _ < <(uname -r)
if [ "$major" -gt 6 ] || { [ "$major" -eq 6 ] && [ "${minor%%[!0-9]*}" -ge 3 ]; }; then
  kill -9 "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  ! command -v nft >/dev/null || inbr nft delete table bridge xpon_igmp
  from1 frag4 239.4.0.0 4300 >/dev/null
  n=$(inbr bridge mdb show dev br-lan | grep -c "port p1 grp 239\.4\." || true)
  [ "$n" -lt 1024 ] || fail "after the agent's crash, port 1 holds $n groups of the flood"
  rm -f "$tmp/sock"
  agent_start "$br" --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --uplink up0
  within 3 sh -c "ip netns exec $br ip -d link show br-lan | grep -q 'mcast_snooping 1'" ||
    fail "snooping stayed off after the agent came back: $(snooping)"
else
  echo "this kernel has no mcast_max_groups (Linux 6.3 and later): not checked"
fi
echo "PASS"
