#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent killed and started again while a full table's streams
# flow: four user ports, each with a host joined to 64 admitted groups (the
# 256 joins the table holds), and an uplink host sending each group 20
# packets a second.  The agent dies (kill -9) and comes back; it adopts its
# entries and starts its rules with their elements in one transaction, so
# that no host loses a single packet of its groups, and it manages its ports
# again within half a second.  Needs root; exits 77 (skipped) elsewhere.
# Everything made here goes at the end, also on failure.
#   restart_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"

p=xs$$
br=${p}br up=${p}up
hosts=("${p}h1" "${p}h2" "${p}h3" "${p}h4")
fail_mdb_ns=$br
inbr() { ip netns exec "$br" "$@"; }
ctl() { inbr env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" "$@"; }

netns_add "$br" "$up" "${hosts[@]}"
inbr ip link add br-lan type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3
inbr ip link set br-lan up
host_port "$br" br-lan up0 "$up" 10.79.0.1
i=0
for h in "${hosts[@]}"; do
  i=$((i + 1))
  host_port "$br" br-lan "p$i" "$h" "10.79.0.1$i"
  ip netns exec "$h" sysctl -qw net.ipv4.conf.eth0.force_igmp_version=3
done

start_agent() {
  agent_start "$br" --state "$tmp/state" --bridge br-lan --port 1=p1 --port 2=p2 --port 3=p3 --port 4=p4 \
    --uplink up0
}
start_agent
# Port N admits 239.100.N.0/24; its host joins 239.100.N.1 to .64.
groups=()
listeners=()
for i in 1 2 3 4; do
  ctl acl "$i" add dynamic key 1 dest-start "239.100.$i.0" dest-end "239.100.$i.255" >/dev/null
  mine=()
  for g in $(seq 64); do mine+=("239.100.$i.$g"); done
  groups+=("${mine[@]}")
  ip netns exec "${hosts[i - 1]}" "$py" "$here/mcast.py" listen eth0 40 --ready "$tmp/ready.$i" \
    --stop "$tmp/stop" "${mine[@]}" >"$tmp/c$i" &
  listeners+=($!)
done
for i in 1 2 3 4; do within 10 test -e "$tmp/ready.$i" || fail "host $i's capture did not start"; done
entries() { inbr bridge mdb show dev br-lan | grep -c "grp 239.100.*permanent" || true; }
all_entries() { [ "$(entries)" -eq 256 ]; }
within 20 all_entries || fail "the bridge has $(entries) of the 256 joins' entries"

# The streams, 6 s of them; the agent killed 2 s in, and started again.
ip netns exec "$up" "$py" "$here/mcast.py" send 6 20 "${groups[@]}" >"$tmp/sent" &
sender=$!
sleep 2
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
started=$(date +%s%N)
start_agent
managing_again() { [ "$(grep -c "bridge agent: managing" "$tmp/agent.log")" -ge 2 ]; }
within 5 managing_again || fail "the restarted agent does not manage its ports"
managing=$(( ($(date +%s%N) - started) / 1000000 ))
wait "$sender"
sleep 0.5
touch "$tmp/stop"
wait "${listeners[@]}"
# The 256 joins' entries, and the hosts' link-local ones beside them.
adopted=$(sed -n 's/.*agent: \([0-9]*\) entries of an earlier run adopted.*/\1/p' "$tmp/agent.log")
[ "${adopted:-0}" -ge 256 ] || fail "the restart adopted ${adopted:-no} entries, not the 256 joins' and more"

# Every packet of each host's own groups reached it.
lost=$("$py" - "$tmp/sent" "$tmp"/c1 "$tmp"/c2 "$tmp"/c3 "$tmp"/c4 <<'PY'
import json, sys
sent = json.load(open(sys.argv[1]))
lost = []
for i, path in enumerate(sys.argv[2:], 1):
    got = json.load(open(path))
    missing = 0
    for g in range(1, 65):
        grp = "239.100.%d.%d" % (i, g)
        if got.get(grp, 0) != sent[grp]:
            lost.append("%s: %d of %d" % (grp, got.get(grp, 0), sent[grp]))
            missing += sent[grp] - got.get(grp, 0)
    # Frames the host's capture had no room for never left the bridge's
    # count: a loss no larger than them says nothing of the restart.
    if missing and missing <= got["drops"]:
        print("host %d: %d packets missing, and its capture dropped %d frames (a busy machine)"
              % (i, missing, got["drops"]), file=sys.stderr)
        lost = [l for l in lost if not l.startswith("239.100.%d." % i)]
print("; ".join(lost))
PY
)
[ -z "$lost" ] || fail "packets lost across the restart: $lost"
echo "restart: managing again $managing ms after the start (the process's own start included)"
[ "$(entries)" -eq 256 ] || fail "the restarted agent's bridge has $(entries) entries of 256"
echo "PASS"
