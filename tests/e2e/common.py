"""What both back ends of the end-to-end driver use: the bounds of a wait,
helper programs, the installed picker and a card laid out around it (the
install, the stand-in emulator as ./vantelo, a ROM tree).

The X back end (xwindow.py) runs the card in a real window; the console
back end (console/backend.py) writes it into a FAT image for its guest.

CARTPICK_INSTALLED, CARTPICK_BUILD_DIR, CARTPICK_BINARY and CARTPICK_ASSETS
say where the install comes from and what it must hold (harness.py's
docstring lists the suite's environment)."""

import atexit
import os
import shutil
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, os.pardir, "standin", "vantelo")

STEP_TIMEOUT = 10      # seconds for any one helper program or wait
SETTLE = 0.3           # after key events: the unpaced loop has drawn and presented by then
PAUSE = 0.2            # between the keys of a `run`, so that even a slow wrapper sees each alone
SCREEN_W, SCREEN_H = 320, 240

# The GP2X's pad as its SDL numbers the buttons of joystick 0: 19 of them,
# four of which the picker acts on; every other one does nothing.
PAD_BUTTONS = 19
PAD_UP, PAD_DOWN, PAD_START, PAD_B = 0, 4, 8, 13
PAD_IGNORED = [n for n in range(PAD_BUTTONS) if n not in (PAD_UP, PAD_DOWN, PAD_START, PAD_B)]
# struct js_event of <linux/joystick.h>, which SDL's Linux joystick driver
# reads: time (ms), value, type, number.
JS_EVENT = struct.Struct("=IhBB")
JS_EVENT_BUTTON, JS_EVENT_INIT = 0x01, 0x80

# What `cmake --install` must lay out (besides the program itself).
INSTALLED_FILES = ("filer.png", "game.png", "zipped.png", "folder.png", "loading.png",
                   "VeraMoBd.ttf", "VeraMoBd-COPYRIGHT.txt")


def run(args, **kwargs):
    kwargs.setdefault("timeout", STEP_TIMEOUT)
    kwargs.setdefault("check", True)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(args, **kwargs)


def install(build_dir, prefix):
    """`cmake --install` into prefix, then checks it holds what was built."""
    run(["cmake", "--install", build_dir, "--prefix", prefix], timeout=120)
    binary = os.environ.get("CARTPICK_BINARY")
    if binary:
        with open(binary, "rb") as built, open(os.path.join(prefix, "cartpick"), "rb") as put:
            if built.read() != put.read():
                raise AssertionError(f"{prefix}/cartpick is not the program built at {binary}")
    assets = os.environ.get("CARTPICK_ASSETS")
    for name in INSTALLED_FILES:
        where = os.path.join(prefix, name)
        if not os.path.isfile(where):
            raise AssertionError(f"the install lacks {name}")
        source = assets and os.path.join(assets, name)
        if source and os.path.isfile(source):
            with open(source, "rb") as a, open(where, "rb") as b:
                if a.read() != b.read():
                    raise AssertionError(f"installed {name} differs from {source}")


_installs = {}


def installed_folder(build=None):
    """The install a card is copied from: the suite's (CARTPICK_INSTALLED,
    else one made from CARTPICK_BUILD_DIR), or one made from the given
    build folder; each made once per process."""
    key = build or ""
    if key not in _installs:
        given = None if build else os.environ.get("CARTPICK_INSTALLED")
        if given:
            _installs[key] = given
        else:
            build = build or os.environ.get("CARTPICK_BUILD_DIR")
            if not build:
                raise RuntimeError("set CARTPICK_INSTALLED or CARTPICK_BUILD_DIR")
            prefix = tempfile.mkdtemp(prefix="cartpick-install-")
            atexit.register(shutil.rmtree, prefix, ignore_errors=True)
            install(build, prefix)
            _installs[key] = prefix
    return _installs[key]


def within(timeout, done):
    """Whether done() comes true within timeout seconds, asked every 50 ms."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def as_bytes(name):
    return name if isinstance(name, bytes) else os.fsencode(name)


class Link(str):
    """The content of a tree's entry that is a symbolic link to this target."""


def lay_out(folder, tree):
    """Makes the tree under folder. An entry is a path relative to it (str
    or raw bytes) or a (path, content) pair: a path ending in "/" is a
    folder, any other a file, empty unless content is given, or a symbolic
    link where the content is a Link; parents are made as needed."""
    for entry in tree:
        path, content = entry if isinstance(entry, tuple) else (entry, b"")
        where = os.path.join(os.fsencode(folder), as_bytes(path))
        if where.endswith(b"/"):
            os.makedirs(where, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(where), exist_ok=True)
        if isinstance(content, Link):
            os.symlink(content, where)
            continue
        with open(where, "wb") as f:
            f.write(as_bytes(content))


def lay_out_card(card, installed, tree, standin=True):
    """The card: the install (copied from installed, unless None: already
    in card), the stand-in as ./vantelo (renamed into place, so the picker
    never finds half of it), then the tree."""
    if installed is not None:
        shutil.copytree(installed, card, symlinks=True, dirs_exist_ok=True)
    if standin:
        scratch = os.path.join(card, "vantelo.tmp")
        shutil.copyfile(STANDIN, scratch)
        os.chmod(scratch, 0o755)
        os.rename(scratch, os.path.join(card, "vantelo"))
    lay_out(card, tree)
