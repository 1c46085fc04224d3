# SPDX-License-Identifier: MIT
# The bridge's own multicast settings from the model's, through rtnetlink
# (bridge_settings.{h,cpp}): needs libmnl (libmnl.cmake), which big-endian
# MIPS lacks; the target is left out where libmnl is not found.
include(${CMAKE_CURRENT_LIST_DIR}/libmnl.cmake)
if(TARGET xpon_igmp_libmnl)
  add_library(xpon_igmp_bridge_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/bridge_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netlink.cpp)
  set_target_properties(xpon_igmp_bridge_settings PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
  target_compile_options(xpon_igmp_bridge_settings PRIVATE -fno-exceptions -fno-rtti)
  target_include_directories(xpon_igmp_bridge_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(xpon_igmp_bridge_settings PUBLIC igmp_model xpon_igmp_libmnl)
else()
  message(STATUS "xpon_igmp: no bridge settings: ${XPON_IGMP_LIBMNL_MISSING}")
endif()
