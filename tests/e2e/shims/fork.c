/* Preloaded into the picker by test_surroundings.py: makes the moment of an
 * ending signal during a launch exact, which no watcher outside can (the
 * fork, exec and end take a few milliseconds). CARTPICK_FORK_SIGNAL is a
 * signal number; CARTPICK_FORK_TIMING says when it is sent:
 *   at-fork   by the forked child, at once, before anything else it does
 *   stopped   the child stops itself at once (SIGSTOP) and the test sends
 *             the signal and continues it later: an exec made slow
 *   after     by the picker, once the child has become another program
 * CARTPICK_FORK_GROUP=1 sends it to the whole process group, as Ctrl-C on a
 * terminal does; else to the picker alone. Only the picker's own first fork
 * is touched: the media libraries may fork at start-up, and the emulator
 * inherits the preload; their forks pass. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* How long the picker waits, at most, for its child to become another
 * program, and how often it looks. */
enum { kLooks = 2000, kLookNs = 1000000, kSettleNs = 50000000 };

static void send_to(pid_t picker)
{
    const char *number = getenv("CARTPICK_FORK_SIGNAL");
    const char *group = getenv("CARTPICK_FORK_GROUP");
    if (number == NULL)
        return;
    kill(group != NULL && strcmp(group, "1") == 0 ? 0 : picker, atoi(number));
}

static void program_of(pid_t pid, char *into, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
    const ssize_t got = readlink(link, into, size - 1);
    into[got > 0 ? got : 0] = '\0';
}

/* Until the child runs another program than the picker's, and a moment
 * more for the exec to close what it closes after that. */
static void wait_for_exec(pid_t child)
{
    char own[PATH_MAX];
    char its[PATH_MAX];
    program_of(getpid(), own, sizeof own);
    const struct timespec look = {0, kLookNs};
    for (int i = 0; i < kLooks; i++) {
        program_of(child, its, sizeof its);
        if (strcmp(its, own) != 0)
            break;
        nanosleep(&look, NULL);
    }
    const struct timespec settle = {0, kSettleNs};
    nanosleep(&settle, NULL);
}

/* Whether the fork was called from the picker's program itself rather than
 * from a library it loaded. */
static int called_by_the_program(const void *from)
{
    Dl_info where;
    return dladdr(from, &where) != 0 && where.dli_fname != NULL &&
           strcmp(where.dli_fname, program_invocation_name) == 0;
}

pid_t fork(void)
{
    const int ours = called_by_the_program(__builtin_return_address(0));
    pid_t (*real_fork)(void) = NULL;
    /* The way POSIX gives for a function pointer out of dlsym. */
    *(void **)&real_fork = dlsym(RTLD_NEXT, "fork");
    if (real_fork == NULL)
        return -1;
    static int forked = 0;
    const pid_t parent = getpid();
    const pid_t child = real_fork();
    const char *timing = getenv("CARTPICK_FORK_TIMING");
    if (timing == NULL || child < 0 || !ours || strcmp(program_invocation_short_name, "cartpick") != 0 ||
        forked++ > 0)
        return child;
    if (child == 0 && strcmp(timing, "at-fork") == 0)
        send_to(parent);
    else if (child == 0 && strcmp(timing, "stopped") == 0)
        raise(SIGSTOP);
    else if (child > 0 && strcmp(timing, "after") == 0) {
        wait_for_exec(child);
        send_to(parent);
    }
    return child;
}
