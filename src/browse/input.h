// Turning one pad or key press into a move, a page change, a folder change
// or a launch.
#pragma once

#include <SDL.h>

enum class Action { Quit, Up, Down, Open, Reload };

// Which event type and code (key symbol or pad button number) means what.
struct Binding {
    Uint8 type;
    int code;
    Action action;
};

// The pad's buttons as SDL numbers them on the handheld.
constexpr int kPadUp = 0;
constexpr int kPadDown = 4;
constexpr int kPadStart = 8;
constexpr int kPadB = 13;

constexpr Binding kBindings[] = {
    {SDL_KEYDOWN, SDLK_ESCAPE, Action::Quit},  {SDL_JOYBUTTONDOWN, kPadStart, Action::Quit},
    {SDL_KEYDOWN, SDLK_UP, Action::Up},        {SDL_JOYBUTTONDOWN, kPadUp, Action::Up},
    {SDL_KEYDOWN, SDLK_DOWN, Action::Down},    {SDL_JOYBUTTONDOWN, kPadDown, Action::Down},
    {SDL_KEYDOWN, SDLK_RETURN, Action::Open},  {SDL_JOYBUTTONDOWN, kPadB, Action::Open},
    {SDL_KEYDOWN, SDLK_F5, Action::Reload},
};

// A held key repeats after this delay, then at this interval (ms); pad
// buttons do not repeat.
constexpr int kRepeatDelay = 500;
constexpr int kRepeatInterval = 30;

// Takes at most one event from the queue and acts on it.
void input();
