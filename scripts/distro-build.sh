#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library and igmpctl for mipsel, built with the recipes of contrib/ the
# way each distribution drives CMake, and the staged trees checked; and the
# recipes read as each build system reads them.
#   scripts/distro-build.sh [SYSTEM...]    (default: all)
# Systems:
#   recipes       what the systems read of the recipes: the Yocto layer's
#                 conf/layer.conf and recipes (bitbake's syntax, the variables
#                 a build reads, checksums, classes), the Buildroot
#                 BR2_EXTERNAL tree (external.desc, Config.in, external.mk,
#                 each package's variables and hashes), OpenWrt's variables
#                 and packages (PKG_CONFIG_DEPENDS against every option that
#                 changes the configure line, PKG_FILE_DEPENDS against what
#                 Build/Prepare copies); the module's recipes naming every
#                 license of its sources; the bridge agent's kernel fragment
#                 (contrib/kernel) against a kernel's Kconfig, Buildroot's
#                 LINUX_CONFIG_FIXUPS and the Yocto layer's bbappend.
#   openwrt       include/cmake.mk with musl (OpenWrt's libc on mipsel):
#                 flags in the environment, build type Release with
#                 CMAKE_<LANG>_FLAGS_RELEASE=-DNDEBUG, in-source build, Ninja,
#                 DESTDIR install; the recipe's own blocks (Build/Prepare,
#                 Build/InstallDev, Package/*/install) run through make.
#   buildroot-lib package/pkg-cmake.mk with the generated toolchain file
#                 (sysroot, build type and flags), the source as its rsync
#                 copies it (no build/), in-source, make
#                 install/fast into staging and target, then target-finalize;
#                 the recipe's options come from the external tree's
#                 external.mk through make.  The library alone.
#   buildroot     the same with the tools and BR2_SHARED_STATIC_LIBS.
#   buildroot-service  the same with the service and the bridge agent:
#                 libmnl and Buildroot's pkg-config as far as the recipe
#                 depends on them, the init script its block installs.
#   yocto         cmake.bbclass: its toolchain file (no build type, flags
#                 with --sysroot), out-of-source, Ninja, DESTDIR install; the
#                 recipe's EXTRA_OECMAKE, PACKAGECONFIG (with service and
#                 bridge: libmnl and pkg-config in the sysroots as far as
#                 DEPENDS names them), FILES, SYSTEMD_SERVICE and CONFFILES.
#   yocto-kmod    the module recipe's do_configure and make, as
#                 module.bbclass runs them, against the VM cache's mipsel
#                 kernel headers (skipped without them).
# Each build is checked for: the files each install component stages, and
# that the full install is exactly their union; no build or host path in a
# .pc or CMake file; no RPATH; the soname and its links; exports and NEEDED;
# GNU_STACK RW; the stripped library within 24 KiB; and a consumer found
# through pkg-config and through the CMake package, the way the system
# points them at its sysroot, built and run under qemu.
# Debian's mipsel cross compiler and libc (glibc, or musl for OpenWrt) stand
# in for each system's toolchain; the flags are those each system passes for
# a MIPS 24Kc, less what Debian's toolchain cannot take (OpenWrt's
# -fhonour-copts, soft float, MIPS16).
# The file writes and reads make, CMake and bitbake text, whose $ is their
# own: single quotes keep it.
# shellcheck disable=SC2016
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/distro
cross=mipsel-linux-gnu
libc_dir=/usr/$cross
abi=$root/tests/abi/check_exports.sh
budget=24576
mkdir -p "$out"

say() { printf '\n== %s\n' "$*"; }
squash() { local s; s=$(tr -s '[:space:]' ' ' <<<"$*"); s=${s# }; echo "${s% }"; } # WORDS: on one line
fail() { echo "FAILED: $*"; exit 1; }
logged() { # LOG COMMAND...: its output to LOG, shown when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

# ---- shared pieces ---------------------------------------------------------------

# The project's tree as a release would unpack it (no build/, no .git).
copy_source() { # DIR
  mkdir -p "$1"
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# libmnl as each system's own package stages it for the bridge agent (its
# headers, the library, libmnl.pc with the prefix /usr): Debian's mipsel
# package, which scripts/install-deps.sh unpacks into build/sysroot/mipsel.
mnl_root=$root/build/sysroot/mipsel
stage_libmnl() { # SYSROOT
  local lib=$mnl_root/usr/lib/$cross
  [ -f "$lib/pkgconfig/libmnl.pc" ] ||
    fail "no libmnl for mipsel in ${mnl_root#"$root"/} (scripts/install-deps.sh unpacks Debian's libmnl-dev:mipsel)"
  mkdir -p "$1/usr/include" "$1/usr/lib/pkgconfig"
  cp -a "$mnl_root/usr/include/libmnl" "$1/usr/include/"
  cp -a "$lib"/libmnl.so* "$1/usr/lib/"
  sed "s|/lib/$cross|/lib|g" "$lib/pkgconfig/libmnl.pc" >"$1/usr/lib/pkgconfig/libmnl.pc"
}

# libmnl was found in the system's sysroot, where its own package staged
# it: pkg-config (the system's, as the recipe asks for it) read that
# sysroot's libmnl.pc, not the build machine's.
mnl_from() { # BUILD_DIR SYSROOT
  local libdir
  libdir=$(sed -n 's/^XPON_IGMP_MNL_LIBDIR:INTERNAL=//p' "$1/CMakeCache.txt")
  [ "$libdir" = "$2/usr/lib" ] ||
    fail "libmnl was not found in the sysroot (${2#"$out"/}/usr/lib) but in '${libdir#"$out"/}': the recipe lacks its libmnl or pkg-config"
  echo "libmnl found through pkg-config in the sysroot: ${libdir#"$out"/}"
}

# The staged service has the bridge agent in it: xpon_igmpd needs libmnl.
agent_built() { # DIR (staged, /usr inside)
  local needed
  needed=$(readelf -d "$1/usr/bin/xpon_igmpd" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  [[ " $needed " == *" libmnl.so.0 "* ]] || fail "xpon_igmpd is built without the bridge agent (NEEDED: $needed)"
  echo "xpon_igmpd has the bridge agent: NEEDED $needed"
}

# A sysroot of Debian's mipsel libc: real folders, files linked, so that
# installing into it writes nowhere else.  The libc linker scripts name
# /usr/mipsel-linux-gnu, which the linker looks up inside the sysroot.
make_sysroot() { # DIR
  mkdir -p "$1/usr"
  cp -as "$libc_dir/include" "$1/usr/include"
  cp -as "$libc_dir/lib" "$1/usr/lib"
  ln -s usr/lib "$1/lib"
  ln -s "$libc_dir" "$1/usr/$cross"
}

files_in() { # DIR: its files and links, relative, sorted
  (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

same_files() { # WHAT DIR EXPECTED...: DIR holds exactly EXPECTED
  local what=$1 dir=$2
  shift 2
  local want
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  if [ "$(files_in "$dir")" != "$want" ]; then
    echo "$what: files differ (< expected, > staged):"
    diff <(echo "$want") <(files_in "$dir") || true
    fail "$what"
  fi
  echo "$what: $(echo -n "$want" | grep -c '^') files, as expected"
}

runtime_files() { echo usr/lib/libxpon_igmp.so.1 usr/lib/libxpon_igmp.so.1.0.0; }
dev_files() { # CONFIG STATIC: the development component's files
  local c=usr/lib/cmake/xpon_igmp
  echo usr/include/xpon_igmp.h usr/lib/libxpon_igmp.so usr/lib/pkgconfig/xpon_igmp.pc \
       $c/xpon_igmpConfig.cmake $c/xpon_igmpConfigVersion.cmake $c/xpon_igmpTargets.cmake \
       "$c/xpon_igmpTargets-$1.cmake"
  [ "$2" = yes ] && echo usr/lib/libxpon_igmp.a
  return 0
}

# Each install component of a build, staged on its own, holds its own files;
# the full install (INSTALLED, staged by the system's own command) is their
# union.  CONFIG: the CMake export's configuration (release, noconfig).
# The service's files are those of its component (standin, or service);
# service_files lists them afterwards, one a line.
service_components="standin service"
service_files=
check_components() { # BUILD_DIR INSTALLED CONFIG STATIC TOOLS SERVICE
  local build=$1 installed=$2 config=$3 static=$4 tools=$5 service=$6 tmp=$out/components c
  rm -rf "$tmp"
  for c in runtime development tools $service_components; do
    DESTDIR=$tmp/$c cmake --install "$build" --component "$c" >/dev/null
    mkdir -p "$tmp/$c"
  done
  # shellcheck disable=SC2046
  same_files "component runtime" "$tmp/runtime" $(runtime_files)
  # shellcheck disable=SC2046
  same_files "component development" "$tmp/development" $(dev_files "$config" "$static")
  local t
  t=$(files_in "$tmp/tools")
  if [ "$tools" = yes ]; then
    echo "$t" | grep -qx usr/bin/igmpctl || fail "component tools lacks usr/bin/igmpctl"
    echo "$t" | grep -qx usr/bin/xpon-igmp-check || fail "component tools lacks usr/bin/xpon-igmp-check"
    echo "$t" | grep -qx usr/share/bash-completion/completions/igmpctl ||
      fail "component tools lacks igmpctl's bash completion"
    echo "$t" | grep -vE '^usr/bin/|^usr/share/man/|^usr/share/bash-completion/completions/' &&
      fail "component tools stages more than programs, manual pages and completions"
    echo "component tools: $(paste -sd ' ' <<<"$t")"
  else
    [ -z "$t" ] || fail "component tools stages files in a build without tools: $t"
  fi
  service_files=$(for c in $service_components; do files_in "$tmp/$c"; done | LC_ALL=C sort -u)
  if [ "$service" = yes ]; then
    grep -qx usr/bin/xpon_igmpd <<<"$service_files" || fail "the service's component lacks usr/bin/xpon_igmpd"
    grep -qx usr/lib/xpon_igmp/libxpon_igmp_service.so <<<"$service_files" ||
      fail "the service's component lacks its shim, usr/lib/xpon_igmp/libxpon_igmp_service.so"
    grep -qx usr/lib/xpon_igmp/libxpon_igmp_standin.so <<<"$service_files" &&
      fail "a firmware build stages the PC's preload stand-in, which needs the C++ runtime"
    grep -qx etc/xpon_igmp/bridge.conf <<<"$service_files" ||
      fail "the service's component lacks the bridge agent's settings, etc/xpon_igmp/bridge.conf"
    grep -vE '^usr/bin/xpon_igmpd$|^usr/lib/xpon_igmp/[^/]+\.so$|^(usr/)?lib/systemd/|^usr/share/man/|^etc/xpon_igmp/bridge\.conf$' \
      <<<"$service_files" &&
      fail "the service's component stages more than the service, its shims, units, settings and manual page"
    echo "the service's component: $(paste -sd ' ' <<<"$service_files")"
  else
    [ -z "$service_files" ] || fail "a build without the service stages its files: $service_files"
  fi
  # shellcheck disable=SC2046,SC2086
  same_files "full install" "$installed" $(runtime_files) $(dev_files "$config" "$static") $t $service_files
}

# What a staged tree must not carry, and what its files must be.
check_tree() { # DIR (a staged tree, /usr inside) [musl]
  local dir=$1 bad f
  bad="$root|$out|$libc_dir|/usr/lib/gcc|/usr/share/cmake|/usr/include|/home/|/tmp/"
  while IFS= read -r f; do
    if grep -nE "$bad" "$dir/$f"; then fail "$f names a build or host path"; fi
  done < <(files_in "$dir" | grep -E '\.pc$|\.cmake$')
  grep -qx 'prefix=/usr' "$dir/usr/lib/pkgconfig/xpon_igmp.pc" || fail "xpon_igmp.pc: prefix is not /usr"
  echo "no build or host path in the .pc and CMake files"

  local lib=$dir/usr/lib/libxpon_igmp.so.1.0.0
  [ "$(readlink "$dir/usr/lib/libxpon_igmp.so.1")" = libxpon_igmp.so.1.0.0 ] || fail "libxpon_igmp.so.1 link"
  if [ -e "$dir/usr/lib/libxpon_igmp.so" ]; then
    [ "$(readlink "$dir/usr/lib/libxpon_igmp.so")" = libxpon_igmp.so.1 ] || fail "libxpon_igmp.so link"
  fi
  readelf -d "$lib" | grep -q 'Library soname: \[libxpon_igmp.so.1\]' || fail "soname"
  echo "soname libxpon_igmp.so.1, links .so.1 -> .so.1.0.0 and .so -> .so.1"

  local elves=()
  while IFS= read -r f; do
    [ -L "$dir/$f" ] && continue
    head -c 4 "$dir/$f" | grep -q ELF && elves+=("$dir/$f")
  done < <(files_in "$dir")
  for f in "${elves[@]}"; do
    if readelf -d "$f" | grep -E 'RPATH|RUNPATH'; then fail "$(basename "$f") carries a run path"; fi
  done
  echo "no RPATH or RUNPATH in $(for f in "${elves[@]}"; do basename "$f"; done | tr '\n' ' ')"
  "$abi" stack "${elves[@]}"
  "$abi" exports "$lib" "$root/src/libxpon_igmp.map"
  needs_libc "$lib" "${2:-}"
  if [ -e "$dir/usr/bin/igmpctl" ]; then
    echo "igmpctl NEEDED: $(readelf -d "$dir/usr/bin/igmpctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  fi
}

# The library needs glibc alone: libc.so.6, and glibc's dynamic loader
# ld.so.1 only where the stack protector's guard lives there (MIPS: with
# the systems' -fstack-protector, __stack_chk_guard is the loader's).
needs_libc() { # LIBRARY [musl]
  local needed
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort | tr '\n' ' ')
  echo "NEEDED: $needed"
  if [ "${2:-}" = musl ]; then
    [ "$needed" = "libc.so " ] || fail "the library must need musl's libc.so alone"
    return 0
  fi
  case $needed in
    "libc.so.6 ") ;;
    "ld.so.1 libc.so.6 ")
      readelf --dyn-syms -W "$1" | awk '$7 == "UND" { print $8 }' | grep -q '^__stack_chk_guard@' ||
        fail "the library needs ld.so.1 for more than the stack guard"
      echo "(ld.so.1 for __stack_chk_guard, the stack protector's guard)" ;;
    *) fail "the library must need glibc's libc.so.6 alone" ;;
  esac
}

# The stripped library within the budget.  With RELRO the linker starts the
# data segment on a page of its own and fills the file up to it with zeros:
# up to 4 KiB with 4 KiB pages, and up to 64 KiB where it aligns to MIPS's
# largest page (binutils 2.39 and later without -z max-page-size).  No page
# of memory or of a compressed image holds that fill: the budget is for the
# file less it.
check_size() { # LIBRARY (stripped)
  local lib=$1 size gap=0 off fs end=0 n=0
  size=$(stat -c %s "$lib")
  while read -r off fs; do
    if [ $((n++)) -gt 0 ]; then gap=$((gap + off - end)); fi
    end=$((off + fs))
  done < <(readelf -lW "$lib" | awk '$1 == "LOAD" { print $2, $5 }')
  if [ "$gap" -gt 0 ]; then
    echo "stripped library: $((size - gap)) bytes ($size in the file, $gap of them the fill before the data segment)"
  else
    echo "stripped library: $size bytes"
  fi
  [ $((size - gap)) -le $budget ] || fail "the stripped library exceeds $budget bytes"
}

# The packager's flags on a compile line of the library, and no -O or -g of
# the project's own beside them.
flags_kept() { # WHAT LINE FLAGS
  case " $2 " in *" $3 "*) ;; *) fail "$1: the packager's flags ($3) are not on the compile line: $2" ;; esac
  local words
  words=$(tr ' ' '\n' <<<"$2")
  { [ "$(grep -cE '^-O' <<<"$words")" -le 1 ] && [ "$(grep -cE '^-g[0-9]*$' <<<"$words")" -le 1 ]; } ||
    fail "$1: a second -O or -g on the compile line: $2"
  echo "$1: the packager's flags alone ($3 ...)"
}

# Under qemu, with the libc of the system's toolchain: glibc's from
# libc_dir, or musl's from run_root where that is set.
run_root=
run_mipsel() { # LIBDIR PROGRAM
  qemu-mipsel -L "${run_root:-$libc_dir}" -E LD_LIBRARY_PATH="$1" "$2"
}
# The compiler of the consumer built with pkg-config's answer.
consumer_cc=$cross-gcc

# A consumer built with pkg-config's answer (environment as the system sets
# it) and the compiler flags given; run against LIBDIR.
pc_consumer() { # WORK LIBDIR CC-FLAGS...
  local work=$1 libdir=$2 flags
  shift 2
  flags=$(pkg-config --cflags --libs xpon_igmp)
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086
  "$consumer_cc" "$@" -std=c99 -Wall -Werror "$root/tests/install/consumer/consumer.c" $flags -o "$work/consumer_pc"
  run_mipsel "$libdir" "$work/consumer_pc"
}

# A consumer found through the CMake package with the system's own CMake
# arguments (ARGS...), built and run against LIBDIR.
cmake_consumer() { # WORK LIBDIR ARGS...
  local work=$1 libdir=$2
  shift 2
  rm -rf "$work/consumer"
  cmake -S "$root/tests/install/consumer" -B "$work/consumer" -G Ninja "$@" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "the consumer's configure did not find the package"; }
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
  echo "CMake package: $(grep -o 'xpon_igmp_DIR:PATH=.*' "$work/consumer/CMakeCache.txt")"
  run_mipsel "$libdir" "$work/consumer/consumer"
  [ -x "$work/consumer/consumer_static" ] && run_mipsel "$libdir" "$work/consumer/consumer_static"
  return 0
}

# ---- OpenWrt -----------------------------------------------------------------------

# The toolchain: OpenWrt's little-endian MIPS targets use musl.  Debian's
# musl for mipsel (musl-dev:mipsel) stands in for it: C through its
# mipsel-linux-musl-gcc, C++ compiled by the mipsel g++ on musl's headers
# and linked by the C driver, as the musl configuration does
# (cmake/toolchains/x86_64-linux-musl.cmake): there is no C++ runtime for
# musl here, and what ships needs none.
musl_toolchain() { # DIR: bin/mipsel-openwrt-linux-musl-* in it
  local bin=$1/bin specs=/usr/lib/mipsel-linux-musl/musl-gcc.specs t
  { command -v mipsel-linux-musl-gcc >/dev/null && [ -f "$specs" ]; } ||
    fail "no musl for mipsel (Debian: musl-dev:mipsel; scripts/install-deps.sh installs it)"
  mkdir -p "$bin"
  printf '%s\n' '#!/bin/sh' 'exec mipsel-linux-musl-gcc "$@"' >"$bin/mipsel-openwrt-linux-musl-gcc"
  printf '%s\n' '#!/bin/sh' 'for a; do' \
    "  case \$a in -c|-S|-E|-M|-MM) exec $cross-g++ -specs=$specs \"\$@\" ;; esac" \
    'done' 'exec mipsel-linux-musl-gcc "$@"' >"$bin/mipsel-openwrt-linux-musl-g++"
  chmod +x "$bin/mipsel-openwrt-linux-musl-gcc" "$bin/mipsel-openwrt-linux-musl-g++"
  for t in ar ranlib nm strip readelf; do ln -s "$(command -v "$cross-$t")" "$bin/mipsel-openwrt-linux-musl-$t"; done
}

openwrt() {
  local w=$out/openwrt recipe=$root/contrib/openwrt/xpon-igmp
  local build=$w/build_dir/target-mipsel_24kc_musl/xpon-igmp-1.0.0 staging=$w/staging_dir/target-mipsel_24kc_musl
  local toolchain=$w/staging_dir/toolchain-mipsel_24kc_gcc-12_musl inst
  inst=$build/ipkg-install
  rm -rf "$w"
  mkdir -p "$w/include" "$staging/usr/lib"
  musl_toolchain "$toolchain"
  local tc=$toolchain/bin/mipsel-openwrt-linux-musl
  # musl's loader where qemu looks for the programs' interpreter.
  mkdir -p "$w/musl-root/lib"
  ln -s /usr/lib/mipsel-linux-musl/libc.so "$w/musl-root/lib/ld-musl-mipsel.so.1"

  openwrt_stubs "$w"
  ow_make() {
    make -s --no-print-directory -C "$recipe" -f Makefile -f "$w/run.mk" TOPDIR="$w/include" INCLUDE_DIR="$w/include" \
      PKG_BUILD_DIR="$build" PKG_INSTALL_DIR="$inst" \
      "INSTALL_DIR=install -d -m0755" "INSTALL_BIN=install -m0755" "CP=cp -fpR" "$@"
  }
  # The packages chosen: the library and the tools (the service needs a
  # C++ runtime that this musl lacks).
  local config=(CONFIG_PACKAGE_libxpon-igmp=y CONFIG_PACKAGE_igmpctl=y CONFIG_PACKAGE_xpon-igmp-check=y)
  ow_make block BLOCK=Build/Prepare "${config[@]}"

  # TARGET_CFLAGS of mipsel_24kc with the default hardening, TARGET_LDFLAGS
  # with the page size OpenWrt passes for its 4 KiB-page targets.
  local cflags ldflags
  cflags=$(squash "-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt
    -fmacro-prefix-map=$build=xpon-igmp-1.0.0 -Wformat -Werror=format-security -fstack-protector
    -D_FORTIFY_SOURCE=1 -Wl,-z,now -Wl,-z,relro")
  ldflags="-L$staging/usr/lib -L$staging/lib -znow -zrelro -Wl,-z,max-page-size=4096"
  local args=(--no-warn-unused-cli -G Ninja
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_VERSION=1 -DCMAKE_SYSTEM_PROCESSOR=mipsel
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
    -DCMAKE_C_COMPILER="$tc-gcc" -DCMAKE_CXX_COMPILER="$tc-g++" -DCMAKE_ASM_COMPILER="$tc-gcc"
    -DCMAKE_EXE_LINKER_FLAGS:STRING="$ldflags"
    -DCMAKE_MODULE_LINKER_FLAGS:STRING="$ldflags -Wl,-Bsymbolic-functions"
    -DCMAKE_SHARED_LINKER_FLAGS:STRING="$ldflags -Wl,-Bsymbolic-functions"
    -DCMAKE_AR="$tc-ar" -DCMAKE_NM="$tc-nm" -DCMAKE_RANLIB="$tc-ranlib"
    -DCMAKE_FIND_ROOT_PATH="$staging/usr;$toolchain"
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_STRIP=: -DCMAKE_INSTALL_PREFIX=/usr
    -DDL_LIBRARY="$staging" -DCMAKE_PREFIX_PATH="$staging" -DCMAKE_SKIP_RPATH=TRUE
    -DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=TRUE
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE -DCMAKE_FIND_PACKAGE_NO_SYSTEM_PACKAGE_REGISTRY=TRUE
    -DBUILD_TESTING=OFF)
  local opts
  read -r -a opts <<<"$(ow_make print-CMAKE_OPTIONS "${config[@]}")"
  (cd "$build" && CFLAGS="$cflags" CXXFLAGS="$cflags" LDFLAGS="$ldflags" \
     logged "$w/configure.log" cmake "${args[@]}" "${opts[@]}" .)
  logged "$w/build.log" ninja -C "$build"
  flags_kept OpenWrt "$(ninja -C "$build" -t commands xpon_igmp | grep -- " -c .*channel\.cpp$")" "-Os -pipe"
  flags_kept "OpenWrt, igmpctl" "$(ninja -C "$build" -t commands igmpctl | grep -- " -c .*/igmpctl/main\.cpp$")" "-Os -pipe"
  DESTDIR=$inst ninja -C "$build" install >/dev/null

  ow_make block BLOCK=Build/InstallDev DEST="$staging"
  ow_make block BLOCK=Package/libxpon-igmp/install DEST="$w/ipkg/libxpon-igmp"
  ow_make block BLOCK=Package/igmpctl/install DEST="$w/ipkg/igmpctl"
  ow_make block BLOCK=Package/xpon-igmp-check/install DEST="$w/ipkg/xpon-igmp-check"

  check_components "$build" "$inst" release no yes no
  check_tree "$inst" musl
  local p
  for p in "$inst/usr/bin/igmpctl" "$inst/usr/bin/xpon-igmp-check"; do
    [ "$(readelf -d "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort | paste -sd ' ')" = \
      "libc.so libxpon_igmp.so.1" ] || fail "$(basename "$p") must need the library and musl's libc.so alone"
  done
  echo "igmpctl and xpon-igmp-check need the library and musl's libc.so alone"
  # igmpctl runs on musl's loader, and is the version the recipe packages.
  local version
  version=$(qemu-mipsel -L "$w/musl-root" -E LD_LIBRARY_PATH="$inst/usr/lib" "$inst/usr/bin/igmpctl" -V)
  [ "$version" = "igmpctl $(ow_make print-PKG_VERSION)" ] || fail "igmpctl -V on musl: $version"
  echo "igmpctl -V on musl's loader: $version"
  # shellcheck disable=SC2046
  same_files "package libxpon-igmp" "$w/ipkg/libxpon-igmp" $(runtime_files)
  same_files "package igmpctl" "$w/ipkg/igmpctl" usr/bin/igmpctl
  same_files "package xpon-igmp-check" "$w/ipkg/xpon-igmp-check" usr/bin/xpon-igmp-check
  local dev
  dev=$(dev_files release no | tr ' ' '\n' | grep -v '^usr/lib/libxpon_igmp.so$')
  # shellcheck disable=SC2046,SC2086
  same_files "staging (Build/InstallDev)" "$staging" $(runtime_files) usr/lib/libxpon_igmp.so $dev
  $cross-strip --strip-all "$w/ipkg/libxpon-igmp/usr/lib/libxpon_igmp.so.1.0.0"
  check_size "$w/ipkg/libxpon-igmp/usr/lib/libxpon_igmp.so.1.0.0"

  # OpenWrt's pkg-config redefines prefix to the staging tree.
  # shellcheck disable=SC2030
  (export PKG_CONFIG_PATH=$staging/usr/lib/pkgconfig PKG_CONFIG_LIBDIR=$staging/usr/lib/pkgconfig
   pkg-config() { command pkg-config --define-variable=prefix="$staging/usr" \
                    --define-variable=exec_prefix="$staging/usr" "$@"; }
   consumer_cc=$tc-gcc run_root=$w/musl-root pc_consumer "$w" "$staging/usr/lib")
  (run_root=$w/musl-root; cmake_consumer "$w" "$staging/usr/lib" "${args[@]}")
}

# OpenWrt's include files, empty, and the targets that print a recipe's
# variable (print-NAME, or show VAR=NAME unexpanded) or run one of its
# blocks (block BLOCK=NAME DEST=DIR).
openwrt_stubs() { # DIR
  mkdir -p "$1/include"
  : >"$1/include/rules.mk"; : >"$1/include/package.mk"; : >"$1/include/cmake.mk"; : >"$1/include/kernel.mk"
  # shellcheck disable=SC2016 # make's own $
  printf '%s\n' 'print-%: ; @:$(info $($*))' 'show: ; @:$(info $(value $(VAR)))' \
    'block:' '	$(call $(BLOCK),$(DEST))' >"$1/run.mk"
}

# ---- Buildroot ---------------------------------------------------------------------

# Buildroot's make reading the BR2_EXTERNAL tree's external.mk, which
# includes every package's .mk: prints VARIABLE with the options given.
br_var() { # VARIABLE OPTION=VALUE...
  local var=$1 ext=$root/contrib/buildroot
  shift
  # shellcheck disable=SC2016 # make's own $
  make -s --no-print-directory -f "$ext/external.mk" -f <(printf '%s\n' 'print-%: ; @:$(info $($*))') \
    BR2_EXTERNAL_XPON_IGMP_PATH="$ext" "$@" "print-$var"
}

# The same make running one of the package's blocks (a define of commands),
# with Buildroot's variables given; KCONFIG_ENABLE_OPT prints the option it
# would turn on, and $(sep) is Buildroot's newline.
br_block() { # BLOCK OPTION=VALUE...
  local block=$1 ext=$root/contrib/buildroot
  shift
  # shellcheck disable=SC2016 # make's own $
  make -s --no-print-directory -f "$ext/external.mk" -f <(printf '%s\n' 'define sep' '' '' 'endef' \
      'KCONFIG_ENABLE_OPT = @echo enable $(1)' 'block:' '	$(call $(BLOCK))') \
    BR2_EXTERNAL_XPON_IGMP_PATH="$ext" XPON_IGMP_PKGDIR="$ext/package/xpon-igmp/" BLOCK="$block" "$@" block
}

# A local package's source as Buildroot copies it (pkg-generic.mk): rsync of
# the tree, less the version control folders and the package's own
# exclusions.
br_rsync() { # PACKAGE DIR OPTION=VALUE...
  local up site ex
  up=$(tr 'a-z-' 'A-Z_' <<<"$1")
  site=$(br_var "${up}_SITE" "${@:3}")
  read -r -a ex <<<"$(br_var "${up}_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS" "${@:3}")"
  mkdir -p "$2"
  rsync -au --chmod=u=rwX,go=rX "${ex[@]}" --exclude .svn --exclude .git --exclude .hg --exclude .bzr --exclude CVS \
    "$site/" "$2"
}

# The kernel options of the bridge agent's fragment, one a line.
kernel_options() { sed -n 's/^\(CONFIG_[A-Z0-9_]*\)=y$/\1/p' "$root/contrib/kernel/xpon_igmpd-bridge.cfg"; }

# The init script in a target tree runs what the package installs, as the
# user the package makes (USERS), reading the settings it installs, with
# util-linux's setpriv, which the package selects.
br_init_script() { # TARGET USERS
  local script=$1/etc/init.d/S60xpon_igmpd v
  [ -x "$script" ] || fail "no executable etc/init.d/S60xpon_igmpd in the target"
  init_var() { sed -n "s/^$1=//p" "$script"; }
  for v in DAEMON CONF; do
    [ -f "$1$(init_var "$v")" ] || fail "S60xpon_igmpd: $v=$(init_var "$v"), which the target lacks"
  done
  [ "$(init_var USER)" = "$(awk '{ print $1 }' <<<"$2")" ] ||
    fail "S60xpon_igmpd runs as $(init_var USER), not as the user of XPON_IGMP_USERS ($2)"
  [ "$(init_var SETPRIV)" = /usr/bin/setpriv ] || fail "S60xpon_igmpd: SETPRIV is not util-linux's /usr/bin/setpriv"
  grep -qx '	select BR2_PACKAGE_UTIL_LINUX_SETPRIV if !BR2_INIT_SYSTEMD' \
    "$root/contrib/buildroot/package/xpon-igmp/Config.in" || fail "Config.in does not select util-linux's setpriv"
  echo "S60xpon_igmpd: runs $(init_var DAEMON) as $(init_var USER) through $(init_var SETPRIV), settings $(init_var CONF)"
}

buildroot() { # NAME TOOLS(y/n) SHARED_STATIC(y/n) SERVICE(y/n)
  local name=$1 tools=$2 both=$3 service=$4 w=$out/$1
  local host=$w/host staging=$w/host/mipsel-buildroot-linux-gnu/sysroot target=$w/target
  local build=$w/build/xpon-igmp-1.0.0
  rm -rf "$w"
  mkdir -p "$host/share/buildroot" "$host/bin" "$target"
  make_sysroot "$staging"

  # The recipe's options and source, from its .mk as Buildroot's make reads
  # it through the external tree.
  # (Buildroot leaves an option that is off empty.)
  # The bridge agent comes with the service (its option's default).
  local config=(BR2_PACKAGE_XPON_IGMP=y BR2_PACKAGE_XPON_IGMP_TOOLS="${tools/n/}" BR2_SHARED_STATIC_LIBS="${both/n/}"
                BR2_PACKAGE_XPON_IGMP_SERVICE="${service/n/}" BR2_PACKAGE_XPON_IGMP_BRIDGE="${service/n/}")
  local opts site deps
  read -r -a opts <<<"$(br_var XPON_IGMP_CONF_OPTS "${config[@]}")"
  site=$(br_var XPON_IGMP_SITE "${config[@]}")
  [ "$(cd "$site" && pwd)" = "$root" ] || fail "XPON_IGMP_SITE ($site) is not the project's tree"
  br_rsync xpon-igmp "$build" "${config[@]}"
  [ ! -e "$build/build" ] || fail "Buildroot copies the checkout's build/ into the package (XPON_IGMP_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS)"
  echo "the source as Buildroot's rsync copies it: $(files_in "$build" | wc -l) files, no build/"
  # host-scdoc where there are manual pages to write, and in the host tree
  # as Buildroot would have built it.
  deps=$(br_var XPON_IGMP_DEPENDENCIES "${config[@]}")
  if [ "$tools" = y ] || [ "$service" = y ]; then
    [[ " $deps " == *" host-scdoc "* ]] || fail "XPON_IGMP_DEPENDENCIES lacks host-scdoc for the manual pages"
    ln -s "$(command -v scdoc)" "$host/bin/scdoc"
  fi
  # The bridge agent: libmnl in staging and Buildroot's pkg-config (its
  # wrapper, which points pkgconf at staging), each only where the recipe
  # depends on it, as Buildroot builds nothing else first.
  if [ "$service" = y ]; then
    [[ " ${opts[*]} " == *" -DXPON_IGMP_BRIDGE=ON "* ]] || fail "XPON_IGMP_CONF_OPTS does not turn the bridge agent on"
  fi
  if [[ " $deps " == *" libmnl "* ]]; then stage_libmnl "$staging"; fi
  if [[ " $deps " == *" host-pkgconf "* ]]; then
    printf '%s\n' '#!/bin/sh' \
      "PKG_CONFIG_LIBDIR=\${PKG_CONFIG_LIBDIR:-$staging/usr/lib/pkgconfig:$staging/usr/share/pkgconfig} \\" \
      "PKG_CONFIG_SYSROOT_DIR=\${PKG_CONFIG_SYSROOT_DIR:-$staging} exec $(command -v pkgconf) \"\$@\"" \
      >"$host/bin/pkg-config"
    chmod +x "$host/bin/pkg-config"
  fi
  echo "options: ${opts[*]}; dependencies: ${deps:-none}"

  # The toolchain file Buildroot generates (support/misc/toolchainfile.cmake.in)
  # for a glibc mipsel toolchain: Os, no debug information, large files and
  # 64-bit time, FORTIFY_SOURCE 1; the wrapper adds the CPU, SSP and RELRO.
  local cflags
  cflags=$(squash "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Os -g0
    -D_FORTIFY_SOURCE=1 -march=mips32r2 -fstack-protector-strong")
  local ldflags="-Wl,-z,relro -Wl,-z,now"
  # Its platform: Linux under a name of its own.
  mkdir -p "$host/share/buildroot/Platform"
  # shellcheck disable=SC2016 # CMake's own $
  printf '%s\n' 'set(CMAKE_SYSTEM_NAME Linux)' 'set(CMAKE_SYSTEM ${CMAKE_SYSTEM_NAME})' 'include(Platform/Linux)' \
    >"$host/share/buildroot/Platform/Buildroot.cmake"
  cat >"$host/share/buildroot/toolchainfile.cmake" <<EOF
list(APPEND CMAKE_MODULE_PATH \${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_SYSTEM_NAME Buildroot)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_FLAGS_DEBUG "" CACHE STRING "Debug CFLAGS")
set(CMAKE_C_FLAGS_RELEASE " -DNDEBUG" CACHE STRING "Release CFLAGS")
set(CMAKE_CXX_FLAGS_DEBUG "" CACHE STRING "Debug CXXFLAGS")
set(CMAKE_CXX_FLAGS_RELEASE " -DNDEBUG" CACHE STRING "Release CXXFLAGS")
if(NOT DEFINED CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Buildroot build configuration")
endif()
set(CMAKE_C_FLAGS "$cflags" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "$cflags" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "$ldflags" CACHE STRING "Buildroot LDFLAGS for executables")
set(CMAKE_SHARED_LINKER_FLAGS "$ldflags" CACHE STRING "Buildroot LDFLAGS for shared libraries")
set(CMAKE_MODULE_LINKER_FLAGS "$ldflags" CACHE STRING "Buildroot LDFLAGS for module libraries")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_PROGRAM_PATH "$host/bin")
set(CMAKE_SYSROOT "$staging")
set(CMAKE_FIND_ROOT_PATH "$staging")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "$staging")
set(CMAKE_C_COMPILER "$(command -v $cross-gcc)")
set(CMAKE_CXX_COMPILER "$(command -v $cross-g++)")
EOF
  local toolchain=$host/share/buildroot/toolchainfile.cmake
  # Buildroot's TARGET_CONFIGURE_OPTS name its pkg-config.
  (cd "$build" && rm -f CMakeCache.txt && PKG_CONFIG=$host/bin/pkg-config \
     logged "$w/configure.log" cmake . -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF \
     -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF \
     -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON "${opts[@]}")
  [ "$service" = n ] || mnl_from "$build" "$staging"
  logged "$w/build.log" make -C "$build" -j "$(nproc)"
  flags_kept Buildroot "$(grep '^CXX_FLAGS' "$build/src/CMakeFiles/xpon_igmp_objects.dir/flags.make")" "-Os -g0"
  make -C "$build" DESTDIR="$staging" install/fast >/dev/null
  make -C "$build" DESTDIR="$target" install/fast >/dev/null
  make -C "$build" DESTDIR="$w/image" install/fast >/dev/null

  local static=no has_tools=no has_service=no t=()
  [ "$both" = y ] && static=yes
  [ "$tools" = y ] && has_tools=yes && t=(usr/bin/igmpctl usr/bin/xpon-igmp-check usr/share/bash-completion/completions/igmpctl)
  [ "$service" = y ] && has_service=yes
  check_components "$build" "$w/image" release $static $has_tools $has_service
  check_tree "$w/image"
  if [ "$service" = y ]; then
    mapfile -t -O ${#t[@]} t < <(grep -v '^usr/share/man/' <<<"$service_files")
    agent_built "$w/image"
    # The init script, as Buildroot installs it for BusyBox and SysV init.
    br_block XPON_IGMP_INSTALL_INIT_SYSV "${config[@]}" INSTALL=install TARGET_DIR="$target"
    t+=(etc/init.d/S60xpon_igmpd)
    br_init_script "$target" "$(br_var XPON_IGMP_USERS "${config[@]}")"
  fi

  # target-finalize: no development files, no documentation; then stripped.
  rm -rf "$target/usr/include" "$target/usr/share/aclocal" "$target/usr/lib/pkgconfig" \
         "$target/usr/share/pkgconfig" "$target/usr/lib/cmake" "$target/usr/share/cmake" \
         "$target/usr/share/man" "$target/usr/share/doc"
  find "$target" \( -name '*.a' -o -name '*.la' \) -delete
  find "$target" -type d -empty -delete
  mkdir -p "$target"
  # shellcheck disable=SC2046
  same_files "target" "$target" $(runtime_files) usr/lib/libxpon_igmp.so "${t[@]}"
  $cross-strip --remove-section=.comment --remove-section=.note --strip-unneeded \
    "$target/usr/lib/libxpon_igmp.so.1.0.0"
  check_size "$target/usr/lib/libxpon_igmp.so.1.0.0"

  # Buildroot's pkg-config wrapper: the staging tree as sysroot.
  # shellcheck disable=SC2030,SC2031 # each consumer's environment in a subshell of its own
  (export PKG_CONFIG_LIBDIR=$staging/usr/lib/pkgconfig:$staging/usr/share/pkgconfig PKG_CONFIG_SYSROOT_DIR=$staging
   unset PKG_CONFIG_PATH
   pc_consumer "$w" "$target/usr/lib" --sysroot="$staging")
  cmake_consumer "$w" "$target/usr/lib" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
}

# ---- Yocto -------------------------------------------------------------------------

# bitbake's syntax, as far as the layer's files use it: one line a
# statement (a backslash continues it), NAME OP "VALUE" with the operators
# = ?= ??= := += =+ .= =., "inherit CLASS...", "include FILE", and shell
# functions NAME() { ... }.  Prints NAME<TAB>OP<TAB>VALUE for each
# assignment (inherit and function lines as "inherit", "()"), and fails on
# a line it cannot read.
bb_parse() { # FILE
  awk -v file="$1" '
    function flush(   m, name, op, val) {
      if (stmt == "") return
      if (match(stmt, /^[A-Za-z0-9_${}:.\[\]+-]+[ \t]*(\?\?=|\?=|:=|\+=|=\+|\.=|=\.|=)[ \t]*"/)) {
        m = substr(stmt, 1, RLENGTH - 1)
        val = substr(stmt, RLENGTH + 1)
        if (val !~ /"[ \t]*$/) { printf "%s:%d: no closing quote\n", file, start > "/dev/stderr"; bad = 1 }
        sub(/"[ \t]*$/, "", val)
        name = m; sub(/[ \t]*(\?\?=|\?=|:=|\+=|=\+|\.=|=\.|=)[ \t]*$/, "", name)
        op = substr(m, length(name) + 1); gsub(/[ \t]/, "", op)
        gsub(/[ \t]+/, " ", val)
        printf "%s\t%s\t%s\n", name, op, val
      } else if (stmt ~ /^(inherit|include|require)[ \t]/) {
        split(stmt, w, /[ \t]+/); val = stmt; sub(/^[a-z]+[ \t]+/, "", val)
        printf "%s\t%s\t%s\n", w[1], w[1], val
      } else {
        printf "%s:%d: cannot read: %s\n", file, start, stmt > "/dev/stderr"; bad = 1
      }
      stmt = ""
    }
    infunc { if ($0 ~ /^}[ \t]*$/) infunc = 0; next }
    stmt == "" && /^[ \t]*(#|$)/ { next }
    stmt == "" && /^[A-Za-z0-9_:-]+[ \t]*\(\)[ \t]*\{[ \t]*$/ {
      name = $0; sub(/[ \t]*\(\).*/, "", name); printf "%s\t()\t\n", name; infunc = 1; next
    }
    {
      line = $0
      if (stmt == "") start = NR
      cont = sub(/\\[ \t]*$/, "", line)
      stmt = stmt (stmt == "" ? "" : " ") line
      sub(/^[ \t]+/, "", stmt)
      if (!cont) flush()
    }
    END { flush(); if (infunc) { printf "%s: a function without its end\n", file > "/dev/stderr"; bad = 1 }; exit bad }
  ' "$1"
}

# A variable's value from bb_parse's output: the last plain assignment
# (=, :=), else the first default (?=, ??=), with += =+ .= =. applied.
bb_get() { # PARSED NAME
  awk -F '\t' -v n="$2" '
    $1 != n { next }
    $2 == "=" || $2 == ":=" { v = $3; set = 1; next }
    ($2 == "?=" || $2 == "??=") && !set && !dflt { v = $3; dflt = 1; next }
    $2 == "+=" { v = v " " $3 } $2 == "=+" { v = $3 " " v } $2 == ".=" { v = v $3 } $2 == "=." { v = $3 v }
    END { sub(/^ +/, "", v); sub(/ +$/, "", v); print v }
  ' <<<"$1"
}

# Yocto's paths of a target (a distribution without usrmerge), for FILES
# and EXTRA_OECMAKE.
bb_paths() { # TEXT
  sed -e 's|${bindir}|/usr/bin|g' -e 's|${sbindir}|/usr/sbin|g' -e 's|${libdir}|/usr/lib|g' \
      -e 's|${nonarch_libdir}|/usr/lib|g' -e 's|${datadir}|/usr/share|g' -e 's|${includedir}|/usr/include|g' \
      -e 's|${sysconfdir}|/etc|g' -e 's|${mandir}|/usr/share/man|g' -e 's|${systemd_system_unitdir}|/lib/systemd/system|g' \
      -e 's|${systemd_user_unitdir}|/usr/lib/systemd/user|g' -e 's|${nonarch_base_libdir}|/lib|g' <<<"$1"
}

# What bitbake-layers add-layer and the parser read of the layer: its
# conf/layer.conf (BBPATH, BBFILES that find every recipe, the collection's
# pattern, priority, series and dependencies), and in each recipe the
# variables a build reads: SUMMARY, LICENSE, LIC_FILES_CHKSUM (each file's
# checksum), SRC_URI and S, classes that exist and are used, each
# PACKAGECONFIG flag of the default defined, FILES for each package added.
# The source is never the recipe's own business: no externalsrc in it.
yocto_layer() {
  local layer=$root/contrib/yocto parsed c v f
  parsed=$(bb_parse "$layer/conf/layer.conf") || fail "conf/layer.conf does not parse"
  [[ $(bb_get "$parsed" BBPATH) == *'${LAYERDIR}'* ]] || fail "layer.conf: BBPATH lacks \${LAYERDIR}"
  c=$(bb_get "$parsed" BBFILE_COLLECTIONS)
  [[ $c =~ ^[a-z0-9-]+$ ]] || fail "layer.conf: BBFILE_COLLECTIONS names not one collection: '$c'"
  for v in BBFILE_PATTERN BBFILE_PRIORITY LAYERSERIES_COMPAT LAYERDEPENDS LAYERVERSION; do
    [ -n "$(bb_get "$parsed" "${v}_$c")" ] || fail "layer.conf: no ${v}_$c"
  done
  [[ $(bb_get "$parsed" "BBFILE_PRIORITY_$c") =~ ^[0-9]+$ ]] || fail "layer.conf: BBFILE_PRIORITY_$c is no number"
  local globs pattern recipes=() g found
  read -r -a globs <<<"$(bb_get "$parsed" BBFILES)"
  pattern=$(bb_get "$parsed" "BBFILE_PATTERN_$c")
  pattern=${pattern//'${LAYERDIR}'/$layer}
  mapfile -t recipes < <(find "$layer" -name '*.bb' | LC_ALL=C sort)
  [ ${#recipes[@]} -gt 0 ] || fail "the layer holds no recipe"
  for f in "${recipes[@]}"; do
    found=no
    for g in "${globs[@]}"; do
      # shellcheck disable=SC2053 # BBFILES are patterns
      [[ $f == ${g//'${LAYERDIR}'/$layer} ]] && found=yes
    done
    [ $found = yes ] || fail "BBFILES does not find ${f#"$layer"/}"
    [[ $f =~ $pattern ]] || fail "BBFILE_PATTERN_$c does not match ${f#"$layer"/}"
  done
  echo "conf/layer.conf: collection $c, series $(bb_get "$parsed" "LAYERSERIES_COMPAT_$c"); BBFILES finds ${#recipes[@]} recipes"

  local r p lic sum file md5 cls flag pkgs pn
  for r in "${recipes[@]}"; do
    p=$(bb_parse "$r") || fail "${r#"$layer"/} does not parse"
    pn=$(basename "$r" .bb); pn=${pn%%_*}
    for v in SUMMARY LICENSE LIC_FILES_CHKSUM SRC_URI S; do
      grep -q "^$v	" <<<"$p" || fail "${r#"$layer"/}: no $v"
    done
    grep -qE '^EXTERNALSRC|^inherit	inherit	(.* )?externalsrc( |$)' <<<"$p" &&
      fail "${r#"$layer"/} turns externalsrc on: that is local.conf's or devtool's"
    for lic in $(bb_get "$p" LIC_FILES_CHKSUM); do
      file=${lic#file://}; file=${file%%;*}; md5=${lic##*md5=}
      [ -f "$root/$file" ] || fail "${r#"$layer"/}: LIC_FILES_CHKSUM names $file, which is not there"
      sum=$(md5sum "$root/$file" | cut -d' ' -f1)
      [ "$sum" = "$md5" ] || fail "${r#"$layer"/}: LIC_FILES_CHKSUM: $file's md5 is $sum, not $md5"
    done
    # shellcheck disable=SC2013 # class names are words
    for cls in $(awk -F '\t' '$1 == "inherit" { print $3 }' <<<"$p"); do
      case $cls in
        cmake|module) ;;
        pkgconfig) grep -rqs --include=CMakeLists.txt --include='*.cmake' -e 'PkgConfig' -e 'pkg_check_modules' \
                     "$root/CMakeLists.txt" "$root/src" "$root/cmake" "$root/tools" "$root/service" ||
                     fail "${r#"$layer"/} inherits pkgconfig, which its build never uses" ;;
        # Each unit it names is one the project installs.
        systemd) local u units
                 units=$(awk -F '\t' '$1 ~ /^SYSTEMD_SERVICE:/ { print $3 }' <<<"$p")
                 [ -n "$units" ] || fail "${r#"$layer"/} inherits systemd and names no SYSTEMD_SERVICE"
                 for u in $units; do
                   [ -f "$root/contrib/systemd/$u.in" ] || fail "${r#"$layer"/}: SYSTEMD_SERVICE names $u, which is no unit of contrib/systemd"
                 done
                 grep -q '^SYSTEMD_PACKAGES	' <<<"$p" || fail "${r#"$layer"/} inherits systemd without SYSTEMD_PACKAGES" ;;
        *) fail "${r#"$layer"/} inherits $cls, a class this check does not know" ;;
      esac
    done
    for flag in $(bb_get "$p" PACKAGECONFIG); do
      grep -q "^PACKAGECONFIG\\[$flag\\]	" <<<"$p" || fail "${r#"$layer"/}: no PACKAGECONFIG[$flag]"
    done
    pkgs=$(bb_get "$p" PACKAGES)
    for v in ${pkgs//'${PN}'/$pn}; do
      grep -q "^FILES:${v/#$pn/\$\{PN\}}	" <<<"$p" || fail "${r#"$layer"/}: no FILES for package $v"
    done
    echo "${r#"$layer"/}: parses; LICENSE \"$(bb_get "$p" LICENSE)\", checksums as the files are"
  done

  # The layer's bbappends: each parses, and each file of its SRC_URI is in
  # a folder of its FILESEXTRAPATHS (${THISDIR} its own folder).
  local a dirs u found
  while IFS= read -r a; do
    p=$(bb_parse "$a") || fail "${a#"$layer"/} does not parse"
    dirs=$(bb_get "$p" 'FILESEXTRAPATHS:prepend')
    dirs=${dirs//'${THISDIR}'/$(dirname "$a")}
    [ -n "$dirs" ] || fail "${a#"$layer"/}: no FILESEXTRAPATHS for its files"
    while IFS= read -r u; do
      found=no
      for d in ${dirs//:/ }; do [ -f "$d/${u#file://}" ] && found=yes; done
      [ $found = yes ] || fail "${a#"$layer"/}: SRC_URI names $u, which is in no folder of FILESEXTRAPATHS ($dirs)"
    done < <(awk -F '\t' '$1 ~ /^SRC_URI/ { print $3 }' <<<"$p" | grep -o "file://[^ ;']*")
    echo "${a#"$layer"/}: parses; its files are where FILESEXTRAPATHS points"
  done < <(find "$layer" -name '*.bbappend' | LC_ALL=C sort)
}

# Yocto's packaging: each file of the image goes to the first package whose
# FILES match it, PACKAGES in Yocto's order with the recipe's own in front.
# files: package -> its patterns (a table of the caller's).
yocto_split() { # IMAGE PACKAGES_DIR
  local f p pkg pattern patterns
  while IFS= read -r f; do
    pkg=
    for p in tools service dbg staticdev dev doc main; do
      [ -n "${files[$p]+x}" ] || continue
      read -r -a patterns <<<"${files[$p]}"
      for pattern in "${patterns[@]}"; do
        # shellcheck disable=SC2053
        if [[ /$f == $pattern || /$f == $pattern/* ]]; then pkg=$p; break 2; fi
      done
    done
    [ -n "$pkg" ] || fail "$f is in no package"
    mkdir -p "$(dirname "$2/$pkg/$f")"
    cp -a "$1/$f" "$2/$pkg/$f"
  done < <(files_in "$1")
}

yocto() { # [PACKAGECONFIG flags beside the recipe's default]
  local w=$out/yocto recipe=$root/contrib/yocto/recipes-support/xpon-igmp/xpon-igmp_1.0.bb
  local sysroot=$w/recipe-sysroot native=$w/recipe-sysroot-native b=$w/build d=$w/image
  rm -rf "$w"
  mkdir -p "$native/usr/bin"
  make_sysroot "$sysroot"
  # The native sysroot: the cross compiler and binutils, the native tools.
  for f in gcc g++ ar ranlib nm strip objcopy objdump readelf ld; do ln -s "$(command -v "$cross-$f")" "$native/usr/bin/"; done
  ! command -v scdoc >/dev/null || ln -s "$(command -v scdoc)" "$native/usr/bin/"

  # The recipe's configuration: EXTRA_OECMAKE, and for each PACKAGECONFIG
  # flag its first field where the flag is on (the default and the flags
  # given), its second where it is off.
  # The build's dependencies: DEPENDS, the third field of each flag that
  # is on, and the classes' (pkgconfig: pkgconfig-native).
  local parsed extra=() pkgconf=() on flag fields depends
  parsed=$(bb_parse "$recipe") || fail "${recipe#"$root"/} does not parse"
  read -r -a extra <<<"$(bb_paths "$(bb_get "$parsed" EXTRA_OECMAKE)")"
  on=" $(bb_get "$parsed" PACKAGECONFIG) $* "
  depends=" $(bb_get "$parsed" DEPENDS) "
  while IFS=$'\t' read -r flag _ fields; do
    flag=${flag#PACKAGECONFIG[}; flag=${flag%]}
    IFS=, read -r -a fields <<<"$fields"
    if [[ $on == *" $flag "* ]]; then
      pkgconf+=(${fields[0]:+"${fields[0]}"})
      depends+="${fields[2]:-} "
    else
      pkgconf+=(${fields[1]:+"${fields[1]}"})
    fi
  done < <(grep '^PACKAGECONFIG\[' <<<"$parsed")
  grep -qE '^inherit	inherit	(.* )?pkgconfig( |$)' <<<"$parsed" && depends+="pkgconfig-native "
  echo "EXTRA_OECMAKE ${extra[*]}; PACKAGECONFIG${on% } gives ${pkgconf[*]}; DEPENDS${depends% }"
  local service=no bridge=no
  [[ $on == *" service "* ]] && service=yes
  [[ $service == yes && $on == *" bridge "* ]] && bridge=yes
  # The per-recipe sysroots hold what DEPENDS names, and nothing else.
  if [[ $depends == *" libmnl "* ]]; then stage_libmnl "$sysroot"; fi
  if [[ $depends == *" pkgconfig-native "* ]]; then ln -s "$(command -v pkgconf)" "$native/usr/bin/pkg-config"; fi

  # TARGET_CFLAGS and LDFLAGS of a poky mipsel (mips32r2el) build with its
  # security flags: O2 with debug information, which packaging splits off.
  local arch="-march=mips32r2 -mel -mabi=32 -mhard-float" f
  local sysopt="--sysroot=$sysroot"
  local map="-fmacro-prefix-map=$root=/usr/src/debug/xpon-igmp/1.0 -fdebug-prefix-map=$root=/usr/src/debug/xpon-igmp/1.0
    -fdebug-prefix-map=$b=/usr/src/debug/xpon-igmp/1.0 -fdebug-prefix-map=$sysroot="
  local cflags="-O2 -pipe -g -feliminate-unused-debug-types $map -fstack-protector-strong -D_FORTIFY_SOURCE=2
    -Wformat -Wformat-security -Werror=format-security"
  local ldflags="-Wl,-O1 -Wl,--hash-style=sysv -Wl,--as-needed $map -fstack-protector-strong -Wl,-z,relro,-z,now"
  cat >"$w/toolchain.cmake" <<EOF
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR mipsel )
set( CMAKE_C_COMPILER $cross-gcc )
set( CMAKE_CXX_COMPILER $cross-g++ )
set( CMAKE_ASM_COMPILER $cross-gcc )
find_program( CMAKE_AR $cross-ar DOC "Archiver" REQUIRED )
set( CMAKE_C_FLAGS "$(squash "$arch $sysopt $cflags")" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "$(squash "$arch $sysopt $cflags -fvisibility-inlines-hidden")" CACHE STRING "CXXFLAGS" )
set( CMAKE_ASM_FLAGS "$(squash "$arch $sysopt $cflags")" CACHE STRING "ASM FLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_C_LINK_FLAGS "$(squash "$arch $sysopt $ldflags")" CACHE STRING "LDFLAGS" )
set( CMAKE_CXX_LINK_FLAGS "$(squash "$arch $sysopt $cflags $ldflags")" CACHE STRING "LDFLAGS" )
set( CMAKE_FIND_ROOT_PATH $sysroot $native )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_PROGRAM_PATH "/" )
set( CMAKE_INSTALL_RPATH "" )
set( CMAKE_BUILD_RPATH_USE_ORIGIN ON )
set( CMAKE_LIBRARY_PATH /usr/lib /lib )
list(APPEND CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
EOF
  # bitbake exports CFLAGS, CXXFLAGS and LDFLAGS too (CMake takes the
  # shared libraries' link flags from LDFLAGS), and pkg-config's settings
  # (bitbake.conf), which point it at the recipe's sysroot.
  PKG_CONFIG_DIR=$sysroot/usr/lib/pkgconfig PKG_CONFIG_PATH=$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig \
  PKG_CONFIG_LIBDIR=$sysroot/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_DISABLE_UNINSTALLED=yes \
  CFLAGS=$(squash "$cflags") CXXFLAGS=$(squash "$cflags") LDFLAGS=$(squash "$ldflags") \
  logged "$w/configure.log" cmake -G Ninja -DCMAKE_MAKE_PROGRAM=ninja "$root" -B "$b" -DCMAKE_INSTALL_PREFIX:PATH=/usr \
    -DCMAKE_INSTALL_BINDIR:PATH=bin -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
    -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=com \
    -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var -DCMAKE_INSTALL_LIBDIR:PATH=lib \
    -DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DATAROOTDIR:PATH=share -DLIB_SUFFIX= \
    -DCMAKE_INSTALL_SO_NO_EXE=0 -DCMAKE_TOOLCHAIN_FILE="$w/toolchain.cmake" -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 \
    -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON "${extra[@]}" "${pkgconf[@]}" \
    -Wno-dev
  grep -q 'CMAKE_BUILD_TYPE:STRING=$' "$b/CMakeCache.txt" || fail "a build type was set where Yocto gives none"
  [ $bridge = no ] || mnl_from "$b" "$sysroot"
  logged "$w/build.log" cmake --build "$b" --target all
  flags_kept Yocto "$(ninja -C "$b" -t commands xpon_igmp | grep -- " -c .*channel\.cpp$")" "-O2 -pipe -g"
  flags_kept "Yocto, igmpctl" "$(ninja -C "$b" -t commands igmpctl | grep -- " -c .*/igmpctl/main\.cpp$")" "-O2 -pipe -g"
  DESTDIR=$d cmake --build "$b" --target install >/dev/null

  check_components "$b" "$d" noconfig no yes $service
  check_tree "$d"

  # Packaging: each file goes to the first package whose FILES match it,
  # PACKAGES in Yocto's order with the recipe's own in front.
  # shellcheck disable=SC2016 # bitbake's ${PN}
  [ "$(bb_get "$parsed" PACKAGES)" = '${PN}-tools ${PN}-service' ] ||
    fail "the recipe's PACKAGES are not \${PN}-tools \${PN}-service"
  local -A files=(
    [tools]=$(bb_paths "$(bb_get "$parsed" 'FILES:${PN}-tools')")
    [service]=$(bb_paths "$(bb_get "$parsed" 'FILES:${PN}-service')")
    [dbg]="/usr/lib/.debug /usr/bin/.debug /usr/src/debug"
    [staticdev]="/usr/lib/*.a"
    [dev]="/usr/include /usr/lib/lib*.so /usr/lib/pkgconfig /usr/lib/cmake /usr/share/pkgconfig"
    [doc]="/usr/share/man /usr/share/doc"
    [main]="/usr/bin/* /usr/lib/lib*.so.*"
  )
  mkdir -p "$w/packages"
  # The patterns are matched as patterns, never expanded against the build
  # machine's own folders: run as root, the split sees a library of the
  # build machine's in /usr/lib, through an overlay in a mount namespace of
  # its own, as a machine with more libraries installed would have.
  local split
  split="set -euo pipefail; $(declare -p files); $(declare -f files_in fail yocto_split)"
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    local ov=$w/host-lib
    mkdir -p "$ov/upper" "$ov/work"
    : >"$ov/upper/libbuild-machine-only.so.8.6"
    unshare -m bash -c "$split
      mount -t overlay overlay -o lowerdir=/usr/lib,upperdir=$ov/upper,workdir=$ov/work /usr/lib
      [ -e /usr/lib/libbuild-machine-only.so.8.6 ]
      echo 'packaging with a library of the build machine in /usr/lib'
      yocto_split '$d' '$w/packages'"
  else
    bash -c "$split; yocto_split '$d' '$w/packages'"
  fi
  # shellcheck disable=SC2046
  same_files "package xpon-igmp" "$w/packages/main" $(runtime_files)
  # shellcheck disable=SC2046
  same_files "package xpon-igmp-dev" "$w/packages/dev" $(dev_files noconfig no)
  same_files "package xpon-igmp-tools" "$w/packages/tools" usr/bin/igmpctl usr/bin/xpon-igmp-check \
    usr/share/bash-completion/completions/igmpctl
  # shellcheck disable=SC2046,SC2086
  same_files "package xpon-igmp-service" "$w/packages/service" $(grep -v '^usr/share/man/' <<<"$service_files")
  if [ $service = yes ]; then
    # systemd.bbclass finds each unit of SYSTEMD_SERVICE in its package;
    # each conffile is in the package.
    local u
    # shellcheck disable=SC2016 # bitbake's ${PN}
    for u in $(bb_get "$parsed" 'SYSTEMD_SERVICE:${PN}-service'); do
      [ -f "$w/packages/service/lib/systemd/system/$u" ] || fail "SYSTEMD_SERVICE names $u, which \${PN}-service lacks"
    done
    # shellcheck disable=SC2016
    for u in $(bb_paths "$(bb_get "$parsed" 'CONFFILES:${PN}-service')"); do
      [ -f "$w/packages/service$u" ] || fail "CONFFILES names $u, which \${PN}-service lacks"
    done
    # shellcheck disable=SC2016
    echo "\${PN}-service: units $(bb_get "$parsed" 'SYSTEMD_SERVICE:${PN}-service'), conffiles $(bb_paths "$(bb_get "$parsed" 'CONFFILES:${PN}-service')")"
  fi
  [ $bridge = no ] || agent_built "$w/packages/service"
  local lib=$w/packages/main/usr/lib/libxpon_igmp.so.1.0.0
  $cross-strip --remove-section=.comment --remove-section=.note --strip-unneeded "$lib"
  check_size "$lib"

  # The -dev files in a consumer's recipe-sysroot, found through
  # PKG_CONFIG_SYSROOT_DIR and the toolchain file.
  cp -a "$w/packages/main/." "$w/packages/dev/." "$sysroot/"
  # shellcheck disable=SC2031
  (export PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_PATH=$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig
   export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
   pc_consumer "$w" "$sysroot/usr/lib" --sysroot="$sysroot")
  cmake_consumer "$w" "$sysroot/usr/lib" -DCMAKE_TOOLCHAIN_FILE="$w/toolchain.cmake" \
    -DCMAKE_MAKE_PROGRAM="$(command -v ninja)"
}

# ---- the recipes themselves -----------------------------------------------------------
# What each build system reads of the recipes, checked without the systems'
# own trees.

# The kernel module's sources: kmod/*.c and kmod/compat/, and every file
# they include with quotes, found as Kbuild finds it (the file's folder,
# then kmod/compat, kmod, module, src/proto, common); one a line, relative.
kmod_sources() {
  local -a queue
  local -A seen=()
  local f inc d
  mapfile -t queue < <(cd "$root" && ls kmod/*.c kmod/compat/*.h)
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${seen[$f]+x}" ] && continue
    seen[$f]=1
    echo "$f"
    while IFS= read -r inc; do
      for d in "$(dirname "$f")" kmod/compat kmod module src/proto common; do
        if [ -f "$root/$d/$inc" ]; then queue+=("$d/$inc"); break; fi
      done
    done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$root/$f")
  done
}

# The license expressions of those sources, from their SPDX lines, one a
# line.
kmod_licenses() {
  local f
  while IFS= read -r f; do
    sed -n 's|.*SPDX-License-Identifier: *\(.*\)$|\1|p' "$root/$f" | head -n1 | sed 's| *\*/ *$||'
  done < <(kmod_sources) | LC_ALL=C sort -u
}

# Buildroot's BR2_EXTERNAL tree: external.desc names it, Config.in sources
# each package's Config.in, external.mk includes each package's .mk, and
# each package has what pkg-generic reads (VERSION, SITE, SITE_METHOD,
# LICENSE, LICENSE_FILES, each license file in its .hash) and its
# BR2_PACKAGE_ symbol; every BR2_ symbol the files use is defined there or
# is Buildroot's own.
buildroot_tree() {
  local ext=$root/contrib/buildroot name f pkg up v site lic sum
  name=$(sed -n 's/^name: *//p' "$ext/external.desc")
  [ "$name" = XPON_IGMP ] || fail "external.desc: name is '$name', not XPON_IGMP (the name the files use)"
  sed -n 's/^desc: *//p' "$ext/external.desc" | grep -q . || fail "external.desc: no desc"
  local defined
  defined=$(cat "$ext/Config.in" "$ext"/package/*/Config.in | sed -n 's/^config \(BR2_[A-Z0-9_]*\)$/\1/p')
  while IFS= read -r f; do
    f=${f//'$BR2_EXTERNAL_XPON_IGMP_PATH'/$ext}
    [ -f "$f" ] || fail "Config.in sources $f, which is not there"
  done < <(sed -n 's/^source "\(.*\)"$/\1/p' "$ext/Config.in")
  local included
  # shellcheck disable=SC2016 # make's own $
  included=$(make -s --no-print-directory -f "$ext/external.mk" -f <(printf '%s\n' 'print: ; @:$(info $(MAKEFILE_LIST))') \
             BR2_EXTERNAL_XPON_IGMP_PATH="$ext" print)
  for f in "$ext"/package/*/; do
    pkg=$(basename "$f")
    up=$(tr 'a-z-' 'A-Z_' <<<"$pkg")
    [[ " $included " == *" $ext/package/$pkg/$pkg.mk "* ]] || fail "external.mk does not include package/$pkg/$pkg.mk"
    grep -qx "source \"\$BR2_EXTERNAL_XPON_IGMP_PATH/package/$pkg/Config.in\"" "$ext/Config.in" ||
      fail "Config.in does not source package/$pkg/Config.in"
    grep -qx "BR2_PACKAGE_$up" <<<"$defined" || fail "package/$pkg/Config.in defines no BR2_PACKAGE_$up"
    for v in VERSION SITE SITE_METHOD LICENSE LICENSE_FILES; do
      [ -n "$(br_var "${up}_$v")" ] || fail "package/$pkg/$pkg.mk: no ${up}_$v"
    done
    [ "$(br_var "${up}_SITE_METHOD")" = local ] || fail "package/$pkg: ${up}_SITE_METHOD is not local"
    site=$(br_var "${up}_SITE")
    [ "$(cd "$site" && pwd)" = "$root" ] || fail "package/$pkg: ${up}_SITE ($site) is not the project's tree"
    [[ " $(br_var "${up}_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS") " == *" --exclude /build "* ]] ||
      fail "package/$pkg: Buildroot's rsync would copy the checkout's build/ (${up}_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS)"
    for lic in $(br_var "${up}_LICENSE_FILES"); do
      [ -f "$root/$lic" ] || fail "package/$pkg: ${up}_LICENSE_FILES names $lic, which is not there"
      sum=$(sha256sum "$root/$lic" | cut -d' ' -f1)
      grep -qE "^sha256 +$sum +$lic$" "$f/$pkg.hash" || fail "package/$pkg/$pkg.hash: no sha256 of $lic as it is"
    done
  done
  local sym
  # shellcheck disable=SC2013 # symbols are words
  for sym in $(cat "$ext"/package/*/*.mk "$ext"/package/*/Config.in | grep -v '^[[:space:]]*#' |
               grep -o 'BR2_[A-Z0-9_]*' | LC_ALL=C sort -u); do
    case $sym in
      BR2_EXTERNAL_XPON_IGMP_PATH|BR2_SHARED_STATIC_LIBS|BR2_LINUX_KERNEL|BR2_INSTALL_LIBSTDCPP|BR2_TOOLCHAIN_GCC_AT_LEAST_*) ;;
      BR2_USE_MMU|BR2_INIT_SYSTEMD|BR2_PACKAGE_LIBMNL|BR2_PACKAGE_UTIL_LINUX|BR2_PACKAGE_UTIL_LINUX_SETPRIV) ;;
      *) grep -qx "$sym" <<<"$defined" || fail "$sym is used but defined by no Config.in of the tree" ;;
    esac
  done
  # The bridge agent's kernel options: the fragment's, through
  # LINUX_CONFIG_FIXUPS, and none without the agent.
  local on=(BR2_PACKAGE_XPON_IGMP=y BR2_PACKAGE_XPON_IGMP_SERVICE=y) fixups
  fixups=$(br_block XPON_IGMP_LINUX_CONFIG_FIXUPS "${on[@]}" BR2_PACKAGE_XPON_IGMP_BRIDGE=y | sed -n 's/^enable //p')
  [ "$fixups" = "$(kernel_options)" ] ||
    fail "XPON_IGMP_LINUX_CONFIG_FIXUPS turns on $(paste -sd ' ' <<<"$fixups"), not the fragment's $(kernel_options | paste -sd ' ')"
  [ -z "$(br_block XPON_IGMP_LINUX_CONFIG_FIXUPS "${on[@]}" BR2_PACKAGE_XPON_IGMP_BRIDGE=)" ] ||
    fail "XPON_IGMP_LINUX_CONFIG_FIXUPS changes the kernel without the bridge agent"
  echo "Buildroot: external tree $name: $(cd "$ext/package" && echo */ | tr -d /), each with its symbol, .mk and hashes;" \
       "the bridge agent's kernel options through XPON_IGMP_LINUX_CONFIG_FIXUPS"
}

# The kernel fragment names options that the kernel has: each is in the
# configuration of Debian's mipsel kernel of the VM cache (set or not),
# where that is there.
kernel_fragment() {
  local cache=${XPON_IGMP_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/xpon-igmp-vm} kconfig="" d o
  for d in "$cache"/mipsel/*/root/usr/src/linux-headers-*/.config; do [ -f "$d" ] && kconfig=$d; done
  if [ -z "$kconfig" ]; then
    echo "the kernel fragment's options not checked: no mipsel kernel configuration in $cache (scripts/vm-test.sh mipsel fetches it)"
    return 0
  fi
  for o in $(kernel_options); do
    grep -qE "^($o=|# $o is not set)" "$kconfig" || fail "contrib/kernel/xpon_igmpd-bridge.cfg: no $o in the kernel's Kconfig"
  done
  echo "contrib/kernel/xpon_igmpd-bridge.cfg: $(kernel_options | wc -l) options, each known to Linux $(basename "$(dirname "$kconfig")" | sed 's/^linux-headers-//')"
}

# OpenWrt's recipes: the variables its package.mk and metadata scan read,
# the packages each defines, PKG_CONFIG_DEPENDS holding every option that
# changes the configure line, PKG_FILE_DEPENDS naming what Build/Prepare
# copies, and the kernel package's dependency on the kernel version.
openwrt_recipes() {
  local w=$out/openwrt-recipes dir mk v name p base sym opts
  rm -rf "$w"
  openwrt_stubs "$w"
  for dir in "$root"/contrib/openwrt/*/; do
    dir=${dir%/}
    mk=$dir/Makefile
    owv() { make -s --no-print-directory -C "$dir" -f Makefile -f "$w/run.mk" TOPDIR="$w/include" \
              INCLUDE_DIR="$w/include" PKG_BUILD_DIR="$w/build/$(basename "$dir")" "CP=cp -fpR" \
              "INSTALL_DIR=install -d -m0755" "INSTALL_BIN=install -m0755" "$@"; }
    for v in PKG_NAME PKG_VERSION PKG_RELEASE PKG_LICENSE PKG_LICENSE_FILES PKG_FILE_DEPENDS; do
      [ -n "$(owv "print-$v")" ] || fail "${mk#"$root"/}: no $v"
    done
    for p in $(owv print-PKG_LICENSE_FILES); do
      [ -f "$root/$p" ] || fail "${mk#"$root"/}: PKG_LICENSE_FILES names $p, which is not there"
    done
    for p in $(owv print-PKG_FILE_DEPENDS); do
      [ -e "$p" ] || fail "${mk#"$root"/}: PKG_FILE_DEPENDS names $p, which is not there"
    done
    # Build/Prepare copies what PKG_FILE_DEPENDS names.
    mkdir -p "$w/build/$(basename "$dir")"
    owv block BLOCK=Build/Prepare
    for p in $(owv print-XPON_IGMP_PARTS); do
      [ -e "$w/build/$(basename "$dir")/$p" ] || fail "${mk#"$root"/}: Build/Prepare did not copy $p"
    done
    while IFS= read -r name; do
      [ -n "$(owv show VAR="Package/$name")" ] || fail "${mk#"$root"/}: no Package/$name"
      [ -n "$(owv show VAR="Package/$name/description")" ] || fail "${mk#"$root"/}: no Package/$name/description"
      [ -n "$(owv show VAR="Package/$name/install")" ] || fail "${mk#"$root"/}: no Package/$name/install"
    done < <(sed -n 's/^\$(eval \$(call BuildPackage,\(.*\)))$/\1/p' "$mk")
    while IFS= read -r name; do
      [ -n "$(owv show VAR="KernelPackage/$name")" ] || fail "${mk#"$root"/}: no KernelPackage/$name"
      [[ $(owv show VAR="KernelPackage/$name") == *DEPENDS:=*LINUX_* ]] ||
        fail "${mk#"$root"/}: KernelPackage/$name depends on no kernel version"
    done < <(sed -n 's/^\$(eval \$(call KernelPackage,\(.*\)))$/\1/p' "$mk")
    # Each option that changes CMAKE_OPTIONS is in PKG_CONFIG_DEPENDS.
    if grep -q '^CMAKE_OPTIONS' "$mk"; then
      base=$(owv print-CMAKE_OPTIONS)
      # shellcheck disable=SC2013 # symbols are words
      for sym in $(grep -o 'CONFIG_[A-Za-z0-9_-]*' "$mk" | LC_ALL=C sort -u); do
        opts=$(owv print-CMAKE_OPTIONS "$sym=y")
        if [ "$opts" != "$base" ]; then
          [[ " $(owv print-PKG_CONFIG_DEPENDS) " == *" $sym "* ]] ||
            fail "${mk#"$root"/}: $sym changes the configure line but is not in PKG_CONFIG_DEPENDS"
        fi
      done
    fi
    echo "OpenWrt: ${mk#"$root"/}: $(owv print-PKG_NAME) $(owv print-PKG_VERSION)-$(owv print-PKG_RELEASE);" \
         "PKG_CONFIG_DEPENDS $(owv print-PKG_CONFIG_DEPENDS)"
  done
}

# The licenses the recipes name: the library's MIT (LICENSE, whose hash and
# checksum they carry), and for the kernel module every license its sources'
# SPDX lines name.
recipes() {
  yocto_layer
  buildroot_tree
  openwrt_recipes
  kernel_fragment
  local e lic terms yocto_terms br_terms ow_terms
  lic=$(bb_get "$(bb_parse "$root/contrib/yocto/recipes-kernel/xpon-igmp-kmod/xpon-igmp-kmod_1.0.bb")" LICENSE)
  yocto_terms=$(awk -v RS=' *& *' 1 <<<"$lic") # one term a line
  br_terms=$(br_var XPON_IGMP_KMOD_LICENSE | sed 's/ *, */\n/g; s/ *([^()]*)//g')
  ow_terms=$(make -s --no-print-directory -C "$root/contrib/openwrt/kmod-xpon-igmp" -f Makefile -f "$out/openwrt-recipes/run.mk" \
               TOPDIR="$out/openwrt-recipes/include" INCLUDE_DIR="$out/openwrt-recipes/include" print-PKG_LICENSE)
  while IFS= read -r e; do
    terms=${e// OR / | }
    [[ $terms == *" | "* ]] && terms="($terms)"
    grep -qxF "$terms" <<<"$yocto_terms" || fail "xpon-igmp-kmod_1.0.bb: LICENSE \"$lic\" lacks $terms"
    grep -qxF "${e// OR / or }" <<<"$br_terms" || fail "xpon-igmp-kmod.mk: XPON_IGMP_KMOD_LICENSE lacks ${e// OR / or }"
    for terms in ${e// OR / }; do
      [[ " $ow_terms " == *" $terms "* ]] || fail "kmod-xpon-igmp/Makefile: PKG_LICENSE lacks $terms"
    done
  done < <(kmod_licenses)
  echo "the kernel module's recipes name every license of its sources: $(kmod_licenses | paste -sd ';' | sed 's/;/; /g')"
  echo "  (from $(kmod_sources | paste -sd ' '))"
}

# The Yocto module recipe's own steps, as module.bbclass runs them: its
# do_configure fills ${B}, make runs there with KERNEL_SRC and the recipe's
# EXTRA_OEMAKE, and the source tree stays as it was.  Against the Debian
# mipsel kernel headers that scripts/vm-test.sh keeps in its cache (skipped
# when they are not there), holding the cache's lock meanwhile.
yocto_kmod() {
  local cache=${XPON_IGMP_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/xpon-igmp-vm}
  if [ ! -d "$cache/mipsel" ]; then
    echo "skipped: no mipsel kernel headers in $cache (scripts/vm-test.sh mipsel fetches them)"
    return 0
  fi
  (flock 9; yocto_kmod_build "$cache") 9>"$cache/.lock"
}
yocto_kmod_build() { # CACHE
  local w=$out/yocto-kmod recipe=$root/contrib/yocto/recipes-kernel/xpon-igmp-kmod/xpon-igmp-kmod_1.0.bb
  local headers="" parsed d
  for d in "$1"/mipsel/*/; do
    [ -f "$d/ok" ] && [ -f "$d/release" ] && headers=$d/root/usr/src/linux-headers-$(cat "$d/release")
  done
  if [ -z "$headers" ] || [ ! -d "$headers" ]; then
    echo "skipped: no mipsel kernel headers in $1 (scripts/vm-test.sh mipsel fetches them)"
    return 0
  fi
  rm -rf "$w"
  local S=$w/src B=$w/build
  copy_source "$S"
  files_in "$S" >"$w/before"
  parsed=$(bb_parse "$recipe") || fail "${recipe#"$root"/} does not parse"
  [ "$(bb_get "$parsed" B)" = '${WORKDIR}/build' ] || fail "the module recipe builds in its source tree"
  # do_configure, as bitbake runs it (${S} and ${B} its variables).
  S=$S B=$B bash -euc "$(sed -n '/^do_configure() {$/,/^}$/p' "$recipe"); do_configure"
  local oemake
  oemake=$(bb_get "$parsed" 'EXTRA_OEMAKE:append')
  read -r -a oemake <<<"${oemake//'${S}'/$S}"
  logged "$w/build.log" make -C "$B" KERNEL_SRC="$headers" "${oemake[@]}" ARCH=mips CROSS_COMPILE=$cross-
  { [ -f "$B/xpon_igmp.ko" ] && [ -f "$B/Module.symvers" ]; } || fail "no xpon_igmp.ko and Module.symvers in \${B}"
  files_in "$S" | diff "$w/before" - || fail "the module's build wrote into its source tree"
  echo "module built in \${B} against $(basename "$headers") through KERNEL_SRC; the source tree untouched"
}

systems=("$@")
[ ${#systems[@]} -eq 0 ] && systems=(recipes openwrt buildroot-lib buildroot buildroot-service yocto yocto-kmod)
for s in "${systems[@]}"; do
  say "$s"
  case $s in
    recipes) recipes ;;
    openwrt) openwrt ;;
    buildroot-lib) buildroot buildroot-lib n n n ;;
    buildroot) buildroot buildroot y y n ;;
    buildroot-service) buildroot buildroot-service y y y ;;
    yocto) yocto service bridge ;;
    yocto-kmod) yocto_kmod ;;
    *) echo "unknown system: $s (recipes openwrt buildroot-lib buildroot buildroot-service yocto yocto-kmod)" >&2
       exit 2 ;;
  esac
done
echo
echo "distribution builds passed: ${systems[*]}"
