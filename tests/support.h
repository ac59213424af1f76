// Shared fixture for the in-process suites: a fresh folder to browse, the
// picker's images in it, and the shared state reset before each test.
#pragma once

#include "common.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Puts every shared variable back to what the program starts with.
void reset_state();

// Opens the suite's SDL session on the dummy driver, as the picker's own
// start-up opens it, and the real font; false, having said why, when it
// cannot.
bool open_session();

// What main does once an input step has ended the loop: the hand-over, after
// which the suite's SDL session and font, let go by it, are opened again.
void end_as_main_does();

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

    // Puts the stand-in emulator in the folder, recording into `records`.
    void use_standin(mode_t mode = 0755);
    // What the stand-in recorded under this name (arg, argc, fds, signals),
    // once it is there; empty if it never comes.
    std::string recorded(const std::string &name) const;

    // Scans `folder` (ending in "/") as the picker would; returns the trace.
    std::string scan(const std::string &folder = "./");
    // The names at display positions 0 to n - 2.
    std::vector<std::string> shown() const;

    // Each queues an event and runs one input step, ending as main does
    // when that step ends the loop; what they printed is kept in `said`.
    void press(SDLKey key);
    void press_button(int button);
    void handle(const SDL_Event &event);
    Output said;

    // Draws one frame's picture without taking input.
    void draw();
    // RGB of screen pixel (x, y).
    SDL_Color pixel(int x, int y) const;

    std::string root;
    // A folder outside the tree, for what the stand-in records.
    std::string records;

private:
    std::string previous_cwd;
};
