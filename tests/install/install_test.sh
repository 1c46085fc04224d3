#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#   install_test.sh BUILD_DIR CONSUMER_SRC WORK_DIR TOOLCHAIN_FILE CC EMULATOR
set -euo pipefail
build=$1 src=$2 work=$3 toolchain=$4 cc=$5 emulator=${6//;/ }
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'xpon_igmp.pc' | head -n 1)")/..

run() { # program: run it (under the emulator, if any) and show its output
  echo "+ $1"
  $emulator "$1"
}

# CMake package.
args=(-G Ninja)
if [ -n "$toolchain" ]; then
  args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dxpon_igmp_DIR="$libdir/cmake/xpon_igmp")
else
  args+=(-DCMAKE_PREFIX_PATH="$prefix")
fi
cmake -S "$src" -B "$work/cmake" "${args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
run "$work/cmake/consumer"
[ -x "$work/cmake/consumer_static" ] && run "$work/cmake/consumer_static"

# pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs xpon_igmp)
$cc -std=c99 -pedantic-errors -Wall -Werror "$src/consumer.c" $flags -Wl,-rpath,"$libdir" -o "$work/consumer_pc"
run "$work/consumer_pc"
echo "installed library found both ways"
