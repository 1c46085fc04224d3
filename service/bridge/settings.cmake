# SPDX-License-Identifier: MIT
# The bridge's own multicast settings from the model's, through rtnetlink
# (bridge_settings.{h,cpp}): needs libmnl, which big-endian MIPS lacks; the
# target is left out where libmnl is not found.
find_path(XPON_IGMP_LIBMNL_INCLUDE libmnl/libmnl.h)
find_library(XPON_IGMP_LIBMNL mnl)
if(XPON_IGMP_LIBMNL_INCLUDE AND XPON_IGMP_LIBMNL)
  add_library(xpon_igmp_bridge_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/bridge_settings.cpp)
  set_target_properties(xpon_igmp_bridge_settings PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
  target_compile_options(xpon_igmp_bridge_settings PRIVATE -fno-exceptions -fno-rtti)
  target_include_directories(xpon_igmp_bridge_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_include_directories(xpon_igmp_bridge_settings SYSTEM PRIVATE ${XPON_IGMP_LIBMNL_INCLUDE})
  target_link_libraries(xpon_igmp_bridge_settings PUBLIC igmp_model ${XPON_IGMP_LIBMNL})
else()
  message(STATUS "libmnl not found: no bridge settings (Debian: libmnl-dev)")
endif()
