#!/bin/busybox sh
# Usage: shot [ROWS]
# Waits until the top ROWS rows (240 unless given) of the framebuffer read
# the same twice, 0.3 s apart (at most 9 s), writes them to the start of the
# results disk and says the framebuffer's row length in bytes and its bits
# per pixel.
rows=${1:-240}
stride=$(cat /sys/class/graphics/fb0/stride)
dd if=/dev/fb0 of=/shot.a bs="$stride" count="$rows" 2> /dev/null
tries=0
while :; do
  sleep 0.3
  dd if=/dev/fb0 of=/shot.b bs="$stride" count="$rows" 2> /dev/null
  cmp -s /shot.a /shot.b && break
  mv /shot.b /shot.a
  tries=$((tries + 1))
  if [ "$tries" -ge 30 ]; then
    echo "the picture did not settle within 9 s"
    exit 1
  fi
done
dd if=/shot.b of=/dev/vdc bs="$stride" conv=fsync 2> /dev/null
echo "$stride $(cat /sys/class/graphics/fb0/bits_per_pixel)"
