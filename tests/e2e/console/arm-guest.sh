#!/usr/bin/env bash
# The ARM guest: a machine of the handheld's kind for the handheld's own
# static ARMv4T program (build-handheld/card/cartpick, scripts/handheld.sh).
# qemu-system-arm's Versatile PB (an ARM926 core; TCG) with a Linux built
# here from Debian's source, which keeps the old ABI's system calls
# (OABI_COMPAT) that no Debian armel kernel has, and an initrd of Debian's
# busybox-static (armel) with tests/e2e/console/arm-init.sh. Builds into
# build-arm-guest/ (CARTPICK_ARM_GUEST_DIR): zImage, versatile-pb.dtb,
# initrd.gz; then runs the rows (tests/e2e/console/arm_rows.py), which boot
# it once. bench/arm_guest_memory.py measures the picker's memory on it.
#
# The kernel's source comes as Debian's linux-source-6.1 binary package
# (apt-get download + dpkg-deb, 139 MB), not `apt-get source linux`: one
# file with Debian's patches already applied, where apt-get source would
# need deb-src lists and dpkg-source to apply Debian's patch series to the
# upstream tarball.
# Packages come through an apt of the build's own (scripts/private-apt.sh,
# armel as its only architecture; nothing of this machine's apt changes).
#
# Usage: tests/e2e/console/arm-guest.sh   (CARTPICK_ARM_GUEST_JOBS: the
#        kernel build's jobs, nproc unless given)
# Exit 77: the release's registry lacks a package the guest is made of
# (named in the message); any other failure exits 1 and says what failed.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD

dir=${CARTPICK_ARM_GUEST_DIR:-build-arm-guest}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
log=$dir/build.log
: > "$log"
started=$SECONDS
# shellcheck source=SCRIPTDIR/../../../scripts/phase.sh
source scripts/phase.sh
# The kernel source's binary package for the release's kernel series.
declare -A kernel_source=([bookworm]=linux-source-6.1 [trixie]=linux-source-6.12)
# shellcheck source=/dev/null
. /etc/os-release
source_package=${kernel_source[${VERSION_CODENAME:-}]:-}
if [ -z "$source_package" ]; then
  skip_step "arm guest: no kernel source package is known for ${VERSION_CODENAME:-this release} (add it to $0)"
fi

for tool in qemu-system-arm arm-linux-gnueabi-gcc make flex bison bc mkfs.vfat mcopy; do
  command -v "$tool" > /dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" > /dev/null || {
    echo "$0: $tool is missing: run scripts/deps.sh test" >&2
    exit 1
  }
done
export PATH=$PATH:/usr/sbin:/sbin
# The handheld build (its compiler and card folder) comes first.
handheld=$root/build-handheld
if [ ! -x "$handheld/bin/cc" ] || [ ! -x "$handheld/card/cartpick/cartpick" ]; then
  echo "$0: no handheld build in $handheld: run scripts/handheld.sh first" >&2
  exit 1
fi

# A step's own output goes to the log; on failure its end is shown (run,
# scripts/phase.sh).
who="arm guest"

# shellcheck source=SCRIPTDIR/../../../scripts/private-apt.sh
. scripts/private-apt.sh
private_apt "$dir/.apt" armel "$dir/debs"
updated=no
for _ in 1 2 3; do
  if apt-get -q update >> "$log" 2>&1; then updated=yes; break; fi
done
[ "$updated" = yes ] || { tail -n 5 "$log" >&2; echo "arm guest: apt-get update for armel failed three times" >&2; exit 1; }
# The lists as apt fetched them (compressed; unpacked they take about five
# times as much): its "Fetched" lines so far, all of them the update's.
lists=$(awk '/^Fetched [0-9.,]+ [kMG]?B in / { n = $2; gsub(",", "", n); u = $3
  bytes += n * (u == "kB" ? 1e3 : u == "MB" ? 1e6 : u == "GB" ? 1e9 : 1) } END { printf "%.1f", bytes / 1e6 }' "$log")

downloaded=0
# PACKAGE: its newest .deb in $dir/debs (kept between runs), in $deb.
fetch() {
  local package=$1 version
  if ! apt-cache show "$package" > /dev/null 2>&1; then
    skip_step "Debian's ${VERSION_CODENAME:-release} (armel) has no package $package, which the ARM guest is made of"
  fi
  version=$(apt-cache policy "$package" | sed -n 's/^  Candidate: //p')
  deb=$(compgen -G "$dir/debs/${package}_${version/:/%3a}_*.deb" | head -n 1 || true)
  if [ -z "$deb" ]; then
    for _ in 1 2 3; do
      (cd "$dir/debs" && apt-get -q download "$package") >> "$log" 2>&1 && break
    done
    deb=$(compgen -G "$dir/debs/${package}_${version/:/%3a}_*.deb" | head -n 1 || true)
    [ -n "$deb" ] || { echo "arm guest: $package $version could not be downloaded (in $log)" >&2; exit 1; }
    downloaded=$((downloaded + $(stat -c %s "$deb")))
  fi
}
fetch "$source_package"
kernel_deb=$deb
fetch busybox-static
busybox_deb=$deb
: > "$dir/.cartpick-downloads"

# The source, unpacked afresh when the package changes.
src=$dir/linux
if [ "$(cat "$dir/linux.done" 2> /dev/null)" != "$(basename "$kernel_deb")" ]; then
  rm -rf "$src" "$dir/kernel"
  mkdir -p "$src"
  dpkg-deb --fsys-tarfile "$kernel_deb" | tar -xO --wildcards './usr/src/linux-source-*.tar.xz' |
    tar -xJ -C "$src" --strip-components=1
  basename "$kernel_deb" > "$dir/linux.done"
fi
echo "arm guest: $(basename "$kernel_deb") unpacked at $((SECONDS - started)) s; fetched $((downloaded / 1000000)) MB of packages and $lists MB of lists"

# The kernel: versatile_defconfig (which has the new ABI with the old
# ABI's system calls beside it, AEABI and OABI_COMPAT, the PL111 display,
# the PL050 keyboard and the PL011 serial lines) with what the rows need
# added and what nothing here uses taken away, so that its build stays
# short on CI's two cores. Every option is checked afterwards: one that a
# dependency left unset fails the build here, not the boot.
wanted=(
  # What the rows stand on, from versatile_defconfig: the new ABI with the
  # old ABI's system calls, the display and the PS/2 keyboard.
  AEABI=y OABI_COMPAT=y DRM_PL111=y SERIO_AMBAKMI=y KEYBOARD_ATKBD=y SERIAL_AMBA_PL011=y
  # The whole kernel in one file: the initrd loads nothing.
  MODULES=n
  # /dev made by the kernel, the initrd's init needing no mdev.
  DEVTMPFS=y DEVTMPFS_MOUNT=y
  # The card: FAT with long names, its default code page and character set
  # (ISO 8859-1, for the rows' iocharset=iso8859-1 mount) and UTF-8, which
  # long names are given in by default as in Debian's own kernels.
  FAT_FS=y VFAT_FS=y NLS=y NLS_CODEPAGE_437=y NLS_ISO8859_1=y NLS_UTF8=y FAT_DEFAULT_UTF8=y
  # The results disk and the card on virtio-blk over the Versatile PB's
  # PCI: the PL181 card reader never detects a card under qemu.
  PCI=y PCI_VERSATILE=y VIRTIO_MENU=y VIRTIO_PCI=y VIRTIO_PCI_LEGACY=y BLK_DEV=y VIRTIO_BLK=y
  # A RAM file system for the memory benchmark's 100,000 entries, and /tmp.
  TMPFS=y
  # The framebuffer device SDL's fbcon driver opens, on the PL111 DRM
  # driver (pl111drmfb), and the virtual terminals it takes.
  DRM_FBDEV_EMULATION=y VT=y VT_CONSOLE=y UNIX98_PTYS=y
  # The kernel's own logo would be drawn on the framebuffer the rows read.
  LOGO=n
  # Unused here and long to build: networking and what needs it (NFS),
  # flash, the card reader, sound, other file systems, SPI devices.
  NET=n MTD=n MMC=n SOUND=n EXT2_FS=n JFFS2_FS=n CRAMFS=n MINIX_FS=n ROMFS_FS=n
  NFS_FS=n NFSD=n SPI=n RTC_CLASS=n DEBUG_FS=n NEW_LEDS=n SERIAL_8250=n
  # No swap: nothing here pages out, and the memory benchmark reads the
  # picker's resident figures.
  SWAP=n
)
kernel=$dir/kernel
jobs=${CARTPICK_ARM_GUEST_JOBS:-$(nproc)}
make_kernel=(make -C "$src" O="$kernel" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- -j "$jobs")
config_args=()
for option in "${wanted[@]}"; do
  case "${option#*=}" in
    y) config_args+=(-e "${option%=*}") ;;
    n) config_args+=(-d "${option%=*}") ;;
  esac
done
mkdir -p "$kernel"
run "configuring the kernel" "${make_kernel[@]}" versatile_defconfig
run "setting the kernel's options" "$src/scripts/config" --file "$kernel/.config" "${config_args[@]}"
run "completing the kernel's configuration" "${make_kernel[@]}" olddefconfig
for option in "${wanted[@]}"; do
  name=CONFIG_${option%=*}
  case "${option#*=}" in
    y) grep -qx "$name=y" "$kernel/.config" ;;
    n) ! grep -q "^$name=" "$kernel/.config" ;;
  esac || { echo "arm guest: the kernel's configuration could not have $option (its dependencies?)" >&2; exit 1; }
done
kernel_started=$SECONDS
# The board's device trees (versatile-ab and -pb: the only platform in the
# configuration): their folder differs between releases (arm/ in 6.12).
run "building the kernel" "${make_kernel[@]}" zImage dtbs
cp "$kernel/arch/arm/boot/zImage" "$dir/zImage"
cp "$(find "$kernel/arch/arm/boot/dts" -name versatile-pb.dtb | head -n 1)" "$dir/versatile-pb.dtb"
echo "arm guest: kernel built in $((SECONDS - kernel_started)) s with $jobs jobs ($(stat -c %s "$dir/zImage") bytes)"

# The initrd: busybox, the init script and the shot helper of the x86
# guest's, and the programs built for the handheld that the rows run.
initrd_tree=$(mktemp -d "$dir/initrd.XXXXXX")
trap 'rm -rf "$initrd_tree"' EXIT
unpacked=$dir/busybox
rm -rf "$unpacked"
dpkg-deb -x "$busybox_deb" "$unpacked"
busybox=$(compgen -G "$unpacked/usr/bin/busybox" || echo "$unpacked/bin/busybox")
mkdir -p "$initrd_tree"/{bin,etc,proc,sys,dev,tmp}
cp "$busybox" "$initrd_tree/bin/busybox"
ln -s bin/busybox "$initrd_tree/init"
cp tests/e2e/console/arm-init.sh "$initrd_tree/etc/cartpick-agent"
cp tests/e2e/console/agent.sh "$initrd_tree/etc/cartpick-serve"
echo "::sysinit:/bin/busybox sh /etc/cartpick-agent" > "$initrd_tree/etc/inittab"
# The results disk is this guest's first: it has no root disk before it.
sed 's|/dev/vdc|/dev/vda|' tests/e2e/console/shot.sh > "$initrd_tree/bin/shot"
chmod +x "$initrd_tree/bin/shot"
# The shell stand-in (tests/standin/vantelo) asks for bash, which the
# guest does not have: busybox's sh runs it (it uses nothing of bash's own).
printf '#!/bin/sh\nexec /bin/sh "$@"\n' > "$initrd_tree/bin/bash"
chmod +x "$initrd_tree/bin/bash"
# The emulator stand-in that takes the screen, built for the handheld as the
# picker is (static, dietlibc, the handheld's SDL), for the hand-over rows.
run "building the SDL stand-in for the handheld" "$handheld/bin/cc" -Os -Wall -Wextra -Werror -D_GNU_SOURCE=1 \
  -I"$handheld/sysroot/include/SDL" -o "$initrd_tree/bin/cartpick-sdlstandin" tests/e2e/console/sdlstandin.c -lSDL
# What a virtual terminal is left as (the console rows' helper), set and
# read in the guest, built for the handheld too.
run "building the terminal helper for the handheld" "$handheld/bin/cc" -Os -Wall -Wextra -Werror \
  -o "$initrd_tree/bin/cartpick-vt" tests/e2e/console/vt.c
# The armel busybox's own cpio, under qemu's user emulation.
(cd "$initrd_tree" && find . | qemu-arm-static "$initrd_tree/bin/busybox" cpio -o -H newc 2> /dev/null) |
  gzip -9 > "$dir/initrd.gz"
echo "arm guest: made in $((SECONDS - started)) s"

# The rows, on one boot, against the X window of the native build (the
# suites step's, build/, unless CARTPICK_BUILD_DIR names another).
export CARTPICK_ARM_GUEST_DIR=$dir CARTPICK_BUILD_DIR=${CARTPICK_BUILD_DIR:-$root/build}
[ -x "$CARTPICK_BUILD_DIR/cartpick" ] || {
  echo "$0: no native build in $CARTPICK_BUILD_DIR for the X window's frames: build it first (scripts/test.sh's suites step)" >&2
  exit 1
}
status=0
(cd tests/e2e && python3 -B -m unittest -v console.arm_rows < /dev/null) || status=$?
echo "arm guest: $((SECONDS - started)) s in all"
exit "$status"
