#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and shows the library at work against the module
# stand-in run as a service: clients join groups on ports 1-4, a port and an
# access-control row (IPv4 base row, then an IPv6 source prefix) are set up
# with igmpctl, which then shows the port, the rows, the forwarding table and
# the active group list.  The service runs on a private socket and is
# stopped at the end, also when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --native
dir=$root/build/demo
# The demo needs the stand-in and igmpctl: asked for, so that whatever they
# lack stops the configure with its name.
cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DXPON_IGMP_SERVICE=ON -DXPON_IGMP_TOOLS=ON >/dev/null
cmake --build "$dir"

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -rf "$work"
}
trap cleanup EXIT

export XPON_IGMP_SOCKET=$work/igmp.sock
service=$dir/service/xpon_igmpd
shim=$dir/service/libxpon_igmp_service.so
igmpctl() { LD_PRELOAD=$shim "$dir/tools/igmpctl/igmpctl" "$@"; }
say() { printf '\n$ %s\n' "$*"; }
run() { say "$@"; "$@"; }

pid=$("$service" serve --detach --log "$work/service.log")
echo "module service running (pid $pid) on $XPON_IGMP_SOCKET"

# The network: clients join groups on the four user ports.
for port in 1 2 3 4; do
  "$service" join --port "$port" --vlan 100 --group "239.1.1.$port" --client "192.168.1.1$port" --ago $((port * 10))
done
"$service" join --port 2 --vlan 200 --group ff0e::db8:1 --source 2001:db8::5 --client fe80::2

run igmpctl port 1 set robustness 3 query-interval 60 immediate-leave 1 max-multicast-bandwidth 20000000
run igmpctl port 1 show
run igmpctl port 2 subscriptions
# An access-control row in parts: the IPv4 base row, then an IPv6 source
# prefix with the preview settings, merged into the stored row.
run igmpctl acl 1 add dynamic key 5 source 192.0.2.1 dest-start 233.252.0.1 dest-end 233.252.0.9 imputed-bw 1000
run igmpctl acl 1 show
run igmpctl acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::/96 preview-length 30 \
  preview-repeat-time 60 preview-repeat-count 3 preview-reset-time 120
run igmpctl acl 1 show
run igmpctl fwd show
run igmpctl fwd groups
run igmpctl -j -p port 2 subscriptions

echo
echo "stopping the service"
kill "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
pid=
sed 's/^/  log: /' "$work/service.log"
