#!/usr/bin/env bash
# Every test: installs what it needs, builds, and runs each step in turn,
# stopping at the first that fails. Each step begins with a header line; the
# last line counts the steps that passed and failed.
set -uo pipefail
cd "$(dirname "$0")/.."

total=6
passed=0

# A step whose command exits 77 could not get a package it needs from the
# registry; it has said which in one line, and is skipped with that reason.
skipped=0
skipped_steps=()

# STEP NAME COMMAND...: runs the command as the next step, or ends the run.
step() {
  local name=$1 status=0 number=$((passed + skipped + 1))
  shift
  echo "== step $number/$total: $name"
  "$@" || status=$?
  if [ "$status" -eq 77 ]; then
    echo "== step $number/$total skipped: $name (a package it needs cannot be had, above)"
    skipped=$((skipped + 1))
    skipped_steps+=("step $number, $name")
    return 0
  fi
  if [ "$status" -ne 0 ]; then
    echo "== step $number/$total failed: $name"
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

[ "$skipped" -eq 0 ] || printf "skipped: %s\n" "${skipped_steps[@]}"
echo "$passed passed, 0 failed"
