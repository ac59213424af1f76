#include "app/surroundings.h"

#include "app/state.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

// The signals that end the picker as Quit does.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How a shell reports a death by signal N, should raising it not end us.
constexpr int kSignalStatusBase = 128;

// Bytes that a terminal may take as commands: the C0 controls below the
// space, DEL, and the C1 controls.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstC1 = 0x80;
constexpr unsigned char kLastC1 = 0x9f;

// What an ending signal does to a launch, read by the handler: the forked
// child while it has not started the emulator (the signal kills it), no
// launch, or a launch that stands (the signal is let go by).
constexpr pid_t kNoLaunch = 0;
constexpr pid_t kLaunchStood = -1;
volatile sig_atomic_t launch = kNoLaunch;
// The read end of that child's report pipe, at end of file once its exec
// has succeeded.
volatile sig_atomic_t launch_report = -1;

// The report pipe's write end, in the emulator's child until its exec.
volatile sig_atomic_t child_report = -1;

// Set while a child of the picker's may hold the standard streams'
// descriptions (the emulator keeps them for its whole life): their file
// status flags are then left as they were given.
volatile sig_atomic_t streams_shared = 0;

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

// Gives standard output and standard error the flags they were started
// with, plus `added`. Async-signal-safe.
void set_output_flags(int added)
{
    for (int fd = 1; fd < kStandardStreams; fd++)
        if (started_stream_flags[static_cast<size_t>(fd)] != -1)
            fcntl(fd, F_SETFL, started_stream_flags[static_cast<size_t>(fd)] | added);
}

// The descriptions of the streams are shared with whoever started the
// picker (a terminal with its shell): they get them back as they were.
// Async-signal-safe.
[[noreturn]] void die_by(int sig)
{
    if (streams_shared == 0)
        set_output_flags(0);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(sig, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Should the signal not end the process after all, the status still
    // tells which one it was.
    // cppcheck-suppress unreachableCode
    _exit(kSignalStatusBase + sig);
}

bool is_ending(int sig)
{
    return std::any_of(std::begin(kEndingSignals), std::end(kEndingSignals),
                       [sig](int ending) { return ending == sig; });
}

// Whether the emulator's exec has succeeded: the report pipe is at end of
// file with no error waiting in it. Async-signal-safe.
bool exec_succeeded(int report)
{
    struct pollfd ready = {report, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) == 0;
}

// Whether an ending signal that reaches the frame thread now ends the
// picker. During a launch the report pipe decides: a child that has not
// started the emulator is killed, so that nothing starts after the signal,
// however long its exec takes; once the emulator has started, the launch
// stands and the signal is let go by.
bool launch_gives_way()
{
    const pid_t child = launch;
    if (child == kLaunchStood)
        return false;
    if (child == kNoLaunch)
        return true;
    if (!exec_succeeded(launch_report)) {
        kill(child, SIGKILL);
        return true;
    }
    launch = kLaunchStood;
    return false;
}

// In the emulator's child until its exec, for an ending signal the emulator
// is to get at its default: says so down the report pipe and ends the child,
// which has started nothing, so that the pipe's end of file always means a
// successful exec. The exec itself puts the default back.
void report_ending_signal(int sig)
{
    const int said = -sig;
    ssize_t ignored = write(child_report, &said, sizeof said);
    (void)ignored;
    _exit(kSignalStatusBase + sig);
}

// The kernel hands a process's signal to any thread that does not block it,
// and SDL's libraries may run many. Only the frame thread can be waiting in
// a write of the picker's or in a launch, so a signal that reached another
// thread is passed on to it, which decides; the restarted write then finds
// the stream no longer waits.
void catch_ending_signal(int sig)
{
    const int saved = errno;
    if (pthread_equal(pthread_self(), frame_thread) == 0) {
        pthread_kill(frame_thread, sig);
    } else if (launch_gives_way()) {
        caught_signal = sig;
        // Output that waits for a reader (a full pipe, a terminal stopped
        // with Ctrl-S) must not hold up an ending: from here on, a write to
        // standard output or standard error takes what fits and drops the
        // rest.
        if (streams_shared == 0)
            set_output_flags(O_NONBLOCK);
        // Past the exit handlers all that is left is stdio's last flush,
        // and nothing needs the picker's frame any more.
        if (shut_down != 0)
            die_by(sig);
    }
    errno = saved;
}

// Last of the exit handlers: the others (SDL's, the font library's) have
// released the screen by now, so the picker may end the way the signal asked.
void end_by_caught_signal()
{
    shut_down = 1;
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
    for (int fd = 0; fd < kStandardStreams; fd++)
        started_stream_flags[static_cast<size_t>(fd)] = fcntl(fd, F_GETFL);
    frame_thread = pthread_self();
    note_signals();
    // Registered first, so that it runs after every other exit handler.
    atexit(end_by_caught_signal);
    // The trace is diagnostics: a reader that has gone must not stop a launch.
    signal(SIGPIPE, SIG_IGN);
    // Installed before SDL starts, which then leaves them alone instead of
    // turning them into a quit request that the picker ignores.
    struct sigaction ending {};
    ending.sa_handler = catch_ending_signal;
    ending.sa_flags = SA_RESTART;
    sigemptyset(&ending.sa_mask);
    for (const int sig : kEndingSignals)
        if (sigismember(&started_ignoring, sig) == 0)
            sigaction(sig, &ending, nullptr);
}

void hand_on_surroundings(int report)
{
    child_report = report;
    struct sigaction plain {};
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        plain.sa_handler = sigismember(&started_ignoring, sig) == 1 ? SIG_IGN : SIG_DFL;
        if (plain.sa_handler == SIG_DFL && is_ending(sig))
            plain.sa_handler = report_ending_signal;
        sigaction(sig, &plain, nullptr);
    }
    sigprocmask(SIG_SETMASK, &started_blocking, nullptr);
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kEndingSignals)
        sigaddset(&set, sig);
    return set;
}

void share_streams()
{
    streams_shared = 1;
}

void unshare_streams()
{
    streams_shared = 0;
    // A signal that came while they were shared left a wait for a reader
    // in place, which the message about to be written must not get stuck in.
    if (caught_signal != 0)
        set_output_flags(O_NONBLOCK);
}

void guard_launch(pid_t child, int report)
{
    launch_report = report;
    launch = child;
}

bool emulator_started()
{
    // The handler decides the same question; one at a time.
    const sigset_t ending = ending_signals();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    const bool started = launch == kLaunchStood || caught_signal == 0;
    if (started)
        launch = kLaunchStood;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return started;
}

const char *printable(const char *text, bool terminal, Escaped &scratch)
{
    if (!terminal)
        return text;
    size_t used = 0;
    for (const char *at = text; *at != '\0' && at - text < kPathBytes; at++) {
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
