#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the installed systemd units against an installed tree: the
# standin component goes to a fresh DESTDIR, and systemd-analyze verifies
# each unit there, so that the program it starts must have been installed.
# The system unit template is verified with the tree as its root.  The
# user unit is verified by a user manager (systemd-analyze takes --root in
# the system manager's mode only), from a copy whose program path points
# into the tree.  Any output, a warning included, is a failure.
#   verify_units.sh SYSTEMD_ANALYZE BUILD_DIR PREFIX BINDIR USER_UNIT_DIR SYSTEM_UNIT_DIR
set -eu
analyze=$1 build=$2 prefix=$3 bindir=$4 user_dir=$5 system_dir=$6
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --component standin >/dev/null
case $user_dir in /*) ;; *) user_dir=$prefix/$user_dir ;; esac
case $system_dir in /*) ;; *) system_dir=$prefix/$system_dir ;; esac

status=0
check() { # name, then the command
  name=$1
  shift
  if out=$("$@" 2>&1) && [ -z "$out" ]; then
    echo "$name: verified"
  else
    printf '%s\n%s: FAILED\n' "$out" "$name"
    status=1
  fi
}

check xpon_igmpd@.service "$analyze" --root="$root" --recursive-errors=no --man=no \
  verify "$system_dir/xpon_igmpd@xpon.service"
# The bridge agent's unit.
check xpon_igmpd-bridge.service "$analyze" --root="$root" --recursive-errors=no --man=no \
  verify "$system_dir/xpon_igmpd-bridge.service"

mkdir -m 700 "$root/.run" "$root/.user"
sed "s|=$bindir/|=$root$bindir/|" "$root$user_dir/xpon_igmpd.service" >"$root/.user/xpon_igmpd.service"
check xpon_igmpd.service env XDG_RUNTIME_DIR="$root/.run" HOME="$root" \
  "$analyze" --user --recursive-errors=no --man=no verify "$root/.user/xpon_igmpd.service"
exit $status
