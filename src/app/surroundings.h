// What the process is started with besides its folder: the standard streams
// and the signals. A launcher, a service manager or a careless shell may hand
// over streams closed, dead or on a terminal, and signals ignored or blocked.
#pragma once

#include "app/state.h"

#include <array>
#include <csignal>

// Run before anything else is opened: gives closed standard streams
// /dev/null, notes which streams are terminals and what the signals were,
// stops a dead output from killing the picker, puts an ignored SIGCHLD back
// to its default (the launch waits for its child), and has the ending
// signals end it like Quit (those not ignored from the start).
void settle_surroundings();

// The signals that end the picker as Quit does: every one that can be caught
// and whose default ends a process, but SIGPIPE and the faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS); SIGALRM from outside only once
// the picker is on its way out. The frame thread acts on one within a bound
// (2 s; 10 s once the picker is letting go of the screen); past it, a
// library holds the thread, and the process ends by the signal anyway. The
// picker's own loops (the scan's, at every entry, and the frame loop) look
// at the signal themselves.
sigset_t ending_signals();

// Around the scan's listing of a folder (scandir), whose time grows with
// the folder: the bound is not for the picker's own work, and the scan acts
// on an ending signal as soon as the listing is back, at its next entry. The
// bound then starts afresh.
void begin_listing();
void end_listing();

// The picker itself is leaving (the loop is over, or start-up failed): the
// Leaving stage, and an ending signal already noted gets the longer bound,
// for letting go of the screen.
void begin_leaving();

// While a wait in poll must not miss an ending signal: from now on one also
// writes a byte to `fd` (a pipe's write end, non-blocking); -1 stops that.
void wake_on_ending_signal(int fd);

// Just before the emulator's child is forked: the Launching stage, in which
// an ending signal is left to the launch's wait.
void begin_launching();

// The launch's wait has decided: back to Leaving, and an ending signal that
// came during the launch leaves no stream waiting for a reader.
void launch_decided();

// The emulator has started: the launch stands, and an ending signal from
// now on, or one that came too late to stop it, is let go by.
void let_ending_signals_go_by();

// Room for a path or name with every byte escaped, as printable writes it:
// four bytes for each, and the terminator.
constexpr int kEscapedBytes = 4 * kPathBytes;
using Escaped = std::array<char, kEscapedBytes>;

// The text as it may be written on a stream: itself, or, when the stream is
// a terminal, a copy in `scratch` with control bytes written as \ooo, so that
// a file name can neither drive the terminal nor forge a line. A text longer
// than path's capacity (kPathBytes - 1 bytes before its terminator) is cut
// there, which no name or path is.
const char *printable(const char *text, bool terminal, Escaped &scratch);
