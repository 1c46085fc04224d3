#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent on a routed gateway: the uplink is the bridge device
# itself, where the gateway's own IGMP proxy listens and from which it
# sends the routed streams.  In network namespaces made here: a bridge with
# an address of its own (its stack stands for the proxy: a multicast router
# port, a capture of the reports it hears, a sender of routed streams) and
# two user ports with a host each; the stack is also the upstream querier.
# Needs root; exits 77 (skipped) elsewhere.  Everything made here goes at
# the end, also on failure.
#   routed_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables, a tap device" ip bridge "$py"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"

p=xr$$
br=${p}br
hosts=("${p}h1" "${p}h2")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }

netns_add "$br" "${hosts[@]}"
# No querier: the bridge floods unknown groups all along, so the rules alone
# keep a refused group off the ports.  The bridge device is a multicast
# router port, as a proxy's own queries would make it.
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_router 2 mcast_igmp_version 3
inbr ip addr add 10.78.0.1/24 dev br-lan
inbr ip link set br-lan up
inbr ip route add 224.0.0.0/4 dev br-lan
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  host_port "$br" br-lan "p$i" "$h" "10.78.0.1$i"
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2
done

agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --uplink br-lan
own=$(sed -n 's/.*through port \([a-z0-9]*\).*/\1/p' "$tmp/agent.log" | head -n 1)
[ -n "$own" ] || fail "the agent names no port of its own"
# The own port learns no addresses and is flooded nothing.
inbr bridge -d link show dev "$own" | grep -q "learning off" || fail "$own learns addresses"
inbr bridge -d link show dev "$own" | grep -q "flood off" || fail "$own is flooded"

ctl acl 1 add dynamic key 1 dest-start 239.1.1.1 dest-end 239.1.1.1 imputed-bw 1000 >/dev/null

# Host 1 joins an admitted and a refused group, host 2 nothing.  The
# bridge's stack (the proxy) hears the admitted report and not the refused
# one; host 2 hears no report of host 1; a routed stream of each group from
# the bridge's stack reaches host 1 for the admitted group only.
inbr "$py" "$here/mcast.py" reports br-lan 6 "$tmp/capturing" >"$tmp/proxy" &
cap=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" reports eth0 6 >"$tmp/h2reports" &
cap2=$!
for _ in $(seq 100); do [ -e "$tmp/capturing" ] && break; sleep 0.1; done
[ -e "$tmp/capturing" ] || fail "the proxy's capture did not start"
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 5 239.1.1.1 239.2.2.2 >"$tmp/h1" &
l1=$!
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 5 >"$tmp/h2" &
l2=$!
sleep 1
inbr "$py" "$here/mcast.py" send 3 50 239.1.1.1 239.2.2.2 >"$tmp/sent"
wait $l1 $l2 $cap $cap2

admitted=$(json "$tmp/h1" 239.1.1.1)
[ "$admitted" -ge 100 ] || fail "host 1 got $admitted routed packets of its admitted group (sent: $(cat "$tmp/sent"))"
for f in "h1 239.2.2.2" "h2 239.1.1.1" "h2 239.2.2.2"; do
  read -r who grp <<<"$f"
  n=$(json "$tmp/$who" "$grp")
  [ "$n" -eq 0 ] || fail "$who got $n routed packets of $grp, which its port does not admit"
done
[ "$(json "$tmp/proxy" 239.1.1.1)" -ge 1 ] || fail "the bridge's stack heard no report of 239.1.1.1: $(cat "$tmp/proxy")"
[ "$(json "$tmp/proxy" 239.2.2.2)" -eq 0 ] || fail "the bridge's stack heard a refused report: $(cat "$tmp/proxy")"
[ "$(json "$tmp/h2reports" 239.1.1.1)" -eq 0 ] || fail "host 2 heard host 1's report: $(cat "$tmp/h2reports")"

# The reports handed in carry host 1's address; the bridge still knows it
# on port 1 only, so unicast to host 1 goes its way.
mac=$(ip netns exec "${hosts[0]}" cat /sys/class/net/eth0/address)
inbr bridge fdb show br br-lan | grep -i "$mac" | grep -q "dev $own" && fail "the bridge learnt host 1's address on $own"
ip netns exec "${hosts[0]}" "$py" -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.78.0.11", 5001))
s.settimeout(3)
s.recv(64)' &
rx=$!
sleep 0.3
inbr "$py" -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(10):
    s.sendto(b"hello", ("10.78.0.11", 5001))
    time.sleep(0.1)'
wait $rx || fail "no unicast reached host 1"

# A port that goes away and comes back is logged and served again: its
# host's join there is admitted, and the routed stream reaches it.
logged() { [ "$(grep -c -E -- "$1" "$tmp/agent.log")" -ge "$2" ]; }
ctl port 2 set query-interval 1 >/dev/null
inbr ip link del p2
within 5 logged "port 2 \(p2\).*looking for it" 1 || fail "the agent did not notice that p2 went"
# A port that is gone keeps the agent idle: no timer of its stays due
# (the agent used to poll without waiting once a missing port's general
# query was due: here, a second on).  Its CPU time over two seconds, in
# clock ticks of /proc/PID/stat.
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
sleep 1.5
before=$(cpu)
sleep 2
[ $(($(cpu) - before)) -lt 20 ] || fail "the agent used $(($(cpu) - before)) ticks of CPU in 2 s with a port gone"
ctl port 2 set query-interval 125 >/dev/null
host_port "$br" br-lan p2 "${hosts[1]}" 10.78.0.12
within 5 logged "port 2 is p2 \(index" 2 || fail "the agent did not notice that p2 came back"
ctl acl 2 add dynamic key 1 dest-start 239.1.1.1 dest-end 239.1.1.1 >/dev/null
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" listen eth0 4 239.1.1.1 >"$tmp/h2back" &
l2=$!
within 3 eval 'inbr bridge mdb show dev br-lan | grep -q "port p2 grp 239.1.1.1 permanent"' ||
  fail "host 2's join on the port that came back was not admitted"
inbr "$py" "$here/mcast.py" send 2 50 239.1.1.1 >/dev/null
wait $l2
[ "$(json "$tmp/h2back" 239.1.1.1)" -ge 50 ] || fail "host 2 got $(json "$tmp/h2back" 239.1.1.1) packets once p2 came back"
kill -0 "$agent_pid" || fail "the agent is gone"

# With no other querier, the agent's own general queries on the port's
# query interval keep a listening host's membership: 2 s and 1 s of
# response make a membership of 5 s, which the host outlives.
ctl port 1 set query-interval 2 >/dev/null
ctl port 1 set query-max-response-time 10 >/dev/null
ip netns exec "${hosts[0]}" "$py" "$here/mcast.py" listen eth0 9 239.1.1.1 >"$tmp/h1long" &
l1=$!
sleep 8.5
inbr bridge mdb show dev br-lan | grep -q "port p1 grp 239.1.1.1 permanent" ||
  fail "host 1 still listens, but its membership ran out"
# The entry removed behind the agent's back: the host's leave, when it
# stops listening, finds it gone, which is no error.
losses() { grep -c "port 1 loses 239.1.1.1" "$tmp/agent.log" || true; }
lost=$(losses)
inbr bridge mdb del dev br-lan port p1 grp 239.1.1.1 permanent
wait $l1
for _ in $(seq 50); do
  [ "$(losses)" -gt "$lost" ] && break
  sleep 0.1
done
[ "$(losses)" -gt "$lost" ] || fail "the agent did not let 239.1.1.1 go after host 1's leave"
# The agent's MLD queries come from the bridge's own link-local address
# (made from the MAC the bridge had when it came up, before its ports gave
# it another).
ll=$(inbr ip -6 -o addr show dev br-lan scope link | awk '{ sub("/.*", "", $4); print $4 }')
[ -n "$ll" ] || fail "br-lan has no link-local address"
mq=$("$py" -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(" ".join(sorted({q[1] for q in d["queries"] if ":" in q[1]})))' "$tmp/h1long")
[ "$mq" = "$ll" ] || fail "the agent's MLD queries come from '$mq', not from br-lan's link-local address $ll"

# The upstream querier of a routed gateway is the bridge device's own
# stack: its query (IGMPv3, QRV 3) goes out of br-lan, where the agent
# hears it, and port 2's robustness 0 is its QRV: three group-specific
# queries after host 2's leave.
ctl port 2 set robustness 0 last-member-query-interval 2 >/dev/null
inbr "$py" "$here/mcast.py" craft br-lan 10.78.0.1 query 0.0.0.0 3 >/dev/null
ip netns exec "${hosts[1]}" "$py" "$here/mcast.py" leave eth0 1 1 2.5 239.1.1.1 >"$tmp/h2leave"
n=$("$py" -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(len([q for q in d["queries"] if q[2] == "239.1.1.1"]))' "$tmp/h2leave")
[ "$n" -eq 3 ] || fail "host 2 got $n group-specific queries after its leave, not the upstream QRV's 3: $(cat "$tmp/h2leave")"

# Port 2 in IGMP function 2 (proxy): the stack's queries reach port 1 and
# not port 2, whose querier is the agent alone.
ctl port 2 set igmp-function 2 >/dev/null
pids=()
for i in 1 2; do
  ip netns exec "${hosts[i - 1]}" "$py" "$here/mcast.py" listen eth0 2 >"$tmp/q$i" &
  pids+=($!)
done
sleep 0.5
inbr "$py" "$here/mcast.py" craft br-lan 10.78.0.1 query 0.0.0.0 >/dev/null
wait "${pids[@]}"
heard() { "$py" -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(len([q for q in d["queries"] if q[1] == "10.78.0.1"]))' "$1"; }
[ "$(heard "$tmp/q1")" -ge 1 ] || fail "the stack's query did not reach port 1: $(cat "$tmp/q1")"
[ "$(heard "$tmp/q2")" -eq 0 ] || fail "the stack's query reached port 2, a proxy's: $(cat "$tmp/q2")"

# A clean stop, within a second even with a port gone: the own port goes
# with the agent.
inbr ip link del p2
kill "$agent_pid"
for _ in $(seq 10); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null && fail "the agent still runs a second after SIGTERM"
wait "$agent_pid" || fail "the agent did not stop cleanly"
agent_pid=
inbr ip link show "$own" >/dev/null 2>&1 && fail "$own stayed after the agent"
echo "PASS"
