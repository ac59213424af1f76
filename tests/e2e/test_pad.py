"""The pad as the handheld has it: SDL's own Linux joystick driver reading
struct js_event records from the device SDL_JOYSTICK_DEVICE names. Here that
device is a FIFO the test writes into, and a preloaded library
(shims/pad.c) answers the driver's queries for it as the GP2X's pad does:
19 buttons, no axes."""

import os
import shutil
import tempfile
import time
import unittest

from common import JS_EVENT, JS_EVENT_BUTTON, JS_EVENT_INIT, SETTLE
from common import PAD_B as B, PAD_BUTTONS as BUTTONS, PAD_DOWN as DOWN, PAD_IGNORED as IGNORED, \
    PAD_START as START, PAD_UP as UP
from xwindow import Picker, Start, on_sdl12_compat

SHIM = os.environ.get("CARTPICK_PAD_SHIM")

TREE = ["Games/racer.sms", "Games/zeta.gg", "alpha.sms", "beta.sms"]


class Pad:
    """The FIFO that stands for the pad's device, held open for writing (so
    that SDL's opens of it never wait), with its records timed like a
    driver's."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="cartpick-pad-")
        self.device = os.path.join(self.folder, "js0")
        os.mkfifo(self.device)
        self.fd = os.open(self.device, os.O_RDWR)
        self.began = time.monotonic()

    def close(self):
        os.close(self.fd)
        shutil.rmtree(self.folder, ignore_errors=True)

    def send(self, number, value, kind=JS_EVENT_BUTTON):
        ms = int((time.monotonic() - self.began) * 1000) & 0xFFFFFFFF
        os.write(self.fd, JS_EVENT.pack(ms, value, kind, number))

    def opened(self):
        """What the Linux driver sends first on every open: each button's
        state, all released, marked as initial."""
        for n in range(BUTTONS):
            self.send(n, 0, JS_EVENT_BUTTON | JS_EVENT_INIT)

    def press(self, *numbers):
        """Presses and releases each button in turn. The events queue up in
        order, one handled a frame; the unpaced loop has taken them all by
        the pause after the last."""
        for n in numbers:
            self.send(n, 1)
            self.send(n, 0)
        time.sleep(SETTLE)


@unittest.skipUnless(SHIM, "CARTPICK_PAD_SHIM names no preload library (set by tests/e2e/CMakeLists.txt)")
class PadThroughSDLsDriver(unittest.TestCase):
    def setUp(self):
        if on_sdl12_compat():
            # Tried, with and without SDL_JOYSTICK_LINUX_CLASSIC=1: SDL2 opens
            # the FIFO and takes its name from the shim, but counts its
            # buttons through evdev queries (0 of them), and its event pump
            # then dies of SIGSEGV with a record waiting. A real pad is an
            # evdev device that SDL2 finds through udev and sysfs, which a
            # FIFO cannot be.
            self.skipTest("on sdl12-compat SDL2 takes a pad's buttons from evdev, which a FIFO with a "
                          "preloaded ioctl shim cannot stand for (SDL2 then crashes in its event pump)")
        self.pad = Pad()
        self.addCleanup(self.pad.close)

    def picker(self, label):
        return Picker(TREE, label, start=Start(env={"SDL_JOYSTICK_DEVICE": self.pad.device, "LD_PRELOAD": SHIM}))

    def assertPadOpen(self, p):
        self.assertIn(self.pad.device, p.descriptors().values(), "SDL did not open the pad's device")

    def test_the_pads_buttons_move_enter_and_launch(self):
        """4 moves down, 0 up and 13 opens: into Games, down twice to
        zeta.gg, up to racer.sms, and 13 launches it. The other fifteen
        buttons, pressed at each stop, change nothing. The emulator gets the
        standard streams and not the pad's descriptor."""
        with self.picker("pad-walk") as p:
            self.assertPadOpen(p)
            self.pad.opened()
            self.pad.press(*IGNORED)
            self.pad.press(DOWN, B)                # the top shows "..", Games: into Games
            self.pad.press(*IGNORED)
            self.pad.press(DOWN, DOWN, UP)         # "..", racer.sms, zeta.gg: back on racer.sms
            self.pad.press(*IGNORED)
            self.assertTrue(p.running(), f"a button ended it with {p.process.poll()}")
            self.pad.press(B)
            self.assertEqual(p.wait(), 0, p.stderr)
            self.assertEqual(p.launched(), (b"./Games/racer.sms", 1))
            self.assertEqual(p.stdout.count(b"0\n1\n2\n3\n"), 2, "one scan at start, one of Games")
            # ls, which makes the record, has 3 for the folder it lists.
            self.assertEqual(p.fds(), [0, 1, 2, 3], "the emulator's descriptors")
        self.assertEqual(p.stderr, b"")

    def test_start_quits_without_launching(self):
        """8 (Start) on a ROM leaves with status 0 and starts nothing."""
        with self.picker("pad-quit") as p:
            self.assertPadOpen(p)
            self.pad.opened()
            self.pad.press(DOWN, DOWN)             # "..", Games, alpha.sms
            self.pad.press(START)
            self.assertEqual(p.wait(), 0, p.stderr)
            self.assertFalse(p.standin_ran(), "Start started the emulator")
            self.assertEqual(p.stdout.count(b"0\n1\n2\n3\n"), 1, "the one scan at start")


if __name__ == "__main__":
    unittest.main()
