#!/usr/bin/env bash
# The console guest, built in DIR (made by scripts/console.sh, which then
# runs the rows): this release's kernel and busybox-static unpacked with
# dpkg-deb, an initrd of busybox, the few modules and init.sh, a minbase
# root of this release with the picker's run-time libraries written into
# an ext4 image with `mke2fs -d` (nothing is mounted on this machine but
# what debootstrap mounts inside the root while it runs, which is unmounted
# whatever happens), and the picker built from the checkout and installed
# as by hand. DIR/sdl12 says which SDL 1.2 the release's rows run on.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$(cd "$1" && pwd)
cd "$(dirname "$0")/../../.."
release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
arch=$(dpkg --print-architecture)
mirror=http://deb.debian.org/debian
# What the picker needs at run time, and nothing it is built with.
run_time=(libsdl1.2debian libsdl-image1.2 libsdl-ttf2.0-0)
candidates=$(apt-cache policy libsdl1.2-compat libsdl1.2debian 2> /dev/null)
sdl_candidate=$(grep -A2 '^libsdl1.2debian:' <<< "$candidates" | sed -n 's/^  Candidate: //p')
# The fbcon rows need classic SDL's framebuffer driver. A release whose SDL
# 1.2 is sdl12-compat (Debian 13) has none: there the release's own SDL 1.2
# runs on SDL2's KMSDRM driver, and the fbcon rows are not that release's.
kms_run_time=(libgbm1 libegl1 libegl-mesa0 libgl1-mesa-dri libgl1 libgles2)
case "$sdl_candidate" in
  1.2.15*)
    sdl12=classic
    # sdl12-compat beside classic SDL where the release has both (Debian
    # 12), with what SDL2's KMSDRM driver loads: GBM, EGL, GL and Mesa.
    if grep -q '^libsdl1.2-compat:' <<< "$candidates"; then
      run_time+=(libsdl1.2-compat "${kms_run_time[@]}")
    fi
    ;;
  *)
    sdl12=compat
    echo "console: $release's SDL 1.2 is sdl12-compat ($sdl_candidate): its rows run on SDL2's KMSDRM driver; the classic SDL fbcon rows are not $release's"
    run_time+=("${kms_run_time[@]}")
    ;;
esac
echo "$sdl12" > "$dir/sdl12"
# The modules the guest loads, by name; modules.dep gives what they need.
modules=(virtio_pci virtio_blk crc32c_generic ext4 vfat nls_cp437 nls_ascii nls_iso8859_1 nls_utf8
  uinput joydev evdev cirrus bochs)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null && { sudo -n true 2> /dev/null || { [ -t 0 ] && sudo -v; }; }; then
    as_root=(sudo)
  else
    echo "$0: debootstrap needs root (or sudo) to make the guest's root; run as root" >&2
    exit 1
  fi
fi
for tool in qemu-system-x86_64 debootstrap mke2fs mkfs.vfat mcopy gcc cmake; do
  command -v "$tool" > /dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" > /dev/null || {
    echo "$0: $tool is missing: run scripts/deps.sh test" >&2
    exit 1
  }
done
export PATH=$PATH:/usr/sbin:/sbin

started=$SECONDS
downloaded=0
# PACKAGE...: the newest of each in this release's registry, unpacked into
# $dir/unpacked (apt retries each download).
fetch() {
  mkdir -p "$dir/debs" "$dir/unpacked"
  local package deb
  for package in "$@"; do
    deb=$(compgen -G "$dir/debs/${package}_*.deb" | head -n 1 || true)
    if [ -z "$deb" ]; then
      (cd "$dir/debs" && apt-get -o Acquire::Retries=5 -q download "$package") 2>&1 |
        grep -v '^W: Download is performed unsandboxed' || true
      deb=$(compgen -G "$dir/debs/${package}_*.deb" | head -n 1 || true)
      [ -n "$deb" ] || { echo "$0: could not download $package" >&2; return 1; }
      downloaded=$((downloaded + $(stat -c %s "$deb")))
    fi
    dpkg-deb -x "$deb" "$dir/unpacked"
  done
}

# The kernel the release's meta package stands for, with its modules.
# apt-cache fails outright without package lists; under pipefail that
# would end the script here without a word.
kernel_package=$(apt-cache depends "linux-image-$arch" 2> /dev/null |
  awk '/Depends: linux-image-/ { print $2; exit }' || true)
[ -n "$kernel_package" ] || {
  echo "$0: the registry names no kernel for linux-image-$arch (no package lists? apt-get update)" >&2
  exit 1
}
fetch "$kernel_package" busybox-static
version=${kernel_package#linux-image-}
cp "$dir/unpacked/boot/vmlinuz-$version" "$dir/vmlinuz"
# Releases differ in whether the packages' files sit under /usr.
busybox=$(compgen -G "$dir/unpacked/usr/bin/busybox" || echo "$dir/unpacked/bin/busybox")
prefix=$dir/unpacked
[ -d "$prefix/lib/modules/$version" ] || prefix=$dir/unpacked/usr
# The package leaves modules.dep to depmod at its installation.
[ -s "$prefix/lib/modules/$version/modules.dep" ] || "$busybox" depmod -b "$prefix" "$version"

# The initrd: busybox, the modules and what they need, the init script.
initrd_tree=$(mktemp -d "$dir/initrd.XXXXXX")
trap 'rm -rf "$initrd_tree"' EXIT
moddir=lib/modules/$version
mkdir -p "$initrd_tree"/{bin,etc,proc,sys,dev,"$moddir"}
cp "$busybox" "$initrd_tree/bin/busybox"
# busybox's init starts the agent: a shell as the first process would
# ignore SIGQUIT, and everything it starts would inherit that.
ln -s bin/busybox "$initrd_tree/init"
cp tests/e2e/console/init.sh "$initrd_tree/etc/cartpick-agent"
cp tests/e2e/console/agent.sh "$initrd_tree/etc/cartpick-serve"
echo "::sysinit:/bin/busybox sh /etc/cartpick-agent" > "$initrd_tree/etc/inittab"
cp tests/e2e/console/shot.sh "$initrd_tree/bin/shot"
# Those built into the kernel (virtio_pci on Debian 13) are not loaded.
builtin=$prefix/$moddir/modules.builtin
loadable=()
for module in "${modules[@]}"; do
  grep -q "/${module//_/[-_]}[.]ko\$" "$builtin" 2> /dev/null || loadable+=("$module")
done
modules=("${loadable[@]}")
printf '%s\n' "${modules[@]}" > "$initrd_tree/etc/cartpick-modules"
# Each module's file and those modules.dep says it needs, with their lines.
awk -v wanted="${modules[*]}" '
  BEGIN { n = split(wanted, w, " "); for (i = 1; i <= n; i++) { gsub("_", "-", w[i]); want[w[i]] = 1 } }
  { line[$1] = $0; file = $1; sub(":$", "", file); name = file; sub(".*/", "", name); sub("[.]ko([.]xz|[.]zst)?$", "", name)
    gsub("_", "-", name); if (name in want) roots[file] = 1; deps[file] = $0 }
  END {
    for (f in roots) queue[f] = 1
    changed = 1
    while (changed) { changed = 0
      for (f in queue) { m = split(deps[f], d, " "); for (i = 2; i <= m; i++) if (!(d[i] in queue)) { queue[d[i]] = 1; changed = 1 } } }
    for (f in queue) print deps[f]
  }' "$prefix/$moddir/modules.dep" > "$initrd_tree/$moddir/modules.dep"
missing_modules=$(( ${#modules[@]} - $(awk -v wanted="${modules[*]}" 'BEGIN { n = split(wanted, w, " "); for (i = 1; i <= n; i++) { gsub("_", "-", w[i]); want[w[i]] = 1 } }
  { f = $1; sub(":$", "", f); sub(".*/", "", f); sub("[.]ko([.]xz|[.]zst)?$", "", f); gsub("_", "-", f); if (f in want) c++ } END { print c + 0 }' "$initrd_tree/$moddir/modules.dep") ))
[ "$missing_modules" -eq 0 ] || { echo "$0: $missing_modules of the wanted modules are not in $kernel_package" >&2; exit 1; }
# Debian 13's modules are compressed (.ko.xz), which busybox's modprobe
# does not load: they go into the initrd unpacked.
while read -r file _; do
  file=${file%:}
  mkdir -p "$initrd_tree/$moddir/$(dirname "$file")"
  case "$file" in
    *.ko.xz) "$busybox" unxz -c "$prefix/$moddir/$file" > "$initrd_tree/$moddir/${file%.xz}" ;;
    *.ko) cp "$prefix/$moddir/$file" "$initrd_tree/$moddir/$file" ;;
    *) echo "$0: $file is compressed in a way the initrd is not made for" >&2; exit 1 ;;
  esac
done < "$initrd_tree/$moddir/modules.dep"
sed -i 's/[.]ko[.]xz/.ko/g' "$initrd_tree/$moddir/modules.dep"
(cd "$initrd_tree" && find . | "$busybox" cpio -o -H newc 2> /dev/null) | gzip -9 > "$dir/initrd.gz"

# The root: a minbase debootstrap of this release with the run-time
# libraries, made once. debootstrap mounts /proc and /sys inside it while it
# works; whatever is left there is unmounted on every way out.
root=$dir/root
mounts_inside() {
  awk -v root="$1" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r
}
unmount_inside() {
  local mount
  while read -r mount; do "${as_root[@]}" umount "$mount" || true; done < <(mounts_inside "$1")
}
# Made again when the packages wanted change.
if [ "$(cat "$dir/root.done" 2> /dev/null)" != "${run_time[*]}" ]; then
  scratch=$dir/root.new
  trap 'unmount_inside "$scratch"; rm -rf "$initrd_tree"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ok=no
  for attempt in 1 2 3; do
    unmount_inside "$scratch"
    "${as_root[@]}" rm -rf --one-file-system "$scratch"
    if "${as_root[@]}" debootstrap --variant=minbase --include="$(IFS=,; echo "${run_time[*]}")" \
      "$release" "$scratch" "$mirror" > "$dir/debootstrap.log" 2>&1; then
      ok=yes
      break
    fi
    echo "debootstrap attempt $attempt failed; its log ends:" >&2
    tail -n 5 "$dir/debootstrap.log" >&2
  done
  unmount_inside "$scratch"
  [ "$ok" = yes ] || { echo "$0: debootstrap of $release failed three times" >&2; exit 1; }
  [ -z "$(mounts_inside "$scratch")" ] || { echo "$0: still mounted in $scratch" >&2; exit 1; }
  downloaded=$((downloaded + $(du -sb "$scratch/var/cache/apt/archives" | cut -f1)))
  "${as_root[@]}" rm -rf "$scratch/var/cache/apt/archives/"*.deb
  "${as_root[@]}" rm -rf --one-file-system "$root"
  "${as_root[@]}" mv "$scratch" "$root"
  trap 'rm -rf "$initrd_tree"' EXIT
  echo "${run_time[*]}" > "$dir/root.done"
fi
# The kernel, busybox and the root are here: a second run downloads nothing.
: > "$dir/.cartpick-downloads"

# The picker, built from the checkout and installed as by hand; and the
# guest's own programs: the pad, the plain SDL2 program, the terminals'
# modes and the emulator stand-in that takes the screen.
cmake -S . -B "$dir/picker" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$dir/picker" -j "$(nproc)" > /dev/null
rm -rf "$dir/install"
cmake --install "$dir/picker" --prefix "$dir/install" > /dev/null
gcc -Wall -Wextra -Werror -O2 -o "$dir/cartpick-pad" tests/e2e/console/pad.c
gcc -Wall -Wextra -Werror -O2 -o "$dir/cartpick-sdl2fill" tests/e2e/console/sdl2fill.c -ldl
gcc -Wall -Wextra -Werror -O2 -o "$dir/cartpick-vt" tests/e2e/console/vt.c
# The emulator stand-in that takes the screen, on the release's SDL 1.2 as
# the picker is: the hand-over rows bind it over the card's ./vantelo.
read -ra sdl_cflags <<< "$(pkg-config --cflags sdl)"
read -ra sdl_libs <<< "$(pkg-config --libs sdl)"
gcc -Wall -Wextra -Werror -O2 "${sdl_cflags[@]}" -o "$dir/cartpick-sdlstandin" tests/e2e/console/sdlstandin.c "${sdl_libs[@]}"
"${as_root[@]}" install -m 755 "$dir/cartpick-pad" "$dir/cartpick-sdl2fill" "$dir/cartpick-vt" \
  "$dir/cartpick-sdlstandin" "$root/usr/local/bin/"
"${as_root[@]}" mkdir -p "$root/card"
"${as_root[@]}" rm -f "$dir/root.img"
size_mb=$(( $("${as_root[@]}" du -sm "$root" | cut -f1) * 5 / 4 + 64 ))
"${as_root[@]}" mke2fs -q -t ext4 -d "$root" -F "$dir/root.img" "${size_mb}M"
"${as_root[@]}" chown "$(id -u):$(id -g)" "$dir/root.img"
echo "console: guest made in $((SECONDS - started)) s ($kernel_package, $release root ${size_mb} MB image); downloaded $((downloaded / 1000000)) MB"
