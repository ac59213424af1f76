#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "launch/launch.h"
#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

// A stand-in emulator: records how many arguments it got and the first
// one's bytes, then renames the record into place so that a reader never
// sees half of it.
const char *const kRecorder =
    "#!/bin/sh\n"
    "printf '%s' \"$1\" > record.tmp\n"
    "printf '%s\\n' \"$#\" > argc.tmp\n"
    "mv argc.tmp argc; mv record.tmp record\n";

class LaunchTest : public PickerTest {
protected:
    // Waits (bounded) for the stand-in to leave its record.
    std::string recorded()
    {
        for (int i = 0; i < 500 && access("record", F_OK) != 0; i++)
            usleep(10000);
        return read_file("record");
    }

    // Scans t/, highlights the only ROM there and presses Open.
    Output open_the_rom()
    {
        scan("./t/");
        EXPECT_EQ(cfsms, 1);
        seleccionado = cfdir - 1;
        press(SDLK_RETURN);
        return said;
    }
};

TEST_F(LaunchTest, PassesTheFullPathAsTheOnlyArgumentByteForByte)
{
    const char *const names[] = {
        "plain.sms",      "two  words.sms",  "quote\"s'.gg",     "dollar$HOME.zip",
        "back`id`.sms",   "back\\slash.sms", "new\nline.gg",     "latin\xe9\xff.sms",
        "-leading.sms",   "$(touch x).gg",   "semi;colon&.zip",  "star*?[a].sms",
        "tab\there.gg",   " space first.gg", "dots...sms",   "~tilde.gg",
    };
    for (const char *name : names) {
        write_file("vantelo", kRecorder, 0755);
        make_dir("t");
        make_file(std::string("t/") + name);
        const Output output = open_the_rom();
        EXPECT_EQ(recorded(), std::string("./t/") + name);
        EXPECT_EQ(read_file("argc"), "1\n") << name;
        EXPECT_EQ(output.err, "") << name;
        EXPECT_EQ(salir, 1);
        EXPECT_EQ(exit_status, 0);
        EXPECT_NE(access("x", F_OK), 0) << "a name ran a command";
        remove_tree("t");
        remove_tree("record");
        remove_tree("argc");
        reset_state();
    }
}

TEST_F(LaunchTest, PathReachedThroughDotDotStaysUnnormalised)
{
    write_file("vantelo", kRecorder, 0755);
    make_dir("t");
    make_dir("t/Games");
    make_file("t/Games/racer.sms");
    scan("./t/");
    press(SDLK_DOWN);
    press(SDLK_RETURN);  // into Games
    press(SDLK_RETURN);  // back up through ".."
    press(SDLK_DOWN);
    press(SDLK_RETURN);  // into Games again
    press(SDLK_DOWN);
    press(SDLK_RETURN);
    EXPECT_EQ(recorded(), "./t/Games/../Games/racer.sms");
}

struct FailureCase {
    const char *content;  // null: no stand-in at all
    mode_t mode;
    const char *message;
};

TEST_F(LaunchTest, FailureToStartIsReportedWithStatusOne)
{
    const FailureCase cases[] = {
        {nullptr, 0, "Unable to start ./vantelo: No such file or directory\n"},
        {kRecorder, 0644, "Unable to start ./vantelo: Permission denied\n"},
        {"\x7f" "ELF garbage", 0755, "Unable to start ./vantelo: Exec format error\n"},
    };
    for (const FailureCase &c : cases) {
        unlink("vantelo");
        if (c.content != nullptr)
            write_file("vantelo", c.content, c.mode);
        make_dir("t");
        make_file("t/racer.sms");
        const Output output = open_the_rom();
        EXPECT_EQ(output.err, c.message);
        EXPECT_EQ(salir, 1);
        EXPECT_EQ(exit_status, 1);
        remove_tree("t");
        reset_state();
    }
}

// The picker is gone before the stand-in writes; the write still reaches the
// picker's own standard output, after the picker's trace and only once.
TEST_F(LaunchTest, EmulatorOutlivesThePickerAndKeepsItsOutput)
{
    write_file("vantelo",
               "#!/bin/sh\n"
               "i=0; while kill -0 $PICKER_PID 2>/dev/null && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
               "kill -0 $PICKER_PID 2>/dev/null && echo 'picker still there'\n"
               "echo \"emulator on $1\"\n"
               "echo written > wrote\n",
               0755);
    make_dir("t");
    make_file("t/racer.sms");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t picker = fork();
    ASSERT_GE(picker, 0);
    if (picker == 0) {
        close(out[0]);
        dup2(out[1], 1);
        close(out[1]);
        signal(SIGPIPE, SIG_IGN);
        set_path("./t/");
        get_file_list();
        seleccionado = cfdir - 1;
        // $PPID would not do: the picker may be gone before the shell reads
        // it, and then names init, which never goes.
        setenv("PICKER_PID", std::to_string(getpid()).c_str(), 1);
        exec();
        fflush(stdout);
        _exit(exit_status);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(picker, &status, 0), picker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string output = read_all(out[0]);
    close(out[0]);
    const std::string trace = scan("./t/");
    EXPECT_EQ(output, trace + "emulator on ./t/racer.sms\n");
    EXPECT_EQ(read_file("wrote"), "written\n");
}

// Ignored and blocked signals survive exec; the emulator must not start
// with the picker's.
TEST_F(LaunchTest, EmulatorStartsWithDefaultSignals)
{
    write_file("vantelo",
               "#!/bin/sh\n"
               "grep -E '^Sig(Ign|Blk):' /proc/self/status > signals.tmp; mv signals.tmp signals\n",
               0755);
    make_dir("t");
    make_file("t/racer.sms");
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &blocked, &saved);
    void (*const previous)(int) = signal(SIGPIPE, SIG_IGN);
    open_the_rom();
    signal(SIGPIPE, previous);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    for (int i = 0; i < 500 && access("signals", F_OK) != 0; i++)
        usleep(10000);
    EXPECT_EQ(read_file("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A descriptor the picker holds (its display connection, the pad) must not
// stay open in the emulator for the emulator's whole life.
TEST_F(LaunchTest, EmulatorGetsOnlyTheStandardStreams)
{
    constexpr int kHeld = 42;
    write_file("vantelo", "#!/bin/sh\nls /proc/self/fd > fds.tmp; mv fds.tmp fds\n", 0755);
    make_dir("t");
    make_file("t/racer.sms");
    const int held = open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(dup2(held, kHeld), kHeld);
    close(held);
    open_the_rom();
    close(kHeld);
    for (int i = 0; i < 500 && access("fds", F_OK) != 0; i++)
        usleep(10000);
    const std::string fds = "\n" + read_file("fds");
    EXPECT_NE(fds.find("\n0\n1\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n2\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("\n" + std::to_string(kHeld) + "\n"), std::string::npos) << fds;
}

}  // namespace
