// What the process is started with besides its folder: the standard streams
// and the signals. A launcher, a service manager or a careless shell may hand
// over streams closed, dead or on a terminal, and signals ignored or blocked.
#pragma once

#include "app/state.h"

#include <sys/types.h>

#include <array>
#include <csignal>

// Run before anything else is opened: gives closed standard streams
// /dev/null, notes which streams are terminals and what the signals were,
// stops a dead output from killing the picker, and has SIGINT, SIGTERM and
// SIGHUP end it like Quit (unless they were ignored from the start).
void settle_surroundings();

// In the emulator's child before exec: the signal dispositions and mask the
// picker itself was started with. Until the exec, an ending signal ends the
// child and says so down `report`, the report pipe, as minus its number.
// Async-signal-safe.
void hand_on_surroundings(int report);

// SIGINT, SIGTERM and SIGHUP, the signals that end the picker as Quit does.
sigset_t ending_signals();

// From just before the fork of the emulator's child: the child, and the
// emulator after it, share the standard streams' descriptions, so from then
// on an ending signal leaves their file status flags alone. unshare_streams
// once the child has gone without starting anything.
void share_streams();
void unshare_streams();

// While `child` has not started the emulator (`report`, the read end of
// its report pipe, is not at end of file), an ending signal on the frame
// thread kills it (SIGKILL), so that nothing is started after the signal;
// once it has, the signal is let go by. 0 and -1 when there is no such
// child. Ending signals stay blocked on the frame thread from before the
// fork until this is set.
void guard_launch(pid_t child, int report);

// At the end of file of the guarded child's report pipe: whether the
// emulator has started, and the launch stands (an ending signal from here
// on is let go by, and the picker ends as after any launch); not when an
// ending signal came first.
bool emulator_started();

// Room for a path or name with every byte escaped, as printable writes it:
// four bytes for each, and the terminator.
constexpr int kEscapedBytes = 4 * kPathBytes;
using Escaped = std::array<char, kEscapedBytes>;

// The text as it may be written on a stream: itself, or, when the stream is
// a terminal, a copy in `scratch` with control bytes written as \ooo, so that
// a file name can neither drive the terminal nor forge a line. A text longer
// than path's capacity is cut there, which no name or path is.
const char *printable(const char *text, bool terminal, Escaped &scratch);
