#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library exports exactly the names of its export list, and needs libc
# alone at run time.
#   check_exports.sh exports LIBRARY MAP
#   check_exports.sh needed  LIBRARY [ALSO...]   (ALSO: libraries allowed beside libc)
#   check_exports.sh stack   FILE...   (no executable stack: GNU_STACK is RW)
set -euo pipefail
mode=$1 lib=$2

case $mode in
exports)
  map=$3
  expected=$(sed -e 's|/\*.*\*/||g' "$map" | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' |
             tr -d ' \t;' | sort)
  actual=$(readelf --dyn-syms --wide "$lib" |
           awk '$5 == "GLOBAL" || $5 == "WEAK" { if ($7 != "UND") { sub(/@.*/, "", $8); print $8 } }' | sort -u)
  if [ "$expected" != "$actual" ]; then
    echo "exported names differ from $map (< expected, > exported):"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
  fi
  echo "$(echo "$expected" | wc -l) names exported, as listed"
  ;;
needed)
  # libc alone, or beside it the libraries named after the file (the
  # service's bridge backend: libmnl).
  shift 2
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  echo "NEEDED: $needed"
  for n in $needed; do
    ok=no
    for allowed in libc.so.6 "$@"; do
      [ "$n" = "$allowed" ] && ok=yes
    done
    if [ $ok = no ] || ! echo "$needed" | grep -qx libc.so.6; then
      echo "$(basename "$lib") must need libc.so.6 alone${*:+ (and $*)}"
      exit 1
    fi
  done
  ;;
stack)
  shift
  for f in "$@"; do
    flags=$(readelf -lW "$f" | awk '$1 == "GNU_STACK" { print $7 }')
    echo "$(basename "$f"): GNU_STACK ${flags:-missing}"
    if [ "$flags" != "RW" ]; then
      echo "$f must mark its stack RW (not executable)"
      exit 1
    fi
  done
  ;;
esac
