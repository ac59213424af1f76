#!/usr/bin/env bash
# Builds the handheld's card folder, build-handheld/card/cartpick/: a static
# ARMv4T cartpick with old-ABI system calls for the GP2X's Linux 2.4, beside
# its five images, its font and the font's licence, and beside that folder
# the launcher the firmware's menu starts, cartpick.gpe (docs/handheld.md).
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
# For run, refused and passes (scripts/phase.sh).
who=handheld

# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
phase_done "Checking the test packages" scripts/deps.sh test

# The next release, where the packaging of an upstream version that this
# release still names has gone from the archive (bookworm's dietlibc and
# sdl-image1.2) but the next one carries the same upstream version.
# shellcheck source=/dev/null
. /etc/os-release
declare -A next_release=([bullseye]=bookworm [bookworm]=trixie [trixie]=forky)

# shellcheck source=SCRIPTDIR/private-apt.sh
. scripts/private-apt.sh
private_apt "$out/.apt" "$(dpkg --print-architecture)" "$out/.debs" deb-src
update() {
  for _ in 1 2 3; do
    apt-get -q update >> "$log" 2>&1 && return 0
  done
  say "apt-get update for the sources reported errors (in $log; the first: $(grep -m 1 '^E: ' "$log" | cut -c4-)); going on with the lists it got"
}
update
tries=3
# Without this release's own source lists (a failed update), no package
# could be told lacking: that fails here, rather than skipping.
# shellcheck disable=SC2016 # apt's own $(...) fields
mapfile -t own_lists < <(apt-get indextargets --format '$(FILENAME)' 'Created-By: Sources' \
  "Codename: ${VERSION_CODENAME:-}" 2> /dev/null)
have_lists=no
for list in "${own_lists[@]}"; do
  compgen -G "$list*" > /dev/null && have_lists=yes
done
if [ "$have_lists" = no ]; then
  echo "handheld: no source lists of ${VERSION_CODENAME:-this release} could be had (apt said why in $log)" >&2
  exit 1
fi

# Which source packages this release offers at all, before the next
# release's lists are fetched: those serve only a revision gone from this
# release's archive, and a testing release's lists may not even verify.
lacking=()
for package in "${sources[@]}"; do
  [ -n "$(apt-cache showsrc "$package" 2> /dev/null | sed -n 's/^Package: //p')" ] || lacking+=("$package")
done
if [ ${#lacking[@]} -gt 0 ]; then
  # Nothing more to download here: a second run fetches only the lists.
  : > "$out/.cartpick-downloads"
  # Debian 13 gave classic SDL 1.2 up for sdl12-compat, which needs SDL2.
  hint="use a release that has them"
  [[ " ${lacking[*]} " != *" libsdl1.2 "* ]] ||
    hint="Debian 12 (bookworm) has it: run it on a Debian 12 machine, or here, as root, in a fresh Debian 12 root: KEEP_ROOT=1 bash scripts/in-fresh-root.sh bookworm 'bash scripts/handheld.sh' (its card folder is then in the root it names, under cartpick/build-handheld/card/)"
  skip_step "Debian's ${VERSION_CODENAME:-release} offers no source package of ${lacking[*]}, which the handheld build is made from; $hint"
fi

next="${next_release[${VERSION_CODENAME:-}]:-}"
# The same archive as this release's own source lists.
# shellcheck disable=SC2016 # apt's own $(...) fields
archive=$(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Created-By: Sources' 2> /dev/null |
  awk -v c="${VERSION_CODENAME:-}" '$2 == c { print $1; exit }')
if [ -n "$next" ] && [ -n "$archive" ]; then
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $next main" \
    > "$out/.apt/etc/sources.list.d/next-release.list"
  update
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
    for _ in $(seq 1 $tries); do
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
# Linux's ABI has int-sized enums, where the bare compiler makes them short.
arch_flags=(-march=armv4t -marm -mtune=arm920t -mfloat-abi=soft -fno-short-enums)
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
# The kernel's headers that SDL's frame buffer, console and joystick code
# include, from Debian's armel cross headers (linux-libc-dev-armel-cross):
# only these folders, not that C library's own headers.
mkdir -p "$sysroot/kernel"
for folder in linux asm asm-generic; do
  ln -s "/usr/arm-linux-gnueabi/include/$folder" "$sysroot/kernel/$folder"
done

# What dietlibc's libm lacks and libpng, SDL_ttf and dietlibc's own pow
# and modf call, from musl's sources, built with musl's own headers: plain
# double functions of the same calling convention.
musl="$srcdir/musl"
mkdir -p "$out/obj/musl/bits"
sed -f "$musl/tools/mkalltypes.sed" "$musl/arch/arm/bits/alltypes.h.in" "$musl/include/alltypes.h.in" \
  > "$out/obj/musl/bits/alltypes.h"
musl_objects=()
for name in floor ceil exp exp_data log log_data frexp fmod \
  __math_oflow __math_uflow __math_xflow __math_divzero __math_invalid; do
  musl_objects+=("$out/obj/musl/$name.o")
  run "compiling musl's $name" arm-none-eabi-gcc "${arch_flags[@]}" -Os -std=c99 -nostdinc -ffreestanding \
    -I"$musl/arch/arm" -I"$musl/arch/generic" -I"$out/obj/musl" -I"$musl/src/include" \
    -I"$musl/src/internal" -I"$musl/include" -c "$musl/src/math/$name.c" -o "${musl_objects[-1]}"
done
run "archiving musl's functions" arm-none-eabi-ar rcs "$sysroot/lib/libmusl-m.a" "${musl_objects[@]}"
# dietlibc's memset and memcpy go byte by byte (its small string routines);
# musl's, in C, by words: they take the place of dietlibc's in its archive.
# GCC must not turn their loops back into calls to themselves.
string_objects=()
for name in memset memcpy; do
  string_objects+=("$out/obj/musl/$name.o")
  run "compiling musl's $name" arm-none-eabi-gcc "${arch_flags[@]}" -O2 -std=c99 -nostdinc -ffreestanding \
    -fno-builtin -fno-tree-loop-distribute-patterns -I"$musl/arch/arm" -I"$musl/arch/generic" -I"$out/obj/musl" \
    -I"$musl/src/include" -I"$musl/src/internal" -I"$musl/include" -c "$musl/src/string/$name.c" -o "${string_objects[-1]}"
done
run "putting musl's memset and memcpy in the C library" arm-none-eabi-ar r "$sysroot/lib/libc.a" "${string_objects[@]}"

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
    -c | -S | -E | -M | -MM) exec $2 ${arch_flags[*]} -nostdinc $3 -isystem "$sysroot/include" -isystem "$sysroot/kernel" -isystem "$gcc_include" -D__dietlibc__ "\$@" ;;
  esac
done
exec $2 ${arch_flags[*]} -nostdinc $3 -isystem "$sysroot/include" -isystem "$sysroot/kernel" -isystem "$gcc_include" -D__dietlibc__ \\
  -nostdlib -static "$sysroot/lib/start.o" -L"$sysroot/lib" \\
  -Wl,--start-group "\$@" $4 -lc -lm -lmusl-m "$libgcc" -Wl,--end-group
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
  local name=$1 mended
  run "building the fixture $name" "$out/bin/cc" -Os -Wall -Wextra -Werror -o "$fixtures/$name" "handheld/fixtures/$name.c"
  mended=$("${qemu[@]}" "$fixtures/$name" "${@:4}" 2>&1) || {
    echo "handheld: the fixture $name fails on the patched dietlibc: $mended" >&2
    exit 1
  }
  say "fixture $name with the patch: $mended"
  # shellcheck disable=SC2086
  eval "run 'building the fixture $name without the patch' $3"
  refused "fixture $name without the patch $2" "${qemu[@]}" "$fixtures/$name-unpatched" "${@:4}"
}
fixture printf64 "03-start-stack-alignment.patch" \
  "arm-none-eabi-gcc ${arch_flags[*]} -Os -nostdinc -isystem '$sysroot/include' -isystem '$gcc_include' -D__dietlibc__ -nostdlib -static '$fixtures/pristine/start.o' handheld/fixtures/printf64.c -L'$sysroot/lib' -lc '$libgcc' -lc -o '$fixtures/printf64-unpatched'"
fixture stat64size "04-stat64-old-abi-layout.patch" \
  "arm-none-eabi-gcc ${arch_flags[*]} -Os -nostdinc -isystem '$fixtures/pristine/include' -isystem '$sysroot/include' -isystem '$gcc_include' -D__dietlibc__ -nostdlib -static '$sysroot/lib/start.o' handheld/fixtures/stat64size.c -L'$sysroot/lib' -lc '$libgcc' -lc -o '$fixtures/stat64size-unpatched'" \
  "$fixtures/5000-bytes"
# shellcheck disable=SC2086 # dietlibc's flags, word by word as its make has them
run "compiling the unpatched readdir64" arm-none-eabi-gcc -D__dietlibc__ -I"$srcdir/dietlibc" \
  -isystem "$srcdir/dietlibc/include" $dietlibc_flags -c "$out/pristine/dietlibc/lib/readdir64.c" \
  -o "$fixtures/pristine/readdir64.o"
fixture readdir_after_enosys "11-readdir64-end-of-folder.patch" \
  "arm-none-eabi-gcc ${arch_flags[*]} -Os -nostdinc -isystem '$sysroot/include' -isystem '$gcc_include' -D__dietlibc__ -nostdlib -static '$sysroot/lib/start.o' handheld/fixtures/readdir_after_enosys.c '$fixtures/pristine/readdir64.o' -L'$sysroot/lib' -lc '$libgcc' -lc -o '$fixtures/readdir_after_enosys-unpatched'"

# The libraries, static, each from its Debian source. zlib, libpng and
# FreeType are compiled file by file: only the parts cartpick's PNG images
# and TrueType font need, without their configure scripts' guesses about a
# cross target.
cc="$out/bin/cc"
obj="$out/obj"
rm -rf "$obj"
# The libraries at -O2, not -Os: the frames and the start-up spend most of
# their instructions in them (docs/performance.md gives the figures), and
# at -O2 GCC also makes SDL's malloc and memset of a new surface one calloc,
# which dietlibc's zeroed pages need not clear.
library_optimisation=-O2
# LIBRARY FOLDER FLAGS -- FILES: compiles FILES (relative to FOLDER) into
# $sysroot/lib/libLIBRARY.a.
library() {
  local name=$1 folder=$2 flags=() file objects=()
  shift 2
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  mkdir -p "$obj/$name"
  for file; do
    objects+=("$obj/$name/$(basename "${file%.c}").o")
    run "compiling $name's $file" "$cc" "$library_optimisation" "${flags[@]}" -c "$folder/$file" -o "${objects[-1]}"
  done
  rm -f "$sysroot/lib/lib$name.a"
  run "archiving $name" arm-none-eabi-ar rcs "$sysroot/lib/lib$name.a" "${objects[@]}"
}

# zlib: inflate for libpng (the gz* file functions are not used).
library z "$srcdir/zlib" -DHAVE_UNISTD_H -DHAVE_STDARG_H -- \
  adler32.c compress.c crc32.c deflate.c infback.c inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c
cp "$srcdir/zlib/zlib.h" "$srcdir/zlib/zconf.h" "$sysroot/include/"

# libpng with its own prebuilt configuration, no NEON (an ARMv7 unit).
mkdir -p "$obj/png-config"
cp "$srcdir/libpng1.6/scripts/pnglibconf.h.prebuilt" "$obj/png-config/pnglibconf.h"
library png "$srcdir/libpng1.6" -DPNG_ARM_NEON_OPT=0 -I"$obj/png-config" -- \
  png.c pngerror.c pngget.c pngmem.c pngpread.c pngread.c pngrio.c pngrtran.c pngrutil.c pngset.c \
  pngtrans.c pngwio.c pngwrite.c pngwtran.c pngwutil.c
cp "$srcdir/libpng1.6/png.h" "$srcdir/libpng1.6/pngconf.h" "$obj/png-config/pnglibconf.h" "$sysroot/include/"

# FreeType with the modules that one TrueType font needs (handheld/ftmodule.h).
# Its WOFF reader inflates with the zlib above.
library freetype "$srcdir/freetype" -DFT2_BUILD_LIBRARY '-DFT_CONFIG_MODULES_H=<ftmodule.h>' -DFT_CONFIG_OPTION_SYSTEM_ZLIB \
  -I"$root/handheld" -I"$srcdir/freetype/include" -- \
  src/base/ftsystem.c src/base/ftinit.c src/base/ftdebug.c src/base/ftbase.c src/base/ftbitmap.c \
  src/base/ftglyph.c src/base/ftstroke.c src/base/ftsynth.c src/truetype/truetype.c src/sfnt/sfnt.c \
  src/smooth/smooth.c src/autofit/autofit.c src/psnames/psnames.c src/gzip/ftgzip.c
mkdir -p "$sysroot/include/freetype2"
cp -a "$srcdir/freetype/include/." "$sysroot/include/freetype2/"

# SDL 1.2 by its own configure: the frame buffer console and the dummy
# video driver, the Linux joystick; no audio, CD-ROM, threads, X11 or
# shared-object loading, none of which cartpick uses or the handheld build
# could link statically.
(
  cd "$srcdir/libsdl1.2"
  run "configuring SDL" ./configure --host=arm-linux --prefix="$sysroot" CC="$cc" CFLAGS="$library_optimisation" PKG_CONFIG=/bin/false \
    --disable-shared --enable-static --disable-audio --disable-cdrom --disable-threads --disable-loadso \
    --disable-assembly --disable-oss --disable-alsa --disable-esd --disable-pulseaudio --disable-arts \
    --disable-nas --disable-diskaudio --disable-dummyaudio --disable-video-x11 --disable-dga \
    --disable-video-directfb --disable-video-ps2gs --disable-video-ps3 --disable-video-ggi \
    --disable-video-svga --disable-video-aalib --disable-video-caca --disable-video-opengl \
    --disable-video-nanox --disable-video-qtopia --disable-video-picogui --enable-video-fbcon \
    --enable-video-dummy --disable-input-tslib --disable-pth --disable-pthreads --disable-rpath \
    --disable-clock_gettime --disable-screensaver
  run "building SDL" make -j "$jobs"
  run "installing SDL" make install-hdrs install-lib
)

# SDL_image with PNG alone (the other formats' files build to stubs), and
# SDL_ttf on the FreeType above.
library SDL_image "$srcdir/sdl-image1.2" -DLOAD_PNG -I"$sysroot/include/SDL" -- \
  IMG.c IMG_bmp.c IMG_gif.c IMG_jpg.c IMG_lbm.c IMG_pcx.c IMG_png.c IMG_pnm.c IMG_tga.c IMG_tif.c \
  IMG_webp.c IMG_xcf.c IMG_xpm.c IMG_xv.c IMG_xxx.c
cp "$srcdir/sdl-image1.2/SDL_image.h" "$sysroot/include/SDL/"
library SDL_ttf "$srcdir/sdl-ttf2.0" -I"$sysroot/include/SDL" -I"$sysroot/include/freetype2" -- SDL_ttf.c
cp "$srcdir/sdl-ttf2.0/SDL_ttf.h" "$sysroot/include/SDL/"

# libsupc++, the C++ run time's language support (exceptions, RTTI, new),
# for the bare compiler's ARMv4T multilib: Debian ships it only inside
# libstdc++-arm-none-eabi-newlib (about 300 MB), downloaded with the
# private apt and never installed; only that one archive is taken out.
newlib_cxx=libstdc++-arm-none-eabi-newlib
downloaded() { find "$out/.debs" -maxdepth 1 -name "${newlib_cxx}_*_all.deb" -printf '%f\n' | sort -V | tail -n 1; }
deb=$(downloaded)
if [ -z "$deb" ]; then
  for _ in $(seq 1 $tries); do
    (cd "$out/.debs" && apt-get -q download "$newlib_cxx") >> "$log" 2>&1 && break
  done
  deb=$(downloaded)
  [ -n "$deb" ] || { echo "handheld: $newlib_cxx could not be downloaded (in $log)" >&2; exit 1; }
fi
say "libsupc++ from $deb"
# Every download is here: a second run fetches only the lists.
: > "$out/.cartpick-downloads"
dpkg-deb --fsys-tarfile "$out/.debs/$deb" |
  tar -x -O ./usr/lib/arm-none-eabi/newlib/libsupc++.a > "$sysroot/lib/libsupc++.a"

# dietlibc declares its C99 functions (strtoll) only outside strict ISO C,
# which -std=c++17 is, and has no _Exit at all: libstdc++'s <cstdlib> is
# told to leave the C99 set out (cartpick uses none of it).
cxx_flags="-U__STRICT_ANSI__ -D_GLIBCXX_USE_C99_STDLIB=0 -isystem $cxx_include -isystem $cxx_include/arm-none-eabi"
wrapper c++ arm-none-eabi-g++ "$cxx_flags" "-lcartpick-runtime -lsupc++ -lpthread"
sed -i 's/-nostdlib -static/-nostdlib -static -Wl,--wrap=main -Wl,--no-enum-size-warning/' "$out/bin/c++"
mkdir -p "$obj/runtime"
run "compiling the C++ run time" "$out/bin/c++" -std=c++17 -Os -Wall -Wextra -Wpedantic -Werror \
  -c handheld/runtime.cpp -o "$obj/runtime/runtime.o"
run "archiving the C++ run time" arm-none-eabi-ar rcs "$sysroot/lib/libcartpick-runtime.a" "$obj/runtime/runtime.o"

# pkg-config's view of the three SDL libraries, static: what each links.
mkdir -p "$sysroot/lib/pkgconfig"
cat > "$sysroot/lib/pkgconfig/sdl.pc" <<PC
Name: sdl
Description: SDL 1.2 for the handheld
Version: 1.2.15
Cflags: -I$sysroot/include/SDL -D_GNU_SOURCE=1
Libs: -L$sysroot/lib -lSDL
PC
cat > "$sysroot/lib/pkgconfig/SDL_image.pc" <<PC
Name: SDL_image
Description: SDL_image for the handheld, PNG alone
Version: 1.2.12
Requires: sdl
Cflags: -I$sysroot/include/SDL
Libs: -L$sysroot/lib -lSDL_image -lpng -lz
PC
cat > "$sysroot/lib/pkgconfig/SDL_ttf.pc" <<PC
Name: SDL_ttf
Description: SDL_ttf for the handheld
Version: 2.0.11
Requires: sdl
Cflags: -I$sysroot/include/SDL -I$sysroot/include/freetype2
Libs: -L$sysroot/lib -lSDL_ttf -lfreetype
PC

# cartpick itself, with the project's own CMake build, and its card folder,
# optimised for speed as the libraries are: at -Os its own code took
# 1.4 times the instructions from main to the first frame.
run "configuring cartpick" cmake -S . -B "$out/cartpick" -DCMAKE_TOOLCHAIN_FILE=cmake/handheld.cmake \
  -DCARTPICK_HANDHELD="$out" -DCMAKE_BUILD_TYPE=Release -DCARTPICK_HANDHELD_CHECKS=ON
run "building cartpick" cmake --build "$out/cartpick" -j "$jobs" --target cartpick cartpick_oom_check cartpick_frame_dump

# errno as the kernel set it, whatever links the program: a fixture whose
# open fails, linked by the C compiler and by cartpick's own link line
# (CMake's, with only the object and the output changed), which takes in
# dietlibc's libpthread; first shown that line with the unpatched
# libpthread, whose errno the program never reads.
mkdir -p "$fixtures/pristine/libpthread"
cp "$out/pristine/dietlibc/libpthread/pthread_internal.c" "$fixtures/pristine/libpthread/"
# shellcheck disable=SC2086 # dietlibc's flags, word by word as its make has them
run "compiling the unpatched libpthread's errno" arm-none-eabi-gcc -D__dietlibc__ -I"$srcdir/dietlibc" \
  -I"$srcdir/dietlibc/libpthread" -isystem "$srcdir/dietlibc/include" $dietlibc_flags \
  -c "$fixtures/pristine/libpthread/pthread_internal.c" -o "$fixtures/pristine/pthread_internal.o"
cp "$sysroot/lib/libpthread.a" "$fixtures/pristine/libpthread.a"
run "archiving the unpatched libpthread" arm-none-eabi-ar r "$fixtures/pristine/libpthread.a" "$fixtures/pristine/pthread_internal.o"
sed "s|-lpthread|$fixtures/pristine/libpthread.a|" "$out/bin/c++" > "$fixtures/c++-unpatched"
chmod +x "$fixtures/c++-unpatched"
link_line=$(cat "$out/cartpick/CMakeFiles/cartpick.dir/link.txt")
cartpick_main=" CMakeFiles/cartpick.dir/src/app/main.cpp.o -o cartpick "
if [[ "$link_line" != "$out/bin/c++ "*"$cartpick_main"* ]]; then
  echo "handheld: cartpick's link line is not the one the errno check knows: $link_line" >&2
  exit 1
fi
# DRIVER OBJECT OUTPUT: OBJECT linked by cartpick's line, with DRIVER for c++.
link_as_cartpick() {
  local line="${link_line/"$cartpick_main"/ $2 -o $3 }"
  (cd "$out/cartpick" && sh -c "$1${line#"$out/bin/c++"}")
}
run "compiling the fixture errno_open" "$cc" -Os -Wall -Wextra -Werror -c handheld/fixtures/errno_open.c -o "$fixtures/errno_open.o"
run "linking the fixture errno_open as C" "$cc" "$fixtures/errno_open.o" -o "$fixtures/errno_open-c"
run "linking the fixture errno_open as cartpick" link_as_cartpick "$out/bin/c++" "$fixtures/errno_open.o" \
  "$fixtures/errno_open-cartpick"
run "linking the fixture errno_open as cartpick, unpatched" link_as_cartpick "$fixtures/c++-unpatched" \
  "$fixtures/errno_open.o" "$fixtures/errno_open-unpatched"
refused "errno of a failed open without 09-one-errno-with-libpthread.patch" \
  "${qemu[@]}" "$fixtures/errno_open-unpatched" "linked as cartpick is"
passes "errno of a failed open, linked as C" "${qemu[@]}" "$fixtures/errno_open-c" "errno, linked as C"
passes "errno of a failed open, linked as cartpick is" "${qemu[@]}" "$fixtures/errno_open-cartpick" "errno, linked as cartpick is"

# Only what the handheld has, in the program before it is stripped: its
# system calls against the firmware's own table (handheld/firmware-calls),
# each named from Debian's. The check is first shown programs it must
# refuse.
check=(python3 -B handheld/check_binary.py)
tables=(/usr/arm-linux-gnueabi/include/asm/unistd-oabi.h handheld/firmware-calls)
for refused in above_v4t thumb_code new_abi_call firmware_lacks; do
  run "building the fixture $refused" "$cc" -Os -o "$fixtures/$refused" "handheld/fixtures/$refused.c"
done
run "building the ARMv5TE fixture" "$cc" -march=armv5te -Os -o "$fixtures/armv5te" handheld/fixtures/printf64.c
# The same program flagged 26-bit APCS in its ELF header (e_flags, byte 36).
cp "$fixtures/printf64" "$fixtures/apcs26"
printf '\010' | dd of="$fixtures/apcs26" bs=1 seek=36 conv=notrunc status=none
for refused in armv5te apcs26 above_v4t thumb_code new_abi_call firmware_lacks; do
  refused "binary check on $refused" "${check[@]}" "$fixtures/$refused" "${tables[@]}" handheld/syscall-fallbacks
done
# Without its fallback list, cartpick's fstatat64 (327) must be refused.
: > "$fixtures/no-fallbacks"
refused "binary check on cartpick without the fallback list" \
  "${check[@]}" "$out/cartpick/cartpick" "${tables[@]}" "$fixtures/no-fallbacks"
passes "the binary check (cartpick holds what the handheld does not have)" \
  "${check[@]}" "$out/cartpick/cartpick" "${tables[@]}" handheld/syscall-fallbacks

# The card folder: the program, stripped, beside its images, font and
# licence, and the launcher beside the folder.
rm -rf "$out/card"
run "laying out the card folder" cmake --install "$out/cartpick" --prefix "$out/card/cartpick"
arm-none-eabi-strip "$out/card/cartpick/cartpick"
# The firmware's menu lists the *.gpe files at the card's root; the launcher
# there starts cartpick from its folder and gives the menu back.
install -m 755 handheld/cartpick.gpe "$out/card/cartpick.gpe"
say "card folder $out/card: cartpick.gpe, and in cartpick/: cartpick $(stat -c %s "$out/card/cartpick/cartpick") bytes, $(find "$out/card/cartpick" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')"

# Under qemu on an ARM925T core (ARMv4T): the out-of-memory refusals, and
# the scan trace against this machine's own build of the same source.
rm -rf "$out/run"
mkdir -p "$out/run/oom"
if ! "${qemu[@]}" "$out/cartpick/cartpick_oom_check" "$out/run/oom" > "$out/run/oom.out" 2> "$out/run/oom.err"; then
  cat "$out/run/oom.err" >&2
  echo "handheld: the out-of-memory refusals do not hold on the handheld's build" >&2
  exit 1
fi
sed 's/^/out of memory: /' "$out/run/oom.err" | tee -a "$log"
run "configuring this machine's build" cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DCARTPICK_HANDHELD_CHECKS=ON
run "building this machine's build" cmake --build "$out/native" -j "$jobs" --target cartpick cartpick_frame_dump
run "laying out this machine's card folder" cmake --install "$out/native" --prefix "$out/native-card"
# This machine's build reads the same presses through SDL's own Linux
# joystick driver, which this library makes take a FIFO for a 19-button pad.
run "building the pad's stand-in for this machine" cc -shared -fPIC -O2 -Wall -Wextra -Werror \
  -o "$out/native/pad-shim.so" tests/e2e/shims/pad.c -ldl

# The handheld's pad through a stood-in /dev/GPIO (qemu's -L prefix finds
# a FIFO there): SDL's events for each of its buttons, the scan traces of
# both builds on the end-to-end suite's trees walked with the same presses,
# and a walk that launches a ROM. Each is first shown the pad's words in
# layouts it must refuse.
run "building the pad's event reader" "$cc" -Os -Wall -Wextra -Werror -I"$sysroot/include/SDL" -D_GNU_SOURCE=1 \
  -o "$fixtures/pad_events" handheld/pad_events.c -L"$sysroot/lib" -lSDL
pad_checks=(
  "pad buttons|handheld/pad_buttons.py|$out/run/buttons|$fixtures/pad_events|${qemu[*]}"
  "scan traces|handheld/compare_trace.py|$out/run/trace|$out/card/cartpick|${qemu[*]}|$out/native-card|$out/native/pad-shim.so"
  "pad walk|handheld/pad_walk.py|$out/run/pad|$out/card/cartpick|${qemu[*]}"
)
for entry in "${pad_checks[@]}"; do
  IFS='|' read -r -a check_args <<< "$entry"
  for wrong in "active-low" "one bit off"; do
    refused "${check_args[0]} with the pad's words $wrong" python3 -B "${check_args[@]:1}" "$wrong"
  done
  passes "the ${check_args[0]} check" python3 -B "${check_args[@]:1}"
done

# The firmware's kernel has no fstatat (handheld/firmware-calls ends before
# 327): the failures' messages, the scan traces and the pad walk again, the
# frame and the launcher's rows run with this machine's newfstatat
# answering ENOSYS wherever it is asked of a folder's descriptor
# (handheld/without_fstatat.c), as qemu asks it for the program's
# fstatat64. A fixture first shows that the filter answers so, and that
# stat and fstat still work under it.
run "building the filter without fstatat" cc -O2 -Wall -Wextra -Werror -o "$fixtures/without_fstatat" handheld/without_fstatat.c
run "building the fixture fstatat_enosys" "$cc" -Os -Wall -Wextra -Werror -o "$fixtures/fstatat_enosys" \
  handheld/fixtures/fstatat_enosys.c
refused "fstatat without the filter" "${qemu[@]}" "$fixtures/fstatat_enosys"
passes "fstatat under the filter" "$fixtures/without_fstatat" "${qemu[@]}" "$fixtures/fstatat_enosys"
no_fstatat="$fixtures/without_fstatat ${qemu[*]}"

# The failures' messages as this machine's build says them, the C
# library's description of an errno apart (handheld/compare_messages.py),
# with fstatat answering ENOSYS as on the firmware's kernel; first shown
# cartpick itself linked with the unpatched libpthread. The runs' system
# calls are logged for the check of the calls made, below.
strace_logs="$out/run/strace"
mkdir -p "$strace_logs"
# The unreadable folder's case runs as nobody, who logs here too.
chmod 1777 "$strace_logs"
run "building the fixture strerror" "$cc" -Os -Wall -Wextra -Werror -o "$fixtures/strerror" handheld/fixtures/strerror.c
run "linking cartpick with the unpatched libpthread" link_as_cartpick "$fixtures/c++-unpatched" \
  CMakeFiles/cartpick.dir/src/app/main.cpp.o "$fixtures/cartpick-unpatched"
rm -rf "$fixtures/card-unpatched"
cp -a "$out/card/cartpick" "$fixtures/card-unpatched"
cp "$fixtures/cartpick-unpatched" "$fixtures/card-unpatched/cartpick"
messages=(python3 -B handheld/compare_messages.py "$out/run/messages")
messages_rest=("$out/native-card" "$out/native/pad-shim.so" "${qemu[*]} $fixtures/strerror")
refused "messages check on cartpick without 09-one-errno-with-libpthread.patch" \
  "${messages[@]}" "$fixtures/card-unpatched" "$no_fstatat" "${messages_rest[@]}"
passes "the messages check" "${messages[@]}" "$out/card/cartpick" "$no_fstatat -d strace -D $strace_logs/messages-%d.log" \
  "${messages_rest[@]}"

trace_rest=("$out/native-card" "$out/native/pad-shim.so")
refused "scan traces without fstatat on cartpick without 09-one-errno-with-libpthread.patch" \
  python3 -B handheld/compare_trace.py "$out/run/trace-without-fstatat" "$fixtures/card-unpatched" "$no_fstatat" "${trace_rest[@]}"
passes "the scan traces without fstatat" \
  python3 -B handheld/compare_trace.py "$out/run/trace-without-fstatat" "$out/card/cartpick" "$no_fstatat" "${trace_rest[@]}"
passes "the pad walk without fstatat" \
  python3 -B handheld/pad_walk.py "$out/run/pad-without-fstatat" "$out/card/cartpick" "$no_fstatat -d strace -D $strace_logs/walk-%d.log"

# The calls the program really made in those runs (a start, walks, a
# launch, folders refused, with and without fstatat), against the same
# tables; first shown the log of a run that makes a call the firmware lacks.
"${qemu[@]}" -d strace -D "$fixtures/firmware_lacks.log" "$fixtures/firmware_lacks" > /dev/null 2>&1 || true
refused "calls check on a run that makes getxattr" "${check[@]}" "$out/cartpick/cartpick" "${tables[@]}" \
  handheld/syscall-fallbacks "$fixtures/firmware_lacks.log"
passes "the calls check (the runs made only calls the firmware has or the program copes without)" \
  "${check[@]}" "$out/cartpick/cartpick" "${tables[@]}" handheld/syscall-fallbacks "$strace_logs"/*.log

# One frame in 5-6-5: the handheld's build under qemu and this machine's,
# each on SDL's dummy driver, against each other and against this machine's
# build in a real X window; first shown frames that differ by one letter.
frame_check=(python3 -B handheld/compare_frame.py "$out/run/frame" "$out/card/cartpick"
  "$out/cartpick/cartpick_frame_dump" "$no_fstatat" "$out/native-card" "$out/native/cartpick_frame_dump" "$out/native")
for wrong in other-window other-dump; do
  refused "frame check with a letter changed ($wrong)" "${frame_check[@]}" "$wrong"
done
passes "the frame check" "${frame_check[@]}"
# The launcher, started as a menu might start it, on this card folder: its
# rows (tests/e2e/test_launcher.py) with the program under qemu.
if ! (cd tests/e2e && CARTPICK_HANDHELD_CARD="$out/card" CARTPICK_HANDHELD_QEMU="$no_fstatat" \
  python3 -B -m unittest -v test_launcher.OnTheHandheldsBuild) >> "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "handheld: the launcher does not give the menu back as it should (above)" >&2
  exit 1
fi
say "launcher: over round trips the menu comes back once for each ending (an emulator that exits, execs the menu or leaves a child; a quit; a program that cannot start), never over the emulator, and nothing of the launcher stays"
say "handheld: all checks passed"
say "To put it on the card: copy $out/card/cartpick.gpe and the folder $out/card/cartpick/ to the card's top folder, then put vantelo and your ROM folders into cartpick/ there (docs/handheld.md)"
