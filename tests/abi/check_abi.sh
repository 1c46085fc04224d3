#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's ABI against the baseline of its target in abi/, compared by
# abidiff from the debug information (so the build needs -g).
#   check_abi.sh compare LIBRARY BASELINE KIND          any difference fails
#   check_abi.sh bites   LIBRARY BASELINE KIND MEMBER   LIBRARY is a copy with
#       MEMBER inserted into igmp_ctrl_row: the comparison must report it
#   check_abi.sh update  LIBRARY BASELINE KIND          writes BASELINE anew
# KIND is plain or asan.  Exits 77 (skipped) where no comparison can be
# made: no abidiff, a library without debug information, an ASan build
# (instrumented, and needing the sanitizer's runtime).
set -euo pipefail
mode=$1 lib=$2 baseline=$3 kind=$4

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$kind" = asan ] && skip "an ASan build's library is not the one that ships; its ABI is not compared"
command -v abidiff >/dev/null || skip "abidiff not found (Debian: abigail-tools)"
readelf -S --wide "$lib" | grep -q '\.debug_info' ||
  skip "$lib has no debug information; configure with -g (CMAKE_BUILD_TYPE=RelWithDebInfo)"

case $mode in
compare)
  set +e
  report=$(abidiff "$baseline" "$lib" 2>&1)
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "$report"
    echo "abidiff exit status $status: the ABI of $lib differs from $baseline."
    echo "An intended change updates the baseline in the same commit and says why:"
    echo "  cmake --build BUILD_DIR --target abi_baseline"
    exit 1
  fi
  echo "ABI as in $(basename "$baseline")"
  ;;
bites)
  member=$5
  set +e
  report=$(abidiff "$baseline" "$lib" 2>&1)
  status=$?
  set -e
  echo "$report"
  # Bit 4 of the status: an ABI change; bit 1: abidiff itself failed.
  if (( status & 1 )) || ! (( status & 4 )); then
    echo "abidiff exit status $status: the inserted member went unreported"
    exit 1
  fi
  if ! grep -q "igmp_ctrl_row" <<<"$report" || ! grep -q "$member" <<<"$report"; then
    echo "the report does not name igmp_ctrl_row and its member $member"
    exit 1
  fi
  echo "abidiff reported the member inserted into igmp_ctrl_row (exit status $status)"
  ;;
update)
  # Source paths relative to the checkout: no host path in the baseline.
  root=$(cd "$(dirname "$0")/../.." && pwd)
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$lib" | sed "s|path='$root/|path='|" >"$baseline"
  echo "wrote $baseline"
  ;;
*)
  echo "usage: check_abi.sh compare|bites|update LIBRARY BASELINE KIND [MEMBER]" >&2
  exit 2
  ;;
esac
