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
# Needs only apt and dpkg-deb, and no root: apt runs with a configuration of
# its own in SYSROOT/.apt (scripts/private-apt.sh: armel as its only
# architecture, its own package lists, an empty package status, its own
# cache), with this machine's sources and signing keys, so nothing in
# /etc/apt, /var/lib/apt or /var/lib/dpkg changes and this machine's apt
# never learns of armel. The cross compiler and qemu that use the sysroot
# come from scripts/deps.sh test. A second run finds the finished sysroot
# and returns at once; remove the folder to fetch again. Exit status 77: the
# registry cannot give a package the sysroot needs (the message says which).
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

# The shared libraries cartpick and its tests load; apt adds what they load
# in turn (libpng, zlib, freetype, the image codecs, X11, sound, libc).
runtime_packages=(libsdl1.2debian:armel libsdl-image1.2:armel libsdl-ttf2.0-0:armel)
# Headers, link names and pkg-config files, without the -dev packages they
# pull in: cartpick links only SDL, SDL_image and SDL_ttf themselves.
dev_packages=(libsdl1.2-dev:armel libsdl-image1.2-dev:armel libsdl-ttf2.0-dev:armel libgtest-dev:armel)

wanted="${runtime_packages[*]} ${dev_packages[*]}"

if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$wanted" ]; then
  # A sysroot made before the test command counted downloads by this file.
  : > "$sysroot/.cartpick-downloads"
  exit 0
fi

# armel as this apt's only architecture; the downloads stay beside it.
# shellcheck source=SCRIPTDIR/private-apt.sh
. scripts/private-apt.sh
debs="$sysroot/.debs"
private_apt "$sysroot/.apt" armel "$debs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/none/partial"

updated=no
update() {
  updated=yes
  # A source without armel lists (a third-party one) can make the update
  # fail as a whole; what counts is whether Debian's armel lists came.
  apt-get -q update ||
    echo "apt-get update for the sysroot reported errors (above); going on with the lists it got" >&2
}
if ! apt-cache show libsdl1.2debian:armel > /dev/null 2>&1; then
  update
  if ! apt-cache show libsdl1.2debian:armel > /dev/null 2>&1; then
    echo "no armel packages in the sysroot's lists (apt said why above): this machine's apt sources must reach Debian's main archive, not only for other architectures" >&2
    exit 1
  fi
fi

# apt's own resolver, as on a machine with nothing installed: the closure of
# the run-time libraries plus the -dev packages themselves, downloaded and
# checked against the signed lists, but nothing installed. Packages already
# in the download folder are not fetched again.
list_files() {
  # The list of files, asked with an empty download folder so that apt
  # names every one; a folder kept from an earlier run may hold older
  # versions too, which stay out.
  apt-get -o Dir::Cache::archives="$work/none/" -qq --print-uris -y \
    install "${runtime_packages[@]}" | awk '{print $2}' > "$work/files" &&
  apt-get -qq --print-uris download "${dev_packages[@]}" | awk '{print $2}' >> "$work/files"
}
# Both halves are tried, so that a failure names every file that failed.
download() {
  local status=0
  apt-get -qq --download-only -y install "${runtime_packages[@]}" > /dev/null || status=1
  (cd "$debs" && apt-get -qq download "${dev_packages[@]}") || status=1
  return "$status"
}
# Lists from long ago may name versions that the archive no longer has.
if ! { list_files && download; }; then
  [ "$updated" = yes ] || update
  list_files
  download || echo "some armel packages could not be downloaded (above)" >&2
fi

# The C library can come from the cross compiler's own copy (Debian's
# libc6-armel-cross, the same C library built for armel) where the
# registry's libc6:armel cannot be had; anything else missing ends the run
# with status 77, saying which.
cross_libc=""
if dpkg-query -W -f='${db:Status-Abbrev}' libc6-armel-cross 2>/dev/null | grep -q '^.i'; then
  cross_libc=yes
fi
missing=()
use_cross_libc=no
while read -r file; do
  [ ! -f "$debs/$file" ] || continue
  case "$file" in
    libc6_*_armel.deb) [ -z "$cross_libc" ] || { use_cross_libc=yes; continue; } ;;
  esac
  missing+=("$file")
done < "$work/files"
# All that can be had is here: a second run fetches only the lists.
: > "$sysroot/.cartpick-downloads"
if [ ${#missing[@]} -gt 0 ]; then
  echo "the registry cannot give these armel packages: ${missing[*]}; Debian 12's (bookworm) has all of them: the ARM step runs there" >&2
  exit 77
fi

rm -rf "$sysroot/usr" "$sysroot/lib" "$sysroot/etc" "$sysroot/bin" "$sysroot/sbin" "$sysroot/var"
bytes=0
while read -r file; do
  deb="$debs/$file"
  [ -f "$deb" ] || continue   # the C library, taken from the cross compiler's below
  dpkg-deb -x "$deb" "$sysroot"
  bytes=$((bytes + $(stat -c %s "$deb")))
done < "$work/files"
if [ "$use_cross_libc" = yes ]; then
  echo "libc6:armel could not be downloaded: the sysroot takes libc6-armel-cross's C library"
  mkdir -p "$sysroot/lib/arm-linux-gnueabi"
  while read -r file; do
    [ -f "$file" ] || [ -L "$file" ] || continue
    cp -P "$file" "$sysroot/lib/arm-linux-gnueabi/"
  done < <(dpkg-query -L libc6-armel-cross | grep '^/usr/arm-linux-gnueabi/lib/[^/]*\.so')
  ln -sfn arm-linux-gnueabi/ld-linux.so.3 "$sysroot/lib/ld-linux.so.3"
fi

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
