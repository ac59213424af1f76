"""The console rows: the installed picker on the handheld's own kind of
stack in the virtual machine scripts/console.sh builds (classic SDL's fbcon
driver on the kernel's framebuffer, the card through the kernel's vfat,
keys from the machine's keyboard, the pad as a uinput device), compared
with the X window run on a copy of the card's tree as the guest lists it;
and the hand-over to an emulator that takes the screen (an SDL stand-in of
the tests' own), and the console as it was however the picker ends.

Run by scripts/console.sh (CARTPICK_CONSOLE_DIR, CARTPICK_BUILD_DIR); not
a ctest scenario, since it needs the guest. One boot per framebuffer depth:
every row of that depth shares it."""

import os
import shutil
import signal
import tempfile
import unittest

import common
from console import backend
from console.backend import ConsolePicker, Guest, make_fat_card
from pictures import in_565
from xwindow import Layout, Picker, Start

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
INSTALLED = {os.fsencode(n) for n in common.INSTALLED_FILES} | {b"cartpick", b"vantelo"}

# Buttons as the GP2X's SDL numbers them.
STICK_DOWN, START, B = common.PAD_DOWN, common.PAD_START, common.PAD_B

# The keyboard walk at the card's root: shots of the first page, after a
# move, and after entering Games; then down to the last ROM, the Latin-1
# name, and launch it.
WALK = [("shot", "first page"), ("key", "Down"), ("shot", "after a move"),
        ("key", "Down"), ("key", "Return"), ("shot", "Games entered")] + \
    [("key", "Down")] * 6 + [("key", "Return")]


# The emulator stand-in that takes the screen as the emulator does
# (tests/e2e/console/sdlstandin.c), bound over the card's ./vantelo for the
# hand-over rows; the others keep the shell stand-in.
SDL_STANDIN = "/usr/local/bin/cartpick-sdlstandin"
# The terminal the guest starts on, which the hand-over rows start the
# picker from as a shell there would.
START_VT = "/dev/tty1"
TO_OUT_RUN = ["Down", "Down", "Return", "Down", "Down", "Return"]
OUT_RUN = b"./Games/Out Run.sms"
# What the picker must have let go of before the emulator starts: the
# screen, the input devices, the terminals, and sockets (on the console its
# only ones are SDL's, for the display or the input devices' hotplug events).
HELD_FOR_THE_SCREEN = (b"/dev/dri/", b"/dev/fb", b"/dev/input/", b"/dev/tty", b"socket:")
# How long the stand-in may take to show its first frame (through Mesa's
# software GL on KMSDRM under emulation, seconds).
FIRST_FRAME = 40
CONSOLE_BACK = 5   # seconds for the console to come back once everything has ended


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
            for y in range(common.SCREEN_H) for x in range(common.SCREEN_W)
            if in_565(seen.pixel(x, y)) != in_565(wanted.pixel(x, y))]


def x_copy(guest, folder=""):
    """The card's tree under folder as the guest's mount lists it, for the
    X run (the install and the stand-in it lays out itself)."""
    return [e for e in guest.listing(folder) if e not in INSTALLED]


def walk_by_pad(test, p):
    """Move, page, enter, "..", and launch by the pad's buttons."""
    p.press(STICK_DOWN, STICK_DOWN, B)       # ./Games/
    p.press(B)                               # ./Games/../
    p.press(STICK_DOWN, STICK_DOWN, B)       # ./Games/../Games/
    p.press(*[STICK_DOWN] * 5, B)            # Zed.gg, on the second page
    test.assertEqual(p.wait(), 0, p.stderr())
    test.assertEqual(p.launched(), (b"./Games/../Games/Zed.gg", 1))


def parent_of(record):
    """The stand-in's record of its parent: (comm, [(descriptor, target)])."""
    comm, targets = None, []
    for line in record.split(b"\n"):
        if line.startswith(b"comm "):
            comm = line[5:].decode(errors="replace")
        elif line.startswith(b"fd "):
            _, fd, target = line.split(b" ", 2)
            targets.append((int(fd), target))
    return comm, targets


def assert_let_go(test, p, parent):
    """The stand-in's records: the picker had let go of the screen, the
    input devices, the terminals and its sockets as the emulator started,
    and the emulator holds its standard streams only. At its start the
    stand-in looked at what its parent held, if the parent was still the
    picker (else the picker had gone, and the guest's init had taken the
    stand-in on). The standard streams are the user's."""
    comm, held = parent_of(parent)
    test.assertIn(comm, ("cartpick", "init"), parent)
    if comm == "cartpick":
        held = [target for fd, target in held if fd > 2 and target.startswith(HELD_FOR_THE_SCREEN)]
        test.assertEqual(held, [], f"the picker still held these as the emulator started: {parent!r}")
    test.assertEqual(p.record("fds").split(), [b"0", b"1", b"2"], "the emulator's descriptors")


def colour_block(picture, colour):
    """The bounding box (x, y, width, height) of the pixels showing that
    colour in 5-6-5 terms, and how many pixels inside it show another;
    None when none shows it."""
    wanted = in_565(colour)
    rows = {}
    for y in range(picture.height):
        xs = [x for x in range(picture.width) if in_565(picture.pixel(x, y)) == wanted]
        if xs:
            rows[y] = xs
    if not rows:
        return None
    left = min(xs[0] for xs in rows.values())
    right = max(xs[-1] for xs in rows.values())
    top, bottom = min(rows), max(rows)
    inside = sum(len(rows.get(y, ())) for y in range(top, bottom + 1))
    box = (left, top, right - left + 1, bottom - top + 1)
    return box, box[2] * box[3] - inside


class HandsOver:
    """The hand-over to an emulator that takes the screen: the picker,
    started from the first virtual terminal, launches Out Run.sms with the
    SDL stand-in as ./vantelo."""

    def hand_over(self, env=None, pad="buttons", button=B):
        g = self.guest
        before = g.console_state()
        with ConsolePicker(g, env=env, pad=pad, emulator=SDL_STANDIN, terminal=START_VT) as p:
            p.key(*TO_OUT_RUN)
            self.assertEqual(p.wait(), 0, p.stderr())
            # Mesa has its say there on KMSDRM; the picker has none.
            self.assertNotIn(b"Unable to start", p.stderr())
            self.assertEqual(p.launched(), (OUT_RUN, 1))
            parent = p.record("parent")
            video = p.record_when("video", timeout=FIRST_FRAME)
            self.assertIsNotNone(video, f"the stand-in showed nothing within {FIRST_FRAME} s")
            self.assertTrue(video.startswith(b"ok "), f"the stand-in got no screen: {video!r}; "
                            f"its parent as it started: {parent!r}")
            assert_let_go(self, p, parent)
            colour = tuple(int(n) for n in video.split()[-3:])
            shown, box, others = self.screen_of(colour)
            self.assertIsNotNone(box, f"the screen ({shown.width}x{shown.height}) does not show the stand-in's colour")
            self.assert_the_stand_ins_picture(box, others, shown)
            p.press(button)
            self.assertIsNotNone(p.record_when("input", f"button {button}"),
                                 f"the pad's button did not reach the stand-in: {p.record('input')!r}")
            p.key("Escape")
            self.assertIsNotNone(p.record_when("ended"), f"the stand-in did not end: {p.record('input')!r}")
            self.assertEqual(p.record("input").split(b"\n"),
                             [b"joysticks 1", f"button {button}".encode(), b"key escape", b""])
            self.assertEqual(p.pending(), b"",
                             f"keys typed into the picker and the emulator wait on {START_VT}")
        self.assert_console_back(before)

    def assert_console_back(self, before):
        """The active terminal and the terminals' modes come back to what
        they were before the picker started (bounded: the kernel switches
        terminals after the call that asks it to)."""
        self.assertEqual(self.guest.console_state(becoming=before, timeout=CONSOLE_BACK), before,
                         "the console (the active terminal; each terminal's display and keyboard mode)")


class Card:
    """The FAT image, made once for every boot."""
    image = None

    @classmethod
    def get(cls):
        if cls.image is None:
            scratch = tempfile.mkdtemp(prefix="cartpick-console-card-")
            cls.scratch = scratch
            cls.image = os.path.join(scratch, "card.img")
            make_fat_card(cls.image, common.installed_folder(os.environ["CARTPICK_BUILD_DIR"]),
                          CARD, subfolder=SUBFOLDER)
        return cls.image


def default_signals():
    """In the window's reference run, before the picker's exec: every signal
    at its default and none blocked, as the console's picker is started
    (start-stop-daemon, env --default-signal), whatever the test command
    itself was started with (under nohup SIGHUP would be ignored)."""
    for number in range(1, signal.NSIG):
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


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

    def test_framebuffer_has_the_expected_depth(self):
        _, said = self.guest.sh("cat /sys/class/graphics/fb0/bits_per_pixel")
        self.assertEqual(int(said), self.bits)

    def test_walk_draws_and_traces_as_the_window_and_launches_the_utf8_bytes(self):
        games = self.guest.ls_f("Games")
        # Debian's kernel gives long names as UTF-8 unless told otherwise.
        self.assertIn("caf\u00e9.sms".encode(), games)
        # A name saved as 8.3 only is listed as saved.
        self.assertIn(b"RACER.SMS", games)
        tree = x_copy(self.guest)
        with Picker(tree, f"console-x-{self.vga}", layout=Layout(build=os.environ["CARTPICK_BUILD_DIR"]),
                    start=Start(preexec=[default_signals])) as x:
            x_shots = unzip_shots(x, WALK)
            self.assertEqual(x.wait(), 0, x.stderr)
            x_launched = x.launched()
            x_records = [x.record(name) for name in ("fds", "signals")]
        with ConsolePicker(self.guest) as p:
            shots = unzip_shots(p, WALK)
            self.assertEqual(p.wait(), 0, p.stderr())
            launched = p.launched()
            trace = p.trace()
            # Nothing SDL opened on the console reaches the emulator.
            records = [p.record(name) for name in ("fds", "signals")]
        self.assertEqual(records[0].split(), [b"0", b"1", b"2", b"3"], "the stand-in's descriptors (3 is its own ls)")
        self.assertEqual(records, x_records)
        for (what, seen), (_, wanted) in zip(shots, x_shots):
            bad = differing(seen, wanted)
            self.assertEqual(len(bad), 0, f"{what}: {len(bad)} pixels differ, the first {bad[:3]}")
        self.assertEqual(trace, x.stdout, "the trace differs from the X run's")
        self.assertEqual(launched, (b"./Games/" + "caf\u00e9.sms".encode(), 1))
        self.assertEqual(launched, x_launched)


# The ways the picker ends but a launch (the hand-over row's), and the
# status the shell that started it then sees: Start and Escape end it
# plainly, the picker's handlers take SIGTERM, SIGHUP and SIGINT, and
# classic SDL's parachute SIGQUIT and SIGSEGV.
ENDINGS = [
    ("Start on the pad", "press", START, 0),
    ("Escape", "key", "Escape", 0),
] + [(f"SIG{name}", "signal", name, 128 + getattr(signal, f"SIG{name}"))
     for name in ("TERM", "HUP", "INT", "QUIT", "SEGV")]


class Cirrus16(OnTheFramebuffer, HandsOver, unittest.TestCase):
    """qemu's Cirrus card: a 16-bit, 5-6-5 framebuffer, the handheld's format."""
    vga, bits = "cirrus", 16

    def screen_of(self, colour):
        shown = self.guest.frame(whole=True)
        found = colour_block(shown, colour)
        return (shown, *found) if found else (shown, None, None)

    def assert_the_stand_ins_picture(self, box, others, shown):
        # Classic SDL does not scale: 320x240 of the colour, and nothing
        # else inside it.
        self.assertEqual((box[2], box[3], others), (common.SCREEN_W, common.SCREEN_H, 0), box)

    def test_hand_over_to_an_emulator_that_takes_the_screen(self):
        self.hand_over()

    def test_console_is_as_it_was_after_each_ending(self):
        for what, how, which, status in ENDINGS:
            with self.subTest(what):
                before = self.guest.console_state()
                with ConsolePicker(self.guest, pad="buttons" if how == "press" else None) as p:
                    # Classic SDL takes a terminal of its own and its modes.
                    self.assertNotEqual(self.guest.console_state(), before)
                    if how == "press":
                        p.press(which)
                    elif how == "key":
                        p.key(which)
                    else:
                        p.signal(which)
                    self.assertEqual(p.wait(), status, p.stderr())
                self.assert_console_back(before)

    def test_latin1_mount_shows_and_launches_latin1_bytes_from_a_subfolder(self):
        self.guest.mount_card(LATIN1)
        listed = self.guest.ls_f(SUBFOLDER)
        self.assertIn(b"caf\xe9.gg", listed)
        tree = x_copy(self.guest, SUBFOLDER)
        steps = [("key", "Down"), ("key", "Down"), ("shot", "Latin-1 name highlighted"), ("key", "Return")]
        with Picker(tree, "console-x-latin1", layout=Layout(build=os.environ["CARTPICK_BUILD_DIR"])) as x:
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
            walk_by_pad(self, p)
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


# Which SDL 1.2 the release's own libsdl1.2debian is (build-guest.sh
# says): classic SDL, with sdl12-compat beside it (Debian 12), or
# sdl12-compat itself (Debian 13), which has no framebuffer driver.
SDL12 = os.environ.get("CARTPICK_CONSOLE_SDL12", "classic")
# sdl12-compat on SDL2's KMSDRM driver (SDL2 has no framebuffer driver):
# beside classic SDL it is found through its own folder. Its scaling to
# SDL2's 640x480 is asked to be nearest, so that the picture can be compared
# pixel for pixel.
COMPAT_DIR = "/usr/lib/x86_64-linux-gnu/sdl12-compat" if SDL12 == "classic" else "/usr/lib/x86_64-linux-gnu"
COMPAT = {"SDL_VIDEODRIVER": "kmsdrm", "SDL12COMPAT_SCALE_METHOD": "nearest"}
if SDL12 == "classic":
    COMPAT["LD_LIBRARY_PATH"] = COMPAT_DIR
# What one Start press on the pad of buttons only does under SDL2 within
# 10 s, per release: SDL2 takes no device without X and Y axes for a pad.
BUTTONS_ONLY_START = {"bookworm": "ignored", "trixie": "ignored"}
START_BOUND = 10


def release():
    with open("/etc/os-release") as f:
        return next(line.split("=", 1)[1].strip() for line in f if line.startswith("VERSION_CODENAME="))


class OnKmsdrm(HandsOver, unittest.TestCase):
    """sdl12-compat on KMSDRM, bochs at 32 bits, on a CPU model without
    AVX2 (Nehalem): under qemu's default TCG CPU, Mesa's llvmpipe, which
    KMSDRM goes through, dies on an AVX2 gather in its JIT code."""

    @classmethod
    def setUpClass(cls):
        cls.guest = Guest("std", Card.get(), cpu="Nehalem")
        cls.guest.start()
        status, _ = cls.guest.sh(f"grep -q SDL12COMPAT_ {backend.GUEST_ROOT}{COMPAT_DIR}/libSDL-1.2.so.0",
                                 check=False)
        cls.have_compat = status == 0

    @classmethod
    def tearDownClass(cls):
        cls.guest.stop()

    def setUp(self):
        if not self.have_compat:
            self.fail(f"the guest's root has no sdl12-compat in {COMPAT_DIR}")
        self.guest.mount_card()

    def picker(self, **kwargs):
        return ConsolePicker(self.guest, env=COMPAT, **kwargs)

    def assert_on_sdl2(self, p):
        libraries = p.libraries()
        self.assertTrue(any("libSDL2-2.0.so" in path for path in libraries), libraries)
        # The agent sees the picker's files from outside the root it runs in.
        compat = f"{backend.GUEST_ROOT}{COMPAT_DIR}/libSDL-1.2.so"
        self.assertTrue(any(path.startswith(compat) and "/" not in path[len(compat):] for path in libraries),
                        libraries)

    def test_pictures_show_as_in_the_window(self):
        tree = x_copy(self.guest)
        with Picker(tree, "console-x-kmsdrm", layout=Layout(build=os.environ["CARTPICK_BUILD_DIR"])) as x:
            x_shots = unzip_shots(x, WALK)
            self.assertEqual(x.wait(), 0, x.stderr)
        with self.picker() as p:
            self.assert_on_sdl2(p)
            try:
                shots = unzip_shots(p, WALK)
            except AssertionError as no_picture:
                # Where sdl12-compat is the release's only SDL 1.2, KMSDRM
                # is its only console output: no picture there is a failure.
                if SDL12 == "classic":
                    self.no_picture_on_sdl2_either(str(no_picture))
                raise
            self.assertEqual(p.wait(), 0, p.stderr())
        for (what, seen), (_, wanted) in zip(shots, x_shots):
            bad = differing(seen, wanted)
            self.assertEqual(len(bad), 0, f"{what}: {len(bad)} pixels differ, the first {bad[:3]}")

    def no_picture_on_sdl2_either(self, why):
        """Skips with the evidence where a plain SDL2 program under the same
        settings shows no picture either; returns where it does. Only beside
        classic SDL (Debian 12, whose Mesa and SDL2 may show nothing)."""
        r = backend.GUEST_ROOT
        _, said = self.guest.sh(
            f"chroot {r} /usr/bin/env -i SDL_VIDEODRIVER=kmsdrm /usr/local/bin/cartpick-sdl2fill 30 "
            f"> {r}/tmp/fill 2>&1 & echo $! > /fill.pid; "
            f"i=0; until grep -q 'window up' {r}/tmp/fill; do i=$((i+1)); "
            f"[ $i -lt 300 ] || break; sleep 0.1; done; sleep 5; cat {r}/tmp/fill")
        filled = self.guest.screendump()
        self.guest.sh("kill $(cat /fill.pid); true", check=False)
        if any(filled.rgb):
            return
        self.skipTest(f"on {release()}: {why}; a plain SDL2 program filling its window on KMSDRM "
                      f"under the same settings shows no picture either "
                      f"(it said {said.decode(errors='replace').strip()!r})")

    def screen_of(self, colour):
        wanted = in_565(colour)
        shown = self.guest.steady_screen(lambda s: in_565(s.pixel(s.width // 2, s.height // 2)) == wanted,
                                         timeout=FIRST_FRAME)
        return (shown, *colour_block(shown, colour))

    def assert_the_stand_ins_picture(self, box, others, shown):
        # sdl12-compat scales the full screen to SDL2's mode, keeping the
        # shape: 4:3 to within a pixel either way, filling the screen's
        # width or height, and nothing else inside it.
        _, _, width, height = box
        self.assertEqual(others, 0, box)
        self.assertTrue(width == shown.width or height == shown.height,
                        f"the picture {box} does not fill the {shown.width}x{shown.height} screen either way")
        self.assertLessEqual(abs(width * common.SCREEN_H - height * common.SCREEN_W),
                             max(common.SCREEN_W, common.SCREEN_H), f"the picture {box} is not 4:3")

    def test_hand_over_to_an_emulator_that_takes_the_screen(self):
        # SDL2 takes a pad only when it has a stick.
        self.hand_over(env=COMPAT, pad="stick")

    def test_keys_walk_and_launch(self):
        with self.picker() as p:
            self.assert_on_sdl2(p)
            p.key("Down", "Down", "Return", *["Down"] * 6, "Return")
            self.assertEqual(p.wait(), 0, p.stderr())
            self.assertEqual(p.launched(), (b"./Games/" + "caf\u00e9.sms".encode(), 1))

    def test_pad_with_a_stick_walks_and_launches(self):
        with self.picker(pad="stick") as p:
            walk_by_pad(self, p)

    def test_pad_of_buttons_only_start_does_as_recorded_for_the_release(self):
        with self.picker(pad="buttons") as p:
            p.press(START)
            outcome = "quits" if p.ended_within(START_BOUND) else "ignored"
            if outcome == "ignored":
                p.key("Escape")
                self.assertEqual(p.wait(), 0, p.stderr())
            self.assertIsNone(p.launched(timeout=1))
        self.assertEqual(outcome, BUTTONS_ONLY_START[release()])


def load_tests(loader, tests, pattern):
    """The release's rows: the fbcon ones only where its SDL 1.2 is classic
    SDL, which has the framebuffer driver."""
    classes = [OnKmsdrm]
    if SDL12 == "classic":
        classes = [Cirrus16, Bochs32] + classes
    else:
        print(f"console rows: {release()}'s SDL 1.2 is sdl12-compat, without a framebuffer driver: "
              f"no classic SDL fbcon rows on {release()}, only those on SDL2's KMSDRM", flush=True)
    return unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)


def tearDownModule():
    if Card.image is not None:
        shutil.rmtree(Card.scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
