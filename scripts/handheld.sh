#!/usr/bin/env bash
# Builds the handheld's card folder, build-handheld/card/cartpick/: a static
# ARMv4T cartpick with old-ABI system calls for the GP2X's Linux 2.4, beside
# its five images, its font and the font's licence (docs/handheld.md).
#
# The compiler is Debian's gcc-arm-none-eabi (from scripts/deps.sh test);
# every library is built here from Debian's source packages, fetched with
# apt-get source through an apt of the build's own (scripts/private-apt.sh:
# deb-src twins of this machine's sources, nothing of this machine's apt
# changed). The build then checks that the program holds only what the
# handheld has, and runs it and two C fixtures under qemu-arm on an ARM925T
# core (ARMv4T).
#
# Usage: scripts/handheld.sh        (as root where packages are missing)
# Exit 77: this release offers no source package of one of the libraries
# (the message names it); any other failure exits 1 and names what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# The upstream versions, in one place; the Debian revision is whichever the
# registry offers for them, newest first, and goes into the log.
declare -A upstream=(
  [dietlibc]=0.34~cvs20160606
  [musl]=1.2.3
  [zlib]=1.2.13.dfsg
  [libpng1.6]=1.6.39
  [freetype]=2.12.1+dfsg
  [libsdl1.2]=1.2.15+dfsg2
  [sdl-image1.2]=1.2.12
  [sdl-ttf2.0]=2.0.11
)
sources=(dietlibc musl zlib libpng1.6 freetype libsdl1.2 sdl-image1.2 sdl-ttf2.0)

out="$root/build-handheld"
mkdir -p "$out"
log="$out/build.log"
: > "$log"
say() { echo "$*" | tee -a "$log"; }
# A step's own output goes to the log; on failure its end is shown.
run() {
  local what=$1; shift
  if ! "$@" >> "$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "handheld: $what failed (the whole output is in $log)" >&2
    exit 1
  fi
}

scripts/deps.sh test

# The next release, where the packaging of an upstream version that this
# release still names has gone from the archive (bookworm's dietlibc and
# sdl-image1.2) but the next one carries the same upstream version.
. /etc/os-release
declare -A next_release=([bullseye]=bookworm [bookworm]=trixie [trixie]=forky)

# shellcheck source=SCRIPTDIR/private-apt.sh
. scripts/private-apt.sh
private_apt "$out/.apt" "$(dpkg --print-architecture)" "$out/.debs" deb-src
update() {
  local try
  for try in 1 2 3; do
    apt-get -q update >> "$log" 2>&1 && return 0
  done
  say "apt-get update for the sources reported errors (in $log); going on with the lists it got"
}
update
next="${next_release[${VERSION_CODENAME:-}]:-}"
# The same archive as this release's own source lists.
archive=$(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Created-By: Sources' 2> /dev/null |
  awk -v c="${VERSION_CODENAME:-}" '$2 == c { print $1; exit }')
if [ -n "$next" ] && [ -n "$archive" ]; then
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $next main" \
    > "$out/.apt/etc/sources.list.d/next-release.list"
  update
fi
tries=3

# Which source packages this release (or the next) offers at all.
lacking=()
for package in "${sources[@]}"; do
  [ -n "$(apt-cache showsrc "$package" 2> /dev/null | sed -n 's/^Package: //p')" ] || lacking+=("$package")
done
if [ ${#lacking[@]} -gt 0 ]; then
  echo "Debian's ${VERSION_CODENAME:-release} offers no source package ${lacking[*]}: the handheld build needs them" >&2
  exit 77
fi

# Each source: the newest revision of its upstream version that downloads.
fetched="$out/sources"
mkdir -p "$fetched"
declare -A dsc
for package in "${sources[@]}"; do
  want="${upstream[$package]}"
  mapfile -t versions < <(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -u |
    while read -r v; do
      u="${v#*:}"
      [ "${u%-*}" = "$want" ] && echo "$v"
    done | sort -rV)
  if [ ${#versions[@]} -eq 0 ]; then
    echo "handheld: the registry offers no $package $want (it has: $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')); change the version in $0" >&2
    exit 1
  fi
  got=""
  for version in "${versions[@]}"; do
    file="${package}_${version#*:}.dsc"
    if [ -f "$fetched/$file.done" ]; then
      got="$version"
      break
    fi
    for try in $(seq 1 $tries); do
      if (cd "$fetched" && apt-get source -q --download-only "$package=$version") >> "$log" 2>&1; then
        : > "$fetched/$file.done"
        got="$version"
        break
      fi
    done
    [ -z "$got" ] || break
    say "$package $version could not be downloaded (in $log)"
  done
  if [ -z "$got" ]; then
    echo "handheld: no source of $package $want downloads: ${versions[*]} (in $log)" >&2
    exit 1
  fi
  dsc[$package]="$fetched/${package}_${got#*:}.dsc"
  say "source: $package $got"
done

# Each source as Debian ships it (its own patches applied), then the
# project's patches of it (patches/<package>/, each with its reason).
srcdir="$out/src"
rm -rf "$srcdir" "$out/pristine"
mkdir -p "$srcdir"
for package in "${sources[@]}"; do
  run "unpacking $package" dpkg-source --no-check -x "${dsc[$package]}" "$srcdir/$package"
  for patch in patches/"$package"/*.patch; do
    [ -f "$patch" ] || continue
    # The pristine files the fixtures build against too, to show that each
    # still catches the fault that a patch mends.
    mkdir -p "$out/pristine/$package"
    while read -r changed; do
      [ ! -f "$srcdir/$package/$changed" ] || [ -f "$out/pristine/$package/$changed" ] || install -D -m 644 "$srcdir/$package/$changed" "$out/pristine/$package/$changed"
    done < <(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$patch")
    run "applying $patch" patch -d "$srcdir/$package" -p1 --no-backup-if-mismatch -i "$root/$patch"
  done
done

# The C library: dietlibc for ARM, built for ARMv4T with the new ABI's
# calling convention (a wholly static program may choose it) but, with
# __ARM_EABI__ taken away from its own sources, the old ABI's system calls
# (swi 0x900000+N), the only ones Linux 2.4 knows.
arch_flags=(-march=armv4t -marm -mtune=arm920t -mfloat-abi=soft)
sysroot="$out/sysroot"
rm -rf "$sysroot"
mkdir -p "$sysroot/lib" "$sysroot/include"
jobs=$(nproc)
dietlibc_flags="-pipe -nostdinc -ffreestanding -D_REENTRANT ${arch_flags[*]} -Os -fomit-frame-pointer -fno-stack-protector -U__ARM_EABI__"
run "building dietlibc" make -C "$srcdir/dietlibc" -j "$jobs" ARCH=arm CROSS=arm-none-eabi- \
  CFLAGS="$dietlibc_flags" bin-arm/start.o bin-arm/dietlibc.a bin-arm/libpthread.a bin-arm/libm.a
cp "$srcdir/dietlibc/bin-arm/start.o" "$sysroot/lib/"
cp "$srcdir/dietlibc/bin-arm/dietlibc.a" "$sysroot/lib/libc.a"
cp "$srcdir/dietlibc/bin-arm/libpthread.a" "$srcdir/dietlibc/bin-arm/libm.a" "$sysroot/lib/"
cp -a "$srcdir/dietlibc/include/." "$sysroot/include/"

# The compilers the libraries and cartpick are built with: the bare ARM
# compiler with dietlibc's headers and start code, linked wholly static.
gcc_include=$(arm-none-eabi-gcc -print-file-name=include)
libgcc=$(arm-none-eabi-gcc "${arch_flags[@]}" -print-libgcc-file-name)
cxx_include=$(echo /usr/include/newlib/c++/*/)
cxx_include="${cxx_include%/}"
mkdir -p "$out/bin"
# NAME DRIVER EXTRA-INCLUDES EXTRA-LIBS
wrapper() {
  cat > "$out/bin/$1" <<WRAPPER
#!/bin/sh
# Written by scripts/handheld.sh: $2 for the handheld, on dietlibc.
for arg; do
  case "\$arg" in
    -c | -S | -E | -M | -MM) exec $2 ${arch_flags[*]} -nostdinc $3 -isystem "$sysroot/include" -isystem "$gcc_include" -D__dietlibc__ "\$@" ;;
  esac
done
exec $2 ${arch_flags[*]} -nostdinc $3 -isystem "$sysroot/include" -isystem "$gcc_include" -D__dietlibc__ \\
  -nostdlib -static "$sysroot/lib/start.o" "\$@" -L"$sysroot/lib" \\
  -Wl,--start-group $4 -lc -lm "$libgcc" -Wl,--end-group
WRAPPER
  chmod +x "$out/bin/$1"
}
wrapper cc arm-none-eabi-gcc "" ""

# The fixtures: each shows that a fault of dietlibc's ARM port is mended,
# and that it still fails without the patch that mends it.
fixtures="$out/fixtures"
rm -rf "$fixtures"
mkdir -p "$fixtures/pristine/include/sys"
cp "$out/pristine/dietlibc/include/sys/stat.h" "$fixtures/pristine/include/sys/"
cp "$out/pristine/dietlibc/arm/start.S" "$fixtures/pristine/"
run "assembling the unpatched start code" arm-none-eabi-gcc "${arch_flags[@]}" -U__ARM_EABI__ -D__dietlibc__ \
  -I"$srcdir/dietlibc/arm" -I"$srcdir/dietlibc" -isystem "$sysroot/include" -c "$fixtures/pristine/start.S" -o "$fixtures/pristine/start.o"
head -c 5000 /dev/zero > "$fixtures/5000-bytes"
qemu=(qemu-arm-static -cpu ti925t)
# NAME PATCHED-BUILD UNPATCHED-BUILD ARGUMENTS
fixture() {
  local name=$1 mended unmended
  run "building the fixture $name" "$out/bin/cc" -Os -Wall -Wextra -Werror -o "$fixtures/$name" "handheld/fixtures/$name.c"
  mended=$("${qemu[@]}" "$fixtures/$name" "${@:4}" 2>&1) || {
    echo "handheld: the fixture $name fails on the patched dietlibc: $mended" >&2
    exit 1
  }
  say "fixture $name with the patch: $mended"
  # shellcheck disable=SC2086
  eval "run 'building the fixture $name without the patch' $3"
  if unmended=$("${qemu[@]}" "$fixtures/$name-unpatched" "${@:4}" 2>&1); then
    echo "handheld: the fixture $name passes without the patch too ($unmended): it catches nothing" >&2
    exit 1
  fi
  say "fixture $name without the patch: $unmended (fails, as it should)"
}
fixture printf64 "03-start-stack-alignment" \
  "arm-none-eabi-gcc ${arch_flags[*]} -Os -nostdinc -isystem '$sysroot/include' -isystem '$gcc_include' -D__dietlibc__ -nostdlib -static '$fixtures/pristine/start.o' handheld/fixtures/printf64.c -L'$sysroot/lib' -lc '$libgcc' -lc -o '$fixtures/printf64-unpatched'"
fixture stat64size "04-stat64-old-abi-layout" \
  "arm-none-eabi-gcc ${arch_flags[*]} -Os -nostdinc -isystem '$fixtures/pristine/include' -isystem '$sysroot/include' -isystem '$gcc_include' -D__dietlibc__ -nostdlib -static '$sysroot/lib/start.o' handheld/fixtures/stat64size.c -L'$sysroot/lib' -lc '$libgcc' -lc -o '$fixtures/stat64size-unpatched'" \
  "$fixtures/5000-bytes"
