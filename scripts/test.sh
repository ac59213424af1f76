#!/usr/bin/env bash
# Every test: installs what it needs, builds, and runs each suite.
# Fails as soon as one suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_TESTS=ON -DCARTPICK_BENCH=ON
cmake --build build -j "$(nproc)"
(cd build && ctest --output-on-failure -j "$(nproc)")

# The same suites and a real-window run under ASan and UBSan, the fuzzers for
# a bounded time, memcheck in a real window, and static analysis of src/.
scripts/sanitize.sh
scripts/fuzz.sh
scripts/memcheck.sh
scripts/static-analysis.sh

# The same in-process suites, cross-built for 32-bit ARM and run under qemu.
scripts/test-arm.sh
