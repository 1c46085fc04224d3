#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent's demo (scripts/bridge-demo.sh) with this build's
# programs, as a newcomer runs it: it runs to its end and says that host 1
# received the stream of the group its port admits and no packet of the
# refused one, host 2 no packet of either, and the uplink heard the
# admitted join alone; it shows the port's permanent entry, the set's
# element, the host in the active group list and the agent's log line of
# the join; and it leaves no namespace behind.  Interrupted midway (SIGINT
# to its process group, as Ctrl-C sends it), it exits 130 and leaves no
# namespace nor process behind.  Needs root; exits 77 (skipped) elsewhere.
#   demo_test.sh XPON_IGMPD SHIM IGMPCTL
set -euo pipefail
daemon=$1 shim=$2 igmpctl=$3
here=$(cd "$(dirname "$0")" && pwd)
demo=$here/../../scripts/bridge-demo.sh
# shellcheck source-path=SCRIPTDIR source=../support/netns.sh
. "$here/../support/netns.sh"
needs "network namespaces, a bridge, nftables" ip bridge "$py"
# Where no namespace can be made, skipped as the other namespace tests are.
netns_add "xdt$$"
out=$tmp/demo.out
fail_files=("$out")

# The namespaces that the demo of output FILE made, none of which is left.
none_left() {
  local p
  p=$(sed -n 's/^namespaces: \(xdemo[0-9]*\)-bridge .*/\1/p' "$1")
  [ -n "$p" ] || fail "the demo did not name its namespaces"
  if ip netns list | grep -q "^$p-"; then fail "the demo left namespaces: $(ip netns list | grep "^$p-")"; fi
}

"$demo" "$daemon" "$shim" "$igmpctl" >"$out" 2>&1 || fail "the demo failed"
cat "$out"
has() { grep -Eq "$1" "$out" || fail "the demo does not say: $2"; }
n='[0-9]+'
sent=$(sed -nE "s/^what each host received \(the uplink sent ($n) packets of each group\):$/\1/p" "$out")
[ "${sent:-0}" -gt 0 ] || fail "the demo does not say what the uplink sent"
got=$(sed -nE "s/^  host 1 \(port 1, lan1\): 239\.1\.1\.1: ($n) packets \(admitted\); 239\.2\.2\.2: 0 packets \(refused\)$/\1/p" "$out")
[ -n "$got" ] || fail "the demo does not say that host 1 got none of the refused 239.2.2.2"
[ "$got" -ge $((sent * 9 / 10)) ] || fail "host 1 got $got of the $sent packets of its admitted 239.1.1.1"
has '^  host 2 \(port 2, lan2\): 239\.1\.1\.1: 0 packets; 239\.2\.2\.2: 0 packets' "host 2 got nothing"
has "^what the uplink heard of the joins: [1-9][0-9]* reports of 239\.1\.1\.1, 0 of 239\.2\.2\.2$" \
  "the uplink heard the admitted join alone"
has '^dev br-lan port lan1 grp 239\.1\.1\.1 permanent' "port 1's permanent entry"
grep -q 239.2.2.2 <(grep '^dev br-lan' "$out") && fail "the bridge has an entry for the refused group"
if command -v nft >/dev/null; then has 'elements = \{ "lan1" \. 239\.1\.1\.1 timeout [0-9]' "the set's element"; fi
has '^1 +239\.1\.1\.1 +- +192\.0\.2\.11 ' "host 1 in the active group list"
has '^  log: bridge agent: port 1 gets 239\.1\.1\.1$' "the agent's log line of the join"
has '^  log: bridge agent: stopped; br-lan snoops on its own$' "the agent's stop"
none_left "$out"

# Interrupted while the uplink streams: the demo in a session and process
# group of its own, SIGINT to the whole group, as a terminal sends Ctrl-C
# to a command in the foreground.  A command this shell starts in the
# background ignores SIGINT: the demo's starter takes that back.
"$py" -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$demo" "$daemon" "$shim" "$igmpctl" >"$out" 2>&1 &
pid=$!
own_group() { [ "$(cut -d' ' -f5 "/proc/$pid/stat" 2>/dev/null)" = "$pid" ]; } # its process group
within 5 own_group || fail "the demo is not in a process group of its own"
within 20 grep -q "^the uplink sends" "$out" || fail "the demo did not start streaming"
kill -INT -- "-$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 130 ] || fail "the interrupted demo exits with $status, not 130"
grep -q "^bridge-demo.sh: interrupted$" "$out" || fail "the demo does not say it was interrupted"
none_left "$out"
kill -0 -- "-$pid" 2>/dev/null && fail "processes of the interrupted demo are left (process group $pid)"
echo "PASS"
