"""The launch stands only when the emulator's exec did, and the emulator
outlives the picker however the picker was started: the installed picker
as a real process, its child held at exact moments (tests/e2e/shims/fork.c)
or inside a real execve that a slow card holds in the kernel
(slowcard.py), and signals sent to either of them there."""

import contextlib
import errno
import fcntl
import os
import signal
import tempfile
import termios
import unittest
import unittest.mock

from common import STEP_TIMEOUT, within
from slowcard import SlowCard
from test_surroundings import SMALL, children, ended, pty_available, stopped
from xwindow import FILE, PTY, Picker, Start, ignore_signal

LAUNCHED = (b"./racer.sms", 1)

# Every signal that can be caught and whose default ends a process, but
# SIGPIPE and the faults; the real-time ones by their first and last.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGABRT, signal.SIGUSR1, signal.SIGUSR2,
          signal.SIGALRM, signal.SIGTERM, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF,
          signal.SIGSTKFLT, signal.SIGIO, signal.SIGPWR, signal.SIGRTMIN, signal.SIGRTMAX]

# Signals a child may die of before its exec: one nobody can catch, and
# three whose default ends it (one core-dumping).
TO_THE_CHILD = [signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1, signal.SIGTERM]

# The moments a child is held before its exec: before its word that it is
# ready (stopped at the fork), after the picker's go (stopped as it calls
# execve), and inside the execve (a slow card holds its read of the file).
BEFORE_READY, AFTER_GO, IN_EXECVE = "before its ready word", "after the go", "inside a slow execve"
FORK_TIMING = {BEFORE_READY: "stopped", AFTER_GO: "at-exec"}

# A shell with job control on the terminal it leads, as a login shell is:
# the picker runs as its job, in a process group of its own in the
# foreground, and once the job is over the shell takes the terminal back.
JOB_SHELL = r"""
import fcntl, os, signal, sys, termios
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.execv(sys.argv[1], sys.argv[1:])
os.setpgid(job, job)
os.tcsetpgrp(0, job)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
status = os.waitstatus_to_exitcode(os.waitpid(job, 0)[1])
os.tcsetpgrp(0, os.getpgrp())
os._exit(status if status >= 0 else 128 - status)
"""


def lead_a_session_on_the_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Exec(unittest.TestCase):
    def fork_shim(self):
        shim = os.environ.get("CARTPICK_FORK_SHIM")
        if not shim:
            self.skipTest("CARTPICK_FORK_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
        return shim

    def slow_card(self, p):
        """Puts ./vantelo of the picker's folder on a slow card: a SlowCard
        (not yet entered) with the stand-in's bytes, ./vantelo a link to it."""
        why = SlowCard.unavailable()
        if why:
            self.skipTest(why)
        with open(os.path.join(p.folder, "vantelo"), "rb") as f:
            card = SlowCard(f.read())
        p.replace("vantelo", lambda scratch: os.symlink(card.file, scratch))
        return card

    def held_child(self, p, moment, card):
        """Opens the highlighted ROM and returns the launch's child once it
        is held at the moment."""
        if moment == IN_EXECVE:
            p.key("Return", settle=False)
            self.assertTrue(card.held.wait(STEP_TIMEOUT), "the exec did not reach the slow card")
            child = children(p.pid)
            self.assertIsNotNone(child, "nothing was forked for the launch")
        else:
            child = p.key_and_fork("Return")
            self.assertIsNotNone(child, "nothing was forked for the launch")
            self.assertTrue(within(STEP_TIMEOUT, lambda: stopped(child)), f"the child was not held {moment}")
        return child

    def let_go_on(self, child, moment, card):
        """Lets the held child go on from where it was held."""
        if moment == IN_EXECVE:
            card.release()
        else:
            try:
                os.kill(child, signal.SIGCONT)
            except ProcessLookupError:       # killed, and reaped by now
                pass

    def run_held(self, moment, sig, to_picker, env=None, preexec=()):
        """A launch whose child is held at the moment and then gets sig
        (or the picker does, to_picker): the picker's status, its standard
        error, and whether the stand-in ran, decided once the child has
        ended."""
        env = dict(env or {})
        if moment != IN_EXECVE:
            env.update(LD_PRELOAD=self.fork_shim(), CARTPICK_FORK_TIMING=FORK_TIMING[moment])
        with Picker(SMALL, "held", start=Start(env=env, preexec=preexec)) as p:
            card = self.slow_card(p) if moment == IN_EXECVE else None
            with card if card is not None else contextlib.nullcontext():
                p.key("Down")
                child = self.held_child(p, moment, card)
                os.kill(p.pid if to_picker else child, sig)
                if to_picker:
                    status = p.wait()
                self.let_go_on(child, moment, card)
                if not to_picker:
                    status = p.wait()
                # Killed, or the stand-in, which has recorded all by then.
                self.assertTrue(within(STEP_TIMEOUT, lambda: ended(child)), "the held child did not end")
                return status, p.stderr, p.launched(timeout=0)

    def test_a_child_that_dies_before_its_exec_fails_the_launch(self):
        """A signal that ends the launch's child before its exec, however
        it is taken (SIGKILL, which nothing catches, and three whose default
        ends it) and wherever the child is held (before its ready word,
        after the picker's go, inside an execve that a slow card holds in
        the kernel): nothing starts, and the picker, which got no signal,
        says which signal ended the start and exits with status 1."""
        for moment in (BEFORE_READY, AFTER_GO, IN_EXECVE):
            for sig in TO_THE_CHILD:
                with self.subTest(f"{sig.name} {moment}"):
                    status, err, launched = self.run_held(moment, sig, to_picker=False)
                    self.assertEqual(status, 1, err)
                    self.assertIsNone(launched, "the emulator ran after the signal")
                    self.assertEqual(err, b"Unable to start ./vantelo: %s\n" % signal.strsignal(sig).encode())

    def test_every_ending_signal_to_the_picker_in_a_slow_exec_starts_nothing(self):
        """Every signal that would end the picker, sent while its child is
        inside an execve that the card holds: the picker ends by it at once,
        without waiting for the card, and once the card answers nothing
        starts. SIGKILL, which nothing catches, is the one exception: the
        child had its go, and the emulator starts once the card answers,
        as docs/usage.md says."""
        for sig in ENDING + [signal.SIGKILL]:
            with self.subTest(sig.name):
                status, err, launched = self.run_held(IN_EXECVE, sig, to_picker=True)
                self.assertEqual(status, -sig, err)
                if sig == signal.SIGKILL:
                    self.assertEqual(launched, LAUNCHED, "the emulator did not start after the card answered")
                else:
                    self.assertIsNone(launched, f"the emulator ran after {sig.name}")
                    self.assertEqual(err, b"")

    def test_sigchld_ignored_at_start_changes_no_outcome(self):
        """Started with SIGCHLD ignored (the kernel would then reap the
        launch's child by itself), the picker tells every outcome of a
        launch as with SIGCHLD at its default: a child killed before its
        ready word or inside a slow exec, a failed exec, a launch that
        stands."""
        for given in ("default", "ignored"):
            preexec = [ignore_signal(signal.SIGCHLD)] if given == "ignored" else []
            for moment in (BEFORE_READY, IN_EXECVE):
                with self.subTest(f"SIGCHLD {given}, SIGKILL {moment}"):
                    status, err, launched = self.run_held(moment, signal.SIGKILL, to_picker=False,
                                                          preexec=preexec)
                    self.assertEqual((status, err, launched), (1, b"Unable to start ./vantelo: Killed\n", None))
            with self.subTest(f"SIGCHLD {given}, no emulator"), Picker(SMALL, "no-emulator",
                                                                       start=Start(preexec=preexec)) as p:
                os.unlink(os.path.join(p.folder, "vantelo"))
                p.key("Down", "Return")
                self.assertEqual(p.wait(), 1)
                self.assertEqual(p.stderr, b"Unable to start ./vantelo: No such file or directory\n")
            with self.subTest(f"SIGCHLD {given}, launched"), Picker(SMALL, "launched",
                                                                    start=Start(preexec=preexec)) as p:
                p.key("Down", "Return")
                self.assertEqual(p.wait(), 0, p.stderr)
                self.assertEqual(p.launched(), LAUNCHED)

    def test_the_emulator_outlives_the_picker_however_it_was_started(self):
        """The picker started as the leader of its session on a terminal
        (`exec ./cartpick` from a login shell), as the job of a shell that
        leads the terminal's session, and as the leader of a session with
        no terminal: once the picker has exited and been reaped (a session
        leader's exit is where the kernel hangs up the terminal's
        foreground group), the stand-in, asked over a FIFO, answers with
        the exact argument and has had no SIGHUP."""
        cases = [
            ("leading its session on a terminal", PTY, (), [lead_a_session_on_the_terminal]),
            ("the job of a shell on a terminal", PTY, ("python3", "-c", JOB_SHELL), []),
            ("leading a session with no terminal", FILE, (), [os.setsid]),
        ]
        for name, stdin, wrapper, preexec in cases:
            if stdin == PTY and not pty_available():
                with self.subTest(name):
                    self.skipTest(f"no pseudo-terminal can be opened here: {pty_available.reason}")
                continue
            with tempfile.TemporaryDirectory(prefix="cartpick-answer-") as answers, self.subTest(name):
                ask = os.path.join(answers, "ask")
                os.mkfifo(ask)
                start = Start(stdin=stdin, wrapper=wrapper, preexec=preexec, env={"VANTELO_ANSWER": answers})
                # The harness tells the SDL from the process it started,
                # which is the shell here, not the picker under it.
                checked = {"CARTPICK_E2E_SDL": ""} if wrapper else {}
                with unittest.mock.patch.dict(os.environ, checked), Picker(SMALL, "outlives", start=start) as p:
                    p.key("Down", "Return")
                    self.assertEqual(p.wait(), 0, p.stderr)
                    self.assertTrue(within(STEP_TIMEOUT, lambda: ask_once(ask)),
                                    "the stand-in is not there to be asked")
                    answer = os.path.join(answers, "answer")
                    self.assertTrue(within(STEP_TIMEOUT, lambda: os.path.exists(answer)),
                                    "the stand-in did not answer")
                    with open(answer, "rb") as f:
                        self.assertEqual(f.read(), b"./racer.sms\nno hangup\n")


def ask_once(fifo):
    """Writes the question into the FIFO if its reader holds it open:
    whether it did."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.ENXIO:
            return False
        raise
    try:
        os.write(fd, b"record\n")
    finally:
        os.close(fd)
    return True


if __name__ == "__main__":
    unittest.main()
