#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks of a native build and prints their results; nothing is
# asserted.
#   bench/run.sh [BUILD_DIR]      (default build/native)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/native}
n=2000

echo "--- time per request (Google Benchmark, in-process stand-in)"
"$dir/bench/channel_bench" --benchmark_min_time=0.2

echo "--- instructions per request (callgrind, $n requests each, ioctl that does nothing)"
count() { # loop -> instructions per request inside the loop function
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect="loop_$1" "$dir/bench/request_cost" "$1" "$n" >/dev/null 2>&1
  sed -n 's/^summary: *//p' "$out" | awk -v n="$n" '{ printf "%.1f", $1 / n }'
  rm -f "$out"
}
declare -A per=()
for loop in lib_get bare_get lib_set bare_set port_set facade_set; do
  per[$loop]=$(count "$loop")
done
for kind in get set; do
  awk -v k="$kind" -v l="${per[lib_$kind]}" -v b="${per[bare_$kind]}" 'BEGIN {
    printf "igmp_%s_val: %.1f instructions, hand-written: %.1f, ratio %.3f (target at most 1.10)\n",
           k, l, b, l / b }'
done
awk -v t="${per[lib_set]}" -v p="${per[port_set]}" -v f="${per[facade_set]}" 'BEGIN {
  printf "igmp_set_robust: %.1f instructions, transport + %.1f (target at most 6)\n", p, p - t
  printf "igmpONUSetRobustness: %.1f instructions, transport + %.1f (target at most 12)\n", f, f - t }'
"$dir/bench/request_cost" lib_get "$n"
"$dir/bench/request_cost" facade_set "$n"

for extra in "$dir"/bench/*_bench; do
  [ "$(basename "$extra")" = channel_bench ] && continue
  [ -x "$extra" ] || continue
  echo "--- $(basename "$extra")"
  "$extra" --benchmark_min_time=0.2
done

# The module service's save beside a plain durable save of the same bytes.
if [ -x "$dir/bench/state_save" ]; then
  echo "--- state_save (the service's save of its state file beside write, fsync, rename, fsync of the folder)"
  "$dir/bench/state_save" 200
fi

# The module service with a state file on disk: one save per poll round.
if [ -x "$dir/bench/service_commit" ]; then
  echo "--- service_commit (set requests through the module service, each saved before its answer)"
  "$dir/bench/service_commit" "$dir/service/xpon_igmpd" 2
fi

# The bridge agent on a real Linux bridge, in network namespaces of its own
# (root only; it says so and stops elsewhere): join to first packet beside
# the bridge's own snooping, reports a second over four ports of 64 groups,
# the agent's CPU time and memory.  About two minutes.
if [ -x "$dir/bench/bridge_netns" ]; then
  echo "--- bridge_netns (the bridge agent beside the bridge's own snooping)"
  "$root/bench/bridge_netns.sh" "$dir/service/xpon_igmpd" "$dir/service/libxpon_igmp_service.so" \
    "$dir/tools/igmpctl/igmpctl" "$dir/bench/bridge_netns" || echo "bridge_netns did not run to the end"
fi
