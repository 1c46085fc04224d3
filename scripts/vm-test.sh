#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the library's kernel tests, and any other program, through the
# reference module in a real Linux kernel under qemu-system (TCG).
#   scripts/vm-test.sh ARCH [PROGRAM...]       ARCH: x86_64 or mipsel
#
# - fetches the Debian kernel and its headers once into a cache folder
#   (XPON_IGMP_VM_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/xpon-igmp-vm);
# - builds the module (kmod/) against those headers, out of tree;
# - makes a busybox initramfs with the module, the project's library, the
#   test programs of the architecture (build/native and build/i686 for
#   x86_64, build/mipsel for mipsel: tests/kernel/vm_* and xpon-igmp-check)
#   and every PROGRAM, each with the shared libraries it needs;
# - boots it with a timeout; /init loads the module and runs everything as
#   root, and every program's output comes back prefixed with "vm: NAME: ".
# Exits non-zero when a program failed, the module did not load or the VM did
# not power off in time.  A PROGRAM for the x86_64 VM may be x86_64 or i686
# (told by its ELF class); it runs with the project's library of its own
# architecture.  XPON_IGMP_VM_BUILD=DIR uses DIR instead of build/<cfg> for
# every architecture's programs (DIR/native... ); XPON_IGMP_VM_TIMEOUT sets
# the seconds the VM may run (default 240).  XPON_IGMP_VM_ICOUNT=1 runs the
# x86_64 guest with a clock that counts instructions (qemu's -icount
# shift=0: one virtual nanosecond an instruction), so that the request
# benchmark's figures are instructions per call, the same on every run.
# The builds it needs (the presets native and i686, or mipsel) are made
# where they are missing: configured with `cmake --preset CFG` if there is
# no build yet, then the programs built.  With XPON_IGMP_VM_BUILD, or with
# XPON_IGMP_VM_NO_BUILD=1, it builds nothing and prints the commands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 x86_64|mipsel [PROGRAM...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
arch=$1
shift
case $arch in
  x86_64) cfgs=(native i686) ;;
  mipsel) cfgs=(mipsel) ;;
  *) usage ;;
esac

builds=${XPON_IGMP_VM_BUILD:-$root/build}
work=$root/build/vm-$arch

say() { echo "vm-test($arch): $*"; }
die() { echo "vm-test($arch): $*" >&2; exit 1; }
# shellcheck source-path=SCRIPTDIR source=vm-kernel.sh
. "$root/scripts/vm-kernel.sh"

# ---- the builds it runs ------------------------------------------------------------
# What the VM runs of each configuration: the library, the kernel tests,
# their peer, the request-path benchmark and xpon-igmp-check.

vm_targets=(xpon_igmp vm_kernel_test vm_peer vm_request_bench xpon-igmp-check)
vm_files() { # CFG: the files of its build that the VM needs
  local b=$builds/$1
  echo "$b/src/libxpon_igmp.so.1" "$b/tests/kernel/vm_kernel_test" "$b/tests/kernel/vm_peer" \
       "$b/tests/kernel/vm_request_bench" "$b/tools/xpon-igmp-check/xpon-igmp-check"
}
build_commands() { # CFG: the commands that make them, from the top folder
  if [ "$builds" = "$root/build" ]; then
    [ -f "$builds/$1/CMakeCache.txt" ] || echo "cmake --preset $1"
    echo "cmake --build --preset $1 --target ${vm_targets[*]}"
  else
    [ -f "$builds/$1/CMakeCache.txt" ] || echo "cmake --preset $1 -B $builds/$1"
    echo "cmake --build $builds/$1 --target ${vm_targets[*]}"
  fi
}
ensure_build() { # CFG
  local f missing=()
  for f in $(vm_files "$1"); do [ -e "$f" ] || missing+=("${f#"$root"/}"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -n "${XPON_IGMP_VM_BUILD:-}" ] || [ "${XPON_IGMP_VM_NO_BUILD:-0}" = 1 ]; then
    echo "vm-test($arch): the $1 build lacks ${missing[*]}; from $root, build it with:" >&2
    build_commands "$1" | sed 's/^/    /' >&2
    exit 1
  fi
  say "the $1 build lacks ${missing[*]}: building it"
  local c
  while IFS= read -r c; do
    say "$c"
    # shellcheck disable=SC2086 # a command line of build_commands
    (cd "$root" && $c >"$root/build/vm-$arch-build-$1.log" 2>&1) ||
      { cat "$root/build/vm-$arch-build-$1.log"; die "$c failed"; }
  done < <(build_commands "$1")
}

if [ "${XPON_IGMP_VM_TESTS:-1}" != 0 ]; then
  mkdir -p "$root/build"
  for cfg in "${cfgs[@]}"; do ensure_build "$cfg"; done
fi

# ---- the kernel and its headers, once ------------------------------------------

vm_kernel

# ---- the module --------------------------------------------------------------------
# Built out of tree in a folder of its own: links to kmod's sources, so that
# both architectures can build at once and the source tree stays clean.

rm -rf "$work"
mkdir -p "$work/kbuild"
for f in "$root"/kmod/Kbuild "$root"/kmod/*.c; do ln -s "$f" "$work/kbuild/"; done
kmake=(make -s -C "$headers" M="$work/kbuild" XPON_IGMP_ROOT="$root")
[ "$arch" = mipsel ] && kmake+=(ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
if ! "${kmake[@]}" modules >"$work/kbuild.log" 2>&1 || grep -q 'warning:' "$work/kbuild.log"; then
  cat "$work/kbuild.log"
  die "the module did not build cleanly against $release"
fi
say "module built"

# ---- the image ---------------------------------------------------------------------
# /x/ARCH/bin holds the programs of an architecture, /x/ARCH/lib the shared
# libraries they need (the project's own from its build, the rest from the
# cross toolchain's sysroot), each ELF interpreter sits at its own path.

img=$work/root
mkdir -p "$img"/{bin,dev,etc,lib,proc,sys,tmp,x}
chmod 755 "$img"
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$img/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$img/etc/group"
cp "${XPON_IGMP_VM_KO:-$work/kbuild/xpon_igmp.ko}" "$img/lib/"
case $arch in
  x86_64) cp /bin/busybox "$img/bin/busybox" ;;
  mipsel) cp "$kdir/root/bin/busybox" "$img/bin/busybox" ;;
esac
ln -s busybox "$img/bin/sh"

sysroot() {
  case $1 in
    native) echo /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 ;;
    i686) echo /usr/i686-linux-gnu/lib ;;
    mipsel) echo /usr/mipsel-linux-gnu/lib ;;
  esac
}
strip_tool() { case $1 in mipsel) echo mipsel-linux-gnu-strip ;; *) echo strip ;; esac; }

# The configuration whose library an ELF file needs, by its class and machine.
elf_cfg() {
  local h
  h=$(readelf -h "$1" 2>/dev/null) || return 1
  case $arch:$(sed -n 's/^ *Class: *//p' <<<"$h"):$(sed -n 's/^ *Machine: *//p' <<<"$h") in
    x86_64:ELF64:*X86-64*) echo native ;;
    x86_64:ELF32:*80386*) echo i686 ;;
    mipsel:ELF32:*MIPS*) [[ $h == *little\ endian* ]] && echo mipsel ;;
    *) return 1 ;;
  esac
}

find_lib() { # cfg name
  local d
  for d in "$builds/$1/src" "$builds/$1/lib" $(sysroot "$1"); do
    [ -e "$d/$2" ] && { echo "$d/$2"; return 0; }
  done
  return 1
}

needed() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# Copies an ELF program and everything it needs; prints its path in the image.
add_elf() { # cfg file
  local cfg=$1 file=$2 tag libdir interp name path queue
  tag=$([ "$cfg" = native ] && echo x86_64 || echo "$cfg")
  libdir=$img/x/$tag/lib
  mkdir -p "$img/x/$tag/bin" "$libdir"
  name=$(basename "$file")
  [ -e "$img/x/$tag/bin/$name" ] && die "two programs named $tag/$name"
  $(strip_tool "$cfg") --strip-debug -o "$img/x/$tag/bin/$name" "$file"
  interp=$(readelf -l "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [ -n "$interp" ] && [ ! -e "$img$interp" ]; then
    path=$(find_lib "$cfg" "$(basename "$interp")") || die "no $interp for $cfg"
    mkdir -p "$(dirname "$img$interp")"
    cp -L "$path" "$img$interp"
  fi
  mapfile -t queue < <(needed "$file")
  while [ ${#queue[@]} -gt 0 ]; do
    local lib=${queue[0]}
    queue=("${queue[@]:1}")
    [ -e "$libdir/$lib" ] && continue
    path=$(find_lib "$cfg" "$lib") ||
      die "$name needs $lib, found neither in $builds/$cfg nor in the $cfg sysroot (build it: $(build_commands "$cfg" | paste -sd ';' | sed 's/;/; /g'))"
    $(strip_tool "$cfg") --strip-debug -o "$libdir/$lib" "$(readlink -f "$path")"
    mapfile -t -O "${#queue[@]}" queue < <(needed "$path")
  done
  echo "/x/$tag/bin/$name"
}

# The programs to run, one a line: NAME|LIBDIR|PATH|ENV|CONTROL (a control
# line written after the reset that comes before each program).
programs=$img/x/programs
: >"$programs"
add_program() { # name cfg file env control
  local p tag
  p=$(add_elf "$2" "$3")
  tag=$([ "$2" = native ] && echo x86_64 || echo "$2")
  echo "$1|/x/$tag/lib|$p|$4|$5" >>"$programs"
}

if [ "${XPON_IGMP_VM_TESTS:-1}" != 0 ]; then
  for cfg in "${cfgs[@]}"; do
    b=$builds/$cfg
    if [ ! -x "$b/tests/kernel/vm_kernel_test" ]; then
      say "no $cfg tests in $b (build that configuration with BUILD_TESTING=ON): skipped"
      continue
    fi
    add_elf "$cfg" "$b/tests/kernel/vm_peer" >/dev/null
  done
  for cfg in "${cfgs[@]}"; do
    b=$builds/$cfg
    [ -x "$b/tests/kernel/vm_kernel_test" ] || continue
    tag=$([ "$cfg" = native ] && echo x86_64 || echo "$cfg")
    peer=""
    for other in "${cfgs[@]}"; do
      otag=$([ "$other" = native ] && echo x86_64 || echo "$other")
      [ "$other" != "$cfg" ] && [ -e "$img/x/$otag/bin/vm_peer" ] && peer="XPON_IGMP_PEER=/x/$otag/bin/vm_peer XPON_IGMP_PEER_LIBS=/x/$otag/lib"
    done
    add_program "$tag/vm_kernel_test" "$cfg" "$b/tests/kernel/vm_kernel_test" "$peer" ""
    check=$b/tools/xpon-igmp-check/xpon-igmp-check
    [ -x "$check" ] && add_program "$tag/xpon-igmp-check" "$cfg" "$check" "" \
      "join --port 1 --vlan 4000 --group 239.255.0.1 --client 192.0.2.99"
    bench=$b/tests/kernel/vm_request_bench
    [ -x "$bench" ] && add_program "$tag/vm_request_bench" "$cfg" "$bench" "" ""
  done
fi
for p in "$@"; do
  [ -f "$p" ] || die "no program $p"
  cfg=$(elf_cfg "$p") || die "$p is no program for the $arch VM"
  add_program "$(basename "$p")" "$cfg" "$p" "" ""
done
# The program that the namespace check runs inside the namespace.
ns_probe=$(find "$img/x" -path '*/bin/vm_peer' -print -quit)
ns_probe=${ns_probe#"$img"}

# ---- /init ------------------------------------------------------------------------------
# Lines that start with "@@ " are program output, "@@RESULT NAME STATUS" the
# end of a program (or of a check of /init's own).

cat >"$img/init" <<INIT
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmp /tmp
echo "@@BOOTED"
ctl=/sys/kernel/debug/xpon_igmp
result() { echo "@@RESULT \$1 \$2"; }
say() { echo "@@ \$1: \$2"; }

# Load and unload: the module's own memory (all of it vmalloc'ed, so
# /proc/vmallocinfo names it) is there while it is loaded and gone after;
# VmallocUsed comes back exactly.  Unreclaimable slab is only a coarse
# guard: the kernel itself keeps 1-5 kB of each net device registered and
# unregistered (measured with a module that does nothing else).
# A /proc/meminfo field in kB; empty slabs are given back first.
mem() { for f in /sys/kernel/slab/*/shrink; do echo 1 >\$f; done 2>/dev/null; awk -v f="\$1:" '\$1 == f { print \$2 }' /proc/meminfo; }
ours() { grep -c '\[xpon_igmp\]' /proc/vmallocinfo; }
for i in 1 2 3; do insmod /lib/xpon_igmp.ko && rmmod xpon_igmp; done
slab0=\$(mem SUnreclaim) vm0=\$(mem VmallocUsed) i=0 rc=0
while [ \$i -lt ${XPON_IGMP_VM_LOADS:-30} ]; do
  insmod /lib/xpon_igmp.ko || { rc=1; break; }
  [ "\$(ours)" -gt 0 ] || { say load-unload "no allocation of the module while loaded"; rc=1; }
  rmmod xpon_igmp || { rc=1; break; }
  i=\$((i + 1))
done
slab1=\$(mem SUnreclaim) vm1=\$(mem VmallocUsed)
[ "\$(ours)" -eq 0 ] || { say load-unload "allocations left after unloading"; rc=1; }
say load-unload "\$i loads: VmallocUsed \$vm0 -> \$vm1 kB, SUnreclaim \$slab0 -> \$slab1 kB"
[ "\$vm1" -eq "\$vm0" ] || { say load-unload "vmalloc memory grew"; rc=1; }
[ \$((slab1 - slab0)) -le \$((8 * i)) ] || { say load-unload "slab memory grew more than 8 kB a load"; rc=1; }
result load-unload \$rc

# A device named br0 exists already: the load fails and says why; another
# name, moved into a network namespace and renamed to br0 there, serves the
# programs of that namespace.
rc=0
ip link set lo name br0
insmod /lib/xpon_igmp.ko 2>/dev/null && { say name-in-use "loaded although br0 exists"; rc=1; rmmod xpon_igmp; }
dmesg | grep -q 'a device named br0 exists already' || { say name-in-use "no message about br0"; rc=1; }
if insmod /lib/xpon_igmp.ko ifname=xig0; then
  unshare -n sleep 600 &
  holder=\$!
  n=0
  while [ "\$(readlink /proc/\$holder/ns/net)" = "\$(readlink /proc/self/ns/net)" ] && [ \$n -lt 100 ]; do
    usleep 20000; n=\$((n + 1))
  done
  ip link set xig0 netns \$holder && nsenter -t \$holder -n ip link set xig0 name br0 || rc=1
  ip link show xig0 >/dev/null 2>&1 && { say netns "xig0 still in the first namespace"; rc=1; }
  if [ -n "$ns_probe" ]; then
    LD_LIBRARY_PATH=\$(dirname $ns_probe)/../lib nsenter -t \$holder -n $ns_probe write 9 &&
      LD_LIBRARY_PATH=\$(dirname $ns_probe)/../lib nsenter -t \$holder -n $ns_probe check 9 ||
      { say netns "the library did not reach br0 in the namespace"; rc=1; }
  fi
  rmmod xpon_igmp || rc=1
  kill \$holder
else
  say netns "cannot load with ifname=xig0"; rc=1
fi
ip link set br0 name lo
result name-in-use-and-netns \$rc

# The programs, each on a module reset before it.
if insmod /lib/xpon_igmp.ko; then
  result insmod 0
  while IFS='|' read -r name libs path env control; do
    echo reset >\$ctl/control
    [ -n "\$control" ] && echo "\$control" >\$ctl/control
    ( export LD_LIBRARY_PATH=\$libs \$env; cd /tmp && "\$path" \$([ "\${path##*/}" = vm_kernel_test ] && echo --gtest_brief=1)
      echo \$? >/tmp/rc ) 2>&1 | sed "s|^|@@ \$name: |"
    result "\$name" "\$(cat /tmp/rc)"
  done </x/programs
  rmmod xpon_igmp && [ "\$(ours)" -eq 0 ]
  result rmmod \$?
else
  result insmod 1
fi
echo "@@DONE"
poweroff -f
INIT
chmod 755 "$img/init"

(cd "$img" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
say "image $(du -k "$work/initrd.gz" | cut -f1) kB, $(wc -l <"$programs") programs"

# ---- the boot and what came back -------------------------------------------------

case $arch in
  x86_64) machine=(-m 512 -smp 1) ;;
  mipsel) machine=(-m 256) ;;
esac
if [ "${XPON_IGMP_VM_ICOUNT:-0}" = 1 ]; then
  [ "$arch" = x86_64 ] || die "XPON_IGMP_VM_ICOUNT=1 is for the x86_64 VM (the mipsel guest's clock does not count its instructions one for one)"
  machine+=(-icount shift=0)
fi
log=$work/console.log
vm_boot "$work/initrd.gz" "$log" "${machine[@]}"
echo
vm_console "$log.txt"
vm_results "$log.txt"
echo
grep -q '^@@RESULT insmod 0' "$log.txt" || failed+=("insmod")
# The request path's cost against SIOCGIFFLAGS, printed, never judged.
sed -n 's|^@@ \([^:]*/vm_request_bench\): igmp_get_val(\([0-9]*\)).*ratio min \([0-9.]*\) median \([0-9.]*\)$|\1 \2 \3 \4|p' "$log.txt" |
  while read -r name code min median; do
    echo "--- vm-bench ${name%%/*}: igmp_get_val($code) / SIOCGIFFLAGS on br0: median $median, min $min"
  done
vm_summary "vm-test $arch" "$log.txt"
