#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# xpon_igmpd serve --bridge on a bridge in a network namespace made here:
# its dump names the bridge backend and carries each command's label, and
# a port's IGMP function 3 (no function) is reported as not applied, and an
# IGMP version 7 (none) is refused.  No traffic.  Needs
# root; exits 77 (skipped) elsewhere.  The namespace goes at the end, also
# on failure.
#   dump_labels_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "a network namespace and a bridge" ip "$py"

ns=xl$$
inns() { ip netns exec "$ns" "$@"; }

netns_add "$ns"
inns ip link add br-lan type bridge
inns ip link set br-lan up
for p in p1 up0; do
  inns ip link add "$p" type veth peer name "$p-peer"
  inns ip link set "$p" master br-lan up
  inns ip link set "$p-peer" up
done

agent_start "$ns" --bridge br-lan --port 1=p1 --uplink up0
inns env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" port 1 set igmp-function 3 >/dev/null ||
  fail "cannot set port 1's IGMP function"
# A version the module does not know is refused, and never stored.
if inns env XPON_IGMP_SOCKET="$tmp/sock" LD_PRELOAD="$shim" "$igmpctl" port 1 set igmp-version 7 \
  >/dev/null 2>"$tmp/err"; then
  fail "port 1's IGMP version 7 was taken"
fi
grep -q "Invalid argument" "$tmp/err" || fail "igmp-version 7: $(cat "$tmp/err")"
inns "$daemon" -s "$tmp/sock" dump >"$tmp/dump" || fail "no dump"

"$py" - "$tmp/dump" <<'EOF' || fail "the dump: $(cat "$tmp/dump")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["backend"] == "bridge", d["backend"]
labels = {c["code"]: c["label"] for c in d["commands"]}
for code, label in ((6002, "applied to the bridge"),
                    (1018, "applied to the bridge, and enforced by the agent"),
                    (2001, "enforced by the agent"),
                    (1004, "enforced by the agent for 0, 1 and 2; other values stored only"),
                    (3001, "stored only")):
    assert labels.get(code) == label, (code, labels.get(code))
assert d["ports"][0]["igmp_function"] == 3, d["ports"][0]
assert d["ports"][0]["igmp_version"] == 3, d["ports"][0]
want = [{"port": 1, "setting": "igmp_function", "value": 3, "label": "stored only"}]
assert d["not_applied"] == want, d["not_applied"]
EOF
echo "ok: the bridge agent's dump carries the labels"
