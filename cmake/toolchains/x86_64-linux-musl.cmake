# SPDX-License-Identifier: MIT
# The library against musl with Debian's musl-tools (x86_64): C through
# musl-gcc, C++ through g++ with musl's headers in place of glibc's.  The
# library's C++ sources include C headers alone and need no C++ runtime, and
# the library is linked by the C driver, so musl-gcc links it against musl's
# libc (soname libc.so) and libgcc.  There is no C++ runtime for musl here:
# only the library builds (tools, stand-in and tests off).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem /usr/include/x86_64-linux-musl -isystem ${gcc_include}")
# g++ would link glibc's start files, libstdc++ and libc into the compiler
# checks' programs: link those the way musl-gcc does.
set(CMAKE_CXX_LINK_EXECUTABLE
    "musl-gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_FIND_ROOT_PATH /usr/lib/x86_64-linux-musl /usr/include/x86_64-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(XPON_IGMP_STRIP strip)
set(XPON_IGMP_MUSL_LIBC /usr/lib/x86_64-linux-musl/libc.so)
foreach(part BUILD_TESTING XPON_IGMP_SERVICE XPON_IGMP_TOOLS)
  set(${part} OFF CACHE BOOL "Not buildable against musl here (no C++ runtime)")
endforeach()
