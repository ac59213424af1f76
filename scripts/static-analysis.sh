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
echo "static-analysis: no finding"
