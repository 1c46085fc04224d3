#!/bin/sh
# SPDX-License-Identifier: MIT
# summary.sh STATUS COMMAND...: runs xpon-igmp-check (COMMAND) and checks that
# its last line is "N passed, N failed, N skipped", alone, with the numbers
# of its PASS, FAIL and SKIP lines, and that it exits with STATUS.
want_status=$1
shift
out=$("$@")
status=$?
printf '%s\n' "$out"
passes=$(printf '%s\n' "$out" | grep -c '^PASS ')
failures=$(printf '%s\n' "$out" | grep -c '^FAIL ')
skips=$(printf '%s\n' "$out" | grep -c '^SKIP ')
want="$passes passed, $failures failed, $skips skipped"
last=$(printf '%s\n' "$out" | tail -n 1)
rc=0
if [ "$last" != "$want" ]; then
  echo "summary.sh: the last line is \"$last\", not \"$want\"" >&2
  rc=1
fi
if [ "$status" -ne "$want_status" ]; then
  echo "summary.sh: exit status $status, not $want_status" >&2
  rc=1
fi
exit $rc
