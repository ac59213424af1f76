// Handing the machine over to the emulator.
#pragma once

// The emulator, named relative to the working folder so that it is never
// looked up through the search path.
extern const char *const kEmulator;

// Starts the emulator on path plus the highlighted name, as its only
// argument, and raises salir. When it cannot be started, says why on
// standard error and sets exit_status to 1.
int exec();
