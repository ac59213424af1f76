#include "app/surroundings.h"

#include "app/state.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The signals that end the picker as Quit does: every one that can be
// caught and whose default ends a process (the real-time ones too, below),
// but SIGPIPE, since a reader that has gone is no reason to end, and the
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), after which
// nothing of the picker's can be trusted to finish. SIGALRM has a handler
// of its own, which also keeps the bound.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};

// How a shell reports a death by signal N, should raising it not end us.
constexpr int kSignalStatusBase = 128;

// Bytes that a terminal may take as commands: the C0 controls below the
// space, DEL, and the C1 controls.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstC1 = 0x80;
constexpr unsigned char kLastC1 = 0x9f;

// How long the frame thread has to act on an ending signal before the
// process ends by it all the same: a frame takes milliseconds, so this runs
// out only when a library holds the thread (one that waits for ever in a
// futex, a present that never returns).
constexpr unsigned kActSeconds = 2;
// The same once the picker is letting go of the screen: SDL's shutdown
// hands a console's terminal back, and under emulation Mesa's teardown alone
// has taken seconds.
constexpr unsigned kLetGoSeconds = 10;

// The write end of the launch's wake pipe while its wait polls, or -1.
volatile sig_atomic_t wake = -1;

// The C library is listing a folder for the scan.
volatile sig_atomic_t listing = 0;

// The bound for the stage the picker is in.
unsigned bound()
{
    return stage == kRunning ? kActSeconds : kLetGoSeconds;
}

bool is_control(unsigned char byte)
{
    return byte < kFirstPrintable || byte == kDelete || (byte >= kFirstC1 && byte <= kLastC1);
}

// A display connection or a font opened on a closed descriptor 0, 1 or 2
// would take the trace and the messages as its own input or output.
void open_closed_streams()
{
    for (int fd = 0; fd < kStandardStreams; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the one just found closed. Where
        // there is no /dev/null the stream stays closed, as it was given.
        const int opened = open("/dev/null", O_RDWR);
        (void)opened;
    }
}

void note_signals()
{
    sigemptyset(&started_ignoring);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            sigaddset(&started_ignoring, sig);
    }
    sigprocmask(SIG_BLOCK, nullptr, &started_blocking);
}

// Standard output and standard error have been put on descriptions of the
// picker's own.
volatile sig_atomic_t writing_without_waiting = 0;

// Puts the stream on a description of the picker's own, opened anew on the
// same pipe or terminal through /proc and non-blocking, or where that cannot
// be had (no /proc, a socket, a terminal the picker may not open) on
// /dev/null. A file is left as it is: a write to it never waits, and a new
// description would have an offset of its own. Async-signal-safe.
void write_own_description(int fd)
{
    struct stat kind {};
    if (fstat(fd, &kind) != 0 || S_ISREG(kind.st_mode) || S_ISBLK(kind.st_mode))
        return;
    char link[] = "/proc/self/fd/N";
    link[sizeof link - 2] = static_cast<char>('0' + fd);
    int own = open(link, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        own = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own < 0)
        return;
    dup2(own, fd);
    close(own);
}

// From an ending signal on, output that would wait for a reader (a full
// pipe, a terminal stopped with Ctrl-S) must not hold up the ending: a write
// to standard output or standard error takes what fits and drops the rest.
// The descriptions the picker was given are shared with whoever started it
// (a terminal with its shell, a pipe with the emulator), so no flag of the
// picker's goes on them, where SIGKILL, at any moment, would leave it: the
// stream's number is given a description of the picker's own instead,
// which ends with it. A write waiting on the old one when the signal came is
// restarted on the new one. Async-signal-safe.
void stop_waiting_for_readers()
{
    if (writing_without_waiting != 0)
        return;
    writing_without_waiting = 1;
    for (int fd = 1; fd < kStandardStreams; fd++)
        write_own_description(fd);
}

// Lets the signal in on the calling thread. Async-signal-safe.
void let_in(int sig)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Async-signal-safe.
[[noreturn]] void die_by(int sig)
{
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(sig, &plain, nullptr);
    let_in(sig);
    raise(sig);
    // Should the signal not end the process after all, the status still
    // tells which one it was.
    // cppcheck-suppress unreachableCode
    _exit(kSignalStatusBase + sig);
}

// SDL 1.2's fbcon driver lets go of the controlling terminal as it opens
// the console (TIOCNOTTY); when the picker leads its session, the kernel
// then sends the terminal's foreground group, the picker among it, a
// SIGHUP in the picker's own name. That hang-up is the library's doing, not
// a request to end. Async-signal-safe.
bool own_hangup(int sig, const siginfo_t *info)
{
    return sig == SIGHUP && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid();
}

// abort() in one of the picker's own threads (a library's failed assertion)
// raises SIGABRT in the process's own name: that is a fault, not a request
// to end, and the process ends by it at once, with its streams as given.
// Async-signal-safe.
bool own_abort(int sig, const siginfo_t *info)
{
    if (sig != SIGABRT || info == nullptr || info->si_pid != getpid())
        return false;
    // glibc's raise sends it with tgkill; dietlibc's, on older kernels, with kill.
#if defined(SI_TKILL)
    if (info->si_code == SI_TKILL)
        return true;
#endif
    return info->si_code == SI_USER;
}

// The real-time signals the C library leaves to programs: glibc keeps its
// own below SIGRTMIN; dietlibc's threads take the top two.
#if defined(__GLIBC__)
constexpr int kLibraryTopRealTime = 0;
#else
constexpr int kLibraryTopRealTime = 2;
#endif

// Calls `each` for every ending signal but SIGALRM: kEndingSignals and the
// real-time signals the C library leaves to programs.
template <typename Each>
void for_each_ending_signal(Each each)
{
    for (const int sig : kEndingSignals)
        each(sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX - kLibraryTopRealTime; sig++)
        each(sig);
#endif
}

// The kernel hands a process's signal to any thread that does not block it,
// and SDL's libraries may run many. Only the frame thread can be waiting in
// a write of the picker's or in a launch, so a signal that reached another
// thread is passed on to it, which decides; the restarted write then finds
// the stream no longer waits. Its type is sigaction's, which gives info
// without const.
// cppcheck-suppress constParameterCallback
void catch_ending_signal(int sig, siginfo_t *info, void * /*context*/)
{
    if (own_hangup(sig, info))
        return;
    if (own_abort(sig, info))
        die_by(sig);
    const int saved = errno;
    if (pthread_equal(pthread_self(), frame_thread) == 0) {
        pthread_kill(frame_thread, sig);
        errno = saved;
        return;
    }
    // The first one starts the clock; more of them do not put it back.
    if (caught_signal == 0 && stage != kLaunching)
        alarm(bound());
    caught_signal = sig;
    // Not while a child may become the emulator: it would begin with the
    // picker's own descriptions.
    if (stage != kLaunching)
        stop_waiting_for_readers();
    if (wake >= 0) {
        const char byte = 0;
        ssize_t ignored = write(wake, &byte, 1);
        (void)ignored;
    }
    // Past the exit handlers all that is left is stdio's last flush, and
    // nothing needs the picker any more.
    if (stage == kGone)
        die_by(sig);
    errno = saved;
}

// SIGALRM the kernel sends is the picker's own bound running out, with an
// ending signal noted: the frame thread has not acted on it in time, since
// a library holds it. The process ends by that signal anyway, before any
// emulator is started; a launch's own wait never waits on a library and
// decides at once, and the scan's listing is the picker's own work. One
// that another process sent changes nothing while the picker browses; once
// it is on its way out, leaving or launching, it ends the picker as the
// other ending signals do (unless ignored from the start), so that no
// emulator starts after it.
void catch_alarm(int sig, siginfo_t *info, void *context)
{
    const bool sent_by_a_process = info != nullptr && info->si_code <= 0;
    if (sent_by_a_process) {
        if (stage != kRunning && caught_signal == 0 && sigismember(&started_ignoring, sig) == 0)
            catch_ending_signal(sig, info, context);
        return;
    }
    if (caught_signal != 0 && stage != kLaunching && listing == 0)
        die_by(caught_signal);
}

// The bound's alarm must reach the picker however it was started: SIGALRM
// caught whatever its disposition was (ignored included), and let in by the
// frame thread, and by the threads the libraries start from it, whatever
// mask it came with; the emulator gets the mask as it was given. A write the
// alarm interrupts goes on as if it had not come.
void catch_the_alarm()
{
    struct sigaction anyway {};
    anyway.sa_sigaction = catch_alarm;
    anyway.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&anyway.sa_mask);
    sigaction(SIGALRM, &anyway, nullptr);
    let_in(SIGALRM);
}

// Last of the exit handlers: the others (SDL's, the font library's) have
// released the screen by now, so the picker may end the way the signal asked.
void end_by_caught_signal()
{
    stage = kGone;
    const int sig = caught_signal;
    if (sig == 0)
        return;
    fflush(nullptr);
    die_by(sig);
}

}  // namespace

void settle_surroundings()
{
    open_closed_streams();
    stdout_terminal = isatty(1) != 0;
    stderr_terminal = isatty(2) != 0;
    frame_thread = pthread_self();
    note_signals();
    // Registered first, so that it runs after every other exit handler.
    atexit(end_by_caught_signal);
    // The trace is diagnostics: a reader that has gone must not stop a launch.
    signal(SIGPIPE, SIG_IGN);
    // Ignored, SIGCHLD would have the kernel reap the launch's child at
    // once, and the picker could not learn how it ended; the emulator still
    // gets it ignored, as it was given.
    if (sigismember(&started_ignoring, SIGCHLD) == 1)
        signal(SIGCHLD, SIG_DFL);
    // Installed before SDL starts, which then leaves them alone instead of
    // turning them into a quit request that the picker ignores.
    struct sigaction ending {};
    ending.sa_sigaction = catch_ending_signal;
    ending.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&ending.sa_mask);
    for_each_ending_signal([&ending](int sig) {
        if (sigismember(&started_ignoring, sig) == 0)
            sigaction(sig, &ending, nullptr);
    });
    catch_the_alarm();
}

void begin_leaving()
{
    stage = kLeaving;
    // Letting go of the screen gets its own, longer, bound.
    if (caught_signal != 0)
        alarm(kLetGoSeconds);
}

void begin_listing()
{
    listing = 1;
}

void end_listing()
{
    // The bound starts afresh for what is left; armed before the listing is
    // over, so that no moment passes without it.
    if (caught_signal != 0 && stage != kLaunching)
        alarm(bound());
    listing = 0;
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for_each_ending_signal([&set](int sig) { sigaddset(&set, sig); });
    sigaddset(&set, SIGALRM);
    return set;
}

void wake_on_ending_signal(int fd)
{
    wake = fd;
}

void begin_launching()
{
    stage = kLaunching;
}

void launch_decided()
{
    begin_leaving();
    if (caught_signal != 0)
        stop_waiting_for_readers();
}

void let_ending_signals_go_by()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for_each_ending_signal([&ignore](int sig) { sigaction(sig, &ignore, nullptr); });
    sigaction(SIGALRM, &ignore, nullptr);
    alarm(0);
    caught_signal = 0;
}

const char *printable(const char *text, bool terminal, Escaped &scratch)
{
    if (!terminal)
        return text;
    size_t used = 0;
    for (const char *at = text; *at != '\0' && at - text < kPathBytes - 1; at++) {
        const auto byte = static_cast<unsigned char>(*at);
        if (!is_control(byte))
            scratch[used++] = *at;
        else
            used += static_cast<size_t>(snprintf(&scratch[used], scratch.size() - used, "\\%03o",
                                                 static_cast<unsigned>(byte)));
    }
    scratch[used] = '\0';
    return scratch.data();
}
