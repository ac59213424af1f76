// The picker only reads the card: after browsing, paging, reloading and a
// launch, every file, folder and link of its working folder is as it was.
#include "app/app.h"
#include "app/state.h"
#include "support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Everything a reader could tell apart about one entry, but its access time.
std::string describe(const std::string &name, const struct stat &status)
{
    std::string kind = "other";
    std::string bytes;
    if (S_ISREG(status.st_mode)) {
        kind = "file";
        bytes = read_file(name);
    } else if (S_ISDIR(status.st_mode)) {
        kind = "dir";
    } else if (S_ISLNK(status.st_mode)) {
        kind = "link";
        std::vector<char> target(static_cast<size_t>(status.st_size) + 1);
        const ssize_t got = readlink(name.c_str(), target.data(), target.size());
        bytes.assign(target.data(), got < 0 ? 0 : static_cast<size_t>(got));
    } else if (S_ISFIFO(status.st_mode)) {
        kind = "fifo";  // never opened: that would block
    }
    char numbers[160];
    snprintf(numbers, sizeof numbers, " mode %o size %lld links %lu owner %u:%u mtime %lld.%09ld ctime %lld.%09ld ",
             static_cast<unsigned>(status.st_mode), static_cast<long long>(status.st_size),
             static_cast<unsigned long>(status.st_nlink), status.st_uid, status.st_gid,
             static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
             static_cast<long long>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec);
    return kind + numbers + bytes;
}

// Relative path -> description, for every entry below `folder`, links not
// followed.
void snapshot_into(const std::string &folder, std::map<std::string, std::string> &into)
{
    DIR *dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(folder + "/" + name);
    }
    closedir(dir);
    for (const std::string &name : names) {
        struct stat status {};
        ASSERT_EQ(lstat(name.c_str(), &status), 0) << name;
        into[name] = describe(name, status);
        if (S_ISDIR(status.st_mode))
            snapshot_into(name, into);
    }
}

std::map<std::string, std::string> snapshot()
{
    std::map<std::string, std::string> entries;
    struct stat status {};
    EXPECT_EQ(lstat(".", &status), 0);
    entries["."] = describe(".", status);
    snapshot_into(".", entries);
    return entries;
}

class UnchangedTest : public PickerTest {
protected:
    // One frame of the real loop (input, background, list, present) on
    // this key.
    void frame_on(SDLKey key)
    {
        ASSERT_TRUE(push_key(key));
        said = capture([] {
            frame();
            end_as_main_does();
        });
    }

    // Moves the highlight onto the first entry called `name` (a folder named
    // like a ROM is listed twice, first as the folder) with Up and Down.
    void highlight(const std::string &name)
    {
        const std::vector<std::string> names = shown();
        int32_t target = -1;
        for (size_t p = names.size(); p-- > 0;)
            if (names[p] == name)
                target = static_cast<int32_t>(p);
        ASSERT_NE(target, -1) << name << " is not shown in " << path.data();
        while (seleccionado < target)
            frame_on(SDLK_DOWN);
        while (seleccionado > target)
            frame_on(SDLK_UP);
    }

    void open(const std::string &name)
    {
        highlight(name);
        frame_on(SDLK_RETURN);
        EXPECT_EQ(said.err, "") << name;
    }
};

TEST_F(UnchangedTest, BrowsingAndLaunchingLeaveTheTreeAsItWas)
{
    // The stand-in emulator keeps its record outside the tree.
    use_standin();
    make_dir("Games");
    for (int i = 0; i < 6; i++)
        make_file("Games/racer" + std::to_string(i) + ".sms", std::string(1000 + i, static_cast<char>('a' + i)));
    ASSERT_TRUE(write_file("Games/read-only.gg", "\x01\x02\x03\xff", 0444));
    ASSERT_TRUE(write_file("Games/script.zip", "#!/bin/sh\necho not a zip\n", 0755));
    make_dir("Games/More");
    make_file("Games/More/last.gg", "cartridge bytes");
    make_dir("Locked.zip");
    ASSERT_EQ(chmod("Locked.zip", 0700), 0);
    make_file("Locked.zip/inside.sms", "inside");
    make_dir("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    make_link("Games", "link");
    make_link("nowhere", "dead.gg");
    ASSERT_EQ(mkfifo("pipe.sms", 0600), 0);
    make_file("quote\"d $name.sms", "q");

    const std::map<std::string, std::string> before = snapshot();
    ASSERT_EQ(snapshot(), before) << "two snapshots of an untouched tree differ";
    ASSERT_GE(before.size(), 25U);

    scan("./");
    open("Games");
    highlight("racer5.sms");  // onto the second page
    EXPECT_EQ(offset, kRows);
    frame_on(SDLK_F5);
    open("..");
    open("Locked.zip");
    open("..");
    open("link");
    open("More");
    highlight("last.gg");
    frame_on(SDLK_RETURN);
    EXPECT_EQ(salir, 1);
    EXPECT_EQ(exit_status, 0);

    EXPECT_EQ(recorded("arg"), "./Games/../Locked.zip/../link/More/last.gg");
    EXPECT_EQ(recorded("argc"), "1");
    EXPECT_EQ(snapshot(), before);

    // The comparison sees a change as small as one mode bit.
    ASSERT_EQ(chmod("Games/More/last.gg", 0645), 0);
    EXPECT_NE(snapshot(), before);
}

}  // namespace
