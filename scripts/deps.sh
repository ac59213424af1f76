#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing cartpick
# needs. Usage: scripts/deps.sh run|test|root [--missing]
#   --missing   only print what is missing (one line; empty when nothing
#               is), installing nothing: no root, no download
# A requirement counts as met by what the machine already provides: the
# package itself, another installed package that provides it (Debian 12's
# libsdl1.2-compat-dev provides libsdl1.2-dev: a user who chose sdl12-compat
# keeps it), or, for the libraries cartpick builds against, pkg-config's
# module. Only what is missing is fetched, so a second run is quick.
# Installs as root, or through sudo where sudo can work; otherwise it prints
# the command to have run as root and exits 1.
set -euo pipefail

# The names are the same on every Debian release: libsdl1.2-dev is the
# classic SDL 1.2 where the release has it and sdl12-compat where that is
# its SDL 1.2; libclang-rt-dev follows the default clang.
run_packages=(
  g++ cmake pkg-config make
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev
  ttf-bitstream-vera
  xvfb xdotool x11-utils imagemagick python3
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev fonts-dejavu-core fusefat fuse3 dosfstools mtools
  clang libclang-rt-dev clang-tidy cppcheck valgrind
  libbenchmark-dev time
  # tests/e2e/test_pointer.py: the pointer's image, which screenshots lack.
  libxfixes3
  # scripts/test-arm.sh: the armel cross compiler and the emulator that runs
  # its test binaries (the armel libraries go into a sysroot, not here).
  g++-arm-linux-gnueabi qemu-user-static
  # scripts/handheld.sh: the bare ARM compiler (ARMv4T libgcc) and the C++
  # headers; the C library and the rest are built from Debian's sources.
  gcc-arm-none-eabi libstdc++-arm-none-eabi-dev linux-libc-dev-armel-cross dpkg-dev
  # scripts/console.sh: the virtual machine and what makes its root.
  qemu-system-x86 debootstrap e2fsprogs
  # tests/e2e/console/arm-guest.sh: the ARM machine, and what builds its
  # kernel from Debian's source (the armel compiler comes with g++ above).
  qemu-system-arm flex bison bc
)
# Wanted only where the release's registry has them; elsewhere the step
# that uses them is left out.
test_packages_where_available=(
  # sdl12-compat's run-time library beside classic SDL (Debian 12).
  libsdl1.2-compat
)

# The pkg-config module that stands for a development package.
declare -A module_of=(
  [libsdl1.2-dev]=sdl
  [libsdl-image1.2-dev]=SDL_image
  [libsdl-ttf2.0-dev]=SDL_ttf
)

# scripts/in-fresh-root.sh: what makes a fresh Debian root.
root_packages=(debootstrap debian-archive-keyring git)

case "${1:-}" in
  run) wanted=("${run_packages[@]}"); optional=() ;;
  test) wanted=("${test_packages[@]}"); optional=("${test_packages_where_available[@]}") ;;
  root) wanted=("${root_packages[@]}"); optional=() ;;
  *) echo "usage: $0 run|test|root" >&2; exit 2 ;;
esac

# Every installed package's name and what it provides, one name a line.
installed_names() {
  dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null |
    awk -F'|' '$1 ~ /^.i/ { print $2; n = split($3, p, ","); for (i = 1; i <= n; i++) { sub(/^ +/, "", p[i]); sub(/[ (].*/, "", p[i]); print p[i] } }' |
    sort -u
}

# The fuzzers and sanitizer builds need clang's run-time libraries for the
# clang that is installed, which may not be the release's default.
clang_runtime_met() {
  command -v clang > /dev/null &&
    compgen -G "$(clang --print-resource-dir)/lib/linux/libclang_rt.fuzzer*" > /dev/null
}
clang_runtime_package() {
  local major
  if command -v clang > /dev/null && major=$(clang -dumpversion 2> /dev/null) &&
    apt-cache show "libclang-rt-${major%%.*}-dev" > /dev/null 2>&1; then
    echo "libclang-rt-${major%%.*}-dev"
  else
    echo libclang-rt-dev
  fi
}

met() {
  local package=$1
  grep -qxF "$package" <<< "$have" && return 0
  if [ -n "${module_of[$package]:-}" ]; then
    command -v pkg-config > /dev/null && pkg-config --exists "${module_of[$package]}" && return 0
  fi
  [ "$package" = libclang-rt-dev ] && clang_runtime_met && return 0
  return 1
}

# In the registry's lists as they are now.
in_registry() {
  local policy
  policy=$(apt-cache policy "$1" 2> /dev/null)
  grep -q '^  Candidate: [^(]' <<< "$policy"
}

# Sets missing: what to install.
find_missing() {
  have=$(installed_names)
  missing=()
  local package
  for package in "${wanted[@]}"; do
    met "$package" && continue
    if [ "$package" = libclang-rt-dev ]; then
      missing+=("$(clang_runtime_package)")
    else
      missing+=("$package")
    fi
  done
  for package in "${optional[@]}"; do
    met "$package" || ! in_registry "$package" || missing+=("$package")
  done
}

find_missing
if [ "${2:-}" = --missing ]; then
  echo "${missing[*]}"
  exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0

# Others may be installing at the same time; a run downloads a lot.
apt_options=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=5)
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo only where it can work: without a password, or with a terminal to
  # ask for one on.
  if command -v sudo > /dev/null && { sudo -n true 2> /dev/null || { [ -t 0 ] && sudo -v; }; }; then
    as_root=(sudo)
  else
    echo "$0: missing ${missing[*]}; as root run:" >&2
    echo "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi
"${as_root[@]}" apt-get "${apt_options[@]}" update
# The lists may only now name the packages wanted where available.
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
