#include "launch/child.h"

#include "app/state.h"
#include "launch/launch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The shell's status for a command that could not be run.
constexpr int kExecFailed = 127;

// What runs a script without "#!", as shells run one.
char shell_path[] = "/bin/sh";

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

// Closes the descriptors from `first` to `last`, both included, walking
// them one by one below `limit` where the kernel closes no range at once.
void close_between(unsigned first, unsigned last, unsigned limit)
{
    if (first > last)
        return;
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, first, last, 0U) == 0)
        return;
#endif
    for (unsigned fd = first; fd <= last && fd < limit; fd++)
        close(static_cast<int>(fd));
}

// The child keeps the standard streams and its own two pipe ends, and
// nothing else of the picker's: whatever a library left open (a font file,
// a display connection, a device) is not held a moment longer by the child,
// nor by the emulator for its whole life.
void keep_only(const Handing &handing)
{
    const int one = handing.report;
    const int other = handing.go;
    const auto low = static_cast<unsigned>(one < other ? one : other);
    const auto high = static_cast<unsigned>(one < other ? other : one);
    close_between(kStandardStreams, low - 1, handing.open_limit);
    close_between(low + 1, high - 1, handing.open_limit);
    close_between(high + 1, ~0U, handing.open_limit);
}

// The signal dispositions and mask the picker itself was started with, not
// those SDL and the picker set since. A signal that comes from here on ends
// the child at its default, or, inside the exec, the new program before its
// first instruction: either way the picker's look at the child after the
// report pipe's end of file finds it ending.
void hand_on_signals()
{
    struct sigaction plain {};
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        plain.sa_handler = sigismember(&started_ignoring, sig) == 1 ? SIG_IGN : SIG_DFL;
        sigaction(sig, &plain, nullptr);
    }
    sigprocmask(SIG_SETMASK, &started_blocking, nullptr);
}

// The kernel knows no script without "#!"; shells run one with the system
// shell after a look at its start, and so does the launch, whatever the C
// library's own exec calls would make of it. Returns why it cannot: a file
// that cannot be read is refused as the shells refuse it.
int run_as_shells_do(const char *rom)
{
    const Start start = read_start();
    if (start.error != 0)
        return start.error;
    if (looks_binary(start))
        return ENOEXEC;
    char *const script[] = {shell_path, const_cast<char *>(kEmulator), const_cast<char *>(rom), nullptr};
    execve(shell_path, script, environ);
    return errno;
}

}  // namespace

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

// It says it is ready, then waits for the picker's go, which comes only once
// the picker has seen every ending signal sent before that word; end of file
// means the picker has gone, and nothing is started. The ending signals stay
// blocked (as they were across the fork) until the picker's own surroundings
// are handed on, so that one sent to the whole process group (Ctrl-C) never
// runs the picker's handler here. A failed exec sends its errno down the
// close-on-exec report pipe; a successful one closes it.
void become_emulator(const Handing &handing)
{
    keep_only(handing);
    const int ready = kReady;
    ssize_t said = write(handing.report, &ready, sizeof ready);
    (void)said;
    char byte = 0;
    ssize_t got = 0;
    do
        got = read(handing.go, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        _exit(kExecFailed);
    // When the picker leads its session, its end hangs up the terminal's
    // foreground group, which the emulator would otherwise be in.
    if (handing.own_session)
        setsid();
    hand_on_signals();
    char *const argv[] = {const_cast<char *>(kEmulator), const_cast<char *>(handing.rom), nullptr};
    execve(kEmulator, argv, environ);
    int error = errno;
    if (error == ENOEXEC)
        error = run_as_shells_do(handing.rom);
    ssize_t ignored = write(handing.report, &error, sizeof error);
    (void)ignored;
    _exit(kExecFailed);
}
