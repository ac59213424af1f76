// Start-up and the frame loop.
#pragma once

// Screen size and depth.
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
constexpr int kScreenDepth = 16;

// A held key repeats after this delay, then at this interval (ms).
constexpr int kRepeatDelay = 500;
constexpr int kRepeatInterval = 30;

// Loads the images, brings up SDL, the font, the pad and the screen, and
// scans the working folder; ends the process with status 1 on a fatal error.
void startup();

// One pass of the loop: one input step, the background, the list, present.
void frame();
