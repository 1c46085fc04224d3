# SPDX-License-Identifier: MIT
# Cross build for mips-linux-gnu with Debian's cross compilers; programs run under
# qemu-user with the target's libraries from /usr/mips-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L /usr/mips-linux-gnu)
set(XPON_IGMP_STRIP mips-linux-gnu-strip)
# pkg-config reads the target's files alone: the cross toolchain's, which
# hold no libmnl (Debian has none for big-endian MIPS): the service builds
# without the bridge agent.
set(ENV{PKG_CONFIG_LIBDIR} /usr/mips-linux-gnu/lib/pkgconfig)
set(XPON_IGMP_LIBMNL_HINT "Debian has none for big-endian MIPS")
