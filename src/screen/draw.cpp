#include "screen/draw.h"

#include "app/state.h"
#include "app/surroundings.h"
#include "browse/scanner.h"

#include <SDL_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const images[kImageCount] = {"filer.png", "game.png", "zipped.png", "folder.png",
                                         "loading.png"};
const char *const kFontFile = "VeraMoBd.ttf";
const char *const kSystemFontFile = "/usr/share/fonts/truetype/ttf-bitstream-vera/VeraMoBd.ttf";

void load_images()
{
    for (int i = 0; i < kImageCount; i++) {
        // libpng writes its own warnings on standard error, and a failed
        // load's message comes next: both after whole trace lines.
        flush_trace();
        SDL_Surface *loaded = IMG_Load(images[i]);
        if (loaded == nullptr) {
            fprintf(stderr, "Unable to init SDL: %s\n", SDL_GetError());
            begin_leaving();
            exit(1);
        }
        // Kept in the format it was loaded in: each draw converts.
        SDL_FreeSurface(imagen[i]);
        imagen[i] = loaded;
    }
}

int InitTTF()
{
    if (TTF_Init() < 0) {
        flush_trace();
        fprintf(stderr, "Error: unable to initialize TTF_SDL, %s\n", SDL_GetError());
        return 0;
    }
    font = TTF_OpenFont(kFontFile, kFontPoints);
    if (font == nullptr)
        font = TTF_OpenFont(kSystemFontFile, kFontPoints);
    // On standard output, this message follows the trace in its buffer.
    if (font == nullptr)
        printf("Unable to load font: %s %s \n", kFontFile, SDL_GetError());
    return 0;
}

void let_go()
{
    // Xlib ends the process from inside a call when its connection breaks
    // (its default fatal I/O error handler calls exit); SDL, entered again
    // from the exit handlers then, can wait forever on the dead connection
    // (seen with sdl12-compat on SDL2 2.32 under a tight address-space
    // limit). So nothing is let go while the picker is still running.
    if (stage == kRunning)
        return;
    SDL_Quit();
    if (font != nullptr)
        TTF_CloseFont(font);
    font = nullptr;
    if (TTF_WasInit() != 0)
        TTF_Quit();
}

void putimage(int number, int x, int y)
{
    SDL_Rect where = {static_cast<Sint16>(x), static_cast<Sint16>(y), 0, 0};
    SDL_BlitSurface(imagen[number - 1], nullptr, screen, &where);
}

namespace {

// Bytes of the longest cut: the characters that can show across the whole
// screen, and the terminator. A text drawn further left is rendered whole.
constexpr int kCutBytes = visible_characters(0) + 1;

}  // namespace

void rendertext(const char *text, int x, int y, int r, int g, int b)
{
    if (font == nullptr)
        return;
    const int visible = visible_characters(x);
    if (visible <= 0)
        return;
    const auto shown = static_cast<size_t>(visible);
    char cut[kCutBytes];
    if (visible < kCutBytes && strnlen(text, shown + 1) > shown) {
        memcpy(cut, text, shown);
        cut[shown] = '\0';
        text = cut;
    }
    const SDL_Color colour = {static_cast<Uint8>(r), static_cast<Uint8>(g), static_cast<Uint8>(b), 0};
    SDL_Surface *rendered = TTF_RenderText_Blended(font, text, colour);
    if (rendered == nullptr)
        return;
    SDL_Rect where = {static_cast<Sint16>(x), static_cast<Sint16>(y), 0, 0};
    SDL_BlitSurface(rendered, nullptr, screen, &where);
    SDL_FreeSurface(rendered);
}
