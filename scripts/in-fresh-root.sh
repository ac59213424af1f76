#!/usr/bin/env bash
# Runs the README's two commands, bash scripts/demo.sh and then
# bash scripts/test.sh, in a fresh Debian root made for the run: a minbase
# debootstrap of RELEASE from Debian's registry, a fresh clone of this
# checkout's commit (never its build folders), /proc, /sys, /dev and /dev/pts
# bound in, the root's own /tmp. Everything mounted is unmounted afterwards,
# also when a step fails, and the root is removed only once /proc/mounts
# shows nothing mounted inside it.
#
# Usage (as root): scripts/in-fresh-root.sh RELEASE [COMMAND]
#   RELEASE         e.g. trixie, bookworm
#   COMMAND         run only this in the root's clone, instead of the two
#                   (e.g. 'bash scripts/handheld.sh', with KEEP_ROOT=1 to
#                   keep what it made)
#   CARTPICK_ROOTS  folder the root is made in (default /var/tmp)
#   KEEP_ROOT=1     unmount, but keep the root to look into
# Ends with the time each step took; exit status 0 only if both commands
# passed.
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:-}
command=${2:-}
case "$release" in
  "" | *[!a-z0-9-]*) echo "usage: $0 RELEASE (a Debian release name, e.g. trixie)" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: debootstrap, mount and chroot need root" >&2
  exit 1
fi
mirror=http://deb.debian.org/debian
apt_retries=5

scripts/deps.sh root

parent=${CARTPICK_ROOTS:-/var/tmp}
mkdir -p "$parent"
root=$(mktemp -d "$(cd "$parent" && pwd)/cartpick-$release-root.XXXXXX")
# /proc/mounts escapes blanks and backslashes; a plain name is read as is.
case "$root" in
  *[!A-Za-z0-9/._-]*) echo "$root: the root's path must be plain letters, digits and ./_-" >&2; rmdir "$root"; exit 1 ;;
esac
# mktemp's 0700 would keep every user but root out of the root's own /.
chmod 755 "$root"

# What is mounted at or below the root, deepest first.
mounts_inside() {
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r
}

# Processes left running inside the root (an Xvfb of a failed step) would
# keep its mounts busy; they are this run's own.
stop_processes_inside() {
  local signal pid
  for signal in TERM KILL; do
    local found=no
    for pid in /proc/[0-9]*; do
      [ "$(readlink "$pid/root" 2> /dev/null)" = "$root" ] || continue
      kill "-$signal" "${pid#/proc/}" 2> /dev/null && found=yes
    done
    [ "$found" = yes ] || return 0
    sleep 2
  done
}

# PID: every process below it, deepest first.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    descendants "$child"
    echo "$child"
  done
}

# The step running when a signal came (debootstrap, say) works outside the
# root, unseen by stop_processes_inside, and would go on writing into it.
stop_step() {
  [ -n "${step:-}" ] || return 0
  local pids
  pids=$(descendants "$step"; echo "$step")
  # shellcheck disable=SC2086 # one process id a word
  kill -TERM $pids 2> /dev/null || return 0
  sleep 2
  # shellcheck disable=SC2086
  kill -KILL $pids 2> /dev/null
  wait "$step" 2> /dev/null
}

clean_up() {
  local status=$?
  trap - EXIT
  set +e
  stop_step
  stop_processes_inside
  local mount attempt
  for attempt in 1 2 3; do
    [ -n "$(mounts_inside)" ] || break
    while read -r mount; do
      umount "$mount" 2> /dev/null
    done < <(mounts_inside)
    [ -n "$(mounts_inside)" ] && sleep 1
  done
  if [ -n "$(mounts_inside)" ]; then
    echo "still mounted inside $root, so it stays: $(mounts_inside | tr '\n' ' ')" >&2
    exit 1
  fi
  if [ "${KEEP_ROOT:-}" = 1 ]; then
    echo "the root stays in $root (KEEP_ROOT=1)"
  else
    rm -rf --one-file-system "$root"
  fi
  rm -f "$root.debootstrap.log"
  exit "$status"
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

timings=()
# NAME COMMAND...: runs it in a subshell that stops at its first failure,
# notes how long it took, and leaves its exit status in $status.
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== fresh $release root: $name"
  # In the background, so that a signal to this script is handled at once
  # (the clean-up stops what runs inside the root), not after the step.
  set +e
  (set -e; "$@") &
  step=$!
  wait "$step"
  status=$?
  step=
  set -e
  timings+=("$name: $((SECONDS - start)) s$([ "$status" -eq 0 ] || echo " (failed, status $status)")")
}
times_taken() {
  echo "== fresh $release root: times"
  printf '  %s\n' "${timings[@]}"
}

bootstrap() {
  # debootstrap has no retries of its own: a failed attempt starts afresh.
  local attempt
  for attempt in 1 2 3; do
    debootstrap --variant=minbase "$release" "$root" "$mirror" > "$root.debootstrap.log" 2>&1 && {
      rm -f "$root.debootstrap.log"
      return 0
    }
    echo "debootstrap attempt $attempt failed; its log ends:" >&2
    tail -n 5 "$root.debootstrap.log" >&2
    stop_processes_inside
    while read -r mount; do umount "$mount"; done < <(mounts_inside)
    [ -z "$(mounts_inside)" ] || return 1
    rm -rf --one-file-system "$root" && mkdir "$root"
  done
  rm -f "$root.debootstrap.log"
  return 1
}

set_up() {
  # A run downloads about half a gigabyte.
  echo "Acquire::Retries \"$apt_retries\";" > "$root/etc/apt/apt.conf.d/80cartpick-retries"
  # Packages' services never start inside the root.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  [ -s "$root/etc/hosts" ] || printf '127.0.0.1 localhost\n::1 localhost\n' > "$root/etc/hosts"
  # The committed tree only: nothing built or left in this checkout.
  local commit
  commit=$(git rev-parse HEAD)
  git clone -q --no-checkout --no-hardlinks "$PWD" "$root/cartpick"
  git -C "$root/cartpick" checkout -q --detach "$commit"
  echo "testing commit $commit"
  local place
  for place in proc sys dev dev/pts; do
    mount --bind "/$place" "$root/$place"
  done
  # The root's own /tmp, not the host's.
  chmod 1777 "$root/tmp"
}

# COMMAND: one of the README's commands, in the root, with a plain
# environment and no terminal, in C.UTF-8: CI's run on the host has no
# locale set at all, so between them both cases are covered.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI="$CI"} bash -c "cd /cartpick && $1" < /dev/null
}

failed=0
timed debootstrap bootstrap
[ "$status" -eq 0 ] || { times_taken; exit 1; }
timed "set-up (clone, mounts)" set_up
[ "$status" -eq 0 ] || { times_taken; exit 1; }
if [ -n "$command" ]; then
  timed "$command" inside "$command"
  [ "$status" -eq 0 ] || failed=1
  times_taken
  exit "$failed"
fi
# Both commands run, so that one run shows every failure.
timed "bash scripts/demo.sh" inside "bash scripts/demo.sh"
[ "$status" -eq 0 ] || failed=1
timed "bash scripts/test.sh" inside "bash scripts/test.sh"
[ "$status" -eq 0 ] || failed=1
times_taken
exit "$failed"
