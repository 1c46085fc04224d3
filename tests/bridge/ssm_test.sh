#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A source-specific join and leave with a real host stack, in network
# namespaces made here: the host on port 1 joins 232.1.1.1 and ff3e::1 from
# the uplink host's addresses only (IP_ADD_SOURCE_MEMBERSHIP and
# MCAST_JOIN_SOURCE_GROUP: IGMPv3 and MLDv2 INCLUDE {S}) and leaves them
# (IP_DROP_SOURCE_MEMBERSHIP, MCAST_LEAVE_SOURCE_GROUP: the last source
# blocked) while the uplink host streams.  Without fast leave the agent asks with robustness
# group-and-source-specific queries of S, and the stream stops within the
# last member query time; a second host on port 2 that joined the same
# channel keeps it.  Needs root; exits 77 (skipped) elsewhere.
#   ssm_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xs$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
pyq() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3 mcast_mld_version 2
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.77.0.1
ip -n "$up" addr add fd00::1/64 dev eth0 nodad
host_port "$br" br-lan p1 "${hosts[0]}" 10.77.0.11
host_port "$br" br-lan p2 "${hosts[1]}" 10.77.0.12
for h in "${hosts[@]}"; do
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
  ip netns exec "$h" sysctl -qw net.ipv6.conf.eth0.force_mld_version=2
done
agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --uplink up0
# Robustness 2 and a last member query interval of 0.5 s on both ports:
# the last member query time is 1 s.
for port in 1 2; do
  ctl acl "$port" add dynamic key 1 dest-start 232.1.1.0 dest-end 232.1.1.255 imputed-bw 1000 >/dev/null
  ctl acl "$port" add dynamic key 2 dest-start ff3e:: dest-end ff3e::ffff imputed-bw 1000 >/dev/null
  ctl port "$port" set robustness 2 >/dev/null
  ctl port "$port" set last-member-query-interval 5 >/dev/null
  ctl port "$port" set igmp-version 3 >/dev/null
done

# The streams flow before the hosts join (a slow machine may take seconds
# to start them), until they are done.
ip netns exec "$up" "$py" "$here/mcast.py" send 30 50 232.1.1.1 ff3e::1 >/dev/null &
sender=$!
pids=()
for c in 232.1.1.1@10.77.0.1 ff3e::1@fd00::1; do
  f=${c%@*}
  ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" leave eth0 3.5 2 7.5 --ready "$tmp/ready1$f" "$c" >"$tmp/h1$f" &
  pids+=($!)
  ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 7.5 --ready "$tmp/ready2$f" "$c" >"$tmp/h2$f" &
  pids+=($!)
done
for f in 232.1.1.1 ff3e::1; do
  within 10 test -e "$tmp/ready1$f" -a -e "$tmp/ready2$f" || fail "the hosts did not start"
  within 3 inbr sh -c "bridge mdb show dev br-lan | grep -q 'port p1 grp $f .*permanent'" ||
    fail "no entry of p1 for $f: $(inbr bridge mdb show dev br-lan)"
done
wait "${pids[@]}"
kill "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true

# For each: the queries after the leave, group-and-source-specific ones
# (IGMPv3 of 16 bytes, MLDv2 of 44: one source), robustness of them.
for f in 232.1.1.1 ff3e::1; do
  h1=$tmp/h1$f
  before=$(pyq "$h1" "d['before'].get('$f', 0)")
  after=$(pyq "$h1" "d['after'].get('$f', 0)")
  [ "$before" -ge 30 ] || fail "port 1 got $before packets of $f before the leave: $(cat "$h1")"
  [ "$after" -eq 0 ] || fail "port 1 got $after packets of $f 2 s after the source's leave: $(cat "$h1")"
  gss=$(pyq "$h1" "len([q for q in d['queries'] if q[2] == '$f' and q[4] in (16, 44) and q[0] >= d['left']])")
  [ "$gss" -eq 2 ] || fail "host 1 got $gss group-and-source-specific queries of $f after its leave, not 2: $(cat "$h1")"
  [ "$(json "$tmp/h2$f" "$f")" -ge 150 ] || fail "port 2 lost $f with port 1's leave: $(cat "$tmp/h2$f")"
  inbr bridge mdb show dev br-lan | grep -q "port p1 grp $f " && fail "p1 keeps an entry of $f"
  echo "ssm $f: $before packets before the leave, none 2 s after it, $gss queries of the source; port 2 kept it"
done
