#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks of a native build and prints their results.
#   bench/run.sh [BUILD_DIR]      (default build/native)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/native}
n=2000

echo "--- time per request (Google Benchmark, in-process stand-in)"
"$dir/bench/channel_bench" --benchmark_min_time=0.2

echo "--- instructions per request (callgrind, $n requests each)"
count() { # loop -> instructions inside the loop function
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect="loop_$1" "$dir/bench/channel_count" "$1" "$n" >/dev/null 2>&1
  sed -n 's/^summary: *//p' "$out"
  rm -f "$out"
}
for kind in get set; do
  lib=$(count lib_$kind)
  bare=$(count bare_$kind)
  awk -v k="$kind" -v l="$lib" -v b="$bare" -v n="$n" 'BEGIN {
    printf "igmp_%s_val: %.1f instr/request, bare ioctl: %.1f, ratio %.3f (target at most 1.25)\n",
           k, l / n, b / n, l / b }'
done
"$dir/bench/channel_count" lib_get "$n"
"$dir/bench/channel_count" lib_set "$n"
for extra in "$dir"/bench/*_bench; do
  [ "$(basename "$extra")" = channel_bench ] && continue
  [ -x "$extra" ] || continue
  echo "--- $(basename "$extra")"
  "$extra" --benchmark_min_time=0.2
done
