#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stripped sizes of what ships on a gateway (the library, igmpctl and the
# service xpon_igmpd) for every configuration built so far.  The budgets
# are those of the shipping target as firmware builds it (OpenWrt's and
# Buildroot's default, -Os: the mipsel-size configuration), stripped, the
# whole file: library 24 KiB, igmpctl 128 KiB, xpon_igmpd 160 KiB (with
# the bridge agent, which that configuration builds with Debian's mipsel
# libmnl).  The other configurations' sizes are shown for comparison, with
# no budget: mipsel's is the -O2 figure (Yocto's default).
#   scripts/size-report.sh [--check]   (--check: only the budgets' configuration,
#                                       failing when a budget is passed or it is
#                                       not built; the others may be mid-link in a
#                                       job beside it, so they are not read then)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
budget_cfg=mipsel-size
check=no
[ "${1:-}" = --check ] && check=yes

# part|file in a build|budget in bytes
parts=(
  "library|src/libxpon_igmp.so.1.0.0|24576"
  "igmpctl|tools/igmpctl/igmpctl|131072"
  "xpon_igmpd|service/xpon_igmpd|163840"
)

over=0
seen_budget=no
printf '%-12s %-10s %9s  %s\n' config part bytes "budget (stripped $budget_cfg, the whole file)"
for dir in "$root"/build/*/; do
  cfg=$(basename "$dir")
  [ $check = no ] || [ "$cfg" = "$budget_cfg" ] || continue
  [ -f "$dir/src/libxpon_igmp.so.1.0.0" ] || continue
  strip="strip"
  case $cfg in i686|mips|mipsel|mipsel-*) strip=${cfg%%-size}-linux-gnu-strip ;; esac
  [ "$cfg" = "$budget_cfg" ] && seen_budget=yes
  for p in "${parts[@]}"; do
    IFS='|' read -r part file budget <<<"$p"
    if [ ! -f "$dir/$file" ]; then
      # The budgets' target shows every part; the others what they built.
      if [ "$cfg" = "$budget_cfg" ]; then
        printf '%-12s %-10s %9s  %d\n' "$cfg" "$part" "not built" "$budget"
        over=1
      fi
      continue
    fi
    tmp=$(mktemp)
    if ! "$strip" -o "$tmp" "$dir/$file" 2>/dev/null; then
      # Another configuration's file being linked just now: shown as such.
      rm -f "$tmp"
      [ "$cfg" != "$budget_cfg" ] || { echo "$cfg: $file could not be stripped"; over=1; }
      printf '%-12s %-10s %9s\n' "$cfg" "$part" "unreadable"
      continue
    fi
    size=$(stat -c %s "$tmp")
    needed=$(readelf -d "$tmp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
    rm -f "$tmp"
    note="needs ${needed:-nothing}"
    # The service with the bridge agent is the one that needs libmnl.
    case $part:" $needed " in
      xpon_igmpd:*" libmnl.so."*) note="with the bridge agent; $note" ;;
      xpon_igmpd:*) note="without the bridge agent; $note" ;;
    esac
    if [ "$cfg" = "$budget_cfg" ]; then
      verdict="within"
      if [ "$size" -gt "$budget" ]; then
        verdict="OVER"
        over=1
      fi
      printf '%-12s %-10s %9d  %d: %d%%, %s (%d bytes left); %s\n' "$cfg" "$part" "$size" "$budget" \
        $((size * 100 / budget)) "$verdict" $((budget - size)) "$note"
    else
      printf '%-12s %-10s %9d  -  %s\n' "$cfg" "$part" "$size" "$note"
    fi
  done
done
if [ $check = yes ]; then
  [ $seen_budget = yes ] || { echo "the $budget_cfg configuration is not built (cmake --preset $budget_cfg)"; exit 1; }
  [ $over -eq 0 ] || { echo "a part is over its budget"; exit 1; }
fi
