// The in-process suites share one SDL session on the dummy video driver, as
// the picker's own start-up would open it, and the real font.
#include "app/app.h"
#include "app/state.h"
#include "screen/draw.h"
#include "support.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!open_session())
        return 1;
    const int result = RUN_ALL_TESTS();
    TTF_CloseFont(font);
    TTF_Quit();
    SDL_Quit();
    return result;
}
