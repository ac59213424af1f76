#include "app/app.h"

#include "app/display.h"
#include "app/state.h"
#include "app/surroundings.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "screen/draw.h"
#include "screen/list.h"

#include <cstdio>
#include <cstdlib>

void startup()
{
    settle_surroundings();
    load_images();
    if (start_media() < 0) {
        printf("Unable to init SDL: %s\n", SDL_GetError());
        exit(1);
    }
    InitTTF();
    // Without a pad there is nothing to open; the keyboard still works.
    SDL_JoystickOpen(0);
    note_pad();
    atexit(let_go);
    screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, kScreenDepth, 0);
    if (screen == nullptr) {
        printf("Unable to set 320x240 video: %s\n", SDL_GetError());
        begin_leaving();
        exit(1);
    }
    // Nothing moves a pointer here, and on a framebuffer console SDL would
    // draw its arrow over the list in every frame.
    SDL_ShowCursor(SDL_DISABLE);
    SDL_EnableKeyRepeat(kRepeatDelay, kRepeatInterval);
    get_file_list();
}

void frame()
{
    input();
    putimage(kBackground, 0, 0);
    listaarchivos();
    SDL_UpdateRect(screen, 0, 0, kScreenWidth, kScreenHeight);
}
