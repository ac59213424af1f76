/* A plain SDL2 program, for telling a fault of sdl12-compat's from one of
 * SDL2 or below it: opens a window on the default video driver and keeps
 * filling it red until it is killed or SECONDS pass. SDL2 is loaded at run
 * time, so that no SDL2 headers are needed to build it.
 *
 * Usage: cartpick-sdl2fill SECONDS */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { kInitVideo = 0x20, kAnyPosition = 0x1FFF0000, kWidth = 320, kHeight = 240, kFrameMs = 100 };

/* SDL_Surface begins with its flags and its pixel format. */
struct surface_head {
    uint32_t flags;
    void *format;
};

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    void *sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW);
    if (sdl == NULL) {
        fprintf(stderr, "cartpick-sdl2fill: %s\n", dlerror());
        return 1;
    }
    int (*init)(uint32_t) = (int (*)(uint32_t))dlsym(sdl, "SDL_Init");
    void *(*create)(const char *, int, int, int, int, uint32_t) =
        (void *(*)(const char *, int, int, int, int, uint32_t))dlsym(sdl, "SDL_CreateWindow");
    struct surface_head *(*surface_of)(void *) = (struct surface_head * (*)(void *)) dlsym(sdl, "SDL_GetWindowSurface");
    uint32_t (*map)(void *, uint8_t, uint8_t, uint8_t) =
        (uint32_t(*)(void *, uint8_t, uint8_t, uint8_t))dlsym(sdl, "SDL_MapRGB");
    int (*fill)(void *, const void *, uint32_t) = (int (*)(void *, const void *, uint32_t))dlsym(sdl, "SDL_FillRect");
    int (*update)(void *) = (int (*)(void *))dlsym(sdl, "SDL_UpdateWindowSurface");
    void (*delay)(uint32_t) = (void (*)(uint32_t))dlsym(sdl, "SDL_Delay");
    const char *(*error)(void) = (const char *(*)(void))dlsym(sdl, "SDL_GetError");
    if (!init || !create || !surface_of || !map || !fill || !update || !delay || !error) {
        fprintf(stderr, "cartpick-sdl2fill: a function is missing from SDL2\n");
        return 1;
    }
    if (init(kInitVideo) != 0) {
        fprintf(stderr, "cartpick-sdl2fill: SDL_Init: %s\n", error());
        return 1;
    }
    void *window = create("fill", kAnyPosition, kAnyPosition, kWidth, kHeight, 0);
    struct surface_head *surface = window ? surface_of(window) : NULL;
    if (surface == NULL) {
        fprintf(stderr, "cartpick-sdl2fill: no window: %s\n", error());
        return 1;
    }
    printf("window up\n");
    fflush(stdout);
    for (int frame = 0; frame < seconds * 1000 / kFrameMs; frame++) {
        fill(surface, NULL, map(surface->format, 255, 0, 0));
        update(window);
        delay(kFrameMs);
    }
    return 0;
}
