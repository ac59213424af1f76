"""Drives the installed cartpick in a real X window, the way a person does.

Picker lays out a folder as it would sit on the handheld's card (the
`cmake --install` output, a stand-in `vantelo` and a ROM tree), starts
./cartpick there on its own Xvfb, types real key events with xdotool, takes
screenshots, and reads back the exit status, both output streams and what
the stand-in was given.

Environment (set by tests/e2e/CMakeLists.txt):
  CARTPICK_INSTALLED  a finished `cmake --install` folder, used as is; or
  CARTPICK_BUILD_DIR  a build folder that Picker installs from itself
  CARTPICK_BINARY     the built program, which the install must hold unchanged
  CARTPICK_ASSETS     the source images, to check that the install carries them
  CARTPICK_E2E_SHOTS  optional: every screenshot is also saved there as PNG
  CARTPICK_E2E_KEEP   optional: keep each fixture folder for a look afterwards
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time

STEP_TIMEOUT = 10      # seconds for any one helper program or wait
SETTLE = 0.3           # after key events: the unpaced loop has drawn and presented by then
SCREEN_W, SCREEN_H = 320, 240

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


_installed = None


def installed_folder():
    """The install every fixture is copied from; made once per process."""
    global _installed
    if _installed is None:
        given = os.environ.get("CARTPICK_INSTALLED")
        if given:
            _installed = given
        else:
            build = os.environ.get("CARTPICK_BUILD_DIR")
            if not build:
                raise RuntimeError("set CARTPICK_INSTALLED or CARTPICK_BUILD_DIR")
            _installed = tempfile.mkdtemp(prefix="cartpick-install-")
            atexit.register(shutil.rmtree, _installed, ignore_errors=True)
            install(build, _installed)
    return _installed


# ---------------------------------------------------------------------------
# Pictures: the artwork and the screen, as rows of 8-bit RGB.

class Picture:
    """An RGB picture; pixel (x, y) is a tuple (r, g, b)."""

    def __init__(self, width, height, rgb):
        assert len(rgb) == width * height * 3, (width, height, len(rgb))
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])


def size_of(png):
    out = run(["identify", "-format", "%w %h", png]).stdout.split()
    return int(out[0]), int(out[1])


def decode_rgba(png):
    """(width, height, RGBA bytes) of an image file, decoded by ImageMagick."""
    width, height = size_of(png)
    data = run(["convert", png, "-depth", "8", "rgba:-"]).stdout
    assert len(data) == width * height * 4, png
    return width, height, data


def decode_rgb(png):
    width, height, rgba = decode_rgba(png)
    rgb = bytearray()
    for i in range(0, len(rgba), 4):
        rgb += rgba[i:i + 3]
    return Picture(width, height, bytes(rgb))


def over(background, icon_png, x0, y0):
    """The background with the icon alpha-composited at (x0, y0): what the
    screen should show there, before its 16-bit rounding."""
    width, height, rgba = decode_rgba(icon_png)
    out = bytearray(background.rgb)
    for y in range(height):
        for x in range(width):
            sx, sy = x0 + x, y0 + y
            if not (0 <= sx < background.width and 0 <= sy < background.height):
                continue
            s = (y * width + x) * 4
            d = (sy * background.width + sx) * 3
            alpha = rgba[s + 3]
            for c in range(3):
                out[d + c] = (rgba[s + c] * alpha + out[d + c] * (255 - alpha) + 127) // 255
    return Picture(background.width, background.height, bytes(out))


# The screen is 16 bits deep (5-6-5) and the X server shows it at 24: each
# channel loses its low bits (up to 7 for red and blue, 3 for green), and a
# blend onto the 16-bit screen rounds once more.
TOLERANCE = (10, 6, 10)


def mismatches(screen, expected, box, tolerance=TOLERANCE):
    """Pixels of box = (x, y, w, h) where screen and expected differ by more
    than the 16-bit screen's rounding: a list of (x, y, seen, wanted)."""
    x0, y0, w, h = box
    bad = []
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            seen, wanted = screen.pixel(x, y), expected.pixel(x, y)
            if any(abs(a - b) > t for a, b, t in zip(seen, wanted, tolerance)):
                bad.append((x, y, seen, wanted))
    return bad


def near_black(p):
    return max(p) <= 48


def near_white(p):
    return min(p) >= 208


def count(picture, box, test):
    x0, y0, w, h = box
    return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w) if test(picture.pixel(x, y)))


# ---------------------------------------------------------------------------
# The X server.

class Xvfb:
    """An Xvfb of our own on the first free display number from a start
    that depends on our pid, so that suites run side by side rarely collide
    (and when they do, Xvfb refuses the taken number and we try the next)."""

    def __init__(self, workdir):
        self.process = None
        self.display = None
        self.log = os.path.join(workdir, "xvfb.log")

    def start(self):
        first = 100 + os.getpid() % 400
        for n in list(range(first, 500)) + list(range(100, first)):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            with open(self.log, "ab") as log:
                process = subprocess.Popen(["Xvfb", f":{n}", "-noreset", "-nolisten", "tcp",
                                            "-screen", "0", "640x480x24"],
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if self._answers(n, process):
                self.process, self.display = process, f":{n}"
                return self.display
            self._stop(process)
        raise RuntimeError("no free X display number")

    @staticmethod
    def _answers(n, process):
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return False          # somebody else had this number
            probe = subprocess.run(["xdpyinfo", "-display", f":{n}"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
            if probe.returncode == 0:
                return True
            time.sleep(0.05)
        return False

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop(self):
        if self.process is not None:
            self._stop(self.process)
            self.process = None


# ---------------------------------------------------------------------------
# The picker in its folder.

STANDIN = """#!/bin/sh
# Stand-in for the emulator: records its arguments as raw bytes. Each record
# is renamed into place, so a reader never sees half of one.
printf '%s' "$#" > '{rec}/argc.tmp' && mv '{rec}/argc.tmp' '{rec}/argc'
printf '%s' "$1" > '{rec}/arg.tmp' && mv '{rec}/arg.tmp' '{rec}/arg'
"""


def _bytes(name):
    return name if isinstance(name, bytes) else os.fsencode(name)


class Picker:
    """with Picker(tree) as p: ... -- cartpick running in its window.

    tree lists paths relative to the picker's folder (str or raw bytes): a
    name ending in "/" is a folder, any other an empty file; parents are made
    as needed. Everything is stopped on leaving the block, failure or not."""

    def __init__(self, tree=(), label="picker"):
        self.tree = [_bytes(t) for t in tree]
        self.label = label
        self.work = None
        self.xvfb = None
        self.process = None
        self.window = None
        self.status = None
        self.stdout = b""
        self.stderr = b""
        self.shots = 0

    # -- lifecycle ---------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self._cleanup()
        return False

    def _start(self):
        self.work = tempfile.mkdtemp(prefix="cartpick-e2e-")
        self.folder = os.path.join(self.work, "card")
        self.records = os.path.join(self.work, "records")
        os.mkdir(self.records)
        shutil.copytree(installed_folder(), self.folder, symlinks=True)
        standin = os.path.join(self.folder, "vantelo.tmp")
        with open(standin, "w") as f:
            f.write(STANDIN.format(rec=self.records))
        os.chmod(standin, 0o755)
        os.rename(standin, os.path.join(self.folder, "vantelo"))
        for entry in self.tree:
            where = os.path.join(os.fsencode(self.folder), entry)
            if entry.endswith(b"/"):
                os.makedirs(where, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(where), exist_ok=True)
                open(where, "wb").close()

        self.xvfb = Xvfb(self.work)
        self.display = self.xvfb.start()
        env = dict(os.environ, DISPLAY=self.display, SDL_VIDEODRIVER="x11")
        env.pop("SDL_AUDIODRIVER", None)
        self.out_file = os.path.join(self.work, "stdout")
        self.err_file = os.path.join(self.work, "stderr")
        with open(self.out_file, "wb") as out, open(self.err_file, "wb") as err:
            self.process = subprocess.Popen(["./cartpick"], cwd=self.folder, env=env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            found = self.xdotool("search", "--sync", "--onlyvisible", "--class", "cartpick")
        except subprocess.TimeoutExpired:
            raise AssertionError("no cartpick window appeared; " + self._said()) from None
        self.window = found.split()[0]
        self._focus()
        # No window manager: focus follows what we set, and the pointer is
        # put inside as well so nothing can take the focus back.
        self.xdotool("mousemove", "--window", self.window, "160", "120")
        time.sleep(SETTLE)

    def _focus(self):
        # A window just mapped may not take the focus yet (BadMatch): retry.
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            try:
                self.xdotool("windowfocus", "--sync", self.window)
                return
            except subprocess.CalledProcessError as failed:
                if time.monotonic() > deadline:
                    raise AssertionError(f"cannot focus the cartpick window: {failed.stderr!r}") from None
                time.sleep(0.1)

    def _cleanup(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.xvfb is not None:
            self.xvfb.stop()
        if self.work and not os.environ.get("CARTPICK_E2E_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)
        elif self.work:
            print(f"kept {self.work}", file=sys.stderr)

    def _said(self):
        self._read_streams()
        return (f"exit status {self.process.poll() if self.process else None}, "
                f"stdout tail {self.stdout[-300:]!r}, stderr {self.stderr!r}")

    def _read_streams(self):
        with open(self.out_file, "rb") as f:
            self.stdout = f.read()
        with open(self.err_file, "rb") as f:
            self.stderr = f.read()

    # -- input -------------------------------------------------------------

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return run(["xdotool", *args], env=env).stdout.decode()

    def key(self, *keys, settle=True):
        """Presses and releases each key in turn (X key names: Down, Return...)."""
        self.xdotool("key", "--delay", "40", *keys)
        if settle:
            time.sleep(SETTLE)

    def hold(self, key, seconds):
        """Holds a key down; returns how long it was down at most, measured
        from before the press was sent to after the release was."""
        began = time.monotonic()
        self.xdotool("keydown", key)
        time.sleep(seconds)
        self.xdotool("keyup", key)
        held = time.monotonic() - began
        time.sleep(SETTLE)
        return held

    # -- output ------------------------------------------------------------

    def screenshot(self, name=None):
        """The window's 320x240 picture as it is on the X screen now."""
        env = dict(os.environ, DISPLAY=self.display)
        self.shots += 1
        png = os.path.join(self.work, f"shot-{self.shots}.png")
        run(["import", "-window", self.window, png], env=env)
        picture = decode_rgb(png)
        assert (picture.width, picture.height) == (SCREEN_W, SCREEN_H), (picture.width, picture.height)
        shots = os.environ.get("CARTPICK_E2E_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            shutil.copy(png, os.path.join(shots, f"{self.label}-{self.shots}-{name or 'shot'}.png"))
        return picture

    def wait(self, timeout=STEP_TIMEOUT):
        """Waits (bounded) for the picker to end; returns its exit status and
        keeps both of its output streams in stdout and stderr."""
        try:
            self.status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"cartpick still running after {timeout} s; " + self._said()) from None
        self._read_streams()
        return self.status

    def launched(self, timeout=STEP_TIMEOUT):
        """(argument bytes, argc) that the stand-in recorded; waits for it,
        since the stand-in may finish after the picker has gone."""
        arg = os.path.join(self.records, "arg")
        deadline = time.monotonic() + timeout
        while not os.path.exists(arg):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)
        with open(arg, "rb") as f:
            value = f.read()
        with open(os.path.join(self.records, "argc"), "rb") as f:
            argc = int(f.read())
        return value, argc

    def standin_ran(self, grace=0.5):
        """Whether the stand-in has left any trace, after a short grace for
        one that might still be on its way."""
        time.sleep(grace)
        return bool(os.listdir(self.records))

    def replace(self, name, make):
        """Replaces a file in the picker's folder in one step: make(tmp)
        writes the new content to a scratch path, which is renamed over it."""
        scratch = os.path.join(self.work, "new-" + name)
        make(scratch)
        os.replace(scratch, os.path.join(self.folder, name))


if __name__ == "__main__":
    # tests/e2e/CMakeLists.txt's fixture: harness.py install BUILD_DIR PREFIX
    if len(sys.argv) == 4 and sys.argv[1] == "install":
        shutil.rmtree(sys.argv[3], ignore_errors=True)
        install(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: harness.py install BUILD_DIR PREFIX")
