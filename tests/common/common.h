// What the in-process suites, the benchmarks and the fuzzers share: files
// and folders, the picker's path, queued events, a piece of code's output,
// and the stand-in emulator.
#pragma once

#include <SDL.h>
#include <sys/types.h>

#include <functional>
#include <string>

// The whole content of a file as bytes; empty when it cannot be read.
std::string read_file(const std::string &name);
// Writes a file with exactly these bytes and this mode; false on failure.
bool write_file(const std::string &name, const std::string &bytes, mode_t mode = 0644);
// What is left on a descriptor (a pipe, a file) up to end of file.
std::string read_all(int fd);
// Removes a file or a whole folder, links not followed.
void remove_tree(const std::string &name);
// A new empty folder under $TMPDIR (else /tmp), named after `tag`; ends the
// process when none can be made.
std::string make_temp_folder(const char *tag);
// Waits, up to a few seconds, for a file to appear; false if it never does.
bool wait_for_file(const std::string &name);

// Makes path name `folder`, which must end in "/"; false, and path left
// as it was, when it does not fit with its terminator.
bool set_path(const std::string &folder);

// Queues one key-down or pad button-down event, as SDL delivers them.
bool push_key(SDLKey key);
bool push_button(int button);

// A pad button's press (SDL_JOYBUTTONDOWN) or release (SDL_JOYBUTTONUP).
SDL_Event button_event(Uint8 type, int button);

// What a piece of code wrote to standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};
Output capture(const std::function<void()> &work);

// How a forked child ended (its wait status) and what it wrote on its
// standard output, a pipe to the parent.
struct ChildRun {
    int status = 0;
    std::string out;
};
// Waits up to ten seconds for a child to end and returns its wait status;
// one that is still there then is killed, and the result is -1.
int wait_bounded(pid_t child);

// Runs `work` in a forked child, with its standard output on that pipe, and
// waits for it. The child then ends with status 0, unless `work` ends it
// first; it never returns into the caller's code. What it writes must fit
// in the pipe, since it is read once the child has ended.
ChildRun in_child(const std::function<void()> &work);

// Puts the stand-in emulator into `folder` as ./vantelo, with this mode.
// It records what it was given into the folder named by VANTELO_RECORD
// (see tests/standin/vantelo), which record_standin_into sets.
bool install_standin(const std::string &folder, mode_t mode = 0755);
void record_standin_into(const std::string &folder);
