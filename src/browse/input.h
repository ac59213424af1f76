// Turning one pad or key press into a move, a page change, a folder change
// or a launch.
#pragma once

#include <SDL.h>

#include <cstdint>

enum class Action : std::uint8_t { Quit, Up, Down, Open, Reload };

// Which joysticks a button binding holds for: every one, or only the
// handheld's own pad.
enum class Pads : std::uint8_t { Any, Handheld };

// Which code (key symbol or pad button number) of which event type means
// what, and on which joysticks.
struct Binding {
    int code;
    Uint8 type;
    Action action;
    Pads pads;
};

// The pad's buttons as SDL numbers them on the handheld: the stick's eight
// directions from up (0) round by up-left to up-right (7), then Start and
// the others.
constexpr int kPadUp = 0;
constexpr int kPadUpLeft = 1;
constexpr int kPadDownLeft = 3;
constexpr int kPadDown = 4;
constexpr int kPadDownRight = 5;
constexpr int kPadUpRight = 7;
constexpr int kPadStart = 8;
constexpr int kPadB = 13;

// Buttons below this number can move the cursor: the stick's eight.
constexpr int kMoveButtonBits = 8;

// The name SDL gives the handheld's own pad (the handheld build's SDL,
// patches/libsdl1.2/01-gp2x-gpio-joystick.patch).
constexpr const char *kHandheldPad = "GP2X pad";

// The handheld's stick is eight switches, and a push a little off up or
// down sets the diagonal beside it: on that pad the diagonals move too.
constexpr Binding kBindings[] = {
    {SDLK_ESCAPE, SDL_KEYDOWN, Action::Quit, Pads::Any},
    {kPadStart, SDL_JOYBUTTONDOWN, Action::Quit, Pads::Any},
    {SDLK_UP, SDL_KEYDOWN, Action::Up, Pads::Any},
    {kPadUp, SDL_JOYBUTTONDOWN, Action::Up, Pads::Any},
    {kPadUpLeft, SDL_JOYBUTTONDOWN, Action::Up, Pads::Handheld},
    {kPadUpRight, SDL_JOYBUTTONDOWN, Action::Up, Pads::Handheld},
    {SDLK_DOWN, SDL_KEYDOWN, Action::Down, Pads::Any},
    {kPadDown, SDL_JOYBUTTONDOWN, Action::Down, Pads::Any},
    {kPadDownLeft, SDL_JOYBUTTONDOWN, Action::Down, Pads::Handheld},
    {kPadDownRight, SDL_JOYBUTTONDOWN, Action::Down, Pads::Handheld},
    {SDLK_RETURN, SDL_KEYDOWN, Action::Open, Pads::Any},
    {kPadB, SDL_JOYBUTTONDOWN, Action::Open, Pads::Any},
    {SDLK_F5, SDL_KEYDOWN, Action::Reload, Pads::Any},
};

// A held key repeats after this delay, then at this interval (ms); pad
// buttons do not repeat.
constexpr int kRepeatDelay = 500;
constexpr int kRepeatInterval = 30;

// Notes whether joystick 0, once opened, is the handheld's own pad.
void note_pad();

// Takes at most one event from the queue and acts on it.
void input();
