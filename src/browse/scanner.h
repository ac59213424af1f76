// Reading the folder named by path into the listing and the tables.
#pragma once

// Rescans path, rebuilding namelist, fdir, fsms and filelist, with a
// numbered trace of every step on standard output. Always returns 0.
int get_file_list();

// Frees namelist and leaves it empty.
void release_listing();

// True for names longer than four bytes ending in ".sms", ".zip" or ".gg",
// letters in either case.
bool is_rom_name(const char *name);
