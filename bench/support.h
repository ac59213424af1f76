// What every benchmark program shares besides tests/common: folders filled
// like a ROM card, the installed artwork, and standard output sent to a real
// file.
#pragma once

#include "common.h"

#include <SDL.h>

#include <string>
#include <vector>

// Creates `folder` holding `entries` entries besides "." and "..": in every
// ten, one subfolder, five ROM names (.sms, .gg, .zip, .SMS, .Gg) and four
// other files, with names as long as a ROM set's.
void fill_folder(const std::string &folder, int entries);

// Creates `folder` holding `entries` entries besides "." and "..", every
// name `name_bytes` long (at least 12): in every ten, one subfolder, seven
// ROM names (.sms, .gg, .zip and .SMS in turn) and two other files.
void fill_even_folder(const std::string &folder, int entries, int name_bytes);

// Creates `folder` holding 3 subfolders and 5 ROMs whose names are all
// `name_bytes` long (at least 8): a frame's fixture whose first page shows
// "..", the three folders.
void fill_frame_folder(const std::string &folder, int name_bytes);

// The screen surface's bytes as they are now, for comparing two drawings.
std::vector<Uint8> screen_bytes();

// Copies the five images and the font into `folder`, from the folder named
// by $CARTPICK_BENCH_ASSETS (an install prefix) when set, else from the
// source tree and the system font, which is what the install copies.
void install_assets(const std::string &folder);

// Points file descriptor 1, and so stdout, at a file for its lifetime.
class TraceFile {
public:
    explicit TraceFile(const std::string &name);
    ~TraceFile();
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // Empties the file, so that a long run does not fill the disk.
    void restart();

private:
    int saved_ = -1;
};

// Gives stdout the buffer that the program gets when its output is a file,
// whatever fd 1 is when the benchmark starts: call before any output.
void buffer_stdout_like_a_file(const std::string &folder);

// The fastest repetition: on a shared machine, the run least disturbed.
double fastest(const std::vector<double> &times);
