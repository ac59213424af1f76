// Reading the folder named by path into the listing and the tables.
#pragma once

#include <sys/stat.h>

// Rescans path, rebuilding namelist, fdir, fsms and filelist, with a
// numbered trace of every step on standard output. Returns false, and
// leaves the listing and the tables as they were, when memory ran out for
// the listing (in scandir or its sort) or for the tables; a folder that
// cannot be read for any other reason still empties the list (the scandir
// line on standard error) and returns true.
bool rescan();

// rescan() where nothing earlier is on show (start-up): running out of
// memory is reported and shown as a failed read, the scandir line and an
// empty list. Always returns 0.
int get_file_list();

// Writes out the trace still held back, here and in stdout's buffer, so
// that a message on standard error, or a library's own warning, comes after
// whole trace lines and in the order things happened. Called before every
// message and every image load; standard output stays block-buffered
// between them.
void flush_trace();

// Frees namelist and leaves it empty.
void release_listing();

// True for names longer than four bytes ending in ".sms", ".zip" or ".gg",
// letters in either case.
bool is_rom_name(const char *name);

// How an entry's status is asked of the folder that lists it: fstatat,
// unless a test stands in a kernel without it (Linux before 2.6.16, among
// them the handheld's 2.4, which says ENOSYS).
using StatusAt = int (*)(int folder, const char *name, struct stat *status, int flags);
extern StatusAt status_at;
