// Shared fixture for the in-process suites: a fresh folder to browse, the
// picker's images in it, and the shared state reset before each test.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// What a piece of code wrote to standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};
Output capture(const std::function<void()> &work);

// Reads what is left on a descriptor (a pipe, a file) up to end of file.
std::string read_all(int fd);

// Makes path name `folder`, which must end in "/" and fit with its terminator.
void set_path(const std::string &folder);

// Reads a whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string &name);
// Removes a file or a whole folder, links not followed.
void remove_tree(const std::string &name);
void write_file(const std::string &name, const std::string &bytes, mode_t mode = 0644);

// Puts every shared variable back to what the program starts with.
void reset_state();

class PickerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Paths are relative to the test's folder, which is the working folder.
    void make_file(const std::string &name, const std::string &bytes = "");
    void make_dir(const std::string &name);
    void make_link(const std::string &target, const std::string &name);
    // A folder holding files with these names, each empty.
    void make_roms(const std::string &folder, int count);

    // Scans `folder` (ending in "/") as the picker would; returns the trace.
    std::string scan(const std::string &folder = "./");
    // The names at display positions 0 to n - 2.
    std::vector<std::string> shown() const;

    void press(SDLKey key);
    void push_button(int button);
    // Queues an event and runs one input step; what that step printed is
    // kept in `said`.
    void handle(const SDL_Event &event);
    Output said;

    // Draws one frame's picture without taking input.
    void draw();
    // RGB of screen pixel (x, y).
    SDL_Color pixel(int x, int y) const;

    std::string root;

private:
    std::string previous_cwd;
};
