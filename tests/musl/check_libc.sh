#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library built against musl needs musl's libc alone, and every name it
# imports is one that musl's libc defines (no glibc-only name such as
# __ioctl_time64, fopen64 or __isoc99_sscanf).
#   check_libc.sh LIBRARY MUSL_LIBC
set -euo pipefail
lib=$1 libc=$2

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed"
if [ "$needed" != "libc.so" ]; then
  echo "the library must need musl's libc (libc.so) alone"
  exit 1
fi

# Strong undefined names must come from musl's libc; weak ones (the start
# files' hooks and the variable the host program defines) may stay unresolved.
imports=$(readelf --dyn-syms --wide "$lib" | awk '$7 == "UND" && $5 == "GLOBAL" { sub(/@.*/, "", $8); print $8 }' | sort -u)
provided=$(readelf --dyn-syms --wide "$libc" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { sub(/@.*/, "", $8); print $8 }' | sort -u)
missing=$(comm -23 <(echo "$imports") <(echo "$provided"))
echo "imports: $(tr '\n' ' ' <<<"$imports")"
if [ -n "$missing" ]; then
  echo "imported names that musl's libc does not define: $(tr '\n' ' ' <<<"$missing")"
  exit 1
fi
