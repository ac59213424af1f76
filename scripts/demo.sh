#!/usr/bin/env bash
# Shows cartpick at work: installs what it needs, builds, installs into a demo
# folder with a sample card (folders, ROMs, a stand-in emulator) and starts
# the picker there in a window. Without a display it takes a short scripted
# tour under its own Xvfb instead and saves a screenshot of each step.
#
# Usage: scripts/demo.sh [--tour]
#   --tour      take the scripted tour even when there is a display
#   BUILD_DIR   build folder (default build)
#   DEMO_DIR    demo folder (default demo); remade on every run
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
demo=${DEMO_DIR:-demo}
tour=no
case "${1:-}" in
  --tour) tour=yes ;;
  "") ;;
  *) echo "usage: $0 [--tour]" >&2; exit 2 ;;
esac

# Remade from scratch each time, but only ever a folder this script made.
marker=.cartpick-demo
if [ -e "$demo" ] && [ ! -e "$demo/$marker" ]; then
  echo "$demo exists and was not made by $0; set DEMO_DIR to another folder" >&2
  exit 1
fi

scripts/deps.sh run

# The test suites need packages that the run set does not have, so a fresh
# build folder is made without them; an existing one keeps its own choice.
configure=(cmake -S . -B "$build")
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCARTPICK_TESTS=OFF)
"${configure[@]}"
cmake --build "$build" --target cartpick -j "$(nproc)"

rm -rf "$demo"
cmake --install "$build" --prefix "$demo"
touch "$demo/$marker"
demo=$(cd "$demo" && pwd)

bash scripts/demo-tree.sh "$demo"

# ---------------------------------------------------------------------------

say_what_was_started() {
  # The stand-in may still be writing when the picker has already gone.
  for _ in $(seq 50); do
    [ -s "$demo/vantelo.log" ] && break
    sleep 0.1
  done
  if [ -s "$demo/vantelo.log" ]; then
    cat "$demo/vantelo.log"
    return 0
  fi
  echo "(nothing was started)"
  return 1
}

if [ "$tour" = no ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "Starting cartpick in $demo: arrows move, Return opens, F5 reloads the images, Escape quits."
  echo "Its scan trace goes to $demo/cartpick-trace.txt."
  status=0
  (cd "$demo" && SDL_VIDEODRIVER=x11 ./cartpick >cartpick-trace.txt) || status=$?
  say_what_was_started || true
  exit "$status"
fi

# ---------------------------------------------------------------------------
# The scripted tour, on an X server of its own.

xvfb_pid=
picker_pid=
cleanup() {
  if [ -n "$picker_pid" ]; then
    kill "$picker_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

start_xvfb() {
  local n first=$((100 + $$ % 400))
  for n in $(seq "$first" 499) $(seq 100 "$first"); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -noreset -nolisten tcp -screen 0 640x480x24 >"$demo/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break   # the number was taken after all
      sleep 0.05
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  echo "no free X display number for Xvfb" >&2
  return 1
}

step=0
shots=()
shot() {
  sleep 0.3   # the frame after the last key has been presented by then
  step=$((step + 1))
  local file="$demo/tour-$step-$1.png"
  import -window "$window" "$file"
  shots+=("$file  $2")
}
keys() {
  xdotool key --delay 60 "$@"
}

echo "No display: taking the scripted tour under Xvfb."
start_xvfb
(cd "$demo" && exec env SDL_VIDEODRIVER=x11 ./cartpick >cartpick-trace.txt 2>cartpick-errors.txt) &
picker_pid=$!
window=$(timeout 10 xdotool search --sync --onlyvisible --class cartpick | head -n 1)
for _ in $(seq 50); do
  xdotool windowfocus --sync "$window" 2>/dev/null && break
  sleep 0.1
done
xdotool mousemove --window "$window" 160 120

shot start "the card's top folder: \"..\" and Games (the picker's own files are not listed)"
keys Down Return
shot games "Games: folders first, Collection.zip among them"
keys Down Down Down Down
shot page-2 "Down past the bottom row: the second page, with Collection.zip again as a ROM"
keys Up
shot back "Up past the top row: the first page again"
keys Return
shot master-system "Master System: five ROMs, the first page of two"
keys Down Down
shot highlight "Out Run.sms highlighted"
keys Down Down
shot pick "Sonic The Hedgehog.SMS highlighted on the second page"
keys Return

status=0
for _ in $(seq 100); do
  kill -0 "$picker_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$picker_pid" || status=$?
picker_pid=

echo
echo "Screenshots in $demo:"
printf '  %s\n' "${shots[@]#"$demo/"}"
echo "The scan trace is in $demo/cartpick-trace.txt; cartpick exited with status $status."
echo "What the stand-in was given:"
if ! say_what_was_started; then
  echo "The tour did not end with a launch." >&2
  exit 1
fi
expected="vantelo stand-in: would start ./Games/Master System/Sonic The Hedgehog.SMS"
if [ "$status" -ne 0 ] || [ "$(cat "$demo/vantelo.log")" != "$expected" ]; then
  echo "The tour did not end with the launch of Sonic The Hedgehog.SMS." >&2
  exit 1
fi
