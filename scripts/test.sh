#!/usr/bin/env bash
# Every test: says what it will do and what that costs here, asks for root
# once (the console step makes its guest's root with debootstrap), installs
# what it needs, builds, and runs each step in turn, stopping at the first
# that fails. Each step begins with a header line; the run ends with the
# skipped steps and tests, each with its reason, and, last, a line counting
# the steps that passed, failed and were skipped.
#
# Usage: scripts/test.sh
#   CARTPICK_STEPS  only these steps, by name (or its beginning), separated
#                   by commas: CARTPICK_STEPS="static analysis,console"
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/sdl12-compat.sh
source scripts/as-root.sh
source scripts/cost.sh
# apt's and the builds' output, for this run and every step's: one line a
# phase here, a failing phase's output in full.
export CARTPICK_SETUP_LOG="$PWD/build/setup.log"
mkdir -p build
: > "$CARTPICK_SETUP_LOG"
# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh

# Each step that runs tests leaves ctest's JUnit files in a folder of its own
# here (CARTPICK_JUNIT_DIR), for the list of skipped tests.
results=$(mktemp -d /tmp/cartpick-results-XXXXXX)
# The credential kept for the run ends with it, however it ends.
trap 'end_root; rm -rf "$results"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

IFS=, read -r -a chosen <<< "${CARTPICK_STEPS:-}"
names=() commands=() known=()
# NAME COMMAND: adds a step to the list (where CARTPICK_STEPS chose it).
add() {
  known+=("$1")
  if [ ${#chosen[@]} -gt 0 ]; then
    local name
    for name in "${chosen[@]}"; do
      [[ "$1" == "$name"* ]] && break
    done
    [[ "$1" == "$name"* ]] || return 0
  fi
  names+=("$1")
  commands+=("$2")
}
# Whether a step of that name is in the run.
in_run() {
  [[ " ${names[*]} " == *" $1"* ]]
}

passed=0
# Steps begun: none when the set-up failed.
begun=0
# A step whose command exits 77 is skipped: the registry cannot give what
# it needs, or a step it builds on was skipped. It has said why in one line,
# left in CARTPICK_SKIP_REASON's file, and is skipped with that reason.
skipped_steps=()

# Ends the run: the skipped steps and tests, then the count of steps. After
# a failed set-up no test has run, and the list's own tool may be among
# what could not be installed: the count alone follows the set-up's
# message, the set-up counting as the one that failed.
finish() {
  [ ${#skipped_steps[@]} -eq 0 ] || printf "skipped: %s\n" "${skipped_steps[@]}"
  if [ "$begun" -gt 0 ]; then
    python3 -B scripts/skipped.py "$results" || echo "(the skipped tests could not be listed)"
  fi
  local count="steps: $passed passed, $1 failed"
  [ ${#skipped_steps[@]} -eq 0 ] || count+=", ${#skipped_steps[@]} skipped"
  echo "$count"
  exit "$1"
}

# The in-process suites and the real-window suite, on the native build;
# where that build's SDL is sdl12-compat, also one browse and launch through
# its GL path (the suite itself runs on its software path, see below).
build_suites() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_TESTS=ON -DCARTPICK_BENCH=ON &&
    cmake --build build -j "$(nproc)"
}
suites() {
  phase_done "Building build/" build_suites &&
    (cd build && ctest --output-on-failure -j "$(nproc)" \
      --output-junit "$CARTPICK_JUNIT_DIR/suites.xml" --test-output-size-passed 1048576) &&
    { [ "$classic" = yes ] || (use_gl_path && through_gl); }
}

# One browse and launch in a real window through sdl12-compat's GL path.
through_gl() {
  python3 -B tests/e2e/harness.py run build --tree browse --label "sdl12-compat through GL" \
    --timeout 30 --launch ./Games/More/last.gg Down Return Down Return Down Return
}

# The real-window suite and the sanitizer and memcheck window runs again,
# with the suites step's build loaded against the sdl12-compat run-time library
# installed beside classic SDL. Every run checks from the picker's memory map
# that it got sdl12-compat, and which path: the suite and the sanitizer and
# memcheck runs go through its software path, one browse and launch through
# GL, what users get by default.
on_sdl12_compat() {
  (use_sdl12_compat &&
    cd build && ctest -L e2e --output-on-failure -j "$(nproc)" \
      --output-junit "$CARTPICK_JUNIT_DIR/e2e.xml" --test-output-size-passed 1048576) &&
    (use_sdl12_compat gl && through_gl) &&
    scripts/sanitize.sh --sdl12-compat &&
    scripts/memcheck.sh --sdl12-compat
}

add "build and suites (unit and end-to-end)" suites
# The same suites and a real-window run under ASan and UBSan.
add "sanitizers" scripts/sanitize.sh
# The fuzzers, for a bounded time.
add "fuzzing" scripts/fuzz.sh
# The installed program under valgrind in a real window.
add "memcheck" scripts/memcheck.sh
add "static analysis" scripts/static-analysis.sh
# The in-process suites cross-built for 32-bit ARM and run under qemu.
add "ARM" scripts/test-arm.sh
# The handheld's own static ARMv4T program and its card folder, checked and
# run under qemu on an ARMv4T core (skipped where the release has no SDL 1.2
# source).
add "handheld card folder" scripts/handheld.sh
# That program on an emulated ARM machine's framebuffer, from a FAT card,
# against the window (skipped with the card folder, which it runs).
arm_guest() {
  local card
  for card in "${skipped_steps[@]}"; do
    [[ "$card" == *", handheld card folder:"* ]] || continue
    echo "ARM guest: it runs the card folder of ${card%%:*}, which was skipped (above)"
    skip_reason "it runs the card folder of ${card%%:*}, which was skipped"
    return 77
  done
  tests/e2e/console/arm-guest.sh
}
add "ARM guest" arm_guest

# Which SDL 1.2 the machine builds with decides the list: where it is
# sdl12-compat, the suites step already runs on it. Before the set-up has
# installed it, the registry's libsdl1.2-dev says which it will be.
will_build_on_classic_sdl() {
  if pkg-config --exists sdl 2> /dev/null; then
    builds_on_classic_sdl
  else
    apt-cache policy libsdl1.2-dev 2> /dev/null | grep -q '^  Candidate: 1\.2\.15'
  fi
}
classic=no
if will_build_on_classic_sdl; then
  classic=yes
  add "sdl12-compat (end-to-end, sanitizers, memcheck)" on_sdl12_compat
else
  # Every real-window run goes through sdl12-compat's software path, as
  # the sdl12-compat step does where classic SDL is the build's: through GL, Mesa's
  # software renderer makes the address-space rows die inside it, leaves
  # leaks the sanitizers cannot name and is too slow under memcheck.
  use_software_path
fi
# The installed picker on a console (classic SDL's framebuffer, or the
# release's sdl12-compat on KMSDRM), the kernel's vfat and a kernel pad, in a
# virtual machine made of the release's own packages.
add "console" scripts/console.sh

if [ ${#names[@]} -eq 0 ]; then
  echo "CARTPICK_STEPS names no step; the steps are: $(IFS=,; echo "${known[*]}")" >&2
  exit 2
fi
total=${#names[@]}
list=$(printf ', %s' "${names[@]}")
steps=steps
[ "$total" -ne 1 ] || steps=step
echo "== what it does: installs the packages it lacks, then runs $total $steps in turn, stopping at the first that fails: ${list#, }"
say_cost

# Root, asked for once before anything else: apt's installs, and the
# console step's debootstrap a quarter of an hour in, when nobody may be
# watching. The credential is kept until the run ends.
needs_root=""
[ -z "$(scripts/deps.sh test --missing 2> /dev/null)" ] || needs_root="installing the packages it lacks"
! in_run console || needs_root+="${needs_root:+ and }the console step (its guest's root, with debootstrap)"
if [ -n "$needs_root" ]; then
  if ! ask_for_root "The run needs root for $needs_root"; then
    echo "== set-up failed: no root"
    # Where packages are missing, the one apt-get command to run as root.
    scripts/deps.sh test || true
    in_run console && echo "(the console step needs root; CARTPICK_STEPS can leave it out: the steps are $(IFS=,; echo "${names[*]}"))" >&2
    finish 1
  fi
  ! in_run console || keep_root
fi

echo "== set-up (apt's and every build's output: $CARTPICK_SETUP_LOG)"
phase "Installing the packages the tests need" scripts/deps.sh test || { echo "== set-up failed"; finish 1; }
# apt says how many it installed; nothing when all were there.
installed=$(grep -Eo '[0-9]+ newly installed' "$CARTPICK_SETUP_LOG" | tail -n 1 | cut -d' ' -f1 || true)
echo "${installed:-0} installed"
built_classic=no
! builds_on_classic_sdl || built_classic=yes
if [ "$built_classic" != "$classic" ]; then
  echo "== set-up failed: the build's SDL 1.2 is not the one the registry named before the set-up, so the steps listed above are not this machine's; run the test command again, which now knows them"
  finish 1
fi

for i in "${!names[@]}"; do
  header="step $((i + 1))/$total: ${names[i]}"
  echo "== $header"
  begun=$((begun + 1))
  export CARTPICK_JUNIT_DIR="$results/step-$((i + 1))"
  export CARTPICK_SKIP_REASON="$CARTPICK_JUNIT_DIR/skip-reason"
  export CARTPICK_STEP="$header"
  mkdir -p "$CARTPICK_JUNIT_DIR"
  echo "step $((i + 1)) ${names[i]}" > "$CARTPICK_JUNIT_DIR/name"
  status=0
  ${commands[i]} || status=$?
  if [ "$status" -eq 77 ]; then
    reason=$(cat "$CARTPICK_SKIP_REASON" 2> /dev/null || true)
    echo "== step $((i + 1))/$total skipped: ${names[i]}: ${reason:-its reason is above}"
    skipped_steps+=("step $((i + 1))/$total, ${names[i]}: ${reason:-its reason is above}")
    continue
  fi
  if [ "$status" -ne 0 ]; then
    echo "== step $((i + 1))/$total failed: ${names[i]}"
    finish 1
  fi
  passed=$((passed + 1))
done
finish 0
