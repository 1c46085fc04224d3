# SPDX-License-Identifier: MIT
# Cross build for mipsel-linux-gnu with Debian's cross compilers; programs run under
# qemu-user with the target's libraries from /usr/mipsel-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
set(XPON_IGMP_STRIP mipsel-linux-gnu-strip)
# Target libraries beside the cross toolchain's (libmnl, for the bridge
# agent): Debian's mipsel packages, unpacked into build/sysroot/mipsel by
# scripts/install-deps.sh.  pkg-config reads that tree's files alone, and
# the libraries found there are linked by their full path, so the build
# tree's programs find them under qemu-user too (CMake's build RPATH,
# dropped at install).
get_filename_component(sysroot ${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/mipsel ABSOLUTE)
set(XPON_IGMP_TARGET_SYSROOT ${sysroot} CACHE PATH
    "Target libraries beside the cross toolchain's (scripts/install-deps.sh unpacks them)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES XPON_IGMP_TARGET_SYSROOT)
list(APPEND CMAKE_FIND_ROOT_PATH ${XPON_IGMP_TARGET_SYSROOT})
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${XPON_IGMP_TARGET_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${XPON_IGMP_TARGET_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig)
set(XPON_IGMP_LIBMNL_HINT "none in XPON_IGMP_TARGET_SYSROOT ${XPON_IGMP_TARGET_SYSROOT}; \
scripts/install-deps.sh unpacks Debian's libmnl-dev:mipsel into build/sysroot/mipsel")
