#include "browse/scanner.h"

#include "app/state.h"
#include "app/surroundings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Tried in this order; one match suffices.
constexpr const char *kRomExtensions[] = {".sms", ".zip", ".gg"};

// The POSIX locale's lower-case mapping, on byte values so that the result
// does not depend on whether char is signed.
unsigned char fold(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

bool ends_with(const char *name, size_t length, const char *extension)
{
    const size_t tail = strlen(extension);
    const char *start = name + length - tail;
    for (size_t i = 0; i < tail; i++)
        if (fold(start[i]) != static_cast<unsigned char>(extension[i]))
            return false;
    return true;
}

// Where the trace's names and paths are escaped on a terminal.
Escaped shown_path;
Escaped shown_name;

// A name or path as the trace shows it: raw, or escaped on a terminal.
const char *traced(const char *text, Escaped &scratch)
{
    return printable(text, stdout_terminal, scratch);
}

// Fills tempe with path and the name, tracing both steps. An entry whose
// full name would not fit keeps tempe at path alone and counts as one whose
// status cannot be read: it could not be entered within path's capacity
// either, so nothing reachable is lost.
bool is_directory(int32_t k, int32_t i, const char *name)
{
    memcpy(tempe.data(), path.data(), strnlen(path.data(), path.size() - 1) + 1);
    printf("%i %s\n", k + 2, traced(tempe.data(), shown_path));
    const bool fits = append_text(tempe, name);
    printf("k:%i ir:%i :tempe:%s n[ir]:%s\n", k + 3, i, traced(tempe.data(), shown_path),
           traced(name, shown_name));
    struct stat status {};
    const bool directory = fits && stat(tempe.data(), &status) == 0 && S_ISDIR(status.st_mode);
    printf("%i aa\n", k + 4);
    return directory;
}

void classify(int32_t i)
{
    const char *name = namelist[i]->d_name;
    const int32_t k = 4 + (5 * i);
    printf("%i\n", k);
    printf("%i %i\n", k + 1, static_cast<int>(strlen(name)));
    if (is_rom_name(name) && cfsms < kMaxRoms)
        fsms[cfsms++] = i;
    if (is_directory(k, i, name) && cfdir < kMaxDirs)
        fdir[cfdir++] = i;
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
    const size_t length = strlen(name);
    if (length <= 4)
        return false;
    return std::any_of(std::begin(kRomExtensions), std::end(kRomExtensions),
                       [&](const char *extension) { return ends_with(name, length, extension); });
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
        for (int32_t i = 0; i < cnamelist; i++)
            classify(i);
    }
    combine();
    return 0;
}
