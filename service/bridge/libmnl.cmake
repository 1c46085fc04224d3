# SPDX-License-Identifier: MIT
# libmnl, for the bridge's settings and the bridge agent: found through
# pkg-config, as the target xpon_igmp_libmnl; where it is not found,
# XPON_IGMP_LIBMNL_MISSING says why.  A cross build takes the target's
# pkg-config files alone: the toolchain file or the distribution points
# pkg-config at them (PKG_CONFIG_LIBDIR or PKG_CONFIG_SYSROOT_DIR; Debian's
# multiarch folders in cmake/toolchains), never at the build machine's.
# What pkg-config names must link for the target, so that a package of
# another architecture turns the backend off instead of failing the build.
set(XPON_IGMP_LIBMNL_MISSING "")
if(NOT TARGET xpon_igmp_libmnl)
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    set(XPON_IGMP_LIBMNL_MISSING "pkg-config is not found (Debian: pkg-config)")
  elseif(CMAKE_CROSSCOMPILING AND NOT DEFINED ENV{PKG_CONFIG_LIBDIR} AND NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
    set(XPON_IGMP_LIBMNL_MISSING
        "pkg-config is not pointed at the target's files (PKG_CONFIG_LIBDIR or PKG_CONFIG_SYSROOT_DIR)")
  else()
    pkg_check_modules(XPON_IGMP_MNL QUIET IMPORTED_TARGET GLOBAL libmnl)
    if(NOT XPON_IGMP_MNL_FOUND)
      # A toolchain file may say where its target's libmnl comes from.
      if(NOT XPON_IGMP_LIBMNL_HINT)
        set(XPON_IGMP_LIBMNL_HINT "Debian: libmnl-dev")
      endif()
      set(XPON_IGMP_LIBMNL_MISSING "libmnl is not found for ${CMAKE_SYSTEM_PROCESSOR} (${XPON_IGMP_LIBMNL_HINT})")
    else()
      include(CheckCSourceCompiles)
      set(CMAKE_REQUIRED_LIBRARIES PkgConfig::XPON_IGMP_MNL)
      set(CMAKE_REQUIRED_QUIET ON)
      check_c_source_compiles([[
#include <libmnl/libmnl.h>
int main(void) { return mnl_socket_open(0) != 0; }]] XPON_IGMP_LIBMNL_LINKS)
      unset(CMAKE_REQUIRED_LIBRARIES)
      if(NOT XPON_IGMP_LIBMNL_LINKS)
        set(XPON_IGMP_LIBMNL_MISSING "the libmnl that pkg-config names (${XPON_IGMP_MNL_LINK_LIBRARIES}) \
does not link for ${CMAKE_SYSTEM_PROCESSOR}")
        unset(XPON_IGMP_LIBMNL_LINKS CACHE)
      else()
        add_library(xpon_igmp_libmnl INTERFACE IMPORTED GLOBAL)
        target_link_libraries(xpon_igmp_libmnl INTERFACE PkgConfig::XPON_IGMP_MNL)
      endif()
    endif()
  endif()
endif()
