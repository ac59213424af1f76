"""The console rows: the installed picker on the handheld's own kind of
stack in the virtual machine scripts/console.sh builds (classic SDL's fbcon
driver on the kernel's framebuffer, the card through the kernel's vfat,
keys from the machine's keyboard, the pad as a uinput device), compared
with the X window run on a copy of the card's tree as the guest lists it.

Run by scripts/console.sh (CARTPICK_CONSOLE_DIR, CARTPICK_BUILD_DIR); not
a ctest scenario, since it needs the guest. One boot per framebuffer depth:
every row of that depth shares it."""

import os
import shutil
import tempfile
import unittest

import harness
from harness import ConsolePicker, Guest, Picker, in_565, make_fat_card

ROM = b"not really a ROM\n"
# The card as written by mtools (names in UTF-8, saved as long names; a
# plain upper-case 8.3 name saved as that alone). "Collection.zip/" is a
# folder named like a ROM; Games has more than one page.
CARD = [
    ("Collection.zip/Puzzle Pack.gg", ROM),
    ("Games/Alex Kidd.sms", ROM),
    ("Games/Out Run.sms", ROM),
    ("Games/RACER.SMS", ROM),
    ("Games/Wonder Boy.sms", ROM),
    ("Games/Zed.gg", ROM),
    ("Games/caf\u00e9.sms", ROM),
    ("Games/readme.txt", b"not listed\n"),
    ("apps/cartpick/Shinobi.gg", ROM),
    ("apps/cartpick/caf\u00e9.gg", ROM),
]
SUBFOLDER = "apps/cartpick"     # a second install, beside its own ROMs
LATIN1 = "utf8=0,iocharset=iso8859-1"
# What the harness lays out itself in the X copy's folder.
INSTALLED = {os.fsencode(n) for n in harness.INSTALLED_FILES} | {b"cartpick", b"vantelo"}

# Buttons as the GP2X's SDL numbers them.
STICK_DOWN, START, B = 4, 8, 13

# The keyboard walk at the card's root: shots of the first page, after a
# move, and after entering Games; then down to the last ROM, the Latin-1
# name, and launch it.
WALK = [("shot", "first page"), ("key", "Down"), ("shot", "after a move"),
        ("key", "Down"), ("key", "Return"), ("shot", "Games entered")] + \
    [("key", "Down")] * 6 + [("key", "Return")]


def unzip_shots(p, steps):
    shots = []
    for kind, what in steps:
        if kind == "shot":
            shots.append((what, p.screenshot(what)))
        else:
            p.key(what)
    return shots


def differing(seen, wanted):
    """Pixels of the 320x240 picture whose 5-6-5 colours differ."""
    return [(x, y, seen.pixel(x, y), wanted.pixel(x, y))
            for y in range(harness.SCREEN_H) for x in range(harness.SCREEN_W)
            if in_565(seen.pixel(x, y)) != in_565(wanted.pixel(x, y))]


class Card:
    """The FAT image, made once for every boot."""
    image = None

    @classmethod
    def get(cls):
        if cls.image is None:
            scratch = tempfile.mkdtemp(prefix="cartpick-console-card-")
            cls.scratch = scratch
            cls.image = os.path.join(scratch, "card.img")
            make_fat_card(cls.image, harness.installed_folder(os.environ["CARTPICK_BUILD_DIR"]),
                          CARD, subfolder=SUBFOLDER)
        return cls.image


class OnTheFramebuffer:
    """The rows of one framebuffer depth, on one boot."""
    vga = None
    bits = None

    @classmethod
    def setUpClass(cls):
        cls.guest = Guest(cls.vga, Card.get())
        cls.guest.start()

    @classmethod
    def tearDownClass(cls):
        cls.guest.stop()

    def setUp(self):
        self.guest.mount_card()

    def x_copy(self, folder=""):
        """The card's tree under folder as the guest's mount lists it, for
        the X run (the install and the stand-in it lays out itself)."""
        listed = self.guest.listing(folder)
        return [e for e in listed if e not in INSTALLED]

    def test_framebuffer_has_the_expected_depth(self):
        _, said = self.guest.sh("cat /sys/class/graphics/fb0/bits_per_pixel")
        self.assertEqual(int(said), self.bits)

    def test_walk_draws_and_traces_as_the_window_and_launches_the_utf8_bytes(self):
        games = self.guest.ls_f("Games")
        # Debian's kernel gives long names as UTF-8 unless told otherwise.
        self.assertIn("caf\u00e9.sms".encode(), games)
        # A name saved as 8.3 only is listed as saved.
        self.assertIn(b"RACER.SMS", games)
        tree = self.x_copy()
        with Picker(tree, f"console-x-{self.vga}", build=os.environ["CARTPICK_BUILD_DIR"]) as x:
            x_shots = unzip_shots(x, WALK)
            self.assertEqual(x.wait(), 0, x.stderr)
            x_launched = x.launched()
        with ConsolePicker(self.guest) as p:
            shots = unzip_shots(p, WALK)
            self.assertEqual(p.wait(), 0, p.stderr())
            launched = p.launched()
            trace = p.trace()
        for (what, seen), (_, wanted) in zip(shots, x_shots):
            bad = differing(seen, wanted)
            self.assertEqual(len(bad), 0, f"{what}: {len(bad)} pixels differ, the first {bad[:3]}")
        self.assertEqual(trace, x.stdout, "the trace differs from the X run's")
        self.assertEqual(launched, (b"./Games/" + "caf\u00e9.sms".encode(), 1))
        self.assertEqual(launched, x_launched)


class Cirrus16(OnTheFramebuffer, unittest.TestCase):
    """qemu's Cirrus card: a 16-bit, 5-6-5 framebuffer, the handheld's format."""
    vga, bits = "cirrus", 16

    def test_latin1_mount_shows_and_launches_latin1_bytes_from_a_subfolder(self):
        self.guest.mount_card(LATIN1)
        listed = self.guest.ls_f(SUBFOLDER)
        self.assertIn(b"caf\xe9.gg", listed)
        tree = self.x_copy(SUBFOLDER)
        steps = [("key", "Down"), ("key", "Down"), ("shot", "Latin-1 name highlighted"), ("key", "Return")]
        with Picker(tree, "console-x-latin1", build=os.environ["CARTPICK_BUILD_DIR"]) as x:
            x_shots = unzip_shots(x, steps)
            self.assertEqual(x.wait(), 0, x.stderr)
        with ConsolePicker(self.guest, SUBFOLDER) as p:
            shots = unzip_shots(p, steps)
            self.assertEqual(p.wait(), 0, p.stderr())
            self.assertEqual(p.launched(), (b"./caf\xe9.gg", 1))
            self.assertEqual(p.trace(), x.stdout)
        bad = differing(shots[0][1], x_shots[0][1])
        self.assertEqual(len(bad), 0, f"{len(bad)} pixels differ, the first {bad[:3]}")

    def pad_walk(self, pad):
        """Move, page, enter, "..", launch by the pad's buttons; then a run
        that Start ends."""
        with ConsolePicker(self.guest, pad=pad) as p:
            p.press(STICK_DOWN, STICK_DOWN, B)       # ./Games/
            p.press(B)                               # ./Games/../
            p.press(STICK_DOWN, STICK_DOWN, B)       # ./Games/../Games/
            p.press(*[STICK_DOWN] * 5, B)            # Zed.gg, on the second page
            self.assertEqual(p.wait(), 0, p.stderr())
            self.assertEqual(p.launched(), (b"./Games/../Games/Zed.gg", 1))
        with ConsolePicker(self.guest, pad=pad) as p:
            p.press(START)
            self.assertEqual(p.wait(), 0, p.stderr())
            self.assertIsNone(p.launched(timeout=1))

    def test_pad_of_buttons_only_walks_launches_and_quits(self):
        self.pad_walk("buttons")

    def test_pad_with_a_stick_walks_launches_and_quits(self):
        self.pad_walk("stick")


class Bochs32(OnTheFramebuffer, unittest.TestCase):
    """qemu's standard VGA (the bochs driver): 32 bits, which SDL converts to."""
    vga, bits = "std", 32


def tearDownModule():
    if Card.image is not None:
        shutil.rmtree(Card.scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
