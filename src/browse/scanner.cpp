#include "browse/scanner.h"

#include "app/state.h"
#include "app/surroundings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where the trace's names and paths are escaped on a terminal.
Escaped shown_path;
Escaped shown_name;

// A name or path as the trace shows it: raw, or escaped on a terminal.
const char *traced(const char *text, Escaped &scratch)
{
    return stdout_terminal ? printable(text, true, scratch) : text;
}

// The folder being scanned, open for the status queries, and the length of
// its path, measured once per scan: tempe keeps path as its start for the
// whole scan, and each entry's name is written after it.
int scanned_folder = -1;
size_t path_length = 0;

// The status record of the entry being classified. It serves only the
// directory test and the query fills it, so it is never cleared.
struct stat status;

// The letter case of ASCII letters differs in bit 0x20 alone, so a byte
// with that bit set equals a lower-case letter exactly when it is that
// letter in either case: the POSIX locale's folding, where the expected
// byte is a letter. The dots are compared as they are.
constexpr unsigned kCaseBit = 0x20;

bool is_letter(char c, char lower)
{
    return (static_cast<unsigned char>(c) | kCaseBit) == static_cast<unsigned char>(lower);
}

// ".sms", ".zip" or ".gg" at the end of a name of this many bytes.
bool rom_name(const char *name, size_t length)
{
    if (length <= 4)
        return false;
    const char *tail = name + length - 4;
    if (tail[1] == '.')
        return is_letter(tail[2], 'g') && is_letter(tail[3], 'g');
    if (tail[0] != '.')
        return false;
    return (is_letter(tail[1], 's') && is_letter(tail[2], 'm') && is_letter(tail[3], 's')) ||
           (is_letter(tail[1], 'z') && is_letter(tail[2], 'i') && is_letter(tail[3], 'p'));
}

// Traces path and then path plus the name in tempe. A full name that would
// not fit leaves tempe at path alone in the trace, which no name on Linux
// does. The status is asked of the folder just read, by the name alone, so
// an entry's kind does not depend on how long the path in front of it is.
bool is_directory(int32_t k, int32_t i, const char *name, size_t length)
{
    printf("%i %s\n", k + 2, traced(path.data(), shown_path));
    const bool fits = path_length + length < tempe.size();
    if (fits)
        memcpy(tempe.data() + path_length, name, length + 1);
    else
        tempe[path_length] = '\0';
    printf("k:%i ir:%i :tempe:%s n[ir]:%s\n", k + 3, i, traced(tempe.data(), shown_path),
           traced(name, shown_name));
    const bool directory =
        scanned_folder >= 0 && fstatat(scanned_folder, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
    printf("%i aa\n", k + 4);
    return directory;
}

void classify(int32_t i)
{
    const char *name = namelist[i]->d_name;
    const int32_t k = 4 + (5 * i);
    const size_t length = strlen(name);
    printf("%i\n", k);
    printf("%i %i\n", k + 1, static_cast<int>(length));
    if (rom_name(name, length) && cfsms < kMaxRoms)
        fsms[cfsms++] = i;
    if (is_directory(k, i, name, length) && cfdir < kMaxDirs)
        fdir[cfdir++] = i;
}

// Classifies every entry of the new listing against the folder it came
// from. A folder that cannot be opened again (gone since, or out of
// descriptors) makes every status query fail: no entry is a directory.
void classify_listing()
{
    path_length = strnlen(path.data(), path.size() - 1);
    memcpy(tempe.data(), path.data(), path_length + 1);
    scanned_folder = open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int32_t i = 0; i < cnamelist; i++)
        classify(i);
    if (scanned_folder >= 0)
        close(scanned_folder);
    scanned_folder = -1;
}

// Where "." stands among the directories, or -1.
int32_t dot_directory()
{
    for (int32_t j = 0; j < cfdir; j++)
        if (strcmp(namelist[fdir[j]]->d_name, ".") == 0)
            return j;
    return -1;
}

void put_entry(int32_t e, int32_t index)
{
    filelist[e] = index;
    printf("%i %i %i %s\n", e, index, index, traced(namelist[index]->d_name, shown_name));
}

// "." comes first, so that the entry the screen never shows is always "."
// even where a name sorts ahead of it ("(Homebrew)", "!New"); the other
// directories and then the ROMs follow in listing order. Whatever would pass
// the combined list's capacity is dropped from the end, and the counts
// shrink to match so that n never exceeds what filelist holds.
void combine()
{
    const int32_t dot = dot_directory();
    const int32_t dirs = cfdir < kMaxEntries ? cfdir : kMaxEntries;
    int32_t e = 0;
    if (dot >= 0)
        put_entry(e++, fdir[dot]);
    for (int32_t j = 0; j < cfdir && e < dirs; j++)
        if (j != dot)
            put_entry(e++, fdir[j]);
    cfdir = dirs;
    cfsms = std::min(cfsms, kMaxEntries - cfdir);
    for (int32_t m = 0; m < cfsms; m++)
        put_entry(e++, fsms[m]);
}

}  // namespace

void release_listing()
{
    for (int32_t i = 0; i < cnamelist; i++)
        free(namelist[i]);
    free(static_cast<void *>(namelist));
    namelist = nullptr;
    cnamelist = 0;
}

bool is_rom_name(const char *name)
{
    return rom_name(name, strlen(name));
}

int get_file_list()
{
    printf("%i\n", 0);
    cfsms = 0;
    cfdir = 0;
    printf("%i\n", 1);
    struct dirent **listing = nullptr;
    const int count = scandir(path.data(), &listing, nullptr, alphasort);
    // The trace line may touch errno before perror reads it.
    const int scan_error = errno;
    printf("%i\n", 2);
    if (count < 0) {
        errno = scan_error;
        perror("scandir");
    } else {
        printf("%i\n", 3);
        release_listing();
        namelist = listing;
        cnamelist = count;
        classify_listing();
    }
    combine();
    return 0;
}
