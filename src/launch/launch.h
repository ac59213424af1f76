// Handing the machine over to the emulator.
#pragma once

// The emulator, named relative to the working folder so that it is never
// looked up through the search path.
extern const char *const kEmulator;

// Chooses path plus the highlighted name as the emulator's only argument and
// raises salir; the emulator starts at hand_over. A path the system cannot
// open is refused at once: said on standard error, exit_status 1.
int exec();

// Once the frame loop is over: when a ROM was chosen, lets go of the screen,
// the pad and the font (let_go), and only then starts the emulator, waiting
// for nothing but its exec (the child's side is launch/child.h). When it
// cannot be started, or its child dies before the exec, says why on
// standard error and sets exit_status to 1. An ending signal before the
// exec starts nothing (the picker then ends by it); one after it is let go
// by.
void hand_over();
