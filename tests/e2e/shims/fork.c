/* Preloaded into the picker by test_surroundings.py and test_exec.py: makes the moments of a
 * launch exact, which no watcher outside can (letting go of the screen, the
 * fork, exec and end take a few milliseconds). CARTPICK_FORK_SIGNAL is a
 * signal number; CARTPICK_FORK_TIMING says when it is sent, or where the
 * launch is held:
 *   at-fork      by the forked child, at once, before anything else it does
 *   stopped      the child stops itself at once (SIGSTOP) and the test sends
 *                the signal and continues it later: an exec made slow
 *   at-exec      the same, but as the child calls execve, once it has had
 *                the picker's go (a slow exec itself: tests/e2e/slowcard.py)
 *   after        from a thread of the picker's, once the child has become
 *                another program
 *   picker-stops the picker stops itself as soon as fork has returned to it,
 *                before it has seen its child's first word
 *   in-release   the picker stops itself as it calls SDL_Quit the first time
 * CARTPICK_FORK_GROUP=1 sends it to the whole process group, as Ctrl-C on a
 * terminal does; else to the picker alone. Only the picker's own first fork
 * is touched: the media libraries may fork at start-up, and the emulator
 * inherits the preload; their forks pass.
 *
 * CARTPICK_RELEASE_RECORD=FILE: the launched child, as it calls execve,
 * writes into FILE how many calls of SDL_Quit and of TTF_Quit had returned
 * in the picker when it forked ("SDL_Quit 1 TTF_Quit 1"). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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

/* Calls of the libraries' shutdowns that have returned; the child's copies
 * are what the picker had at the fork. */
static volatile int sdl_quits, ttf_quits;
/* Set in the child that the picker forked for its launch. */
static volatile int is_launched_child;

static int timing_is(const char *wanted)
{
    const char *timing = getenv("CARTPICK_FORK_TIMING");
    return timing != NULL && strcmp(timing, wanted) == 0;
}

/* The named function of the library after this one, or NULL where none
 * is loaded (the stand-in emulator inherits the preload). */
static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

void SDL_Quit(void)
{
    static int first = 1;
    if (first && timing_is("in-release") && strcmp(program_invocation_short_name, "cartpick") == 0)
        raise(SIGSTOP);
    first = 0;
    void (*real)(void) = NULL;
    *(void **)&real = next("SDL_Quit");
    if (real != NULL)
        real();
    sdl_quits++;
}

void TTF_Quit(void)
{
    void (*real)(void) = NULL;
    *(void **)&real = next("TTF_Quit");
    if (real != NULL)
        real();
    ttf_quits++;
}

/* Writes the number in decimal; only async-signal-safe calls, as in the
 * forked child of a threaded process. */
static void put_number(int fd, int n)
{
    char digits[16];
    size_t at = sizeof digits;
    do {
        digits[--at] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0 && at > 0);
    ssize_t ignored = write(fd, digits + at, sizeof digits - at);
    (void)ignored;
}

int execve(const char *file, char *const argv[], char *const envp[])
{
    const char *record = getenv("CARTPICK_RELEASE_RECORD");
    if (is_launched_child && record != NULL) {
        const int fd = open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, "SDL_Quit ", 9);
            put_number(fd, sdl_quits);
            ignored = write(fd, " TTF_Quit ", 10);
            put_number(fd, ttf_quits);
            (void)ignored;
            close(fd);
        }
    }
    static int first = 1;
    if (is_launched_child && first && timing_is("at-exec"))
        raise(SIGSTOP);
    first = 0;
    int (*real)(const char *, char *const[], char *const[]) = NULL;
    *(void **)&real = next("execve");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(file, argv, envp);
}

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
    if (child < 0 || !ours || strcmp(program_invocation_short_name, "cartpick") != 0 || forked++ > 0)
        return child;
    const char *timing = getenv("CARTPICK_FORK_TIMING");
    if (child == 0)
        is_launched_child = 1;
    if (timing == NULL)
        return child;
    if (child == 0 && strcmp(timing, "at-fork") == 0)
        send_to(parent);
    else if (child > 0 && strcmp(timing, "picker-stops") == 0)
        raise(SIGSTOP);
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
