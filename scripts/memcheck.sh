#!/usr/bin/env bash
# Runs the installed program under valgrind's memcheck in a real X window
# (its own Xvfb, through tests/e2e/harness.py) with real key events: moving,
# paging, entering folders, F5, going back up through "..", and a launch
# through the stand-in emulator; then once more, quitting with Escape. Any
# invalid read or write, any use of uninitialised memory, and any leak
# outside the Xlib one named in tests/sanitizer-suppressions/valgrind.supp
# fails the run.
# Usage: scripts/memcheck.sh [--sdl12-compat]
#   --sdl12-compat  the same runs with the installed program loaded against
#                   sdl12-compat (scripts/sdl12-compat.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build-memcheck
case "${1:-}" in
  --sdl12-compat) source scripts/sdl12-compat.sh && use_sdl12_compat ;;
  "") ;;
  *) echo "usage: $0 [--sdl12-compat]" >&2; exit 2 ;;
esac

# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
build_for_memcheck() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$build" -j "$(nproc)"
}
phase_done "Building $build" build_for_memcheck

# Only the valgrind logs live here; the card and the X server are the
# harness's own.
work=$(mktemp -d /tmp/cartpick-memcheck-XXXXXX)
trap 'rm -rf "$work"' EXIT

# tests/e2e/harness.py lays out the card (tests/e2e/cards.py's "browse"),
# starts its own Xvfb and types the keys with the program under valgrind; it
# fails unless the status is 0 and, with --launch, the stand-in got exactly
# that path. Then valgrind's own summary must show no error.
run_checked() {
  local name=$1 status=0
  shift
  local wrapper="valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes"
  wrapper+=" --trace-children=no --leak-check=full --errors-for-leak-kinds=definite"
  wrapper+=" --suppressions=$(printf %q "$top/tests/sanitizer-suppressions/valgrind.supp")"
  wrapper+=" --num-callers=30 --log-file=$(printf %q "$work/$name.valgrind")"
  python3 -B tests/e2e/harness.py run "$build" --tree browse --label "memcheck: $name" \
    --timeout 60 --wrapper "$wrapper" "$@" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$work/$name.valgrind"; then
    echo "memcheck: $name failed" >&2
    cat "$work/$name.valgrind" >&2
    return 1
  fi
  echo "memcheck: $name: $(grep -o 'ERROR SUMMARY: .*' "$work/$name.valgrind")"
}

# Into Games, down to its second page and back, F5, out through ".." and in
# again, into More, launch last.gg.
run_checked launch --launch ./Games/../Games/More/last.gg \
  Down Return Down Down Down Down Down Down Up Up Up Up Up Up F5 \
  Return Down Return Down Return Down Return
run_checked quit Down Return Down Down Down Down Down F5 Escape
echo "memcheck: no error in any run"
