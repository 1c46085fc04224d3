#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge agent's rooms, in the order a host's join crosses them
# (parse, admit, table, reconcile, bridge), and the kernel's side and the
# wiring after them: no file of a room includes a later room's header, so
# that the join goes one way.  A header of the agent's that is in no room
# fails the test too.
#   tests/bridge/rooms_test.sh SOURCE_DIR
set -euo pipefail
dir=${1:?the source folder}/service/bridge

# room|headers (the room of a .cpp is its header's)
rooms=(
  "0|clock.h config.h slot_index.h labels.h counters.h log_limit.h"
  "1|packet.h"
  "2|admission.h"
  "3|membership.h"
  "4|querier.h snooper.h"
  "5|reconciler.h"
  "6|agent.h"
  "7|netlink.h netlink_bytes.h"
  "8|nftables.h bridge_settings.h"
  "9|kernel.h"
  "10|taps.h"
  "11|bridge_agent.h"
)
declare -A room=()
for r in "${rooms[@]}"; do
  IFS='|' read -r n headers <<<"$r"
  for h in $headers; do room[$h]=$n; done
done

failed=0
files=0
for f in "$dir"/*.h "$dir"/*.cpp; do
  files=$((files + 1))
  name=$(basename "$f")
  base=${name%.cpp}
  own=${room[${base%.h}.h]:-}
  if [ -z "$own" ]; then
    echo "FAIL: $name is in no room"
    failed=1
    continue
  fi
  while read -r inc; do
    [ -n "${room[$inc]+x}" ] || continue # a header of another folder
    if [ "${room[$inc]}" -gt "$own" ]; then
      echo "FAIL: $name (room $own) includes $inc (room ${room[$inc]}, later)"
      failed=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done
[ "$failed" -eq 0 ] || exit 1
echo "PASS: $files files, each including only its own room's and earlier rooms' headers"
