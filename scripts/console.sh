#!/usr/bin/env bash
# The handheld's own stack in a virtual machine: cartpick on the Linux
# framebuffer (classic SDL's fbcon driver; where the release's SDL 1.2 is
# sdl12-compat, SDL2's KMSDRM driver), a FAT card through the kernel's vfat
# and a kernel pad (uinput), all from Debian's packages. Builds the guest
# in build-console/ (CARTPICK_CONSOLE_DIR) with
# tests/e2e/console/build-guest.sh, then runs the console rows
# (tests/e2e/console/rows.py) through the end-to-end harness's console back
# end, which boots the guest without a display.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${CARTPICK_CONSOLE_DIR:-build-console}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
started=$SECONDS
# shellcheck source=SCRIPTDIR/phase.sh
source scripts/phase.sh
phase "Making the guest in $dir" bash tests/e2e/console/build-guest.sh "$dir"
# The builder's last line: its time, and what it downloaded.
tail -n 1 "$CARTPICK_SETUP_LOG"
sdl12=$(cat "$dir/sdl12")
# The rows make the card with mkfs.vfat, which may sit in /usr/sbin.
export PATH=$PATH:/usr/sbin:/sbin

# KVM only where a boot with it reaches the guest's init within 30 s: on a
# machine that is itself virtual, qemu may take KVM and then crawl.
export CARTPICK_CONSOLE_DIR=$dir CARTPICK_BUILD_DIR=$dir/picker CARTPICK_CONSOLE_SDL12=$sdl12
accel=tcg
if (cd tests/e2e && python3 -B -c 'import sys; from console import backend; sys.exit(0 if backend.kvm_works() else 1)'); then
  accel=kvm
fi
echo "console: booting with $accel"

# The rows: the harness boots the guest as it needs it.
status=0
(cd tests/e2e && CARTPICK_CONSOLE_ACCEL=$accel python3 -B -m unittest -v "${CARTPICK_CONSOLE_ROWS:-console.rows}" < /dev/null) || status=$?
echo "console: $((SECONDS - started)) s in all"
exit "$status"
