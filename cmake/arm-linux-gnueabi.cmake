# Cross-building cartpick for 32-bit ARM Linux.
#
# As written it builds for Debian's armel port (ARM EABI, ARMv5TE, soft float)
# with Debian's cross compiler (g++-arm-linux-gnueabi) against a sysroot that
# scripts/make-sysroot.sh fills with Debian's armel SDL 1.2, SDL_image,
# SDL_ttf and GoogleTest, and runs the test binaries under qemu user
# emulation on an ARM926 (ARMv5TE) core:
#
#   scripts/make-sysroot.sh
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DCARTPICK_TESTS=ON
#   cmake --build build-arm && (cd build-arm && ctest)
#
# For the handheld itself, copy this file and change only two things: the
# compiler names (CARTPICK_CROSS_PREFIX:
# whatever the handheld's toolchain calls its gcc and g++, plus its CPU
# flags, e.g. -DCMAKE_CXX_FLAGS="-march=armv4t -mtune=arm920t") and the
# sysroot (CARTPICK_SYSROOT: the folder holding that toolchain's SDL 1.2,
# SDL_image and SDL_ttf, with their .pc files under
# usr/lib/<triplet>/pkgconfig or usr/lib/pkgconfig). Its tests stay off
# unless the sysroot has GoogleTest and an emulator can run its binaries
# (-DCARTPICK_TESTS=ON, as scripts/test-arm.sh does for armel).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# Each setting is read from the cache (-D), else the environment, else its
# default, and is handed on through the environment: CMake reads this file
# again for its own compiler checks, without the cache.
macro(cartpick_setting name type default help)
  if("${${name}}" STREQUAL "")
    if(NOT "$ENV{${name}}" STREQUAL "")
      set(${name} "$ENV{${name}}")
    else()
      set(${name} "${default}")
    endif()
  endif()
  set(${name} "${${name}}" CACHE ${type} "${help}")
  set(ENV{${name}} "${${name}}")
endmacro()

cartpick_setting(CARTPICK_CROSS_PREFIX STRING arm-linux-gnueabi-
  "Prefix of the cross compiler's gcc and g++ (a folder may lead it)")
# Debian's multiarch folder name; the sysroot's libraries and .pc files sit
# under usr/lib/<this>. A toolchain without multiarch folders leaves it as
# it is: lib and usr/lib are searched as well.
cartpick_setting(CARTPICK_TRIPLET STRING arm-linux-gnueabi "Multiarch folder name in the sysroot")
get_filename_component(_cartpick_default_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build-armel-sysroot" ABSOLUTE)
cartpick_setting(CARTPICK_SYSROOT PATH "${_cartpick_default_sysroot}"
  "Folder holding the target's SDL libraries and headers")
if(NOT EXISTS "${CARTPICK_SYSROOT}/usr")
  message(FATAL_ERROR "No sysroot at ${CARTPICK_SYSROOT}: run scripts/make-sysroot.sh, "
                      "or set CARTPICK_SYSROOT to the folder with the target's SDL")
endif()

set(CMAKE_C_COMPILER ${CARTPICK_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CARTPICK_CROSS_PREFIX}g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CARTPICK_TRIPLET})

# Debian's cross compiler brings its own C library and headers (in
# /usr/arm-linux-gnueabi), so it gets no --sysroot: the sysroot only adds
# the SDL stack. Its libraries pull in others (libpng, freetype, X11, ...)
# that the linker has to find to check them, but that the program does not
# link itself. A cross linker ignores the run paths inside those libraries,
# so the folder that Debian's libpulse names in its own is listed too.
set(_cartpick_libdirs
  "${CARTPICK_SYSROOT}/usr/lib/${CARTPICK_TRIPLET}" "${CARTPICK_SYSROOT}/lib/${CARTPICK_TRIPLET}"
  "${CARTPICK_SYSROOT}/usr/lib/${CARTPICK_TRIPLET}/pulseaudio"
  "${CARTPICK_SYSROOT}/usr/lib" "${CARTPICK_SYSROOT}/lib")
set(_cartpick_link "")
foreach(dir IN LISTS _cartpick_libdirs)
  if(EXISTS "${dir}")
    string(APPEND _cartpick_link " -L${dir} -Wl,-rpath-link,${dir}")
  endif()
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_cartpick_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_cartpick_link}")

# Libraries, headers and CMake packages (GoogleTest) come from the sysroot;
# programs (pkg-config, python3) and data files named with
# NO_CMAKE_FIND_ROOT_PATH come from this machine.
set(CMAKE_FIND_ROOT_PATH "${CARTPICK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and puts the sysroot in front
# of the folders they name.
set(ENV{PKG_CONFIG_LIBDIR}
    "${CARTPICK_SYSROOT}/usr/lib/${CARTPICK_TRIPLET}/pkgconfig:${CARTPICK_SYSROOT}/usr/lib/pkgconfig:${CARTPICK_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CARTPICK_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# ctest, and gtest_discover_tests when it lists the tests, run the ARM test
# binaries through qemu. -cpu arm926 keeps to the ARMv5TE instruction set
# that armel promises; qemu's default core would also run ARMv7 code and
# hide a build for the wrong CPU. -L makes the sysroot the guest's /, for its
# dynamic loader and libraries; what the guest execs (a shell script) runs on
# this machine's kernel, natively.
find_program(CARTPICK_QEMU qemu-arm-static qemu-arm NO_CMAKE_FIND_ROOT_PATH)
if(CARTPICK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CARTPICK_QEMU};-cpu;arm926;-L;${CARTPICK_SYSROOT}")
endif()
