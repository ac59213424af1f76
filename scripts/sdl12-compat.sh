# Sourced by the test scripts: which SDL 1.2 this machine builds with, and
# how to run the installed picker on sdl12-compat (SDL 1.2's interface on
# SDL2) where it is installed beside classic SDL (Debian 12's
# libsdl1.2-compat, in a folder of its own). Defines functions only.

# Whether the SDL 1.2 library file $1 is sdl12-compat: it reads settings of
# its own (SDL12COMPAT_...), which classic SDL never names.
is_sdl12_compat() {
  grep -q SDL12COMPAT_ "$1"
}

# Whether the SDL 1.2 that builds link here (pkg-config's sdl) is classic
# SDL; false on a release whose only SDL 1.2 is sdl12-compat.
builds_on_classic_sdl() {
  local libdir library
  libdir=$(pkg-config --variable=libdir sdl) || return 1
  for library in "$libdir/libSDL.so" "$libdir/libSDL-1.2.so.0"; do
    [ -e "$library" ] || continue
    ! is_sdl12_compat "$(readlink -f "$library")"
    return
  done
  return 1
}

# The folder of the sdl12-compat run-time library installed beside classic SDL.
sdl12_compat_dir() {
  echo "$(pkg-config --variable=libdir sdl)/sdl12-compat"
}

# Exports what puts the installed picker on sdl12-compat: LD_LIBRARY_PATH
# (SDL_image and SDL_ttf follow, loading the same libSDL-1.2.so.0) and, unless
# $1 is "gl", the variables of its software path, so that no GL is loaded
# (sdl12-compat 1.2.60 needs these two). CARTPICK_E2E_SDL makes every run
# of the harness check, from the picker's memory map, that it got just that.
use_sdl12_compat() {
  local dir
  dir=$(sdl12_compat_dir)
  if [ ! -e "$dir/libSDL-1.2.so.0" ] || ! is_sdl12_compat "$dir/libSDL-1.2.so.0"; then
    echo "no sdl12-compat run-time library in $dir (Debian's libsdl1.2-compat)" >&2
    return 1
  fi
  export LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  if [ "${1:-}" = gl ]; then
    unset SDL_RENDER_DRIVER SDL_FRAMEBUFFER_ACCELERATION
    export CARTPICK_E2E_SDL=sdl12-compat-gl
  else
    export SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0
    export CARTPICK_E2E_SDL=sdl12-compat
  fi
}
