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
xvfb_pid=""
picker=""
cleanup() {
  [ -n "$picker" ] && kill "$picker" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/pick" >/dev/null
mkdir -p "$work/pick/Games/More" "$work/out"
for i in 1 2 3 4 5 6; do : > "$work/pick/Games/racer$i.sms"; done
: > "$work/pick/Games/More/last.gg"
: > "$work/pick/Games/quote\"d \$name.zip"
# The stand-in keeps its record outside the picker's folder.
cat > "$work/pick/vantelo" <<STANDIN
#!/bin/sh
printf '%s %s' "\$#" "\$1" > "$work/out/record"
STANDIN
chmod 755 "$work/pick/vantelo"

display=120
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -noreset -screen 0 640x480x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null

# Runs the picker under memcheck, sends the keys once its first frame is on
# screen (keys sent before SDL is polling can be lost), and waits, bounded,
# for it to end.
run_window() {
  local name=$1
  shift
  (cd "$work/pick" && SDL_VIDEODRIVER=x11 exec valgrind --tool=memcheck --error-exitcode=99 \
    --track-origins=yes --trace-children=no --leak-check=full --errors-for-leak-kinds=definite \
    --suppressions="$top/tests/sanitizer-suppressions/valgrind.supp" --num-callers=30 \
    --log-file="$work/$name.valgrind" ./cartpick >"$work/$name.out" 2>"$work/$name.err") &
  picker=$!
  local window="" shown=0
  for _ in $(seq 600); do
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
    echo "memcheck: $name: the picker never drew its first frame" >&2
    cat "$work/$name.err" "$work/$name.valgrind" >&2 || true
    return 1
  fi
  xdotool windowfocus --sync "$window"
  local key
  for key in "$@"; do
    xdotool key "$key"
    sleep 0.2
  done
  local status=""
  for _ in $(seq 600); do
    if ! kill -0 "$picker" 2>/dev/null; then
      wait "$picker" && status=0 || status=$?
      break
    fi
    sleep 0.1
  done
  picker=""
  if [ -z "$status" ]; then
    echo "memcheck: $name: the picker did not end" >&2
    return 1
  fi
  if [ "$status" -ne 0 ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$work/$name.valgrind"; then
    echo "memcheck: $name: status $status" >&2
    cat "$work/$name.valgrind" >&2
    return 1
  fi
  echo "memcheck: $name: $(grep -o 'ERROR SUMMARY: .*' "$work/$name.valgrind")"
}

# Into Games, down to its second page and back, F5, out through ".." and in
# again, into More, launch last.gg.
run_window launch Down Return Down Down Down Down Down Down Up Up Up Up Up Up F5 \
  Return Down Return Down Return Down Return
for _ in $(seq 100); do [ -e "$work/out/record" ] && break; sleep 0.05; done
record=$(cat "$work/out/record" 2>/dev/null || true)
if [ "$record" != "1 ./Games/../Games/More/last.gg" ]; then
  echo "memcheck: the stand-in emulator got [$record]" >&2
  exit 1
fi
run_window quit Down Return Down Down Down Down Down F5 Escape
echo "memcheck: no error in any run"
