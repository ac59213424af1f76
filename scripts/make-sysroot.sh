#!/usr/bin/env bash
# Makes a 32-bit ARM sysroot for cross-building and testing cartpick, from
# Debian's own armel packages: the SDL 1.2 stack with the libraries it loads,
# the C and C++ run time to run under qemu, and the headers, pkg-config files
# and GoogleTest to build against.
#
# Usage: scripts/make-sysroot.sh [SYSROOT]
#   SYSROOT defaults to $CARTPICK_SYSROOT, else build-armel-sysroot/ in the
#   source tree (the folder cmake/arm-linux-gnueabi.cmake looks in).
#
# Also installs Debian's armel cross compiler (g++-arm-linux-gnueabi) and
# qemu-user-static on this machine. The armel libraries are only unpacked
# into SYSROOT: apt resolves them against an empty package status, so this
# machine's package database (and its amd64 -dev packages) stays as it was.
# A second run finds the finished sysroot and returns at once; remove the
# folder to fetch again.
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot="${1:-${CARTPICK_SYSROOT:-$PWD/build-armel-sysroot}}"
mkdir -p "$sysroot"
sysroot="$(cd "$sysroot" && pwd)"
stamp="$sysroot/.cartpick-sysroot"   # written last: the sysroot is complete
owned="$sysroot/.cartpick-folder"     # written first: this script may empty it
# A rebuild empties the folder's usr/, lib/ and etc/ first: never in a
# folder that this script did not make.
if [ ! -f "$owned" ]; then
  if [ -n "$(ls -A "$sysroot")" ]; then
    echo "$sysroot is not empty and was not made by $0: give an empty or new folder" >&2
    exit 1
  fi
  : > "$owned"
fi

host_packages=(g++-arm-linux-gnueabi qemu-user-static)
# The shared libraries cartpick and its tests load; apt adds what they load
# in turn (libpng, zlib, freetype, the image codecs, X11, sound, libc).
runtime_packages=(libsdl1.2debian:armel libsdl-image1.2:armel libsdl-ttf2.0-0:armel)
# Headers, link names and pkg-config files, without the -dev packages they
# pull in: cartpick links only SDL, SDL_image and SDL_ttf themselves.
dev_packages=(libsdl1.2-dev:armel libsdl-image1.2-dev:armel libsdl-ttf2.0-dev:armel libgtest-dev:armel)

wanted="${runtime_packages[*]} ${dev_packages[*]}"

as_root=()
# As root, apt hands downloads to its _apt user, which may not reach the
# sysroot's folder; the packages are checked against the signed lists
# either way.
sandbox=(-o APT::Sandbox::User=root)
[ "$(id -u)" -eq 0 ] || { as_root=(sudo); sandbox=(); }
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for package in "${host_packages[@]}"; do
  installed "$package" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ] && [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$wanted" ]; then
  exit 0
fi

updated=no
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  "${as_root[@]}" dpkg --add-architecture armel
  "${as_root[@]}" apt-get update
  updated=yes
fi
if [ ${#missing[@]} -gt 0 ]; then
  [ "$updated" = yes ] || "${as_root[@]}" apt-get update
  updated=yes
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The armel lists come with the first update after adding the architecture;
# one made before that (or lost since) has none.
if ! apt-cache show libsdl1.2debian:armel > /dev/null 2>&1; then
  [ "$updated" = no ] || { echo "no armel packages in apt's lists" >&2; exit 1; }
  "${as_root[@]}" apt-get update
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
debs="$sysroot/.debs"
mkdir -p "$debs/partial" "$work/none/partial"
: > "$work/status"
resolve=(-o Dir::State::status="$work/status" -o Debug::NoLocking=1 -o APT::Install-Recommends=0)

# apt's own resolver, as on a machine with nothing installed: the closure of
# the run-time libraries plus the -dev packages themselves, downloaded and
# checked against the signed lists, but nothing installed here. Packages
# already in the download folder are not fetched again.
fetch() {
  # The list of files, asked with an empty download folder so that apt
  # names every one; a folder kept from an earlier run may hold older
  # versions too, which stay out.
  apt-get "${resolve[@]}" -o Dir::Cache::archives="$work/none" -qq --print-uris -y \
    install "${runtime_packages[@]}" | awk '{print $2}' > "$work/files" &&
  apt-get -qq --print-uris download "${dev_packages[@]}" | awk '{print $2}' >> "$work/files" &&
  apt-get "${sandbox[@]}" "${resolve[@]}" -o Dir::Cache::archives="$debs" -qq --download-only -y \
    install "${runtime_packages[@]}" > /dev/null &&
  (cd "$debs" && apt-get "${sandbox[@]}" -qq download "${dev_packages[@]}")
}
# Lists from long ago may name versions that the archive no longer has.
if ! fetch; then
  [ "$updated" = no ] || exit 1
  "${as_root[@]}" apt-get update
  fetch
fi

rm -rf "$sysroot/usr" "$sysroot/lib" "$sysroot/etc" "$sysroot/bin" "$sysroot/sbin" "$sysroot/var"
bytes=0
while read -r file; do
  deb="$debs/$file"
  [ -f "$deb" ] || { echo "not downloaded: $file" >&2; exit 1; }
  dpkg-deb -x "$deb" "$sysroot"
  bytes=$((bytes + $(stat -c %s "$deb")))
done < "$work/files"

# Link names that point at absolute paths would leave the sysroot.
while read -r link; do
  target="$(readlink "$link")"
  ln -sfn "$sysroot$target" "$link"
done < <(find "$sysroot/usr" "$sysroot/lib" -type l -lname '/*' 2>/dev/null)

{
  echo "$wanted"
  echo "$(wc -l < "$work/files") packages, $bytes bytes"
  cat "$work/files"
} > "$stamp"
echo "armel sysroot in $sysroot: $(sed -n 2p "$stamp")"
