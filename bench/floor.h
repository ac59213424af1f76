// The floors: the same library and system calls that the picker makes,
// made directly, with nothing of the picker's own around them. A figure of
// the picker divided by its floor is what the picker adds.
#pragma once

#include "app/state.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <dirent.h>

#include <array>
#include <climits>
#include <vector>

// A scan's results, kept apart from the picker's state.
struct FloorListing {
    struct dirent **entries = nullptr;
    int count = 0;
    std::vector<int> dirs;
    int dir_count = 0;
    std::vector<int> roms;
    int rom_count = 0;
    std::vector<int> combined;
};

// The system calls start-up makes about the streams and signals it was
// given: each standard descriptor checked, which are terminals, each one's
// flags and every signal's disposition and the mask read, SIGPIPE ignored
// and the three ending signals caught.
void floor_settle();

// scandir with alphasort, tables sized to the listing, the folder opened
// once and one fstatat per entry on it, and the same trace bytes as the
// picker's scan, formatted by hand and handed to stdout with fwrite in
// pieces of the same size; releases the previous listing held in `listing`.
void floor_scan(const char *folder, FloorListing &listing);
void floor_release(FloorListing &listing);

// What the four rows of a page show, worked out once ahead: of each name,
// the characters that can reach the screen, as the picker renders them.
struct FloorRows {
    int count = 0;
    char name[kRows][NAME_MAX + 1] = {};
    SDL_Surface *icon[kRows] = {};
    SDL_Color colour[kRows] = {};
};
FloorRows floor_rows(const FloorListing &listing, SDL_Surface *folder_icon, SDL_Surface *rom_icon);

// One frame as direct calls: poll, background, per row render + blit + free
// the text and blit the icon, present.
void floor_frame(SDL_Surface *display, SDL_Surface *background, TTF_Font *face,
                 const FloorRows &rows);

// The parts of a frame, in the order in which the floor makes them.
enum class FramePart { kPoll, kBackground, kRender, kTextBlit, kFree, kIcon, kPresent };

// floor_frame, calling `begin(part)` as each part begins, so that a counter
// can take a frame apart; floor_frame passes a call that does nothing.
template <typename Begin>
void floor_frame_in_parts(SDL_Surface *display, SDL_Surface *background, TTF_Font *face,
                          const FloorRows &rows, Begin begin)
{
    begin(FramePart::kPoll);
    SDL_Event event;
    SDL_PollEvent(&event);
    begin(FramePart::kBackground);
    SDL_Rect corner = {0, 0, 0, 0};
    SDL_BlitSurface(background, nullptr, display, &corner);
    for (int row = 0; row < rows.count; row++) {
        const Sint16 y = static_cast<Sint16>(70 + 40 * row);
        begin(FramePart::kRender);
        SDL_Surface *text = TTF_RenderText_Blended(face, rows.name[row], rows.colour[row]);
        begin(FramePart::kTextBlit);
        SDL_Rect at_text = {50, y, 0, 0};
        SDL_BlitSurface(text, nullptr, display, &at_text);
        begin(FramePart::kFree);
        SDL_FreeSurface(text);
        begin(FramePart::kIcon);
        SDL_Rect at_icon = {15, y, 0, 0};
        SDL_BlitSurface(rows.icon[row], nullptr, display, &at_icon);
    }
    begin(FramePart::kPresent);
    SDL_UpdateRect(display, 0, 0, 320, 240);
}
