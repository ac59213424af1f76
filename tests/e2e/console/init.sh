#!/bin/busybox sh
# The guest's agent, which busybox's init starts from the initrd: loads the few
# modules the handheld's stack needs, mounts the root read-only to chroot
# into, and then answers the host on the second serial line. Each line the
# host sends is a shell command; the answer is its output as hex, then
# "END <status>". Frames go to the results disk (/dev/vdc), which the host
# reads as a plain file.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "cartpick-guest: $*" > /dev/ttyS0; }
. /etc/cartpick-serve
say "init reached"

for module in $(cat /etc/cartpick-modules); do
  modprobe "$module" || say "modprobe $module failed"
done

for node in /dev/vda /dev/vdb /dev/vdc /dev/fb0; do
  appears "$node"
done

mkdir -p /root
mount -t ext4 -o ro /dev/vda /root || { say "the root did not mount"; poweroff -f; }
mount -t tmpfs tmpfs /root/tmp
mount -t tmpfs tmpfs /root/run
mount --bind /dev /root/dev
mount -t devpts devpts /root/dev/pts
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys

serve /dev/ttyS1
