#!/usr/bin/env bash
# Cross-builds cartpick and its in-process suites for 32-bit ARM (Debian
# armel, ARMv5TE) and runs them under qemu user emulation on an ARM926 core:
# unsigned char, 32-bit pointers and off_t, another C library build. What the
# suites start as processes (the picker itself, through the same emulator;
# stand-in emulator scripts, natively) runs too.
# Usage: scripts/test-arm.sh   (fails as soon as a build step or a test fails)
set -euo pipefail
cd "$(dirname "$0")/.."

# The cross compiler and qemu are among the test packages; the armel
# libraries go into the sysroot only, through apt's own configuration there.
# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
phase_done "Checking the test packages" scripts/deps.sh test
export CARTPICK_SYSROOT="$PWD/build-armel-sysroot"
# Exit 77 (a package the release lacks) is the sysroot's own one line.
status=0
phase_done "Making the armel sysroot in $CARTPICK_SYSROOT" scripts/make-sysroot.sh "$CARTPICK_SYSROOT" || status=$?
[ "$status" -eq 0 ] || exit "$status"

build_arm() {
  cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
    -DCARTPICK_SYSROOT="$CARTPICK_SYSROOT" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_TESTS=ON &&
    cmake --build build-arm -j "$(nproc)" --target cartpick cartpick_tests cartpick_memory_tests
}
phase_done "Cross-building build-arm" build_arm
# The in-process suites (label unit); the end-to-end suite drives a real
# window with this machine's tools and stays with the native build.
(cd build-arm && SDL_VIDEODRIVER=dummy ctest --output-on-failure -j "$(nproc)" -L unit \
  ${CARTPICK_JUNIT_DIR:+--output-junit "$CARTPICK_JUNIT_DIR/arm.xml" --test-output-size-passed 1048576})
