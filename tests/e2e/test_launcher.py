"""The handheld's launcher (handheld/cartpick.gpe), as the firmware's menu
starts it: from another folder, by its full path, at the card's root
beside the program's folder. The card is this
machine's build on SDL's dummy video driver, driven through the pad's FIFO
(test_pad.py), with a stand-in for the firmware's menu in the launcher's one
menu variable. The stand-in menu records what it found when it started:
whether the emulator had started, and whether it had finished. The stand-in
emulator outlives the picker and ends only when the test lets it, so a
launcher that starts the menu as soon as the picker has gone shows it."""

import os
import re
import shutil
import subprocess
import tempfile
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


@unittest.skipUnless(SHIM, "CARTPICK_PAD_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
class LauncherGivesTheMenuBack(unittest.TestCase):
    def setUp(self):
        if on_sdl12_compat():
            self.skipTest("the pad's FIFO stands for a pad on classic SDL only (test_pad.py says why)")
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
        self.pad = Pad()
        self.addCleanup(self.pad.close)

    def lay_out(self):
        """The card, anew: the program's folder with the tree and the held
        emulator, and the launcher beside it naming the stand-in menu."""
        shutil.rmtree(self.root, ignore_errors=True)
        lay_out_card(self.card, installed_folder(), TREE)
        os.rename(os.path.join(self.card, "vantelo"), os.path.join(self.card, "vantelo.standin"))
        written(os.path.join(self.card, "vantelo"), EMULATOR)
        with open(LAUNCHER, "rb") as f:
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
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_JOYSTICK_DEVICE=self.pad.device,
                   LD_PRELOAD=SHIM, VANTELO_RECORD=self.records, LAUNCHER_TEST=self.work)
        env.pop("VANTELO_OUTLIVE", None)
        process = subprocess.Popen([self.launcher], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        if picker:
            self.assertTrue(within(STEP_TIMEOUT, self.pad_open), "the picker never opened the pad")
            self.pad.opened()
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
        self.pad.press(DOWN, B, DOWN, B)               # "..", Games: into Games; "..", racer.sms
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
        self.pad.press(DOWN, START)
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
            if argv[0] == b"./cartpick" and cwd == self.card and state != "Z":
                found.append(pid)
        return found

    def picker_gone(self):
        return not self.pickers()

    def pad_open(self):
        for pid in self.pickers():
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                if any(os.readlink(f"/proc/{pid}/fd/{fd}") == self.pad.device for fd in fds):
                    return True
            except OSError:
                continue
        return False


if __name__ == "__main__":
    unittest.main()
