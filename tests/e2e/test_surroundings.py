"""The installed picker started in hostile surroundings, as real processes:
closed or dead standard streams, a terminal, signals from outside, what it
hands on to the emulator, awkward folder names, and limits on descriptors,
processes and memory. Each test is one kind of surroundings; where there are
variants, a table of them, each a real run."""

import ctypes
import fcntl
import functools
import operator
import os
import re
import resource
import signal
import tempfile
import termios
import threading
import time
import tty
import unittest

from checks import ROW_YS, Artwork, ScreenChecks
from common import SETTLE, STEP_TIMEOUT, Link, within
from xwindow import (CLOSED, DEAD_PIPE, FILE, PTY, CannotRunAs, Layout, Picker, Start, block_signal, ignore_signal,
                     limit)

# ---------------------------------------------------------------------------
# What the picker should print, made from the card as it is on disk.


def is_rom_name(name):
    return len(name) > 4 and name.lower().endswith((b".sms", b".zip", b".gg"))


def plain(text):
    return text


def on_a_terminal(text):
    """How a name or path is written to a terminal: every C0 control byte,
    DEL and every C1 control byte as a backslash and three octal digits, so
    that no byte of a name can move the cursor, retitle the window or start
    a line of its own; everything else (Latin-1 letters too) as it is."""
    return b"".join(b"\\%03o" % c if c < 0x20 or 0x7F <= c <= 0x9F else bytes([c]) for c in text)


def listing(card, folder=b""):
    """The folder's entries in scandir's alphasort order: bytes, in the C
    locale the picker runs in."""
    return sorted(os.listdir(os.path.join(os.fsencode(card), folder)) + [b".", b".."])


def combined(card, folder=b""):
    """The listing index of each entry in the combined list: "." first (the
    one position never shown), then the other folders and then the ROM
    names, each in listing order (".." among the folders where it sorts)."""
    names = listing(card, folder)
    where = os.path.join(os.fsencode(card), folder)
    folders = [i for i, n in enumerate(names) if os.path.isdir(os.path.join(where, n))]
    dot = names.index(b".")
    others = [i for i in folders if i != dot]
    return [dot] + others + [i for i, n in enumerate(names) if is_rom_name(n)]


def scan_trace(card, folder=b"", shown=plain):
    """The trace of one scan of ./folder of the card, exactly."""
    names = listing(card, folder)
    path = b"./" + folder
    out = [b"0\n1\n2\n3\n"]
    for i, name in enumerate(names):
        k = 4 + 5 * i
        out.append(b"%d\n%d %d\n%d %s\n" % (k, k + 1, len(name), k + 2, shown(path)))
        out.append(b"k:%d ir:%d :tempe:%s n[ir]:%s\n%d aa\n"
                   % (k + 3, i, shown(path + name), shown(name), k + 4))
    for position, i in enumerate(combined(card, folder)):
        out.append(b"%d %d %d %s\n" % (position, i, i, shown(names[i])))
    return b"".join(out)


def combined_lines(trace):
    """The combined-list lines of a trace: "<position> <index> <index> <name>"."""
    lines = []
    for line in trace.split(b"\n"):
        parts = line.split(b" ", 3)
        if len(parts) == 4 and parts[0].isdigit() and parts[1] == parts[2] and parts[1].isdigit():
            lines.append(line)
    return lines


def pty_available():
    """Whether a pseudo-terminal can be opened (a chroot without /dev/pts
    has none); the reason is kept on the function when not."""
    try:
        master, slave = os.openpty()
    except OSError as error:
        pty_available.reason = str(error)
        return False
    os.close(master)
    os.close(slave)
    return True


def bit(sig):
    """A signal's bit in /proc's SigBlk and SigIgn masks."""
    return 1 << (int(sig) - 1)


def pending(pid):
    """The signals sent to the process, or to its first thread, that no
    thread has taken yet (/proc's ShdPnd and SigPnd)."""
    with open(f"/proc/{pid}/status") as f:
        return functools.reduce(operator.or_, (int(line.split()[1], 16) for line in f
                                               if line.startswith(("ShdPnd:", "SigPnd:"))), 0)


def stall(fd):
    """Fills the pipe whose write end is fd, so that the next write to it
    waits for a reader that, here, does not read until the picker is gone."""
    os.set_blocking(fd, False)
    for chunk in (b"#" * 4096, b"#"):
        try:
            while True:
                os.write(fd, chunk)
        except BlockingIOError:
            pass
    os.set_blocking(fd, True)


def drain(fd):
    """What a pipe holds once its last writer but us has gone."""
    os.set_blocking(fd, False)
    got = []
    try:
        while chunk := os.read(fd, 65536):
            got.append(chunk)
    except BlockingIOError:
        pass
    return b"".join(got)


def read_all(fd):
    """Everything a pipe gives until its last writer has gone."""
    got = []
    while chunk := os.read(fd, 65536):
        got.append(chunk)
    return b"".join(got)


def read_all_of(master):
    """Reads a terminal's master side until every slave has gone (EIO)."""
    try:
        while os.read(master, 65536):
            pass
    except OSError:
        pass


def writes_without_waiting(p):
    """Whether the running picker's standard error has been made
    non-blocking, as it is once it has an ending signal."""
    try:
        return bool(p.stream_flags()[2] & os.O_NONBLOCK)
    except (FileNotFoundError, ProcessLookupError):
        return False


def other_thread(pid, sig):
    """A thread of the process, not its first, that does not block sig,
    or None: the kernel may hand a signal for the process to any such."""
    for tid in sorted(int(t) for t in os.listdir(f"/proc/{pid}/task")):
        if tid == pid:
            continue
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            blocked = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
        if not blocked & bit(sig):
            return tid
    return None


def send_to_thread(pid, tid, sig):
    if ctypes.CDLL(None, use_errno=True).tgkill(pid, tid, int(sig)) != 0:
        raise OSError(ctypes.get_errno(), f"tgkill {pid} {tid}")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name (state, ppid,
    pgrp, session, ...), or None once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return None


def stopped(pid):
    """Whether the process is stopped (by SIGSTOP, or gone: False)."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] in ("T", "t")


def children(pid):
    """The first child of the process's first thread, or None."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            found = f.read().split()
    except FileNotFoundError:
        return None
    return int(found[0]) if found else None


def ended(pid):
    """Whether the process has ended (gone, or a zombie nobody has reaped)."""
    fields = stat_fields(pid)
    return fields is None or fields[0] in ("Z", "X")


# What a launched child waiting for its go holds: the standard streams and
# two pipe ends (its report and its go).
WAITING_CHILD = ("0", "1", "2", "pipe", "pipe")


def held_by(pid):
    """The process's descriptors 0-2 by number, the others by kind ("pipe",
    "socket", a path), in order; None once it has gone."""
    where = f"/proc/{pid}/fd"
    try:
        names = sorted(os.listdir(where), key=int)
    except FileNotFoundError:
        return None
    held = []
    for name in names:
        try:
            target = os.readlink(os.path.join(where, name))
        except FileNotFoundError:
            continue
        held.append(name if int(name) < 3 else target.split(":", 1)[0] if ":[" in target else target)
    return tuple(sorted(held[:3]) + sorted(held[3:]))


def press(p, groups):
    """Types each group of keys in turn, with a pause for the frame after it."""
    for group in groups:
        p.key(*group)


# How a run under a small address space may end (see the test below).
# The loader's, or glibc's while it starts the process: status 127.
LOADER_FATAL = (b"error while loading shared libraries", b"Fatal glibc error: ",
                b"cannot allocate TLS data structures for initial thread")
# A library's own, before it aborts: sdl12-compat's when it cannot map SDL2,
# libxcb's and libX11's (an assertion in its xcb_io.c) on a broken X
# connection, glibc's own.
LIBRARY_ABORTS = (b"Failed loading SDL2 library.", b"[xcb] Aborting", b"/xcb_io.c:", b"Fatal glibc error: ")
# Xlib's fatal I/O error handler, which ends the process with status 1.
XLIB_EXIT = b"XIO:  fatal IO error"
# The picker's own at start-up: those that end it with status 1 and the one
# it goes on after (no font).
PICKER_START_UP = (b"Unable to init SDL: ", b"Unable to set 320x240 video: ",
                   b"Error: unable to initialize TTF_SDL, ", b"Unable to load font: ")
# The picker's own that it goes on after, listing with no memory left.
PICKER_GOES_ON = (re.compile(rb"^scandir: Cannot allocate memory$", re.M),
                  re.compile(rb"^Unable to enter .*: Cannot allocate memory$", re.M))


def address_space_outcome(status, out, err, trace):
    """0 when the process could not be loaded, 1 when it failed to start in
    one of the accepted ways, 2 when it came up and ended with 0; None for
    anything else."""
    lines = (out + err).strip().split(b"\n")
    last = lines[-1]
    picker_said = all(line.startswith(PICKER_START_UP) for line in out.strip().split(b"\n") if line)
    if status == 127:
        return 0 if any(m in err for m in LOADER_FATAL) else None
    if status == -signal.SIGABRT:
        return 1 if any(m in err for m in LIBRARY_ABORTS) else None
    if status == -signal.SIGSEGV:
        # Nothing of the start-up scan, the first thing after the media
        # libraries' start-up, was written.
        return 1 if picker_said and not err.strip() else None
    if status in (0, 1) and any(m.search(err) for m in PICKER_GOES_ON):
        return 1
    if status == 1:
        return 1 if last.startswith(PICKER_START_UP) or XLIB_EXIT in err else None
    if status == 0:
        if out == trace and not err:
            return 2
        # No font: said so, and went on.
        before = out[:len(out) - len(trace)]
        told = before and all(line.startswith(PICKER_START_UP) for line in before.strip().split(b"\n"))
        return 1 if out.endswith(trace) and told and not err else None
    return None


SMALL = ["racer.sms"]
LAUNCH = [("Down", "Return")]          # ".." is on top, racer.sms under it
ROMS = [f"rom{i:03}.sms" for i in range(200)]
# A folder whose trace (about 150 kB) is more than a pipe holds.
THOUSAND = [f"Games/game-number-{i:04}.sms" for i in range(1000)]


class Surroundings(ScreenChecks):
    def assertOnDevNull(self, held, streams):
        for n in streams:
            self.assertEqual(held.get(n), "/dev/null",
                             f"descriptor {n} was closed at start; the picker has it as {held.get(n)}")

    def assertStandardStreamsOnly(self, p):
        # ls, which makes the record, opens the folder it lists at the lowest
        # free number: 3 when 0, 1 and 2 were all open. A stream closed would
        # have been taken by it instead, and one leaked would show as well.
        self.assertEqual(p.fds(), [0, 1, 2, 3], "the stand-in's descriptors (3 is its own ls)")

    # -- the standard streams ----------------------------------------------

    def test_closed_standard_streams_are_opened_on_dev_null(self):
        """A stream closed at start (`./cartpick >&-`) is on /dev/null before
        anything else opens a descriptor, so that neither the X connection
        nor a file takes its number and the trace or a message is written
        into it: the picker comes up, launches or fails as usual, and the
        emulator starts with 0, 1 and 2 open."""
        cases = [
            # name, streams (stdin, stdout, stderr), tree, stand-in, status, launched
            ("stdout closed, 200 ROMs", (FILE, CLOSED, FILE), ROMS, True, 0, b"./rom000.sms"),
            ("stdout closed, one ROM", (FILE, CLOSED, FILE), SMALL, True, 0, b"./racer.sms"),
            ("stderr closed, no emulator", (FILE, FILE, CLOSED), SMALL, False, 1, None),
            ("stderr closed", (FILE, FILE, CLOSED), SMALL, True, 0, b"./racer.sms"),
            ("all three closed", (CLOSED, CLOSED, CLOSED), SMALL, True, 0, b"./racer.sms"),
        ]
        for name, streams, tree, standin, status, launched in cases:
            with self.subTest(name), Picker(tree, "closed", layout=Layout(standin=standin),
                                            start=Start(stdin=streams[0], stdout=streams[1], stderr=streams[2])) as p:
                held = p.descriptors()
                press(p, LAUNCH)
                self.assertEqual(p.wait(), status, p.stderr)
                if launched is None:
                    self.assertFalse(p.standin_ran())
                else:
                    self.assertEqual(p.launched(), (launched, 1))
                    self.assertStandardStreamsOnly(p)
                self.assertOnDevNull(held, [n for n, mode in enumerate(streams) if mode == CLOSED])

    def test_a_dead_stdout_does_not_kill_the_picker(self):
        """Standard output a pipe whose reader has gone (`./cartpick | true`):
        writing the trace fails, and that is no reason to die (of SIGPIPE or
        otherwise): the launch goes ahead and the status is 0."""
        with Picker(SMALL, "dead-stdout", start=Start(stdout=DEAD_PIPE)) as p:
            press(p, LAUNCH)
            self.assertEqual(p.wait(), 0, p.stderr)
            self.assertEqual(p.launched(), (b"./racer.sms", 1))

    def test_on_a_terminal_control_bytes_in_names_are_written_as_octal(self):
        """Standard output a terminal: a name's control bytes (C0, DEL, C1)
        reach it as backslash and three octal digits, in names and paths
        alike, so a name can neither send escape sequences to the terminal
        nor forge trace lines; Latin-1 letters pass as they are. With
        standard output a file the trace stays byte for byte, and the
        emulator gets the raw bytes either way."""
        forged = b"\x1b]2;owned\x07\x1b[2J\nfake.sms"
        folder = b"\x9b31mred\x7f"
        inner = b"inner\x01.gg"
        tree = [forged, b"caf\xe9.sms", folder + b"/" + inner]
        # The top shows "..", the folder, then the ROMs, forged first: on the
        # terminal into the folder and its ROM, with a file the forged ROM.
        cases = [
            ("terminal", PTY, on_a_terminal, [("Down", "Return"), ("Down", "Return")], True,
             b"./" + folder + b"/" + inner),
            ("file", FILE, plain, [("Down", "Down", "Return")], False, b"./" + forged),
        ]
        for name, stdout, shown, keys, entered, launched in cases:
            if stdout == PTY and not pty_available():
                with self.subTest(name):
                    self.skipTest(f"no pseudo-terminal can be opened here: {pty_available.reason}")
                continue
            with self.subTest(name), Picker(tree, "terminal", start=Start(stdout=stdout)) as p:
                press(p, keys)
                self.assertEqual(p.wait(), 0, p.stderr)
                self.assertEqual(p.launched(), (launched, 1))
                expected = scan_trace(p.folder, b"", shown)
                if entered:
                    expected += scan_trace(p.folder, folder + b"/", shown)
                if stdout == PTY:
                    for byte in (b"\x1b", b"\x07", b"\x9b", b"\x7f", b"\x01"):
                        self.assertNotIn(byte, p.stdout)
                    self.assertIn(b"caf\xe9.sms", p.stdout)
                self.assertEqual(p.stdout.split(b"\n"), expected.split(b"\n"))
                self.assertEqual(p.stderr, b"")

    # -- signals -----------------------------------------------------------

    def test_interrupt_terminate_and_hangup_end_it_as_quit_does(self):
        """SIGINT, SIGTERM and SIGHUP from outside end the picker the way
        Escape does, after the frame in hand: the exit handlers run and
        standard output is flushed (the file holds the whole start-up trace,
        which would be lost to a sudden death while still in stdio's
        buffer), then it dies by that same signal, so that whoever sent it
        sees it honoured. Started with SIGHUP ignored (nohup), SIGHUP leaves
        it running, and Escape ends it with status 0."""
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name), Picker(SMALL, "signal") as p:
                p.send_signal(sig)
                self.assertEqual(p.wait(), -sig, f"{sig.name} did not end it by {sig.name}")
                self.assertEqual(p.stdout.decode(errors="replace"), scan_trace(p.folder).decode())
                self.assertEqual(p.stderr, b"")
        with self.subTest("SIGHUP ignored"), Picker(SMALL, "nohup",
                                                    start=Start(preexec=[ignore_signal(signal.SIGHUP)])) as p:
            p.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertTrue(p.running(), f"an ignored SIGHUP ended it with {p.process.poll()}")
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
            self.assertEqual(p.stdout.decode(errors="replace"), scan_trace(p.folder).decode())

    def test_an_ending_signal_during_the_scan_ends_it_as_quit_does(self):
        """SIGINT, SIGTERM or SIGHUP while the picker scans a folder it
        enters, held there by tests/e2e/shims/hold.c until the signal has
        come: at an entry's status query, or in the listing of the folder
        (scandir), let go only after longer than the bound the picker gives
        a library that holds it, as the listing of a huge folder takes. The
        scan is the picker's own work: it stops at the next entry, so the
        trace ends with the held entry's last line (with the scan's first
        four, when the listing was held), whole; SDL's shutdown runs, and
        the picker ends by the signal, with nothing launched."""
        shim = os.environ.get("CARTPICK_HOLD_SHIM")
        if not shim:
            self.skipTest("CARTPICK_HOLD_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        held = b"game-number-0500.sms"
        # The listing gives every other entry's kind; a link's is asked by
        # its name, so the held entry is one.
        tree = [entry for entry in THOUSAND if entry != "Games/" + held.decode()]
        tree.append(("Games/" + held.decode(), Link("game-number-0499.sms")))
        cases = [(sig, "an entry") for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
        cases.append((signal.SIGTERM, "the listing"))
        for sig, where in cases:
            with tempfile.TemporaryDirectory(prefix="cartpick-held-scan-") as scratch, \
                    self.subTest(f"{sig.name}, held at {where}"):
                mark = os.path.join(scratch, "held")
                record = os.path.join(scratch, "quit")
                env = {"LD_PRELOAD": shim, "CARTPICK_HOLD_MARK": mark, "CARTPICK_QUIT_RECORD": record}
                if where == "an entry":
                    env["CARTPICK_HOLD_AT"] = held.decode()
                else:
                    env["CARTPICK_HOLD_LISTING"] = "./Games/"
                with Picker(tree, "held-scan", start=Start(env=env)) as p:
                    p.key("Down", "Return", settle=False)
                    self.assertTrue(within(STEP_TIMEOUT, lambda: os.path.exists(mark)), "the scan was not held")
                    p.send_signal(sig)
                    self.assertEqual(p.wait(), -sig, f"{sig.name} did not end it by {sig.name}")
                    scanned = listing(p.folder, b"Games/").index(held) + 1 if where == "an entry" else 0
                    lines = scan_trace(p.folder, b"Games/").split(b"\n")[:4 + 5 * scanned]
                    self.assertEqual(p.stdout, scan_trace(p.folder) + b"".join(line + b"\n" for line in lines))
                    self.assertEqual(p.stderr, b"")
                    self.assertFalse(p.standin_ran(), "launched after the signal")
                with open(record) as f:
                    self.assertEqual(f.read(), "SDL_Quit\n", "SDL's shutdown did not run once")

    def test_an_ending_signal_ends_it_even_while_a_library_holds_it(self):
        """A library call that never returns (tests/e2e/shims/stuck.c holds
        the frame thread in the second frame's present, or in SDL's
        shutdown as the picker lets go after Escape): SIGTERM still ends the
        picker by SIGTERM, within the bound it gives the frame thread to act
        (2 s), or, while it lets go of the screen, the longer one (10 s; SDL
        hands a console's terminal back then, and under emulation Mesa's
        teardown has taken seconds). The hang guard is that bound and the
        suite's step; nothing is launched. The bound's alarm reaches it
        however SIGALRM was handed to it: at its default, blocked, or
        ignored."""
        shim = os.environ.get("CARTPICK_STUCK_SHIM")
        if not shim:
            self.skipTest("CARTPICK_STUCK_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        alarm_given = {"SIGALRM at its default": [], "SIGALRM blocked": [block_signal(signal.SIGALRM)],
                       "SIGALRM ignored": [ignore_signal(signal.SIGALRM)]}
        cases = [("SDL_UpdateRect", [], 2, given) for given in alarm_given] + \
                [("SDL_Quit", [("Escape",)], 10, given) for given in ("SIGALRM at its default", "SIGALRM blocked")]
        for call, keys, bound, given in cases:
            with tempfile.TemporaryDirectory(prefix="cartpick-stuck-") as scratch, self.subTest(f"{call}, {given}"):
                mark = os.path.join(scratch, "held")
                env = {"LD_PRELOAD": shim, "CARTPICK_STUCK_IN": call, "CARTPICK_STUCK_MARK": mark}
                with Picker(SMALL, "stuck", start=Start(env=env, preexec=alarm_given[given])) as p:
                    press(p, keys)
                    self.assertTrue(within(STEP_TIMEOUT, lambda: os.path.exists(mark)),
                                    f"the frame thread was not held in {call}")
                    self.assertTrue(p.running(), f"it ended with {p.process.poll()} while held")
                    p.send_signal(signal.SIGTERM)
                    self.assertEqual(p.wait(timeout=bound + STEP_TIMEOUT), -signal.SIGTERM,
                                     f"SIGTERM did not end it while held in {call}")
                    self.assertFalse(p.standin_ran(), "launched after the signal")

    def test_the_hangup_its_own_library_causes_does_not_end_it(self):
        """Started as the leader of its own session on a terminal (as
        `exec ./cartpick` from a login shell on a console makes it), with
        what SDL 1.2's fbcon driver does as it opens the console made to
        happen in the window too (tests/e2e/shims/detach.c lets go of the
        controlling terminal with TIOCNOTTY): the kernel's SIGHUP to the
        terminal's foreground group, sent in the picker's own name, does
        not end it; a hang-up sent from outside still does."""
        shim = os.environ.get("CARTPICK_DETACH_SHIM")
        if not shim:
            self.skipTest("CARTPICK_DETACH_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        if not pty_available():
            self.skipTest(f"no pseudo-terminal can be opened here: {pty_available.reason}")

        def lead_a_session_on_the_terminal():
            os.setsid()
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)

        for ending, status in (("Escape", 0), ("SIGHUP from outside", -signal.SIGHUP)):
            with self.subTest(ending), Picker(SMALL, "session-leader",
                                              start=Start(stdout=PTY, env={"LD_PRELOAD": shim},
                                                          preexec=[lead_a_session_on_the_terminal])) as p:
                self.assertEqual(int(stat_fields(p.pid)[3]), p.pid, "the picker does not lead its own session")
                time.sleep(SETTLE)
                self.assertTrue(p.running(), f"it ended with {p.process.poll()} as it came up")
                if ending == "Escape":
                    p.key("Escape")
                else:
                    p.send_signal(signal.SIGHUP)
                self.assertEqual(p.wait(), status, p.stderr)

    def test_an_ending_signal_does_not_wait_for_a_stalled_reader(self):
        """Standard output or standard error a pipe whose reader does not
        read (`./cartpick | less` paused, a launcher that reads only at the
        end): the picker waits in a write, which is how pipes are. SIGINT,
        SIGTERM or SIGHUP then still end it promptly, by that signal, in
        whichever write it waits (a scan's trace, the flush before a launch,
        a message, the flush at exit) and whichever of its threads the
        kernel hands the signal to; nothing is launched after it, and what
        reached the pipe stays as it was, a beginning of what it would have
        written. The deadline only catches a picker that waits for ever."""
        games = b"Games/"
        # A thread of the libraries' that lets the signal through, where
        # the picker runs none of its own (SDL 1.2 with X11, or SDL2 with
        # Mesa's threads, which block it, both run none).
        spare = os.environ.get("CARTPICK_THREAD_SHIM")
        cases = [
            # name, stream, tree, stand-in, keys, signal, to another thread, what it writes whole
            ("stdout, in a scan", 1, THOUSAND, True, [("Down", "Return")], signal.SIGTERM, False,
             lambda card: scan_trace(card) + scan_trace(card, games)),
            ("stdout, in a scan, to another thread", 1, THOUSAND, True, [("Down", "Return")], signal.SIGTERM,
             True, lambda card: scan_trace(card) + scan_trace(card, games)),
            ("stdout, flushing before the launch", 1, SMALL, True, LAUNCH, signal.SIGINT, False,
             lambda card: scan_trace(card)),
            ("stderr, in a message", 2, SMALL, False, LAUNCH, signal.SIGHUP, False,
             lambda card: b"Unable to start ./vantelo: No such file or directory\n"),
            ("stdout, flushing at exit", 1, SMALL, True, [("Escape",)], signal.SIGTERM, False,
             lambda card: scan_trace(card)),
        ]
        for name, stream, tree, standin, keys, sig, elsewhere, whole in cases:
            if elsewhere and not spare:
                with self.subTest(name):
                    self.skipTest("CARTPICK_THREAD_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
                continue
            read_end, write_end = os.pipe()
            try:
                start = Start(env={"LD_PRELOAD": spare} if elsewhere else {},
                              preexec=[lambda n=stream, w=write_end: os.dup2(w, n)])
                with self.subTest(name), Picker(tree, "stalled", layout=Layout(standin=standin), start=start) as p:
                    stall(write_end)
                    press(p, keys)
                    self.assertTrue(p.running(), f"it ended with {p.process.poll()} before the signal")
                    if elsewhere:
                        tid = other_thread(p.pid, sig)
                        self.assertIsNotNone(tid, "the spare thread is not there")
                        send_to_thread(p.pid, tid, sig)
                    else:
                        p.send_signal(sig)
                    self.assertEqual(p.wait(timeout=2 * STEP_TIMEOUT), -sig, f"{sig.name} did not end it")
                    self.assertFalse(p.standin_ran(), "launched after the signal")
                    os.close(write_end)
                    write_end = None
                    written = drain(read_end).lstrip(b"#")
                    expected = whole(p.folder)
                    self.assertEqual(written, expected[:len(written)],
                                     "what reached the pipe is not a beginning of its output")
            finally:
                for fd in (read_end, write_end):
                    if fd is not None:
                        os.close(fd)

    def test_no_ending_leaves_a_flag_of_its_own_on_a_shared_stream(self):
        """The picker's standard streams are one terminal, as a login
        shell's are (one description on 0, 1 and 2, which the shell goes on
        using), or standard output a pipe: SIGTERM, then SIGKILL, which
        leaves the picker no moment of its own, at each moment of its
        ending (held in the last frame's present, held in SDL's shutdown,
        waiting in a write to a full pipe or to a terminal whose output is
        stopped, as Ctrl-S stops it, in the launch's wait). The picker
        stops waiting for readers once it has the signal, but never by a
        flag on a description it shares: afterwards the terminal and the
        pipe have the flags they had before it started, and nothing ran."""
        stuck = os.environ.get("CARTPICK_STUCK_SHIM")
        fork = os.environ.get("CARTPICK_FORK_SHIM")
        if not stuck or not fork:
            self.skipTest("CARTPICK_STUCK_SHIM or CARTPICK_FORK_SHIM names no preload library "
                          "(set by tests/e2e/CMakeLists.txt)")
        if not pty_available():
            self.skipTest(f"no pseudo-terminal can be opened here: {pty_available.reason}")
        held_in = lambda call: {"LD_PRELOAD": stuck, "CARTPICK_STUCK_IN": call}
        cases = [
            # name, tree, stdout a pipe, env, keys, output stopped
            ("the last frame", SMALL, False, held_in("SDL_UpdateRect"), [], False),
            ("SDL_Quit held", SMALL, False, held_in("SDL_Quit"), [("Escape",)], False),
            ("a write to a full pipe", THOUSAND, True, held_in("SDL_Quit"), [("Down", "Return")], False),
            ("a write to a stopped terminal", THOUSAND, False, held_in("SDL_Quit"), [("Down", "Return")], True),
            ("the launch's wait", SMALL, False, {"LD_PRELOAD": fork, "CARTPICK_FORK_TIMING": "stopped"},
             [("Down",)], False),
        ]
        for name, tree, piped, env, keys, output_stopped in cases:
            master, terminal = os.openpty()
            tty.setraw(terminal)
            read_end, write_end = os.pipe() if piped else (None, None)
            reader = threading.Thread(target=read_all_of, args=(master,), daemon=True)
            reader.start()
            try:
                shared = {"terminal": terminal} if not piped else {"terminal": terminal, "pipe": write_end}
                given = {what: fcntl.fcntl(fd, fcntl.F_GETFL) for what, fd in shared.items()}

                def streams(t=terminal, w=write_end):
                    for n in range(3):
                        os.dup2(w if n == 1 and w is not None else t, n)

                start = Start(preexec=[streams], env=env)
                with self.subTest(name), Picker(tree, "shared", start=start) as p:
                    if piped:
                        stall(write_end)
                    if output_stopped:
                        termios.tcflow(terminal, termios.TCOOFF)
                    press(p, keys)
                    child = self.launch_held_at_the_fork(p) if name == "the launch's wait" else None
                    self.assertTrue(p.running(), f"it ended with {p.process.poll()} before the signal")
                    p.send_signal(signal.SIGTERM)
                    # Once it has the signal: held, it can do nothing more.
                    self.assertTrue(within(STEP_TIMEOUT, lambda: not p.running() or writes_without_waiting(p)),
                                    "the picker did not act on SIGTERM")
                    p.process.kill()
                    self.assertIn(p.wait(), (-signal.SIGKILL, -signal.SIGTERM))
                    if child is not None:
                        os.kill(child, signal.SIGCONT)
                    self.assertFalse(p.standin_ran(), "the emulator ran after the signal")
                    self.assertEqual({what: oct(fcntl.fcntl(fd, fcntl.F_GETFL)) for what, fd in shared.items()},
                                     {what: oct(flags) for what, flags in given.items()},
                                     "a shared description kept a flag of the picker's")
            finally:
                termios.tcflow(terminal, termios.TCOON)
                for fd in (terminal, read_end, write_end):
                    if fd is not None:
                        os.close(fd)
                reader.join(STEP_TIMEOUT)
                os.close(master)

    def test_an_alarm_from_outside_changes_nothing(self):
        """SIGALRM, which the picker's bound uses, sent by another process
        while the picker waits in a write to a pipe whose reader has
        stalled: the write goes on once the reader reads again, nothing is
        lost from the trace, and Escape ends it with status 0."""
        read_end, write_end = os.pipe()
        got = []
        reader = threading.Thread(target=lambda: got.append(read_all(read_end)), daemon=True)
        try:
            start = Start(preexec=[lambda w=write_end: os.dup2(w, 1)])
            with Picker(THOUSAND, "outside-alarm", layout=Layout(standin=False), start=start) as p:
                stall(write_end)
                p.key("Down", "Return")
                self.assertTrue(p.running(), f"it ended with {p.process.poll()} before the alarm")
                p.send_signal(signal.SIGALRM)
                taken = lambda: not p.running() or not pending(p.pid) & bit(signal.SIGALRM)  # noqa: E731
                self.assertTrue(within(STEP_TIMEOUT, taken), "the alarm was never taken")
                self.assertTrue(p.running(), f"the alarm ended it with {p.process.poll()}")
                os.close(write_end)
                write_end = None
                reader.start()
                p.key("Escape")
                self.assertEqual(p.wait(), 0, p.stderr)
                reader.join(STEP_TIMEOUT)
                self.assertEqual(got[0].lstrip(b"#"), scan_trace(p.folder) + scan_trace(p.folder, b"Games/"))
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)

    def test_an_ending_signal_during_the_launch_starts_nothing(self):
        """SIGINT, SIGTERM or SIGHUP, sent to the picker alone or to its
        whole process group (as Ctrl-C on a terminal is), while it launches,
        at the moment tests/e2e/shims/fork.c makes exact: before the exec of
        the emulator has succeeded, nothing starts and the picker dies by
        the signal without waiting for the exec, however long it takes (made
        slow here, as a slow card would, by the forked child stopping itself
        at the fork; it is continued once the picker has ended); after it,
        the launch stands and the status is 0. So death by a signal means
        the emulator never ran. The emulator begins with its standard
        streams' file status flags exactly as the picker was given them: it
        shares their descriptions for its whole life."""
        shim = os.environ.get("CARTPICK_FORK_SHIM")
        if not shim:
            self.skipTest("CARTPICK_FORK_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        cases = [(sig, group, timing) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                 for group in (False, True) for timing in ("at-fork", "stopped", "after")]
        for sig, group, timing in cases:
            env = {"LD_PRELOAD": shim, "CARTPICK_FORK_TIMING": timing, "CARTPICK_FORK_SIGNAL": str(int(sig)),
                   "CARTPICK_FORK_GROUP": "1" if group else "0"}
            name = f"{sig.name} to the {'process group' if group else 'picker'}, {timing}"
            with self.subTest(name), Picker(SMALL, "stop", start=Start(group=group, env=env)) as p:
                given = p.stream_flags()
                p.key("Down")
                if timing == "stopped":
                    # Otherwise the picker may be gone before its child is seen.
                    child = self.launch_held_at_the_fork(p)
                    (p.signal_group if group else p.send_signal)(sig)
                    # It ends while the exec still stands: the bound only
                    # catches a picker that waits for the exec.
                    status = p.wait()
                    try:
                        os.kill(child, signal.SIGCONT)
                    except ProcessLookupError:      # killed, and reaped by now
                        pass
                else:
                    p.key("Return", settle=False)
                    status = p.wait()
                if timing == "after":
                    self.assertEqual(status, 0, f"{sig.name} after the emulator started ended it: {p.stderr!r}")
                    # A signal to the group reaches the emulator as well,
                    # which may end by it before it has recorded all.
                    if not group:
                        self.assertEqual(p.launched(), (b"./racer.sms", 1))
                else:
                    self.assertEqual(status, -sig, f"{sig.name} before the exec did not end it by {sig.name}")
                    self.assertFalse(p.standin_ran(), "the emulator ran after the signal")
                seen = p.flags()
                if timing == "after" and not group:
                    self.assertIsNotNone(seen, "the stand-in recorded no flags")
                if seen is not None:
                    self.assertEqual({fd: oct(f) for fd, f in seen.items()},
                                     {fd: oct(f) for fd, f in given.items()},
                                     "the emulator began with other stream flags than the picker was given")
                self.assertEqual(p.stderr, b"")

    def launch_held_at_the_fork(self, p):
        """Return on the highlighted ROM, with the fork shim stopping the
        child at the fork: the child's pid once it stands stopped."""
        child = p.key_and_fork("Return")
        self.assertIsNotNone(child, "nothing was forked for the launch")
        deadline = time.monotonic() + STEP_TIMEOUT
        while not stopped(child) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(stopped(child), "the child did not stop")
        return child

    def test_a_signal_that_ends_the_half_started_child_alone_fails_the_launch(self):
        """A signal sent to the forked child alone (stopped at the fork,
        then continued) ends it before its exec: it starts nothing, and the
        picker, which got no signal, says which signal ended the start and
        exits with status 1. SIGTERM is one the child catches and reports,
        SIGKILL one nobody can catch: the same outcome."""
        shim = os.environ.get("CARTPICK_FORK_SHIM")
        if not shim:
            self.skipTest("CARTPICK_FORK_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        for sig, description in ((signal.SIGTERM, b"Terminated"), (signal.SIGKILL, b"Killed")):
            with self.subTest(sig.name), Picker(SMALL, "child-alone",
                                                start=Start(env={"LD_PRELOAD": shim,
                                                                 "CARTPICK_FORK_TIMING": "stopped"})) as p:
                p.key("Down")
                child = self.launch_held_at_the_fork(p)
                os.kill(child, sig)
                os.kill(child, signal.SIGCONT)
                self.assertEqual(p.wait(), 1, p.stderr)
                self.assertFalse(p.standin_ran(), "the emulator ran after the signal")
                self.assertEqual(p.stderr, b"Unable to start ./vantelo: " + description + b"\n")

    # -- the hand-over -----------------------------------------------------

    def test_the_emulator_starts_once_the_screen_and_the_font_are_let_go(self):
        """On a console the emulator can only get the screen, the pad and
        the keyboard once the picker has let go of them: by the time the
        child that becomes the emulator was forked, SDL_Quit and then
        TTF_Quit had each returned once (the fork shim counts them, and the
        child writes the counts down as it execs), and the emulator starts
        with only the standard streams."""
        shim = os.environ.get("CARTPICK_FORK_SHIM")
        if not shim:
            self.skipTest("CARTPICK_FORK_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        with tempfile.TemporaryDirectory(prefix="cartpick-let-go-") as scratch:
            record = os.path.join(scratch, "release")
            env = {"LD_PRELOAD": shim, "CARTPICK_RELEASE_RECORD": record}
            with Picker(SMALL, "let-go", start=Start(env=env)) as p:
                press(p, LAUNCH)
                self.assertEqual(p.wait(), 0, p.stderr)
                self.assertEqual(p.launched(), (b"./racer.sms", 1))
                self.assertStandardStreamsOnly(p)
            with open(record, "rb") as f:
                self.assertEqual(f.read(), b"SDL_Quit 1 TTF_Quit 1")

    def test_a_picker_killed_during_the_launch_leaves_no_child_behind(self):
        """SIGKILL, which the picker cannot catch, at each moment of the
        launch: while it lets go of the screen (no child has been forked:
        the launch only begins once that is done), as soon as fork has
        returned to it (its child has closed everything of the picker's but
        the standard streams and its own two pipes, and waits for its go),
        and with its child stopped at the fork. In each the child ends by
        itself once the picker has gone, without starting anything, since
        the picker's end of the go pipe vanishing is an end of file it sees;
        nothing keeps the picker's window, display connection or files."""
        shim = os.environ.get("CARTPICK_FORK_SHIM")
        if not shim:
            self.skipTest("CARTPICK_FORK_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        for timing in ("in-release", "picker-stops", "stopped"):
            env = {"LD_PRELOAD": shim, "CARTPICK_FORK_TIMING": timing}
            with self.subTest(timing), Picker(SMALL, "killed", start=Start(env=env)) as p:
                p.key("Down")
                if timing == "stopped":
                    child = self.launch_held_at_the_fork(p)
                else:
                    p.key("Return", settle=False)
                    self.assertTrue(within(STEP_TIMEOUT, lambda: stopped(p.pid)), "the picker did not stop")
                    child = children(p.pid)
                if timing == "in-release":
                    self.assertIsNone(child, "a child was forked before the screen was let go")
                if timing == "picker-stops":
                    self.assertIsNotNone(child, "nothing was forked for the launch")
                    # Until it has shed them: bounded, since one it keeps
                    # would never go.
                    within(STEP_TIMEOUT, lambda: held_by(child) == WAITING_CHILD)
                    self.assertEqual(held_by(child), WAITING_CHILD,
                                     "the waiting child holds more than its streams and pipes")
                p.process.kill()
                self.assertEqual(p.wait(), -signal.SIGKILL)
                if timing == "stopped":
                    os.kill(child, signal.SIGCONT)
                if child is not None:
                    self.assertTrue(within(STEP_TIMEOUT, lambda: ended(child)),
                                    "the half-started child outlived the picker")
                self.assertFalse(p.standin_ran(), "the emulator ran after the picker was killed")

    def test_the_emulator_starts_with_the_signals_the_picker_was_given(self):
        """What the picker was started with, ignored or blocked, is what the
        emulator starts with: nothing of the picker's own handling (SDL's, or
        ignoring SIGPIPE) is handed on, and nothing the caller chose is
        undone. (Python starts the picker with SIGPIPE at its default.)"""
        cases = [
            ("SIGHUP ignored, SIGUSR1 blocked", [ignore_signal(signal.SIGHUP), block_signal(signal.SIGUSR1)],
             {"SigBlk": bit(signal.SIGUSR1), "SigIgn": bit(signal.SIGHUP)}),
            ("nothing ignored or blocked", [], {"SigBlk": 0, "SigIgn": 0}),
        ]
        for name, preexec, expected in cases:
            with self.subTest(name), Picker(SMALL, "handed-on", start=Start(preexec=preexec)) as p:
                press(p, LAUNCH)
                self.assertEqual(p.wait(), 0, p.stderr)
                self.assertEqual(p.launched(), (b"./racer.sms", 1))
                got = p.signals()
                self.assertEqual(got, expected, {k: f"{v:016x}" for k, v in (got or {}).items()})

    # -- names -------------------------------------------------------------

    def test_folders_that_sort_before_dot_are_shown_and_reachable(self):
        """Folder names that sort before "." in byte order ("!", "#", "(",
        "-") do not push "." out of the first position of the combined list,
        the one never shown: "." leads, and every other entry keeps its
        listing order, so the screen starts with those folders, then "..",
        and each of them can be entered."""
        tree = ["(Homebrew)/homebrew.sms", "!New/", "#Demos/", "- Hacks -/", "zeta.sms"]
        with Picker(tree, "before-dot") as p:
            # "!New", "#Demos", "(Homebrew)": two down, in; the ROM is under
            # its "..". Escape then ends a picker that went elsewhere, so
            # that its trace shows where.
            press(p, [("Down", "Down", "Return"), ("Down", "Return"), ("Escape",)])
            self.assertEqual(p.wait(), 0, p.stderr)
            names = listing(p.folder)
            expected = scan_trace(p.folder) + scan_trace(p.folder, b"(Homebrew)/")
            top = [b".", b"!New", b"#Demos", b"(Homebrew)", b"- Hacks -", b"..", b"zeta.sms"]
            self.assertEqual(combined_lines(p.stdout)[:len(top)],
                             [b"%d %d %d %s" % (position, names.index(n), names.index(n), n)
                              for position, n in enumerate(top)])
            self.assertEqual(p.launched(), (b"./(Homebrew)/homebrew.sms", 1))
        self.assertEqual(p.stdout, expected)

    # -- limits ------------------------------------------------------------

    def lowest_free_descriptor(self, p):
        held = p.descriptors()
        return min(n for n in range(len(held) + 1) if n not in held)

    def test_no_descriptor_left_for_a_folder(self):
        """With every descriptor up to its limit in use, entering a folder
        cannot read it: "scandir: Too many open files" on standard error, an
        empty list on the screen, and Escape still ends it with status 0."""
        with Picker(["Games/racer.sms"], "no-descriptor") as p:
            p.prlimit(resource.RLIMIT_NOFILE, self.lowest_free_descriptor(p))
            p.key("Down", "Return")
            screen = p.screenshot("empty")
            art = Artwork(p.folder)
            for row in range(len(ROW_YS)):
                self.assertEmptyRow(screen, art, row)
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
            expected = scan_trace(p.folder) + b"0\n1\n2\n"
        self.assertEqual(p.stderr, b"scandir: Too many open files\n")
        self.assertEqual(p.stdout, expected)

    def test_no_descriptor_left_for_the_launch_fails_it(self):
        """With no descriptor left above the standard streams once a folder
        has been entered (RLIMIT_NOFILE lowered to 3: how many the libraries
        free as the picker lets go of the screen differs between SDLs, so
        the limit leaves none whatever they free), starting the emulator
        cannot open the pipes its outcome comes back on: a message naming
        the reason, status 1, no emulator."""
        with Picker(["Games/racer.sms"], "no-descriptor-to-launch") as p:
            p.key("Down", "Return")
            p.prlimit(resource.RLIMIT_NOFILE, 3)
            p.key("Down", "Return")
            self.assertEqual(p.wait(), 1)
            self.assertFalse(p.standin_ran())
            expected = scan_trace(p.folder) + scan_trace(p.folder, b"Games/")
        self.assertEqual(p.stderr, b"Unable to start ./vantelo: Too many open files\n")
        self.assertEqual(p.stdout, expected)

    def test_no_process_left_to_start_the_emulator(self):
        """With no process left under RLIMIT_NPROC (which binds every user
        but root, so as root the picker runs as nobody), fork fails: a
        message naming the reason, status 1, no emulator."""
        user = "nobody" if os.geteuid() == 0 else None
        try:
            with Picker(SMALL, "no-process", start=Start(user=user)) as p:
                p.prlimit(resource.RLIMIT_NPROC, 1)
                press(p, LAUNCH)
                self.assertEqual(p.wait(), 1)
                self.assertFalse(p.standin_ran())
        except CannotRunAs as reason:
            self.skipTest(str(reason))
        self.assertEqual(p.stderr, b"Unable to start ./vantelo: Resource temporarily unavailable\n")

    def test_a_small_address_space_ends_cleanly_or_not_at_all(self):
        """Under an address-space limit (RLIMIT_AS) from so small that the
        loader cannot map the libraries, through sizes where start-up runs
        out of memory, to the size the running picker uses and beyond, every
        run ends in one of these ways, and no other: the loader's or glibc's
        own fatal message with status 127; a message of the picker's and
        status 1 (or, for the ones it goes on after, such as a folder it
        cannot list, whatever Escape then gives); a library's own fatal
        message and the abort it ends with (sdl12-compat failing to load
        SDL2, libxcb or libX11 giving up on the X connection), or Xlib's
        fatal I/O error, with which Xlib itself ends the process with status
        1 from inside a call; a SIGSEGV inside the media libraries' start-up,
        before a line of the start-up scan is written (standard output is
        unbuffered for the sweep, so nothing is lost to stdio), which the
        picker cannot prevent; or it comes up and Escape ends it with 0.
        Nothing of the picker's own dies of a signal, nothing hangs, and
        more room never does worse. Across 95-101 % of the running picker's
        peak the sizes are at most 64 kB apart, so that no band of outcomes
        as narrow as the crashes seen (about 60 kB) falls between two."""
        unbuffered = ["stdbuf", "-o0"]
        with Picker(SMALL, "address-space", start=Start(wrapper=unbuffered)) as p:
            with open(f"/proc/{p.pid}/status") as f:
                peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmPeak:"))
            p.key("Escape")
            self.assertEqual(p.wait(), 0)
        step = 64 * 1024
        sizes = sorted({peak // 8, peak // 2, peak * 3 // 4}
                       | {peak * percent // 100 for percent in range(85, 95)}
                       | set(range(peak * 95 // 100, peak * 101 // 100 + step, step))
                       | {peak * 5 // 4, peak * 2})
        CANNOT_LOAD, FAILS, STARTS = 0, 1, 2
        outcomes = []
        for size in sizes:
            with self.subTest(size=size), Picker(SMALL, "address-space",
                                                 start=Start(need_window=False, wrapper=unbuffered,
                                                             preexec=[limit(resource.RLIMIT_AS, size)])) as p:
                if p.running():
                    p.key("Escape")
                status = p.wait()
                outcome = address_space_outcome(status, p.stdout, p.stderr, scan_trace(p.folder))
                self.assertIsNotNone(outcome, f"{size} bytes ({size * 100 / peak:.1f} % of the peak): status "
                                              f"{status}: {(p.stdout + p.stderr)[-300:]!r}")
                if outcome == STARTS:
                    self.assertIsNotNone(p.window, f"{size} bytes: status 0 without a window")
                outcomes.append((size, outcome))
        seen = [outcome for _, outcome in outcomes]
        self.assertEqual(seen, sorted(seen), f"more room did worse: {outcomes}")
        self.assertEqual(set(seen), {CANNOT_LOAD, FAILS, STARTS},
                         f"the sizes do not span loading, failing and starting: {outcomes}")
        self.assertTrue(all(outcome == STARTS for size, outcome in outcomes if size >= peak * 5 // 4),
                        f"does not start with room to spare over its own peak of {peak}: {outcomes}")

    def test_stdin_closed(self):
        """Standard input closed (`./cartpick <&-`): it is never read, and
        the picker launches as usual."""
        with Picker(SMALL, "stdin-closed", start=Start(stdin=CLOSED)) as p:
            press(p, LAUNCH)
            self.assertEqual(p.wait(), 0, p.stderr)
            self.assertEqual(p.launched(), (b"./racer.sms", 1))


if __name__ == "__main__":
    unittest.main()
