#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and tests every configuration: native, sanitizers (ASan+UBSan),
# i686, mips (big endian) and mipsel.  Installs what is missing first.
#   scripts/test-all.sh [config...]     configs: native asan i686 mips mipsel
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(native asan i686 mips mipsel)
jobs=$(nproc)

configure() {
  local cfg=$1 dir=$root/build/$1
  local args=(-G Ninja -DXPON_IGMP_WERROR=ON)
  case $cfg in
    native) args+=(-DXPON_IGMP_BENCH=ON) ;;
    asan) args+=(-DXPON_IGMP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    i686|mips|mipsel) args+=(-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/$cfg-linux-gnu.cmake) ;;
    *) echo "unknown configuration: $cfg" >&2; exit 2 ;;
  esac
  cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
}

failed=()
for cfg in "${configs[@]}"; do
  echo "=== $cfg"
  configure "$cfg"
  cmake --build "$root/build/$cfg" -j "$jobs"
  if ! (cd "$root/build/$cfg" && ctest -j "$jobs" --output-on-failure --timeout 300); then
    failed+=("$cfg")
  fi
done

"$root/scripts/size-report.sh" || true
if [ -x "$root/build/native/bench/channel_count" ]; then
  "$root/bench/run.sh" "$root/build/native" || echo "benchmarks did not run to the end"
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED configurations: ${failed[*]}"
  exit 1
fi
echo "all configurations passed: ${configs[*]}"
