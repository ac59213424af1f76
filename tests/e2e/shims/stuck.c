/* Preloaded into the picker by test_surroundings.py: holds the frame thread
 * inside a library call for ever, as a library that hangs would (Mesa's
 * threads waiting in a futex under a process limit, a present that never
 * returns). CARTPICK_STUCK_IN names the call:
 *   SDL_UpdateRect  the second frame's present (the first is shown)
 *   SDL_Quit        the first shutdown of SDL, as the picker lets go
 * CARTPICK_STUCK_MARK names a file made once the thread is held. Signal
 * handlers still run on the held thread; the call just never returns. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int stuck_in(const char *call)
{
    const char *named = getenv("CARTPICK_STUCK_IN");
    return named != NULL && strcmp(named, call) == 0 && strcmp(program_invocation_short_name, "cartpick") == 0;
}

static void hold(void)
{
    const char *mark = getenv("CARTPICK_STUCK_MARK");
    if (mark != NULL)
        close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (;;)
        pause();
}

/* The SDL 1.2 prototypes, without its headers. */
void SDL_UpdateRect(void *screen, int32_t x, int32_t y, uint32_t w, uint32_t h);
void SDL_Quit(void);

void SDL_UpdateRect(void *screen, int32_t x, int32_t y, uint32_t w, uint32_t h)
{
    static int presents = 0;
    if (stuck_in("SDL_UpdateRect") && ++presents == 2)
        hold();
    void (*real)(void *, int32_t, int32_t, uint32_t, uint32_t) = NULL;
    /* The way POSIX gives for a function pointer out of dlsym. */
    *(void **)&real = dlsym(RTLD_NEXT, "SDL_UpdateRect");
    if (real != NULL)
        real(screen, x, y, w, h);
}

void SDL_Quit(void)
{
    if (stuck_in("SDL_Quit"))
        hold();
    void (*real)(void) = NULL;
    *(void **)&real = dlsym(RTLD_NEXT, "SDL_Quit");
    if (real != NULL)
        real();
}
