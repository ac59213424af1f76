#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "launch/launch.h"
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

// Who is unable to read a file that only root could: the picker is run as
// nobody for the cases that need it.
constexpr uid_t kNobody = 65534;
constexpr int kCannotGiveUpRoot = 77;
constexpr int kCannotMount = 78;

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

    // What the launch said on standard error, then its exit status and
    // salir, as text; run as nobody in a child when asked, since root reads
    // every file.
    std::string launch_failure(bool as_nobody, bool terminal)
    {
        const auto launch = [this, terminal] {
            stderr_terminal = terminal;
            const Output output = open_the_rom();
            stderr_terminal = false;
            return output.err + "status " + std::to_string(exit_status) + " salir " + std::to_string(salir);
        };
        if (!as_nobody)
            return launch();
        const ChildRun child = in_child([&launch] {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(kCannotGiveUpRoot);
            fputs(launch().c_str(), stdout);
        });
        if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kCannotGiveUpRoot)
            return "cannot give up root here";
        if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
            return "child ended with " + std::to_string(child.status);
        return child.out;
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

// The emulator file a failure case puts in the folder, and the file its
// "#!" may name.
enum class Emulator { None, NotExecutable, Bytes, LoaderMissing, Directory };

struct FailureCase {
    const char *name;
    Emulator emulator;
    std::string bytes;    // the file, for Emulator::Bytes
    mode_t mode;          // its mode
    Emulator inner;       // what ./inner is: None, Bytes (`inner_bytes`, mode 0755 or `inner_mode`),
                          // LoaderMissing or Directory
    std::string inner_bytes;
    bool as_nobody;       // run by a user who cannot read what root owns
    bool terminal;        // standard error is a terminal
    const char *message;
    mode_t inner_mode = 0755;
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

// Puts one file of a case in place; false when this machine cannot make it.
bool lay_out(Emulator kind, const std::string &name, const std::string &bytes, mode_t mode)
{
    if (kind == Emulator::Bytes) {
        // write_file's mode passes through the umask; the case's is exact.
        return write_file(name, bytes, 0600) && chmod(name.c_str(), mode) == 0;
    }
    if (kind == Emulator::LoaderMissing)
        return write_loader_missing(name);
    if (kind == Emulator::Directory)
        return mkdir(name.c_str(), mode) == 0;
    return true;
}

TEST_F(LaunchTest, FailureToStartIsReportedWithStatusOne)
{
    const std::string ended = "status 1 salir 1";
    const FailureCase cases[] = {
        {"no emulator", Emulator::None, "", 0, Emulator::None, "", false, false,
         "Unable to start ./vantelo: No such file or directory\n"},
        {"not executable", Emulator::NotExecutable, "", 0, Emulator::None, "", false, false,
         "Unable to start ./vantelo: Permission denied\n"},
        // No binfmt handler claims these bytes, and the NUL in the first
        // line keeps the shell from taking them for a script.
        {"unknown binary", Emulator::Bytes, bytes_of("\x7f" "CPK\0\x01 no known format\n"), 0755, Emulator::None, "",
         false, false, "Unable to start ./vantelo: Exec format error\n"},
        // The ELF magic alone makes a binary, as bash and dash take it.
        {"ELF magic, then text", Emulator::Bytes, "\x7f" "ELF but only text\necho ran\n", 0755, Emulator::None,
         "", false, false, "Unable to start ./vantelo: Exec format error\n"},
        {"binary, its loader missing", Emulator::LoaderMissing, "", 0, Emulator::None, "", false, false,
         "Unable to start ./vantelo: No such file or directory\n"},
        {"interpreter missing", Emulator::Bytes, "#!/no/such/shell -e\nexit 0\n", 0755, Emulator::None, "", false,
         false, "Unable to start ./vantelo: its interpreter /no/such/shell was not found\n"},
        {"interpreter after blanks", Emulator::Bytes, "#! \t/no/such/shell\n", 0755, Emulator::None, "", false, true,
         "Unable to start ./vantelo: its interpreter /no/such/shell was not found\n"},
        {"interpreter a script whose own is missing", Emulator::Bytes, "#!./inner\nexit 0\n", 0755,
         Emulator::Bytes, "#!/no/such/shell\nexit 0\n", false, false,
         "Unable to start ./vantelo: its interpreter ./inner could not be started: No such file or directory\n"},
        {"interpreter a binary whose loader is missing", Emulator::Bytes, "#!./inner\nexit 0\n", 0755,
         Emulator::LoaderMissing, "", false, false,
         "Unable to start ./vantelo: its interpreter ./inner could not be started: No such file or directory\n"},
        // The kernel refuses these with EACCES, as it refuses an emulator
        // that is not executable: the message tells the two apart.
        {"interpreter not executable", Emulator::Bytes, "#!./inner\nexit 0\n", 0755, Emulator::Bytes,
         "#!/bin/sh\nexit 0\n", false, false,
         "Unable to start ./vantelo: its interpreter ./inner could not be started: Permission denied\n", 0644},
        {"interpreter a folder", Emulator::Bytes, "#!./inner\nexit 0\n", 0755, Emulator::Directory, "", false,
         false, "Unable to start ./vantelo: its interpreter ./inner could not be started: Permission denied\n"},
        {"not executable, its interpreter fine", Emulator::Bytes, "#!/bin/sh\nexit 0\n", 0644, Emulator::None, "",
         false, false, "Unable to start ./vantelo: Permission denied\n"},
        {"Windows line ends", Emulator::Bytes, "#!/bin/sh\r\nexit 0\r\n", 0755, Emulator::None, "", false, false,
         "Unable to start ./vantelo: its interpreter /bin/sh\r was not found\n"},
        {"Windows line ends, on a terminal", Emulator::Bytes, "#!/bin/sh\r\nexit 0\r\n", 0755, Emulator::None, "",
         false, true, "Unable to start ./vantelo: its interpreter /bin/sh\\015 was not found\n"},
        {"control bytes, on a terminal", Emulator::Bytes, "#!/no/\x1b[2J\x9b\n", 0755, Emulator::None, "", false,
         true, "Unable to start ./vantelo: its interpreter /no/\\033[2J\\233 was not found\n"},
        // Executable but not readable: the kernel cannot take it for a
        // script, and no shell can read it to run it.
        {"unreadable script", Emulator::Bytes, "exit 0\n", 0111, Emulator::None, "", true, false,
         "Unable to start ./vantelo: Permission denied\n"},
        {"unreadable empty file", Emulator::Bytes, "", 0111, Emulator::None, "", true, false,
         "Unable to start ./vantelo: Permission denied\n"},
    };
    // nobody must reach the folder to be refused the file alone.
    ASSERT_EQ(chmod(".", 0755), 0);
    for (const FailureCase &c : cases) {
        unlink("vantelo");
        unlink("inner");
        rmdir("inner");
        if (c.emulator == Emulator::NotExecutable)
            use_standin(0644);
        else if (!lay_out(c.emulator, "vantelo", c.bytes, c.mode) ||
                 !lay_out(c.inner, "inner", c.inner_bytes, c.inner_mode))
            continue;  // no dynamically linked /bin/true to copy
        make_dir("t");
        make_file("t/racer.sms");
        EXPECT_EQ(launch_failure(c.as_nobody, c.terminal), c.message + ended) << c.name;
        remove_tree("t");
        reset_state();
    }
}

// A card mounted noexec lets nothing on it run: the emulator itself is
// refused, however fine the interpreter its "#!" names. In a child with a
// mount namespace of its own, so nothing outside sees the mount; where it
// cannot make one (not root), skipped.
TEST_F(LaunchTest, EmulatorOnANoexecMountIsRefusedItself)
{
    const std::string folder = root;
    const ChildRun child = in_child([this, folder] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("cartpick-noexec", folder.c_str(), "tmpfs", MS_NOEXEC, nullptr) != 0 || chdir(folder.c_str()) != 0)
            _exit(kCannotMount);
        use_standin();
        make_dir("t");
        make_file("t/racer.sms");
        const Output output = open_the_rom();
        fputs((output.err + "status " + std::to_string(exit_status)).c_str(), stdout);
    });
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kCannotMount)
        GTEST_SKIP() << "no mount namespace can be made here";
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, "Unable to start ./vantelo: Permission denied\nstatus 1");
}

// A file without "#!" is no format the kernel knows; unless its start makes
// it a binary, it runs under the system shell, as shells run it, with the
// same one argument: an empty file is an empty script, which ends at once
// with status 0.
TEST_F(LaunchTest, FileWithoutHashBangRunsAsShellsRunIt)
{
    use_standin();
    const std::string standin = read_file("vantelo");
    ASSERT_EQ(standin.compare(0, 2, "#!"), 0);
    struct ShellCase {
        const char *name;
        std::string bytes;
        bool records;  // the stand-in's own script, which records what it got
    };
    const ShellCase cases[] = {
        {"the stand-in without its first line", standin.substr(standin.find('\n') + 1), true},
        {"NUL past the first line",
         bytes_of("printf 1 > \"$VANTELO_RECORD/argc\"\n# \0\nprintf '%s' \"$1\" > \"$VANTELO_RECORD/arg\"\n"), true},
        {"empty", "", false},
    };
    for (const ShellCase &c : cases) {
        ASSERT_TRUE(write_file("vantelo", c.bytes, 0755));
        make_dir("t");
        make_file("t/two words.sms");
        const Output output = open_the_rom();
        EXPECT_EQ(output.err, "") << c.name;
        EXPECT_EQ(exit_status, 0) << c.name;
        EXPECT_EQ(salir, 1);
        if (c.records) {
            EXPECT_EQ(recorded("arg"), "./t/two words.sms") << c.name;
            EXPECT_EQ(recorded("argc"), "1") << c.name;
        }
        remove_tree("t");
        remove_tree(records);
        records = make_temp_folder("records");
        record_standin_into(records);
        reset_state();
    }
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
        hand_over();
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
