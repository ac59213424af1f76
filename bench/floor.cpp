#include "floor.h"

#include "screen/draw.h"
#include "screen/list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool rom_name(const char *name, size_t length)
{
    if (length <= 4)
        return false;
    const auto *tail = reinterpret_cast<const unsigned char *>(name + length - 4);
    if (tail[1] == '.')
        return (tail[2] | 0x20) == 'g' && (tail[3] | 0x20) == 'g';
    return tail[0] == '.' && (((tail[1] | 0x20) == 's' && (tail[2] | 0x20) == 'm' && (tail[3] | 0x20) == 's') ||
                              ((tail[1] | 0x20) == 'z' && (tail[2] | 0x20) == 'i' && (tail[3] | 0x20) == 'p'));
}

}  // namespace

namespace {

void floor_caught(int sig)
{
    (void)sig;
}

}  // namespace

void floor_settle()
{
    for (int fd = 0; fd <= 2; fd++)
        fcntl(fd, F_GETFD);
    isatty(1);
    isatty(2);
    for (int fd = 0; fd <= 2; fd++)
        fcntl(fd, F_GETFL);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction was {};
        sigaction(sig, nullptr, &was);
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction caught {};
    caught.sa_handler = floor_caught;
    sigemptyset(&caught.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &caught, nullptr);
}

void floor_release(FloorListing &listing)
{
    for (int i = 0; i < listing.count; i++)
        free(listing.entries[i]);
    free(listing.entries);
    listing.entries = nullptr;
    listing.count = 0;
}

namespace {

// The trace as the picker makes it: numbers written in place, short pieces
// copied in line, bytes handed to stdout with fwrite every 2 KB or so
// (every line on a terminal, which the benchmarks never are).
char trace_bytes[4096];
size_t trace_used = 0;

void trace_flush()
{
    fwrite(trace_bytes, 1, trace_used, stdout);
    trace_used = 0;
}

void trace_put(const char *text, size_t length)
{
    if (length > sizeof trace_bytes - trace_used) {
        trace_flush();
        if (length > sizeof trace_bytes) {
            fwrite(text, 1, length, stdout);
            return;
        }
    }
    // Short pieces in line, as the picker copies them.
    if (length > 16) {
        memcpy(trace_bytes + trace_used, text, length);
    } else {
        for (size_t k = 0; k < length; k++)
            trace_bytes[trace_used + k] = text[k];
    }
    trace_used += length;
}

void trace_number(unsigned value)
{
    if (sizeof trace_bytes - trace_used < 10)
        trace_flush();
    size_t digits = 1;
    for (unsigned rest = value; rest >= 10; rest /= 10)
        digits++;
    trace_used += digits;
    char *digit = trace_bytes + trace_used;
    do {
        *--digit = static_cast<char>('0' + (value % 10));
        value /= 10;
    } while (value != 0);
}

// Lines are handed on once 2 KB have gathered, as the picker hands them.
void trace_line_end()
{
    trace_put("\n", 1);
    if (trace_used >= 2048)
        trace_flush();
}

void trace_line(unsigned number)
{
    trace_number(number);
    trace_line_end();
}

void trace_entry_line(unsigned e, unsigned index, const char *name)
{
    trace_number(e);
    trace_put(" ", 1);
    trace_number(index);
    trace_put(" ", 1);
    trace_number(index);
    trace_put(" ", 1);
    trace_put(name, strlen(name));
    trace_line_end();
}

}  // namespace

void floor_scan(const char *folder, FloorListing &listing)
{
    trace_line(0);
    trace_line(1);
    struct dirent **entries = nullptr;
    const int count = scandir(folder, &entries, nullptr, alphasort);
    trace_line(2);
    if (count < 0) {
        trace_flush();
        listing.dir_count = 0;
        listing.rom_count = 0;
        perror("scandir");
        return;
    }
    std::vector<int> dirs;
    std::vector<int> roms;
    dirs.reserve(static_cast<size_t>(count));
    roms.reserve(static_cast<size_t>(count));
    trace_line(3);

    const size_t folder_length = strlen(folder);
    char full[kPathBytes];
    memcpy(full, folder, folder_length + 1);
    const int opened = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < count; i++) {
        const char *name = entries[i]->d_name;
        const auto k = static_cast<unsigned>(4 + 5 * i);
        const size_t length = strlen(name);
        trace_line(k);
        trace_number(k + 1);
        trace_put(" ", 1);
        trace_line(static_cast<unsigned>(length));
        if (rom_name(name, length))
            roms.push_back(i);
        trace_number(k + 2);
        trace_put(" ", 1);
        trace_put(folder, folder_length);
        trace_line_end();
        memcpy(full + folder_length, name, length + 1);
        trace_put("k:", 2);
        trace_number(k + 3);
        trace_put(" ir:", 4);
        trace_number(static_cast<unsigned>(i));
        trace_put(" :tempe:", 8);
        trace_put(full, folder_length + length);
        trace_put(" n[ir]:", 7);
        trace_put(name, length);
        trace_line_end();
        struct stat status;
        const bool directory = fstatat(opened, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
        trace_number(k + 4);
        trace_put(" aa", 3);
        trace_line_end();
        if (directory)
            dirs.push_back(i);
    }
    if (opened >= 0)
        close(opened);
    std::vector<int> combined;
    combined.reserve(dirs.size() + roms.size());
    floor_release(listing);
    listing.entries = entries;
    listing.count = count;
    listing.dirs.swap(dirs);
    listing.roms.swap(roms);
    listing.combined.swap(combined);
    listing.dir_count = static_cast<int>(listing.dirs.size());
    listing.rom_count = static_cast<int>(listing.roms.size());

    // "." leads the folders, as the picker puts it.
    for (int j = 0; j < listing.dir_count; j++) {
        const auto first = listing.dirs.begin();
        if (strcmp(entries[listing.dirs[static_cast<size_t>(j)]]->d_name, ".") == 0) {
            std::rotate(first, first + j, first + j + 1);
            break;
        }
    }
    for (const int index : listing.dirs)
        listing.combined.push_back(index);
    for (const int index : listing.roms)
        listing.combined.push_back(index);
    for (size_t e = 0; e < listing.combined.size(); e++) {
        const int index = listing.combined[e];
        trace_entry_line(static_cast<unsigned>(e), static_cast<unsigned>(index), entries[index]->d_name);
    }
    trace_flush();
}

FloorRows floor_rows(const FloorListing &listing, SDL_Surface *folder_icon, SDL_Surface *rom_icon)
{
    FloorRows rows;
    const int n = listing.dir_count + listing.rom_count;
    for (int row = 0; row < kRows && row + 1 < n; row++) {
        const int e = row + 1;
        const char *name = listing.entries[listing.combined[static_cast<size_t>(e)]]->d_name;
        const auto shown = static_cast<size_t>(visible_characters(kTextX));
        const size_t length = strnlen(name, shown);
        memcpy(rows.name[row], name, length);
        rows.name[row][length] = '\0';
        rows.icon[row] = e < listing.dir_count ? folder_icon : rom_icon;
        const Uint8 level = row == 0 ? 0 : 255;
        rows.colour[row] = SDL_Color{level, level, level, 0};
        rows.count = row + 1;
    }
    return rows;
}

void floor_frame(SDL_Surface *display, SDL_Surface *background, TTF_Font *face,
                 const FloorRows &rows)
{
    floor_frame_in_parts(display, background, face, rows, [](FramePart) {});
}
