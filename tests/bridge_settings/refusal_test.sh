#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A setting the bridge refuses fails the library's request with the
# kernel's errno, as a module's refusal would: the agent on a link of the
# bridge's name that is not a bridge (a veth: RTM_NEWLINK of kind bridge
# answers EOPNOTSUPP), in a network namespace made here.  The kernel bridge
# itself refuses none of the values the library can send (it clamps the
# query interval to 1 s - 24 h, and the versions the rules make are 2/3 and
# 1/2), so a link that is not a bridge is the refusal to be had.  Also: a
# setting made while the bridge is missing is stored and reaches the bridge
# when it appears, and the refused value never does; a start on a link
# that is not a bridge is refused.  Needs root; exits 77
# (skipped) elsewhere.  Everything made here goes at the end, also on
# failure.
#   refusal_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "a network namespace, a bridge, nftables" ip "$py"

ns=xbs$$
in_ns() { ip netns exec "$ns" "$@"; }
ctl() { in_ns env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }
# The bridge's query interval (centiseconds), as iproute2 shows it.
bridge_interval() {
  in_ns ip -d -j link show br-lan |
    "$py" -c 'import json,sys; print(json.load(sys.stdin)[0]["linkinfo"]["info_data"]["mcast_query_intvl"])'
}
port_interval() {
  ctl -j port 1 show | "$py" -c 'import json,sys; print(json.load(sys.stdin)[0]["query_interval"])'
}
# Waits up to 5 s for the agent's log to hold $1 (a fixed string) $2 times.
wait_log() {
  for _ in $(seq 50); do
    [ "$(grep -cF -- "$1" "$tmp/agent.log" 2>/dev/null)" -ge "${2:-1}" ] && return
    sleep 0.1
  done
  fail "the log does not say \"$1\""
}
start_agent() { agent_start "$ns" --state "$tmp/state" --bridge br-lan --port 1=p1; }

netns_add "$ns"
in_ns ip link add br-lan type bridge
in_ns ip link set br-lan up
in_ns ip link add p1 type veth peer name h1
in_ns ip link set p1 master br-lan up
start_agent

# A real bridge takes the setting at once: it is there when the call returns.
ctl port 1 set query-interval 30 || fail "query interval 30 refused"
[ "$(bridge_interval)" = 3000 ] || fail "the bridge's query interval is $(bridge_interval), not 3000"

# br-lan becomes a link that is not a bridge.
in_ns ip link del br-lan
in_ns ip link add br-lan type veth peer name br-peer
wait_log "set the multicast settings of bridge ifindex" # the agent's own write when it appears
if out=$(ctl port 1 set query-interval 40 2>&1); then fail "query interval 40 taken by a link that is not a bridge"; fi
case $out in
*"Operation not supported"*) ;;
*) fail "the refusal says: $out" ;;
esac
[ "$(port_interval)" = 30 ] || fail "the port's query interval is $(port_interval) after the refusal, not 30"
# A change the bridge is not told of is not refused.
ctl port 1 set immediate-leave on || fail "immediate leave refused"
wait_log "SET_QUERY_INTERVAL (1024) index 1 value 40 refused: set the multicast settings of bridge ifindex"
grep -q "value 40 refused: .*Operation not supported" "$tmp/agent.log" || fail "the refusal's reason is not logged"

# A start on a link of the bridge's name that is not a bridge is refused.
kill -9 "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
rm -f "$tmp/sock"
if timeout 10 ip netns exec "$ns" "$daemon" -s "$tmp/sock" serve --state "$tmp/state" --bridge br-lan --port 1=p1 \
  >"$tmp/refused" 2>&1; then
  fail "the agent started on a link that is not a bridge"
fi
grep -q "bridge agent: br-lan is not a bridge" "$tmp/refused" || fail "the refused start says: $(cat "$tmp/refused")"

# No bridge at all: the state file holds what was taken, not the refused
# value; a setting is stored, and the bridge gets it when it appears.
in_ns ip link del br-lan
rm -f "$tmp/sock"
start_agent
[ "$(port_interval)" = 30 ] || fail "after a restart the query interval is $(port_interval), not 30"
wait_log "bridge br-lan is missing"
ctl port 1 set query-interval 50 || fail "query interval 50 refused while the bridge is missing"
in_ns ip link add br-lan type bridge
in_ns ip link set br-lan up
wait_log "query interval 5000 cs"
[ "$(bridge_interval)" = 5000 ] || fail "the bridge that appeared has $(bridge_interval), not 5000"
echo "PASS"
