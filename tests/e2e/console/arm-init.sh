#!/bin/busybox sh
# The ARM guest's agent, which busybox's init starts from the initrd: the
# kernel has everything built in and the picker is static, so there is no
# root to mount; the card is mounted by the host's rows under /root/card,
# where the x86 guest has it too, beside a RAM /root/tmp. Then answers the
# host on the second serial line as the x86 guest's agent does: each line is
# a shell command; the answer is its output as hex, then "END <status>".
# Frames go to the results disk (/dev/vda), which the host reads as a plain
# file.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2> /dev/null

say() { echo "cartpick-guest: $*" > /dev/ttyAMA0; }
. /etc/cartpick-serve
say "init reached"

for node in /dev/vda /dev/vdb /dev/fb0 /dev/tty1; do
  appears "$node"
done

mkdir -p /root/card /root/tmp
mount -t tmpfs tmpfs /root/tmp
mount -t tmpfs tmpfs /tmp

serve /dev/ttyAMA1
