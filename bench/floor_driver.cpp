// The same start-up and frames as calls made directly, for the same
// measurements as the picker's driver: the streams and signals, load the
// five images, SDL_Init,
// TTF_Init and TTF_OpenFont, open the pad and the screen, key repeat, the
// bare scan, then the given number of frames (1 by default).
#include "floor.h"
#include "mark.h"

#include <SDL_image.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

FloorListing listing;

}  // namespace

int main(int argc, char **argv)
{
    const double entered = now_ms();
    // After the clock: on armel its soft-float sums cost what the time is.
    cartpick_bench_mark();
    const long frames = argc > 1 ? strtol(argv[1], nullptr, 10) : 1;
    const char *const files[kImageCount] = {"filer.png", "game.png", "zipped.png", "folder.png",
                                            "loading.png"};
    floor_settle();
    SDL_Surface *image[kImageCount] = {};
    for (int i = 0; i < kImageCount; i++) {
        image[i] = IMG_Load(files[i]);
        if (image[i] == nullptr)
            return 1;
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0)
        return 1;
    if (TTF_Init() < 0)
        return 1;
    atexit(TTF_Quit);
    TTF_Font *face = TTF_OpenFont("VeraMoBd.ttf", 14);
    if (face == nullptr)
        return 1;
    SDL_JoystickOpen(0);
    atexit(SDL_Quit);
    SDL_Surface *display = SDL_SetVideoMode(320, 240, 16, 0);
    if (display == nullptr)
        return 1;
    SDL_EnableKeyRepeat(500, 30);
    floor_scan("./", listing);
    const FloorRows rows = floor_rows(listing, image[3], image[1]);
    for (long i = 0; i < frames; i++) {
        floor_frame(display, image[0], face, rows);
        if (i == 0) {
            cartpick_bench_mark();  // start-up's count ends at the first frame
            fprintf(stderr, "first frame after %.3f ms\n", now_ms() - entered);
        }
    }
    return 0;
}
