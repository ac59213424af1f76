#include "launch/launch.h"

#include "app/state.h"
#include "app/surroundings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

void report_failure(int error)
{
    fprintf(stderr, "Unable to start %s: %s\n", kEmulator, strerror(error));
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
    execv(kEmulator, argv);
    const int error = errno;
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(kExecFailed);
}

}  // namespace

int exec()
{
    const std::string rom = std::string(path.data()) + name_at(seleccionado);
    salir = 1;
    // The child inherits stdio buffers; flushing first keeps the trace whole
    // and in order.
    fflush(stdout);
    fflush(stderr);
    // pipe and fcntl rather than pipe2, which older kernels and C libraries
    // (the handheld's among them) lack; with one thread nothing can fork
    // between the two calls.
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
