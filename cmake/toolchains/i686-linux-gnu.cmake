# SPDX-License-Identifier: MIT
# Cross build for i686-linux-gnu with Debian's cross compilers; programs run under
# qemu-user with the target's libraries from /usr/i686-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu)
set(XPON_IGMP_STRIP i686-linux-gnu-strip)
# pkg-config reads the target's files alone: the cross toolchain's (which
# hold no libmnl).
set(ENV{PKG_CONFIG_LIBDIR} /usr/i686-linux-gnu/lib/pkgconfig)
set(XPON_IGMP_LIBMNL_HINT "none in the cross toolchain")
# qemu-i386 (Debian's 7.2) hangs in pthread_create of a dynamically linked
# i686 program; the tests that start threads skip themselves here.
set(XPON_IGMP_EMULATOR_NO_THREADS ON)
