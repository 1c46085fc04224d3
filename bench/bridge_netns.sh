#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent's benchmarks, in network namespaces made here: a bridge
# with four user ports and an uplink, a host on each (their own
# namespaces), a multicast source on the uplink host.  Printed, never
# asserted.  Needs root; says so and stops elsewhere.  Everything made here
# goes at the end, also on failure.
#   bridge_netns.sh XPON_IGMPD SHIM IGMPCTL BRIDGE_NETNS [ROUNDS [LEAVES [CPU_ROUNDS]]]
# ROUNDS: joins per side of the join-to-first-packet figure (default 200);
# LEAVES: leaves per side of the source-specific leave figure (default 6,
# about 3 s each); CPU_ROUNDS: rounds of the CPU per report figure
# (default 3, about 20 s each).
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3 bench=$4 rounds=${5:-200} leave_rounds=${6:-6} cpu_rounds=${7:-3}

skip() { echo "skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, a bridge, nftables)"
command -v ip >/dev/null || skip "needs ip (iproute2)"
command -v bridge >/dev/null || skip "needs bridge (iproute2)"

p=xbb$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3" "${p}h4")
tmp=$(mktemp -d)
agent_pid=
cleanup() {
  set +e
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  for ns in "$br" "$up" "${hosts[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "bridge benchmark: $*"
  echo "--- agent log (end)"; tail -20 "$tmp/agent.log" 2>/dev/null
  exit 1
}
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
agent_args=("$daemon" -s "$tmp/sock" serve --log "$tmp/agent.log" --state "$tmp/state"
  --bridge br-lan --port "1=p1" --port "2=p2" --port "3=p3" --port "4=p4" --uplink up0)

# ---- the namespaces -------------------------------------------------------------
ip netns add "$br" || skip "cannot make network namespaces here"
ip netns add "$up"
for h in "${hosts[@]}"; do ip netns add "$h"; done
inbr ip link set lo up
# The bridge's querier starts after the response interval (1 s here, set
# before the querier); from then on it floods no unknown group.
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_igmp_version 3 mcast_query_response_interval 100
inbr ip link set br-lan type bridge mcast_querier 1
inbr ip link set br-lan up
inbr ip link add up0 type veth peer name eth0 netns "$up"
inbr ip link set up0 master br-lan up
ip -n "$up" addr add 10.78.0.1/24 dev eth0
ip -n "$up" link set eth0 up
ip -n "$up" route add 224.0.0.0/4 dev eth0
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  # IPv4 only: no neighbour discovery or MLD beside the figures.
  ip netns exec "$h" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  inbr ip link add "p$i" type veth peer name eth0 netns "$h"
  inbr ip link set "p$i" master br-lan up
  # Both sides leave at once: the bridge's fast leave, the agent's immediate leave.
  inbr bridge link set dev "p$i" fastleave on
  ip -n "$h" addr add "10.78.0.1$i/24" dev eth0
  ip -n "$h" link set eth0 up
  ip -n "$h" route add 224.0.0.0/4 dev eth0
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
done

start_agent() {
  ip netns exec "$br" "${agent_args[@]}" &
  agent_pid=$!
  for _ in $(seq 50); do
    [ -S "$tmp/sock" ] && ctl port 1 show >/dev/null 2>&1 && return
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent did not start"
    sleep 0.1
  done
  fail "the agent does not listen"
}
stop_agent() {
  kill "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=
}

# The settings, kept in the state file for every start: port 1 admits the
# join figure's groups, each port its 64 groups of the capacity figure;
# immediate leave; IGMPv3 queries, as the bridge's (a host that hears an
# IGMPv2 query speaks IGMPv2 for minutes, whatever force_igmp_version=3
# says); a response time of 0.1 s, so that the hosts' answers to the
# agent's first query are over before a join.
start_agent
ctl acl 1 add dynamic key 1 dest-start 239.100.0.0 dest-end 239.100.255.255 >/dev/null
for i in 1 2 3 4; do
  ctl acl $i add dynamic key 2 dest-start "239.200.$i.1" dest-end "239.200.$i.64" >/dev/null
  ctl port $i set immediate-leave on query-max-response-time 1 igmp-version 3 >/dev/null
done
stop_agent
sleep 1.2 # the bridge's querier is up

echo "machine: $(uname -srm), $(nproc) CPUs ($(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)), $(date -u +%F)"

# ---- join to first packet ---------------------------------------------------------
"$bench" join "$up" "${hosts[0]}" eth0 "$rounds" "$br" "$tmp/agent.log" -- "${agent_args[@]}" ||
  fail "the join figure did not run to the end"

# ---- source-specific leave to last packet ------------------------------------------
# Port 2 admits the SSM range, and both sides query a leave there (no
# immediate leave, no fast leave), with the same last member count (2) and
# interval (1 s).
start_agent
ctl acl 2 add dynamic key 3 dest-start 232.1.0.0 dest-end 232.1.255.255 >/dev/null
ctl port 2 set immediate-leave off robustness 2 last-member-query-interval 10 >/dev/null
stop_agent
inbr bridge link set dev p2 fastleave off
"$bench" leave "$up" "${hosts[1]}" eth0 "$leave_rounds" "$br" "$tmp/agent.log" -- "${agent_args[@]}" ||
  fail "the leave figure did not run to the end"
start_agent
ctl port 2 set immediate-leave on >/dev/null
stop_agent
inbr bridge link set dev p2 fastleave on

# ---- capacity: four ports, 64 groups each ---------------------------------------------
start_agent
tck=$(getconf CLK_TCK)
cpu() { # the agent's user and system time, in clock ticks
  sed 's/.*) //' "/proc/$agent_pid/stat" | awk '{ print $12 + $13 }'
}
mdb_count() { inbr bridge mdb show dev br-lan | grep -c "grp 239\.200\..* permanent" || true; }
subs_count() {
  local n=0 i
  for i in 1 2 3 4; do
    n=$((n + $(ctl port $i subscriptions | grep -c "239\.200\.$i\." || true)))
  done
  echo $n
}
hold() { # what the bridge and the library hold, against what they should
  local m s
  m=$(mdb_count) s=$(subs_count)
  echo "  forwarding entries $m, subscriptions $s (of $1)"
}
reports() { # KIND RATE COUNT, and the agent's CPU time it took
  local c out
  c=$(cpu)
  out=$("$bench" reports "$up" "$@" "${hosts[@]}")
  echo "  $out; agent CPU $(( ($(cpu) - c) * 1000 / tck )) ms"
}
c0=$(cpu) t0=$(date +%s.%N)
echo "capacity: 4 ports x 64 groups (IGMP_MODEL_MAX_SUBS), crafted IGMPv2 reports, each port in turn"
echo " new joins, all at once:"
reports join 0 256
hold 256
echo " repeated joins of those groups, at a rising rate (1 s each):"
for rate in 2000 5000 10000 20000 50000 100000; do
  reports join "$rate" "$rate"
done
hold 256
echo " leaves, all at once:"
reports leave 0 256
hold 0
echo " new joins again, all at once:"
reports join 0 256
hold 256
c1=$(cpu) t1=$(date +%s.%N)
awk -v c="$((c1 - c0))" -v k="$tck" -v a="$t0" -v b="$t1" 'BEGIN {
  printf "  agent CPU time %.2f s (user + system) in %.1f s of the capacity run\n", c / k, b - a }'
echo "  agent memory: $(sed -n 's/^VmHWM:\s*/peak /p; s/^VmRSS:\s*/resident /p' "/proc/$agent_pid/status" | paste -sd, - | sed 's/,/, /')"
stop_agent

# ---- CPU per report: the agent beside the kernel bridge alone -------------------------
# The same repeated joins of the 256 groups, 2 s at each rate, three times:
# with the agent (on a CPU of its own; each report goes on upstream, IGMP
# function 0), with the kernel bridge alone, and
# with the bridge's ports down (the hosts' sending alone: what the two others
# cost beyond it is the bridge's).  The sending thread runs on a CPU of its
# own; the receiving path of the bridge runs in its system calls, or in that
# CPU's softirq thread (docs/bridge-benchmarks.md).
ncpu=$(nproc)
send_cpu=$((ncpu - 1)) agent_cpu=$((ncpu > 2 ? ncpu - 2 : 0))
rates=(1000 10000 100000)
cpu_run() { # SIDE RATE ROUND [PID]: one run, its "sender softirq agent" kept in $tmp/cpu.SIDE.RATE.ROUND
  local out
  out=$("$bench" reports "$up" join "$2" "$(($2 * 2))" -c "$send_cpu" -a "${4:-0}" "${hosts[@]}")
  sed -n 's/^cpu per report: sender \(.*\) us, softirq threads \(.*\) us, agent \(.*\) us$/\1 \2 \3/p' \
    <<<"$out" >"$tmp/cpu.$1.$2.$3"
  local lost="ports down: nothing passes"
  [ "$1" = none ] || lost=$(sed -n 's/.*handled, \([0-9]* lost\).*/\1/p' <<<"$out")
  printf '  %-6s %6d/s: %s us (sender, softirq, agent); %s\n' "$1" "$2" "$(cat "$tmp/cpu.$1.$2.$3")" "$lost"
}
echo "CPU per report: repeated joins from the four hosts, 2 s a rate, $cpu_rounds rounds (sender on CPU $send_cpu, agent on CPU $agent_cpu)"
for round in $(seq "$cpu_rounds"); do
  start_agent
  taskset -pc "$agent_cpu" "$agent_pid" >/dev/null
  "$bench" reports "$up" join 0 256 "${hosts[@]}" >/dev/null
  for rate in "${rates[@]}"; do cpu_run agent "$rate" "$round" "$agent_pid"; done
  stop_agent
  # The kernel bridge alone, with the uplink a multicast router port: it
  # sends each report on to the uplink as the agent does (IGMP function 0),
  # and the uplink's count of them is as true for it.
  inbr bridge link set dev up0 mcast_router 2
  "$bench" reports "$up" join 0 256 "${hosts[@]}" >/dev/null # the kernel's own entries
  for rate in "${rates[@]}"; do cpu_run kernel "$rate" "$round"; done
  inbr bridge link set dev up0 mcast_router 1
  for i in 1 2 3 4; do inbr ip link set "p$i" down; done
  for rate in "${rates[@]}"; do cpu_run none "$rate" "$round"; done
  for i in 1 2 3 4; do inbr ip link set "p$i" up; done
done
echo "  per report (us), beyond the hosts' own sending, medians of the rounds: kernel = the kernel bridge"
echo "  alone (its path, snooping, the copy to the uplink); agent = the managed bridge (the bridge's path"
echo "  and taps, the agent's process with its system calls and the copy it sends)"
for rate in "${rates[@]}"; do
  for round in $(seq "$cpu_rounds"); do
    echo "$(cat "$tmp/cpu.kernel.$rate.$round") $(cat "$tmp/cpu.agent.$rate.$round") $(cat "$tmp/cpu.none.$rate.$round")"
  done | awk -v r="$rate" '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    NF == 9 { n++; k[n] = $1 + $2 - $7 - $8; a[n] = $4 + $5 + $6 - $7 - $8; p[n] = $6 }
    END {
      if (!n) { printf "  %6d/s: not measured\n", r; exit }
      mk = median(k, n); ma = median(a, n); mp = median(p, n)
      printf "  %6d/s: kernel %.2f, agent %.2f (its process %.2f): ratio agent/kernel %.2f (aim: at most 2)\n",
        r, mk, ma, mp, (mk > 0 ? ma / mk : 0) }'
done
