// The image table, the font and the two drawing primitives.
#pragma once

#include "app/app.h"
#include "app/state.h"

// Image numbers of the image table.
constexpr int kBackground = 1;
constexpr int kRomIcon = 2;
constexpr int kZipImage = 3;
constexpr int kFolderIcon = 4;
constexpr int kLoadingImage = 5;

// File names of images 1 to 5, relative to the working folder.
extern const char *const images[kImageCount];

// The font, tried in the working folder first, then where the system keeps it.
extern const char *const kFontFile;
extern const char *const kSystemFontFile;
constexpr int kFontPoints = 14;

// What decides how much of a text can reach the screen. The font is
// monospaced: every Latin-1 glyph moves the pen kGlyphAdvance pixels, and no
// glyph's ink starts more than kInkLead pixels left of its pen position (the
// stroke of the widest, \xd8). The artwork test derives both from the font.
constexpr int kGlyphAdvance = 8;
constexpr int kInkLead = 1;

// Characters of a text drawn at x whose ink can fall left of the screen's
// right edge: character i's pen is at least i advances right of x, and its
// ink starts at most kInkLead pixels left of its pen.
constexpr int visible_characters(int x)
{
    return (kScreenWidth - x + kInkLead + kGlyphAdvance - 1) / kGlyphAdvance;
}

// Loads images 1 to 5 into imagen, replacing what was there; on the first
// one that cannot be loaded, reports it and ends the process with status 1.
void load_images();

// Starts the font library and opens the font; never ends the process.
int InitTTF();

// Lets go of the screen and the pad (SDL's shutdown), then closes the font
// and shuts the font library down: at a launch, before the emulator starts,
// and as the exit handler start-up registers. Does nothing while the picker
// is still running (a library that ends the process from inside a call).
void let_go();

// Copies image `number` with its top-left corner at (x, y) of screen.
void putimage(int number, int x, int y);

// Draws text, its bytes taken as Latin-1, in colour (r, g, b) at (x, y);
// draws nothing when no font is open. Only the characters whose ink can reach
// the screen are rendered, so a long text costs what its visible part costs.
void rendertext(const char *text, int x, int y, int r, int g, int b);
