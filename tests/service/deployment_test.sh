#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The service deployed as its unit and its init script describe it, where
# systemd is not PID 1: the runtime, tools and service components go to a
# fresh DESTDIR, and xpon_igmpd runs from there as a user of its own, the
# way each starts it.
#   - xpon_igmpd-bridge.service: its [Service] lines read from the installed
#     unit and done as systemd does them, with setpriv: the dynamic user (a
#     uid of DynamicUser='s range that no account has), RuntimeDirectory=
#     and StateDirectory= with their modes, UMask=, NoNewPrivileges=, the
#     ambient and bounding capabilities, EnvironmentFile= (optional when it
#     starts with -), ExecStart= with %t and %S, Type=notify through a
#     NOTIFY_SOCKET of the test's (READY=1).
#   - Buildroot's BusyBox init script (S60xpon_igmpd), its paths moved into
#     the test's folder (/var/run a link to run, as Buildroot has it), run
#     by BusyBox's sh with BusyBox's tools.
# Each is tried as the module service (bridge.conf as installed, naming no
# bridge) and, where the build has the bridge backend, as the agent of a
# bridge in a network namespace of the test's.  Root, as the management
# program, then reaches it through the shim with XPON_IGMP_SOCKET (igmpctl
# reads and changes a port), while a service of another user in a folder
# that others may write is refused.  Needs root, setpriv and python3 (and
# busybox and ip for their parts); skipped (status 77) without them.
#   deployment_test.sh BUILD_DIR BINDIR LIBDIR SYSCONFDIR SYSTEM_UNIT_DIR INIT_SCRIPT BRIDGE(ON|OFF)
set -euo pipefail
build=$1 bindir=$2 libdir=$3 sysconfdir=$4 unit_dir=$5 init_script=$6 bridge=$7

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (the service runs as a user of its own, as its unit and init script run it)"
command -v setpriv >/dev/null || skip "needs setpriv (util-linux)"
py=$(command -v python3) || skip "needs python3 (the notification socket)"

# The test's folder stands in for /: reachable by the service's user, as
# /usr and /run are.
tmp=$(mktemp -d)
chmod 0755 "$tmp"
ns=
pids=()
cleanup() {
  set +e
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

tree=$tmp/tree
for c in runtime tools service; do
  DESTDIR=$tree cmake --install "$build" --component "$c" >/dev/null
done
case $unit_dir in /*) ;; *) fail "the system unit folder $unit_dir is not absolute" ;; esac
unit=$tree$unit_dir/xpon_igmpd-bridge.service
[ -f "$unit" ] || fail "no xpon_igmpd-bridge.service in the installed tree"
conf=$tree$sysconfdir/xpon_igmp/bridge.conf
[ -f "$conf" ] || fail "the service component installs no $sysconfdir/xpon_igmp/bridge.conf"

# Users that no account has: the service's and another.
free_uid() { # FROM
  local u=$1
  while getent passwd "$u" >/dev/null || getent group "$u" >/dev/null; do u=$((u + 1)); done
  echo "$u"
}
uid=$(free_uid 61184)
other=$(free_uid $((uid + 1)))

# ---- what root, as the management program, sees ------------------------------

igmpctl() { # SOCKET ARG...
  local sock=$1
  shift
  XPON_IGMP_SOCKET=$sock LD_LIBRARY_PATH=$tree$libdir LD_PRELOAD=$tree$libdir/xpon_igmp/libxpon_igmp_service.so \
    "$tree$bindir/igmpctl" "$@"
}

# managed WHAT SOCKET BACKEND: root reads and changes port 1 of the service
# through the shim, and the service's dump names its backend.
managed() {
  local what=$1 sock=$2 backend=$3 out
  out=$(igmpctl "$sock" port 1 set robustness 5 2>&1) || fail "$what: igmpctl port 1 set robustness 5: $out"
  out=$(igmpctl "$sock" -j port 1 show 2>&1) || fail "$what: igmpctl port 1 show: $out"
  [[ $out == *'"robustness":5'* ]] || fail "$what: the change did not reach the service: $out"
  out=$("$tree$bindir/xpon_igmpd" -s "$sock" dump 2>&1) || fail "$what: dump: $out"
  out=$("$py" -c 'import json, sys; print(json.loads(sys.argv[1])["backend"])' "$out") || fail "$what: dump: $out"
  [ "$out" = "$backend" ] || fail "$what: the dump names the backend $out, not $backend"
  echo "$what: root manages it through the shim at $sock (backend $backend)"
}

# runs_as WHAT PID UID CAPS: the process runs as UID with exactly the
# effective and ambient capabilities CAPS (hexadecimal, as /proc has them).
runs_as() {
  local what=$1 pid=$2 u=$3 caps=$4 st
  st=$(cat "/proc/$pid/status") || fail "$what: process $pid is gone"
  grep -qE "^Uid:\s+$u\s+$u\s+$u\s+$u$" <<<"$st" || fail "$what: not running as uid $u: $(grep ^Uid <<<"$st")"
  grep -qE "^CapEff:\s+0*$caps$" <<<"$st" || fail "$what: effective capabilities $(grep ^CapEff <<<"$st"), not $caps"
  grep -qE "^CapAmb:\s+0*$caps$" <<<"$st" || fail "$what: ambient capabilities $(grep ^CapAmb <<<"$st"), not $caps"
  echo "$what: runs as uid $u with the capabilities $caps"
}

# No one else passes for the service: a service of another user, in its own
# folder in a folder open to all (as /tmp), is refused by root's igmpctl.
impostor() {
  local dir=$tmp/open sock out p
  mkdir -p "$dir"
  chmod 1777 "$dir"
  mkdir "$dir/xpon_igmp"
  chown "$other:$other" "$dir/xpon_igmp"
  chmod 0700 "$dir/xpon_igmp"
  sock=$dir/xpon_igmp/xpon_igmp.sock
  p=$(LD_LIBRARY_PATH=$tree$libdir setpriv --reuid="$other" --regid="$other" --clear-groups \
        "$tree$bindir/xpon_igmpd" -s "$sock" serve --detach --log "$dir/xpon_igmp/log") ||
    fail "the other user's service did not start"
  pids+=("$p")
  if out=$(igmpctl "$sock" port 1 2>&1); then fail "root believed a service of uid $other in $dir: $out"; fi
  [[ $out == *"the service runs as another user, outside a socket folder that root gave it; refused"* ]] ||
    fail "the other user's service refused without the reason: $out"
  echo "a service of another user in a folder open to all: refused ($out)"
}

# ---- a bridge of the test's ----------------------------------------------------

# The agent's bridge in a network namespace: br-lan, port lan1, uplink wan.
with_bridge=no
if [ "$bridge" = ON ] && command -v ip >/dev/null; then
  ns=xpon-deploy-$$
  if ip netns add "$ns" 2>/dev/null; then
    ip -n "$ns" link add br-lan type bridge
    ip -n "$ns" link add lan1 type veth peer name host1
    ip -n "$ns" link add wan type veth peer name router
    for l in lan1 wan; do ip -n "$ns" link set "$l" master br-lan; done
    for l in br-lan lan1 host1 wan router; do ip -n "$ns" link set "$l" up; done
    with_bridge=yes
  else
    ns=
    echo "no network namespace here: the agent's part is not run"
  fi
else
  echo "no bridge backend in this build, or no ip (iproute2): the agent's part is not run"
fi
bridge_conf=$tmp/bridge.conf
echo 'XPON_IGMP_BRIDGE_ARGS=--bridge br-lan --port 1=lan1 --uplink wan' >"$bridge_conf"
# in_ns CONF COMMAND...: the command in the bridge's namespace when CONF
# names the bridge.
in_ns() {
  local c=$1
  shift
  if [ "$c" = "$bridge_conf" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# ---- the systemd unit -------------------------------------------------------

# The value of KEY in the unit's [Service] section (the last one).
key() {
  awk -v k="$1" '/^\[/ { s = ($0 == "[Service]") } s && index($0, k "=") == 1 { v = substr($0, length(k) + 2) }
                 END { print v }' "$unit"
}
# CAP_A CAP_B -> +a,+b, as setpriv takes them.
caps_of() { local c out=-all; for c in $1; do c=${c#CAP_}; out+=",+${c,,}"; done; echo "$out"; }
# The capabilities' mask, as /proc shows it.
mask_of() {
  local c m=0
  for c in $1; do
    case $c in
      CAP_NET_ADMIN) m=$((m | 1 << 12)) ;;
      CAP_NET_RAW) m=$((m | 1 << 13)) ;;
      *) fail "the unit grants $c, which this test does not know" ;;
    esac
  done
  printf '%x' "$m"
}

[ "$(key Type)" = notify ] || fail "the unit is Type=$(key Type), not notify"
[ "$(key DynamicUser)" = yes ] || fail "the unit does not run as a user of its own (DynamicUser=yes)"
envfile=$(key EnvironmentFile)
[ "${envfile#-}" = "$sysconfdir/xpon_igmp/bridge.conf" ] || fail "EnvironmentFile=$envfile, not $sysconfdir/xpon_igmp/bridge.conf"
[ "${envfile:0:1}" = - ] || fail "EnvironmentFile=$envfile: a missing file fails the unit (no leading -)"

# unit_run CONF: the unit's service, its EnvironmentFile= being CONF;
# returns once it said READY=1, its pid in $unit_pid and its socket in
# $unit_sock.
unit_run() {
  local c=$1 t=$tmp/unit/run s=$tmp/unit/lib args=() line exec words=() w
  rm -rf "$tmp/unit"
  mkdir -p "$t" "$s"
  chmod 0755 "$tmp/unit" "$t" "$s"
  # RuntimeDirectory= and StateDirectory=: the user's, with their modes.
  mkdir "$t/$(key RuntimeDirectory)" "$s/$(key StateDirectory)"
  chown "$uid:$uid" "$t/$(key RuntimeDirectory)" "$s/$(key StateDirectory)"
  chmod "$(key RuntimeDirectoryMode)" "$t/$(key RuntimeDirectory)"
  chmod "$(key StateDirectoryMode)" "$s/$(key StateDirectory)"
  # EnvironmentFile=: NAME=VALUE lines; the value of $XPON_IGMP_BRIDGE_ARGS
  # is split into words.
  if [ -f "$c" ]; then
    line=$(sed -n 's/^XPON_IGMP_BRIDGE_ARGS=//p' "$c" | tail -n 1)
    read -r -a args <<<"$line"
  fi
  exec=$(key ExecStart)
  exec=${exec//%t/$t}
  exec=${exec//%S/$s}
  read -r -a words <<<"$exec"
  local cmd=()
  for w in "${words[@]}"; do
    case $w in
      \$XPON_IGMP_BRIDGE_ARGS) cmd+=("${args[@]}") ;;
      \$*) fail "ExecStart= names $w, which no EnvironmentFile= line sets" ;;
      *) cmd+=("$w") ;;
    esac
  done
  cmd[0]=$tree${cmd[0]}
  local nnp=()
  [ "$(key NoNewPrivileges)" = yes ] && nnp=(--no-new-privs)
  # systemd's notification socket, which the service's user may write to.
  rm -f "$tmp/notify" "$tmp/notified"
  "$py" -c '
import socket, sys, os
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777); s.settimeout(20)
open(sys.argv[2] + ".listening", "w").close()
try:
    while True:
        m = s.recv(4096).decode()
        open(sys.argv[2], "a").write(m + "\n")
        if "READY=1" in m.split("\n"): break
except socket.timeout:
    pass' "$tmp/notify" "$tmp/notified" &
  local listener=$!
  pids+=("$listener")
  for _ in $(seq 50); do [ -e "$tmp/notified.listening" ] && break; sleep 0.1; done
  local netns=()
  [ "$c" = "$bridge_conf" ] && netns=(ip netns exec "$ns")
  # Each of ip netns exec, setpriv and env executes the next: the
  # subshell's pid is the service's.
  (umask "$(key UMask)"
   exec "${netns[@]}" setpriv --reuid="$uid" --regid="$uid" --clear-groups "${nnp[@]}" \
     --inh-caps="$(caps_of "$(key AmbientCapabilities)")" --ambient-caps="$(caps_of "$(key AmbientCapabilities)")" \
     --bounding-set="$(caps_of "$(key CapabilityBoundingSet)")" \
     env NOTIFY_SOCKET="$tmp/notify" LD_LIBRARY_PATH="$tree$libdir" "${cmd[@]}") 2>"$tmp/unit.err" &
  unit_pid=$!
  pids+=("$unit_pid")
  for _ in $(seq 100); do
    grep -qx READY=1 "$tmp/notified" 2>/dev/null && break
    kill -0 "$unit_pid" 2>/dev/null || fail "the unit's service ended: $(cat "$tmp/unit.err")"
    sleep 0.1
  done
  grep -qx READY=1 "$tmp/notified" 2>/dev/null || fail "the unit's service said no READY=1: $(cat "$tmp/unit.err")"
  wait "$listener" || true
  rm -f "$tmp/notified.listening"
  [ "$(readlink "/proc/$unit_pid/exe")" = "${cmd[0]}" ] || fail "process $unit_pid is not the service"
  unit_sock=$t/$(key RuntimeDirectory)/xpon_igmp.sock
  [ -S "$unit_sock" ] || fail "no socket $unit_sock"
}

unit_stop() {
  kill "$unit_pid"
  wait "$unit_pid" || fail "the unit's service ended with status $?: $(cat "$tmp/unit.err")"
  [ ! -e "$unit_sock" ] || fail "the unit's service left its socket behind"
  [ -f "$tmp/unit/lib/$(key StateDirectory)/state" ] || fail "the unit's service saved no state"
}

unit_caps=$(mask_of "$(key AmbientCapabilities)")
[ "$(mask_of "$(key CapabilityBoundingSet)")" = "$unit_caps" ] ||
  fail "the unit's bounding set is not its ambient capabilities"
unit_run "$conf"
runs_as "xpon_igmpd-bridge.service, no bridge named" "$unit_pid" "$uid" "$unit_caps"
managed "xpon_igmpd-bridge.service, no bridge named" "$unit_sock" model
impostor
unit_stop
if [ $with_bridge = yes ]; then
  unit_run "$bridge_conf"
  runs_as "xpon_igmpd-bridge.service on br-lan" "$unit_pid" "$uid" "$unit_caps"
  managed "xpon_igmpd-bridge.service on br-lan" "$unit_sock" bridge
  unit_stop
fi

# ---- the BusyBox init script ---------------------------------------------------

bb=$(command -v busybox) || skip "needs busybox (the init script under BusyBox's sh and tools; the unit passed)"
mkdir -p "$tmp/bb" "$tmp/root/run" "$tmp/root/var/lib" "$tmp/root/init.d"
chmod -R 0755 "$tmp/root"
ln -s ../run "$tmp/root/var/run"
for a in sh cat chmod chown kill mkdir printf readlink rm sed sleep tail; do ln -s "$bb" "$tmp/bb/$a"; done
script=$tmp/root/init.d/S60xpon_igmpd
# init_with CONF: the script with its paths in the test's folder.
init_with() {
  sed -e "s|^DAEMON=.*|DAEMON=$tree$bindir/xpon_igmpd|" -e "s|^SETPRIV=.*|SETPRIV=$(command -v setpriv)|" \
      -e "s|^CONF=.*|CONF=$1|" -e "s|^USER=.*|USER=$uid|" -e "s|^RUNDIR=/|RUNDIR=$tmp/root/|" \
      -e "s|^STATEDIR=/|STATEDIR=$tmp/root/|" -e "s|^PIDFILE=/|PIDFILE=$tmp/root/|" "$init_script" >"$script"
  for v in DAEMON SETPRIV CONF USER RUNDIR STATEDIR PIDFILE; do
    grep -q "^$v=$tmp\|^$v=$uid$\|^$v=$(command -v setpriv)$" "$script" || fail "the init script sets no $v= of its own"
  done
}
init() { # CONF ACTION
  init_with "$1"
  in_ns "$1" env -i PATH="$tmp/bb" LD_LIBRARY_PATH="$tree$libdir" "$bb" sh "$script" "$2"
}
init_sock=$tmp/root/var/run/xpon_igmp/xpon_igmp.sock
init_try() { # CONF WHAT BACKEND CAPS
  local c=$1 what=$2 out pid
  out=$(init "$c" start) || fail "$what: start: $out"
  echo "$what: $out"
  pid=$(cat "$tmp/root/var/run/xpon_igmpd.pid")
  pids+=("$pid")
  [ "$(stat -c '%u %a' "$tmp/root/run/xpon_igmp")" = "$uid 700" ] || fail "$what: the socket folder is not the user's, 0700"
  runs_as "$what" "$pid" "$uid" "$4"
  managed "$what" "$init_sock" "$3"
  out=$(init "$c" stop) || fail "$what: stop: $out"
  echo "$what: $out"
  [ ! -d "/proc/$pid" ] || [ "$(readlink "/proc/$pid/exe")" != "$tree$bindir/xpon_igmpd" ] || fail "$what: still running"
  [ ! -e "$init_sock" ] || fail "$what: the socket is left behind"
  [ -f "$tmp/root/var/lib/xpon_igmp/state" ] || fail "$what: no state saved"
  out=$(init "$c" stop) || fail "$what: a second stop: $out"
  [[ $out == *"not running"* ]] || fail "$what: a second stop: $out"
}
init_try "$conf" "S60xpon_igmpd, no bridge named" model 0
if [ $with_bridge = yes ]; then
  init_try "$bridge_conf" "S60xpon_igmpd on br-lan" bridge "$unit_caps"
fi
echo "deployed as the unit and the init script describe it"
