/* Preloaded into the picker by test_surroundings.py: holds its scan, the
 * picker's own work, at a moment a test names, until a signal handler has
 * run on the held thread (the ending signal the test then sends), and
 * records whether SDL's shutdown ran afterwards.
 *   CARTPICK_HOLD_AT=NAME    the status query of the entry NAME; let go at
 *                            once after the signal, so the scan goes on
 *   CARTPICK_HOLD_LISTING=PATH  the listing (scandir) of the folder PATH,
 *                            as the picker names it ("./Games/"); let go
 *                            only kPastTheBound seconds after the signal, as
 *                            the listing of a huge folder would take
 *   CARTPICK_HOLD_MARK=FILE  made once the thread is held
 *   CARTPICK_QUIT_RECORD=FILE  "SDL_Quit\n" added each time SDL_Quit has
 *                            returned
 * Test-only. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Longer than the 2 s the picker gives its frame thread to act on a
 * signal. */
enum { kPastTheBound = 3 };

static int in_cartpick(void)
{
    return strcmp(program_invocation_short_name, "cartpick") == 0;
}

static void hold_until_a_signal(void)
{
    const char *mark = getenv("CARTPICK_HOLD_MARK");
    if (mark != NULL)
        close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    /* pause returns once a handler has run. */
    pause();
}

static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The picker is built with 64-bit file offsets, so it calls the 64-bit
 * names. */
int fstatat64(int folder, const char *name, struct stat64 *status, int flags)
{
    const char *held = getenv("CARTPICK_HOLD_AT");
    if (held != NULL && in_cartpick() && strcmp(name, held) == 0)
        hold_until_a_signal();
    int (*real)(int, const char *, struct stat64 *, int) = NULL;
    /* The way POSIX gives for a function pointer out of dlsym. */
    *(void **)&real = next("fstatat64");
    return real(folder, name, status, flags);
}

int scandir64(const char *folder, struct dirent64 ***listing, int (*filter)(const struct dirent64 *),
              int (*order)(const struct dirent64 **, const struct dirent64 **))
{
    const char *held = getenv("CARTPICK_HOLD_LISTING");
    if (held != NULL && in_cartpick() && strcmp(folder, held) == 0) {
        hold_until_a_signal();
        struct timespec rest = {kPastTheBound, 0};
        while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
    }
    int (*real)(const char *, struct dirent64 ***, int (*)(const struct dirent64 *),
                int (*)(const struct dirent64 **, const struct dirent64 **)) = NULL;
    *(void **)&real = next("scandir64");
    return real(folder, listing, filter, order);
}

/* The SDL 1.2 prototype, without its headers. */
void SDL_Quit(void);

void SDL_Quit(void)
{
    void (*real)(void) = NULL;
    *(void **)&real = next("SDL_Quit");
    if (real != NULL)
        real();
    const char *record = getenv("CARTPICK_QUIT_RECORD");
    if (record == NULL || !in_cartpick())
        return;
    const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const char said[] = "SDL_Quit\n";
    ssize_t ignored = write(fd, said, sizeof said - 1);
    (void)ignored;
    close(fd);
}
