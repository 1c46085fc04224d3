#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Forwarding by source on a real bridge, in network namespaces made here:
# two sources of one SSM group on the uplink, a host on port 1 that joins
# the group from both (IP_ADD_SOURCE_MEMBERSHIP, its own IGMPv3 stack) under
# a row that admits one source, and a host on port 2 that joins the group
# from every source.  Port 1 gets the admitted source alone, as an (S,G)
# entry and a triple of the forward rule; port 2 gets both; the library
# reads back the source; the leave of the last source stops it; the same
# in MLDv2 (MCAST_JOIN_SOURCE_GROUP).  Then an
# operator's own entries on the managed ports: one a row admits is a static
# join, one no row admits is said once, and the agent removes neither.  Needs
# root; exits 77 (skipped) elsewhere.  Everything made here goes at the
# end, also on failure.
#   source_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xs$$
br=${p}br up=${p}up h1=${p}h1 h2=${p}h2
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }
until_ok() { within 3 "$@"; }
mdb() { inbr bridge mdb show dev br-lan; }
mdb_has() { mdb | grep "$1" >/dev/null; }
mdb_lacks() { ! mdb_has "$1"; }
# (Pipes into grep read to the end: with pipefail, grep -q quitting early
# could fail the writer with SIGPIPE.)

netns_add "$br" "$up" "$h1" "$h2"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.71.0.1
ip -n "$up" addr add 10.71.0.253/24 dev eth0
ip -n "$up" addr add 10.71.0.254/24 dev eth0
host_port "$br" br-lan p1 "$h1" 10.71.0.11
host_port "$br" br-lan p2 "$h2" 10.71.0.12
for h in "$h1" "$h2"; do
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
  ip netns exec "$h" sysctl -qw net.ipv6.conf.eth0.force_mld_version=2
done
ip -n "$up" addr add fd00::253/64 dev eth0 nodad
ip -n "$up" addr add fd00::254/64 dev eth0 nodad
ip -n "$h1" addr add fd00::11/64 dev eth0 nodad

start_agent() { agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --uplink up0; }
start_agent
# Port 1's row admits 232.1.1.0/24 from 10.71.0.254 only; port 2's from
# every source.
ctl acl 1 add dynamic key 1 source 10.71.0.254 dest-start 232.1.1.0 dest-end 232.1.1.255 >/dev/null
ctl acl 2 add dynamic key 1 dest-start 232.1.1.0 dest-end 232.1.1.255 >/dev/null
ctl port 1 set immediate-leave on >/dev/null
fail_files=("$tmp/h1" "$tmp/h2" "$tmp/groups")

rm -f "$tmp/ready1" "$tmp/ready2" "$tmp/left"
ip netns exec "$h1" "$py" "$here/ssm.py" listen eth0 10 232.1.1.1 10.71.0.254 10.71.0.253 --ready "$tmp/ready1" \
  --leave-at 6 "$tmp/left" >"$tmp/h1" &
l1=$!
ip netns exec "$h2" "$py" "$here/ssm.py" listen eth0 30 232.1.1.1 --ready "$tmp/ready2" --stop "$tmp/stop2" >"$tmp/h2" &
l2=$!
within 10 test -e "$tmp/ready1" || fail "host 1 did not start"
within 10 test -e "$tmp/ready2" || fail "host 2 did not start"
# The admitted source is an (S,G) entry of port 1, the other none, and
# port 1 has no (*,G); port 2 has (*,G).
until_ok mdb_has "port p1 grp 232.1.1.1 src 10.71.0.254 permanent" || fail "no (S,G) entry of port 1"
mdb_lacks "src 10.71.0.253" || fail "an entry of the source that no row admits"
mdb | grep "port p1 grp 232.1.1.1" | grep -v " src " >/dev/null && fail "port 1 has a (*,G) entry"
until_ok mdb_has "port p2 grp 232.1.1.1 permanent" || fail "no (*,G) entry of port 2"
if command -v nft >/dev/null; then
  inbr nft list set bridge xpon_igmp include4 | grep -F '"p1" . 232.1.1.1 . 10.71.0.254' >/dev/null ||
    fail "the forward rule lacks port 1's source: $(inbr nft list set bridge xpon_igmp include4)"
  inbr nft list set bridge xpon_igmp allow4 | grep -F '"p1"' >/dev/null && fail "port 1 is in the set of every source"
fi
# The library reads the source back: the forwarding entry's and the
# active group list's.
ctl -j fwd groups >"$tmp/groups"
pyq "$tmp/groups" 'd' | grep "10.71.0.254" >/dev/null || fail "the active group list lacks the source"
grep -q "10.71.0.253" "$tmp/groups" && fail "the active group list has the refused source"

# Both sources stream (50 packets a second each) across the leave.
ip netns exec "$up" "$py" "$here/ssm.py" send 8 50 232.1.1.1 10.71.0.254 10.71.0.253 >"$tmp/sent"
wait $l1
fail_files+=("$tmp/sent")
before=$(pyq "$tmp/h1" 'd["before"].get("10.71.0.254 232.1.1.1", 0)')
[ "$before" -ge 25 ] || fail "port 1 got $before packets of its admitted source"
[ "$(pyq "$tmp/h1" 'd["before"].get("10.71.0.253 232.1.1.1", 0) + d["after"].get("10.71.0.253 232.1.1.1", 0)')" -eq 0 ] ||
  fail "port 1 got packets of the source its row does not admit"

# The leave of the last source: the host's stack sends BLOCK {10.71.0.254},
# and with immediate leave the (S,G) entry goes and the stream stops.
within 3 mdb_lacks "port p1 grp 232.1.1.1" || fail "port 1's (S,G) entry stays after the host's BLOCK of its last source"
after=$(pyq "$tmp/h1" 'd["after"].get("10.71.0.254 232.1.1.1", 0)')
[ "$after" -le 25 ] || fail "port 1 got $after packets of 10.71.0.254 after its leave"
if command -v nft >/dev/null; then
  inbr nft list set bridge xpon_igmp include4 | grep -F '"p1"' >/dev/null && fail "the forward rule keeps port 1's source"
fi
mdb_has "port p2 grp 232.1.1.1 permanent" || fail "port 2 lost its group with port 1's leave"
touch "$tmp/stop2"
wait $l2
for s in 10.71.0.254 10.71.0.253; do
  [ "$(pyq "$tmp/h2" "d['before'].get('$s 232.1.1.1', 0)")" -ge 25 ] || fail "port 2 did not get $s"
done

# The same in MLDv2 (MCAST_JOIN_SOURCE_GROUP): port 1's row admits
# ff3e::1:0/112 from fd00::254 only.
ctl acl 1 add dynamic key 2 source fd00::254 dest-start ff3e::1:0 dest-end ff3e::1:ffff >/dev/null
rm -f "$tmp/ready1"
ip netns exec "$h1" "$py" "$here/ssm.py" listen eth0 5 ff3e::1:1 fd00::254 fd00::253 --ready "$tmp/ready1" >"$tmp/h1" &
l1=$!
within 10 test -e "$tmp/ready1" || fail "host 1 did not start"
until_ok mdb_has "port p1 grp ff3e::1:1 src fd00::254 permanent" || fail "no (S,G) entry of port 1 for ff3e::1:1"
mdb_lacks "src fd00::253" || fail "an entry of the IPv6 source that no row admits"
if command -v nft >/dev/null; then
  inbr nft list set bridge xpon_igmp include6 | grep -F '"p1" . ff3e::1:1 . fd00::254' >/dev/null ||
    fail "the forward rule lacks port 1's IPv6 source: $(inbr nft list set bridge xpon_igmp include6)"
fi
ip netns exec "$up" "$py" "$here/ssm.py" send 2 50 ff3e::1:1 fd00::254 fd00::253 >"$tmp/sent"
wait $l1
[ "$(pyq "$tmp/h1" 'd["before"].get("fd00::254 ff3e::1:1", 0)')" -ge 50 ] || fail "port 1 did not get its admitted IPv6 source"
[ "$(pyq "$tmp/h1" 'd["before"].get("fd00::253 ff3e::1:1", 0)')" -eq 0 ] ||
  fail "port 1 got packets of the IPv6 source its row does not admit"

# An operator's own entries on managed ports: never removed by the agent;
# one that a row admits is a static join (its pair in the forward rule,
# its stream reaching the port), one that no row admits is said once.
inbr bridge mdb add dev br-lan port p2 grp 232.1.1.9 permanent
inbr bridge mdb add dev br-lan port p1 grp 239.9.9.9 permanent
allowed() { inbr nft list set bridge xpon_igmp allow4 | grep -F "$1" >/dev/null; }
if command -v nft >/dev/null; then
  until_ok allowed '"p2" . 232.1.1.9' || fail "the operator's admitted entry is no static join"
  allowed '"p1" . 239.9.9.9' && fail "the operator's entry that no row admits passes the rule"
fi
said() { grep -c "port 1: no row admits its entry of 239.9.9.9" "$tmp/agent.log" || true; }
until_ok test "$(said)" -ge 1 || fail "nothing says that the rule drops the operator's entry of port 1"
dropped=$(ctl -s port 1 show | awk '$1 == "foreign-dropped" { print $2 }')
[ "${dropped:-0}" -eq 1 ] || fail "igmpctl -s counts ${dropped:-no} operator's entries that the rule drops at port 1, not 1"
rm -f "$tmp/ready1" "$tmp/ready2"
ip netns exec "$h1" "$py" "$here/mcast.py" listen eth0 4 --ready "$tmp/ready1" >"$tmp/h1" &
l1=$!
ip netns exec "$h2" "$py" "$here/mcast.py" listen eth0 4 --ready "$tmp/ready2" >"$tmp/h2" &
l2=$!
within 10 test -e "$tmp/ready1" || fail "host 1 did not start"
within 10 test -e "$tmp/ready2" || fail "host 2 did not start"
ip netns exec "$up" "$py" "$here/mcast.py" send 1 50 232.1.1.9 239.9.9.9 >/dev/null
wait $l1 $l2
[ "$(json "$tmp/h2" 232.1.1.9)" -ge 25 ] || fail "the operator's admitted entry got $(json "$tmp/h2" 232.1.1.9) packets"
[ "$(json "$tmp/h1" 239.9.9.9)" -eq 0 ] || fail "the operator's entry that no row admits got packets"
grep -Eiq 'sanitizer|runtime error|segmentation|abort' "$tmp/agent.log" "$tmp/agent.err" && fail "the agent logged a crash"
# A clean stop takes the agent's entries and leaves the operator's.
kill "$agent_pid"
wait "$agent_pid" || fail "the agent's stop failed"
agent_pid=
mdb_has "port p2 grp 232.1.1.9 permanent" || fail "the agent removed the operator's entry of port 2"
mdb_has "port p1 grp 239.9.9.9 permanent" || fail "the agent removed the operator's entry of port 1"
[ "$(said)" -eq 1 ] || fail "the operator's entry of port 1 was said $(said) times"
# An agent that starts finds them, and takes them the same way.
start_agent
if command -v nft >/dev/null; then
  until_ok allowed '"p2" . 232.1.1.9' || fail "the operator's admitted entry found at start is no static join"
  allowed '"p1" . 239.9.9.9' && fail "the operator's entry found at start that no row admits passes the rule"
fi
until_ok test "$(said)" -eq 2 || fail "the restarted agent said the operator's entry of port 1 $(($(said) - 1)) times"
echo "PASS"
