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

// The emulator file a failure case puts in the folder.
enum class Emulator { None, NotExecutable, Bytes, LoaderMissing };

struct FailureCase {
    const char *name;
    Emulator emulator;
    std::string bytes;  // the file, for Emulator::Bytes
    bool terminal;      // standard error is a terminal
    const char *message;
};

// The whole of a literal, NUL bytes included.
template <size_t N>
std::string bytes_of(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// A copy of a real program of this machine whose dynamic loader is not
// there: the kernel then fails with ENOENT, as for a missing interpreter.
bool write_loader_missing(const std::string &name)
{
    std::string program = read_file("/bin/true");
    const size_t loader = program.find("/ld-");
    if (loader == std::string::npos)
        return false;
    program[loader + 1] = 'X';
    return write_file(name, program, 0755);
}

TEST_F(LaunchTest, FailureToStartIsReportedWithStatusOne)
{
    const FailureCase cases[] = {
        {"no emulator", Emulator::None, "", false, "Unable to start ./vantelo: No such file or directory\n"},
        {"not executable", Emulator::NotExecutable, "", false, "Unable to start ./vantelo: Permission denied\n"},
        // No binfmt handler claims these bytes, and the NUL in the first
        // line keeps the shell from taking them for a script.
        {"unknown binary", Emulator::Bytes, bytes_of("\x7f" "CPK\0\x01 no known format\n"), false,
         "Unable to start ./vantelo: Exec format error\n"},
        {"binary, its loader missing", Emulator::LoaderMissing, "", false,
         "Unable to start ./vantelo: No such file or directory\n"},
        {"interpreter missing", Emulator::Bytes, "#!/no/such/shell -e\nexit 0\n", false,
         "Unable to start ./vantelo: its interpreter /no/such/shell was not found\n"},
        {"interpreter after blanks", Emulator::Bytes, "#! \t/no/such/shell\n", true,
         "Unable to start ./vantelo: its interpreter /no/such/shell was not found\n"},
        {"Windows line ends", Emulator::Bytes, "#!/bin/sh\r\nexit 0\r\n", false,
         "Unable to start ./vantelo: its interpreter /bin/sh\r was not found\n"},
        {"Windows line ends, on a terminal", Emulator::Bytes, "#!/bin/sh\r\nexit 0\r\n", true,
         "Unable to start ./vantelo: its interpreter /bin/sh\\015 was not found\n"},
        {"control bytes, on a terminal", Emulator::Bytes, "#!/no/\x1b[2J\x9b\n", true,
         "Unable to start ./vantelo: its interpreter /no/\\033[2J\\233 was not found\n"},
    };
    for (const FailureCase &c : cases) {
        unlink("vantelo");
        if (c.emulator == Emulator::NotExecutable)
            use_standin(0644);
        else if (c.emulator == Emulator::Bytes)
            ASSERT_TRUE(write_file("vantelo", c.bytes, 0755));
        else if (c.emulator == Emulator::LoaderMissing && !write_loader_missing("vantelo"))
            continue;  // no dynamically linked /bin/true to copy
        stderr_terminal = c.terminal;
        make_dir("t");
        make_file("t/racer.sms");
        const Output output = open_the_rom();
        EXPECT_EQ(output.err, c.message) << c.name;
        EXPECT_EQ(salir, 1);
        EXPECT_EQ(exit_status, 1) << c.name;
        stderr_terminal = false;
        remove_tree("t");
        reset_state();
    }
}

// A script without "#!" is no format the kernel knows; it runs under the
// system shell, as shells run it, with the same one argument.
TEST_F(LaunchTest, ScriptWithoutHashBangRunsUnderTheSystemShell)
{
    use_standin();
    const std::string standin = read_file("vantelo");
    ASSERT_EQ(standin.compare(0, 2, "#!"), 0);
    ASSERT_TRUE(write_file("vantelo", standin.substr(standin.find('\n') + 1), 0755));
    make_dir("t");
    make_file("t/two words.sms");
    const Output output = open_the_rom();
    EXPECT_EQ(recorded("arg"), "./t/two words.sms");
    EXPECT_EQ(recorded("argc"), "1");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(exit_status, 0);
}

// Linux opens no path of PATH_MAX bytes or more, its terminator included: a
// ROM path that long is a launch failure, and nothing starts.
TEST_F(LaunchTest, RomPathBeyondTheSystemLimitIsNotLaunched)
{
    struct LengthCase {
        size_t length;  // of the ROM path, terminator not included
        bool starts;
    };
    const LengthCase cases[] = {
        {static_cast<size_t>(kSystemPathBytes) - 1, true},
        {static_cast<size_t>(kSystemPathBytes), false},
        {static_cast<size_t>(kSystemPathBytes) + 6, false},
    };
    // ./t/ then "d/../" often enough to come near the limit, then a name
    // that makes up the rest; the folder itself stays openable.
    for (const LengthCase &c : cases) {
        use_standin();
        make_dir("t");
        make_dir("t/d");
        std::string folder = "./t/";
        while (folder.size() + 5 + 200 < c.length)
            folder += "d/../";
        const std::string name = std::string(c.length - folder.size() - 4, 'r') + ".sms";
        ASSERT_LT(name.size(), 256U);
        make_file("t/" + name);
        scan(folder);
        ASSERT_EQ(cfsms, 1);
        seleccionado = cfdir - 1;
        press(SDLK_RETURN);
        EXPECT_EQ(salir, 1);
        if (c.starts) {
            EXPECT_EQ(recorded("arg"), folder + name);
            EXPECT_EQ(said.err, "");
            EXPECT_EQ(exit_status, 0);
        } else {
            EXPECT_EQ(said.err, "Unable to start ./vantelo: File name too long\n") << c.length;
            EXPECT_EQ(exit_status, 1);
            // Refused before anything was forked: no record can be on its way.
            EXPECT_NE(access((records + "/arg").c_str(), F_OK), 0) << "started on a path it cannot open";
        }
        remove_tree("t");
        remove_tree(records);
        records = make_temp_folder("records");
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
