// Folders that a user's card may really hold, each with what the picker must
// do there: list what it can, never block on a special file, never write past
// a table, and always leave a way on, or at least a way out.
#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest name most file systems store, and the user everything may run
// as when no one else is there.
constexpr size_t kNameMax = 255;
constexpr uid_t kNobody = 65534;

class AwkwardTest;

struct AwkwardCase {
    const char *name;  // the test's name
    const char *must;  // what the picker must show there
    void (*run)(AwkwardTest &t);
};

class AwkwardTest : public PickerTest, public ::testing::WithParamInterface<AwkwardCase> {
public:
    using PickerTest::make_dir;
    using PickerTest::make_file;
    using PickerTest::make_link;
    using PickerTest::make_roms;
    using PickerTest::press;
    using PickerTest::recorded;
    using PickerTest::records;
    using PickerTest::root;
    using PickerTest::said;
    using PickerTest::scan;
    using PickerTest::shown;
    using PickerTest::use_standin;

    // Scans `folder` and returns what the scan wrote on standard error.
    std::string scan_errors(const std::string &folder)
    {
        return capture([&] { scan(folder); }).err;
    }

    // Scans in a child first, so that a scan that blocked (on a FIFO, say)
    // shows here as a failure instead of hanging the suite.
    bool scan_returns(const std::string &folder)
    {
        const pid_t child = fork();
        if (child == 0) {
            scan(folder);
            _exit(0);
        }
        const int status = wait_bounded(child);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Down presses without capturing the (empty) output of each: thousands
    // of them stay quick.
    static void down(int times)
    {
        for (int i = 0; i < times; i++) {
            push_key(SDLK_DOWN);
            input();
        }
    }

    // Opens display position p, reached with Down presses from the top.
    void open_position(int32_t p)
    {
        down(p);
        press(SDLK_RETURN);
    }

    static int32_t position_of(const std::vector<std::string> &names, const std::string &name)
    {
        const auto found = std::find(names.begin(), names.end(), name);
        return found == names.end() ? -1 : static_cast<int32_t>(found - names.begin());
    }

    // With nothing shown, the keys that move or open change nothing, and
    // Escape still quits.
    void expect_only_quit_acts()
    {
        ASSERT_EQ(cfdir + cfsms, 0);
        const std::string where = path.data();
        for (SDLKey key : {SDLK_DOWN, SDLK_UP, SDLK_RETURN, SDLK_DOWN}) {
            press(key);
            EXPECT_EQ(seleccionado, 0);
            EXPECT_EQ(offset, 0);
            EXPECT_EQ(path.data(), where);
            EXPECT_EQ(salir, 0);
        }
        press(SDLK_ESCAPE);
        EXPECT_EQ(salir, 1);
    }

    // What holds after every step, whatever the folder held.
    static void expect_invariants()
    {
        const int32_t n = cfdir + cfsms;
        EXPECT_LE(static_cast<size_t>(cfdir), fdir.size());
        EXPECT_LE(static_cast<size_t>(cfsms), fsms.size());
        EXPECT_LE(static_cast<size_t>(n), filelist.size());
        EXPECT_EQ(offset % kRows, 0);
        EXPECT_LE(offset, seleccionado);
        EXPECT_LE(seleccionado, offset + kRows - 1);
        for (int32_t e = 0; e < n; e++) {
            EXPECT_GE(filelist[e], 0);
            EXPECT_LT(filelist[e], cnamelist);
        }
        EXPECT_LT(strnlen(path.data(), path.size()), path.size());
    }
};

void longest_names(AwkwardTest &t)
{
    const std::string folder(kNameMax, 'D');
    const std::string rom = std::string(kNameMax - 4, 'r') + ".sms";
    t.make_dir("t/" + folder);
    t.make_file("t/" + rom);
    EXPECT_NE(mkdir(("t/" + folder + "x").c_str(), 0755), 0) << "the file system takes longer names";
    EXPECT_EQ(errno, ENAMETOOLONG);
    const std::string trace = t.scan("./t/");
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", folder, rom}));
    EXPECT_NE(trace.find("\n15 255\n16 ./t/\nk:17 ir:2 :tempe:./t/" + folder + " n[ir]:" + folder + "\n"),
              std::string::npos);
    EXPECT_NE(trace.find("\n20 255\n21 ./t/\nk:22 ir:3 :tempe:./t/" + rom + " n[ir]:" + rom + "\n"),
              std::string::npos);
    t.open_position(1);
    EXPECT_EQ(path.data(), "./t/" + folder + "/");
    EXPECT_EQ(t.said.err, "");
    EXPECT_EQ(t.shown(), std::vector<std::string>{".."});
    t.press(SDLK_RETURN);
    EXPECT_EQ(path.data(), "./t/" + folder + "/../");
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", folder, rom}));
}

// Bytes 1 to 255 but '/', in chunks: the even chunks as ROM files, the odd
// ones as folders. The chunk of bytes 33 to 64 sorts ahead of "."; "." is
// still the hidden entry, and that folder is shown and entered like the rest.
void every_byte_in_names(AwkwardTest &t)
{
    std::vector<std::string> chunks(1);
    for (int byte = 1; byte <= 255; byte++) {
        if (byte == '/')
            continue;
        if (chunks.back().size() == 32)
            chunks.emplace_back();
        chunks.back() += static_cast<char>(byte);
    }
    std::vector<std::string> folders = {".", ".."};
    std::vector<std::string> roms;
    for (size_t i = 0; i < chunks.size(); i++) {
        if (i % 2 == 0) {
            roms.push_back(chunks[i] + ".SmS");
            t.make_file("t/" + roms.back());
        } else {
            folders.push_back(chunks[i]);
            t.make_dir("t/" + folders.back());
        }
    }
    std::sort(folders.begin(), folders.end());
    std::sort(roms.begin(), roms.end());
    ASSERT_EQ(folders.front(), chunks[1]) << "byte order puts '!' ahead of '.'";
    std::stable_partition(folders.begin(), folders.end(), [](const std::string &n) { return n == "."; });
    std::vector<std::string> listed = folders;
    listed.insert(listed.end(), roms.begin(), roms.end());
    listed.erase(listed.begin());

    const std::string trace = t.scan("./t/");
    EXPECT_EQ(t.shown(), listed);
    for (const std::string &name : listed)
        EXPECT_NE(trace.find(":tempe:./t/" + name + " n[ir]:" + name + "\n"), std::string::npos);
    for (size_t i = 1; i < chunks.size(); i += 2) {
        t.scan("./t/");
        const int32_t p = AwkwardTest::position_of(t.shown(), chunks[i]);
        ASSERT_GE(p, 0) << "folder " << i << " is not shown";
        t.open_position(p);
        EXPECT_EQ(path.data(), "./t/" + chunks[i] + "/");
        EXPECT_EQ(t.said.err, "");
        EXPECT_EQ(t.shown(), std::vector<std::string>{".."});
    }
}

// Each entry adds the link's name and "/" to path. A link to "." stays a
// folder however long the path in front of it has grown, since its status
// is asked of the folder just read; entering it is refused, with the list
// kept, once the new path would pass what the system opens. Returns the
// steps taken.
int enter_link_to_dot_until_refused(AwkwardTest &t, const std::string &link)
{
    t.make_link(".", "t/" + link);
    t.scan("./t/");
    int steps = 0;
    for (; steps < 100; steps++) {
        if (t.shown() != std::vector<std::string>{"..", link}) {
            ADD_FAILURE() << "after " << steps << " steps the link is no longer the folder after \"..\"";
            break;
        }
        const std::string before = path.data();
        t.open_position(1);
        AwkwardTest::expect_invariants();
        if (!t.said.err.empty()) {
            EXPECT_EQ(path.data(), before);
            break;
        }
    }
    EXPECT_EQ(t.said.err, "Unable to enter " + link + ": path too long\n");
    EXPECT_EQ(t.said.out, "") << "no rescan after a refusal";
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", link}));
    EXPECT_EQ(seleccionado, 1);
    return steps;
}

// Steps are taken while "./t/" and the steps, each the name and "/", fit in
// PATH_MAX bytes with the terminator.
int steps_that_fit(size_t link)
{
    return static_cast<int>((PATH_MAX - 1 - 4) / (link + 1));
}

// With this length the refused step would end exactly at PATH_MAX bytes,
// one past what the system opens.
constexpr size_t kLinkToDot = 185;
static_assert((PATH_MAX - 4) % (kLinkToDot + 1) == 0, "the refused step must end exactly at PATH_MAX");
static_assert(PATH_MAX < kPathBytes, "the system's limit comes before the picker's");

void link_to_dot_until_entering_is_refused(AwkwardTest &t)
{
    const std::string link(kLinkToDot, 'l');
    const int steps = enter_link_to_dot_until_refused(t, link);
    EXPECT_EQ(steps, steps_that_fit(kLinkToDot));
    EXPECT_EQ(strlen(path.data()) + kLinkToDot + 1, static_cast<size_t>(PATH_MAX));
    // ".." still leads back up, out of t.
    t.press(SDLK_UP);
    t.press(SDLK_RETURN);
    EXPECT_EQ(t.said.err, "");
    EXPECT_NE(AwkwardTest::position_of(t.shown(), "t"), -1) << "back in the folder above t";
}

// A longer link: path plus its name passes the system's limit some steps
// before entering it is refused, and it is still listed as a folder there.
constexpr size_t kLongLinkToDot = 200;

void long_link_to_dot_stays_a_folder(AwkwardTest &t)
{
    const std::string link(kLongLinkToDot, 'L');
    const int steps = enter_link_to_dot_until_refused(t, link);
    EXPECT_EQ(steps, steps_that_fit(kLongLinkToDot));
    const size_t used = strlen(path.data());
    EXPECT_GE(used + kLongLinkToDot, static_cast<size_t>(PATH_MAX)) << "path and name together pass the limit";
    t.press(SDLK_UP);
    t.press(SDLK_RETURN);
    EXPECT_EQ(t.said.err, "");
    EXPECT_EQ(strlen(path.data()), used + 3);
    EXPECT_NE(AwkwardTest::position_of(t.shown(), "t"), -1) << "back in the folder above t";
}

void broken_links(AwkwardTest &t)
{
    t.make_link("nowhere", "t/dead");
    t.make_link("nowhere/at/all", "t/dead.sms");
    EXPECT_EQ(t.scan_errors("./t/"), "");
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", "dead.sms"}));
    EXPECT_EQ(cfdir, 2);
    EXPECT_EQ(cfsms, 1);
}

void link_loops(AwkwardTest &t)
{
    t.make_link("b", "t/a");
    t.make_link("a", "t/b");
    t.make_link("loop.gg", "t/loop.gg");
    EXPECT_EQ(t.scan_errors("./t/"), "");
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", "loop.gg"}));
    EXPECT_EQ(cfdir, 2);
}

void fifo_and_socket(AwkwardTest &t)
{
    ASSERT_EQ(mkfifo("t/x.sms", 0644), 0) << strerror(errno);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    strcpy(where.sun_path, "t/sock.gg");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&where), sizeof where), 0) << strerror(errno);
    close(sock);
    ASSERT_TRUE(t.scan_returns("./t/")) << "the scan blocked";
    EXPECT_EQ(t.scan_errors("./t/"), "");
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", "sock.gg", "x.sms"}));
    EXPECT_EQ(cfdir, 2);
}

void device_node(AwkwardTest &t)
{
    if (mknod("t/null.zip", S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod is not allowed here (" << strerror(errno) << "; it needs CAP_MKNOD)";
    ASSERT_TRUE(t.scan_returns("./t/")) << "the scan blocked";
    EXPECT_EQ(t.scan_errors("./t/"), "");
    EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", "null.zip"}));
    EXPECT_EQ(cfdir, 2);
}

void empty_folder(AwkwardTest &t)
{
    t.scan("./t/");
    EXPECT_EQ(cfdir, 2);
    EXPECT_EQ(cfsms, 0);
    t.press(SDLK_DOWN);
    t.press(SDLK_UP);
    EXPECT_EQ(seleccionado, 0);
    t.press(SDLK_RETURN);
    EXPECT_STREQ(path.data(), "./t/../");
    EXPECT_NE(AwkwardTest::position_of(t.shown(), "t"), -1);
}

// One more folder and one more ROM name than the tables once held (5,000
// of each): every one is listed; the last folder is reached with Down and
// opens, and the last ROM is the last entry shown.
constexpr int kOldTable = 5000;

void too_many_of_both(AwkwardTest &t)
{
    constexpr int kMore = kOldTable + 1;
    t.make_roms("t/r", kMore);
    for (int i = 0; i < kMore; i++) {
        char name[32];
        snprintf(name, sizeof name, "t/r/d%04d", i);
        t.make_dir(name);
    }
    t.scan("./t/r/");
    EXPECT_EQ(cnamelist, 2 + 2 * kMore);
    EXPECT_EQ(cfdir, 2 + kMore);
    EXPECT_EQ(cfsms, kMore);
    char last_rom[32];
    snprintf(last_rom, sizeof last_rom, "game%04d.sms", kMore - 1);
    EXPECT_STREQ(name_at(last_position()), last_rom);
    // ".", ".." and then d0000 onwards: position p shows d(p - 1).
    const int32_t last = cfdir - 2;
    AwkwardTest::down(last);
    EXPECT_EQ(seleccionado, last);
    EXPECT_EQ(offset, last - last % kRows);
    char expected[32];
    snprintf(expected, sizeof expected, "d%04d", kMore - 1);
    EXPECT_STREQ(name_at(seleccionado), expected);
    t.press(SDLK_RETURN);
    EXPECT_EQ(path.data(), std::string("./t/r/") + expected + "/");
    EXPECT_EQ(t.shown(), std::vector<std::string>{".."});
}

// One more ROM name than fsms once held: every one is listed, and the last
// is reached with Down and launched.
void too_many_roms(AwkwardTest &t)
{
    constexpr int kMore = kOldTable + 1;
    t.use_standin();
    t.make_roms("t/r", kMore);
    t.make_dir("t/r/sub");
    t.scan("./t/r/");
    EXPECT_EQ(cnamelist, 2 + kMore + 1);
    EXPECT_EQ(cfdir, 3);
    EXPECT_EQ(cfsms, kMore);
    const int32_t last = cfdir + cfsms - 2;
    AwkwardTest::down(last + kRows);
    EXPECT_EQ(seleccionado, last);
    EXPECT_EQ(offset, last - last % kRows);
    t.press(SDLK_RETURN);
    EXPECT_EQ(salir, 1);
    char expected[32];
    snprintf(expected, sizeof expected, "./t/r/game%04d.sms", kMore - 1);
    EXPECT_EQ(t.recorded("arg"), expected);
}

// A folder as the benchmarks make them, at 100,000 entries: a tenth
// folders, half ROM names (each extension in turn), the rest other files.
// Every entry is in the combined list, and the last ROM is reached with
// Down and launched.
constexpr int kBigFolders = 10000;
constexpr int kBigRoms = 50000;
constexpr int kBigOthers = 40000;
const char *const kBigExtensions[] = {".sms", ".gg", ".zip", ".SMS"};

std::string big_rom(int j)
{
    char name[32];
    snprintf(name, sizeof name, "r%05d%s", j, kBigExtensions[j % 4]);
    return name;
}

void hundred_thousand_entries(AwkwardTest &t)
{
    t.use_standin();
    t.make_dir("t/big");
    char name[32];
    for (int i = 0; i < kBigFolders; i++) {
        snprintf(name, sizeof name, "t/big/d%05d", i);
        ASSERT_EQ(mkdir(name, 0755), 0) << name;
    }
    for (int j = 0; j < kBigRoms + kBigOthers; j++) {
        const std::string file = j < kBigRoms ? "t/big/" + big_rom(j) : "t/big/x" + std::to_string(j) + ".txt";
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << file;
        close(fd);
    }
    const std::string trace = t.scan("./t/big/");
    ASSERT_EQ(cnamelist, 2 + kBigFolders + kBigRoms + kBigOthers);
    ASSERT_EQ(cfdir, 2 + kBigFolders);
    ASSERT_EQ(cfsms, kBigRoms);
    // Byte order: ".", "..", the folders, the ROMs, the other files.
    std::string combined = "0 0 0 .\n1 1 1 ..\n";
    for (int i = 0; i < kBigFolders; i++) {
        snprintf(name, sizeof name, "d%05d", i);
        const std::string index = std::to_string(2 + i);
        combined += std::to_string(2 + i) + " " + index + " " + index + " " + name + "\n";
    }
    for (int j = 0; j < kBigRoms; j++) {
        const std::string index = std::to_string(2 + kBigFolders + j);
        combined += std::to_string(2 + kBigFolders + j) + " " + index + " " + index + " " + big_rom(j) + "\n";
    }
    const std::string last_entry = std::to_string(4 + 5 * (cnamelist - 1) + 4) + " aa\n";
    ASSERT_GE(trace.size(), combined.size() + last_entry.size());
    EXPECT_EQ(trace.substr(trace.size() - combined.size() - last_entry.size()), last_entry + combined)
        << "the trace's last entry, then every folder and ROM in the combined list";
    const int32_t last = last_position();
    ASSERT_EQ(last, cfdir + cfsms - 2);
    AwkwardTest::down(last + kRows);
    EXPECT_EQ(seleccionado, last);
    EXPECT_EQ(offset, last - last % kRows);
    t.press(SDLK_RETURN);
    EXPECT_EQ(salir, 1);
    EXPECT_EQ(t.recorded("arg"), "./t/big/" + big_rom(kBigRoms - 1));
}

void folder_gone_before_entry(AwkwardTest &t)
{
    struct Change {
        const char *how;
        bool file_in_its_place;
        const char *message;
    };
    const Change changes[] = {{"removed", false, "scandir: No such file or directory\n"},
                              {"replaced by a file", true, "scandir: Not a directory\n"}};
    for (const Change &change : changes) {
        SCOPED_TRACE(change.how);
        reset_state();
        t.make_dir("t/gone");
        t.scan("./t/");
        ASSERT_EQ(rmdir("t/gone"), 0);
        if (change.file_in_its_place)
            t.make_file("t/gone");
        t.open_position(1);
        EXPECT_EQ(t.said.err, change.message);
        EXPECT_STREQ(path.data(), "./t/gone/");
        t.expect_only_quit_acts();
        unlink("t/gone");
    }
}

// Root reads and searches every folder, so a reader is a child that has
// given up root for nobody (status 77 where it cannot). What it saw comes
// back as text on its standard output.
ChildRun as_nobody(const std::function<void()> &work)
{
    return in_child([&work] {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(77);
        work();
    });
}

void unreadable_folder(AwkwardTest &t)
{
    ASSERT_EQ(chmod(".", 0755), 0);
    t.make_dir("t/locked");
    ASSERT_EQ(chmod("t/locked", 0), 0);
    const ChildRun reader = as_nobody([&t] {
        std::string seen;
        t.scan("./t/");
        for (const std::string &name : t.shown())
            seen += name + " ";
        t.open_position(1);
        seen += "\n" + t.said.err + std::to_string(cfdir + cfsms) + " " + path.data() + "\n";
        for (SDLKey key : {SDLK_DOWN, SDLK_UP, SDLK_RETURN})
            t.press(key);
        seen += std::to_string(seleccionado) + " " + std::to_string(offset) + " " + path.data() + " " +
                std::to_string(salir) + "\n";
        t.press(SDLK_ESCAPE);
        seen += std::to_string(salir) + "\n";
        fputs(seen.c_str(), stdout);
    });
    chmod("t/locked", 0755);
    const int status = reader.status;
    const std::string &seen = reader.out;
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot give up root here, so every folder stays readable";
    EXPECT_EQ(seen,
              ".. locked \n"                                 // stat needs no read access
              "scandir: Permission denied\n0 ./t/locked/\n"  // the rescan fails; nothing shown
              "0 0 ./t/locked/ 0\n"                          // up, down and open do nothing
              "1\n");                                        // quit still does
}

// A folder that can be read but not searched (r--): its listing names its
// entries and their kinds, but no entry's status can be asked and no path
// through it opens, so no folder is shown, not even "..", since none could
// be entered; its ROMs are listed.
void searchless_folder(AwkwardTest &t)
{
    ASSERT_EQ(chmod(".", 0755), 0);
    t.make_dir("t/r");
    t.make_dir("t/r/Games");
    t.make_file("t/r/racer.sms");
    ASSERT_EQ(chmod("t/r", 0444), 0);
    const ChildRun reader = as_nobody([&t] {
        std::string seen;
        t.scan("./t/r/");
        for (const std::string &name : t.shown())
            seen += name + " ";
        seen += "\n" + std::to_string(cfdir) + " " + std::to_string(cfsms) + "\n";
        DIR *inside = opendir("./t/r/Games/");
        seen += inside == nullptr ? strerror(errno) : "opened";
        if (inside != nullptr)
            closedir(inside);
        fputs(seen.c_str(), stdout);
    });
    chmod("t/r", 0755);
    const int status = reader.status;
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot give up root here, so every folder stays searchable";
    EXPECT_EQ(reader.out,
              "racer.sms \n"          // no folder, though the listing says which are
              "0 1\n"
              "Permission denied");   // what entering one would meet
}

// A program found on PATH or in the system folders, where mkfs.vfat lives;
// empty when there is none.
std::string find_tool(const std::string &name)
{
    const char *const path_variable = getenv("PATH");
    std::string folders = std::string(path_variable != nullptr ? path_variable : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Runs a program with these arguments, its output thrown away; true when it
// ends with status 0.
bool run_quietly(const std::vector<std::string> &args)
{
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int status = wait_bounded(child);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A FAT image made with mkfs.vfat, filled with mtools and mounted read-only
// through FUSE with fusefat. What it lists at the card's root depends on the
// version: Debian 12's fusefat 0.1a lists no "." or ".." there (the kernel's
// vfat driver makes both up; fusefat 0.1a, some other FUSE and network file
// systems do not), Debian 13's 0.3 lists both. Unmounted when it goes; `why`
// says what was missing when it could not be mounted.
struct FatCard {
    std::string mount_point;
    std::string why;
    bool mounted = false;

    // Folders end in "/"; everything else is an empty file.
    FatCard(const std::string &image, const std::string &at, const std::vector<std::string> &entries)
        : mount_point(at)
    {
        std::vector<std::string> tools;
        for (const char *name : {"mkfs.vfat", "mmd", "mcopy", "fusefat", "fusermount3"}) {
            tools.push_back(find_tool(name));
            if (tools.back().empty()) {
                why = std::string(name) + " is not installed (packages dosfstools, mtools, fusefat, fuse3)";
                return;
            }
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why = std::string("/dev/fuse cannot be opened: ") + strerror(errno);
            return;
        }
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        const std::string empty = image + ".empty";
        if (!write_file(empty, "") || !run_quietly({tools[0], "-C", image, "1024"})) {
            why = "mkfs.vfat could not make an image";
            return;
        }
        for (const std::string &entry : entries) {
            const bool folder = entry.back() == '/';
            const std::string inside = "::" + (folder ? entry.substr(0, entry.size() - 1) : entry);
            if (!(folder ? run_quietly({tools[1], "-i", image, inside})
                         : run_quietly({tools[2], "-i", image, empty, inside}))) {
                why = "mtools could not put " + entry + " on the image";
                return;
            }
        }
        mkdir(mount_point.c_str(), 0755);
        mounted = run_quietly({tools[3], "-o", "ro", image, mount_point});
        if (!mounted)
            why = "fusefat could not mount the image here (FUSE may not be allowed)";
        unmount = tools[4];
    }
    ~FatCard()
    {
        if (mounted && !run_quietly({unmount, "-u", mount_point}))
            run_quietly({unmount, "-u", "-z", mount_point});
    }
    FatCard(const FatCard &) = delete;
    FatCard &operator=(const FatCard &) = delete;

private:
    std::string unmount;
};

// What readdir gives in folder, in its order, "." and ".." included where
// the file system lists them.
std::vector<std::string> listed(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *const dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    for (const dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// name as the listing spells it: FAT finds a name in any case, and fusefat
// 0.1a shows 8.3 names in upper case (0.3 as they were saved).
std::string as_listed(const std::vector<std::string> &names, const std::string &name)
{
    for (const std::string &candidate : names)
        if (strcasecmp(candidate.c_str(), name.c_str()) == 0)
            return candidate;
    return name;
}

bool lists(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// At a FAT card's root only "." is ever hidden. Where the mount lists no "."
// (fusefat 0.1a) every entry is shown, so the first folder, or with no
// folders the first ROM, is at the top to open; where it lists "." and ".."
// (fusefat 0.3), ".." comes first as in any folder. Either way the last is
// reached with Down, and the names are those the mount lists.
void fat_card_root(AwkwardTest &t)
{
    struct Layout {
        std::vector<std::string> entries;
        std::vector<std::string> shown;  // the root's entries in order, "." and ".." left out
    };
    const Layout layouts[] = {
        {{"GAMES/", "GAMES/INNER.SMS", "RACER.SMS", "AB.GG"}, {"GAMES", "AB.GG", "RACER.SMS"}},
        {{"RACER.SMS", "AB.GG"}, {"AB.GG", "RACER.SMS"}},
    };
    t.use_standin();
    int made = 0;
    for (const Layout &layout : layouts) {
        const std::string where = "t/card" + std::to_string(made++);
        SCOPED_TRACE(where);
        reset_state();
        const FatCard card(t.root + "/" + where.substr(2) + ".img", where, layout.entries);
        if (!card.mounted)
            GTEST_SKIP() << card.why;
        const std::string folder = "./" + where + "/";
        const std::vector<std::string> root = listed(folder);
        const bool lists_dot = lists(root, ".");
        SCOPED_TRACE(lists_dot ? "the card's root lists \".\" (as fusefat 0.3 does)"
                               : "the card's root lists no \".\" (as fusefat 0.1a does)");
        std::vector<std::string> shown;
        if (lists(root, ".."))
            shown.emplace_back("..");
        for (const std::string &name : layout.shown)
            shown.push_back(as_listed(root, name));
        const std::string trace = t.scan(folder);
        EXPECT_EQ(trace.find(":tempe:" + folder + ". ") != std::string::npos, lists_dot)
            << "the scan reads \".\" exactly where the mount lists it";
        EXPECT_EQ(t.shown(), shown);
        if (!lists_dot) {
            EXPECT_EQ(t.shown().front(), as_listed(root, layout.shown.front())) << "nothing is hidden at the top";
        }
        AwkwardTest::down(static_cast<int>(shown.size()) + kRows);
        EXPECT_EQ(seleccionado, static_cast<int32_t>(shown.size()) - 1);
        t.scan(folder);
        const std::string first = as_listed(root, layout.shown.front());
        t.open_position(AwkwardTest::position_of(shown, first));
        if (layout.shown.front() == "GAMES") {
            EXPECT_EQ(path.data(), folder + first + "/");
            const std::vector<std::string> inside = listed(folder + first);
            EXPECT_EQ(t.shown(), (std::vector<std::string>{"..", as_listed(inside, "INNER.SMS")}))
                << "a FAT subfolder lists both";
            t.press(SDLK_RETURN);
            EXPECT_EQ(path.data(), folder + first + "/../");
            EXPECT_EQ(t.shown(), shown);
        } else {
            EXPECT_EQ(salir, 1);
            EXPECT_EQ(t.recorded("arg"), folder + first);
        }
        EXPECT_EQ(t.said.err, "");
    }
}

const AwkwardCase kCases[] = {
    {"LongestNames", "255-byte names are listed, traced and entered like any other", longest_names},
    {"EveryByteInNames", "every byte but '/' and NUL survives listing, sorting and entry", every_byte_in_names},
    {"LinkToDotUntilEnteringIsRefused",
     "a link to \".\" entered again and again is refused once the path would pass the system's limit; \"..\" works",
     link_to_dot_until_entering_is_refused},
    {"LongLinkToDotStaysAFolder",
     "a longer link to \".\" stays a folder where path and name pass the system's limit, until entering is refused",
     long_link_to_dot_stays_a_folder},
    {"BrokenLinks", "a dangling link is no folder; one with a ROM name is listed as a ROM", broken_links},
    {"LinkLoops", "links that loop are no folders, and the scan says nothing about them", link_loops},
    {"FifoAndSocket", "a FIFO and a socket with ROM names are listed, never opened, and the scan returns",
     fifo_and_socket},
    {"DeviceNode", "a device node with a ROM name is listed, never opened, and the scan returns", device_node},
    {"EmptyFolder", "an empty folder shows \"..\" alone, which still leads back up", empty_folder},
    {"TooManyFoldersAndRoms", "past the old tables every folder and ROM is listed; the last folder is reachable and opens",
     too_many_of_both},
    {"TooManyRoms", "past the old tables every ROM is listed; the last is reachable and launches",
     too_many_roms},
    {"HundredThousandEntries",
     "at 100,000 entries every folder and ROM is listed; the last ROM is reachable and launches",
     hundred_thousand_entries},
    {"FolderGoneBeforeEntry", "a folder gone between scan and entry leaves an empty list and a working Quit",
     folder_gone_before_entry},
    {"FatCardRoot",
     "at a FAT card's root only \".\" is hidden: with no \".\" listed, every entry is shown and reachable",
     fat_card_root},
    {"UnreadableFolder", "a folder that cannot be read leaves an empty list and a working Quit",
     unreadable_folder},
    {"SearchlessFolder", "a folder that can be read but not searched lists its ROMs and no folder, not even \"..\"",
     searchless_folder},
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const AwkwardCase &c, std::ostream *out)
{
    *out << c.name;
}

TEST_P(AwkwardTest, BehavesAsItMust)
{
    SCOPED_TRACE(GetParam().must);
    make_dir("t");
    GetParam().run(*this);
    expect_invariants();
}

INSTANTIATE_TEST_SUITE_P(Folders, AwkwardTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AwkwardCase> &each) { return each.param.name; });

}  // namespace
