#include "launch/launch.h"

#include "app/state.h"
#include "app/surroundings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// What runs a script without "#!", as shells run one.
char shell_path[] = "/bin/sh";

// How much of the emulator's start is read to tell a script from a binary:
// the kernel reads no more of a "#!" line, and bash's NUL test looks at less.
constexpr size_t kStartBytes = 256;

// The first bytes of the emulator file.
struct Start {
    std::array<char, kStartBytes + 1> bytes;  // zero-terminated after `length`
    size_t length;                            // 0 when it cannot be read
};

// Async-signal-safe: the forked child reads it too.
Start read_start()
{
    Start start{};
    const int fd = open(kEmulator, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return start;
    ssize_t got = 0;
    do
        got = read(fd, start.bytes.data(), kStartBytes);
    while (got < 0 && errno == EINTR);
    close(fd);
    start.length = got > 0 ? static_cast<size_t>(got) : 0;
    start.bytes[start.length] = '\0';
    return start;
}

// bash's test before it runs, as a script, a file the kernel refused: no
// NUL byte in the first line.
bool looks_like_text(const Start &start)
{
    const void *newline = memchr(start.bytes.data(), '\n', start.length);
    const size_t line = newline == nullptr ? start.length
                                           : static_cast<size_t>(static_cast<const char *>(newline) -
                                                                 start.bytes.data());
    return start.length > 0 && memchr(start.bytes.data(), '\0', line) == nullptr;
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

void report_failure(int error)
{
    // A script whose interpreter is missing fails as if the script were.
    const std::string missing = error == ENOENT ? interpreter() : "";
    if (missing.empty()) {
        fprintf(stderr, "Unable to start %s: %s\n", kEmulator, strerror(error));
    } else {
        static Escaped shown;
        fprintf(stderr, "Unable to start %s: its interpreter %s was not found\n", kEmulator,
                printable(missing.c_str(), stderr_terminal, shown));
    }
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

// Runs in the forked child: only async-signal-safe calls until exec. The
// emulator gets the signals as the picker got them, not as SDL and the picker
// set them since. A failed exec sends its errno down the close-on-exec pipe;
// a successful one closes the pipe, which the parent reads as end of file.
[[noreturn]] void become_emulator(const std::string &rom, int report)
{
    hand_on_surroundings();
    keep_only_standard_streams();
    char *const argv[] = {const_cast<char *>(kEmulator), const_cast<char *>(rom.c_str()), nullptr};
    execve(kEmulator, argv, environ);
    int error = errno;
    // The kernel knows no script without "#!"; shells run one with the
    // system shell, and so does the launch, whatever the C library's own
    // exec calls would make of it.
    if (error == ENOEXEC && looks_like_text(read_start())) {
        char *const script[] = {shell_path, const_cast<char *>(kEmulator), const_cast<char *>(rom.c_str()),
                                nullptr};
        execve(shell_path, script, environ);
        error = errno;
    }
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(kExecFailed);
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
    // that forks, so nothing can fork between the two calls.
    int report[2];
    if (pipe(report) != 0) {
        report_failure(errno);
        return 0;
    }
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    fcntl(report[1], F_SETFD, FD_CLOEXEC);
    const pid_t child = fork();
    if (child == 0)
        become_emulator(rom, report[1]);
    const int fork_error = errno;
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        report_failure(fork_error);
        return 0;
    }
    int error = 0;
    ssize_t got = 0;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        waitpid(child, nullptr, 0);
        report_failure(error);
    }
    return 0;
}
