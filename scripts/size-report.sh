#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stripped size of libxpon_igmp.so.1 for every configuration built so far,
# beside the budget of the shipping library (mipsel, 24 KiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
budget=24576
printf '%-8s %8s  %s\n' config bytes "of the ${budget}-byte budget"
for dir in "$root"/build/*/; do
  cfg=$(basename "$dir")
  lib=$dir/src/libxpon_igmp.so.1.0.0
  [ -f "$lib" ] || continue
  strip=strip
  case $cfg in i686|mips|mipsel) strip=$cfg-linux-gnu-strip ;; esac
  tmp=$(mktemp)
  $strip -o "$tmp" "$lib"
  size=$(stat -c %s "$tmp")
  rm -f "$tmp"
  printf '%-8s %8d  %3d%%\n' "$cfg" "$size" $((size * 100 / budget))
  # igmpctl, stripped, against its budget of 128 KiB, and what it needs.
  ctl=$dir/tools/igmpctl/igmpctl
  if [ -f "$ctl" ]; then
    $strip -o "$tmp" "$ctl"
    size=$(stat -c %s "$tmp")
    needed=$(readelf -d "$tmp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    rm -f "$tmp"
    printf '%-8s %8d  %3d%% of 131072, igmpctl; needs %s\n' "$cfg" "$size" $((size * 100 / 131072)) "$needed"
  fi
done
