#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the build and the tests need on a Debian machine (as root, or
# with sudo).  Packages already present are left alone, so a second run costs
# nothing.  Elsewhere, or with --no-install (or XPON_IGMP_NO_INSTALL=1), it
# installs nothing: it says what must be present and which commands it does
# not find, and the build goes on; it fails only where something it really
# needs is missing.
#   install-deps.sh [--native | --bridge-demo] [--no-install]
#     --native       what the demo needs (the library, the stand-in, igmpctl)
#     --bridge-demo  what the bridge agent's demo needs (that, the bridge
#                    agent, and the namespaces' commands and hosts)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

native=no bridge_demo=no install=yes
[ "${XPON_IGMP_NO_INSTALL:-}" = 1 ] && install=no
for arg in "$@"; do
  case $arg in
    --native) native=yes ;;
    --bridge-demo) native=yes bridge_demo=yes ;;
    --no-install) install=no ;;
    *) echo "usage: install-deps.sh [--native | --bridge-demo] [--no-install]" >&2; exit 2 ;;
  esac
done

# Debian package names; the commands and files that stand for them elsewhere.
packages=(
  cmake ninja-build g++ pkg-config binutils make
  libgtest-dev libgmock-dev googletest libbenchmark-dev abigail-tools
  nlohmann-json3-dev scdoc mandoc clang-14 libclang-rt-14-dev
  g++-i686-linux-gnu g++-mips-linux-gnu g++-mipsel-linux-gnu qemu-user
  g++-11 musl-tools
  libmnl-dev
  qemu-system-x86 qemu-system-mips busybox-static cpio make gcc-12 libelf1 libssl3
)
commands=(cmake ninja g++ pkg-config readelf make clang-14 scdoc mandoc abidiff
          i686-linux-gnu-g++ mips-linux-gnu-g++ mipsel-linux-gnu-g++ qemu-mips qemu-mipsel qemu-i386 qemu-x86_64
          g++-11 musl-gcc)
# libmnl: the service's bridge backend (netlink to the bridge and nftables).
# systemd-analyze verifies the module service's units.
packages+=(systemd) commands+=(systemd-analyze)
# libmnl: the bridge's settings (and the bridge agent) through netlink.
packages+=(libmnl-dev)
# bash-completion's own loader runs igmpctl's completion in its test.
packages+=(bash-completion)
# The tests of the bridge agent in network namespaces (ip, bridge) and
# their hosts' traffic (python3), without which they are skipped; setpriv
# runs the tests' programs as another user; rsync copies the tree as
# Buildroot does (scripts/distro-build.sh).
packages+=(iproute2 python3 util-linux rsync) commands+=(ip python3 setpriv rsync)
# depmod makes the modules.dep of the Debian kernel whose modules the
# bridge tests' VM loads (scripts/vm-kernel.sh); nft lets the bridge tests
# read the agent's nftables table, on this kernel and in the VM.
packages+=(kmod nftables)
# Every shell script of the project is read by shellcheck (the test
# command's job of that name).
packages+=(shellcheck) commands+=(shellcheck)
# musl for mipsel: OpenWrt's libc on its little-endian MIPS targets, for the
# OpenWrt build of scripts/distro-build.sh (the mipsel architecture is added
# to dpkg where it is missing).
packages+=(musl-dev:mipsel) commands+=(mipsel-linux-musl-gcc)
# libmnl for mipsel: the bridge agent of the mipsel configuration.  Debian's
# packages are downloaded and unpacked into build/sysroot/mipsel
# (cmake/toolchains/mipsel-linux-gnu.cmake points pkg-config and the
# linker there), never installed: installed, they bring libc6:mipsel, whose
# libc the cross toolchain's loader then takes under qemu-user before its own
# (two builds of glibc in one program, which crash in fork and threads).
unpacked=(libmnl0:mipsel libmnl-dev:mipsel)
sysroot=$root/build/sysroot/mipsel
if [ $native = yes ]; then
  packages=(cmake ninja-build g++ pkg-config libmnl-dev)
  commands=(cmake ninja g++)
  unpacked=()
  if [ $bridge_demo = yes ]; then
    packages+=(iproute2 python3 nftables)
    commands+=(ip bridge python3 nft)
  fi
fi

debian=yes
[ -f /etc/debian_version ] && command -v dpkg-query >/dev/null && command -v apt-get >/dev/null || debian=no
if [ $install = yes ] && [ $debian = no ]; then
  echo "install-deps: not a Debian system; installing nothing."
  install=no
fi
sudo=""
if [ $install = yes ] && [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo=sudo
  else
    echo "install-deps: neither root nor sudo; installing nothing."
    install=no
  fi
fi

if [ $install = no ]; then
  echo "install-deps: what must be present (Debian package names): ${packages[*]}"
  [ ${#unpacked[@]} -eq 0 ] ||
    echo "install-deps: and unpacked into ${sysroot#"$root"/} (the bridge agent of the mipsel build): ${unpacked[*]}"
  missing=()
  for c in "${commands[@]}"; do command -v "$c" >/dev/null || missing+=("$c"); done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "install-deps: commands not found: ${missing[*]} (the build stops where one is really needed)"
  fi
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The unpacked packages are there when the sysroot's list names each.
unpack=()
for p in "${unpacked[@]}"; do
  grep -qx "${p%%:*} .*" "$sysroot/packages" 2>/dev/null || unpack+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#unpack[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]:-nothing}${unpack[*]:+, unpacking into ${sysroot#"$root"/}: ${unpack[*]}}"
# The package lists are fetched again only where something is to be
# installed, an architecture was added, or a download needs them.
updated=no
update() {
  [ $updated = yes ] && return 0
  $sudo apt-get update -qq
  updated=yes
}
for p in "${missing[@]}" "${unpack[@]}"; do
  case $p in
    *:*) if ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "${p#*:}"; then
           $sudo dpkg --add-architecture "${p#*:}"
           update
         fi ;;
  esac
done
if [ ${#missing[@]} -ne 0 ]; then
  update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#unpack[@]} -ne 0 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  download() { (cd "$tmp" && apt-get download -qq "${unpacked[@]}" 2>"$tmp/errors"); }
  if ! download && { [ $updated = yes ] || ! update || ! download; }; then
    cat "$tmp/errors" >&2
    echo "install-deps: apt-get download failed: ${unpacked[*]}" >&2
    exit 1
  fi
  debs=("$tmp"/*.deb)
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for d in "${debs[@]}"; do
    dpkg-deb -x "$d" "$sysroot"
    dpkg-deb -f "$d" Package Version | sed -n 's/^[^:]*: //p' | paste -sd ' ' >>"$sysroot/packages"
  done
fi
