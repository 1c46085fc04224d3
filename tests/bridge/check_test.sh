#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# xpon-igmp-check against the bridge agent, as it runs against the module:
# the same options (none), through the shim, with a real host's join on
# port 1 (the module's run gets one from its control file).  The bridge is
# named br0, the module's own device name, as on many a Linux box.  In
# network namespaces made here: the bridge with two user ports and an
# uplink, a host on each user port.  Every check passes but the capability
# one, which needs the kernel to answer (the service serves by user, not by
# capability), and those that add a forwarding entry of their own, which
# the agent refuses (its entries are its hosts' joins); afterwards the agent still runs, logged no crash, the module
# holds what it held before, and the bridge has entries only for what is
# admitted.  Needs root; exits 77 (skipped) elsewhere.  Everything made here
# goes at the end, also on failure.
#   check_test.sh XPON_IGMPD SHIM XPON_IGMP_CHECK IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 check=$3 igmpctl=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xk$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2")
fail_files=("$tmp/check.out")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
shimmed() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$@"; }
ctl() { shimmed "$igmpctl" "$@"; }
until_ok() { within 5 "$@"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br0 type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3 mcast_mld_version 2
inbr ip link set br0 up
host_port "$br" br0 up0 "$up"
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  host_port "$br" br0 "p$i" "$h" "10.77.0.1$i"
done
ip netns exec "${hosts[1]}" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2

# What serve --bridge refuses before it manages anything, each in words:
# an interface that is not a bridge, one interface as two ports, the
# uplink as a port.
refused() {
  local want=$1
  shift
  timeout 10 ip netns exec "$br" "$daemon" -s "$tmp/refused.sock" serve "$@" >"$tmp/refused" 2>&1 &&
    fail "serve $* started"
  grep -q "$want" "$tmp/refused" || fail "serve $* was refused, but not with \"$want\": $(cat "$tmp/refused")"
}
refused "p1 is not a bridge" --bridge p1 --port 1=p2
refused "an interface is named for two ports" --bridge br0 --port 1=p1 --port 2=p1
refused "the uplink is also named as a port" --bridge br0 --port 1=p1 --uplink p1

agent_start "$br" --state "$tmp/state" --bridge br0 --port 1=p1 --port 2=p2 --uplink up0
grep -q "bridge agent: uplink up0 is there" "$tmp/agent.log" || fail "the log does not name the uplink: $(cat "$tmp/agent.log")"

# Port 1 admits 239.1.1.0/24; port 2 admits nothing and has a static group.
ctl acl 1 add dynamic key 1 dest-start 239.1.1.0 dest-end 239.1.1.255 imputed-bw 1000 >/dev/null
ctl acl 2 add static key 1 dest-start 239.5.5.5 dest-end 239.5.5.5 >/dev/null
# Host 1 (IGMPv3) joins an admitted and a refused group, host 2 (IGMPv2) a
# group its port refuses.  They stay until the end.
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 30 239.1.1.1 239.2.2.2 >/dev/null &
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 30 239.1.1.1 >/dev/null &
mdb_has() { inbr bridge mdb show dev br0 | grep -q "$1"; }
subscribed() { ctl port 1 subscriptions | grep -q 10.77.0.11; }
until_ok mdb_has "port p1 grp 239.1.1.1 permanent" || fail "no entry of p1 for its host's 239.1.1.1"
until_ok mdb_has "port p2 grp 239.5.5.5 permanent" || fail "no entry of p2 for its static 239.5.5.5"
until_ok subscribed || fail "no subscription of 10.77.0.11 on port 1"

# What the module holds, but counters and join times (and ages), which the hosts'
# answers to queries may change meanwhile.
held() {
  inbr "$daemon" -s "$tmp/sock" dump | "$py" -c '
import json, sys
d = json.load(sys.stdin)
for p in d["ports"]:
    for k in ("join_messages_counter", "bandwidth_exceeded_counter"):
        p.pop(k, None)
for f in d["forwarding"]:
    f.pop("join_time", None)
    f.pop("age", None)
keys = ("system", "ports", "subscriptions", "acl", "vlans", "multicast_vlans", "multicast_vlan_flags", "forwarding")
print(json.dumps({k: d.get(k) for k in keys}, indent=1, sort_keys=True))'
}
# The bridge's permanent entries on user ports but the IPv6 link-local ones
# (neighbour discovery), sorted.
entries() { inbr bridge mdb show dev br0 | awk '/ permanent/ && $6 !~ /^ff02:/ { print "port", $4, "grp", $6 }' | sort; }
held >"$tmp/held.before"
entries >"$tmp/entries.before"

set +e
shimmed "$check" >"$tmp/check.out" 2>&1
status=$?
set -e
cat "$tmp/check.out"
[ "$status" -eq 0 ] || fail "xpon-igmp-check exits with $status"
grep -q '^FAIL' "$tmp/check.out" && fail "a check failed"
# Skipped: the capability check, and the forwarding entry's add, delete and
# join clock, which the agent refuses (its entries are its hosts' joins).
tail -n 1 "$tmp/check.out" | grep -Eq '^[0-9]+ passed, 0 failed, 4 skipped$' || fail "not the four skips alone"
for s in eperm-without-netadmin block-4001-add-forwarding block-4002-del-forwarding join-clock; do
  grep -q "^SKIP $s " "$tmp/check.out" || fail "$s is not among the skips"
done
grep -q "^PASS block-4004-read-forwarding " "$tmp/check.out" || fail "the forwarding block was not read on the agent's entry"
# What igmpctl says of it.
if out=$(ctl fwd add group 239.7.7.7 key-a 1 2>&1); then fail "fwd add taken by the agent: $out"; fi
case $out in
*"Operation not supported"*) ;;
*) fail "fwd add on the agent says: $out" ;;
esac
grep -Eq '^SKIP +eperm-without-netadmin' "$tmp/check.out" || fail "another check than the capability one skipped"
grep -Eq '^PASS +block-1043-subscription' "$tmp/check.out" || fail "the host's subscription was not read"

# The bridge afterwards: the agent runs and answers, logged no crash, the
# module holds what it held, the entries are what is admitted.
kill -0 "$agent_pid" 2>/dev/null || fail "the agent is gone"
ctl port 1 show >/dev/null || fail "the agent no longer answers"
grep -Eiq 'sanitizer|runtime error|segmentation|abort|assert' "$tmp/agent.log" "$tmp/agent.err" &&
  fail "the agent logged a crash"
# A change of the static lists adds only the groups it brought: the
# check's changes leave the static group of port 2 alone.
gets=$(grep -c "port 2 gets 239.5.5.5" "$tmp/agent.log" || true)
[ "$gets" -eq 1 ] || fail "the static group of port 2 was added $gets times"
held >"$tmp/held.after"
diff -u "$tmp/held.before" "$tmp/held.after" || fail "the module holds other things than before the check"
entries >"$tmp/entries.after"
printf 'port p1 grp 239.1.1.1\nport p2 grp 239.5.5.5\n' >"$tmp/entries.want"
diff -u "$tmp/entries.want" "$tmp/entries.after" || fail "the bridge's entries are not what is admitted"
if command -v nft >/dev/null; then
  inbr nft list set bridge xpon_igmp allow4 >"$tmp/allow4" || fail "the agent's forward set is gone"
  for want in '"p1" . 239.1.1.1' '"p2" . 239.5.5.5'; do
    grep -qF "$want" "$tmp/allow4" || fail "the forward set lacks $want: $(cat "$tmp/allow4")"
  done
  grep -q '233\.252\.' "$tmp/allow4" && fail "the forward set keeps a group of the check: $(cat "$tmp/allow4")"
fi

# A clean stop takes the agent's entries away.
kill "$agent_pid"
wait "$agent_pid" || fail "the agent's stop failed"
agent_pid=
grep -q permanent <(inbr bridge mdb show dev br0) && fail "entries left after the agent stopped"
echo "PASS"
