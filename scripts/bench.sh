#!/usr/bin/env bash
# Builds the benchmarks (build-bench/, RelWithDebInfo), runs each against its
# floor in the same run and prints this machine's two tables, times and
# instruction counts, which it also writes into docs/performance.md between
# their markers (bench/report.py).
# Usage: scripts/bench.sh [REPETITIONS]   (default 5; medians are shown)
#        scripts/bench.sh --arm           (the ARM counts: scripts/bench-arm.sh)
# Needs: libbenchmark-dev, valgrind, time, python3 (scripts/deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" != --arm ] || exec scripts/bench-arm.sh
repetitions="${1:-5}"

quietly() {  # shows a command's output only when it fails
  local log
  log="$(mktemp)"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; return 1; }
  rm -f "$log"
}
quietly cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARTPICK_BENCH=ON \
  -DCARTPICK_TESTS=OFF
quietly cmake --build build-bench -j "$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/cartpick-bench-XXXXXX")"
# CARTPICK_BENCH_KEEP=1 keeps it, to run the report again on it.
if [ -n "${CARTPICK_BENCH_KEEP:-}" ]; then
  echo "the work folder stays: $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
quietly cmake --install build-bench --prefix "$work/install"
export SDL_VIDEODRIVER=dummy CARTPICK_BENCH_ASSETS="$work/install" TMPDIR="$work"
bin=build-bench/bench

echo "benchmarks: $repetitions repetitions each, interleaved at random; this takes a few minutes" >&2
common=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true --benchmark_out_format=json)
"$bin/cartpick_bench_scan" "${common[@]}" --benchmark_min_time=0.5 --benchmark_filter='Paired|Only' \
  --benchmark_out="$work/scan.json" >"$work/scan.log"
"$bin/cartpick_bench_frame" "${common[@]}" --benchmark_min_time=1 --benchmark_filter=Paired \
  --benchmark_out="$work/frame.json" >"$work/frame.log"

# The drivers' folders: entries, images and font, nothing else.
for entries in 0 100 1000 5000 10000 100000; do
  "$bin/cartpick_bench_make_folder" "$work/f$entries" "$entries"
done
# Memory per entry: 100,000 entries whose names are all 15, 30 or 255 bytes.
for bytes in 15 30 255; do
  "$bin/cartpick_bench_make_folder" "$work/n$bytes" 100000 "$bytes"
done

echo "callgrind and start-up runs" >&2
# callgrind in a bare environment, so that the stack and the heap lie at
# the same addresses each time and the counts come out the same; cut at the
# driver's marks (.cg.1 before main's, .cg.2 from there to the end of the
# first frame, .cg the rest), each part annotated apart.
callgrind() {  # OUT FOLDER FRAMES
  (cd "$work/$2" && env -i PATH=/usr/bin:/bin TMPDIR="$work" SDL_VIDEODRIVER=dummy \
    valgrind --tool=callgrind --dump-before=cartpick_bench_mark --callgrind-out-file="$work/$1.cg" \
    "$OLDPWD/$bin/cartpick_bench_driver" "$3" >"$work/trace-$1.txt" 2>"$work/$1.log")
  local part
  for part in "$work/$1.cg".*[0-9] "$work/$1.cg"; do
    callgrind_annotate --inclusive=yes --threshold=100 "$part" >"$part.annotate"
  done
}
for entries in 100 1000 5000; do
  callgrind "picker-f$entries" "f$entries" 1
done
for frames in 10 110; do
  callgrind "picker-x$frames" f1000 "$frames"
done

python3 bench/report.py "$work" "$PWD/$bin" --write docs/performance.md
