"""The console rows on a machine of the handheld's kind: the handheld's own
static ARMv4T program (scripts/handheld.sh's card folder) on qemu's ARM
Versatile PB, with an old-ABI-capable kernel's framebuffer, a FAT card
mounted read-only by the kernel's vfat and the machine's keyboard
(tests/e2e/console/arm-guest.sh builds it). Compared with the X window run
of the native build on a copy of the card's tree as the guest lists it:
every pixel of the 320x240 picture in 5-6-5, the trace byte for byte, the
launch; and the hand-over to an emulator that takes the screen (the SDL
stand-in, built for the handheld too).

Run by tests/e2e/console/arm-guest.sh --rows (CARTPICK_ARM_GUEST_DIR,
CARTPICK_BUILD_DIR); one boot for every row."""

import atexit
import os
import signal
import shutil
import tempfile
import unittest

from console.arm import HANDHELD_CARD, ArmGuest, ArmPicker
from console.backend import make_fat_card
from console.rows import CARD, LATIN1, OUT_RUN, SUBFOLDER, TO_OUT_RUN, WALK, assert_let_go, colour_block, \
    default_signals, differing, unzip_shots, x_copy
from common import SCREEN_H, SCREEN_W
from xwindow import Layout, Picker, Start

SDL_STANDIN = "/bin/cartpick-sdlstandin"
# How long the stand-in may take to show its first frame under TCG (seconds).
FIRST_FRAME = 40


# The walks: the keyboard walk at the card's root (shots of the first page,
# after a move and after entering Games; the UTF-8 name launched) on the
# default mount, and on a Latin-1 mount the Latin-1 name in the second
# install's folder, highlighted and launched.
WALKS = [
    ("UTF-8 names, at the root", "", "", WALK, b"./Games/" + "caf\u00e9.sms".encode()),
    ("Latin-1 names, in a subfolder", LATIN1, SUBFOLDER,
     [("key", "Down"), ("key", "Down"), ("shot", "Latin-1 name highlighted"), ("key", "Return")], b"./caf\xe9.gg"),
]


# What the console may have been left as when the picker starts, each with
# what sets it up and how the picker is started: the foreground terminal
# in graphics mode, by a program that set it and ended (as one that crashed
# leaves it); and a controlling terminal, as the handheld's menu gives its
# programs one, that is the console's terminal or no console terminal.
CONSOLE_STATES = [
    ("the console left in graphics mode", "cartpick-vt leave /dev/tty1 1", {}),
    ("the console's terminal as the controlling terminal", "true", {"terminal": "/dev/tty1"}),
    ("a serial line as the controlling terminal", "true", {"terminal": "/dev/ttyAMA0"}),
]


def build_dir():
    return os.environ.get("CARTPICK_BUILD_DIR") or os.path.join(os.path.dirname(HANDHELD_CARD), os.pardir,
                                                                os.pardir, "build")


class OnTheArmMachine(unittest.TestCase):
    """Every row on one boot of the ARM guest, with one card."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="cartpick-arm-card-")
        # Also after a Ctrl-C, which skips tearDownClass.
        atexit.register(shutil.rmtree, cls.scratch, ignore_errors=True)
        image = os.path.join(cls.scratch, "card.img")
        make_fat_card(image, HANDHELD_CARD, CARD, subfolder=SUBFOLDER)
        cls.guest = ArmGuest(image)
        cls.guest.start()

    @classmethod
    def tearDownClass(cls):
        cls.guest.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.guest.mount_card()

    def test_the_card_is_mounted_read_only_and_the_framebuffer_is_16_bit(self):
        status, said = self.guest.sh("touch /root/card/written", check=False)
        self.assertNotEqual(status, 0, "the card took a write")
        self.assertIn(b"Read-only file system", said)
        _, bits = self.guest.sh("cat /sys/class/graphics/fb0/bits_per_pixel")
        self.assertEqual(int(bits), 16)

    def test_the_program_is_the_handhelds_own(self):
        # The card's ./cartpick is the handheld build's, byte for byte: an
        # ARM program, not the native one the X run uses.
        with open(os.path.join(HANDHELD_CARD, "cartpick"), "rb") as f:
            built = f.read()
        on_card = self.guest.read("/root/card/cartpick")
        self.assertEqual(on_card, built, "the card's ./cartpick is not the handheld build's")
        self.assertEqual(built[:4], b"\x7fELF")
        self.assertEqual(int.from_bytes(built[18:20], "little"), 40, "e_machine is not ARM")

    def console_state(self):
        """The active terminal, and the first terminal's display and
        keyboard modes."""
        return self.guest.sh("cat /sys/class/tty/tty0/active; cartpick-vt state /dev/tty1")[1]

    def test_started_with_no_controlling_terminal_and_no_mouse(self):
        found = self.console_state()
        with ArmPicker(self.guest) as p:
            running, said = self.guest.sh("pid=$(pidof cartpick) && cat /proc/$pid/stat && ls -l /proc/$pid/fd",
                                          check=False)
            self.assertEqual(running, 0, f"the picker is not running: {said!r}; it said {p.stderr()!r}")
            stat, fds = said.split(b"\n", 1)
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr())
        # The seventh field, after the command's parenthesis: tty_nr.
        fields = stat.rsplit(b")", 1)[1].split()
        self.assertEqual(fields[4], b"0", f"the picker has a controlling terminal: {stat!r}")
        # The foreground terminal's keyboard, the framebuffer, and no mouse;
        # Escape leaves the console as it was.
        self.assertIn(b"/dev/fb0", fds)
        self.assertIn(b"/dev/tty0", fds)
        self.assertEqual(self.console_state(), found)
        for mouse in (b"/dev/input/mice", b"/dev/input/mouse", b"/dev/psaux"):
            self.assertNotIn(mouse, fds)

    def test_draws_its_first_page_with_no_console_terminal_and_no_mouse_at_all(self):
        """As the handheld's menu starts it: no console terminal, no mouse
        device, no SDL_NOMOUSE. The screen opens all the same and shows the
        window's first page; SIGTERM ends it as anywhere else."""
        tree = x_copy(self.guest)
        with Picker(tree, "arm-x-bare") as x:
            wanted = x.screenshot("first page")
        with ArmPicker(self.guest, console=False) as p:
            running, fds = self.guest.sh("ls -l /proc/$(pidof cartpick)/fd", check=False)
            self.assertEqual(running, 0, f"the picker is not running; it said {p.stderr()!r}")
            seen = p.screenshot("first page, bare")
            self.guest.sh("kill -TERM $(pidof cartpick)")
            status = p.wait()
        self.assertIn(b"/dev/fb0", fds)
        for held in (b"/dev/tty", b"/dev/vc", b"/dev/input", b"/dev/psaux"):
            self.assertNotIn(held, fds, "the picker holds a console terminal or a mouse")
        bad = differing(seen, wanted)
        self.assertEqual(len(bad), 0, f"{len(bad)} pixels differ from the window's first page, the first {bad[:3]}")
        self.assertEqual(status, 128 + signal.SIGTERM, p.stderr())

    def test_walks_draw_and_trace_as_the_window_and_launch_the_names_bytes(self):
        for what, options, folder, steps, rom in WALKS:
            with self.subTest(what):
                self.guest.mount_card(options)
                self.walk_as_the_window(folder, steps, rom)

    def test_draws_walks_and_leaves_the_console_as_it_found_it(self):
        """Whatever the console was left as: the first page as the window
        shows it, a walk that launches, and the active terminal and the
        first terminal's modes as they were before the start."""
        _, _, folder, steps, rom = WALKS[0]
        try:
            for what, before, start in CONSOLE_STATES:
                with self.subTest(what):
                    self.guest.sh(before)
                    found = self.console_state()
                    stat = self.walk_as_the_window(folder, steps, rom, **start)
                    self.assertEqual(self.console_state(), found, "the console is not as it was found")
                    if "terminal" in start:
                        self.assertNotEqual(stat.rsplit(b")", 1)[1].split()[4], b"0",
                                            f"the picker had no controlling terminal: {stat!r}")
        finally:
            self.guest.sh("cartpick-vt leave /dev/tty1 0")

    def walk_as_the_window(self, folder, steps, rom, **start):
        """The walk on the ARM machine and in the X window: the same shots,
        trace and launch. Returns the picker's /proc stat as it ran."""
        tree = x_copy(self.guest, folder)
        with Picker(tree, "arm-x", layout=Layout(build=build_dir()), start=Start(preexec=[default_signals])) as x:
            x_shots = unzip_shots(x, steps)
            self.assertEqual(x.wait(), 0, x.stderr)
            x_launched = x.launched()
            x_fds = x.record("fds")
        with ArmPicker(self.guest, folder, **start) as p:
            stat = self.guest.sh("cat /proc/$(pidof cartpick)/stat", check=False)[1]
            shots = unzip_shots(p, steps)
            self.assertEqual(p.wait(), 0, p.stderr())
            launched = p.launched()
            trace = p.trace()
            fds = p.record("fds")
        self.assertEqual(len(shots), len(x_shots))
        for (shot, seen), (_, wanted) in zip(shots, x_shots):
            self.assertEqual((seen.width, seen.height), (SCREEN_W, SCREEN_H))
            bad = differing(seen, wanted)
            self.assertEqual(len(bad), 0, f"{shot}: {len(bad)} pixels differ, the first {bad[:3]}")
        self.assertEqual(trace, x.stdout, "the trace differs from the X run's")
        self.assertEqual(launched, (rom, 1))
        self.assertEqual(launched, x_launched)
        # Nothing SDL opened on the console reaches the emulator (3 is the
        # stand-in's own ls).
        self.assertEqual(fds.split(), [b"0", b"1", b"2", b"3"], "the stand-in's descriptors")
        self.assertEqual(fds, x_fds)
        return stat

    def test_hand_over_to_an_emulator_that_takes_the_screen(self):
        with ArmPicker(self.guest, emulator=SDL_STANDIN) as p:
            p.key(*TO_OUT_RUN)
            self.assertEqual(p.wait(), 0, p.stderr())
            self.assertEqual(p.launched(), (OUT_RUN, 1))
            parent = p.record("parent")
            video = p.record_when("video", timeout=FIRST_FRAME)
            self.assertIsNotNone(video, f"the stand-in showed nothing within {FIRST_FRAME} s")
            self.assertTrue(video.startswith(b"ok 320x240x16 fbcon "),
                            f"the stand-in got no screen: {video!r}; its parent as it started: {parent!r}")
            assert_let_go(self, p, parent)
            colour = tuple(int(n) for n in video.split()[-3:])
            shown = self.guest.frame(whole=True)
            found = colour_block(shown, colour)
            self.assertIsNotNone(found, "the screen does not show the stand-in's colour")
            box, others = found
            # Classic SDL does not scale: 320x240 of the colour at the top
            # left, and nothing else inside it.
            self.assertEqual((box, others), ((0, 0, SCREEN_W, SCREEN_H), 0))
            p.key("Escape")
            self.assertIsNotNone(p.record_when("ended"), f"the stand-in did not end: {p.record('input')!r}")
            self.assertEqual(p.record("input").split(b"\n"), [b"joysticks 0", b"key escape", b""])


if __name__ == "__main__":
    unittest.main()
