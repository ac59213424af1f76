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

# Exports the variables of sdl12-compat's software path, so that no GL is
# loaded (1.2.60 needs the first two, later releases the third as well), and
# makes every run of the harness check, from the picker's memory map, that it
# got sdl12-compat on that path (CARTPICK_E2E_SDL). On classic SDL the
# variables are never read.
use_software_path() {
  export SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 SDL12COMPAT_OPENGL_SCALING=0
  export CARTPICK_E2E_SDL=sdl12-compat
}

# Unsets them again, for a run through GL, what users get by default.
use_gl_path() {
  unset SDL_RENDER_DRIVER SDL_FRAMEBUFFER_ACCELERATION SDL12COMPAT_OPENGL_SCALING
  export CARTPICK_E2E_SDL=sdl12-compat-gl
}

# Exports what puts the installed picker on the sdl12-compat installed beside
# classic SDL: LD_LIBRARY_PATH (SDL_image and SDL_ttf follow, loading the same
# libSDL-1.2.so.0) and the software path, or GL where $1 is "gl".
use_sdl12_compat() {
  local dir
  dir=$(sdl12_compat_dir)
  if [ ! -e "$dir/libSDL-1.2.so.0" ] || ! is_sdl12_compat "$dir/libSDL-1.2.so.0"; then
    echo "no sdl12-compat run-time library in $dir (Debian's libsdl1.2-compat)" >&2
    return 1
  fi
  export LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  if [ "${1:-}" = gl ]; then
    use_gl_path
  else
    use_software_path
  fi
}
