# Cross-building cartpick for the handheld itself: a static ARMv4T program
# on dietlibc, with the compilers and libraries that scripts/handheld.sh
# makes in CARTPICK_HANDHELD (build-handheld/ by default).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if("${CARTPICK_HANDHELD}" STREQUAL "")
  if(NOT "$ENV{CARTPICK_HANDHELD}" STREQUAL "")
    set(CARTPICK_HANDHELD "$ENV{CARTPICK_HANDHELD}")
  else()
    get_filename_component(CARTPICK_HANDHELD "${CMAKE_CURRENT_LIST_DIR}/../build-handheld" ABSOLUTE)
  endif()
endif()
set(CARTPICK_HANDHELD "${CARTPICK_HANDHELD}" CACHE PATH "Where scripts/handheld.sh built the toolchain")
# CMake reads this file again for its compiler checks, without the cache.
set(ENV{CARTPICK_HANDHELD} "${CARTPICK_HANDHELD}")
if(NOT EXISTS "${CARTPICK_HANDHELD}/bin/c++")
  message(FATAL_ERROR "No handheld toolchain in ${CARTPICK_HANDHELD}: run scripts/handheld.sh")
endif()

set(CMAKE_C_COMPILER "${CARTPICK_HANDHELD}/bin/cc")
set(CMAKE_CXX_COMPILER "${CARTPICK_HANDHELD}/bin/c++")
set(CMAKE_FIND_ROOT_PATH "${CARTPICK_HANDHELD}/sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${CARTPICK_HANDHELD}/sysroot/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
