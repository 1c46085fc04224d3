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
# the seconds the VM may run (default 240).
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

cache=${XPON_IGMP_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/xpon-igmp-vm}
builds=${XPON_IGMP_VM_BUILD:-$root/build}
work=$root/build/vm-$arch
timeout_s=${XPON_IGMP_VM_TIMEOUT:-240}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

say() { echo "vm-test($arch): $*"; }
die() { echo "vm-test($arch): $*" >&2; exit 1; }

# ---- the kernel and its headers, once ------------------------------------------
# Debian's packages are downloaded and unpacked, never installed.  The cache
# holds one folder per package version; fetching a newer one removes the
# older.  Both architectures may fetch at once: the cache is locked meanwhile.

deb_arch() { case $1 in x86_64) echo amd64 ;; mipsel) echo mipsel ;; esac; }
flavour() { case $1 in x86_64) echo amd64 ;; mipsel) echo 4kc-malta ;; esac; }

# Version of a package as apt knows it (empty when unknown).
pkg_version() { apt-cache show "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n1; }

fetch_kernel() {
  local da fl meta kver ver dir tmp kbuild
  da=$(deb_arch "$arch")
  fl=$(flavour "$arch")
  meta=linux-image-$fl:$da
  if [ "$da" != amd64 ] && ! dpkg --print-foreign-architectures | grep -qx "$da"; then
    say "adding the $da architecture to apt"
    $sudo dpkg --add-architecture "$da"
    $sudo apt-get update -qq
  fi
  kver=$(apt-cache depends "$meta" 2>/dev/null | sed -n "s/.*Depends: linux-image-\(.*\)-$fl\(:$da\)\{0,1\}\$/\1/p" | head -n1)
  if [ -z "$kver" ]; then
    $sudo apt-get update -qq || true
    kver=$(apt-cache depends "$meta" 2>/dev/null | sed -n "s/.*Depends: linux-image-\(.*\)-$fl\(:$da\)\{0,1\}\$/\1/p" | head -n1)
  fi
  if [ -z "$kver" ]; then
    # No package lists (offline): whatever the cache holds.
    dir=$(ls -d "$cache/$arch"/*/ 2>/dev/null | head -n1 || true)
    [ -n "$dir" ] && [ -f "$dir/ok" ] || die "apt knows no $meta and the cache $cache/$arch is empty"
    kdir=${dir%/}
    return
  fi
  ver=$(pkg_version "linux-image-$kver-$fl:$da")
  dir=$cache/$arch/$kver-$ver
  kdir=$dir
  [ -f "$dir/ok" ] && return
  say "fetching Debian's $kver-$fl kernel ($ver) into $dir"
  kbuild=$(apt-cache depends "linux-headers-$kver-$fl:$da" | sed -n 's/.*Depends: \(linux-kbuild-[0-9.]*\).*/\1/p' | head -n1)
  [ -n "$kbuild" ] || die "cannot tell the kbuild package of linux-headers-$kver-$fl"
  tmp=$cache/$arch/.fetch
  rm -rf "$tmp"
  mkdir -p "$tmp/debs"
  local pkgs=("linux-image-$kver-$fl:$da" "linux-headers-$kver-$fl:$da" "linux-headers-$kver-common=$ver"
              "$kbuild:amd64=$ver")
  [ "$arch" = mipsel ] && pkgs+=("busybox-static:$da")
  (cd "$tmp/debs" && apt-get download -qq "${pkgs[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  [ "$(ls "$tmp/debs"/*.deb 2>/dev/null | wc -l)" -eq ${#pkgs[@]} ] || die "apt-get download failed: ${pkgs[*]}"
  for d in "$tmp/debs"/*.deb; do dpkg-deb -x "$d" "$tmp/root"; done
  # The headers' Makefile names the common headers by an absolute path.
  sed -i "s|^include /usr/src/|include $dir/root/usr/src/|" "$tmp/root/usr/src/linux-headers-$kver-$fl/Makefile"
  rm -rf "$tmp/debs" "$tmp/root/lib/modules"  # the modules of the kernel are not needed
  echo "$kver-$fl" >"$tmp/release"
  rm -rf "$cache/$arch"/[!.]*
  mv "$tmp" "$dir"
  touch "$dir/ok"
}

mkdir -p "$cache/$arch"
exec 9>"$cache/.lock"
flock 9
fetch_kernel
flock -u 9
release=$(cat "$kdir/release")
headers=$kdir/root/usr/src/linux-headers-$release
kernel_image=$(ls "$kdir"/root/boot/vmlinu[xz]-"$release" | head -n1)
say "kernel $release"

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
