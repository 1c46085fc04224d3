#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the installed systemd units against an installed tree: the
# service component goes to a fresh DESTDIR, and systemd-analyze verifies
# each unit there, so that the program it starts must have been installed.
# The system units (the template and its socket, the bridge agent's unit)
# are verified with the tree as their root; in `systemd-analyze security`
# (an exposure of 0 is the best, 10 the worst) the template must rate 4.0
# or better, the bridge agent's unit 2.6 or better.
# The user units are verified by a user manager (systemd-analyze takes
# --root in the system manager's mode only), from copies whose program path
# points into the tree.  Any output of verify, a warning included, is a
# failure.  Without systemd-analyze the check is skipped (status 77).
#   verify_units.sh SYSTEMD_ANALYZE BUILD_DIR PREFIX BINDIR USER_UNIT_DIR SYSTEM_UNIT_DIR
set -eu
analyze=$1 build=$2 prefix=$3 bindir=$4 user_dir=$5 system_dir=$6
if ! [ -x "$analyze" ]; then
  echo "systemd-analyze not found: the systemd units are not checked (Debian: systemd)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --component service >/dev/null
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

# The bridge agent's unit too.
for unit in xpon_igmpd@xpon.service xpon_igmpd@xpon.socket xpon_igmpd-bridge.service; do
  check "$unit" "$analyze" --root="$root" --recursive-errors=no --man=no verify "$system_dir/$unit"
done

# The exposure, 0.0 to 10.0, is compared as tenths (--threshold=40 is 4.0):
# the template at 4.0 at most, the bridge agent's unit no worse than the
# 2.6 its hardening gives (it needs netlink, packet taps and /dev/net/tun).
for limit in xpon_igmpd@xpon.service:40 xpon_igmpd-bridge.service:26; do
  unit=${limit%:*} tenths=${limit#*:}
  if out=$("$analyze" security --offline=true --root="$root" --threshold="$tenths" \
             "$system_dir/$unit" 2>&1); then
    echo "$out" | grep 'Overall exposure level' || { echo "$out"; status=1; }
  else
    printf '%s\n%s: exposure above %s.%s: FAILED\n' "$out" "$unit" "${tenths%?}" "${tenths#?}"
    status=1
  fi
done

mkdir -m 700 "$root/.run" "$root/.user"
for unit in xpon_igmpd.service xpon_igmpd.socket; do
  sed "s|=$bindir/|=$root$bindir/|" "$root$user_dir/$unit" >"$root/.user/$unit"
done
for unit in xpon_igmpd.service xpon_igmpd.socket; do
  check "$unit" env XDG_RUNTIME_DIR="$root/.run" HOME="$root" \
    "$analyze" --user --recursive-errors=no --man=no verify "$root/.user/$unit"
done
exit $status
