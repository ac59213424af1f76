// What the forked child does until its exec. The picker may run other
// threads (the media libraries'), so the child calls only what is
// async-signal-safe: scripts/static-analysis.sh checks every function this
// module's object calls against that list.
#pragma once

#include <array>
#include <cstddef>

// How much of the emulator's start is read to tell a script from a binary:
// the kernel reads no more of a "#!" line, and bash's NUL test looks at less.
constexpr size_t kStartBytes = 256;

// The first bytes of the emulator file.
struct Start {
    std::array<char, kStartBytes + 1> bytes;  // zero-terminated after `length`
    size_t length;                            // 0 when it cannot be read
    int error;                                // why it cannot be read, or 0
};

// What the child is handed across the fork, all of it made before.
struct Handing {
    const char *rom;        // the emulator's one argument
    int report;             // the report pipe's write end
    int go;                 // the go pipe's read end
    unsigned open_limit;    // descriptors to walk where none can be closed by range
    bool own_session;       // the picker leads its session: the emulator gets one of its own
};

// The child's first word down the report pipe: it holds nothing of the
// picker's any more and waits for the go. Its only later word is an exec's
// errno (above 0).
constexpr int kReady = 0;

// Reads the start of the emulator file.
Start read_start();

// The child's whole life: sheds what it holds of the picker's, says it is
// ready, waits for the go, hands on the signals the picker was given and
// execs the emulator; a failed exec sends its errno down the report pipe.
[[noreturn]] void become_emulator(const Handing &handing);
