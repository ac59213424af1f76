# shellcheck shell=bash
# Sourced by the scripts a person runs (the demo, the test command): what
# they need as root is asked for once, before their first step, with sudo's
# password prompt on a line of its own. The test command keeps the
# credential while it runs and ends it with the run, so that no step asks
# again: sudo's own lasts 15 minutes after its last use, and its prompt
# waits forever.

# WHY: succeeds where this process is root or sudo runs without asking;
# otherwise says WHY root is needed and lets sudo ask, once. Fails, saying
# what to do, where there is no sudo or it could not ask.
ask_for_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  if ! command -v sudo > /dev/null; then
    echo "$1, and sudo is not installed: run this as root" >&2
    return 1
  fi
  sudo -n true 2> /dev/null && return 0
  echo "$1: sudo asks for your password, once, now."
  sudo -v && return 0
  echo "sudo could not give root (above): run this as root, or where sudo can ask for a password" >&2
  return 1
}

# Keeps the credential fresh until this shell ends: every
# CARTPICK_SUDO_REFRESH seconds (60 unless given), without ever asking
# (sudo -n), for as long as this shell is its parent (one that has ended
# but not yet been waited for would still answer kill -0).
keep_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local run=$$ every=${CARTPICK_SUDO_REFRESH:-60}
  (
    parent() {
      local stat
      read -r stat < "/proc/$BASHPID/stat"
      stat=${stat##*) }
      read -r _ stat _ <<< "$stat"
      [ "$stat" = "$run" ]
    }
    while sleep "$every" && parent; do
      sudo -n -v 2> /dev/null || exit 0
    done
  ) > /dev/null 2>&1 < /dev/null &
  root_keeper=$!
}

# Ends what keep_root kept: after success, failure and Ctrl-C alike.
end_root() {
  [ -n "${root_keeper:-}" ] || return 0
  kill "$root_keeper" 2> /dev/null
  wait "$root_keeper" 2> /dev/null
  root_keeper=
  sudo -k
}
