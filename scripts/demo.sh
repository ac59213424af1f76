#!/usr/bin/env bash
# Shows cartpick at work: installs what it needs, builds, installs into a demo
# folder with a sample card (folders, ROMs, a stand-in emulator) and starts
# the picker there in a window. Without a display it takes a short scripted
# tour under its own Xvfb instead (through tests/e2e/harness.py) and saves a
# screenshot of each step.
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

rm -rf "$demo"
mkdir -p "$demo"
touch "$demo/$marker"
demo=$(cd "$demo" && pwd)

# apt's and CMake's output goes to a log; the terminal gets one line a phase,
# and a failing phase's output in full.
CARTPICK_SETUP_LOG="$demo/setup.log"
: > "$CARTPICK_SETUP_LOG"
log=$CARTPICK_SETUP_LOG
# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
# shellcheck source=SCRIPTDIR/as-root.sh
source scripts/as-root.sh

# sudo's prompt on a line of its own, before the phase's line begins.
missing=$(scripts/deps.sh run --missing)
[ -z "$missing" ] || ask_for_root "Installing $(wc -w <<< "$missing") packages needs root"
phase "Installing the packages it needs" scripts/deps.sh run
# apt says how many it installed; nothing when all were there.
installed=$(grep -Eo '[0-9]+ newly installed' "$log" | tail -n 1 | cut -d' ' -f1 || true)
echo "${installed:-0} installed (log: $log)"

# A fresh build folder builds the program alone, with the run packages; an
# existing one (the test command's, say) keeps its own options.
build_cartpick() {
  cmake -S . -B "$build" && cmake --build "$build" --target cartpick -j "$(nproc)"
}
phase_done "Building cartpick in $build" build_cartpick

# Lays out the card (the install, the stand-in emulator, which here only says
# what it would start, and tests/e2e/cards.py's "demo" tree) and, for the
# tour, runs the picker on its own Xvfb.
harness=(python3 -B tests/e2e/harness.py)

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
  "${harness[@]}" card "$build" "$demo" --tree demo
  echo "Starting cartpick in $demo: arrows move, Return opens, F5 reloads the images, Escape quits."
  echo "Its scan trace goes to $demo/cartpick-trace.txt."
  status=0
  (cd "$demo" && SDL_VIDEODRIVER=x11 ./cartpick >cartpick-trace.txt) || status=$?
  say_what_was_started || true
  exit "$status"
fi

# ---------------------------------------------------------------------------
# The scripted tour: a screenshot after each step, then the launch.

if [ "$tour" = yes ]; then
  echo "Taking the scripted tour under Xvfb."
else
  echo "No display: taking the scripted tour under Xvfb."
fi
status=0
"${harness[@]}" run "$build" --tree demo --say --card "$demo" --shots "$demo" --label tour \
  shot:start:"the card's top folder: \"..\" and Games (the picker's own files are not listed)" \
  Down Return \
  shot:games:"Games: folders first, Collection.zip among them" \
  Down Down Down Down \
  shot:page-2:"Down past the bottom row: the second page, with Collection.zip again as a ROM" \
  Up \
  shot:back:"Up past the top row: the first page again" \
  Return \
  shot:master-system:"Master System: five ROMs, the first page of two" \
  Down Down \
  shot:highlight:"Out Run.sms highlighted" \
  Down Down \
  shot:pick:"Sonic The Hedgehog.SMS highlighted on the second page" \
  Return || status=$?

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
