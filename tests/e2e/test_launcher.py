"""The handheld's launcher (handheld/cartpick.gpe), as the firmware's menu
starts it: from another folder, by its full path, at the card's root
beside the program's folder. The card is this
machine's build on SDL's dummy video driver, driven through the pad's FIFO
(test_pad.py), with a stand-in for the firmware's menu in the launcher's one
menu variable. The stand-in menu records what it found when it started:
whether the emulator had started, and whether it had finished. The stand-in
emulator outlives the picker and ends only when the test lets it, so a
launcher that starts the menu as soon as the picker has gone shows it.

The same rows run on the handheld's own card folder under qemu when
scripts/handheld.sh names it (CARTPICK_HANDHELD_CARD, CARTPICK_HANDHELD_QEMU):
its launcher and its static ARMv4T program on an ARMv4T core, the pad a FIFO
at the /dev/GPIO that qemu's -L prefix puts in the device's place."""

import os
import re
import shutil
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

# The card's ./vantelo: the stand-in emulator, then held until the test
# lets it end; its last act is to say it has finished.
EMULATOR = """#!/bin/sh
"$0.standin" "$@"
i=0
while [ ! -e "$LAUNCHER_TEST/release" ] && [ "$i" -lt 1000 ]; do
  sleep 0.01
  i=$((i + 1))
done
: > "$LAUNCHER_TEST/finished"
"""

# The firmware's menu, stood in for: what it finds as it starts, and where.
MENU = """#!/bin/sh
{
  if [ -e "$VANTELO_RECORD/arg" ]; then echo "emulator started"; else echo "emulator not started"; fi
  if [ -e "$LAUNCHER_TEST/finished" ]; then echo "emulator finished"; else echo "emulator not finished"; fi
  pwd
} > "$LAUNCHER_TEST/menu.tmp"
mv "$LAUNCHER_TEST/menu.tmp" "$LAUNCHER_TEST/menu"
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

    def start(self, picker=True):
        """The launcher, started from the work folder (not the card's) by
        its full path, as a menu starts a program; with picker, once the
        picker it starts has opened the pad."""
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", VANTELO_RECORD=self.records,
                   LAUNCHER_TEST=self.work, **self.pad_env())
        env.pop("VANTELO_OUTLIVE", None)
        process = subprocess.Popen([self.launcher], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        if picker:
            self.assertTrue(within(STEP_TIMEOUT, self.pad_open), "the picker never opened the pad")
            self.pad_opened()
        return process

    def stop(self, process):
        open(os.path.join(self.work, "release"), "w").close()
        if process.poll() is None:
            process.kill()
        process.communicate()

    def menu_record(self):
        path = os.path.join(self.work, "menu")
        self.assertTrue(within(STEP_TIMEOUT, lambda: os.path.exists(path)), "the menu never started")
        with open(path) as f:
            return f.read().splitlines()

    def test_the_menu_comes_back_only_once_the_emulator_has_ended(self):
        """B on racer.sms in Games: the emulator gets its one argument and
        outlives the picker; the menu has not started while it runs, and
        finds it finished once it has ended."""
        launcher = self.start()
        self.press(DOWN, B, DOWN, B)               # "..", Games: into Games; "..", racer.sms
        arg = os.path.join(self.records, "arg")
        self.assertTrue(within(STEP_TIMEOUT, lambda: os.path.exists(arg)), "the emulator never started")
        with open(arg, "rb") as f:
            self.assertEqual(f.read(), b"./Games/racer.sms")
        with open(os.path.join(self.records, "argc")) as f:
            self.assertEqual(f.read(), "1")
        self.assertTrue(within(STEP_TIMEOUT, self.picker_gone), "the picker is still there")
        # The picker has gone and the emulator runs: nothing may start now.
        self.assertFalse(within(SETTLE, lambda: os.path.exists(os.path.join(self.work, "menu"))),
                         "the menu started while the emulator ran")
        open(os.path.join(self.work, "release"), "w").close()
        self.assertEqual(self.menu_record(), ["emulator started", "emulator finished", self.menu_folder])
        self.assertEqual(launcher.wait(STEP_TIMEOUT), 0)

    def test_the_menu_comes_back_after_a_quit(self):
        """Start quits: nothing is launched, and the menu starts, in its own
        folder."""
        launcher = self.start()
        self.press(DOWN, START)
        self.assertEqual(self.menu_record(), ["emulator not started", "emulator not finished", self.menu_folder])
        self.assertEqual(launcher.wait(STEP_TIMEOUT), 0)

    def test_the_menu_comes_back_when_cartpick_cannot_start(self):
        """A card whose program folder is gone, or whose program cannot be
        run: the shell says so, and the menu still comes back."""
        for broken, spoil in (("no program folder", lambda: shutil.rmtree(self.card)),
                              ("program not executable", lambda: os.chmod(os.path.join(self.card, "cartpick"), 0o644))):
            with self.subTest(broken):
                self.lay_out()
                spoil()
                launcher = self.start(picker=False)
                self.assertEqual(self.menu_record(), ["emulator not started", "emulator not finished", self.menu_folder])
                self.assertEqual(launcher.wait(STEP_TIMEOUT), 0)
                self.assertNotEqual(launcher.communicate()[1], b"", "the shell said nothing of what failed")
                os.unlink(os.path.join(self.work, "menu"))

    def pickers(self):
        """The live processes running the card's ./cartpick, by their
        command line and folder in /proc."""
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
            if self.runs_the_picker(argv) and cwd == self.card and state != "Z":
                found.append(pid)
        return found

    def picker_gone(self):
        return not self.pickers()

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
