"""The handheld's launcher (handheld/cartpick.gpe), as a menu might
start it: from another folder, by its full path, at the card's root
beside the program's folder. The card is this machine's build on SDL's
dummy video driver, driven through the pad's FIFO (test_pad.py), with a
stand-in for the firmware's menu in the launcher's one menu variable.

Each row is a run of round trips, as a user makes them: the stand-in menu
starts the launcher, the picker launches a stand-in emulator (or quits,
or cannot start), the menu comes back and starts the launcher again. The
emulator stand-ins end in the ways a program may end:
they exit; they exec the menu (as the platform's sample script ends,
samples/lua_hello/wrapper.gpe of lheckemann/open2x at
6dca2669559c4bcd3674640b0db147e8b2b22ffd); they leave a child that holds
their output and outlives them. Each is held until the test lets it end, and
the stand-in menu records, as it starts, whether an emulator was running
then. The whole run has a reaper of its own (a subreaper, to which every
orphan goes): it ends once every process the launcher started, directly
or not, has ended and been reaped. Then the menu's starts are counted:
one for each ending, each with no emulator running. A launcher that stays
behind shows as a run that does not end, or as a menu started twice.

The same rows run on the handheld's own card folder under qemu when
scripts/handheld.sh names it (CARTPICK_HANDHELD_CARD, CARTPICK_HANDHELD_QEMU):
its launcher and its static ARMv4T program on an ARMv4T core, the pad a FIFO
at the /dev/GPIO that qemu's -L prefix puts in the device's place."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import sys
import time
import unittest

from common import SETTLE, STEP_TIMEOUT, installed_folder, lay_out_card, within
from xwindow import on_sdl12_compat
from test_pad import B, DOWN, SHIM, START, Pad

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, os.pardir, os.pardir, "handheld", "cartpick.gpe")
MENU_LINE = re.compile(rb"^menu=.*$", re.MULTILINE)

TREE = ["Games/racer.sms", "alpha.sms"]
# "..", Games: into Games; "..", racer.sms: launched.
TO_RACER = (DOWN, B, DOWN, B)
# A failsafe for a run that hangs (a launcher left waiting), not a measure.
RUN_BOUND = 60

# The card's ./vantelo: the stand-in emulator records its arguments, says
# it runs, and is held until the test lets this trip's emulator end. Then
# it ends as the trip's kind says: "exit", "menu" (exec'ing the menu, from
# the menu's folder) or "child" (a child holding its output outlives it,
# until the test lets every such child go).
EMULATOR = """#!/bin/sh
"$0.standin" "$@"
trip=$(cat "$LAUNCHER_TEST/trip")
kind=$(cat "$LAUNCHER_TEST/kind")
: > "$LAUNCHER_TEST/running"
if [ "$kind" = child ]; then
  (
    i=0
    while [ ! -e "$LAUNCHER_TEST/children-go" ] && [ "$i" -lt 30000 ]; do sleep 0.01; i=$((i + 1)); done
    echo "the emulator's child ends"
  ) &
fi
i=0
while [ ! -e "$LAUNCHER_TEST/go.$trip" ] && [ "$i" -lt 30000 ]; do sleep 0.01; i=$((i + 1)); done
rm -f "$LAUNCHER_TEST/running"
if [ "$kind" = menu ]; then
  cd "$MENU_FOLDER" && exec "$MENU"
fi
"""

# The firmware's menu, stood in for: each start is one line of menu.log,
# what it finds (an emulator running or not) and where; then, while the
# test wants more trips, it starts the launcher again once the test lets
# it, as a user does.
MENU = """#!/bin/sh
if [ -e "$LAUNCHER_TEST/running" ]; then found="emulator running"; else found="emulator not running"; fi
echo "$found $(pwd)" >> "$LAUNCHER_TEST/menu.log"
starts=$(wc -l < "$LAUNCHER_TEST/menu.log")
if [ -e "$LAUNCHER_TEST/again.$starts" ]; then
  i=0
  while [ ! -e "$LAUNCHER_TEST/menu-go.$starts" ] && [ "$i" -lt 30000 ]; do sleep 0.01; i=$((i + 1)); done
  exec "$LAUNCHER_PATH"
fi
"""

# Starts the launcher as a subreaper's child, so that every orphan of the
# run comes to it, and reaps until nothing is left; writes the launcher's
# status once the last descendant has been reaped (its standard output is
# the launcher's, and so the pickers' and the emulators').
REAPER = """
import ctypes, os, subprocess, sys
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("prctl: " + os.strerror(ctypes.get_errno()))
launcher = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)
status = None
while True:
    try:
        pid, code = os.wait()
    except ChildProcessError:
        break
    if pid == launcher.pid:
        status = os.waitstatus_to_exitcode(code)
with open(os.path.join(os.environ["LAUNCHER_TEST"], "status"), "w") as f:
    f.write(str(status))
"""


def written(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class LauncherRows:
    """The rows; a machine's class says how the card's program runs and
    how its pad is pressed."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="cartpick-launcher-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        # The launcher at the card's root, the program's folder beside it.
        self.root = os.path.join(self.work, "card")
        self.card = os.path.join(self.root, "cartpick")
        self.records = os.path.join(self.work, "records")
        self.menu_folder = os.path.join(self.work, "firmware")
        os.mkdir(self.records)
        os.mkdir(self.menu_folder)
        self.menu = os.path.join(self.menu_folder, "menu")
        written(self.menu, MENU)
        self.lay_out()

    def lay_out(self):
        """The card, anew: the program's folder with the tree and the held
        emulator, and the launcher beside it naming the stand-in menu."""
        shutil.rmtree(self.root, ignore_errors=True)
        lay_out_card(self.card, self.program_folder(), TREE)
        os.rename(os.path.join(self.card, "vantelo"), os.path.join(self.card, "vantelo.standin"))
        written(os.path.join(self.card, "vantelo"), EMULATOR)
        self.program_laid_out()
        with open(self.launcher_file(), "rb") as f:
            launcher, replaced = MENU_LINE.subn(b"menu=" + os.fsencode(self.menu), f.read())
        self.assertEqual(replaced, 1, "the launcher names the menu in exactly one variable")
        self.launcher = os.path.join(self.root, "cartpick.gpe")
        with open(self.launcher, "wb") as f:
            f.write(launcher)
        os.chmod(self.launcher, 0o755)

    def note(self, name, text=""):
        with open(os.path.join(self.work, name), "w") as f:
            f.write(text)

    def starts(self):
        try:
            with open(os.path.join(self.work, "menu.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def run_trips(self, trips):
        """The launcher started from the work folder (not the card's) by
        its full path, as a menu starts a program, then each trip in turn:
        (kind, presses), kind being how the emulator ends, "quit" (the
        presses end the picker) or "broken" (the program cannot start).
        Returns the menu's starts and the reaper's output, once every
        descendant of the run has been reaped."""
        for trip in range(1, len(trips)):
            self.note(f"again.{trip}")
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", VANTELO_RECORD=self.records, LAUNCHER_TEST=self.work,
                   LAUNCHER_PATH=self.launcher, MENU=self.menu, MENU_FOLDER=self.menu_folder, **self.pad_env())
        env.pop("VANTELO_OUTLIVE", None)
        reaper = subprocess.Popen([sys.executable, "-c", REAPER, self.launcher], cwd=self.work, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True)
        self.addCleanup(self.stop, reaper)
        for trip, (kind, presses) in enumerate(trips, 1):
            self.note("trip", str(trip))
            self.note("kind", kind)
            if kind != "broken":
                self.assertTrue(within(STEP_TIMEOUT, self.pad_open), f"trip {trip}: the picker never opened the pad")
                self.pad_opened()
                self.press(*presses)
            if kind not in ("quit", "broken"):
                running = os.path.join(self.work, "running")
                self.assertTrue(within(STEP_TIMEOUT, lambda: os.path.exists(running)),
                                f"trip {trip}: the emulator never started")
                self.assertEqual(len(self.starts()), trip - 1, f"trip {trip}: the menu started over the emulator")
                self.note(f"go.{trip}")
            self.assertTrue(within(STEP_TIMEOUT, lambda: len(self.starts()) >= trip),
                            f"trip {trip} ({kind}): the menu never came back")
            # The menu is back: nothing of the launcher may stay.
            self.assertTrue(within(STEP_TIMEOUT, lambda: not self.launchers()),
                            f"trip {trip} ({kind}): the launcher still runs beside the menu")
            self.note(f"menu-go.{trip}")
        self.note("children-go")
        try:
            out, err = reaper.communicate(timeout=RUN_BOUND)
        except subprocess.TimeoutExpired:
            self.fail(f"something of the run was still there after {RUN_BOUND} s; the menu started "
                      f"{len(self.starts())} times")
        return self.starts(), out, err

    def stop(self, reaper):
        """Whatever a failed row left: the run's whole session ended."""
        try:
            os.killpg(reaper.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        reaper.communicate()

    def assertCameBackOnceEach(self, trips, starts, out, err):
        self.assertEqual(starts, [f"emulator not running {self.menu_folder}"] * len(trips),
                         f"the menu's starts for {[kind for kind, _ in trips]}: {err!r}")
        with open(os.path.join(self.work, "status")) as f:
            self.assertEqual(f.read(), "0", "the launcher's status, once everything was reaped")
        # Each picker's scan trace reached the menu's standard output.
        self.assertEqual(out.count(b"0\n1\n2\n3\n"), sum(2 if presses == TO_RACER else 1
                                                      for kind, presses in trips if kind != "broken"))

    def test_the_menu_comes_back_once_however_the_emulator_ends(self):
        """Round trips: the emulator exits, execs the menu, leaves a child
        holding its output, execs the menu again; Start quits; the emulator
        exits. Each time the menu comes back once, only after the emulator
        has ended, and nothing is left once the last menu has ended."""
        trips = [("exit", TO_RACER), ("menu", TO_RACER), ("child", TO_RACER), ("menu", TO_RACER),
                 ("quit", (DOWN, START)), ("exit", TO_RACER)]
        starts, out, err = self.run_trips(trips)
        with open(os.path.join(self.records, "arg"), "rb") as f:
            self.assertEqual(f.read(), b"./Games/racer.sms")
        with open(os.path.join(self.records, "argc")) as f:
            self.assertEqual(f.read(), "1")
        self.assertCameBackOnceEach(trips, starts, out, err)

    def test_the_menu_comes_back_when_cartpick_cannot_start(self):
        """A card whose program folder is gone, or whose program cannot be
        run: the shell says so, and the menu comes back once."""
        for broken, spoil in (("no program folder", lambda: shutil.rmtree(self.card)),
                              ("program not executable", lambda: os.chmod(os.path.join(self.card, "cartpick"), 0o644))):
            with self.subTest(broken):
                self.lay_out()
                spoil()
                trips = [("broken", ()), ("broken", ())]
                starts, out, err = self.run_trips(trips)
                self.assertCameBackOnceEach(trips, starts, out, err)
                self.assertNotEqual(err, b"", "the shell said nothing of what failed")
                for record in ("menu.log", "status"):
                    os.unlink(os.path.join(self.work, record))

    def launchers(self):
        """The live processes running this row's launcher: a shell given
        its path."""
        return [pid for pid, argv, _ in self.processes() if argv[1:2] == [os.fsencode(self.launcher)]]

    def processes(self):
        """The live processes, each as its id, arguments and folder."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                continue
            if state != "Z":
                found.append((pid, argv, cwd))
        return found

    def pickers(self):
        """The live processes running the card's ./cartpick, by their
        command line and folder in /proc."""
        return [pid for pid, argv, cwd in self.processes() if self.runs_the_picker(argv) and cwd == self.card]

    def pad_open(self):
        for pid in self.pickers():
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                if any(os.readlink(f"/proc/{pid}/fd/{fd}") == self.pad_device for fd in fds):
                    return True
            except OSError:
                continue
        return False


@unittest.skipUnless(SHIM, "CARTPICK_PAD_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
class OnThisMachinesBuild(LauncherRows, unittest.TestCase):
    """This machine's install, its pad SDL's own Linux joystick driver
    reading a FIFO (test_pad.py's)."""

    def setUp(self):
        if on_sdl12_compat():
            self.skipTest("the pad's FIFO stands for a pad on classic SDL only (test_pad.py says why)")
        self.pad = Pad()
        self.addCleanup(self.pad.close)
        self.pad_device = self.pad.device
        super().setUp()

    def program_folder(self):
        return installed_folder()

    def program_laid_out(self):
        pass

    def launcher_file(self):
        return LAUNCHER

    def pad_env(self):
        return {"SDL_JOYSTICK_DEVICE": self.pad.device, "LD_PRELOAD": SHIM}

    def pad_opened(self):
        self.pad.opened()

    def press(self, *buttons):
        self.pad.press(*buttons)

    def runs_the_picker(self, argv):
        return argv[0] == b"./cartpick"


HANDHELD_CARD = os.environ.get("CARTPICK_HANDHELD_CARD")
if HANDHELD_CARD:
    class OnTheHandheldsBuild(LauncherRows, unittest.TestCase):
        """The handheld's card folder as scripts/handheld.sh lays it out:
        its launcher, and its program run by qemu (CARTPICK_HANDHELD_QEMU)
        through a ./cartpick that only execs qemu on it, so the launcher
        runs exactly its own command and the process it waits on is the
        one that runs the picker."""

        def setUp(self):
            self.prefix = tempfile.mkdtemp(prefix="cartpick-gpio-")
            self.addCleanup(shutil.rmtree, self.prefix, ignore_errors=True)
            sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "handheld"))
            import pad
            self.gp2x = pad
            self.fifo = pad.Fifo(os.path.join(self.prefix, "dev", "GPIO"))
            self.addCleanup(self.fifo.close)
            self.pad_device = self.fifo.path
            super().setUp()

        def program_folder(self):
            return os.path.join(HANDHELD_CARD, "cartpick")

        def program_laid_out(self):
            program = os.path.join(self.card, "cartpick")
            os.rename(program, program + ".arm")
            written(program, f'#!/bin/sh\nexec {os.environ["CARTPICK_HANDHELD_QEMU"]} -L "{self.prefix}" '
                             './cartpick.arm "$@"\n')

        def launcher_file(self):
            return os.path.join(HANDHELD_CARD, "cartpick.gpe")

        def pad_env(self):
            return {}

        def pad_opened(self):
            pass

        def press(self, *buttons):
            self.fifo.gpio_walk(buttons)
            time.sleep(SETTLE)

        def runs_the_picker(self, argv):
            return b"./cartpick.arm" in argv or argv[0] == b"./cartpick"


if __name__ == "__main__":
    unittest.main()
