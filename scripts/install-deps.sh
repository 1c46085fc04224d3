#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the build and the tests need on a Debian machine (as root).
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils
  libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind abigail-tools
  libcli11-dev nlohmann-json3-dev scdoc mandoc clang-14 libclang-rt-14-dev
  g++-i686-linux-gnu g++-mips-linux-gnu g++-mipsel-linux-gnu qemu-user
  qemu-system-x86 qemu-system-mips busybox-static cpio make gcc-12 libelf1 libssl3
)
[ "${1:-}" = "--native" ] && packages=(cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
