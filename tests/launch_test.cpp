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

class LaunchTest : public PickerTest {
protected:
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
        use_standin();
        make_dir("t");
        make_file(std::string("t/") + name);
        const Output output = open_the_rom();
        EXPECT_EQ(recorded("arg"), std::string("./t/") + name);
        EXPECT_EQ(recorded("argc"), "1") << name;
        EXPECT_EQ(output.err, "") << name;
        EXPECT_EQ(salir, 1);
        EXPECT_EQ(exit_status, 0);
        EXPECT_NE(access("x", F_OK), 0) << "a name ran a command";
        remove_tree("t");
        remove_tree(records);
        records = make_temp_folder("records");
        reset_state();
    }
}

TEST_F(LaunchTest, PathReachedThroughDotDotStaysUnnormalised)
{
    use_standin();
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
    EXPECT_EQ(recorded("arg"), "./t/Games/../Games/racer.sms");
}

struct FailureCase {
    const char *content;  // null: the stand-in, not executable; "": none at all
    const char *message;
};

TEST_F(LaunchTest, FailureToStartIsReportedWithStatusOne)
{
    const FailureCase cases[] = {
        {"", "Unable to start ./vantelo: No such file or directory\n"},
        {nullptr, "Unable to start ./vantelo: Permission denied\n"},
        {"\x7f" "ELF garbage", "Unable to start ./vantelo: Exec format error\n"},
    };
    for (const FailureCase &c : cases) {
        unlink("vantelo");
        if (c.content == nullptr) {
            use_standin(0644);
        } else if (*c.content != '\0') {
            ASSERT_TRUE(write_file("vantelo", c.content, 0755));
        }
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
    ASSERT_TRUE(install_standin("."));
    make_dir("t");
    make_file("t/racer.sms");
    const ChildRun picker = in_child([] {
        signal(SIGPIPE, SIG_IGN);
        set_path("./t/");
        get_file_list();
        seleccionado = cfdir - 1;
        // $PPID would not do: the picker may be gone before the shell reads
        // it, and then names init, which never goes.
        setenv("VANTELO_OUTLIVE", std::to_string(getpid()).c_str(), 1);
        exec();
        fflush(stdout);
        _exit(exit_status);
    });
    EXPECT_TRUE(WIFEXITED(picker.status) && WEXITSTATUS(picker.status) == 0);
    const std::string trace = scan("./t/");
    EXPECT_EQ(picker.out, trace + "vantelo stand-in: would start ./t/racer.sms\n");
    EXPECT_EQ(read_file("vantelo.log"), "vantelo stand-in: would start ./t/racer.sms\n");
}

// A descriptor the picker holds (its display connection, the pad) must not
// stay open in the emulator for the emulator's whole life.
TEST_F(LaunchTest, EmulatorGetsOnlyTheStandardStreams)
{
    constexpr int kHeld = 42;
    use_standin();
    make_dir("t");
    make_file("t/racer.sms");
    const int held = open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(dup2(held, kHeld), kHeld);
    close(held);
    open_the_rom();
    close(kHeld);
    const std::string fds = "\n" + recorded("fds");
    EXPECT_NE(fds.find("\n0\n1\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n2\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("\n" + std::to_string(kHeld) + "\n"), std::string::npos) << fds;
}

}  // namespace
