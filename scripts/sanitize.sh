#!/usr/bin/env bash
# Builds the picker and its in-process suites with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the suites, then runs the installed
# program once in a real X window (its own Xvfb) through a browse and a
# launch. Any sanitizer report - an overflow, undefined behaviour, or a leak
# not in a system library named in tests/sanitizer-suppressions/lsan.supp -
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build-asan
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags -O1" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$(nproc)"

# exitcode: a leak found at exit turns the status into 23 even where the
# test itself passed; children that end with _exit never run the leak check,
# and those that end with exit (the death test, the program started as a
# process) run it and fail the same way.
# Reports go to files: a test that captures standard error while the fault
# happens would otherwise swallow the report along with the output.
reports=$build/sanitizer-reports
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

echo "== in-process suites under ASan/UBSan"
suites=0
(cd "$build" && SDL_VIDEODRIVER=dummy ctest -L unit --output-on-failure -j "$(nproc)") || suites=$?
check_reports "in-process suites"
[ "$suites" -eq 0 ] || { echo "sanitize: a suite failed" >&2; exit 1; }

echo "== the installed program in a real window under ASan/UBSan"
work=$(mktemp -d /tmp/cartpick-asan-XXXXXX)
tag=sanitize
# shellcheck source=scripts/window-run.sh
. scripts/window-run.sh
lay_out_card "$build"
start_xvfb 90
picker_command=(./cartpick)

# Fails on a sanitizer report or a status other than 0.
run_checked() {
  run_in_window "$@"
  check_reports "$1"
  if [ "$status" -ne 0 ]; then
    echo "sanitize: $1: status $status" >&2
    cat "$work/$1.err" >&2
    return 1
  fi
}

# Into Games, down to its second page and back, F5, out through ".." and
# in again, into More, launch last.gg.
run_checked browse 300 Down Return Down Down Down Down Down Up Up Up Up Up F5 \
  Return Down Return Down Return Down Return
expect_launch ./Games/../Games/More/last.gg
run_checked quit 300 Down Escape
echo "sanitize: no sanitizer report"
