#include "launch/launch.h"

#include "app/state.h"
#include "app/surroundings.h"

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
#include <cstdio>
#include <cstring>
#include <string>

const char *const kEmulator = "./vantelo";

namespace {

// Descriptors to mark when the system names no limit, and the most ever
// walked one by one.
constexpr rlim_t kDefaultOpenFiles = 1024;
constexpr rlim_t kMostOpenFiles = 65536;

// The shell's status for a command that could not be run.
constexpr int kExecFailed = 127;

// How long the wait for the child's report sleeps between looks at the
// ending signals, for one that came just before the wait began.
constexpr int kSignalRoundMs = 50;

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

void report_failure(int error)
{
    // A script whose interpreter is missing fails as if the script were;
    // so does one whose interpreter is there but lacks its own interpreter
    // or loader.
    const std::string named = error == ENOENT ? interpreter() : "";
    static Escaped shown;
    if (named.empty())
        fprintf(stderr, "Unable to start %s: %s\n", kEmulator, strerror(error));
    else if (absent(named))
        fprintf(stderr, "Unable to start %s: its interpreter %s was not found\n", kEmulator,
                printable(named.c_str(), stderr_terminal, shown));
    else
        fprintf(stderr, "Unable to start %s: its interpreter %s could not be started: %s\n", kEmulator,
                printable(named.c_str(), stderr_terminal, shown), strerror(error));
    exit_status = 1;
}

// Only the standard streams reach the emulator; the display connection and
// the pad stay with the picker, which is about to close them.
void keep_only_standard_streams()
{
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    struct rlimit limit {};
    rlim_t highest = kDefaultOpenFiles;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = limit.rlim_cur;
    for (rlim_t fd = 3; fd < highest && fd < kMostOpenFiles; fd++)
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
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

// Runs in the forked child: only async-signal-safe calls until exec. The
// emulator gets the signals as the picker got them, not as SDL and the picker
// set them since; the ending signals stay blocked until then, so that one
// sent to the whole process group (Ctrl-C) never runs the picker's handler
// here. A failed exec sends its errno down the close-on-exec pipe; a
// successful one closes the pipe, which the parent reads as end of file.
[[noreturn]] void become_emulator(const std::string &rom, int report, int go)
{
    // Nothing is started before the parent stands guard, however the two
    // are scheduled: it sends one byte once an ending signal would be seen
    // in time; end of file means it has gone.
    char byte = 0;
    ssize_t got = 0;
    do
        got = read(go, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        _exit(kExecFailed);
    hand_on_surroundings(report);
    keep_only_standard_streams();
    char *const argv[] = {const_cast<char *>(kEmulator), const_cast<char *>(rom.c_str()), nullptr};
    execve(kEmulator, argv, environ);
    int error = errno;
    if (error == ENOEXEC)
        error = run_as_shells_do(rom);
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(kExecFailed);
}

// What the child's report pipe said: the exec's errno, 0 once the exec has
// succeeded (end of file), or -1 when an ending signal came first. The
// handler has killed the child by then, and its death ends the wait; a
// signal that slipped in just before the poll is seen at its next round.
int child_report(int from)
{
    while (caught_signal == 0) {
        struct pollfd ready = {from, POLLIN, 0};
        if (poll(&ready, 1, kSignalRoundMs) <= 0)
            continue;
        int error = 0;
        ssize_t got = 0;
        do
            got = read(from, &error, sizeof error);
        while (got < 0 && errno == EINTR && caught_signal == 0);
        // Minus a signal's number: one ended the child before its exec.
        // Sent to the whole group, it is on its way to the picker too;
        // sent to the child alone, the launch was interrupted.
        if (got == static_cast<ssize_t>(sizeof error)) {
            if (error > 0)
                return error;
            return caught_signal != 0 ? -1 : EINTR;
        }
        if (got == 0 && emulator_started())
            return 0;
    }
    return -1;
}

}  // namespace

int exec()
{
    const std::string rom = std::string(path.data()) + name_at(seleccionado);
    salir = 1;
    // Linux opens no longer path, so the emulator could not open its ROM.
    if (!system_opens(rom.size())) {
        report_failure(ENAMETOOLONG);
        return 0;
    }
    // The child inherits stdio buffers; flushing first keeps the trace whole
    // and in order.
    fflush(stdout);
    fflush(stderr);
    // An ending signal that came while the flush waited for a reader wins:
    // nothing starts after it.
    if (caught_signal != 0)
        return 0;
    // pipe and fcntl rather than pipe2, which older kernels and C libraries
    // (the handheld's among them) lack; the frame thread is the only one
    // that forks, so nothing can fork between the calls. The report pipe
    // brings the exec's outcome back; the go pipe holds the child back until
    // the picker guards it.
    int report[2];
    int go[2];
    if (pipe(report) != 0) {
        report_failure(errno);
        return 0;
    }
    if (pipe(go) != 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        report_failure(error);
        return 0;
    }
    for (const int fd : {report[0], report[1], go[0], go[1]})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The ending signals wait on the frame thread until the child is
    // guarded; the child keeps them blocked until it hands on the picker's
    // own surroundings.
    const sigset_t ending = ending_signals();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    share_streams();
    const pid_t child = fork();
    if (child == 0)
        become_emulator(rom, report[1], go[0]);
    const int fork_error = errno;
    close(report[1]);
    close(go[0]);
    if (child > 0)
        guard_launch(child, report[0]);
    // A signal that came since the mask went up is handled here, before the
    // child may go on: it is killed without having started anything.
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (child > 0 && caught_signal == 0) {
        const char byte = 1;
        ssize_t ignored = write(go[1], &byte, 1);
        (void)ignored;
    }
    close(go[1]);
    const int error = child < 0 ? fork_error : child_report(report[0]);
    // The pipe stays open until the launch is decided: the handler looks
    // at it.
    if (error != 0)
        guard_launch(0, -1);
    close(report[0]);
    if (error == 0)
        return 0;
    // Killed, the child is left to end whenever its exec lets it: the
    // picker ends by the signal now, however slow that is.
    if (error < 0)
        return 0;
    if (child > 0)
        waitpid(child, nullptr, 0);
    unshare_streams();
    report_failure(error);
    return 0;
}
