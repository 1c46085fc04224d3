# SPDX-License-Identifier: MIT
# Sourced by the tests of the bridge agent in network namespaces of their
# own: what skips a test where it cannot run (exit 77), the namespaces and
# processes removed at the end (also on failure), a bridge port with a host
# of its own, the agent started and waited for, waits, and what a failure
# prints.  The test sets $daemon (xpon_igmpd) before it starts the agent.
#   . "$support/netns.sh"
# shellcheck shell=bash

py=/usr/bin/python3
tmp=$(mktemp -d)
agent_pid=
netns_made=()
fail_files=() # printed by a failure, before the agent's log
fail_mdb_ns=  # the namespace whose bridge's entries a failure prints

netns_cleanup() {
  set +e
  local p ns
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  # The hosts and captures still running (a test that failed midway).
  for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$tmp"
}
trap netns_cleanup EXIT

skip() {
  echo "SKIP: $*"
  exit 77
}

# needs WHY COMMAND...: root (for WHY) and the commands, else skipped.
needs() {
  local why=$1 c
  shift
  [ "$(id -u)" -eq 0 ] || skip "needs root ($why)"
  for c in "$@"; do command -v "$c" >/dev/null || skip "needs $c"; done
}

fail() {
  local f
  echo "FAIL: $*"
  for f in "${fail_files[@]}"; do
    echo "--- ${f##*/}"
    cat "$f" 2>/dev/null
  done
  echo "--- agent log"
  cat "$tmp/agent.log" "$tmp/agent.err" 2>/dev/null
  if [ -n "$fail_mdb_ns" ]; then
    echo "--- mdb"
    ip netns exec "$fail_mdb_ns" bridge mdb show 2>/dev/null
  fi
  exit 1
}

# netns_add NAME...: network namespaces, each with its loopback up; a test
# that cannot make them is skipped.
netns_add() {
  local ns
  for ns in "$@"; do
    ip netns add "$ns" || skip "cannot make network namespaces here"
    netns_made+=("$ns")
    ip -n "$ns" link set lo up
  done
}

# host_port NS BRIDGE PORT HOST [ADDRESS]: PORT, a port of BRIDGE (in NS),
# is a veth whose other end is eth0 of namespace HOST: up, with ADDRESS/24
# when given, and the multicast route.
host_port() {
  local ns=$1 bridge=$2 port=$3 host=$4 address=${5:-}
  ip netns exec "$ns" ip link add "$port" type veth peer name eth0 netns "$host"
  ip netns exec "$ns" ip link set "$port" master "$bridge" up
  [ -z "$address" ] || ip -n "$host" addr add "$address/24" dev eth0
  ip -n "$host" link set eth0 up
  ip -n "$host" route add 224.0.0.0/4 dev eth0
}

# within SECONDS COMMAND...: until the command succeeds, at most that long.
within() {
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# json FILE KEY: the key's value in a JSON object, 0 when it has none.
json() { "$py" -c "import json,sys; d=json.load(open(sys.argv[1])); print(d.get(sys.argv[2], 0))" "$@"; }

# agent_start NS ARG...: xpon_igmpd serve in namespace NS on $tmp/sock,
# logging to $tmp/agent.log (its standard error, where a sanitizer reports,
# in $tmp/agent.err), with the further arguments; until it answers.  Started
# with no function between, so that $agent_pid is the agent's own.
agent_start() {
  local ns=$1
  shift
  # shellcheck disable=SC2154 # $daemon is the test's
  ip netns exec "$ns" "$daemon" -s "$tmp/sock" serve --log "$tmp/agent.log" "$@" 2>>"$tmp/agent.err" &
  agent_pid=$!
  for _ in $(seq 50); do
    [ -S "$tmp/sock" ] && ip netns exec "$ns" "$daemon" -s "$tmp/sock" stats >/dev/null 2>&1 && return 0
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent did not start"
    sleep 0.1
  done
  fail "the agent does not answer"
}
