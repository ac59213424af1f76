/* Preloaded into the picker by test_surroundings.py: as SDL_Init returns,
 * does to the controlling terminal what SDL 1.2's fbcon driver does as it
 * opens the console (SDL_fbevents.c, FB_OpenKeyboard): opens /dev/tty and
 * lets go of it with TIOCNOTTY. For a session leader the kernel then sends
 * the terminal's foreground group SIGHUP (and SIGCONT) in its name, which
 * the window's drivers never cause. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

int SDL_Init(uint32_t flags);

int SDL_Init(uint32_t flags)
{
    int (*real)(uint32_t) = NULL;
    /* The way POSIX gives for a function pointer out of dlsym. */
    *(void **)&real = dlsym(RTLD_NEXT, "SDL_Init");
    if (real == NULL)
        return -1;
    const int result = real(flags);
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    return result;
}
