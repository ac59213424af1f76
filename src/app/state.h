// The picker's one set of process-wide state. Every module reads and writes
// these directly, on the single frame thread.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>
#include <dirent.h>
#include <pthread.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Capacities of the buffers below; nothing is written past them. The tables
// have none of their own: they are sized to each folder's listing.
constexpr int kPathBytes = 5000;    // bytes of path and tempe, terminator included
constexpr int kSystemPathBytes = PATH_MAX; // longest path the system opens, terminator included
constexpr int kImageCount = 5;      // images of the image table
constexpr int kRows = 4;            // rows shown on one page
constexpr int kStandardStreams = 3; // descriptors 0, 1 and 2

extern std::array<char, kPathBytes> path;             // folder shown, "./" plus entered names, ends in "/"
extern struct dirent **namelist;                      // listing of path from the last successful scan
extern int32_t cnamelist;                             // number of entries in namelist
extern std::vector<int32_t> fdir;                     // listing indices of the directories
extern int32_t cfdir;                                 // valid entries in fdir (and directories in filelist)
extern std::vector<int32_t> fsms;                     // listing indices of the ROM-named entries
extern int32_t cfsms;                                 // valid entries in fsms (and ROMs in filelist)
extern std::vector<int32_t> filelist;                 // combined list: "." if listed, other directories, ROMs
extern std::array<char, kPathBytes> tempe;            // scratch: path plus one entry's name
extern int32_t seleccionado;                          // display position of the highlighted entry
extern int32_t offset;                                // display position in the top row, a multiple of 4
extern int32_t salir;                                 // non-zero ends the frame loop after this frame
extern int32_t exit_status;                           // what main returns once the loop ends
extern std::string chosen;                            // the ROM path a launch starts once the screen is let go, or empty
extern volatile sig_atomic_t stage;                   // how far the picker is on its way out: a Stage
extern SDL_Surface *screen;                           // the 320x240 display surface
extern std::array<SDL_Surface *, kImageCount> imagen; // loaded images, image number N in slot N-1
extern TTF_Font *font;                                // the list font, or null when none could be opened
extern volatile sig_atomic_t caught_signal;           // a signal that asks the picker to end, or 0
extern sigset_t started_ignoring;                     // signals ignored when the process started
extern sigset_t started_blocking;                     // the signal mask the process started with
extern pthread_t frame_thread;                        // the thread of the frame loop, which ending signals reach
extern bool stdout_terminal;                          // standard output is a terminal
extern bool stderr_terminal;                          // standard error is a terminal
extern bool handheld_pad;                             // joystick 0 is the handheld's own pad, whose diagonals move too
extern uint32_t held_moves;                           // pad buttons held that move the cursor, bit N for button N

// What an ending signal does depends on how far the picker is on its way
// out. Running and Leaving: it is noted, and the picker ends by it once it
// has let go of the screen; Launching (from just before the emulator's fork
// until its exec is decided): the launch's wait decides; Gone (the exit
// handlers are through): it ends the process at once. Only surroundings
// changes it.
enum Stage : std::uint8_t {
    kRunning,   // browsing; exit handlers that run now were called by a library
    kLeaving,   // the picker itself is leaving: the loop is over or start-up failed
    kLaunching, // a child of the picker's shares the standard streams and may become the emulator
    kGone,      // the exit handlers have released everything
};

// Appends text to the zero-terminated buffer, or leaves it untouched and
// returns false when the result and its terminator would not fit.
bool append_text(std::array<char, kPathBytes> &buffer, const char *text);

// Whether the system opens a path of this many bytes (its terminator not
// counted): entering a folder and launching a ROM both stop short of it.
inline bool system_opens(std::size_t length)
{
    return length < static_cast<std::size_t>(kSystemPathBytes);
}

// Values of the combined list that several modules read the same way. The
// screen never shows "."; the scan puts it first in the combined list
// wherever the listing has it, so display position p shows entry p + 1
// there. Some file systems list no "." (a FAT card through FUSE, at its
// root): then nothing is hidden and position p shows entry p.
inline int32_t entry_count()
{
    return cfdir + cfsms;
}

// Entries at the front of the combined list that the screen never shows:
// 1 when it starts with ".", else 0.
inline int32_t hidden_count()
{
    if (entry_count() == 0)
        return 0;
    const char *first = namelist[filelist[0]]->d_name;
    return first[0] == '.' && first[1] == '\0' ? 1 : 0;
}

inline int32_t last_position()
{
    return entry_count() - 1 - hidden_count();
}

inline const char *name_at(int32_t position)
{
    return namelist[filelist[position + hidden_count()]]->d_name;
}

inline bool folder_at(int32_t position)
{
    return position < cfdir - hidden_count();
}
