// Starting the media library on a display that a person can see.
#pragma once

// Why the media library did not start when no display could be had.
extern const char *const kNoDisplay;

// SDL_Init with video and the pad. With SDL_VIDEODRIVER set, on the driver
// it names, whatever that is; without it, on the first video driver of the
// desktop or the console that starts (x11, wayland, fbcon, directfb,
// kmsdrm), never on one SDL would fall back to that draws into the terminal
// (caca, aalib) or nowhere (dummy, offscreen). The environment is left as it
// was given. Returns SDL_Init's result; on failure SDL_GetError says why,
// kNoDisplay when no display driver started.
int start_media();
