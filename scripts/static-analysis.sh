#!/usr/bin/env bash
# Static analysis of src/: clang-tidy with the checks in .clang-tidy (from a
# compile_commands.json of its own build folder) and cppcheck. Any finding
# fails the run. CLANG_TIDY names another clang-tidy (say clang-tidy-19).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tidy

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(find src -name '*.cpp' | sort)

echo "== clang-tidy"
log=$build/clang-tidy.log
if ! "${CLANG_TIDY:-clang-tidy}" -p "$build" --quiet "${sources[@]}" >"$log" 2>&1; then
  grep -v '^[0-9]* warnings generated\.$' "$log" >&2
  echo "static-analysis: clang-tidy found something (above)" >&2
  exit 1
fi

echo "== cppcheck"
read -r -a sdl_includes <<<"$(pkg-config --cflags-only-I sdl SDL_image SDL_ttf)"
# Suppressed, and why:
#   useStlAlgorithm  the key table is walked with a plain loop, as the
#                    procedural style has it; std::find_if says no more.
#   normalCheckLevelMaxBranches
#                    cppcheck 2.11 and later only say that they looked at
#                    fewer branches of a long function (the launch); it is
#                    a note on the analysis, not on the code.
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --std=c++17 --language=c++ --quiet -D_FILE_OFFSET_BITS=64 -I src "${sdl_includes[@]}" \
  --suppress=useStlAlgorithm --suppress=normalCheckLevelMaxBranches \
  src
echo "== async-signal-safe child"
# What the launch's forked child runs (src/launch/child.cpp) may call only
# async-signal-safe functions: every undefined symbol of its object is one of
# scripts/async-signal-safe.txt, the C library's environ, or a variable the
# core library itself defines (the state the child reads).
cmake --build "$build" --target cartpick_core -j 4 >/dev/null
objects=$build/CMakeFiles/cartpick_core.dir/src
mapfile -t allowed < <(grep -v '^#' scripts/async-signal-safe.txt | tr -s ' ' '\n' | sed '/^$/d')
mapfile -t variables < <(nm --defined-only -g "$objects"/*/*.o | awk '$2 ~ /^[BDRGSV]$/ {print $3}')
unsafe=$(nm -u "$objects/launch/child.cpp.o" | awk '{print $2}' |
  grep -vxF -f <(printf '%s\n' "${allowed[@]}" environ "${variables[@]}") || true)
if [ -n "$unsafe" ]; then
  echo "static-analysis: src/launch/child.cpp calls what is not async-signal-safe:" >&2
  echo "$unsafe" >&2
  exit 1
fi
echo "static-analysis: no finding"
