/* Preloaded into the picker by test_surroundings.py: makes the moment of an
 * ending signal during a launch exact, which no watcher outside can (the
 * fork, exec and end take a few milliseconds). CARTPICK_FORK_SIGNAL is a
 * signal number; CARTPICK_FORK_TIMING says when it is sent:
 *   at-fork   by the forked child, at once, before anything else it does
 *   stopped   the child stops itself at once (SIGSTOP) and the test sends
 *             the signal and continues it later: an exec made slow
 *   after     from a thread of the picker's, once the child has become
 *             another program
 * CARTPICK_FORK_GROUP=1 sends it to the whole process group, as Ctrl-C on a
 * terminal does; else to the picker alone. Only the picker's own first fork
 * is touched: the media libraries may fork at start-up, and the emulator
 * inherits the preload; their forks pass. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* How long the picker's thread waits, at most, for its child's exec, and
 * the moment it gives the exec to return once the child's pipes are gone. */
enum { kWaitSeconds = 10, kMomentNs = 5000000 };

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

/* Whether the child still holds a pipe above its standard streams: the
 * picker's, which are close-on-exec, until its exec has closed them. */
static int holds_a_pipe(pid_t child)
{
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/%d/fd", (int)child);
    DIR *fds = opendir(folder);
    if (fds == NULL)
        return 0;
    int found = 0;
    for (struct dirent *entry = readdir(fds); entry != NULL && !found; entry = readdir(fds)) {
        if (atoi(entry->d_name) < 3)
            continue;
        char link[64 + sizeof entry->d_name];
        char target[64];
        snprintf(link, sizeof link, "%s/%s", folder, entry->d_name);
        const ssize_t got = readlink(link, target, sizeof target - 1);
        found = got > 0 && strncmp(target, "pipe:", 5) == 0;
    }
    closedir(fds);
    return found;
}

/* Until the child runs another program than the picker's and its exec has
 * closed the picker's pipes, then a moment more: the kernel lets a closed
 * pipe go only as the exec returns to user space, and the report pipe is at
 * end of file only then. Looks as fast as it can: the picker ends soon
 * after. False, having said so on standard error, when that does not come
 * in time. */
static int wait_for_exec(pid_t child)
{
    char own[PATH_MAX];
    char its[PATH_MAX];
    program_of(getpid(), own, sizeof own);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t until = now.tv_sec + kWaitSeconds;
    do {
        program_of(child, its, sizeof its);
        if (strcmp(its, own) != 0 && !holds_a_pipe(child)) {
            const struct timespec moment = {0, kMomentNs};
            nanosleep(&moment, NULL);
            return 1;
        }
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec < until);
    fprintf(stderr, "fork shim: the child did not exec within %d s; no signal sent\n", kWaitSeconds);
    return 0;
}

/* Whether the fork was called from the picker's program itself rather than
 * from a library it loaded. */
static int called_by_the_program(const void *from)
{
    Dl_info where;
    return dladdr(from, &where) != 0 && where.dli_fname != NULL &&
           strcmp(where.dli_fname, program_invocation_name) == 0;
}

static pid_t launched_child;

static void *signal_after_exec(void *unused)
{
    (void)unused;
    if (wait_for_exec(launched_child))
        send_to(getpid());
    return NULL;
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
        /* The picker lets the child exec only once fork has returned. */
        pthread_t thread;
        launched_child = child;
        if (pthread_create(&thread, NULL, signal_after_exec, NULL) == 0)
            pthread_detach(thread);
    }
    return child;
}
