#include "browse/scanner.h"

#include "app/state.h"
#include "app/surroundings.h"

#include <dirent.h>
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

// A name or path as the trace shows it, and its length: raw, or escaped on
// a terminal. Escaping goes byte by byte, so path and a name escaped apart
// make the same bytes as tempe escaped whole.
struct Shown {
    const char *text;
    size_t length;
};

Shown traced(const char *text, size_t length, Escaped &scratch)
{
    if (!stdout_terminal)
        return {text, length};
    const char *escaped = printable(text, true, scratch);
    return {escaped, strlen(escaped)};
}

// The trace is formatted here by hand, since printf's formatting cost three
// times the scan's own work, and handed to stdout in pieces smaller than
// stdio's buffer, so that stdio still decides when it is written (line by
// line on a terminal, in its blocks otherwise, and all of it before every
// message and image load: flush_trace) and orders it with every other
// message. The buffer holds any one entry's lines whole: two paths,
// each escaped at most to an Escaped's size, two names of at most NAME_MAX
// bytes, four bytes each when escaped, four numbers and the words between.
constexpr size_t kNumberBytes = 10;  // the longest number, 2^32 - 1
constexpr size_t kWordBytes = 32;    // the words, spaces and line ends of the last three lines
constexpr size_t kTraceBytes =
    (2 * static_cast<size_t>(kEscapedBytes)) + (8 * static_cast<size_t>(NAME_MAX)) + (4 * kNumberBytes) + kWordBytes;
constexpr size_t kPassBytes = 2048;
std::array<char, kTraceBytes> trace;
char *trace_end = trace.data();

void pass_to_stdout()
{
    const auto used = static_cast<size_t>(trace_end - trace.data());
    if (used != 0)
        fwrite(trace.data(), 1, used, stdout);
    trace_end = trace.data();
}

// Makes room for `length` more bytes, never more than the buffer holds.
void make_room(size_t length)
{
    if (static_cast<size_t>(trace.data() + trace.size() - trace_end) < length)
        pass_to_stdout();
}

// What has been put is handed on once there is enough of it, and on a
// terminal at the end of every line, as a printf per line handed it over.
void line_done()
{
    if (stdout_terminal || static_cast<size_t>(trace_end - trace.data()) >= kPassBytes)
        pass_to_stdout();
}

// The put functions write into room already made. Short pieces are copied
// in line, since a call to memcpy costs more than their few bytes.
constexpr size_t kShortPiece = 16;

void put(const char *text, size_t length)
{
    if (length > kShortPiece) {
        memcpy(trace_end, text, length);
        trace_end += length;
        return;
    }
    for (size_t k = 0; k < length; k++)
        trace_end[k] = text[k];
    trace_end += length;
}

template <size_t N>
void put(const char (&word)[N])
{
    put(static_cast<const char *>(word), N - 1);
}

void put(const Shown &shown)
{
    put(shown.text, shown.length);
}

void put(char c)
{
    *trace_end++ = c;
}

// Every number of the trace is a count or a position: never negative. Its
// digits are written from the last one back, in place.
constexpr uint32_t kBase = 10;

void put(uint32_t value)
{
    size_t digits = 1;
    for (uint32_t rest = value; rest >= kBase; rest /= kBase)
        digits++;
    for (size_t place = digits; place-- > 0; value /= kBase)
        trace_end[place] = static_cast<char>('0' + (value % kBase));
    trace_end += digits;
}

void put_step(uint32_t step)
{
    make_room(kNumberBytes + 1);
    put(step);
    put('\n');
    line_done();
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

// The folder as the trace shows it, the same for every entry of a scan.
Shown shown_folder;

// A path to the entry through the scanned folder's descriptor, for a
// kernel without fstatat where path and name together are longer than the
// system opens: /proc/self/fd/<descriptor>/<name>, short whatever the path,
// and the working directory stays as it is. Without /proc the entry is no
// folder, as before (docs/handheld.md says what is known of /proc there).
constexpr size_t kDescriptorPathBytes = 32 + NAME_MAX;
std::array<char, kDescriptorPathBytes> by_descriptor;

const char *through_descriptor(const char *name)
{
    const int written = snprintf(by_descriptor.data(), by_descriptor.size(), "/proc/self/fd/%d/%s", scanned_folder, name);
    return written > 0 && static_cast<size_t>(written) < by_descriptor.size() ? by_descriptor.data() : nullptr;
}

// Asks the entry's status of the folder just read. A kernel without
// fstatat (ENOSYS) is asked by the joined path in tempe instead, and where
// that fails, through the folder's descriptor: the joined path counts the
// bytes and the links of the whole path (too long to open; a link loop met
// on the way to the folder), which fstatat, asked of the folder, does not.
bool status_known(const char *name, bool fits, size_t length)
{
    if (scanned_folder < 0)
        return false;
    if (status_at(scanned_folder, name, &status, 0) == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    if (fits && system_opens(path_length + length) && stat(tempe.data(), &status) == 0)
        return true;
    const char *other_way = through_descriptor(name);
    return other_way != nullptr && stat(other_way, &status) == 0;
}

// Whether the folder just read can be searched, asked once a scan by its
// own status: where it cannot (read but not searched, r--), no entry's
// status can be asked, so no entry is a directory whatever the listing
// calls it; nor could one be entered, as its path goes through the folder.
bool scanned_folder_searchable = false;

bool searchable()
{
    const bool fits = path_length + 1 < tempe.size();
    if (fits)
        memcpy(tempe.data() + path_length, ".", 2);
    const bool known = status_known(".", fits, 1);
    tempe[path_length] = '\0';
    return known;
}

// The entry's kind as the listing gives it, where it gives one: asking its
// status by name costs a search of the whole folder on a FAT card's vfat,
// which makes a scan grow with the square of the folder. Only an unknown
// kind and a link (whose target decides) are asked by name.
bool listed_directory(unsigned char kind, const char *name, bool fits, size_t length)
{
    if (kind == DT_UNKNOWN || kind == DT_LNK)
        return status_known(name, fits, length) && S_ISDIR(status.st_mode);
    return kind == DT_DIR && scanned_folder_searchable;
}

// The entry's five lines, and its kind. tempe holds path and the name; a
// full name that would not fit leaves tempe at path alone in the trace,
// which no name on Linux does. A status is asked of the folder just read,
// by the name alone, so an entry's kind does not depend on how long the
// path in front of it is. On a terminal each line is handed on as it ends.
bool is_directory(uint32_t k, uint32_t i, const struct dirent *entry, size_t length)
{
    const char *name = entry->d_name;
    const bool fits = path_length + length < tempe.size();
    if (fits)
        memcpy(tempe.data() + path_length, name, length + 1);
    else
        tempe[path_length] = '\0';
    const Shown shown = traced(name, length, shown_name);
    const size_t full_name = fits ? shown.length : 0;
    make_room((4 * kNumberBytes) + (2 * shown_folder.length) + full_name + shown.length + kWordBytes);
    put(k + 2);
    put(' ');
    put(shown_folder);
    put('\n');
    line_done();
    put("k:");
    put(k + 3);
    put(" ir:");
    put(i);
    put(" :tempe:");
    put(shown_folder);
    put(shown.text, full_name);
    put(" n[ir]:");
    put(shown);
    put('\n');
    line_done();
    const bool directory = listed_directory(entry->d_type, name, fits, length);
    put(k + 4);
    put(" aa\n");
    line_done();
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

bool reserve(std::vector<int32_t> &table, size_t entries)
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
    make_room((3 * kNumberBytes) + 3);
    put(k);
    put('\n');
    line_done();
    put(k + 1);
    put(' ');
    put(static_cast<uint32_t>(length));
    put('\n');
    line_done();
    if (rom_name(name, length))
        tables.roms.push_back(i);
    if (is_directory(k, index, listing[i], length))
        tables.dirs.push_back(i);
}

// Classifies every entry of the new listing against the folder it came
// from. A folder that cannot be opened again (gone since, or out of
// descriptors) makes every status query fail: no entry is a directory.
void classify_listing(struct dirent **listing, int32_t count, Tables &tables)
{
    path_length = strnlen(path.data(), path.size() - 1);
    memcpy(tempe.data(), path.data(), path_length + 1);
    shown_folder = traced(path.data(), path_length, shown_path);
    scanned_folder = open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    scanned_folder_searchable = searchable();
    // An ending signal stops the scan between two entries, so that the
    // trace ends with a whole line however large the folder is.
    for (int32_t i = 0; i < count && caught_signal == 0; i++)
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
    const char *name = namelist[index]->d_name;
    const Shown shown = traced(name, strlen(name), shown_name);
    const auto listed = static_cast<uint32_t>(index);
    make_room((3 * kNumberBytes) + shown.length + 4);
    put(e);
    put(' ');
    put(listed);
    put(' ');
    put(listed);
    put(' ');
    put(shown);
    put('\n');
    line_done();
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

// An ending signal stopped the scan: the picker is on its way out, with
// the list empty, as after a folder it could not read but with nothing to
// say.
void cut_short(struct dirent **listing, int32_t count)
{
    pass_to_stdout();
    release(listing, count);
    cfsms = 0;
    cfdir = 0;
}

}  // namespace

StatusAt status_at = fstatat;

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
    begin_listing();
    const int count = scandir(path.data(), &listing, nullptr, alphasort);
    // The trace may touch errno before perror reads it.
    const int scan_error = errno;
    end_listing();
    put_step(2);
    // scandir runs out of memory for the listing long before the tables
    // would: that is a want of memory like theirs, not a folder that cannot
    // be read, and it changes nothing either.
    if (count < 0 && scan_error == ENOMEM) {
        pass_to_stdout();
        return false;
    }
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
    if (!reserve(tables.dirs, entries) || !reserve(tables.roms, entries)) {
        pass_to_stdout();
        release(listing, count);
        return false;
    }
    put_step(3);
    classify_listing(listing, count, tables);
    if (caught_signal != 0) {
        cut_short(listing, count);
        return true;
    }
    if (!reserve(tables.combined, tables.dirs.size() + tables.roms.size())) {
        pass_to_stdout();
        release(listing, count);
        return false;
    }
    take(listing, count, tables);
    combine();
    pass_to_stdout();
    return true;
}

void flush_trace()
{
    pass_to_stdout();
    fflush(stdout);
}

int get_file_list()
{
    if (!rescan()) {
        flush_trace();
        cfsms = 0;
        cfdir = 0;
        errno = ENOMEM;
        perror("scandir");
    }
    return 0;
}
