#!/usr/bin/env bash
# Builds the picker and its in-process suites with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the suites, then runs the installed
# program in a real X window (its own Xvfb, through tests/e2e/harness.py)
# through a browse and a launch, and once more through a quit. Any sanitizer
# report - an overflow, undefined behaviour, or a leak not in a system
# library named in tests/sanitizer-suppressions/lsan.supp - fails the run.
# Usage: scripts/sanitize.sh [--sdl12-compat]
#   --sdl12-compat  only the real-window runs, with the installed program
#                   loaded against sdl12-compat (scripts/sdl12-compat.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
compat=no
case "${1:-}" in
  --sdl12-compat) compat=yes ;;
  "") ;;
  *) echo "usage: $0 [--sdl12-compat]" >&2; exit 2 ;;
esac
build=$top/build-asan
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"

# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
build_sanitized() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCARTPICK_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$flags -O1" -DCMAKE_EXE_LINKER_FLAGS="$flags" &&
    cmake --build "$build" -j "$(nproc)"
}
phase_done "Building $build with ASan and UBSan" build_sanitized

# exitcode: a leak found at exit turns the status into 23 even where the
# test itself passed; children that end with _exit never run the leak check,
# and those that end with exit (the death test, the program started as a
# process) run it and fail the same way.
# Reports go to files: a test that captures standard error while the fault
# happens would otherwise swallow the report along with the output.
reports=$build/sanitizer-reports
[ "$compat" = no ] || reports+=-sdl12-compat
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=23:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$top/tests/sanitizer-suppressions/lsan.supp:print_suppressions=0"

# Fails when anything was reported, showing every report.
check_reports() {
  local found
  found=$(find "$reports" -type f | sort)
  [ -z "$found" ] && return 0
  local f
  for f in $found; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  echo "sanitize: $1: the sanitizers reported the faults above" >&2
  return 1
}

if [ "$compat" = no ]; then
  echo "== in-process suites under ASan/UBSan"
  suites=0
  # CARTPICK_JUNIT_DIR (set by scripts/test.sh): where each test's result
  # goes, for the list of skipped tests.
  (cd "$build" && SDL_VIDEODRIVER=dummy ctest -L unit --output-on-failure -j "$(nproc)" \
    ${CARTPICK_JUNIT_DIR:+--output-junit "$CARTPICK_JUNIT_DIR/sanitizers.xml" --test-output-size-passed 1048576}) ||
    suites=$?
  check_reports "in-process suites"
  [ "$suites" -eq 0 ] || { echo "sanitize: a suite failed" >&2; exit 1; }
  echo "== the installed program in a real window under ASan/UBSan"
else
  source scripts/sdl12-compat.sh
  use_sdl12_compat
  echo "== the installed program in a real window on sdl12-compat under ASan/UBSan"
fi

# tests/e2e/harness.py lays out the card (tests/e2e/cards.py's "browse"),
# starts its own Xvfb and types the keys; it fails unless the status is 0
# and, with --launch, the stand-in got exactly that path. The reports are
# checked either way.
run_checked() {
  local name=$1 status=0
  shift
  python3 -B tests/e2e/harness.py run "$build" --tree browse --label "sanitize: $name" \
    --timeout 30 "$@" || status=$?
  check_reports "$name"
  [ "$status" -eq 0 ] || { echo "sanitize: $name failed" >&2; return 1; }
}

# Into Games, down to its second page and back, F5, out through ".." and
# in again, into More, launch last.gg.
run_checked browse --launch ./Games/../Games/More/last.gg \
  Down Return Down Down Down Down Down Up Up Up Up Up F5 \
  Return Down Return Down Return Down Return
run_checked quit Down Escape
echo "sanitize: no sanitizer report"
