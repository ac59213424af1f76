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

void floor_scan(const char *folder, FloorListing &listing)
{
    printf("%i\n", 0);
    listing.dir_count = 0;
    listing.rom_count = 0;
    printf("%i\n", 1);
    struct dirent **entries = nullptr;
    const int count = scandir(folder, &entries, nullptr, alphasort);
    printf("%i\n", 2);
    if (count < 0) {
        perror("scandir");
        return;
    }
    printf("%i\n", 3);
    floor_release(listing);
    listing.entries = entries;
    listing.count = count;

    const size_t folder_length = strlen(folder);
    char full[kPathBytes];
    memcpy(full, folder, folder_length + 1);
    const int opened = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < count; i++) {
        const char *name = entries[i]->d_name;
        const int k = 4 + 5 * i;
        const size_t length = strlen(name);
        printf("%i\n", k);
        printf("%i %i\n", k + 1, static_cast<int>(length));
        if (rom_name(name, length) && listing.rom_count < kMaxRoms)
            listing.roms[static_cast<size_t>(listing.rom_count++)] = i;
        printf("%i %s\n", k + 2, folder);
        memcpy(full + folder_length, name, length + 1);
        printf("k:%i ir:%i :tempe:%s n[ir]:%s\n", k + 3, i, full, name);
        struct stat status;
        const bool directory = fstatat(opened, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
        printf("%i aa\n", k + 4);
        if (directory && listing.dir_count < kMaxDirs)
            listing.dirs[static_cast<size_t>(listing.dir_count++)] = i;
    }
    if (opened >= 0)
        close(opened);

    // "." leads the folders, as the picker puts it.
    for (int j = 0; j < listing.dir_count; j++) {
        const auto first = listing.dirs.begin();
        if (strcmp(entries[listing.dirs[static_cast<size_t>(j)]]->d_name, ".") == 0) {
            std::rotate(first, first + j, first + j + 1);
            break;
        }
    }
    if (listing.dir_count > kMaxEntries)
        listing.dir_count = kMaxEntries;
    if (listing.rom_count > kMaxEntries - listing.dir_count)
        listing.rom_count = kMaxEntries - listing.dir_count;
    for (int j = 0; j < listing.dir_count; j++) {
        const int index = listing.dirs[static_cast<size_t>(j)];
        listing.combined[static_cast<size_t>(j)] = index;
        printf("%i %i %i %s\n", j, index, index, entries[index]->d_name);
    }
    for (int m = 0; m < listing.rom_count; m++) {
        const int index = listing.roms[static_cast<size_t>(m)];
        listing.combined[static_cast<size_t>(listing.dir_count + m)] = index;
        printf("%i %i %i %s\n", listing.dir_count + m, index, index, entries[index]->d_name);
    }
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
