#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing cartpick
# needs. Usage: scripts/deps.sh run|test
# Packages already present are not fetched again, so a second run is quick.
# Installs as root, or through sudo; a user with neither is told the command
# to have run as root.
set -euo pipefail

run_packages=(
  g++ cmake pkg-config make
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev
  ttf-bitstream-vera
  xvfb xdotool x11-utils imagemagick python3
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev fonts-dejavu-core fusefat dosfstools mtools
  clang libclang-rt-14-dev clang-tidy cppcheck valgrind
  libsdl1.2-compat  # the real-window runs again on sdl12-compat, beside classic SDL
  libbenchmark-dev time
  # scripts/test-arm.sh: the armel cross compiler and the emulator that runs
  # its test binaries (the armel libraries go into a sysroot, not here).
  g++-arm-linux-gnueabi qemu-user-static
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
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "$0: missing ${missing[*]}; as root run: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
