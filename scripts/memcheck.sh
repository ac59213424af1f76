#!/usr/bin/env bash
# Runs the installed program under valgrind's memcheck in a real X window
# (its own Xvfb) with real key events: moving, paging, entering folders, F5,
# going back up through "..", and a launch through a stand-in emulator; then
# once more, quitting with Escape. Any invalid read or write, any use of
# uninitialised memory, and any leak outside the Xlib one named in
# tests/sanitizer-suppressions/valgrind.supp fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build-memcheck

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d /tmp/cartpick-memcheck-XXXXXX)
tag=memcheck
# shellcheck source=scripts/window-run.sh
. scripts/window-run.sh
lay_out_card "$build"
start_xvfb 120

# Fails on a valgrind error or a status other than 0.
run_checked() {
  local name=$1
  picker_command=(valgrind --tool=memcheck --error-exitcode=99 \
    --track-origins=yes --trace-children=no --leak-check=full --errors-for-leak-kinds=definite \
    --suppressions="$top/tests/sanitizer-suppressions/valgrind.supp" --num-callers=30 \
    --log-file="$work/$name.valgrind" ./cartpick)
  run_in_window "$@"
  if [ "$status" -ne 0 ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$work/$name.valgrind"; then
    echo "memcheck: $name: status $status" >&2
    cat "$work/$name.valgrind" >&2
    return 1
  fi
  echo "memcheck: $name: $(grep -o 'ERROR SUMMARY: .*' "$work/$name.valgrind")"
}

# Into Games, down to its second page and back, F5, out through ".." and in
# again, into More, launch last.gg.
run_checked launch 600 Down Return Down Down Down Down Down Down Up Up Up Up Up Up F5 \
  Return Down Return Down Return Down Return
expect_launch ./Games/../Games/More/last.gg
run_checked quit 600 Down Return Down Down Down Down Down F5 Escape
echo "memcheck: no error in any run"
