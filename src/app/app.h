// Start-up and the frame loop.
#pragma once

// Screen size and depth.
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
constexpr int kScreenDepth = 16;

// Settles the streams and signals it was started with, loads the images,
// brings up SDL, the font, the pad and the screen, and scans the working
// folder; ends the process with status 1 on a fatal error.
void startup();

// One pass of the loop: one input step, the background, the list, present.
void frame();
