#!/usr/bin/env bash
# Counts the picker's work in ARM instructions: cross-builds the counting
# program for armel, runs it under qemu (-cpu arm926) with a plugin of our
# own (bench/qemu_count.c) that counts instructions, the ARM9TDMI's costly
# instruction kinds and the ARM920T's cache misses between two marker
# calls, counts the same stretches on x86 with callgrind, and prints the
# table of both with a cycle model of the 200 MHz ARM920T; counts the
# handheld's own static binary (scripts/handheld.sh) beside the armel build
# the same way, on an ARMv4T core (-cpu ti925t). Every figure is counted
# twice and must come out the same. The tables go into docs/performance.md
# between their markers (bench/arm_report.py).
#
# Usage: scripts/bench-arm.sh   (or scripts/bench.sh --arm; Debian 12 only;
#        about two minutes, a little more from a fresh clone)
#
# qemu with plugin support is Debian 12's dynamic qemu-user (Debian 13's is
# static, without -plugin); it and the two libraries it needs are unpacked
# with dpkg-deb -x into build-bench-arm/qemu/, and the plugin is built from
# the plugin header of Debian's qemu source, all fetched by an apt of our
# own in build-bench-arm/.apt/ (scripts/private-apt.sh: own configuration,
# lists, status and deb-src entries): this machine's apt configuration is
# never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

. /etc/os-release
if [ "${VERSION_CODENAME:-}" != bookworm ]; then
  echo "bench-arm.sh runs on Debian 12 (bookworm) only: its qemu-user is the one with plugin support (this is ${PRETTY_NAME:-unknown})" >&2
  exit 1
fi

quietly() {  # shows a command's output only when it fails
  local log
  log="$(mktemp)"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; return 1; }
  rm -f "$log"
}

# The cross compiler, qemu's static build (for the sysroot's tests),
# valgrind, python3: the test packages. glib's headers build the plugin.
scripts/deps.sh test >&2
if ! dpkg-query -W -f='${Status}' libglib2.0-dev 2>/dev/null | grep -q 'ok installed'; then
  as_root=()
  [ "$(id -u)" = 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends libglib2.0-dev >&2
fi
export CARTPICK_SYSROOT="$PWD/build-armel-sysroot"
scripts/make-sysroot.sh "$CARTPICK_SYSROOT" >&2

out="$PWD/build-bench-arm"
host_arch="$(dpkg --print-architecture)"
apt="$out/.apt"
mkdir -p "$apt/src"
# This machine's architecture and Debian sources, each with a deb-src twin
# for apt-get source.
# shellcheck source=SCRIPTDIR/private-apt.sh
. scripts/private-apt.sh
private_apt "$apt" "$host_arch" "$apt/debs" deb-src

# qemu-user and what it loads beyond a Debian 12 base: capstone and liburing.
qemu="$out/qemu"
fetch() {
  (cd "$apt/debs" && apt-get -qq download qemu-user libcapstone4 liburing2) &&
  (cd "$apt/src" && rm -f qemu_* && apt-get -qq source --download-only qemu-user)
}
if [ ! -x "$qemu/usr/bin/qemu-arm" ] || [ ! -f "$apt/src/include/qemu/qemu-plugin.h" ]; then
  # Lists kept from long ago may name versions the archive no longer has.
  if ! { apt-cache show qemu-user > /dev/null 2>&1 && apt-cache showsrc qemu > /dev/null 2>&1 && fetch; }; then
    apt-get -q update >&2 || echo "apt-get update for bench-arm reported errors (above); going on" >&2
    fetch
  fi
  rm -rf "$qemu"
  for deb in "$apt/debs"/qemu-user_*.deb "$apt/debs"/libcapstone4_*.deb "$apt/debs"/liburing2_*.deb; do
    dpkg-deb -x "$deb" "$qemu"
  done
  # The plugin header of the same qemu, and its own counting plugin, which
  # checks ours.
  tar -xJf "$apt/src"/qemu_*.orig.tar.xz -C "$apt/src" --strip-components=1 --wildcards \
    '*/include/qemu/qemu-plugin.h' '*/tests/plugin/insn.c'
fi
export LD_LIBRARY_PATH="$qemu/usr/lib/$(gcc -print-multiarch)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$qemu/usr/bin/qemu-arm" -version | head -n 1 >&2

# The plugin, against the same qemu's plugin header and this machine's glib.
mkdir -p "$out/plugin"
plugin() {  # GCC ARGUMENTS...: builds one plugin
  gcc -std=gnu11 -O2 -shared -fPIC $(pkg-config --cflags glib-2.0) -I"$apt/src/include/qemu" "$@"
}
plugin -Wall -Wextra -Werror bench/qemu_count.c -o "$out/plugin/libcount.so"
plugin "$apt/src/tests/plugin/insn.c" -o "$out/plugin/libinsn.so"

# The same programs for this machine (callgrind) and for armel (qemu).
targets=(--target cartpick_bench_counts cartpick_bench_driver cartpick_bench_make_folder
  cartpick_bench_job_floor cartpick_bench_job_floor_static)
quietly cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_BENCH=ON \
  -DCARTPICK_TESTS=OFF
quietly cmake --build build-bench -j 8 "${targets[@]}"
quietly cmake -S . -B "$out/build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
  -DCARTPICK_SYSROOT="$CARTPICK_SYSROOT" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_BENCH=ON \
  -DCARTPICK_TESTS=OFF
quietly cmake --build "$out/build" -j 8 "${targets[@]}" cartpick_bench_count_check cartpick
# The handheld's card folder, built afresh so that its figures are of this
# source; its unstripped program is the one counted (the same code, with
# the symbols that the marks need).
scripts/handheld.sh > "$out/handheld.log" 2>&1 ||
  { tail -n 30 "$out/handheld.log" >&2; echo "bench-arm: scripts/handheld.sh failed (log above, all of it in $out/handheld.log)" >&2; exit 1; }
handheld=build-handheld/cartpick/cartpick
echo "fetched and built in $((SECONDS - started)) s; counting" >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/cartpick-bench-arm-XXXXXX")"
# CARTPICK_BENCH_KEEP=1 keeps it, to run the report again on it.
if [ -n "${CARTPICK_BENCH_KEEP:-}" ]; then
  echo "the work folder stays: $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/tmp" "$work/assets"
cp assets/*.png "$work/assets/"
cp /usr/share/fonts/truetype/ttf-bitstream-vera/VeraMoBd.ttf "$work/assets/"
x86=build-bench/bench
arm=build-bench-arm/build/bench
# The benchmarks' folders (a tenth folders, half ROM names), and a pair
# whose names are all 27 bytes (a tenth folders, seven tenths ROM names).
for entries in 0 100 1000 5000 10000 100000; do
  CARTPICK_BENCH_ASSETS="$work/assets" "$x86/cartpick_bench_make_folder" "$work/f$entries" "$entries"
done
for entries in 1000 2900; do
  CARTPICK_BENCH_ASSETS="$work/assets" "$x86/cartpick_bench_make_folder" "$work/g$entries" "$entries" 27
done
# The frame's folders of 3 folders and 5 ROMs, for the whole programs.
for length in 27 255; do
  CARTPICK_BENCH_ASSETS="$work/assets" "$x86/cartpick_bench_make_folder" "$work/h$length" frame "$length"
done

# Every run in the same bare environment, so that the stack and the heap
# lie at the same addresses each time.
bare=(env -i PATH=/usr/bin:/bin TMPDIR="$work/tmp" SDL_VIDEODRIVER=dummy
  CARTPICK_BENCH_ASSETS="$work/assets")
arm_run() {  # OUTPUT FOLDER PLUGIN_OPTIONS PROGRAM ARGS...: one ARM run under the counting plugin
  local output="$1" folder="$2" options="$3" program="$4"
  shift 4
  (cd "$work/$folder" && "${bare[@]}" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" \
    "$qemu/usr/bin/qemu-arm" -cpu arm926 -L "$CARTPICK_SYSROOT" \
    -plugin "$out/plugin/libcount.so,out=$work/$output.txt$options" \
    "$OLDPWD/$arm/$program" "$@" > /dev/null 2> "$work/$output.log") ||
    { cat "$work/$output.log" >&2; exit 1; }
}
count() {  # NAME FOLDER PROGRAM ARGS...: both counts of one run, done twice
  local name="$1" folder="$2" program="$3"
  shift 3
  for run in 1 2; do
    mkdir -p "$work/x86-$name-$run"
    (cd "$work/$folder" && "${bare[@]}" valgrind --tool=callgrind --dump-instr=no \
      --dump-before=cartpick_bench_mark --callgrind-out-file="$work/x86-$name-$run/cg" \
      "$OLDPWD/$x86/$program" "$@" > /dev/null 2> "$work/x86-$name-$run.log") ||
      { cat "$work/x86-$name-$run.log" >&2; exit 1; }
    arm_run "arm-$name-$run" "$folder" "" "$program" "$@"
  done
}
counted_marks() {  # NAME FOLDER SYMBOL PROGRAM ARGS...: ARM counts at each entry of SYMBOL, twice
  local name="$1" folder="$2" symbol="$3" program="$4"
  shift 4
  for run in 1 2; do
    arm_run "arm-$name-$run" "$folder" ",mark=$symbol" "$program" "$@"
  done
}
# The job floor's trace is the picker's, byte for byte, in every folder and
# on both machines.
same_trace() {  # FOLDER
  local side
  for side in x86 arm; do
    local run=()
    [ "$side" = x86 ] || run=("$qemu/usr/bin/qemu-arm" -cpu arm926 -L "$CARTPICK_SYSROOT")
    local bin="$x86"
    [ "$side" = x86 ] || bin="$arm"
    (cd "$work/$1" && "${bare[@]}" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" "${run[@]}" \
      "$OLDPWD/$bin/cartpick_bench_driver" 1 > "$work/trace-$side-$1-picker.txt" 2> /dev/null &&
      "${bare[@]}" "${run[@]}" "$OLDPWD/$bin/cartpick_bench_job_floor" > "$work/trace-$side-$1-job.txt")
    cmp -s "$work/trace-$side-$1-picker.txt" "$work/trace-$side-$1-job.txt" ||
      { echo "$side, $1: the job floor's trace differs from the picker's" >&2; exit 1; }
    rm -f "$work/trace-$side-$1-"*.txt
  done
}
for length in 27 64 255; do
  count "frame$length" tmp cartpick_bench_counts frame "$length"
done
# The long ones side by side: each writes files of its own names only. The
# scans one after another, as each uses the same scratch folder (a fixed
# name keeps the counts the same from run to run).
pids=()
for entries in 100 1000 5000 10000 100000; do
  count "scan$entries" "f$entries" cartpick_bench_counts scan .
done & pids+=($!)
for folder in f0 f100 f1000 f5000 f10000 f100000 g1000 g2900; do
  same_trace "$folder" & pids+=($!)
done
for folder in f0 f1000 f10000 f100000 g1000 g2900; do
  count "job-$folder" "$folder" cartpick_bench_job_floor & pids+=($!)
done
count job_static-f0 f0 cartpick_bench_job_floor_static & pids+=($!)
for pid in "${pids[@]}"; do
  wait "$pid"
done
count startup f1000 cartpick_bench_driver 1
count startup-g1000 g1000 cartpick_bench_driver 1
count startup-g2900 g2900 cartpick_bench_driver 1
# Where the dynamic loader hands over: the program's first initialiser.
counted_marks entry-startup f1000 cartpick_bench_initialised cartpick_bench_driver 1
counted_marks entry-job-f0 f0 cartpick_bench_initialised cartpick_bench_job_floor
counted_marks entry-job_static-f0 f0 cartpick_bench_initialised cartpick_bench_job_floor_static
# The programs themselves, the armel build's and the handheld's, counted
# alike: a mark where main begins and where each frame begins, ended by
# SIGTERM at the 22nd mark (the 21st frame's start), as a user would end them.
whole_program() {  # NAME FOLDER BUILD: both runs of one program's count
  local name="$1" folder="$2" build="$3" run
  local program=("$qemu/usr/bin/qemu-arm" -cpu arm926 -L "$CARTPICK_SYSROOT") binary="$out/build/cartpick"
  local profile=""
  if [ "$build" = handheld ]; then
    program=("$qemu/usr/bin/qemu-arm" -cpu ti925t)
    binary="$PWD/$handheld"
    # Where its instructions go, by function and library (bench/arm_profile.py).
    profile=",profile=$work/arm-$name.prof"
  fi
  for run in 1 2; do
    local status=0
    # (The shell's own "Terminated" goes to /dev/null; the program's stderr to its log.)
    { (cd "$work/$folder" && "${bare[@]}" SDL_NOMOUSE=1 LD_LIBRARY_PATH="$LD_LIBRARY_PATH" "${program[@]}" \
      -plugin "$out/plugin/libcount.so,out=$work/arm-$name-$run.txt,mark=main,mark=_Z5framev,stop=22$profile" \
      "$binary" > /dev/null 2> "$work/arm-$name-$run.log") || status=$?; } 2> /dev/null
    # It ends by the signal, or by exit 0 once it has handled it.
    if [ "$status" != 0 ] && [ "$status" != 143 ]; then
      cat "$work/arm-$name-$run.log" >&2
      echo "bench-arm: the $build build of cartpick failed in $folder (status $status)" >&2
      exit 1
    fi
  done
}
pids=()
for build in armel handheld; do
  for folder in f1000 g1000 g2900 h27 h255; do
    whole_program "$build-$folder" "$folder" "$build" & pids+=($!)
  done
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
# The programs' sizes, stripped as the card holds them.
arm-linux-gnueabi-strip -o "$work/armel-cartpick" "$out/build/cartpick"
{
  echo "armel $(stat -c %s "$work/armel-cartpick") $(arm-linux-gnueabi-size "$out/build/cartpick" | awk 'NR == 2 { print $1, $2, $3 }')"
  echo "handheld $(stat -c %s build-handheld/card/cartpick/cartpick) $(arm-none-eabi-size "$handheld" | awk 'NR == 2 { print $1, $2, $3 }')"
} > "$work/sizes.txt"
# What the plugin decodes, against stretches whose counts are known.
"${bare[@]}" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" "$qemu/usr/bin/qemu-arm" -cpu arm926 \
  -L "$CARTPICK_SYSROOT" -plugin "$out/plugin/libcount.so,out=$work/arm-check-1.txt" \
  "$arm/cartpick_bench_count_check"
# Our plugin counts every instruction that qemu's own plugin counts.
(cd "$work/tmp" && "${bare[@]}" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" "$qemu/usr/bin/qemu-arm" \
  -cpu arm926 -L "$CARTPICK_SYSROOT" -plugin "$out/plugin/libinsn.so" -d plugin -D "$work/insn.log" \
  "$OLDPWD/$arm/cartpick_bench_counts" frame 27 > /dev/null 2>&1)
theirs="$(sed -n 's/^total insns: //p' "$work/insn.log")"
ours="$(sed -n 's/^end .* insns=\([0-9]*\) .*/\1/p' "$work/arm-frame27-1.txt")"
if [ "$theirs" != "$ours" ]; then
  echo "the counting plugin saw $ours instructions where qemu's insn plugin saw $theirs" >&2
  exit 1
fi

python3 bench/arm_report.py "$work" --write docs/performance.md | tee "$out/table.md"
echo "scripts/bench-arm.sh took $((SECONDS - started)) s; the tables are in docs/performance.md and build-bench-arm/table.md" >&2
