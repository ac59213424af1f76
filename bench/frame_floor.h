// The frame's floor: what the design asks of a frame (the background
// copied, four rows each rendered, blitted and freed beside its icon, the
// screen presented), made as direct library calls with nothing of the
// picker's own around them. The picker's frame divided by it is what the
// picker adds. The scan has a floor of its own, bench/job_floor.c.
#pragma once

#include "app/state.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <climits>

// What the four rows of the page the picker shows from its top position
// hold, worked out once ahead from the picker's listing: of each name the
// characters that can reach the screen, cut as the picker cuts them.
struct FloorRows {
    int count = 0;
    char name[kRows][NAME_MAX + 1] = {};
    SDL_Surface *icon[kRows] = {};
    SDL_Color colour[kRows] = {};
};
FloorRows floor_rows(SDL_Surface *folder_icon, SDL_Surface *rom_icon);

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
