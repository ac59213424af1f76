#!/usr/bin/env bash
# Builds the libFuzzer targets (the ROM-name rule, and the scanner over
# folders made from the input) through CMake with clang, the whole build
# instrumented and checked by ASan and UBSan, and runs each for a bounded
# time from the seeds in fuzz/corpus/. A crash or a failed check fails the
# run and leaves the input that caused it in build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds for all targets, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-30}
build=build-fuzz

targets=(rom_name scanner)
# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
build_fuzzers() {
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCARTPICK_FUZZ=ON &&
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"
}
phase_done "Building the fuzzers in $build" build_fuzzers
mkdir -p "$build/artifacts"

# The scanner's inputs cost real files, so it gets the larger share.
seconds=("$((total / 3))" "$((total - total / 3))")

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  # New inputs go into a working copy; the committed seeds stay as they are.
  mkdir -p "$build/corpus/$t"
  echo "== fuzzing $t for ${seconds[$i]} s"
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="${seconds[$i]}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "fuzz/corpus/$t" 2>"$build/$t.log"; then
    tail -n 40 "$build/$t.log" >&2
    echo "fuzz: $t failed; the input that did it is in $PWD/$build/artifacts/ (replay: $build/fuzz/${t}_fuzz FILE)" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$build/$t.log" || true
done
echo "fuzz: no crash and no failed check"
