# SPDX-License-Identifier: MIT
# Sourced by the scripts that boot Debian's kernel under qemu-system (TCG):
# scripts/vm-test.sh (the reference module) and scripts/vm-bridge-test.sh
# (the bridge agent's namespace tests).  What they share:
# - vm_kernel: Debian's kernel of $arch (x86_64 or mipsel), its headers and,
#   for x86_64, its modules with their modules.dep, fetched once into the
#   cache (XPON_IGMP_VM_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/xpon-igmp-vm)
#   and fetched again only when Debian's kernel changes;
# - vm_modules: modules of that kernel and those they need, in load order,
#   copied into an image;
# - vm_boot: the VM booted with an initramfs and a timeout, its console kept;
# - vm_console, vm_results: what came back, and the summary line.
# The caller sets $arch and defines say and die.
# shellcheck shell=bash

cache=${XPON_IGMP_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/xpon-igmp-vm}
timeout_s=${XPON_IGMP_VM_TIMEOUT:-240}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# ---- the kernel, its headers and its modules, once -----------------------------
# Debian's packages are downloaded and unpacked, never installed.  The cache
# holds one folder per package version; fetching a newer one removes the
# older.  Several VMs may fetch at once: the cache is locked meanwhile.

deb_arch() { case $1 in x86_64) echo amd64 ;; mipsel) echo mipsel ;; esac; }
flavour() { case $1 in x86_64) echo amd64 ;; mipsel) echo 4kc-malta ;; esac; }
# Whether the cache keeps the kernel's modules (the bridge tests' VM is x86_64).
keeps_modules() { [ "$1" = x86_64 ]; }

# Version of a package as apt knows it (empty when unknown).
pkg_version() { apt-cache show "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n1; }

depmod_cmd() { command -v depmod || { [ -x /sbin/depmod ] && echo /sbin/depmod; }; }

# Whether a cache folder holds all that this version of the scripts keeps.
kernel_complete() { # DIR
  [ -f "$1/ok" ] || return 1
  # shellcheck disable=SC2154 # $arch is the caller's
  keeps_modules "$arch" || return 0
  [ -f "$1/root/lib/modules/$(cat "$1/release")/modules.dep" ]
}

fetch_kernel() {
  local da fl meta kver ver dir tmp kbuild depmod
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
    dir=$(find "$cache/$arch" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -print -quit 2>/dev/null || true)
    { [ -n "$dir" ] && kernel_complete "$dir"; } || die "apt knows no $meta and the cache $cache/$arch lacks it"
    kdir=${dir%/}
    return
  fi
  ver=$(pkg_version "linux-image-$kver-$fl:$da")
  dir=$cache/$arch/$kver-$ver
  kdir=$dir
  kernel_complete "$dir" && return
  if keeps_modules "$arch"; then
    depmod=$(depmod_cmd) || die "needs depmod (Debian package kmod) for the kernel's modules"
  fi
  say "fetching Debian's $kver-$fl kernel ($ver) into $dir"
  kbuild=$(apt-cache depends "linux-headers-$kver-$fl:$da" | sed -n 's/.*Depends: \(linux-kbuild-[0-9.]*\).*/\1/p' | head -n1)
  [ -n "$kbuild" ] || die "cannot tell the kbuild package of linux-headers-$kver-$fl"
  tmp=$cache/$arch/.fetch
  rm -rf "$tmp"
  mkdir -p "$tmp/debs"
  local pkgs=("linux-image-$kver-$fl:$da" "linux-headers-$kver-$fl:$da" "linux-headers-$kver-common=$ver"
              "$kbuild:amd64=$ver")
  [ "$arch" = mipsel ] && pkgs+=("busybox-static:$da")
  (cd "$tmp/debs" || exit 1; apt-get download -qq "${pkgs[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  [ "$(find "$tmp/debs" -name '*.deb' | wc -l)" -eq ${#pkgs[@]} ] || die "apt-get download failed: ${pkgs[*]}"
  for d in "$tmp/debs"/*.deb; do dpkg-deb -x "$d" "$tmp/root"; done
  # The headers' Makefile names the common headers by an absolute path.
  sed -i "s|^include /usr/src/|include $dir/root/usr/src/|" "$tmp/root/usr/src/linux-headers-$kver-$fl/Makefile"
  rm -rf "$tmp/debs"
  # Debian's package has no modules.dep: depmod makes it.
  if keeps_modules "$arch"; then
    "$depmod" -b "$tmp/root" "$kver-$fl" || die "depmod failed on the modules of $kver-$fl"
  else
    rm -rf "$tmp/root/lib/modules"
  fi
  echo "$kver-$fl" >"$tmp/release"
  rm -rf "$cache/$arch"/[!.]*
  mv "$tmp" "$dir"
  touch "$dir/ok"
}

# vm_kernel: the kernel of $arch in the cache (fetched when missing or
# outdated); sets kdir, release, headers and kernel_image.
vm_kernel() {
  mkdir -p "$cache/$arch"
  exec 9>"$cache/.lock"
  flock 9
  fetch_kernel
  flock -u 9
  exec 9>&-
  release=$(cat "$kdir/release")
  # shellcheck disable=SC2034 # for the caller
  headers=$kdir/root/usr/src/linux-headers-$release
  kernel_image=$(find "$kdir/root/boot" -name "vmlinu[xz]-$release" -print -quit)
  [ -n "$kernel_image" ] || die "no kernel image for $release in $kdir/root/boot"
  say "kernel $release"
}

# vm_modules IMAGE MODULE...: the modules and every module they need, from
# the cache, into IMAGE/lib/modules, and their names in load order in
# IMAGE/lib/modules/order (a module the kernel has built in is left out).
vm_modules() {
  local m line path name dst=$1/lib/modules
  shift
  keeps_modules "$arch" || die "the $arch cache keeps no modules"
  mkdir -p "$dst"
  : >"$dst/order"
  for m in "$@"; do
    modprobe -d "$kdir/root" -S "$release" --show-depends "$m" >"$dst/.deps" 2>&1 ||
      die "no module $m in $release: $(cat "$dst/.deps")"
    while read -r line; do
      case $line in
        insmod\ *) ;;
        *) continue ;;
      esac
      path=${line#insmod }
      path=${path%% *}
      name=$(basename "$path" .ko)
      grep -qx "$name" "$dst/order" && continue
      cp "$path" "$dst/"
      echo "$name" >>"$dst/order"
    done <"$dst/.deps"
  done
  rm -f "$dst/.deps"
}

# ---- the boot -----------------------------------------------------------------------
# vm_boot INITRD LOG [QEMU_ARG...]: boots the kernel with INITRD (and
# $vm_append on its command line; an unknown NAME=VALUE there reaches /init
# as an environment variable), at most $timeout_s seconds.  The console goes
# to LOG, and without its carriage returns to LOG.txt; sets qrc (qemu's
# status, 124 on the timeout) and secs.

vm_boot() {
  local initrd=$1 log=$2 t0 qemu
  shift 2
  case $arch in
    x86_64) qemu=(qemu-system-x86_64 -accel tcg) ;;
    mipsel) qemu=(qemu-system-mipsel -M malta) ;;
  esac
  t0=$(date +%s)
  set +e
  timeout "$timeout_s" "${qemu[@]}" "$@" -nographic -nic none -no-reboot -kernel "$kernel_image" \
    -initrd "$initrd" -append "console=ttyS0 panic=-1 quiet${vm_append:+ $vm_append}" </dev/null >"$log" 2>&1
  qrc=$?
  set -e
  secs=$(( $(date +%s) - t0 ))
  tr -d '\r' <"$log" >"$log.txt"
}

# ---- what came back -------------------------------------------------------------------
# On the console, /init's lines that start with "@@ " are output, "@@RESULT
# NAME STATUS" the end of a program or of a check of its own, "@@BOOTED" and
# "@@DONE" its start and end.

# vm_console LOG.txt: the output, each line as "vm: ...".
vm_console() {
  awk '
    /@@BOOTED/ { booted = 1; next }
    !booted { next }
    /^@@RESULT / { next }
    /^@@DONE/ { next }
    /^@@ / { sub(/^@@ /, ""); print "vm: " $0; next }
    { print "vm: console: " $0 }
  ' "$1"
}

# vm_results LOG.txt: the results into passed (a count) and failed (names),
# with the boot, the end and the power-off judged too.
vm_results() {
  local name rc
  failed=()
  passed=0
  while read -r _ name rc; do
    if [ "$rc" = 0 ]; then passed=$((passed + 1)); else failed+=("$name($rc)"); fi
  done < <(grep '^@@RESULT ' "$1")
  grep -q "@@BOOTED" "$1" || failed+=("boot")
  grep -q '^@@DONE' "$1" || failed+=("did-not-finish")
  [ "$qrc" -eq 0 ] || failed+=("poweroff(qemu status $qrc after ${secs}s; timeout ${timeout_s}s)")
}

# vm_summary WHAT LOG.txt [DETAIL]: the summary line ("--- " marks it for
# the test command's report), with DETAIL before the counts; fails when
# something failed.
vm_summary() {
  local detail=${3:+$3 }
  if [ ${#failed[@]} -ne 0 ]; then
    echo "--- $1: $detail$passed passed, ${#failed[@]} failed: ${failed[*]} (VM ${secs}s; console log: $2)"
    return 1
  fi
  echo "--- $1: $detail$passed passed, 0 failed (VM ${secs}s)"
}
