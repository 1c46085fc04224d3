#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent at work, in network namespaces made here: a Linux bridge
# br-lan with two user ports, lan1 and lan2, each with a host in a namespace
# of its own, and an uplink, wan0, towards a namespace that stands for the
# router and sends the streams.  xpon_igmpd serve --bridge manages the
# ports; igmpctl, through the shim, gives port 1 a white-list row; host 1
# joins a group the row admits and one that no row admits; the uplink
# streams both for two seconds.  The demo prints what each host received of
# each group, what the uplink heard of the joins, the bridge's forwarding
# entries, the agent's set of admitted pairs, the active group list as the
# library reads it, and the agent's log.  Needs root (network namespaces);
# sends nothing outside the namespaces it makes, and removes them and stops
# the agent at the end, also when a step fails or on Ctrl-C.  Exits 1 when
# the admitted group did not arrive or the refused one did.
#   scripts/bridge-demo.sh                           installs what is missing, builds build/demo (as scripts/demo.sh)
#   scripts/bridge-demo.sh XPON_IGMPD SHIM IGMPCTL   those programs of a build of yours instead, building nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=${0##*/}
complain() {
  echo "$me: $*" >&2
  exit 1
}

case $# in
  0 | 3) ;;
  *) echo "usage: $me [XPON_IGMPD SHIM IGMPCTL]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] ||
  complain "the demo makes network namespaces, a bridge and its hosts, which needs root: sudo $0${*:+ $*}"

if [ $# -eq 3 ]; then
  daemon=$1 shim=$2 igmpctl_bin=$3
else
  "$root/scripts/install-deps.sh" --bridge-demo
  dir=$root/build/demo
  # Built as the owner of the checkout (sudo leaves no files of root's in
  # build/), with the bridge agent asked for, so that whatever it lacks
  # stops the configure with its name.
  owned=$root
  [ -e "$dir" ] && owned=$dir
  owner=$(stat -c %u "$owned") group=$(stat -c %g "$owned")
  as_owner() {
    if [ "$owner" -eq 0 ]; then "$@"; else setpriv --reuid "$owner" --regid "$group" --clear-groups "$@"; fi
  }
  as_owner cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DXPON_IGMP_SERVICE=ON -DXPON_IGMP_TOOLS=ON \
    -DXPON_IGMP_BRIDGE=ON >/dev/null
  as_owner cmake --build "$dir"
  daemon=$dir/service/xpon_igmpd shim=$dir/service/libxpon_igmp_service.so igmpctl_bin=$dir/tools/igmpctl/igmpctl
fi
for f in "$daemon" "$igmpctl_bin"; do [ -x "$f" ] || complain "no program $f"; done
[ -f "$shim" ] || complain "no shim $shim"

# The namespaces, the hosts, the agent, and their removal at the end.
# shellcheck source-path=SCRIPTDIR source=../tests/support/netns.sh
. "$root/tests/support/netns.sh"
skip() { complain "$*"; } # a demo that cannot run says why and fails
interrupted() {
  echo "$me: interrupted" >&2
  exit "$1"
}
# However it ends early (a failed step, which said why above, or a
# signal), it says so once everything it made is gone.
finish() {
  local status=$?
  netns_cleanup
  [ "$status" -eq 0 ] || echo "$me: stopped (exit $status); its namespaces and the agent are gone" >&2
}
trap finish EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
for c in ip bridge "$py"; do
  command -v "$c" >/dev/null || complain "needs $c (Debian: iproute2 for ip and bridge, python3)"
done
mcast=$root/tests/bridge/mcast.py

p=xdemo$$
brns=$p-bridge upns=$p-uplink hosts=("$p-host1" "$p-host2")
inbr() { ip netns exec "$brns" "$@"; }
has_entry() { inbr bridge mdb show dev br-lan | grep -q "port $1 grp $2 permanent"; } # PORT GROUP
export XPON_IGMP_SOCKET=$tmp/sock
igmpctl() { LD_PRELOAD=$shim "$igmpctl_bin" "$@"; }
say() { printf '\n$ %s\n' "$*"; }
run() { say "$@"; "$@"; }
admitted=239.1.1.1 refused=239.2.2.2 seconds=2 rate=50

# The demo, read whole before it runs: a Ctrl-C never finds the shell
# halfway through reading a command.
demo() {
  netns_add "$brns" "$upns" "${hosts[@]}"
  inbr ip link add br-lan type bridge mcast_snooping 1
  inbr ip link set br-lan up
  host_port "$brns" br-lan wan0 "$upns" 192.0.2.1
  host_port "$brns" br-lan lan1 "${hosts[0]}" 192.0.2.11
  host_port "$brns" br-lan lan2 "${hosts[1]}" 192.0.2.12
  echo "namespaces: $brns (bridge br-lan, ports lan1 lan2 wan0), $upns (the router, 192.0.2.1)," \
    "${hosts[0]} (host 1 on lan1, 192.0.2.11), ${hosts[1]} (host 2 on lan2, 192.0.2.12)"

  say "ip netns exec $brns xpon_igmpd serve --bridge br-lan --port 1=lan1 --port 2=lan2 --uplink wan0"
  agent_start "$brns" --bridge br-lan --port 1=lan1 --port 2=lan2 --uplink wan0
  echo "bridge agent running (pid $agent_pid), socket $XPON_IGMP_SOCKET"

  # Port 1 admits 239.1.1.0/24; port 2 has no row, so admits nothing.
  run igmpctl acl 1 add dynamic key 1 dest-start 239.1.1.0 dest-end 239.1.1.255 imputed-bw 1000
  run igmpctl acl 1 show

  # The uplink's capture of the reports, and the hosts' captures of the
  # streams, listening before anyone joins.
  ip netns exec "$upns" "$py" "$mcast" reports eth0 30 "$tmp/ready.up" "$tmp/stop" >"$tmp/uplink" &
  captures=($!)
  ip netns exec "${hosts[0]}" "$py" "$mcast" listen eth0 30 --ready "$tmp/ready.1" --stop "$tmp/stop" \
    "$admitted" "$refused" >"$tmp/host1" &
  captures+=($!)
  ip netns exec "${hosts[1]}" "$py" "$mcast" listen eth0 30 --ready "$tmp/ready.2" --stop "$tmp/stop" >"$tmp/host2" &
  captures+=($!)
  for f in up 1 2; do within 10 test -e "$tmp/ready.$f" || fail "a capture did not start"; done
  echo
  echo "host 1 joins $admitted (port 1's row admits it) and $refused (no row of port 1 does); host 2 joins nothing"
  within 5 has_entry lan1 "$admitted" ||
    fail "port 1 got no entry for $admitted"
  echo "the uplink sends $rate packets a second of each group for $seconds s"
  fail_files=("$tmp/send.err")
  ip netns exec "$upns" "$py" "$mcast" send "$seconds" "$rate" "$admitted" "$refused" >"$tmp/sent" 2>"$tmp/send.err" ||
    fail "the uplink's stream failed"
  sleep 0.2
  # What the bridge, the agent's set and the library have while host 1 is
  # still a member; then the captures end (and the hosts leave).
  {
    say bridge mdb show dev br-lan
    inbr bridge mdb show dev br-lan
    if command -v nft >/dev/null; then
      say nft list set bridge xpon_igmp allow4
      inbr nft list set bridge xpon_igmp allow4
    fi
    run igmpctl fwd groups
  } >"$tmp/state"
  cp "$tmp/agent.log" "$tmp/joined.log"
  touch "$tmp/stop"
  wait "${captures[@]}" || fail "a capture failed"

  sent=$(json "$tmp/sent" "$admitted")
  echo
  echo "what each host received (the uplink sent $sent packets of each group):"
  printf '  host 1 (port 1, lan1): %s: %s packets (admitted); %s: %s packets (refused)\n' \
    "$admitted" "$(json "$tmp/host1" "$admitted")" "$refused" "$(json "$tmp/host1" "$refused")"
  printf '  host 2 (port 2, lan2): %s: %s packets; %s: %s packets (joined neither)\n' \
    "$admitted" "$(json "$tmp/host2" "$admitted")" "$refused" "$(json "$tmp/host2" "$refused")"
  printf 'what the uplink heard of the joins: %s reports of %s, %s of %s\n' \
    "$(json "$tmp/uplink" "$admitted")" "$admitted" "$(json "$tmp/uplink" "$refused")" "$refused"
  cat "$tmp/state"
  # The log's lines (LINES of FILE, a sed address) without their time.
  log() { sed -n "$1"'s/^[^ ]* xpon_igmpd: /  log: /p' "$2"; }
  echo
  echo "the agent's log of the joins: the admitted ones (a refused join is discarded silently), and the hosts'"
  echo "neighbour discovery groups (ff02::1:ff00:0/104), which need no row:"
  log '/ gets /' "$tmp/joined.log"

  echo
  echo "stopping the agent"
  kill "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=
  log "$(($(wc -l <"$tmp/joined.log") + 1)),\$" "$tmp/agent.log"

  got=$(json "$tmp/host1" "$admitted")
  [ "$got" -ge $((sent / 2)) ] || complain "host 1 got only $got of the $sent packets of $admitted, which its port admits"
  for f in "host1 $refused" "host2 $admitted" "host2 $refused"; do
    read -r who grp <<<"$f"
    [ "$(json "$tmp/$who" "$grp")" -eq 0 ] || complain "$who got packets of $grp, which its port does not admit"
  done
}
demo
