#include "launch/launch.h"

#include "app/state.h"
#include "app/surroundings.h"
#include "browse/scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

const char *const kEmulator = "./vantelo";

namespace {

// Descriptors to close when the system names no limit, and the most ever
// walked one by one (where it cannot close a range at once).
constexpr rlim_t kDefaultOpenFiles = 1024;
constexpr rlim_t kMostOpenFiles = 65536;

// The shell's status for a command that could not be run.
constexpr int kExecFailed = 127;

// How a shell reports a death by signal N, for a child that ends by one.
constexpr int kSignalStatusBase = 128;

// The child's first word down the report pipe: it holds nothing of the
// picker's any more and waits for the go. Its later words are an exec's
// errno (above 0) or minus an ending signal's number.
constexpr int kReady = 0;

// What runs a script without "#!", as shells run one.
char shell_path[] = "/bin/sh";

// How much of the emulator's start is read to tell a script from a binary:
// the kernel reads no more of a "#!" line, and bash's NUL test looks at less.
constexpr size_t kStartBytes = 256;

// The first bytes of the emulator file.
struct Start {
    std::array<char, kStartBytes + 1> bytes;  // zero-terminated after `length`
    size_t length;                            // 0 when it cannot be read
    int error;                                // why it cannot be read, or 0
};

// Async-signal-safe: the forked child reads it too.
Start read_start()
{
    Start start{};
    const int fd = open(kEmulator, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        start.error = errno;
        return start;
    }
    ssize_t got = 0;
    do
        got = read(fd, start.bytes.data(), kStartBytes);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        start.error = errno;
    close(fd);
    start.length = got > 0 ? static_cast<size_t>(got) : 0;
    start.bytes[start.length] = '\0';
    return start;
}

// bash's and dash's test before they run, as a script, a file the kernel
// refused: the ELF magic, or a NUL byte in the first line (in the first two
// after a "#!"), makes it a binary. An empty file is an empty script.
bool looks_binary(const Start &start)
{
    const char *bytes = start.bytes.data();
    if (start.length >= 4 && memcmp(bytes, "\x7f" "ELF", 4) == 0)
        return true;
    int lines = start.length >= 2 && bytes[0] == '#' && bytes[1] == '!' ? 2 : 1;
    for (size_t at = 0; at < start.length; at++) {
        if (bytes[at] == '\0')
            return true;
        if (bytes[at] == '\n' && --lines == 0)
            return false;
    }
    return false;
}

// The interpreter a "#!" line names, as the kernel takes it: after blanks,
// up to the next blank or the end of the line, so that the "\r" of a
// Windows line end belongs to it. Empty when there is no "#!".
std::string interpreter()
{
    const Start start = read_start();
    if (start.length < 2 || start.bytes[0] != '#' || start.bytes[1] != '!')
        return "";
    const char *at = start.bytes.data() + 2;
    at += strspn(at, " \t");
    return std::string(at, strcspn(at, " \t\n"));
}

// Whether nothing is found under that name at all, as opposed to a file
// that is there but cannot be started.
bool absent(const std::string &name)
{
    struct stat found {};
    return stat(name.c_str(), &found) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Standard output's pending trace goes first, so that a log of both
// streams holds whole lines in the order they were written.
void say_failure(const char *reason)
{
    flush_trace();
    fprintf(stderr, "Unable to start %s: %s\n", kEmulator, reason);
    exit_status = 1;
}

void report_failure(int error)
{
    // A script whose interpreter is missing fails as if the script were;
    // so does one whose interpreter is there but lacks its own interpreter
    // or loader, and one whose interpreter may not be run (not executable,
    // a folder) fails as an emulator that may not be run does, unless the
    // emulator itself may not (its mode, a noexec mount).
    const bool interpreter_refused = error == EACCES && access(kEmulator, X_OK) == 0;
    const std::string named = error == ENOENT || interpreter_refused ? interpreter() : "";
    if (named.empty()) {
        say_failure(strerror(error));
        return;
    }
    static Escaped shown;
    flush_trace();
    if (absent(named))
        fprintf(stderr, "Unable to start %s: its interpreter %s was not found\n", kEmulator,
                printable(named.c_str(), stderr_terminal, shown));
    else
        fprintf(stderr, "Unable to start %s: its interpreter %s could not be started: %s\n", kEmulator,
                printable(named.c_str(), stderr_terminal, shown), strerror(error));
    exit_status = 1;
}

// Closes the descriptors from `first` to `last`, both included.
// Async-signal-safe.
void close_between(unsigned first, unsigned last)
{
    if (first > last)
        return;
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, first, last, 0U) == 0)
        return;
#endif
    struct rlimit limit {};
    rlim_t highest = kDefaultOpenFiles;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = limit.rlim_cur;
    for (rlim_t fd = first; fd <= last && fd < highest && fd < kMostOpenFiles; fd++)
        close(static_cast<int>(fd));
}

// The child keeps the standard streams and its own two pipe ends, and
// nothing else of the picker's: whatever a library left open (a font file,
// a display connection, a device) is not held a moment longer by the child,
// nor by the emulator for its whole life. Async-signal-safe.
void keep_only(int one, int other)
{
    const auto low = static_cast<unsigned>(one < other ? one : other);
    const auto high = static_cast<unsigned>(one < other ? other : one);
    close_between(kStandardStreams, low - 1);
    close_between(low + 1, high - 1);
    close_between(high + 1, ~0U);
}

// The report pipe's write end in the child until its exec, for the handler
// below.
volatile sig_atomic_t report_to = -1;

// In the child until its exec, for an ending signal the emulator is to get
// at its default: says so down the report pipe and ends the child, which
// has started nothing, so that the pipe's end of file after the go always
// means a successful exec. The exec itself puts the default back.
void report_ending_signal(int sig)
{
    const int said = -sig;
    ssize_t ignored = write(report_to, &said, sizeof said);
    (void)ignored;
    _exit(kSignalStatusBase + sig);
}

// The signal dispositions and mask the picker itself was started with, not
// those SDL and the picker set since. Async-signal-safe.
void hand_on_signals(int report)
{
    report_to = report;
    const sigset_t ending = ending_signals();
    struct sigaction plain {};
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        plain.sa_handler = sigismember(&started_ignoring, sig) == 1 ? SIG_IGN : SIG_DFL;
        if (plain.sa_handler == SIG_DFL && sigismember(&ending, sig) == 1)
            plain.sa_handler = report_ending_signal;
        sigaction(sig, &plain, nullptr);
    }
    sigprocmask(SIG_SETMASK, &started_blocking, nullptr);
}

// The kernel knows no script without "#!"; shells run one with the system
// shell after a look at its start, and so does the launch, whatever the C
// library's own exec calls would make of it. Returns why it cannot: a file
// that cannot be read is refused as the shells refuse it. Async-signal-safe.
int run_as_shells_do(const std::string &rom)
{
    const Start start = read_start();
    if (start.error != 0)
        return start.error;
    if (looks_binary(start))
        return ENOEXEC;
    char *const script[] = {shell_path, const_cast<char *>(kEmulator), const_cast<char *>(rom.c_str()), nullptr};
    execve(shell_path, script, environ);
    return errno;
}

// Runs in the forked child: only async-signal-safe calls until exec. It
// says it is ready, then waits for the picker's go, which comes only once
// the picker has seen every ending signal sent before that word; end of file
// means the picker has gone, and nothing is started. The ending signals
// stay blocked until the picker's own surroundings are handed on, so that
// one sent to the whole process group (Ctrl-C) never runs the picker's
// handler here. A failed exec sends its errno down the close-on-exec report
// pipe; a successful one closes it, which the picker reads as end of file.
[[noreturn]] void become_emulator(const std::string &rom, int report, int go)
{
    keep_only(report, go);
    const int ready = kReady;
    ssize_t said = write(report, &ready, sizeof ready);
    (void)said;
    char byte = 0;
    ssize_t got = 0;
    do
        got = read(go, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        _exit(kExecFailed);
    hand_on_signals(report);
    char *const argv[] = {const_cast<char *>(kEmulator), const_cast<char *>(rom.c_str()), nullptr};
    execve(kEmulator, argv, environ);
    int error = errno;
    if (error == ENOEXEC)
        error = run_as_shells_do(rom);
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(kExecFailed);
}

// A pipe's two ends, both close-on-exec; -1 where closed.
struct Pipe {
    int from = -1;
    int to = -1;
};

// pipe and fcntl rather than pipe2, which older kernels and C libraries
// (the handheld's among them) lack; only the frame thread forks, so
// nothing can fork between the calls.
bool open_pipe(Pipe &pipe_ends)
{
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    pipe_ends.from = ends[0];
    pipe_ends.to = ends[1];
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
}

void close_end(int &end)
{
    if (end >= 0)
        close(end);
    end = -1;
}

// The launch's three pipes: the child's report (its word that it is ready,
// then its exec's outcome), the picker's go, and the wake pipe through which
// an ending signal ends the wait.
struct Pipes {
    Pipe report;
    Pipe go;
    Pipe wake;

    ~Pipes()
    {
        for (Pipe *each : {&report, &go, &wake}) {
            close_end(each->from);
            close_end(each->to);
        }
    }
};

// What the launch's wait sees next on the report pipe.
enum class Seen : std::uint8_t {
    kStop,    // an ending signal came first
    kWord,    // the child said something
    kEnd,     // end of file: the child has execed, or has gone
    kBroken,  // the wait itself failed (its errno is in `word`)
};

// Waits for the child's next word. An ending signal ends the wait at once:
// the handler writes to the wake pipe, so one that comes between the look at
// caught_signal and poll still wakes it.
Seen next_word(const Pipes &pipes, int &word)
{
    for (;;) {
        if (caught_signal != 0)
            return Seen::kStop;
        struct pollfd ready[2] = {{pipes.report.from, POLLIN, 0}, {pipes.wake.from, POLLIN, 0}};
        const int polled = poll(ready, 2, -1);
        if (caught_signal != 0)
            return Seen::kStop;
        if (polled < 0 && errno != EINTR) {
            word = errno;
            return Seen::kBroken;
        }
        if (polled <= 0 || ready[0].revents == 0)
            continue;
        const ssize_t got = read(pipes.report.from, &word, sizeof word);
        if (got == static_cast<ssize_t>(sizeof word))
            return Seen::kWord;
        if (got < 0 && errno == EINTR)
            continue;
        // A pipe hands over a write of an int whole, so anything else is
        // its end.
        return Seen::kEnd;
    }
}

// After an ending signal: whether the child's exec had already succeeded,
// or failed, or is still to come (the pipe holds nothing yet).
bool settled(const Pipes &pipes, Seen &seen, int &word)
{
    struct pollfd ready = {pipes.report.from, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || ready.revents == 0)
        return false;
    const ssize_t got = read(pipes.report.from, &word, sizeof word);
    seen = got == static_cast<ssize_t>(sizeof word) ? Seen::kWord : Seen::kEnd;
    return true;
}

// How a launch ended.
struct Ending {
    enum How : std::uint8_t { kStarted, kStopped, kFailed } how;
    int error;   // for kFailed: why the child could not start the emulator, or 0
    int signal;  // for kFailed: the signal that ended the child before its exec, or 0
};

// Nothing is to start after the stop. The child is not waited for: in a
// slow exec (a slow card) it may take its time to die, and the picker ends
// by the signal now.
Ending stop(pid_t child)
{
    kill(child, SIGKILL);
    return {Ending::kStopped, 0, 0};
}

// The child has gone without starting the emulator: how it ended.
Ending failed(pid_t child, int error, int sig)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (error == 0 && sig == 0) {
        // It said nothing: a signal it could not catch ended it. It has
        // no other way to end before its exec.
        sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        error = sig == 0 ? EINTR : 0;
    }
    return {Ending::kFailed, error, sig};
}

// The wait itself failed: the child is stopped, having started nothing,
// and the failure is the launch's.
Ending broken(pid_t child, int error)
{
    stop(child);
    return failed(child, error, 0);
}

// The launch's own wait, which alone decides: until the child has said it
// is ready, and then until its exec has succeeded or failed. An ending
// signal before the exec starts nothing; once the exec has succeeded the
// launch stands.
Ending await(pid_t child, const Pipes &pipes)
{
    int word = 0;
    Seen seen = next_word(pipes, word);
    if (seen == Seen::kStop)
        return stop(child);
    if (seen == Seen::kBroken)
        return broken(child, word);
    if (seen == Seen::kEnd)
        return failed(child, 0, 0);
    const char byte = 1;
    ssize_t ignored = write(pipes.go.to, &byte, 1);
    (void)ignored;
    seen = next_word(pipes, word);
    if (seen == Seen::kStop && !settled(pipes, seen, word))
        return stop(child);
    if (seen == Seen::kBroken)
        return broken(child, word);
    if (seen == Seen::kEnd)
        return {Ending::kStarted, 0, 0};
    // Minus a signal's number: one ended the child before its exec.
    return word < 0 ? failed(child, 0, -word) : failed(child, word, 0);
}

// Forks the child that becomes the emulator, and waits for its exec.
Ending fork_and_wait(const std::string &rom)
{
    Pipes pipes;
    if (!open_pipe(pipes.report) || !open_pipe(pipes.go) || !open_pipe(pipes.wake))
        return {Ending::kFailed, errno, 0};
    fcntl(pipes.wake.to, F_SETFL, O_NONBLOCK);
    wake_on_ending_signal(pipes.wake.to);
    // Blocked across the fork, so that the child begins with them blocked;
    // one that comes meanwhile is handled as soon as they are let in again.
    const sigset_t ending = ending_signals();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    stage = kLaunching;
    const pid_t child = fork();
    if (child == 0)
        become_emulator(rom, pipes.report.to, pipes.go.from);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    close_end(pipes.report.to);
    close_end(pipes.go.from);
    const Ending ending_was = child < 0 ? Ending{Ending::kFailed, fork_error, 0} : await(child, pipes);
    wake_on_ending_signal(-1);
    return ending_was;
}

// On a console the screen, the keyboard and the pad have one owner at a
// time, and the emulator asks for them as it starts.
void let_go()
{
    SDL_Quit();
    if (font != nullptr)
        TTF_CloseFont(font);
    font = nullptr;
    TTF_Quit();
}

}  // namespace

int exec()
{
    std::string rom = std::string(path.data()) + name_at(seleccionado);
    salir = 1;
    // Linux opens no longer path, so the emulator could not open its ROM.
    if (!system_opens(rom.size())) {
        report_failure(ENAMETOOLONG);
        return 0;
    }
    chosen = std::move(rom);
    return 0;
}

void hand_over()
{
    if (chosen.empty())
        return;
    std::string rom;
    rom.swap(chosen);
    let_go();
    // The child inherits stdio buffers; flushing first keeps the trace
    // whole and in order.
    flush_trace();
    fflush(stderr);
    // A stop that came while the screen was let go, or while the flush
    // waited for a reader, wins: nothing starts after it.
    if (caught_signal != 0)
        return;
    const Ending ended = fork_and_wait(rom);
    if (ended.how == Ending::kStarted)
        let_ending_signals_go_by();
    leave_launching();
    if (ended.how != Ending::kFailed || caught_signal != 0)
        return;
    if (ended.signal != 0)
        say_failure(strsignal(ended.signal));
    else
        report_failure(ended.error);
}
