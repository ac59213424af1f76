// What the picker makes of the streams and signals it was started with, in
// process; tests/e2e/test_surroundings.py starts the real program that way.
#include "app/state.h"
#include "app/surroundings.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "launch/launch.h"
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct PrintableCase {
    const char *text;
    const char *on_terminal;
};

TEST(Printable, EscapesControlBytesOnlyForATerminal)
{
    const PrintableCase cases[] = {
        {"plain name.sms", "plain name.sms"},
        {"\x1b]2;owned\x07\x1b[2J.sms", "\\033]2;owned\\007\\033[2J.sms"},
        {"two\nlines.gg", "two\\012lines.gg"},
        {"tab\tand\rreturn", "tab\\011and\\015return"},
        {"\x01\x1f \x7e\x7f", "\\001\\037 ~\\177"},
        {"c1 \x80\x9b\x9f", "c1 \\200\\233\\237"},
        {"latin-1 \xa0\xe9\xff", "latin-1 \xa0\xe9\xff"},
        {"back\\slash and \\033 as text", "back\\slash and \\033 as text"},
        {"", ""},
    };
    for (const PrintableCase &c : cases) {
        Escaped scratch{};
        EXPECT_EQ(printable(c.text, false, scratch), c.text) << "a file or a pipe gets the bytes themselves";
        EXPECT_EQ(std::string(printable(c.text, true, scratch)), c.on_terminal) << c.on_terminal;
    }
}

// A text of path's whole capacity, every byte a control byte, fits escaped;
// a longer one is cut at that capacity, and nothing is written past the
// scratch buffer's end (which _GLIBCXX_ASSERTIONS and ASan would catch).
TEST(Printable, CutsTextBeyondAPathsCapacityWithinItsRoom)
{
    const size_t capacity = kPathBytes - 1;
    for (const size_t length : {capacity, capacity + 1, 2 * capacity}) {
        const std::string text(length, '\x1b');
        Escaped scratch{};
        const std::string escaped = printable(text.c_str(), true, scratch);
        EXPECT_EQ(escaped.size(), 4 * capacity) << length << " bytes";
        EXPECT_EQ(escaped.substr(0, 8), "\\033\\033");
        EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
    }
}

using SurroundingsTest = PickerTest;

// On a terminal every name and path in the trace is escaped, so that a name
// can neither drive the terminal nor make a line of its own.
TEST_F(SurroundingsTest, TraceOnATerminalEscapesNamesAndPaths)
{
    make_dir("t\x1b");
    make_file("t\x1b/a\nb\x07.sms");
    const std::string raw = scan("./t\x1b/");
    stdout_terminal = true;
    const std::string escaped = scan("./t\x1b/");
    stdout_terminal = false;
    EXPECT_NE(raw.find("k:17 ir:2 :tempe:./t\x1b/a\nb\x07.sms n[ir]:a\nb\x07.sms\n"), std::string::npos) << raw;
    EXPECT_NE(escaped.find("16 ./t\\033/\nk:17 ir:2 :tempe:./t\\033/a\\012b\\007.sms n[ir]:a\\012b\\007.sms\n"),
              std::string::npos)
        << escaped;
    EXPECT_NE(escaped.find("\n2 2 2 a\\012b\\007.sms\n"), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
    EXPECT_EQ(escaped.find('\x07'), std::string::npos);
    EXPECT_EQ(std::count(escaped.begin(), escaped.end(), '\n'), std::count(raw.begin(), raw.end(), '\n') - 3)
        << "the raw trace has the name's newline in three lines";
}

TEST_F(SurroundingsTest, RefusedFolderNameIsEscapedOnATerminal)
{
    make_dir("t");
    make_dir("t/G\x1b[2J");
    scan("./t/");
    press(SDLK_DOWN);
    std::string padded = "./t/";
    while (padded.size() + 2 < static_cast<size_t>(kPathBytes) - 4)
        padded += "./";
    ASSERT_TRUE(set_path(padded));
    stderr_terminal = true;
    press(SDLK_RETURN);
    stderr_terminal = false;
    EXPECT_EQ(said.err, "Unable to enter G\\033[2J: path too long\n");
}

TEST_F(SurroundingsTest, ASignalToEndActsAsQuitOnTheNextStep)
{
    make_roms("t", 3);
    scan("./t/");
    ASSERT_TRUE(push_key(SDLK_DOWN));
    caught_signal = SIGTERM;
    input();
    EXPECT_EQ(salir, 1);
    EXPECT_EQ(seleccionado, 0) << "the queued key waits; the picker is ending";
}

// The status query of the entry during which an ending signal comes, as a
// signal would: caught_signal is set as it runs. The listing gives every
// other entry's kind; the entry is a link, whose status is asked by name.
int signalled_during_game0002(int folder, const char *name, struct stat *status, int flags)
{
    if (strcmp(name, "game0002.sms") == 0)
        caught_signal = SIGTERM;
    return fstatat(folder, name, status, flags);
}

// The scan looks at an ending signal between entries: the trace stops with
// the last line of the entry in hand, whole, and the list is left empty,
// the picker being on its way out; nothing is said.
TEST_F(SurroundingsTest, AnEndingSignalStopsTheScanAfterTheEntryInHand)
{
    make_roms("t", 5);
    ASSERT_EQ(unlink("t/game0002.sms"), 0);
    make_link("game0001.sms", "t/game0002.sms");
    const std::string whole = scan("./t/");
    ASSERT_EQ(cfsms, 5);
    const StatusAt kept = status_at;
    status_at = signalled_during_game0002;
    const Output output = capture([] { get_file_list(); });
    status_at = kept;
    const std::string &cut = output.out;
    // The trace's four opening lines, then five for each of ".", "..",
    // game0000, game0001 and game0002.
    size_t end = 0;
    for (int line = 0; line < 4 + (5 * 5); line++)
        end = whole.find('\n', end) + 1;
    EXPECT_EQ(cut, whole.substr(0, end));
    EXPECT_EQ(cut.substr(cut.size() - 7), "\n28 aa\n") << "the fifth entry's last line";
    EXPECT_EQ(cfdir, 0);
    EXPECT_EQ(cfsms, 0);
    EXPECT_EQ(output.err, "");
}

// The picker is started with SIGHUP ignored and SIGUSR1 blocked, and then
// ignores SIGPIPE and catches SIGINT, SIGTERM and SIGHUP itself (and SDL may
// catch more): the emulator must get only what the picker was given. Done in
// a child, whose signals the suite can spoil.
TEST_F(SurroundingsTest, EmulatorGetsTheSignalsThePickerWasStartedWith)
{
    use_standin();
    make_dir("t");
    make_file("t/racer.sms");
    const ChildRun picker = in_child([] {
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGHUP, SIG_IGN);
        settle_surroundings();
        set_path("./t/");
        get_file_list();
        seleccionado = cfdir - 1;
        exec();
        hand_over();
        fflush(stdout);
        _exit(exit_status);
    });
    EXPECT_TRUE(WIFEXITED(picker.status) && WEXITSTATUS(picker.status) == 0);
    char expected[80];
    snprintf(expected, sizeof expected, "SigBlk:\t%016llx\nSigIgn:\t%016llx\n", 1ULL << (SIGUSR1 - 1),
             1ULL << (SIGHUP - 1));
    EXPECT_EQ(recorded("signals"), expected);
}

// abort() in the process (a library's failed assertion) is a fault, not a
// request to end: the picker ends by SIGABRT at once, without taking it for
// one (which would wake a launch's wait), and the standard error it shares
// with whoever started it keeps the flags it was given.
TEST(Surroundings, ALibrarysAbortEndsItAtOnceWithItsStreamsAsGiven)
{
    int shared[2];
    int woken[2];
    ASSERT_EQ(pipe(shared), 0);
    ASSERT_EQ(pipe(woken), 0);
    const int given = fcntl(shared[1], F_GETFL);
    const ChildRun run = in_child([&] {
        dup2(shared[1], 2);
        settle_surroundings();
        wake_on_ending_signal(woken[1]);
        abort();
    });
    close(woken[1]);
    char byte = 0;
    EXPECT_EQ(read(woken[0], &byte, 1), 0) << "the abort was taken for a request to end";
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status;
    EXPECT_EQ(fcntl(shared[1], F_GETFL), given) << "the shared standard error was left with other flags";
    close(woken[0]);
    close(shared[0]);
    close(shared[1]);
}

}  // namespace
