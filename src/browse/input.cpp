#include "browse/input.h"

#include "app/state.h"
#include "app/surroundings.h"
#include "browse/scanner.h"
#include "launch/launch.h"
#include "screen/draw.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void cursor_up()
{
    seleccionado--;
    if (offset != 0 && seleccionado % kRows == kRows - 1)
        offset -= kRows;
    seleccionado = std::max(seleccionado, 0);
}

void cursor_down()
{
    if (seleccionado >= last_position())
        return;
    seleccionado++;
    if (seleccionado % kRows == 0)
        offset += kRows;
}

void refuse_entry(const char *name, const char *reason)
{
    static Escaped shown;
    flush_trace();
    fprintf(stderr, "Unable to enter %s: %s\n", printable(name, stderr_terminal, shown), reason);
}

// A folder whose name and "/" would not fit in path, or would make a path
// the system refuses to open, is not entered; nor is one whose listing or
// tables find no memory: the listing, the cursor and the page stay as they
// were.
void enter_directory()
{
    const char *name = name_at(seleccionado);
    std::array<char, kPathBytes> entered = path;
    if (!append_text(entered, name) || !append_text(entered, "/") ||
        !system_opens(strnlen(entered.data(), entered.size()))) {
        refuse_entry(name, "path too long");
        return;
    }
    const std::array<char, kPathBytes> left = path;
    path = entered;
    if (!rescan()) {
        path = left;
        refuse_entry(name, strerror(ENOMEM));
        return;
    }
    offset = 0;
    seleccionado = 0;
}

void open_entry()
{
    if (last_position() < 0)
        return;
    if (folder_at(seleccionado))
        enter_directory();
    else
        exec();
}

bool holds(const Binding &binding)
{
    return binding.pads == Pads::Any || handheld_pad;
}

// The buttons that mean this move on the pad opened.
uint32_t move_buttons(Action action)
{
    uint32_t buttons = 0;
    for (const Binding &binding : kBindings) {
        if (binding.type == SDL_JOYBUTTONDOWN && binding.action == action && holds(binding))
            buttons |= 1U << binding.code;
    }
    return buttons;
}

constexpr bool is_move(Action action)
{
    return action == Action::Up || action == Action::Down;
}

constexpr bool moves_fit()
{
    // std::all_of is constexpr only from C++20.
    for (const Binding &binding : kBindings) { // NOLINT(readability-use-anyofallof)
        if (binding.type == SDL_JOYBUTTONDOWN && is_move(binding.action) && binding.code >= kMoveButtonBits)
            return false;
    }
    return true;
}
static_assert(moves_fit(), "every button that moves has its bit in held_moves");

// A push between two switches of the handheld's stick sets both, at once
// or one after the other: a move's button acts only while no other button
// of the same move is held, so that one push moves once.
bool first_of_its_move(const Binding &binding)
{
    const uint32_t button = 1U << binding.code;
    const bool moving = (held_moves & move_buttons(binding.action)) != 0;
    held_moves |= button;
    return !moving;
}

void button_released(int button)
{
    if (button < kMoveButtonBits)
        held_moves &= ~(1U << button);
}

void act(Action action)
{
    switch (action) {
    case Action::Quit: salir = 1; break;
    case Action::Up: cursor_up(); break;
    case Action::Down: cursor_down(); break;
    case Action::Open: open_entry(); break;
    case Action::Reload: load_images(); break;
    }
}

}  // namespace

void input()
{
    // A signal to end is a Quit that came from outside.
    if (caught_signal != 0) {
        act(Action::Quit);
        return;
    }
    SDL_Event event;
    if (SDL_PollEvent(&event) == 0)
        return;
    int code = 0;
    if (event.type == SDL_KEYDOWN) {
        code = event.key.keysym.sym;
    } else if (event.type == SDL_JOYBUTTONDOWN) {
        code = event.jbutton.button;
    } else {
        if (event.type == SDL_JOYBUTTONUP)
            button_released(event.jbutton.button);
        return;
    }
    for (const Binding &binding : kBindings) {
        if (binding.type != event.type || binding.code != code || !holds(binding))
            continue;
        if (binding.type == SDL_JOYBUTTONDOWN && is_move(binding.action) && !first_of_its_move(binding))
            return;
        act(binding.action);
        return;
    }
}

void note_pad()
{
    const char *name = SDL_NumJoysticks() > 0 ? SDL_JoystickName(0) : nullptr;
    handheld_pad = name != nullptr && strcmp(name, kHandheldPad) == 0;
}
