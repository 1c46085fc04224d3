#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the bridge agent's tests in network namespaces of the native build
# (ctest's bridge.*, bridge_settings.* and BridgeNetns.*) inside Debian's
# x86_64 kernel under qemu-system (TCG), a kernel of the gateways' age,
# besides the build machine's own.
#   scripts/vm-bridge-test.sh [CTEST_ARG...]     the tests (these arguments
#                                                 instead of the selection)
#   scripts/vm-bridge-test.sh --sh COMMAND       a shell command instead, as
#                                                 root in the top folder
#
# - the kernel and its modules come from the cache of scripts/vm-test.sh
#   (scripts/vm-kernel.sh): fetched once, again when Debian's kernel changes;
# - a busybox initramfs carries the modules below and those they need, no
#   more; its /init loads them, mounts the build machine's root, which qemu
#   exports read-only over 9p, with a tmpfs overlaid on the build folder
#   (ctest writes there), and chroots into it: the machine's own ctest, ip,
#   bridge, nft, tc and python3 run there with the build's programs;
# - ctest runs there, its tests in parallel, as root; its output comes back
#   on the console, and with its log (Testing/Temporary/LastTest.log, each
#   test's whole output) through a second, writable 9p export:
#   build/vm-bridge/out/ctest-output.txt and LastTest.log.
# Fails when a test fails, a module does not load or the VM does not power
# off in time.  XPON_IGMP_VM_BUILD=DIR runs DIR/native instead of
# build/native and builds nothing (so does XPON_IGMP_VM_NO_BUILD=1);
# otherwise the native build is configured where it is missing (`cmake
# --preset native`) and brought up to date.  XPON_IGMP_VM_TIMEOUT sets the
# seconds the VM may run (default 600), XPON_IGMP_VM_CPUS its processors
# (default 2), XPON_IGMP_VM_JOBS the tests run at once (default 3: the
# tests keep time, and four of them beside another's flood were too many
# for two emulated processors on a two-core machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=x86_64

say() { echo "vm-bridge: $*"; }
die() { echo "vm-bridge: $*" >&2; exit 1; }
# shellcheck source-path=SCRIPTDIR source=vm-kernel.sh
. "$root/scripts/vm-kernel.sh"
timeout_s=${XPON_IGMP_VM_TIMEOUT:-600}
cpus=${XPON_IGMP_VM_CPUS:-2}
jobs=${XPON_IGMP_VM_JOBS:-3}
build=${XPON_IGMP_VM_BUILD:-$root/build}/native
work=$root/build/vm-bridge

# The tests, and the kernel modules they need besides those the kernel has
# built in (what these need comes along): 9p over virtio and the overlay for
# the machine's root; the bridge, veth and nf_tables with the bridge family
# for the agent; 802.1Q, the ingress/clsact qdisc, flower, matchall and the
# VLAN action for hosts and ports in VLANs.
selection=(-R '^(bridge|bridge_settings)\.|^BridgeNetns\.')
modules=(9pnet_virtio 9p virtio_pci overlay bridge veth tun nf_tables nft_meta_bridge 8021q sch_ingress
         cls_flower cls_matchall act_vlan)

command=""
if [ "${1:-}" = --sh ]; then
  [ $# -eq 2 ] || die "usage: $0 --sh COMMAND"
  command=$2
  set --
fi
[ $# -gt 0 ] && selection=("$@")

# /init names these folders in mount options and commands: plain paths only.
for d in "$root" "$build"; do
  [[ $d =~ ^/[A-Za-z0-9._/+-]*$ ]] || die "cannot export $d to the VM: a path of letters, digits and ._/+- only"
done

# ---- the build ----------------------------------------------------------------------

if [ -n "${XPON_IGMP_VM_BUILD:-}" ] || [ "${XPON_IGMP_VM_NO_BUILD:-0}" = 1 ]; then
  [ -f "$build/CTestTestfile.cmake" ] || die "no tests in $build (build the native preset with BUILD_TESTING=ON)"
else
  mkdir -p "$root/build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    say "cmake --preset native"
    (cd "$root" && cmake --preset native >"$root/build/vm-bridge-build.log" 2>&1) ||
      { cat "$root/build/vm-bridge-build.log"; die "cmake --preset native failed"; }
  fi
  (cd "$root" && cmake --build --preset native >"$root/build/vm-bridge-build.log" 2>&1) ||
    { cat "$root/build/vm-bridge-build.log"; die "cmake --build --preset native failed"; }
fi

# ---- the kernel and the image ----------------------------------------------------------

vm_kernel

rm -rf "$work"
img=$work/root
mkdir -p "$img"/{bin,dev,proc,sys,tmp,host,rw} "$work/out"
cp /bin/busybox "$img/bin/busybox"
ln -s busybox "$img/bin/sh"
vm_modules "$img" "${modules[@]}"
printf '%s\n' "${modules[@]}" >"$img/lib/modules/wanted"

# What the kernel asks for (request_module) and the image lacks is noted,
# never loaded: a test that needs more shows it.
cat >"$img/bin/modprobe-noted" <<'NOTED'
#!/bin/sh
echo "$*" >>/tmp/modprobe.noted
exit 1
NOTED
chmod 755 "$img/bin/modprobe-noted"

# What runs in the chroot, as root, from the top folder.
{
  echo "cd $root"
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 TERM=dumb"
  if [ -n "$command" ]; then
    printf '%s\n' "$command"
  else
    printf 'ctest --test-dir %q --output-on-failure --no-tests=error -j %q' "$build" "$jobs"
    printf ' %q' "${selection[@]}"
    echo " 2>&1 | tee $work/out/ctest-output.txt"
    echo "rc=\${PIPESTATUS[0]}"
    echo "cp $build/Testing/Temporary/LastTest.log $work/out/"
    echo "exit \$rc"
  fi
} >"$img/run.sh"

cat >"$img/init" <<INIT
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
echo "@@BOOTED"
result() { echo "@@RESULT \$1 \$2"; }
say() { echo "@@ \$1: \$2"; }
echo /bin/modprobe-noted >/proc/sys/kernel/modprobe

# The modules in order.  One that this processor cannot run (crc32c-intel
# under TCG) leaves its place to the next (crc32c_generic); each named one
# must be there at the end.
rc=0
while read -r m; do
  insmod /lib/modules/\$m.ko 2>/tmp/insmod.err || say modules "\$m not loaded: \$(cat /tmp/insmod.err)"
done </lib/modules/order
while read -r m; do
  [ -d /sys/module/\$(echo \$m | tr - _) ] || { say modules "\$m is missing"; rc=1; }
done </lib/modules/wanted
result modules \$rc

# The machine's root, read-only; tmpfs over the build folder and where
# programs write (/tmp, /run); the results' folder writable, at its own
# path.  The top folder and the build stay in sight where they lie under
# /tmp or /run (a checkout in a temporary folder): bound aside before the
# tmpfs covers them, and back in place on it.
rc=0
opts=trans=virtio,version=9p2000.L,msize=524288
mount -t 9p -o \$opts,ro,cache=loose hostroot /host &&
  mkdir -p /keep/root /keep/build && mount -o bind /host$root /keep/root && mount -o bind /host$build /keep/build &&
  mount -t tmpfs tmp /host/tmp && mount -t tmpfs run /host/run &&
  mkdir -p /host$root && mount -o bind /keep/root /host$root &&
  mkdir -p /host$build && mount -o bind /keep/build /host$build &&
  mount -t 9p -o \$opts out /host$work/out &&
  mount -t tmpfs rw /rw && mkdir /rw/upper /rw/work &&
  mount -t overlay -o lowerdir=/host$build,upperdir=/rw/upper,workdir=/rw/work overlay /host$build &&
  mount -t proc proc /host/proc && mount -t sysfs sys /host/sys && mount -t devtmpfs dev /host/dev || rc=1
mkdir -p /host/dev/pts /host/dev/shm
# What udev makes on a booted system, which bash's process substitution needs.
ln -sf /proc/self/fd /host/dev/fd
mount -t devpts devpts /host/dev/pts
mount -t tmpfs shm /host/dev/shm
result mounts \$rc

if [ \$rc -eq 0 ]; then
  cp /run.sh /host/tmp/vm-run.sh
  # Its status through a file (the pipe keeps sed's).
  chroot /host /bin/bash -c '/bin/bash /tmp/vm-run.sh; echo \$? >/tmp/vm-run.rc' </dev/null 2>&1 |
    sed 's/^/@@ run: /'
  result run \$(cat /host/tmp/vm-run.rc 2>/dev/null || echo 1)
fi
# (Less the names of missing devices: "netdev-NAME" and NAME, asked for by
# a look-up of a device that is not there.)
if [ -s /tmp/modprobe.noted ]; then
  sed -n 's/^-q -- //p' /tmp/modprobe.noted | sort -u >/tmp/asked
  sed -n 's/^netdev-//p' /tmp/asked >/tmp/devices
  sed 's/^/netdev-/' /tmp/devices >>/tmp/devices
  asked=\$(grep -vxF -f /tmp/devices /tmp/asked | tr '\n' ' ')
  [ -z "\$asked" ] || say modules "the kernel asked for modules the image lacks: \$asked"
fi
echo "@@DONE"
umount /host$work/out
poweroff -f
INIT
chmod 755 "$img/init"
(cd "$img" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
say "image $(du -k "$work/initrd.gz" | cut -f1) kB, $(wc -l <"$img/lib/modules/order") modules"

# ---- the boot and what came back ---------------------------------------------------

log=$work/console.log
vm_boot "$work/initrd.gz" "$log" -m 1024 -smp "$cpus" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$work/out,mount_tag=out,security_model=none,multidevs=remap"
echo
vm_console "$log.txt"
vm_results "$log.txt"
echo
grep -q '^@@RESULT run ' "$log.txt" || failed+=("run")
[ -f "$work/out/LastTest.log" ] && say "each test's whole output: ${work#"$root"/}/out/LastTest.log"
# ctest's own count, in the summary.
counts=$(sed -n 's/^@@ run: \(.*tests passed, .* out of [0-9]*\)$/\1/p' "$log.txt" | tail -n1)
skipped=$(grep -c '^@@ run: .* (Skipped)$' "$log.txt" || true)
counts="${counts:+$counts, $skipped skipped; }/init:"
vm_summary "vm-bridge ($release)" "$log.txt" "$counts"
