#include "support.h"

#include "app/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "bench: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

void touch(const std::string &name)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail(name);
    close(fd);
}

void copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out)
        fail("copy " + from + " to " + to);
}

const char *const kTitles[] = {"Cave Runner", "Star Pilot II", "Harbour Patrol",
                               "The Lost Lighthouse", "Rally Champion", "Moon Ninja",
                               "Puzzle Tower Deluxe", "Knights of Amber"};
const char *const kRegions[] = {"Europe", "USA", "Japan", "Brazil", "USA, Europe"};
const char *const kRomExtensions[] = {"sms", "gg", "zip", "SMS", "Gg"};
const char *const kOtherExtensions[] = {".sav", ".txt", ".png", ""};

}  // namespace

void fill_folder(const std::string &folder, int entries)
{
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        fail(folder);
    char name[128];
    for (int i = 0; i < entries; i++) {
        const char *title = kTitles[(i / 10) % 8];
        const int kind = i % 10;
        if (kind == 0)
            snprintf(name, sizeof name, "/%s Collection %04d", title, i);
        else if (kind <= 5)
            snprintf(name, sizeof name, "/%s %04d (%s).%s", title, i, kRegions[i % 5],
                     kRomExtensions[kind - 1]);
        else
            snprintf(name, sizeof name, "/%s %04d%s", title, i, kOtherExtensions[kind - 6]);
        const std::string entry = folder + name;
        if (kind == 0) {
            if (mkdir(entry.c_str(), 0755) != 0)
                fail(entry);
        } else {
            touch(entry);
        }
    }
}

void fill_even_folder(const std::string &folder, int entries, int name_bytes)
{
    constexpr int kShortest = 12;
    if (name_bytes < kShortest || name_bytes > 255)
        fail("names of 12 to 255 bytes");
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        fail(folder);
    const char *const extensions[] = {".sms", ".gg", ".zip", ".SMS"};
    for (int i = 0; i < entries; i++) {
        const int kind = i % 10;
        const char *tail = kind == 0 ? "" : kind <= 7 ? extensions[i % 4] : ".sav";
        // "000123 " padded with letters to the length, then the tail.
        std::string name = std::to_string(1000000 + i).substr(1) + " ";
        const size_t body = static_cast<size_t>(name_bytes) - strlen(tail);
        while (name.size() < body)
            name += static_cast<char>('a' + name.size() % 26);
        name += tail;
        const std::string entry = folder + "/" + name;
        if (kind == 0) {
            if (mkdir(entry.c_str(), 0755) != 0)
                fail(entry);
        } else {
            touch(entry);
        }
    }
}

void fill_frame_folder(const std::string &folder, int name_bytes)
{
    constexpr int kFolders = 3;
    constexpr int kRoms = 5;
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        fail(folder);
    for (int i = 0; i < kFolders + kRoms; i++) {
        const std::string tail = i < kFolders ? "" : std::string(".") + kRomExtensions[i - kFolders];
        std::string name = std::to_string(i) + " ";
        while (name.size() < static_cast<size_t>(name_bytes))
            name += std::string(kTitles[i]) + " (" + kRegions[i % 5] + ") ";
        name.resize(static_cast<size_t>(name_bytes) - tail.size());
        const std::string entry = folder + "/" + name + tail;
        if (i >= kFolders)
            touch(entry);
        else if (mkdir(entry.c_str(), 0755) != 0)
            fail(entry);
    }
}

void install_assets(const std::string &folder)
{
    static const char *const kImages[] = {"filer.png", "game.png", "zipped.png", "folder.png",
                                          "loading.png"};
    const char *prefix = getenv("CARTPICK_BENCH_ASSETS");
    const bool installed = prefix != nullptr && *prefix != '\0';
    for (const char *image : kImages)
        copy_file((installed ? std::string(prefix) : std::string(CARTPICK_ASSETS)) + "/" + image,
                  folder + "/" + image);
    copy_file(installed ? std::string(prefix) + "/VeraMoBd.ttf" : std::string(CARTPICK_FONT),
              folder + "/VeraMoBd.ttf");
}

TraceFile::TraceFile(const std::string &name)
{
    fflush(stdout);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail(name);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

TraceFile::~TraceFile()
{
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
}

void TraceFile::restart()
{
    fflush(stdout);
    if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0)
        fail("restart trace file");
}

void buffer_stdout_like_a_file(const std::string &folder)
{
    // glibc picks stdout's buffer size and mode from what fd 1 is at the
    // first output; the picker's trace normally goes to a file (or a pipe) and is
    // then fully buffered, never line by line as on a terminal.
    TraceFile file(folder + "/first-output.txt");
    setvbuf(stdout, nullptr, _IOFBF, 0);
}

double fastest(const std::vector<double> &times)
{
    return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}

std::vector<Uint8> screen_bytes()
{
    SDL_LockSurface(screen);
    const auto *pixels = static_cast<const Uint8 *>(screen->pixels);
    std::vector<Uint8> bytes(pixels, pixels + screen->pitch * screen->h);
    SDL_UnlockSurface(screen);
    return bytes;
}
