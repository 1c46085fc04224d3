#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (build/fuzz, clang) and runs them from their
# seed corpora; new inputs go to build/fuzz/work/NAME, crashes to
# build/fuzz/artifacts/.  Fails on any crash or sanitizer report.
#   scripts/fuzz.sh TARGET [SECONDS]     one target (default 60 s)
#   scripts/fuzz.sh --all [SECONDS]      every target in turn
#   scripts/fuzz.sh --list               the targets
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/fuzz
cc=${FUZZ_CC:-clang-14} cxx=${FUZZ_CXX:-clang++-14}

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXPON_IGMP_FUZZ=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DXPON_IGMP_SERVICE=ON \
  -DXPON_IGMP_TOOLS=ON -DXPON_IGMP_WERROR=ON >/dev/null
cmake --build "$dir" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
mapfile -t all <"$dir/fuzzers.txt"

case ${1:-} in
  --list) printf '%s\n' "${all[@]}"; exit 0 ;;
  --all) targets=("${all[@]}"); secs=${2:-20} ;;
  "") echo "usage: $0 TARGET [SECONDS] | --all [SECONDS] | --list" >&2; exit 2 ;;
  *) targets=("$1"); secs=${2:-60} ;;
esac

failed=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  exe=$dir/tests/fuzz/$t/fuzz_$t
  [ -x "$exe" ] || exe=$(find "$dir/tests/fuzz" -name "fuzz_$t" -type f | head -n 1)
  [ -x "$exe" ] || { echo "no fuzz target $t (targets: ${all[*]})" >&2; exit 2; }
  work=$dir/work/$t
  mkdir -p "$work" "$dir/artifacts"
  opts=()
  [ -f "$root/tests/fuzz/$t.options" ] && mapfile -t opts < <(grep -v '^#' "$root/tests/fuzz/$t.options")
  echo "--- $t: ${secs}s"
  if "$exe" "${opts[@]}" -max_total_time="$secs" -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$t-" "$work" "$root/tests/fuzz/corpus/$t" >"$dir/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$dir/$t.log" | sed 's/^/    /'
  else
    failed+=("$t")
    tail -n 60 "$dir/$t.log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
