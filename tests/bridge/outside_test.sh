#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What someone else changes on the bridge, while the hosts only answer the
# queries (every 125 s by default: never within this test): the agent puts
# back an admitted join's entry that `bridge mdb del` removed, and, after
# the bridge is deleted and made again with the same ports, gives it the
# admitted entries again from its table.  Each time the
# host's stream flows again within two seconds, and a refused group's
# stays away.  Needs root; exits 77 (skipped) elsewhere.  Everything made
# here goes at the end, also on failure.
#   outside_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xo$$
br=${p}br up=${p}up h1=${p}h1 h2=${p}h2
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }

make_bridge() {
  inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3
  inbr ip link set br-lan up
}
netns_add "$br" "$up" "$h1" "$h2"
make_bridge
host_port "$br" br-lan up0 "$up" 10.78.0.1
host_port "$br" br-lan p1 "$h1" 10.78.0.11
host_port "$br" br-lan p2 "$h2" 10.78.0.12

agent_start "$br" --bridge br-lan --port 1=p1 --port 2=p2 --uplink up0
ctl acl 1 add dynamic key 1 dest-start 239.101.1.0 dest-end 239.101.1.255 >/dev/null
admitted=239.101.1.1 refused=239.101.9.9

entry() { inbr bridge mdb show dev br-lan | grep -q "port p1 grp $admitted permanent"; }
# receives WHAT: host 1 gets packets of the admitted group within 2 s
# (and never one of the refused group, which it joined too).
receives() {
  local what=$1 n=$((++round))
  ip netns exec "$h1" "$py" "$here/mcast.py" listen eth0 2 "$admitted" "$refused" >"$tmp/got$n" &
  local l=$!
  sleep 0.3
  ip netns exec "$up" "$py" "$here/mcast.py" send 1.5 20 "$admitted" "$refused" >/dev/null
  wait "$l"
  [ "$(json "$tmp/got$n" "$admitted")" -ge 10 ] || fail "$what: host 1 got $(json "$tmp/got$n" "$admitted") packets of $admitted"
  [ "$(json "$tmp/got$n" "$refused")" -eq 0 ] || fail "$what: host 1 got $(json "$tmp/got$n" "$refused") packets of the refused $refused"
}
round=0

# The host joins once: its report is the only one it sends in this test.
ip netns exec "$h1" "$py" "$here/mcast.py" listen eth0 60 --stop "$tmp/stop" "$admitted" "$refused" >/dev/null &
within 5 entry || fail "the admitted join has no entry"
receives "at first"

# 1. An entry removed behind the agent's back comes back.
inbr bridge mdb del dev br-lan port p1 grp "$admitted" permanent
within 2 entry || fail "the entry removed with bridge mdb del is not back within 2 s"
receives "after bridge mdb del"

# 2. The bridge deleted and made again, with the same ports.
inbr ip link del br-lan
make_bridge
for port in up0 p1 p2; do inbr ip link set "$port" master br-lan up; done
within 3 entry || fail "the bridge made again has no entry of the admitted join within 3 s"
receives "after the bridge was made again"

touch "$tmp/stop"
echo "PASS"
