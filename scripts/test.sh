#!/usr/bin/env bash
# Every test: installs what it needs, builds, and runs each step in turn,
# stopping at the first that fails. Each step begins with a header line; the
# last line counts the steps that passed and failed.
set -uo pipefail
cd "$(dirname "$0")/.."

total=6
passed=0

# STEP NAME COMMAND...: runs the command as the next step, or ends the run.
step() {
  local name=$1
  shift
  echo "== step $((passed + 1))/$total: $name"
  if ! "$@"; then
    echo "== step $((passed + 1))/$total failed: $name"
    echo "$passed passed, 1 failed"
    exit 1
  fi
  passed=$((passed + 1))
}

# The in-process suites and the real-window suite, on the native build.
suites() {
  scripts/deps.sh test &&
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_TESTS=ON -DCARTPICK_BENCH=ON &&
    cmake --build build -j "$(nproc)" &&
    (cd build && ctest --output-on-failure -j "$(nproc)")
}

step "build and suites (unit and end-to-end)" suites
# The same suites and a real-window run under ASan and UBSan.
step "sanitizers" scripts/sanitize.sh
# The fuzzers, for a bounded time.
step "fuzzing" scripts/fuzz.sh
# The installed program under valgrind in a real window.
step "memcheck" scripts/memcheck.sh
step "static analysis" scripts/static-analysis.sh
# The in-process suites cross-built for 32-bit ARM and run under qemu.
step "ARM" scripts/test-arm.sh

echo "$passed passed, 0 failed"
