#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per request of each transport beside the hand-written
# yardstick, and of a per-port and a facade setter beside the transport, on
# each target whose build is given; printed, never judged.
#   bench/request_cost.sh BUILD_DIR...      (each with bench/request_cost)
#
# The count: bench/request_cost runs one loop of N requests under
# qemu-user, translating one instruction per block and logging every
# block it executes (-one-insn-per-tb, called -singlestep before qemu 8.1,
# with -d exec,nochain), so the log has one line per instruction executed,
# named by the symbol of the program that holds it.  A request costs what
# runs between the loop's first and last instruction outside the loop
# function and outside the ioctl stand-in (ioctl_stub.c, which does
# nothing): the request function, the stubs that reach it and its calls of
# libc.  The same counter serves every target, x86_64 included (callgrind
# counts the same there, to the instruction).
set -euo pipefail
n=${XPON_IGMP_BENCH_REQUESTS:-200}

[ $# -gt 0 ] || { echo "usage: request_cost.sh BUILD_DIR..." >&2; exit 2; }

# The emulator of a program, from its ELF header, with the target's
# libraries where Debian's cross toolchains keep them.
emulator() { # program -> "qemu-ARCH [-L ROOT]" and the target's name
  local header machine data
  header=$(readelf -h "$1")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  data=$(sed -n 's/^ *Data: *//p' <<<"$header")
  case $machine in
    *X86-64*) echo "qemu-x86_64 x86_64" ;;
    *80386*) echo "qemu-i386 -L /usr/i686-linux-gnu i686" ;;
    MIPS*) case $data in
        *little*) echo "qemu-mipsel -L /usr/mipsel-linux-gnu mipsel" ;;
        *) echo "qemu-mips -L /usr/mips-linux-gnu mips" ;;
      esac ;;
    *) echo "unknown machine: $machine" >&2; return 1 ;;
  esac
}

count() { # program loop, then the emulator's command -> instructions per request
  local program=$1 loop=$2 one=-one-insn-per-tb
  shift 2
  "$1" -h 2>&1 | grep -q -- "$one" || one=-singlestep
  "$@" "$one" -d exec,nochain "$program" "$loop" "$n" 2>&1 >/dev/null |
    awk -v loop="loop_$loop" -v n="$n" '
      $1 == "Trace" {
        if ($NF == loop) { inside = 1; counted = request }
        else if (inside && $NF != "ioctl") request++
      }
      END { if (!inside) exit 1; printf "%.1f", counted / n }'
}

for dir in "$@"; do
  program=$dir/bench/request_cost
  if ! [ -x "$program" ]; then
    echo "$dir: no bench/request_cost (configure with -DXPON_IGMP_BENCH=ON)"
    continue
  fi
  read -r -a emu <<<"$(emulator "$program")"
  target=${emu[-1]}
  unset 'emu[-1]'
  if ! command -v "${emu[0]}" >/dev/null; then
    echo "$target: ${emu[0]} not found (Debian: qemu-user)"
    continue
  fi
  declare -A per=()
  for loop in lib_get bare_get lib_set bare_set port_set facade_set; do
    per[$loop]=$(count "$program" "$loop" "${emu[@]}")
  done
  for kind in get set; do
    awk -v t="$target" -v k="$kind" -v l="${per[lib_$kind]}" -v b="${per[bare_$kind]}" 'BEGIN {
      printf "%s: igmp_%s_val %.1f instructions, hand-written %.1f, ratio %.2f (aim: at most 1.10)\n",
             t, k, l, b, l / b }'
  done
  awk -v t="$target" -v s="${per[lib_set]}" -v p="${per[port_set]}" -v f="${per[facade_set]}" 'BEGIN {
    printf "%s: igmp_set_robust %.1f instructions, transport + %.1f; igmpONUSetRobustness %.1f, transport + %.1f\n",
           t, p, p - s, f, f - s }'
done
