# Sourced by the scripts that run the installed picker in a real X window
# under a checking tool (sanitize.sh, memcheck.sh). The caller sets `work`
# (a scratch folder) and `tag` (its name in messages) before sourcing.
#
#   lay_out_card BUILD   installs BUILD into $work/pick with a small ROM tree
#                        and a stand-in emulator recording into $work/out/record
#   start_xvfb FIRST     an Xvfb of its own on the first free display from FIRST
#   run_in_window NAME LIMIT KEY...
#                        runs "${picker_command[@]}" in $work/pick, sends the
#                        keys once the first frame is on screen, waits up to
#                        LIMIT tenths of a second for the end; sets `status`
#   expect_launch PATH   the stand-in was given exactly PATH, once

xvfb_pid=""
picker=""
cleanup() {
  [ -n "$picker" ] && kill "$picker" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

lay_out_card() {
  cmake --install "$1" --prefix "$work/pick" >/dev/null
  mkdir -p "$work/pick/Games/More" "$work/out"
  local i
  for i in 1 2 3 4 5 6; do : > "$work/pick/Games/racer$i.sms"; done
  : > "$work/pick/Games/More/last.gg"
  : > "$work/pick/Games/quote\"d \$name.zip"
  # The stand-in keeps its record outside the picker's folder.
  cat > "$work/pick/vantelo" <<STANDIN
#!/bin/sh
printf '%s %s' "\$#" "\$1" > "$work/out/record"
STANDIN
  chmod 755 "$work/pick/vantelo"
}

start_xvfb() {
  local display=$1
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -noreset -screen 0 640x480x24 >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$display"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo >/dev/null
}

# Keys sent before SDL is polling can be lost, hence the wait for a frame.
run_in_window() {
  local name=$1 limit=$2
  shift 2
  status=""
  (cd "$work/pick" && SDL_VIDEODRIVER=x11 exec "${picker_command[@]}" \
    >"$work/$name.out" 2>"$work/$name.err") &
  picker=$!
  local window="" shown=0
  for _ in $(seq "$limit"); do
    if [ -z "$window" ]; then
      window=$(xdotool search --onlyvisible --pid "$picker" 2>/dev/null | head -n 1) || true
    fi
    if [ -n "$window" ]; then
      shown=$(import -window "$window" -format '%[fx:mean>0.05]' info: 2>/dev/null || echo 0)
      [ "$shown" = 1 ] && break
    fi
    kill -0 "$picker" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$shown" != 1 ]; then
    echo "$tag: $name: the picker never drew its first frame" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
  xdotool windowfocus --sync "$window"
  local key
  for key in "$@"; do
    xdotool key "$key"
    sleep 0.2
  done
  for _ in $(seq "$limit"); do
    if ! kill -0 "$picker" 2>/dev/null; then
      wait "$picker" && status=0 || status=$?
      break
    fi
    sleep 0.1
  done
  if [ -z "$status" ]; then
    echo "$tag: $name: the picker did not end" >&2
    return 1
  fi
  picker=""
}

expect_launch() {
  for _ in $(seq 100); do [ -e "$work/out/record" ] && break; sleep 0.05; done
  local record
  record=$(cat "$work/out/record" 2>/dev/null || true)
  if [ "$record" != "1 $1" ]; then
    echo "$tag: the stand-in emulator got [$record]" >&2
    return 1
  fi
}
