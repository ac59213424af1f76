// The in-process suites share one SDL session on the dummy video driver, as
// the picker's own start-up would open it, and the real font.
#include "app/app.h"
#include "app/state.h"
#include "screen/draw.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, kScreenDepth, 0);
    if (screen == nullptr || TTF_Init() < 0) {
        fprintf(stderr, "video or font library: %s\n", SDL_GetError());
        return 1;
    }
    font = TTF_OpenFont(CARTPICK_FONT_FILE, kFontPoints);
    if (font == nullptr) {
        fprintf(stderr, "font %s: %s\n", CARTPICK_FONT_FILE, SDL_GetError());
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    TTF_CloseFont(font);
    TTF_Quit();
    SDL_Quit();
    return result;
}
