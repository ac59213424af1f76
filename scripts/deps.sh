#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing cartpick
# needs. Usage: scripts/deps.sh run|test
# Packages already present are not fetched again, so a second run is quick.
set -euo pipefail

run_packages=(
  g++ cmake pkg-config make
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev
  ttf-bitstream-vera
  xvfb xdotool x11-utils imagemagick python3
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev fonts-dejavu-core
  clang libclang-rt-14-dev clang-tidy cppcheck valgrind
  libbenchmark-dev time
)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
