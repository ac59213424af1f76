// What the process is started with besides its folder: the standard streams
// and the signals. A launcher, a service manager or a careless shell may hand
// over streams closed, dead or on a terminal, and signals ignored or blocked.
#pragma once

#include "app/state.h"

#include <array>

// Run before anything else is opened: gives closed standard streams
// /dev/null, notes which streams are terminals and what the signals were,
// stops a dead output from killing the picker, and has SIGINT, SIGTERM and
// SIGHUP end it like Quit (unless they were ignored from the start).
void settle_surroundings();

// In the emulator's child before exec: the signal dispositions and mask the
// picker itself was started with. Async-signal-safe.
void hand_on_surroundings();

// Room for a path or name with every byte escaped, as printable writes it:
// four bytes for each, and the terminator.
constexpr int kEscapedBytes = 4 * kPathBytes;
using Escaped = std::array<char, kEscapedBytes>;

// The text as it may be written on a stream: itself, or, when the stream is
// a terminal, a copy in `scratch` with control bytes written as \ooo, so that
// a file name can neither drive the terminal nor forge a line. A text longer
// than path's capacity is cut there, which no name or path is.
const char *printable(const char *text, bool terminal, Escaped &scratch);
