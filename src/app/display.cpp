#include "app/display.h"

#include <SDL.h>

#include <cstdlib>

const char *const kNoDisplay = "No display: none of x11, wayland, fbcon, directfb and kmsdrm could be started";

namespace {

constexpr Uint32 kSubsystems = SDL_INIT_VIDEO | SDL_INIT_JOYSTICK;

const char *const kDriverVariable = "SDL_VIDEODRIVER";

// The drivers that show a picture to a person, in the order both SDLs try
// them on their own: classic SDL has x11, fbcon and directfb, SDL2 (under
// sdl12-compat) x11, wayland, directfb and kmsdrm. A name the library lacks
// just fails to start.
constexpr const char *kDisplayDrivers[] = {"x11", "wayland", "fbcon", "directfb", "kmsdrm"};

int start_on(const char *driver)
{
    if (setenv(kDriverVariable, driver, 1) != 0)
        return -1;
    const int started = SDL_Init(kSubsystems);
    // sdl12-compat counts a subsystem that failed to start as started, and
    // would not try it again; classic SDL has nothing to shut down here.
    if (started < 0)
        SDL_QuitSubSystem(kSubsystems);
    return started;
}

}  // namespace

int start_media()
{
    const char *asked = getenv(kDriverVariable);
    if (asked != nullptr && asked[0] != '\0')
        return SDL_Init(kSubsystems);
    // The emulator gets the environment as the picker was given it.
    const bool given_empty = asked != nullptr;
    int started = -1;
    for (const char *driver : kDisplayDrivers) {
        started = start_on(driver);
        if (started == 0)
            break;
    }
    if (given_empty)
        setenv(kDriverVariable, "", 1);
    else
        unsetenv(kDriverVariable);
    if (started < 0)
        SDL_SetError("%s", kNoDisplay);
    return started;
}
