# Sourced by the scripts a person runs: set-up work (apt, configure, build)
# writes into one log, and the terminal gets one line a phase; a failing
# phase's output is shown in full. The log is CARTPICK_SETUP_LOG, which the
# test command sets for all its steps; a script run alone writes
# build/setup.log.
: "${CARTPICK_SETUP_LOG:=$PWD/build/setup.log}"
mkdir -p "$(dirname "$CARTPICK_SETUP_LOG")"
touch "$CARTPICK_SETUP_LOG"

# TITLE COMMAND...: says TITLE and runs the command with its output in the
# log; on success the caller ends the line (phase_done ends it with "done").
# Returns the command's failure, after its output; status 77 (a package
# the release lacks) is no failure of the phase, and its last line, which
# names the package, is all that is shown.
phase() {
  local title=$1 from status=0
  shift
  printf '%s... ' "$title"
  from=$(wc -l < "$CARTPICK_SETUP_LOG")
  # The log says whose output follows (scripts/measure-cost.py reads it).
  echo "== $title" >> "$CARTPICK_SETUP_LOG"
  "$@" >> "$CARTPICK_SETUP_LOG" 2>&1 || status=$?
  if [ "$status" -eq 77 ]; then
    echo "cannot be had: $(tail -n 1 "$CARTPICK_SETUP_LOG")"
    skip_reason "$(tail -n 1 "$CARTPICK_SETUP_LOG")"
    return 77
  fi
  if [ "$status" -ne 0 ]; then
    echo "failed. Its output:"
    tail -n +"$((from + 2))" "$CARTPICK_SETUP_LOG"
    echo "(all of it is in $CARTPICK_SETUP_LOG)"
    return "$status"
  fi
}

# REASON: why the step is skipped, for the test command's skip lines
# (CARTPICK_SKIP_REASON names the file; a script run alone has none).
skip_reason() {
  [ -z "${CARTPICK_SKIP_REASON:-}" ] || echo "$1" > "$CARTPICK_SKIP_REASON"
}

# REASON: says it and ends the script as skipped (77).
skip_step() {
  echo "$1" >&2
  skip_reason "$1"
  exit 77
}

phase_done() {
  phase "$@" || return
  echo done
}

# For the scripts that keep a build log of their own, $log, and name
# themselves, $who, in what they say.

# shellcheck disable=SC2154 # $log and $who are the sourcing script's
# WHAT COMMAND...: the command's output into $log; on failure the log's end
# and what failed, and the script ends.
run() {
  local what=$1
  shift
  if ! "$@" >> "$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "$who: $what failed (the whole output is in $log)" >&2
    exit 1
  fi
}

# WHAT COMMAND...: a check, shown something it must refuse. Its passing
# ends the script, since it would then check nothing; its last line of
# refusal goes to the terminal and the log.
refused() {
  local what=$1 verdict
  shift
  if verdict=$("$@" 2>&1); then
    echo "$who: $what: the check takes it, so it checks nothing" >&2
    exit 1
  fi
  echo "$what: ${verdict##*$'\n'}" | tee -a "$log"
}

# WHAT COMMAND...: a check that must pass, its output to the terminal and
# the log.
passes() {
  local what=$1 -
  shift
  set -o pipefail
  if ! "$@" 2>&1 | tee -a "$log"; then
    echo "$who: $what failed (above)" >&2
    exit 1
  fi
}
