# SPDX-License-Identifier: MIT
# xpon_igmp_abi_probe: a copy of the library, from the same sources with the
# same options and link options, whose igmp_ctrl_row has one member more at
# its end, ${probe_member} (and so no size check of the row).  Its soname is
# the library's, so that only the row differs.
set(header_file ${PROJECT_SOURCE_DIR}/include/xpon_igmp.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header_file})
file(READ ${header_file} header)
set(row_end "    uint16_t preview_reset_time;\n};")
string(REPLACE "${row_end}" "    uint16_t preview_reset_time;\n    uint16_t ${probe_member};\n};" probe "${header}")
string(REGEX REPLACE "XPON_IGMP_CHECK_\\(row_size,[^\n]*\n" "" probe_unchecked "${probe}")
if(probe STREQUAL header OR probe_unchecked STREQUAL probe)
  message(FATAL_ERROR "tests/abi: the end of igmp_ctrl_row or its size check is no longer where "
                      "the ABI probe inserts its member; adapt tests/abi/abi_probe.cmake")
endif()
set(probe_header ${CMAKE_CURRENT_BINARY_DIR}/probe_include/xpon_igmp.h)
set(old_probe "")
if(EXISTS ${probe_header})
  file(READ ${probe_header} old_probe)
endif()
if(NOT old_probe STREQUAL probe_unchecked) # rewritten only when it changes
  file(WRITE ${probe_header} "${probe_unchecked}")
endif()

get_target_property(lib_sources xpon_igmp_objects SOURCES)
get_target_property(lib_options xpon_igmp_objects COMPILE_OPTIONS)
get_target_property(lib_link_options xpon_igmp LINK_OPTIONS)
add_library(xpon_igmp_abi_probe SHARED ${lib_sources})
target_include_directories(xpon_igmp_abi_probe BEFORE PRIVATE
  ${CMAKE_CURRENT_BINARY_DIR}/probe_include ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(xpon_igmp_abi_probe PRIVATE xpon_igmp_proto)
target_compile_options(xpon_igmp_abi_probe PRIVATE ${lib_options})
target_link_options(xpon_igmp_abi_probe PRIVATE ${lib_link_options})
set_target_properties(xpon_igmp_abi_probe PROPERTIES
  OUTPUT_NAME xpon_igmp
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probe
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_STANDARD 17
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINKER_LANGUAGE C)
