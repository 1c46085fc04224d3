#!/usr/bin/env bash
# Builds the library and runs the demo against the module stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --native
dir=$root/build/demo
cmake -S "$root" -B "$dir" -G Ninja -DXPON_IGMP_TESTS=OFF >/dev/null
cmake --build "$dir"
LD_PRELOAD="$dir/standin/libxpon_igmp_standin.so" "$dir/tools/demo/xpon_igmp_demo"
