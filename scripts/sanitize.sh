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
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/pick" >/dev/null
mkdir -p "$work/pick/Games/More" "$work/out"
for i in 1 2 3 4 5 6; do : > "$work/pick/Games/racer$i.sms"; done
: > "$work/pick/Games/More/last.gg"
cat > "$work/pick/vantelo" <<STANDIN
#!/bin/sh
printf '%s %s' "\$#" "\$1" > "$work/out/record"
STANDIN
chmod 755 "$work/pick/vantelo"

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -noreset -screen 0 640x480x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null

# Runs the picker in its folder, sends the keys once its first frame is on
# screen (keys sent before SDL is polling can be lost), and waits (bounded)
# for it to end. Fails on a sanitizer report or status.
run_window() {
  local name=$1
  shift
  (cd "$work/pick" && SDL_VIDEODRIVER=x11 exec ./cartpick >"$work/$name.out" 2>"$work/$name.err") &
  local picker=$!
  local window="" shown=0
  for _ in $(seq 300); do
    if [ -z "$window" ]; then
      window=$(xdotool search --onlyvisible --pid "$picker" 2>/dev/null | head -n 1) || true
    fi
    if [ -n "$window" ]; then
      shown=$(import -window "$window" -format '%[fx:mean>0.05]' info: 2>/dev/null || echo 0)
      [ "$shown" = 1 ] && break
    fi
    kill -0 "$picker" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$shown" != 1 ]; then
    kill "$picker" 2>/dev/null || true
    echo "sanitize: $name: the picker never drew its first frame" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
  xdotool windowfocus --sync "$window"
  local key
  for key in "$@"; do
    xdotool key "$key"
    sleep 0.15
  done
  local status=""
  for _ in $(seq 200); do
    if ! kill -0 "$picker" 2>/dev/null; then
      wait "$picker" && status=0 || status=$?
      break
    fi
    sleep 0.05
  done
  if [ -z "$status" ]; then
    kill "$picker" 2>/dev/null || true
    echo "sanitize: $name: the picker did not end" >&2
    return 1
  fi
  check_reports "$name"
  if [ "$status" -ne 0 ]; then
    echo "sanitize: $name: status $status" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
}

# Into Games, down to its second page and back, F5, out through ".." and
# in again, into More, launch last.gg.
run_window browse Down Return Down Down Down Down Down Up Up Up Up Up F5 \
  Return Down Return Down Return Down Return
for _ in $(seq 100); do [ -e "$work/out/record" ] && break; sleep 0.05; done
record=$(cat "$work/out/record" 2>/dev/null || true)
if [ "$record" != "1 ./Games/../Games/More/last.gg" ]; then
  echo "sanitize: the stand-in emulator got [$record]" >&2
  exit 1
fi
run_window quit Down Escape
echo "sanitize: no sanitizer report"
