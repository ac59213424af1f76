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
#include <new>
#include <vector>

namespace {

// Where the trace's names and paths are escaped on a terminal.
Escaped shown_path;
Escaped shown_name;

// A name or path as the trace shows it: raw, or escaped on a terminal.
const char *traced(const char *text, Escaped &scratch)
{
    return stdout_terminal ? printable(text, true, scratch) : text;
}

// The trace is formatted here by hand and handed to stdout in pieces, so
// stdio still decides when it is written (line by line on a terminal, in
// blocks otherwise) and orders it with every other message; printf's
// formatting cost three times the scan's own work.
constexpr size_t kTraceBytes = 4096;
std::array<char, kTraceBytes> trace;
size_t trace_used = 0;

void flush_trace()
{
    if (trace_used != 0)
        fwrite(trace.data(), 1, trace_used, stdout);
    trace_used = 0;
}

void put_bytes(const char *text, size_t length)
{
    if (length > trace.size() - trace_used) {
        flush_trace();
        if (length > trace.size()) {
            fwrite(text, 1, length, stdout);
            return;
        }
    }
    memcpy(trace.data() + trace_used, text, length);
    trace_used += length;
}

void put_text(const char *text)
{
    put_bytes(text, strlen(text));
}

// Every number of the trace is a count or a position: never negative.
constexpr size_t kDigits = 10;
constexpr uint32_t kBase = 10;

void put_number(uint32_t value)
{
    std::array<char, kDigits> digits;
    size_t first = digits.size();
    do {
        digits[--first] = static_cast<char>('0' + value % kBase);
        value /= kBase;
    } while (value != 0);
    put_bytes(digits.data() + first, digits.size() - first);
}

// On a terminal each line reaches stdio as it ends, as a printf per line
// would hand it over.
void end_line()
{
    put_bytes("\n", 1);
    if (stdout_terminal)
        flush_trace();
}

void put_step(uint32_t step)
{
    put_number(step);
    end_line();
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
bool is_directory(uint32_t k, uint32_t i, const char *name, size_t length)
{
    const bool fits = path_length + length < tempe.size();
    if (fits)
        memcpy(tempe.data() + path_length, name, length + 1);
    else
        tempe[path_length] = '\0';
    put_number(k + 2);
    put_bytes(" ", 1);
    if (stdout_terminal)
        put_text(traced(path.data(), shown_path));
    else
        put_bytes(path.data(), path_length);
    end_line();
    put_bytes("k:", 2);
    put_number(k + 3);
    put_bytes(" ir:", 4);
    put_number(i);
    put_bytes(" :tempe:", 8);
    if (stdout_terminal)
        put_text(traced(tempe.data(), shown_path));
    else
        put_bytes(tempe.data(), fits ? path_length + length : path_length);
    put_bytes(" n[ir]:", 7);
    if (stdout_terminal)
        put_text(traced(name, shown_name));
    else
        put_bytes(name, length);
    end_line();
    const bool directory =
        scanned_folder >= 0 && fstatat(scanned_folder, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
    put_number(k + 4);
    put_bytes(" aa", 3);
    end_line();
    return directory;
}

// The tables of a scan under way: they take the state's place only once
// all of them could be had, so that running out of memory changes nothing.
// Each holds at most one entry per listed entry; the combined list, one per
// entry of the two others.
struct Tables {
    std::vector<int32_t> dirs;
    std::vector<int32_t> roms;
    std::vector<int32_t> combined;
};

bool make_room(std::vector<int32_t> &table, size_t entries)
{
    try {
        table.reserve(entries);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void classify(struct dirent **listing, int32_t i, Tables &tables)
{
    const char *name = listing[i]->d_name;
    const auto index = static_cast<uint32_t>(i);
    const uint32_t k = 4 + (5 * index);
    const size_t length = strlen(name);
    put_step(k);
    put_number(k + 1);
    put_bytes(" ", 1);
    put_number(static_cast<uint32_t>(length));
    end_line();
    if (rom_name(name, length))
        tables.roms.push_back(i);
    if (is_directory(k, index, name, length))
        tables.dirs.push_back(i);
}

// Classifies every entry of the new listing against the folder it came
// from. A folder that cannot be opened again (gone since, or out of
// descriptors) makes every status query fail: no entry is a directory.
void classify_listing(struct dirent **listing, int32_t count, Tables &tables)
{
    path_length = strnlen(path.data(), path.size() - 1);
    memcpy(tempe.data(), path.data(), path_length + 1);
    scanned_folder = open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int32_t i = 0; i < count; i++)
        classify(listing, i, tables);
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

void put_entry(int32_t index)
{
    const auto e = static_cast<uint32_t>(filelist.size());
    filelist.push_back(index);
    const auto shown_index = static_cast<uint32_t>(index);
    put_number(e);
    put_bytes(" ", 1);
    put_number(shown_index);
    put_bytes(" ", 1);
    put_number(shown_index);
    put_bytes(" ", 1);
    put_text(traced(namelist[index]->d_name, shown_name));
    end_line();
}

// "." comes first, so that the entry the screen never shows is always "."
// even where a name sorts ahead of it ("(Homebrew)", "!New"); the other
// directories and then the ROMs follow in listing order. filelist has room
// for all of them already.
void combine()
{
    const int32_t dot = dot_directory();
    if (dot >= 0)
        put_entry(fdir[dot]);
    for (int32_t j = 0; j < cfdir; j++)
        if (j != dot)
            put_entry(fdir[j]);
    for (int32_t m = 0; m < cfsms; m++)
        put_entry(fsms[m]);
}

void release(struct dirent **listing, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        free(listing[i]);
    free(static_cast<void *>(listing));
}

// The new listing and its tables become the state's; the previous ones go.
void take(struct dirent **listing, int32_t count, Tables &tables)
{
    release_listing();
    namelist = listing;
    cnamelist = count;
    fdir.swap(tables.dirs);
    fsms.swap(tables.roms);
    filelist.swap(tables.combined);
    cfdir = static_cast<int32_t>(fdir.size());
    cfsms = static_cast<int32_t>(fsms.size());
}

}  // namespace

void release_listing()
{
    release(namelist, cnamelist);
    namelist = nullptr;
    cnamelist = 0;
}

bool is_rom_name(const char *name)
{
    return rom_name(name, strlen(name));
}

bool rescan()
{
    put_step(0);
    put_step(1);
    struct dirent **listing = nullptr;
    const int count = scandir(path.data(), &listing, nullptr, alphasort);
    // The trace may touch errno before perror reads it.
    const int scan_error = errno;
    put_step(2);
    if (count < 0) {
        flush_trace();
        cfsms = 0;
        cfdir = 0;
        errno = scan_error;
        perror("scandir");
        return true;
    }
    const auto entries = static_cast<size_t>(count);
    Tables tables;
    if (!make_room(tables.dirs, entries) || !make_room(tables.roms, entries)) {
        flush_trace();
        release(listing, count);
        return false;
    }
    put_step(3);
    classify_listing(listing, count, tables);
    if (!make_room(tables.combined, tables.dirs.size() + tables.roms.size())) {
        flush_trace();
        release(listing, count);
        return false;
    }
    take(listing, count, tables);
    combine();
    flush_trace();
    return true;
}

int get_file_list()
{
    if (!rescan()) {
        cfsms = 0;
        cfdir = 0;
        errno = ENOMEM;
        perror("scandir");
    }
    return 0;
}
