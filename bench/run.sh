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

# Instructions per request on every target built beside this one (the
# i686, mips and mipsel configurations of CMakePresets.json, in folders of
# those names next to BUILD_DIR): the transports beside the hand-written
# yardstick, and the setters beside the transport (bench/request_cost.sh).
echo "--- instructions per request (qemu-user, one instruction a block; ioctl that does nothing)"
builds=("$dir")
for target in i686 mips mipsel; do
  if [ -x "$(dirname "$dir")/$target/bench/request_cost" ]; then
    builds+=("$(dirname "$dir")/$target")
  else
    echo "$target: not built (cmake --preset $target && cmake --build --preset $target)"
  fi
done
"$root/bench/request_cost.sh" "${builds[@]}"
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
# the agent's CPU time and memory, its CPU per report beside the kernel
# bridge's.  About three and a half minutes.
if [ -x "$dir/bench/bridge_netns" ]; then
  echo "--- bridge_netns (the bridge agent beside the bridge's own snooping)"
  "$root/bench/bridge_netns.sh" "$dir/service/xpon_igmpd" "$dir/service/libxpon_igmp_service.so" \
    "$dir/tools/igmpctl/igmpctl" "$dir/bench/bridge_netns" || echo "bridge_netns did not run to the end"
fi
