#include "screen/list.h"

#include "app/state.h"
#include "screen/draw.h"

void listaarchivos()
{
    for (int row = 0; row < kRows; row++) {
        const int y = kFirstRowY + (kRowPitch * row);
        const int32_t position = offset + row;
        if (position > last_position())
            continue;
        const Colour colour = (row == seleccionado % kRows) ? kHighlightText : kPlainText;
        rendertext(name_at(position), kTextX, y, colour.r, colour.g, colour.b);
        putimage(folder_at(position) ? kFolderIcon : kRomIcon, kIconX, y);
    }
}
