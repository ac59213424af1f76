# shellcheck shell=dash
# What both guests' agents share (init.sh, the x86 guest's, and arm-init.sh,
# the ARM guest's), sourced by them from the initrd's /etc/cartpick-serve:
# a bounded wait for a device node, and the answers to the host on its
# serial line. Each script defines say() first.

# NAME: waits (bounded) for a device node the kernel or a module makes.
appears() {
  i=0
  while [ ! -e "$1" ]; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      say "no $1 after 10 s"
      return 1
    fi
    sleep 0.1
  done
}

# LINE: answers the host on that serial line until it closes it, then
# powers off. Each line the host sends is a shell command; the answer is its
# output as hex, then "END <status>".
serve() {
  stty -F "$1" raw -echo
  exec 3<> "$1"
  say "agent ready"
  while IFS= read -r line <&3; do
    # The line stays the agent's own: nothing it starts inherits it.
    sh -c "$line" > /answer 2>&1 < /dev/null 3>&-
    status=$?
    xxd -p /answer >&3
    echo "END $status" >&3
  done
  say "the host closed the line"
  poweroff -f
}
