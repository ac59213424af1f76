#include "frame_floor.h"

#include "screen/draw.h"
#include "screen/list.h"

#include <cstring>

FloorRows floor_rows(SDL_Surface *folder_icon, SDL_Surface *rom_icon)
{
    FloorRows rows;
    const auto shown = static_cast<size_t>(visible_characters(kTextX));
    for (int row = 0; row < kRows && row <= last_position(); row++) {
        const char *name = name_at(row);
        const size_t length = strnlen(name, shown);
        memcpy(rows.name[row], name, length);
        rows.name[row][length] = '\0';
        rows.icon[row] = folder_at(row) ? folder_icon : rom_icon;
        const Uint8 level = row == 0 ? 0 : 255;
        rows.colour[row] = SDL_Color{level, level, level, 0};
        rows.count = row + 1;
    }
    return rows;
}

void floor_frame(SDL_Surface *display, SDL_Surface *background, TTF_Font *face,
                 const FloorRows &rows)
{
    floor_frame_in_parts(display, background, face, rows, [](FramePart) {});
}
