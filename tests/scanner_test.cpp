#include "app/state.h"
#include "browse/scanner.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct NameCase {
    const char *name;
    bool rom;
};

TEST(RomNameRule, NeedsTheExtensionAfterADotAndMoreThanFourBytes)
{
    const NameCase cases[] = {
        {"x.sms", true},       {"ab.gg", true},       {"r.zip", true},      {"X.SMS", true},
        {"yy.Gg", true},        {"Big.ZiP", true},     {"a.gg", false},      {".sms", false},
        {".zip", false},       {"sms", false},        {"asmss", false},     {"a_sms", false},
        {"game.sm", false},    {"a.gg.txt", false},   {"game.smsx", false}, {"gg", false},
        {"caf\xe9.gg", true},  {"x.\xd3MS", false},   {"", false},          {"ab.g", false},
        {"abc.zi p", false},   {"..gg.", false},      {"a..gg", true},      {"tape.gz", false},
    };
    for (const NameCase &c : cases)
        EXPECT_EQ(is_rom_name(c.name), c.rom) << '"' << c.name << '"';
}

TEST(AppendText, RefusesWhatWouldPassTheCapacityAndLeavesTheBuffer)
{
    std::array<char, kPathBytes> buffer{};
    std::string start(kPathBytes - 10, 'p');
    start.copy(buffer.data(), buffer.size());
    EXPECT_FALSE(append_text(buffer, "0123456789"));
    EXPECT_EQ(std::string(buffer.data()), start);
    EXPECT_TRUE(append_text(buffer, "012345678"));
    EXPECT_EQ(std::string(buffer.data()).size(), static_cast<size_t>(kPathBytes - 1));
    EXPECT_FALSE(append_text(buffer, "x"));
    EXPECT_TRUE(append_text(buffer, ""));
}

using ScannerTest = PickerTest;

TEST_F(ScannerTest, TracesEveryStepOfASmallFolder)
{
    make_dir("t");
    make_dir("t/Games");
    make_file("t/racer.sms");
    const std::string expected =
        "0\n1\n2\n3\n"
        "4\n5 1\n6 ./t/\nk:7 ir:0 :tempe:./t/. n[ir]:.\n8 aa\n"
        "9\n10 2\n11 ./t/\nk:12 ir:1 :tempe:./t/.. n[ir]:..\n13 aa\n"
        "14\n15 5\n16 ./t/\nk:17 ir:2 :tempe:./t/Games n[ir]:Games\n18 aa\n"
        "19\n20 9\n21 ./t/\nk:22 ir:3 :tempe:./t/racer.sms n[ir]:racer.sms\n23 aa\n"
        "0 0 0 .\n1 1 1 ..\n2 2 2 Games\n3 3 3 racer.sms\n";
    EXPECT_EQ(scan("./t/"), expected);
    EXPECT_EQ(cfdir, 3);
    EXPECT_EQ(cfsms, 1);
    EXPECT_EQ(shown(), (std::vector<std::string>{"..", "Games", "racer.sms"}));
}

// A kernel without fstatat, as the handheld's 2.4 is: every query by name
// says ENOSYS, and is counted.
int queries_without_fstatat = 0;

int no_fstatat(int /*folder*/, const char * /*name*/, struct stat * /*status*/, int /*flags*/)
{
    queries_without_fstatat++;
    errno = ENOSYS;
    return -1;
}

// What a scan on a kernel without fstatat printed, and how many queries
// said ENOSYS.
struct WithoutFstatat {
    std::string trace;
    int queries;
};

// The folder's own status and the links' are asked, the listing gives the
// other kinds: each is told by the joined path, or where that reaches the
// system's limit (a 4018-byte path holding a 100-byte link to a 100-byte
// folder), through the folder's descriptor; the trace is the one fstatat
// gives.
TEST_F(ScannerTest, WithoutFstatatFoldersAreToldByTheirJoinedPath)
{
    // The working directory must stay where it was.
    const auto scan_without_fstatat = [this](const std::string &folder) {
        std::array<char, PATH_MAX> before{};
        std::array<char, PATH_MAX> after{};
        EXPECT_NE(getcwd(before.data(), before.size()), nullptr);
        queries_without_fstatat = 0;
        const StatusAt kept = status_at;
        status_at = no_fstatat;
        WithoutFstatat result{scan(folder), 0};
        status_at = kept;
        result.queries = queries_without_fstatat;
        EXPECT_NE(getcwd(after.data(), after.size()), nullptr);
        EXPECT_STREQ(after.data(), before.data()) << "the scan changed the working directory";
        return result;
    };
    make_dir("t");
    make_dir("t/Games");
    make_file("t/racer.sms");
    make_file("t/Games.gg");
    make_link("Games", "t/link");
    const WithoutFstatat shallow = scan_without_fstatat("./t/");
    EXPECT_EQ(shallow.queries, 2);
    EXPECT_EQ(cfdir, 4);
    EXPECT_EQ(cfsms, 2);
    EXPECT_EQ(shown(), (std::vector<std::string>{"..", "Games", "link", "Games.gg", "racer.sms"}));
    EXPECT_EQ(shallow.trace, scan("./t/"));

    constexpr size_t kLevel = 222;
    constexpr size_t kLevels = 18;
    constexpr size_t kInner = 100;
    std::string folder = "./t/";
    for (size_t level = 0; level < kLevels; level++) {
        folder += std::string(kLevel, 'a' + static_cast<char>(level)) + "/";
        make_dir(folder);
    }
    ASSERT_EQ(folder.size(), 4018U);
    const std::string inner(kInner, 'I');
    const std::string link(kInner, 'L');
    ASSERT_FALSE(system_opens(folder.size() + link.size())) << "the joined path must reach the limit";
    const int deep = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(deep, 0) << strerror(errno);
    EXPECT_EQ(mkdirat(deep, inner.c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(symlinkat(inner.c_str(), deep, link.c_str()), 0) << strerror(errno);
    const int rom = openat(deep, "x.sms", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(rom, 0) << strerror(errno);
    close(rom);
    close(deep);
    const WithoutFstatat far = scan_without_fstatat(folder);
    EXPECT_EQ(far.queries, 2);
    EXPECT_EQ(cfdir, 4);
    EXPECT_EQ(cfsms, 1);
    EXPECT_EQ(shown(), (std::vector<std::string>{"..", inner, link, "x.sms"}));
    EXPECT_TRUE(far.trace == scan(folder)) << "the trace is not the one fstatat gives";
}

// The names whose status a scan asked, through the real fstatat; and a
// folder that cannot be searched, where every query is refused.
std::vector<std::string> asked;

int counted_fstatat(int folder, const char *name, struct stat *status, int flags)
{
    asked.emplace_back(name);
    return fstatat(folder, name, status, flags);
}

int unsearchable(int /*folder*/, const char *name, struct stat * /*status*/, int /*flags*/)
{
    asked.emplace_back(name);
    errno = EACCES;
    return -1;
}

struct AskedCase {
    StatusAt query;
    std::vector<std::string> asked;
    int32_t dirs;
    const char *combined;  // the trace's last lines
};

// The kind the listing gives stands for an entry's status query: only the
// folder itself (can it be searched?) and the links are asked by name, and
// the kinds are those that one query per entry found (the combined list's
// lines). In a folder whose entries' status cannot be asked, no folder is
// listed, as where each was asked.
TEST_F(ScannerTest, AsksByNameOnlyTheFolderAndItsLinks)
{
    make_dir("t");
    make_dir("t/Games");
    make_dir("t/Roms.zip");
    make_file("t/racer.sms");
    make_file("t/notes.txt");
    make_link("Games", "t/link");
    make_link("nowhere", "t/dead.gg");
    const AskedCase cases[] = {
        {counted_fstatat, {".", "dead.gg", "link"}, 5,
         "0 0 0 .\n1 1 1 ..\n2 2 2 Games\n3 3 3 Roms.zip\n4 5 5 link\n"
         "5 3 3 Roms.zip\n6 4 4 dead.gg\n7 7 7 racer.sms\n"},
        {unsearchable, {".", "dead.gg", "link"}, 0, "0 3 3 Roms.zip\n1 4 4 dead.gg\n2 7 7 racer.sms\n"},
    };
    for (const AskedCase &c : cases) {
        asked.clear();
        const StatusAt kept = status_at;
        status_at = c.query;
        const std::string trace = scan("./t/");
        status_at = kept;
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(cfdir, c.dirs);
        EXPECT_EQ(cfsms, 3);
        const std::string combined = c.combined;
        ASSERT_GE(trace.size(), combined.size());
        EXPECT_EQ(trace.substr(trace.size() - combined.size()), combined);
        const std::string last_entry = "39\n40 9\n41 ./t/\nk:42 ir:7 :tempe:./t/racer.sms n[ir]:racer.sms\n43 aa\n";
        EXPECT_EQ(trace.find(last_entry), trace.size() - combined.size() - last_entry.size())
            << "five lines for every entry, whatever its kind";
    }
}

// Byte order puts "-first" ahead of "."; "." still comes first in the
// combined list, so that it is the entry never shown, and "-first" is shown
// ahead of "..". A directory named like a ROM is listed twice; links are
// followed.
TEST_F(ScannerTest, ClassifiesAwkwardEntries)
{
    make_dir("w");
    make_dir("w/-first");
    make_dir("w/Roms.zip");
    make_link("Roms.zip", "w/link");
    make_link("nowhere", "w/dead.gg");
    make_file("w/a b$`\".SMS");
    make_file("w/caf\xe9.gg");
    make_file("w/notes.txt");
    make_file("w/x.gg");
    const std::string trace = scan("./w/");
    const std::string combined =
        "0 1 1 .\n1 0 0 -first\n2 2 2 ..\n3 3 3 Roms.zip\n4 7 7 link\n"
        "5 3 3 Roms.zip\n6 4 4 a b$`\".SMS\n7 5 5 caf\xe9.gg\n8 6 6 dead.gg\n";
    ASSERT_GE(trace.size(), combined.size());
    EXPECT_EQ(trace.substr(trace.size() - combined.size()), combined);
    EXPECT_NE(trace.find("29\n30 7\n31 ./w/\nk:32 ir:5 :tempe:./w/caf\xe9.gg n[ir]:caf\xe9.gg\n33 aa\n"),
              std::string::npos);
    EXPECT_EQ(trace.find("53 aa\n"), trace.size() - combined.size() - 6) << "ten entries, five lines each";
    EXPECT_EQ(cfdir, 5);
    EXPECT_EQ(cfsms, 4);
    EXPECT_EQ(shown(), (std::vector<std::string>{"-first", "..", "Roms.zip", "link", "Roms.zip",
                                                 "a b$`\".SMS", "caf\xe9.gg", "dead.gg"}));
}

TEST_F(ScannerTest, EmptyFolderListsDotAndDotDot)
{
    make_dir("e");
    scan("./e/");
    EXPECT_EQ(cfdir, 2);
    EXPECT_EQ(cfsms, 0);
    EXPECT_EQ(shown(), std::vector<std::string>{".."});
}

TEST_F(ScannerTest, FailedScanReportsAndKeepsThePreviousListing)
{
    make_dir("t");
    make_file("t/racer.sms");
    scan("./t/");
    const int32_t listed = cnamelist;
    struct dirent **previous = namelist;
    ASSERT_TRUE(set_path("./gone/"));
    const Output output = capture([] { get_file_list(); });
    EXPECT_EQ(output.out, "0\n1\n2\n");
    EXPECT_EQ(output.err, "scandir: No such file or directory\n");
    EXPECT_EQ(cfdir + cfsms, 0);
    EXPECT_EQ(namelist, previous);
    EXPECT_EQ(cnamelist, listed);
}

// The table sizes the picker once had: 5,000 folders, 5,000 ROM names and
// 3,000 entries in the combined list. Folders around them must lose nothing.
constexpr int kOldTable = 5000;
constexpr int kOldCombined = 3000;

struct EveryEntryCase {
    int dirs;
    int roms;
};

// Every folder and every ROM name is in the combined list and its trace,
// however many there are: ".", "..", the folders, then the ROMs.
TEST_F(ScannerTest, ListsEveryEntryWhateverTheirNumber)
{
    const EveryEntryCase cases[] = {
        {kOldCombined - 3, 1},
        {kOldCombined - 1, 1},
        {kOldCombined, kOldCombined},
        {0, kOldTable + 1},
    };
    int folder = 0;
    for (const EveryEntryCase &c : cases) {
        const std::string name = "cap" + std::to_string(folder++);
        make_roms(name, c.roms);
        for (int i = 0; i < c.dirs; i++)
            make_dir(name + "/dir" + std::to_string(10000 + i));
        const std::string trace = scan("./" + name + "/");
        EXPECT_EQ(cnamelist, 2 + c.dirs + c.roms) << name;
        EXPECT_EQ(cfdir, 2 + c.dirs) << name;
        EXPECT_EQ(cfsms, c.roms) << name;
        ASSERT_EQ(filelist.size(), static_cast<size_t>(cfdir + cfsms)) << name;
        const int32_t last = cfdir + cfsms - 1;
        const std::string last_name = namelist[filelist[last]]->d_name;
        const std::string tail = std::to_string(last) + " " + std::to_string(filelist[last]) + " " +
                                 std::to_string(filelist[last]) + " " + last_name + "\n";
        EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail) << name;
        const std::string expected_last =
            c.roms > 0 ? "game" + std::to_string(c.roms - 1 + 10000).substr(1) + ".sms"
                       : "dir" + std::to_string(10000 + c.dirs - 1);
        EXPECT_EQ(last_name, expected_last) << name;
        const std::string last_line_of_entries = std::to_string(4 + 5 * (cnamelist - 1) + 4) + " aa\n";
        EXPECT_NE(trace.find("\n" + last_line_of_entries + "0 "), std::string::npos)
            << name << ": five lines for every entry, then the combined list";
    }
}

}  // namespace

namespace {

// More folders sort ahead of "." than the combined list once held: "." is
// still its first entry, the one the screen never shows, and every folder
// is shown, ".." last.
TEST_F(ScannerTest, DotStaysTheHiddenEntryWhenFoldersSortAheadOfIt)
{
    make_dir("ahead");
    for (int i = 0; i < kOldCombined; i++)
        make_dir("ahead/(d" + std::to_string(10000 + i));
    const std::string trace = scan("./ahead/");
    ASSERT_EQ(cfdir, kOldCombined + 2);
    EXPECT_STREQ(namelist[filelist[0]]->d_name, ".");
    const std::string dot_index = std::to_string(kOldCombined);  // after every "(d" name
    EXPECT_NE(trace.find("\n0 " + dot_index + " " + dot_index + " .\n1 0 0 (d10000\n"), std::string::npos);
    const std::vector<std::string> names = shown();
    ASSERT_EQ(names.size(), static_cast<size_t>(kOldCombined + 1));
    EXPECT_EQ(names.front(), "(d10000");
    EXPECT_EQ(names[names.size() - 2], "(d" + std::to_string(10000 + kOldCombined - 1));
    EXPECT_EQ(names.back(), "..");
}

}  // namespace

namespace {

// The deepest path Linux opens, made of names that are all control bytes,
// and a longest name of them inside: on a terminal every byte is traced as
// four, and each entry's lines still come out whole. The name sorts ahead
// of ".".
TEST_F(ScannerTest, TraceOnATerminalHoldsTheLongestEscapedPathAndName)
{
    constexpr size_t kNameMax = 255;
    const std::string level(kNameMax, '\x01');
    std::string folder = "./";
    while (folder.size() + level.size() + 1 < static_cast<size_t>(kSystemPathBytes) - kNameMax - 1) {
        folder += level + "/";
        make_dir(folder);
    }
    const std::string name = std::string(kNameMax - 4, '\x02') + ".sms";
    make_file(folder + name);
    const auto escaped = [](const std::string &text) {
        std::string out;
        for (const char c : text)
            out += c == '\x01' ? "\\001" : c == '\x02' ? "\\002" : std::string(1, c);
        return out;
    };
    stdout_terminal = true;
    const std::string trace = scan(folder);
    stdout_terminal = false;
    const std::string line = "k:7 ir:0 :tempe:" + escaped(folder + name) + " n[ir]:" + escaped(name) + "\n8 aa\n";
    EXPECT_EQ(trace.find("0\n1\n2\n3\n4\n5 255\n6 " + escaped(folder) + "\n" + line), 0U) << trace.size() << " bytes";
    EXPECT_EQ(trace.substr(trace.size() - escaped(name).size() - 7), "2 0 0 " + escaped(name) + "\n");
    EXPECT_GT(trace.size(), 4 * (2 * folder.size() + 2 * name.size()));
}

}  // namespace
