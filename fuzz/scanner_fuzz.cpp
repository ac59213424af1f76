// Fuzzes the folder scanner over real folders built from the input: files,
// ROM-named files and folders, nested folders, links to anything, FIFOs, with
// names of any bytes but '/' and NUL. Each input gets a fresh folder, which
// is scanned and then removed, sometimes through a path padded with "./"
// steps to just below the system's limit. The trace must be exactly the
// numbered steps for the listing that scandir gave, an entry's kind must be
// what a short path to it says, the combined list must hold ".", then the
// other folders and then the ROM names, each in listing order, within the
// tables' capacities, and the screen's positions must show all of it but
// ".".
#include "app/state.h"
#include "browse/scanner.h"
#include "common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kMaxCreated = 64;  // entries made per input
constexpr int kMaxDepth = 4;     // folders below the input's own
const char *const kSuffixes[] = {".sms", ".SMS", ".zip", ".ZiP", ".gg", ".gG"};

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "scanner fuzz: %s (path %s)\n", what.c_str(), path.data());
    abort();
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }

    // A name of 1 to 255 bytes of any value but '/' and NUL; "." and ".."
    // are made ordinary.
    std::string name()
    {
        const uint8_t l = byte();
        const size_t length = (l & 0x80) != 0 ? 1 + (l & 0x7f) * 2u : 1 + l % 24u;
        std::string n;
        for (size_t i = 0; i < length && !done(); i++) {
            char c = static_cast<char>(byte());
            if (c == '/')
                c = '_';
            if (c == '\0')
                c = '\x01';
            n += c;
        }
        if (n.empty() || n == "." || n == "..")
            n += 'e';
        return n;
    }

    // A link target: any bytes but NUL, '/' included.
    std::string target()
    {
        const size_t length = 1 + byte() % 48u;
        std::string t;
        for (size_t i = 0; i < length && !done(); i++) {
            const char c = static_cast<char>(byte());
            t += c == '\0' ? '.' : c;
        }
        return t.empty() ? "." : t;
    }
};

// Every folder made, by its path below the input's folder ("" for that
// folder), with the names made in it.
struct Tree {
    std::vector<std::string> folders = {""};
    std::vector<std::set<std::string>> names = {{}};
};

std::string base;  // holds each input's folder
void build(Reader &in, const std::string &top, Tree &tree, size_t &deepest)
{
    std::vector<size_t> stack = {0};
    for (int made = 0; made < kMaxCreated && !in.done(); made++) {
        const size_t here = stack.back();
        const std::string folder = top + "/" + tree.folders[here];
        const uint8_t op = in.byte() % 8;
        std::string name = in.name();
        int result = -1;
        bool descend = false;
        switch (op) {
        case 0:
        case 1: {
            if (op == 1)
                name += kSuffixes[in.byte() % 6];
            const int fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            result = fd < 0 ? -1 : close(fd);
            break;
        }
        case 2:
        case 7:
            if (op == 7)
                name += kSuffixes[in.byte() % 6];
            result = mkdir((folder + name).c_str(), 0755);
            descend = stack.size() <= static_cast<size_t>(kMaxDepth);
            break;
        case 3:
            if (stack.size() > 1)
                stack.pop_back();
            continue;
        case 4:
            result = symlink(in.target().c_str(), (folder + name).c_str());
            break;
        case 5: {
            // To ".", "..", itself, or something made here before.
            const std::set<std::string> &known = tree.names[here];
            const uint8_t pick = in.byte();
            std::string to = pick % 4 == 0 ? "." : pick % 4 == 1 ? ".." : name;
            if (pick % 4 == 3 && !known.empty()) {
                auto it = known.begin();
                std::advance(it, (pick / 4) % known.size());
                to = *it;
            }
            result = symlink(to.c_str(), (folder + name).c_str());
            break;
        }
        case 6:
            result = mkfifo((folder + name).c_str(), 0644);
            break;
        }
        if (result != 0)
            continue;  // a name made twice, or too long for its folder
        tree.names[here].insert(name);
        if (descend) {
            tree.folders.push_back(tree.folders[here] + name + "/");
            tree.names.emplace_back();
            stack.push_back(tree.folders.size() - 1);
            deepest = tree.folders.size() - 1;
        }
    }
}

bool rom_rule(const std::string &name)
{
    const size_t l = name.size();
    const auto lower = [&](size_t i) { return static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))); };
    if (l <= 4)
        return false;
    const bool three = name[l - 4] == '.';
    return (three && lower(l - 3) == 's' && lower(l - 2) == 'm' && lower(l - 1) == 's') ||
           (three && lower(l - 3) == 'z' && lower(l - 2) == 'i' && lower(l - 1) == 'p') ||
           (name[l - 3] == '.' && lower(l - 2) == 'g' && lower(l - 1) == 'g');
}

// The same folder through a path of PATH_MAX - 2 bytes, "./" steps added:
// the system still opens it, but not it followed by any name of two bytes
// or more.
std::string padded(const std::string &folder)
{
    constexpr size_t kLength = PATH_MAX - 2;
    std::string longer = folder;
    while (longer.size() + 2 <= kLength)
        longer += "./";
    if (longer.size() < kLength)
        longer += "/";
    return longer;
}

// Scans `folder` (ending in "/"), which holds `made` and "." and "..", and
// checks the trace and the tables against the rules restated here; `real`
// is a short path to the same folder, for the entries' kinds.
void check_scan(const std::string &folder, const std::string &real, const std::set<std::string> &made)
{
    if (!set_path(folder))
        return;
    const std::string trace = capture([] { get_file_list(); }).out;

    std::set<std::string> expected_names = made;
    expected_names.insert(".");
    expected_names.insert("..");
    std::vector<std::string> listed;
    for (int32_t i = 0; i < cnamelist; i++)
        listed.emplace_back(namelist[i]->d_name);
    if (std::set<std::string>(listed.begin(), listed.end()) != expected_names ||
        listed.size() != expected_names.size())
        fail("the listing is not what the folder holds");
    for (size_t i = 1; i < listed.size(); i++)
        if (strcmp(listed[i - 1].c_str(), listed[i].c_str()) >= 0)
            fail("the listing is not in byte order");

    std::string expected = "0\n1\n2\n3\n";
    std::vector<int32_t> dirs;
    std::vector<int32_t> roms;
    for (int32_t i = 0; i < cnamelist; i++) {
        const std::string &name = listed[static_cast<size_t>(i)];
        const int32_t k = 4 + 5 * i;
        const std::string full = folder + name;
        expected += std::to_string(k) + "\n" + std::to_string(k + 1) + " " + std::to_string(name.size()) + "\n" +
                    std::to_string(k + 2) + " " + folder + "\n" + "k:" + std::to_string(k + 3) + " ir:" +
                    std::to_string(i) + " :tempe:" + full + " n[ir]:" + name + "\n" + std::to_string(k + 4) +
                    " aa\n";
        struct stat status {};
        if (rom_rule(name))
            roms.push_back(i);
        if (stat((real + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            dirs.push_back(i);
    }
    // "." first, whatever sorts ahead of it; the rest keep listing order.
    std::stable_partition(dirs.begin(), dirs.end(),
                          [&](int32_t i) { return listed[static_cast<size_t>(i)] == "."; });
    std::vector<int32_t> combined = dirs;
    combined.insert(combined.end(), roms.begin(), roms.end());
    for (size_t p = 0; p < combined.size(); p++) {
        const std::string index = std::to_string(combined[p]);
        expected += std::to_string(p) + " " + index + " " + index + " " + listed[static_cast<size_t>(combined[p])] + "\n";
    }
    if (trace != expected)
        fail("the trace is not the numbered steps of this listing");

    if (cfdir != static_cast<int32_t>(fdir.size()) || cfsms != static_cast<int32_t>(fsms.size()) ||
        cfdir + cfsms != static_cast<int32_t>(filelist.size()))
        fail("a count is not its table's size");
    if (cfdir != static_cast<int32_t>(dirs.size()) || cfsms != static_cast<int32_t>(roms.size()))
        fail("the counts are not the folders and ROM names listed");
    for (int32_t e = 0; e < cfdir + cfsms; e++) {
        if (filelist[e] < 0 || filelist[e] >= cnamelist)
            fail("an index outside the listing");
        if (filelist[e] != combined[static_cast<size_t>(e)])
            fail("the combined list is not \".\", the other folders, then ROMs, each in listing order");
        if (e > 1 && e != cfdir && filelist[e] <= filelist[e - 1])
            fail("a part of the combined list is out of listing order");
    }
    if (strcmp(namelist[filelist[0]]->d_name, ".") != 0)
        fail("\".\" is not the entry the screen never shows");
    if (last_position() != cfdir + cfsms - 2)
        fail("the positions shown are not the combined list but \".\"");
    for (int32_t p = 0; p <= last_position(); p++) {
        const int32_t index = combined[static_cast<size_t>(p) + 1];
        if (strcmp(name_at(p), listed[static_cast<size_t>(index)].c_str()) != 0)
            fail("a position does not show the entry after it in the combined list");
        if (folder_at(p) != (p + 1 < cfdir))
            fail("a position's kind is not its entry's");
    }
    int dots = 0;
    for (int32_t j = 0; j < cfdir; j++)
        dots += strcmp(namelist[filelist[j]]->d_name, ".") == 0 || strcmp(namelist[filelist[j]]->d_name, "..") == 0;
    if (dots != 2)
        fail("\".\" and \"..\" are not both among the folders");
    // A folder named like a ROM appears twice: once in each part.
    for (int32_t j = 0; j < cfdir; j++)
        if (rom_rule(namelist[filelist[j]]->d_name)) {
            bool again = false;
            for (int32_t m = cfdir; m < cfdir + cfsms; m++)
                again = again || filelist[m] == filelist[j];
            if (!again)
                fail("a folder named like a ROM is listed only once");
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    setenv("TMPDIR", shm, 1);
    base = make_temp_folder("fuzz");
    atexit([] { remove_tree(base); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    const uint8_t flags = in.byte();
    const std::string top = base + "/in";
    if (mkdir(top.c_str(), 0755) != 0)
        fail("cannot make the input's folder");
    Tree tree;
    size_t deepest = 0;
    build(in, top, tree, deepest);
    // The path as navigation makes it: sometimes with "./" steps in it.
    const std::string start = (flags & 1) != 0 ? top + "/./" : top + "/";
    check_scan((flags & 4) != 0 ? padded(start) : start, top + "/", tree.names[0]);
    if ((flags & 2) != 0 && deepest != 0)
        check_scan(start + tree.folders[deepest], top + "/" + tree.folders[deepest], tree.names[deepest]);
    remove_tree(top);
    return 0;
}
