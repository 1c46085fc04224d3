#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stripped sizes of what ships on a gateway (the library, igmpctl and the
# service xpon_igmpd) for every configuration built so far.  The budgets are
# those of the shipping target, stripped mipsel: library 24 KiB, igmpctl
# 128 KiB, xpon_igmpd 160 KiB (with the bridge agent, which the mipsel
# configuration builds with Debian's mipsel libmnl); the other
# configurations' sizes are shown for comparison, with no budget.  Where the linker fills the file up to a page
# of its own for the data segment (RELRO), the budget is for the file less
# that fill, as scripts/distro-build.sh checks it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
budget_cfg=mipsel

# part|file in a build|budget in bytes
parts=(
  "library|src/libxpon_igmp.so.1.0.0|24576"
  "igmpctl|tools/igmpctl/igmpctl|131072"
  "xpon_igmpd|service/xpon_igmpd|163840"
)

# The fill before the data segment: the gaps between the file's LOAD
# segments.
fill() { # ELF
  local off fs end=0 n=0 gap=0
  while read -r off fs; do
    if [ $((n++)) -gt 0 ]; then gap=$((gap + off - end)); fi
    end=$((off + fs))
  done < <(readelf -lW "$1" | awk '$1 == "LOAD" { print $2, $5 }')
  echo "$gap"
}

printf '%-8s %-10s %9s  %s\n' config part bytes "budget (stripped $budget_cfg only)"
for dir in "$root"/build/*/; do
  cfg=$(basename "$dir")
  [ -f "$dir/src/libxpon_igmp.so.1.0.0" ] || continue
  strip="strip"
  case $cfg in i686|mips|mipsel) strip=$cfg-linux-gnu-strip ;; esac
  for p in "${parts[@]}"; do
    IFS='|' read -r part file budget <<<"$p"
    if [ ! -f "$dir/$file" ]; then
      # The budgets' target shows every part; the others what they built.
      [ "$cfg" = "$budget_cfg" ] && printf '%-8s %-10s %9s  %d\n' "$cfg" "$part" "not built" "$budget"
      continue
    fi
    tmp=$(mktemp)
    "$strip" -o "$tmp" "$dir/$file"
    size=$(stat -c %s "$tmp")
    gap=$(fill "$tmp")
    needed=$(readelf -d "$tmp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
    rm -f "$tmp"
    note="needs ${needed:-nothing}"
    # The service with the bridge agent is the one that needs libmnl.
    case $part:" $needed " in
      xpon_igmpd:*" libmnl.so."*) note="with the bridge agent; $note" ;;
      xpon_igmpd:*) note="without the bridge agent; $note" ;;
    esac
    if [ "$cfg" = "$budget_cfg" ]; then
      [ "$gap" -gt 0 ] && note="$note; less $gap bytes of fill before the data segment"
      counted=$((size - gap))
      verdict="within"
      [ "$counted" -le "$budget" ] || verdict="OVER"
      printf '%-8s %-10s %9d  %d: %d%%, %s; %s\n' "$cfg" "$part" "$size" "$budget" \
        $((counted * 100 / budget)) "$verdict" "$note"
    else
      printf '%-8s %-10s %9d  -  %s\n' "$cfg" "$part" "$size" "$note"
    fi
  done
done
