// The picker's one set of process-wide state. Every module reads and writes
// these directly, on the single frame thread.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>
#include <dirent.h>

#include <array>
#include <cstdint>

// Capacities of the tables and buffers below; nothing is written past them.
constexpr int kMaxDirs = 5000;      // entries of fdir
constexpr int kMaxRoms = 5000;      // entries of fsms
constexpr int kMaxEntries = 3000;   // entries of filelist (the combined list)
constexpr int kPathBytes = 5000;    // bytes of path and tempe, terminator included
constexpr int kImageCount = 5;      // images of the image table
constexpr int kRows = 4;            // rows shown on one page

extern std::array<char, kPathBytes> path;             // folder shown, "./" plus entered names, ends in "/"
extern struct dirent **namelist;                      // listing of path from the last successful scan
extern int32_t cnamelist;                             // number of entries in namelist
extern std::array<int32_t, kMaxDirs> fdir;            // listing indices of the directories
extern int32_t cfdir;                                 // valid entries in fdir (and directories in filelist)
extern std::array<int32_t, kMaxRoms> fsms;            // listing indices of the ROM-named entries
extern int32_t cfsms;                                 // valid entries in fsms (and ROMs in filelist)
extern std::array<int32_t, kMaxEntries> filelist;     // combined list: directories, then ROMs
extern std::array<char, kPathBytes> tempe;            // scratch: path plus one entry's name
extern int32_t seleccionado;                          // display position of the highlighted entry
extern int32_t offset;                                // display position in the top row, a multiple of 4
extern int32_t salir;                                 // non-zero ends the frame loop after this frame
extern int32_t exit_status;                           // what main returns once the loop ends
extern SDL_Surface *screen;                           // the 320x240 display surface
extern std::array<SDL_Surface *, kImageCount> imagen; // loaded images, image number N in slot N-1
extern TTF_Font *font;                                // the list font, or null when none could be opened

// Appends text to the zero-terminated buffer, or leaves it untouched and
// returns false when the result and its terminator would not fit.
bool append_text(std::array<char, kPathBytes> &buffer, const char *text);
