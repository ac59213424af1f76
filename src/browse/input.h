// Turning one pad or key press into a move, a page change, a folder change
// or a launch.
#pragma once

#include <SDL.h>

#include <cstdint>

enum class Action : std::uint8_t { Quit, Up, Down, Open, Reload };

// Which code (key symbol or pad button number) of which event type means
// what.
struct Binding {
    int code;
    Uint8 type;
    Action action;
};

// The pad's buttons as SDL numbers them on the handheld.
constexpr int kPadUp = 0;
constexpr int kPadDown = 4;
constexpr int kPadStart = 8;
constexpr int kPadB = 13;

constexpr Binding kBindings[] = {
    {SDLK_ESCAPE, SDL_KEYDOWN, Action::Quit}, {kPadStart, SDL_JOYBUTTONDOWN, Action::Quit},
    {SDLK_UP, SDL_KEYDOWN, Action::Up},       {kPadUp, SDL_JOYBUTTONDOWN, Action::Up},
    {SDLK_DOWN, SDL_KEYDOWN, Action::Down},   {kPadDown, SDL_JOYBUTTONDOWN, Action::Down},
    {SDLK_RETURN, SDL_KEYDOWN, Action::Open}, {kPadB, SDL_JOYBUTTONDOWN, Action::Open},
    {SDLK_F5, SDL_KEYDOWN, Action::Reload},
};

// A held key repeats after this delay, then at this interval (ms); pad
// buttons do not repeat.
constexpr int kRepeatDelay = 500;
constexpr int kRepeatInterval = 30;

// Takes at most one event from the queue and acts on it.
void input();
