// Start-up as a process: the real program in a folder of its own, its
// streams and exit status read back.
#include "app/app.h"
#include "app/display.h"
#include "app/state.h"
#include "browse/scanner.h"
#include "screen/draw.h"
#include "screen/list.h"
#include "support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
};

#ifndef CARTPICK_RUNNER
#define CARTPICK_RUNNER ""
#endif

// The command that starts the picker: its binary, or in a cross build the
// emulator that runs it (e.g. "qemu-arm-static -cpu arm926 -L SYSROOT", which
// the build puts in CARTPICK_RUNNER) with the binary as its argument. An
// environment variable CARTPICK_RUNNER replaces the built-in one; its words
// are separated by spaces.
std::vector<std::string> picker_command()
{
    const char *runner = getenv("CARTPICK_RUNNER");
    std::istringstream words(runner != nullptr ? runner : CARTPICK_RUNNER);
    std::vector<std::string> command;
    for (std::string word; words >> word;)
        command.push_back(word);
    command.emplace_back(CARTPICK_BINARY);
    command.emplace_back("ignored-argument");
    return command;
}

// Starts the picker in the current folder with the given video driver (null:
// SDL_VIDEODRIVER unset) and waits, bounded, for it to end on its own.
Outcome run_picker(const char *driver)
{
    // Built before the fork: the child only execs.
    std::vector<std::string> command = picker_command();
    std::vector<char *> argv;
    for (std::string &word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (driver != nullptr)
            setenv("SDL_VIDEODRIVER", driver, 1);
        else
            unsetenv("SDL_VIDEODRIVER");
        freopen("out.txt", "w", stdout);
        freopen("err.txt", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(126);
    }
    Outcome run;
    const int status = wait_bounded(child);
    if (status != -1 && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = read_file("out.txt");
    run.err = read_file("err.txt");
    return run;
}

using StartupTest = PickerTest;

TEST_F(StartupTest, EachMissingImageStopsStartupWithStatusOne)
{
    for (const char *missing : images) {
        const std::string kept = read_file(missing);
        ASSERT_EQ(unlink(missing), 0);
        const Outcome run = run_picker("dummy");
        EXPECT_EQ(run.status, 1) << missing;
        EXPECT_EQ(run.out, "") << missing;
        EXPECT_EQ(run.err.rfind("Unable to init SDL: ", 0), 0U) << run.err;
        EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        ASSERT_TRUE(write_file(missing, kept));
    }
}

TEST_F(StartupTest, CorruptImageStopsStartupWithStatusOne)
{
    ASSERT_TRUE(write_file(images[kRomIcon - 1], "\x89PNG\r\n\x1a\n but not really a picture"));
    const Outcome run = run_picker("dummy");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // libpng may say its own piece first; the picker's line comes last.
    const size_t last_line = run.err.rfind('\n', run.err.size() - 2);
    const std::string line = run.err.substr(last_line == std::string::npos ? 0 : last_line + 1);
    EXPECT_EQ(line.rfind("Unable to init SDL: ", 0), 0U) << run.err;
}

TEST_F(StartupTest, UnusableVideoDriverIsReportedOnStandardOutput)
{
    const Outcome run = run_picker("nonexistent");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("Unable to init SDL: ", 0), 0U) << run.out;
    EXPECT_GT(run.out.size(), std::string("Unable to init SDL: \n").size());
    EXPECT_EQ(run.out.back(), '\n');
}

// Where there is no display (no X or Wayland server named, no framebuffer it
// may open), SDL would fall back to a driver that draws into the terminal,
// which is where the trace goes, or nowhere at all. Unless SDL_VIDEODRIVER
// asks for a driver, which is then used whatever it is, the start fails
// instead: one line on standard output, status 1, before the scan.
TEST_F(StartupTest, WithoutADisplayTheStartFailsBeforeTheScan)
{
    // The picker inherits these; each test runs in a process of its own.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // A machine with a framebuffer of its own counts as one without.
    setenv("SDL_FBDEV", "/nonexistent", 1);
    // Where SDL2 stands behind SDL 1.2, libwayland looks for a server in
    // XDG_RUNTIME_DIR, and says on standard error (its own line) where that
    // is not set: here it is a folder with no server in it.
    ASSERT_EQ(mkdir("runtime", 0700), 0) << strerror(errno);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    // SDL_VIDEODRIVER unset, or set to nothing.
    for (const char *driver : {static_cast<const char *>(nullptr), ""}) {
        const Outcome run = run_picker(driver);
        const std::string named = driver == nullptr ? "unset" : "empty";
        EXPECT_EQ(run.status, 1) << named;
        EXPECT_EQ(run.out, std::string("Unable to init SDL: ") + kNoDisplay + "\n") << named;
        EXPECT_EQ(run.err, "") << named;
    }
}

// A library that ends the process from inside one of its calls (Xlib's
// fatal I/O error handler calls exit) leaves SDL as it is: entered again from
// the exit handlers, it could wait forever on the dead connection. When the
// picker itself ends, the exit handlers shut SDL down.
TEST_F(StartupTest, ExitHandlersShutSdlDownOnlyWhenThePickerEnds)
{
    for (const bool picker_ends : {false, true}) {
        const ChildRun run = in_child([picker_ends] {
            // Registered before start-up's handlers, so it runs after them;
            // it flushes, since the leak check may end the child before stdio.
            atexit([] {
                printf("\nSDL %s", SDL_WasInit(SDL_INIT_VIDEO) != 0 ? "up" : "down");
                fflush(stdout);
            });
            // Start-up opens the font anew: the suite's copy would leak.
            TTF_CloseFont(font);
            font = nullptr;
            startup();
            stage = picker_ends ? kLeaving : kRunning;
            exit(3);
        });
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 3);
        const std::string last_line = run.out.substr(run.out.rfind('\n') + 1);
        EXPECT_EQ(last_line, picker_ends ? "SDL down" : "SDL up") << run.out;
    }
}

// The list screen shows the background and the rows only: SDL's pointer,
// which nothing moves, is hidden once the screen is open.
TEST_F(StartupTest, PointerIsHiddenOnceTheScreenIsOpen)
{
    const ChildRun run = in_child([] {
        TTF_CloseFont(font);
        font = nullptr;
        startup();
        printf("\npointer %s", SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE ? "hidden" : "shown");
        fflush(stdout);
        stage = kLeaving;
        exit(0);
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(run.out.substr(run.out.rfind('\n') + 1), "pointer hidden") << run.out;
}

// InitTTF replaces the suite's own font; these put it back.
class FontTest : public PickerTest {
protected:
    void SetUp() override
    {
        PickerTest::SetUp();
        suite_font = font;
        font = nullptr;
    }
    void TearDown() override
    {
        if (font != nullptr && font != suite_font)
            TTF_CloseFont(font);
        font = suite_font;
        PickerTest::TearDown();
    }
    TTF_Font *suite_font = nullptr;
};

TEST_F(FontTest, SystemCopyIsUsedSilentlyWhenTheFolderHasNone)
{
    const Output output = capture([] { InitTTF(); });
    ASSERT_NE(font, nullptr);
    EXPECT_STREQ(TTF_FontFaceFamilyName(font), "Bitstream Vera Sans Mono");
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

TEST_F(FontTest, FolderCopyComesFirst)
{
    ASSERT_TRUE(write_file(kFontFile, read_file(CARTPICK_OTHER_FONT_FILE)));
    const Output output = capture([] { InitTTF(); });
    ASSERT_NE(font, nullptr);
    EXPECT_STRNE(TTF_FontFaceFamilyName(font), "Bitstream Vera Sans Mono");
    EXPECT_EQ(output.out, "");
}

// Why the system font could not be hidden: the step that failed, and why.
std::string unhidden_reason(const char *step, int error)
{
    if (error == EPERM)
        return std::string(step) + " is not allowed here (it needs CAP_SYS_ADMIN)";
    if (error == EINVAL && strcmp(step, "making / private") == 0)
        return "/ is not a mount point here (a plain chroot), so it has no mounts to make private";
    return std::string(step) + " failed: " + strerror(error);
}

// Hiding the system font takes a private mount namespace, in a child so that
// the suite's own view of the file system stays as it was. A child that
// cannot hide it says why and exits with kCannotHide.
constexpr int kCannotHide = 77;

TEST_F(FontTest, NoFontAnywhereIsReportedAndTextIsSkipped)
{
    make_dir("empty");
    make_dir("t");
    make_file("t/racer.sms");
    const ChildRun hidden = in_child([&] {
        const auto cannot = [](const char *step) {
            printf("%s", unhidden_reason(step, errno).c_str());
            fflush(stdout);
            _exit(kCannotHide);
        };
        if (unshare(CLONE_NEWNS) != 0)
            cannot("a private mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            cannot("making / private");
        const std::string empty = root + "/empty";
        if (mount(empty.c_str(), "/usr/share/fonts/truetype/ttf-bitstream-vera", nullptr, MS_BIND,
                  nullptr) != 0)
            cannot("mounting over the system font folder");
        freopen("font-out.txt", "w", stdout);
        InitTTF();
        fflush(stdout);
        set_path("./t/");
        get_file_list();
        putimage(kBackground, 0, 0);
        listaarchivos();
        fflush(stdout);
        _exit(font == nullptr ? 0 : 1);
    });
    const int status = hidden.status;
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotHide)
        GTEST_SKIP() << "the system font cannot be hidden: " << hidden.out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a font was opened";
    const std::string out = read_file("font-out.txt");
    const std::string head = "Unable to load font: VeraMoBd.ttf ";
    const std::string message = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(message.rfind(head, 0), 0U) << out;
    EXPECT_GT(message.size(), head.size() + 2) << "the library's reason is missing";
    EXPECT_EQ(message.substr(message.size() - 2), " \n") << out;
    EXPECT_EQ(out.substr(message.size()), scan("./t/")) << "the trace follows the one message";
}

}  // namespace
