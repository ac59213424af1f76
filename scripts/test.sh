#!/usr/bin/env bash
# Every test: installs what it needs, builds, and runs each suite.
# Fails as soon as one suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_TESTS=ON -DCARTPICK_BENCH=ON
cmake --build build -j "$(nproc)"
(cd build && ctest --output-on-failure -j "$(nproc)")

# The same in-process suites, cross-built for 32-bit ARM and run under qemu.
scripts/test-arm.sh
