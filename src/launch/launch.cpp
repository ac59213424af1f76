#include "launch/launch.h"

#include "app/state.h"
#include "app/surroundings.h"
#include "browse/scanner.h"
#include "launch/child.h"
#include "screen/draw.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char *const kEmulator = "./vantelo";

namespace {

// Descriptors the child walks when the system names no limit, and the most
// ever walked one by one (where it cannot close a range at once).
constexpr rlim_t kDefaultOpenFiles = 1024;
constexpr rlim_t kMostOpenFiles = 65536;

// Room for /proc/<pid>/status and stat, which are about 1.5 kB and 300 bytes.
constexpr size_t kProcBytes = 8192;

// How /proc writes its signal masks (hexadecimal, 64 bits, signal n as bit
// n - 1) and its other numbers.
constexpr int kHexadecimal = 16;
constexpr int kDecimal = 10;
constexpr int kMaskBits = 64;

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

// The most descriptors the child walks one by one.
unsigned open_limit()
{
    struct rlimit limit {};
    rlim_t highest = kDefaultOpenFiles;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = limit.rlim_cur;
    return static_cast<unsigned>(highest < kMostOpenFiles ? highest : kMostOpenFiles);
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
// then a failed exec's errno), the picker's go, and the wake pipe through
// which an ending signal ends the wait.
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

// What the launch's wait sees next.
enum class Seen : std::uint8_t {
    kEndingSignal,  // an ending signal came first
    kWord,          // the child said something
    kEnd,           // end of file: the child has execed, or is ending
    kBroken,        // the wait itself failed (its errno is in `word`)
};

// Whether the report pipe holds a word or its end of file, without waiting.
bool report_waiting(const Pipes &pipes)
{
    struct pollfd ready = {pipes.report.from, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && ready.revents != 0;
}

// Reads what the report pipe holds. A pipe hands over a write of an int
// whole, so anything short of one is its end.
Seen read_word(const Pipes &pipes, int &word)
{
    ssize_t got = 0;
    do
        got = read(pipes.report.from, &word, sizeof word);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof word) ? Seen::kWord : Seen::kEnd;
}

// Waits for the child's next word. An ending signal ends the wait at once:
// the handler writes to the wake pipe, so one that comes between the look at
// caught_signal and poll still wakes it.
Seen next_word(const Pipes &pipes, int &word)
{
    for (;;) {
        if (caught_signal != 0)
            return Seen::kEndingSignal;
        struct pollfd ready[2] = {{pipes.report.from, POLLIN, 0}, {pipes.wake.from, POLLIN, 0}};
        const int polled = poll(ready, 2, -1);
        if (caught_signal != 0)
            return Seen::kEndingSignal;
        if (polled < 0 && errno != EINTR) {
            word = errno;
            return Seen::kBroken;
        }
        if (polled > 0 && ready[0].revents != 0)
            return read_word(pipes, word);
    }
}

// How a launch came out.
struct Outcome {
    enum How : std::uint8_t { kStarted, kCalledOff, kFailed } how;
    int error;   // for kFailed: why the child could not start the emulator, or 0
    int signal;  // for kFailed: the signal that ended the child before its exec, or 0
};

// Nothing is to start after an ending signal. The child is not waited for:
// in a slow exec (a slow card) it may take its time to die, and the picker
// ends by the signal now.
Outcome call_off(pid_t child)
{
    kill(child, SIGKILL);
    return {Outcome::kCalledOff, 0, 0};
}

// Waits for the child's end and gives its status; 0 when it cannot be
// had. A stopped child is continued first: it would keep a pending signal,
// and its end, for ever.
int reap(pid_t child)
{
    kill(child, SIGCONT);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Why a child that ended without starting the emulator failed: what it
// said (`error`), or else the signal its status names. Before its exec the
// child ends by itself only with a word said, so a status that names no
// signal could not be had (the child reaped by another).
Outcome failure(int error, int status)
{
    if (error != 0)
        return {Outcome::kFailed, error, 0};
    if (WIFSIGNALED(status))
        return {Outcome::kFailed, 0, WTERMSIG(status)};
    return {Outcome::kFailed, ECHILD, 0};
}

// The status of a child that closed the report pipe after the go without
// running the emulator when the picker looked. Ended by a signal, it is
// taken to have died before its exec (an emulator that a signal ended
// before the picker looked is not told apart); ended by itself, without a
// word, it was the emulator, which has already exited.
Outcome after_the_go(int status)
{
    return WIFSIGNALED(status) ? failure(0, status) : Outcome{Outcome::kStarted, 0, 0};
}

// The wait itself failed: the child is killed, having started nothing, and
// the failure is the launch's.
Outcome broken(pid_t child, int error)
{
    kill(child, SIGKILL);
    reap(child);
    return {Outcome::kFailed, error, 0};
}

// Bits 0 to 63 of a /proc mask line ("SigPnd:\t0000000000004000"), signal n
// being bit n - 1; 0 when the line is not there.
std::uint64_t mask_of(const char *status, const char *name)
{
    const char *line = strstr(status, name);
    return line == nullptr ? 0 : strtoull(line + strlen(name), nullptr, kHexadecimal);
}

// The signals whose default ends a process (core dump or not), as masks of
// /proc: all but those that stop, continue or are let be.
std::uint64_t fatal_by_default()
{
    std::uint64_t fatal = 0;
    for (int sig = 1; sig < NSIG && sig <= kMaskBits; sig++) {
        const bool harmless = sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH ||
                              sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
        if (!harmless)
            fatal |= std::uint64_t{1} << (sig - 1);
    }
    return fatal;
}

// /proc/<child>/<name>.
std::string proc_file(pid_t child, const char *name)
{
    return "/proc/" + std::to_string(child) + "/" + name;
}

// A file of /proc/<child>/ read whole into `into` (zero-terminated), or false.
bool read_proc(pid_t child, const char *name, std::array<char, kProcBytes> &into)
{
    const int fd = open(proc_file(child, name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    ssize_t got = 0;
    while (used < into.size() - 1 && (got = read(fd, into.data() + used, into.size() - 1 - used)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        used += static_cast<size_t>(got);
    }
    close(fd);
    into[used] = '\0';
    return got >= 0;
}

// The kernel's flags of a process ending: it has begun to exit
// (PF_EXITING), or a signal is ending it (PF_SIGNALED); /proc/<pid>/stat
// shows them as the seventh field after the command's name.
constexpr unsigned long kExitingFlags = 0x4 | 0x400;
constexpr int kFlagsField = 7;

// After the report pipe's end of file that follows the go: whether the exec
// closed it, the emulator now running, or the child's end did. A process
// that ends lets go of its memory before its descriptors, so a child whose
// death closed the pipe has no program (/proc's exe link) by then; one
// whose exec closed it runs the new one. A signal that reached the child
// inside the exec (a slow card) and is still to be taken ends the new
// program before its first instruction: it shows as pending and not
// blocked, or as the process ending. Where /proc cannot be read at all the
// end of file is taken for the exec.
bool exec_stood(pid_t child)
{
    std::array<char, kProcBytes> status{};
    std::array<char, kProcBytes> stat{};
    std::array<char, PATH_MAX> program{};
    if (!read_proc(child, "status", status) || !read_proc(child, "stat", stat))
        return access("/proc/self/exe", F_OK) != 0;
    const std::uint64_t pending = mask_of(status.data(), "SigPnd:") | mask_of(status.data(), "ShdPnd:");
    const std::uint64_t let_through = ~mask_of(status.data(), "SigBlk:") & ~mask_of(status.data(), "SigIgn:");
    if ((pending & let_through & fatal_by_default()) != 0)
        return false;
    // The flags are the seventh field after the name's closing parenthesis
    // (state, parent, group, session, terminal, its group, flags).
    const char *field = strrchr(stat.data(), ')');
    for (int skipped = 0; field != nullptr && skipped < kFlagsField; skipped++)
        field = strchr(field + 1, ' ');
    if (field != nullptr && (strtoul(field + 1, nullptr, kDecimal) & kExitingFlags) != 0)
        return false;
    return readlink(proc_file(child, "exe").c_str(), program.data(), program.size() - 1) > 0;
}

// The launch's own wait, which alone decides: until the child has said it
// is ready, and then until its exec has succeeded or failed. An ending
// signal before the exec starts nothing; once the exec has succeeded the
// launch stands.
Outcome await(pid_t child, const Pipes &pipes)
{
    int word = 0;
    Seen seen = next_word(pipes, word);
    if (seen == Seen::kEndingSignal)
        return call_off(child);
    if (seen == Seen::kBroken)
        return broken(child, word);
    if (seen == Seen::kEnd)
        return failure(0, reap(child));
    const char byte = 1;
    ssize_t ignored = write(pipes.go.to, &byte, 1);
    (void)ignored;
    seen = next_word(pipes, word);
    // A signal that came once the exec's outcome was in the pipe is too
    // late to stop it: the outcome is read as it is.
    if (seen == Seen::kEndingSignal) {
        if (!report_waiting(pipes))
            return call_off(child);
        seen = read_word(pipes, word);
    }
    if (seen == Seen::kBroken)
        return broken(child, word);
    if (seen == Seen::kWord)
        return failure(word, reap(child));
    return exec_stood(child) ? Outcome{Outcome::kStarted, 0, 0} : after_the_go(reap(child));
}

// Forks the child that becomes the emulator, and waits for its exec.
Outcome fork_and_wait(const std::string &rom)
{
    Pipes pipes;
    if (!open_pipe(pipes.report) || !open_pipe(pipes.go) || !open_pipe(pipes.wake))
        return {Outcome::kFailed, errno, 0};
    fcntl(pipes.wake.to, F_SETFL, O_NONBLOCK);
    wake_on_ending_signal(pipes.wake.to);
    const Handing handing = {rom.c_str(), pipes.report.to, pipes.go.from, open_limit(), getsid(0) == getpid()};
    // Blocked across the fork, so that the child begins with them blocked;
    // one that comes meanwhile is handled as soon as they are let in again.
    const sigset_t ending = ending_signals();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    begin_launching();
    const pid_t child = fork();
    if (child == 0)
        become_emulator(handing);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    close_end(pipes.report.to);
    close_end(pipes.go.from);
    const Outcome outcome = child < 0 ? Outcome{Outcome::kFailed, fork_error, 0} : await(child, pipes);
    wake_on_ending_signal(-1);
    return outcome;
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
    // Whole lines in order: what the emulator writes to the same streams
    // comes after the picker's.
    flush_trace();
    fflush(stderr);
    // A stop that came while the screen was let go, or while the flush
    // waited for a reader, wins: nothing starts after it.
    if (caught_signal != 0)
        return;
    const Outcome outcome = fork_and_wait(rom);
    if (outcome.how == Outcome::kStarted)
        let_ending_signals_go_by();
    launch_decided();
    if (outcome.how != Outcome::kFailed || caught_signal != 0)
        return;
    if (outcome.signal != 0)
        say_failure(strsignal(outcome.signal));
    else
        report_failure(outcome.error);
}
