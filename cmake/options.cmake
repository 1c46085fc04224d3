# SPDX-License-Identifier: MIT
# Options of the project's parts, and what happens when a part lacks
# something it needs.

# An option that remembers whether the caller chose it: xpon_igmp_option(NAME
# DOC DEFAULT).  NAME_EXPLICIT is true when NAME was given (-DNAME=...) or
# differs from the default recorded at the first configure.
macro(xpon_igmp_option name doc default)
  if(DEFINED CACHE{${name}} AND NOT "$CACHE{${name}}" STREQUAL "$CACHE{_XPON_IGMP_DEFAULT_${name}}")
    set(${name}_EXPLICIT TRUE)
  elseif(DEFINED CACHE{${name}} AND NOT DEFINED CACHE{_XPON_IGMP_DEFAULT_${name}})
    set(${name}_EXPLICIT TRUE)
  else()
    set(${name}_EXPLICIT FALSE)
  endif()
  option(${name} "${doc}" ${default})
  if(NOT ${name}_EXPLICIT)
    set(_XPON_IGMP_DEFAULT_${name} "${${name}}" CACHE INTERNAL "")
  endif()
endmacro()

# A part cannot be built: off with a message while it is at its default, a
# configure error when the caller asked for it.  The cached choice is kept,
# so that the part comes back once what it needs is there.
macro(xpon_igmp_unavailable name reason)
  if(${name}_EXPLICIT)
    message(FATAL_ERROR "${name} is ON, but ${reason}")
  endif()
  message(STATUS "${name} turned off: ${reason}")
  set(${name} OFF)
endmacro()

# A header-only dependency found with find_package, as an INTERFACE target
# that carries its headers alone: xpon_igmp_header_only(TARGET PACKAGE
# IMPORTED_TARGET SUBDIR...).  Header-only packages may come from the build
# machine in a cross build (Debian installs them for every architecture);
# their include folder is then the build machine's /usr/include, which a
# cross compiler must not see whole, so the target points at a folder that
# holds links to the package's own subfolders and nothing else.  Sets
# TARGET_FOUND.
function(xpon_igmp_header_only target package imported)
  if(TARGET ${target})
    set(${target}_FOUND TRUE PARENT_SCOPE)
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  endif()
  find_package(${package} CONFIG QUIET)
  if(NOT ${package}_FOUND OR NOT TARGET ${imported})
    set(${target}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  add_library(${target} INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    get_target_property(dirs ${imported} INTERFACE_INCLUDE_DIRECTORIES)
    set(own ${CMAKE_BINARY_DIR}/header-only/${package})
    file(MAKE_DIRECTORY ${own})
    foreach(sub ${ARGN})
      foreach(dir ${dirs})
        if(EXISTS ${dir}/${sub} AND NOT EXISTS ${own}/${sub})
          file(CREATE_LINK ${dir}/${sub} ${own}/${sub} SYMBOLIC)
        endif()
      endforeach()
    endforeach()
    target_include_directories(${target} SYSTEM INTERFACE ${own})
  else()
    target_link_libraries(${target} INTERFACE ${imported})
  endif()
  set(${target}_FOUND TRUE PARENT_SCOPE)
endfunction()
