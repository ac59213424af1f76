#include "screen/list.h"

#include "app/state.h"
#include "screen/draw.h"

void listaarchivos()
{
    const int32_t n = cfdir + cfsms;
    for (int row = 0; row < kRows; row++) {
        const int y = kFirstRowY + kRowPitch * row;
        const int32_t e = offset + row + 1;
        if (e >= n)
            continue;
        const Colour colour = (row == seleccionado % kRows) ? kHighlightText : kPlainText;
        rendertext(namelist[filelist[e]]->d_name, kTextX, y, colour.r, colour.g, colour.b);
        putimage(e < cfdir ? kFolderIcon : kRomIcon, kIconX, y);
    }
}
