#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#   install_test.sh BUILD_DIR CONSUMER_SRC WORK_DIR TOOLCHAIN_FILE CC EMULATOR
set -euo pipefail
build=$1 src=$2 work=$3 toolchain=$4 cc=$5 emulator=${6//;/ }
rm -rf "$work"
# Staged the way distributions do: DESTDIR, under the configured prefix.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
pcdir=$(dirname "$(find "$stage" -name 'xpon_igmp.pc' | head -n 1)")
libdir=$pcdir/..

run() { # program: run it (under the emulator, if any) and show its output
  echo "+ $1"
  $emulator "$1"
}

# CMake package.
args=(-G Ninja)
if [ -n "$toolchain" ]; then
  args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dxpon_igmp_DIR="$libdir/cmake/xpon_igmp")
else
  args+=(-DCMAKE_PREFIX_PATH="$(cd "$libdir/.." && pwd)")
fi
cmake -S "$src" -B "$work/cmake" "${args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
run "$work/cmake/consumer"
[ -x "$work/cmake/consumer_static" ] && run "$work/cmake/consumer_static"

# pkg-config, with the staged tree as its sysroot.
export PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$stage
flags=$(pkg-config --cflags --libs xpon_igmp)
echo "pkg-config: $flags"
# shellcheck disable=SC2086 # pkg-config's answer, a list of words
$cc -std=c99 -pedantic-errors -Wall -Werror "$src/consumer.c" $flags -Wl,-rpath,"$libdir" -o "$work/consumer_pc"
run "$work/consumer_pc"
echo "installed library found both ways"
