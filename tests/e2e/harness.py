"""Drives the installed cartpick in a real X window, the way a person does.

Its console back end (tests/e2e/console/backend.py: Guest, ConsolePicker)
runs the picker in a virtual machine on the kernel's framebuffer, its vfat
and a uinput pad, which scripts/console.sh builds and
tests/e2e/console/rows.py drives.

This is the one place that starts an X server for the picker: the real-window
suite (tests/e2e/test_*.py), the real-window runs of scripts/sanitize.sh and
scripts/memcheck.sh and the demo's tour (scripts/demo.sh) all come through
here.

A Picker lays out a card as it would sit on the handheld (the
`cmake --install` output, tests/standin/vantelo copied in as ./vantelo and a
ROM tree), starts ./cartpick there on an Xvfb of its own, types real key
events with xdotool, takes screenshots, and reads back the exit status, both
output streams and what the stand-in was given.

    with Picker(["Games/racer.sms"], "walk") as p:
        p.key("Down", "Return")
        p.key("Down", "Return")
        status = p.wait()            # negative: the signal that ended it
        arg, argc = p.launched()     # what the stand-in recorded

Picker(tree, label, ...) keywords:
  build=DIR      install from this build folder rather than the suite's own
  card=DIR       lay the card out in DIR (made if missing) and keep it; the
                 picker's output then goes to cartpick-trace.txt and
                 cartpick-errors.txt in it
  prepared=DIR   run in DIR as it is, laid out in advance (a mounted card
                 image, read-only maybe): nothing is copied there or left
                 there, and the tree is not used
  wrapper=[...]  a command prefix the picker runs under (valgrind ...)
  say=True       the stand-in says what it would start (vantelo.log in the
                 card) instead of recording it
  standin=False  no ./vantelo in the card at all
  stdin=, stdout=, stderr=
                 FILE (default: stdin an empty file, the others files read
                 back as p.stdout / p.stderr), CLOSED, DEAD_PIPE (stdout and
                 stderr: a pipe whose read end is already closed; stdin: one
                 whose write end is), PTY (a pseudo-terminal in raw mode,
                 read as it comes; p.stdout / p.stderr hold what reached it);
                 stderr also WITH_STDOUT (the same open file as a FILE
                 stdout, as `>log 2>&1` gives: p.stdout holds both, in the
                 order written)
  preexec=[...]  callables run in the child just before exec, once its
                 streams are set up and its user is switched:
                 ignore_signal(SIG), block_signal(SIG) and
                 limit(RLIMIT_..., soft) make them
  user=NAME      run as that user (as root: no extra groups, its gid and
                 uid); the card and the records are handed to it, and
                 CannotRunAs says why when it still cannot run there
  env={...}      variables to add to (or, with None, remove from) the
                 picker's environment (SDL_JOYSTICK_DEVICE, LD_PRELOAD...)
  group=True     the picker leads a process group of its own, which
                 signal_group() signals as a terminal's Ctrl-C does
  need_window=False
                 the picker may end before any window opens (p.window is
                 then None and p.wait() gives its status)
  timeout=S      bound for the window to show its first frame, and the
                 default bound of p.wait() (slow wrappers need more)
  shots=DIR      save every screenshot there (also CARTPICK_E2E_SHOTS)
  sdl=KIND       once its first frame is up, the picker must be running on
                 that SDL (also CARTPICK_E2E_SDL; SDL_KINDS names them)

While it runs: key, hold, screenshot, pointer_pixels, send_signal,
signal_group, prlimit, pid, descriptors() (its open descriptors and what
they point at), stream_flags() (the file status flags of 0-2),
key_and_fork(), replace,
loaded_sdl() (which SDL it runs on). on_sdl12_compat() tells before any run
whether the picker under test will load sdl12-compat.
Afterwards: wait, launched (arg, argc), record(NAME) (argc, arg, signals,
fds, flags as bytes), signals(), fds() and flags() parsed, standin_ran, said.

Command line (run from anywhere; python3 -B keeps no bytecode):
  harness.py install BUILD PREFIX
      `cmake --install` BUILD into PREFIX (remade) and check what it holds:
      the e2e suite's ctest fixture.
  harness.py card BUILD DIR --tree NAME
      lay out a card to keep in DIR: the install, the stand-in (which, run
      without VANTELO_RECORD, says what it would start) and the named tree
      from cards.py. DIR is made if missing; what is there stays.
  harness.py run BUILD --tree NAME [--wrapper 'CMD ARGS'] [--status N]
                 [--launch PATH] [--say] [--card DIR] [--shots DIR]
                 [--label NAME] [--timeout S] STEP...
      start the picker on that tree under its own Xvfb and take the STEPs:
      an X key name (Down, Return, F5, Escape...), sent one at a time, or
      shot:NAME[:CAPTION], a screenshot saved as LABEL-<n>-NAME.png in the
      --shots folder. Then wait (up to --timeout, default 10 s) for the end
      and print the status, what the stand-in got and where the shots are.
      Exits 0 only when the status is N (default 0) and, with --launch, the
      stand-in recorded exactly PATH, once, as its only argument; 1 when a
      check fails. --say: the stand-in says instead (the demo's), so
      --launch cannot be used with it. --sdl KIND: the picker must have
      loaded that SDL (as CARTPICK_E2E_SDL).

Environment for the suite (set by tests/e2e/CMakeLists.txt):
  CARTPICK_INSTALLED  a finished `cmake --install` folder, used as is; or
  CARTPICK_BUILD_DIR  a build folder that Picker installs from itself
  CARTPICK_BINARY     the built program, which the install must hold unchanged
  CARTPICK_ASSETS     the source images, to check that the install carries them
  CARTPICK_E2E_SHOTS  optional: every screenshot is also saved there as PNG
  CARTPICK_E2E_KEEP   optional: keep each run's folder for a look afterwards
  CARTPICK_E2E_DISPLAYS
                      optional: the X display numbers to choose from, FIRST-LAST
                      (default 100-499); give runs that share the machine's
                      sockets (a chroot and its host) ranges of their own
  CARTPICK_E2E_SDL    optional: the SDL every picker that comes up must have
                      loaded, checked from its memory map: classic,
                      sdl12-compat (its software path: no GL library mapped)
                      or sdl12-compat-gl
"""

import argparse
import atexit
import os
import pwd
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, os.pardir, "standin", "vantelo")

STEP_TIMEOUT = 10      # seconds for any one helper program or wait
SETTLE = 0.3           # after key events: the unpaced loop has drawn and presented by then
PAUSE = 0.2            # between the keys of a `run`, so that even a slow wrapper sees each alone
SCREEN_W, SCREEN_H = 320, 240

# What `cmake --install` must lay out (besides the program itself).
INSTALLED_FILES = ("filer.png", "game.png", "zipped.png", "folder.png", "loading.png",
                   "VeraMoBd.ttf", "VeraMoBd-COPYRIGHT.txt")

# Where a card kept for a look afterwards (card=DIR) has the picker's output.
KEPT_STDOUT, KEPT_STDERR = "cartpick-trace.txt", "cartpick-errors.txt"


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


# ---------------------------------------------------------------------------
# Which SDL 1.2 the picker runs on: classic SDL, or sdl12-compat (SDL 1.2's
# interface on SDL2), which LD_LIBRARY_PATH can put in its place.

SDL_KINDS = ("classic", "sdl12-compat", "sdl12-compat-gl")
# What sdl12-compat maps when it presents through OpenGL (Mesa's, here).
GL_LIBRARIES = ("libGL.so", "libGLX", "libEGL", "libglapi", "_dri.so")


def is_sdl12_compat(library):
    """Whether this SDL 1.2 library is sdl12-compat: it reads settings of
    its own, SDL12COMPAT_..., which classic SDL never names."""
    with open(library, "rb") as f:
        return b"SDL12COMPAT_" in f.read()


def sdl_library(libraries):
    """The SDL 1.2 library file among these paths, or None."""
    return next((path for path in libraries if os.path.basename(path).startswith("libSDL-1.2.so")), None)


def sdl_kind(libraries):
    """classic, sdl12-compat or sdl12-compat-gl, from the files a running
    picker maps (None: no SDL 1.2 among them)."""
    sdl = sdl_library(libraries)
    if sdl is None:
        return None
    if not is_sdl12_compat(sdl):
        return "classic"
    gl = any(name in os.path.basename(path) for path in libraries for name in GL_LIBRARIES)
    return "sdl12-compat-gl" if gl else "sdl12-compat"


_compat = {}


def on_sdl12_compat(build=None):
    """Whether the installed picker, started from here with this
    environment (LD_LIBRARY_PATH), loads sdl12-compat, as the dynamic
    loader resolves it (ldd)."""
    program = os.path.join(installed_folder(build), "cartpick")
    if program not in _compat:
        found = None
        for line in run(["ldd", program]).stdout.decode().splitlines():
            name, _, where = line.strip().partition(" => ")
            if name.startswith("libSDL-1.2.so"):
                found = where.split(" (")[0]
        if not found or not os.path.isfile(found):
            raise RuntimeError(f"{program} loads no SDL 1.2 here")
        _compat[program] = is_sdl12_compat(found)
    return _compat[program]


def _within(timeout, done):
    """Whether done() comes true within timeout seconds, asked every 50 ms."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _bytes(name):
    return name if isinstance(name, bytes) else os.fsencode(name)


def lay_out(folder, tree):
    """Makes the tree under folder. An entry is a path relative to it (str
    or raw bytes) or a (path, content) pair: a path ending in "/" is a
    folder, any other a file, empty unless content is given; parents are
    made as needed."""
    for entry in tree:
        path, content = entry if isinstance(entry, tuple) else (entry, b"")
        where = os.path.join(os.fsencode(folder), _bytes(path))
        if where.endswith(b"/"):
            os.makedirs(where, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with open(where, "wb") as f:
            f.write(_bytes(content))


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


def in_565(p):
    """The 5-6-5 colour a screen pixel shows. Each SDL widens 5 and 6 bits
    to 8 its own way (classic SDL 1.2 shifts, so 28 reads back as 224;
    sdl12-compat, through SDL2, repeats the top bits, 230): compared in
    these terms both are exact."""
    r, g, b = p
    return r >> 3, g >> 2, b >> 3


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

DISPLAYS = "100-499"     # X display numbers to choose from, unless CARTPICK_E2E_DISPLAYS says


def display_numbers():
    """The display numbers this process may take (CARTPICK_E2E_DISPLAYS,
    FIRST-LAST), starting at one that depends on our pid, so that runs
    side by side rarely try the same one first."""
    given = os.environ.get("CARTPICK_E2E_DISPLAYS") or DISPLAYS
    try:
        first, last = (int(n) for n in given.split("-"))
    except ValueError:
        raise RuntimeError(f"CARTPICK_E2E_DISPLAYS is FIRST-LAST, not {given!r}") from None
    if not 0 <= first <= last:
        raise RuntimeError(f"CARTPICK_E2E_DISPLAYS: an empty range {given!r}")
    start = first + os.getpid() % (last - first + 1)
    return list(range(start, last + 1)) + list(range(first, start))


def displays_in_use():
    """Display numbers whose X socket is bound on this machine, also by a
    server we cannot see in /tmp: Linux's abstract sockets
    (@/tmp/.X11-unix/X<n>, which clients try first) are shared with every
    chroot and private /tmp on the same network namespace."""
    prefix = "/tmp/.X11-unix/X"
    taken = set()
    try:
        with open("/proc/net/unix") as f:
            rows = [line.split() for line in f.read().splitlines()[1:]]
    except OSError:
        rows = []
    for row in rows:
        name = row[7].lstrip("@") if len(row) > 7 else ""
        if name.startswith(prefix) and name[len(prefix):].isdigit():
            taken.add(int(name[len(prefix):]))
    return taken


class Xvfb:
    """An Xvfb of our own on the first free display number of our range
    (display_numbers()). A number is skipped when its socket or lock file
    exists or its socket is bound elsewhere (displays_in_use()); when two
    runs still pick the same one, Xvfb refuses it and we try the next."""

    def __init__(self, workdir):
        self.process = None
        self.display = None
        self.log = os.path.join(workdir, "xvfb.log")

    def start(self):
        bound = displays_in_use()
        for n in display_numbers():
            if n in bound or os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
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
# The surroundings the picker starts in.

FILE, CLOSED, DEAD_PIPE, PTY, WITH_STDOUT = "file", "closed", "dead pipe", "pty", "with stdout"
STREAMS = (FILE, CLOSED, DEAD_PIPE, PTY, WITH_STDOUT)


def ignore_signal(sig):
    """A preexec hook: the picker starts with sig ignored (as under nohup)."""
    return lambda: signal.signal(sig, signal.SIG_IGN)


def block_signal(sig):
    """A preexec hook: the picker starts with sig blocked."""
    return lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [sig])


def limit(which, soft):
    """A preexec hook: the picker starts with the soft limit `which`
    (resource.RLIMIT_...) lowered to soft."""
    def hook():
        _, hard = resource.getrlimit(which)
        resource.setrlimit(which, (soft, hard))
    return hook


class CannotRunAs(Exception):
    """The picker cannot be started as the user asked for here."""


class _Terminal:
    """A pseudo-terminal in raw mode (no newline translation, no echo): the
    slave for the picker, the master read in a thread so that the picker
    never blocks on a full terminal."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:            # EIO: every slave descriptor is closed
                return
            if not chunk:
                return
            self.chunks.append(chunk)

    def started(self):
        os.close(self.slave)           # ours; the picker (and its children) hold theirs
        self.slave = None
        self.reader.start()

    def drained(self, timeout):
        """What reached the terminal, once its last writer has gone (or
        after timeout, for a child that holds it longer)."""
        self.reader.join(timeout)
        return b"".join(self.chunks)

    def close(self):
        for fd in (self.slave, self.master):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.slave = self.master = None


# ---------------------------------------------------------------------------
# The picker in its folder.

class Picker:
    """with Picker(tree, label, ...) as p: ... -- cartpick running in its
    window (the module docstring lists the keywords). Everything is stopped
    on leaving the block, failure or not."""

    def __init__(self, tree=(), label="picker", *, build=None, card=None, wrapper=(), say=False,
                 standin=True, stdin=FILE, stdout=FILE, stderr=FILE, preexec=(), user=None,
                 env=None, need_window=True, timeout=STEP_TIMEOUT, shots=None, prepared=None,
                 sdl=None, group=False):
        for stream in (stdin, stdout, stderr):
            if stream not in STREAMS:
                raise ValueError(f"a stream is one of {STREAMS}, not {stream!r}")
        if WITH_STDOUT in (stdin, stdout) or (stderr == WITH_STDOUT and stdout != FILE):
            raise ValueError(f"only stderr can be {WITH_STDOUT!r}, and only with stdout a {FILE!r}")
        self.tree = list(tree)
        self.label = label
        self.build = build
        self.kept_card = card
        self.prepared = prepared
        self.wrapper = list(wrapper)
        self.say = say
        self.with_standin = standin
        self.modes = (stdin, stdout, stderr)
        self.preexec = list(preexec)
        self.user = user
        self.extra_env = dict(env or {})
        self.need_window = need_window
        self.timeout = timeout
        self.shots_dir = shots or os.environ.get("CARTPICK_E2E_SHOTS")
        self.sdl = sdl
        self.group = group
        self.work = None
        self.xvfb = None
        self.process = None
        self.window = None
        self.status = None
        self.stdout = b""
        self.stderr = b""
        self.shots = 0
        self.saved = []                # (file, caption) of each screenshot saved
        self.terminals = {}            # stream number -> _Terminal
        self.ids = {}                  # Popen's user, group and extra_groups, when run as another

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
        self.folder = self.prepared or self.kept_card or os.path.join(self.work, "card")
        self.records = os.path.join(self.work, "records")
        os.mkdir(self.records)
        if not self.prepared:
            lay_out_card(self.folder, installed_folder(self.build), self.tree, self.with_standin)
        if self.kept_card:
            self.out_file = os.path.join(self.folder, KEPT_STDOUT)
            self.err_file = os.path.join(self.folder, KEPT_STDERR)
        else:
            self.out_file = os.path.join(self.work, "stdout")
            self.err_file = os.path.join(self.work, "stderr")
        self.xvfb = Xvfb(self.work)
        self.display = self.xvfb.start()
        ids = self.ids = self._open_to_user() if self.user is not None else {}
        env = dict(os.environ, DISPLAY=self.display, SDL_VIDEODRIVER="x11")
        env.pop("SDL_AUDIODRIVER", None)
        env.pop("VANTELO_OUTLIVE", None)
        if self.say:
            env.pop("VANTELO_RECORD", None)
        else:
            env["VANTELO_RECORD"] = self.records
        for name, value in self.extra_env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value

        given, close, ours = self._streams()
        hooks = self.preexec

        def child():
            for fd in close:
                os.close(fd)
            for hook in hooks:
                hook()

        try:
            self.process = subprocess.Popen(self.wrapper + ["./cartpick"], cwd=self.folder, env=env,
                                            stdin=given[0], stdout=given[1], stderr=given[2],
                                            preexec_fn=child, process_group=0 if self.group else None,
                                            **ids)
        finally:
            for fd in ours:
                os.close(fd)
        for terminal in self.terminals.values():
            terminal.started()
        self.window = self._find_window()
        if self.window is None or self._focus() is None:
            return
        # No window manager: focus follows what we set, and the pointer is
        # put inside as well so nothing can take the focus back.
        moved = self.xdotool_status("mousemove", "--window", self.window, "160", "120")
        if moved.returncode != 0 and not self._ended():
            raise AssertionError(f"cannot move the pointer into the window: {moved.stderr!r}")
        if self._first_frame() is not None:
            time.sleep(SETTLE)
            self._check_sdl()

    def loaded_sdl(self):
        """(kind, the SDL 1.2 library file) the running picker has mapped:
        kind as sdl_kind() gives it."""
        with open(f"/proc/{self.pid}/maps") as f:
            libraries = sorted({line.split()[-1] for line in f if "/" in line})
        return sdl_kind(libraries), sdl_library(libraries)

    def _check_sdl(self):
        wanted = self.sdl or os.environ.get("CARTPICK_E2E_SDL")
        if not wanted:
            return
        if wanted not in SDL_KINDS:
            raise ValueError(f"an SDL is one of {SDL_KINDS}, not {wanted!r}")
        kind, library = self.loaded_sdl()
        if kind != wanted:
            raise AssertionError(f"the picker runs on {kind} ({library}), not {wanted}")

    def running(self):
        return self.process.poll() is None

    def _ended(self):
        """Whether the picker has ended on its way up: fails unless that is
        allowed (need_window=False)."""
        if self.running():
            return False
        if self.need_window:
            raise AssertionError("cartpick ended while its window came up; " + self._said())
        return True

    def _streams(self):
        """What Popen gets for each standard stream, the ones to close in
        the child, and the descriptors of ours to close once it has started."""
        given, close, ours = [], [], []
        for n, mode in enumerate(self.modes):
            if mode == WITH_STDOUT:
                given.append(given[1])
                continue
            if mode == FILE:
                if n == 0:
                    path, how = os.path.join(self.work, "stdin"), os.O_RDONLY | os.O_CREAT
                else:
                    path, how = (self.out_file, self.err_file)[n - 1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                fd = os.open(path, how, 0o644)
            elif mode == CLOSED:
                fd = None
                close.append(n)
            elif mode == DEAD_PIPE:
                read_end, write_end = os.pipe()
                fd, dead = (read_end, write_end) if n == 0 else (write_end, read_end)
                os.close(dead)
            else:
                terminal = self.terminals[n] = _Terminal()
                fd = terminal.slave
            given.append(fd)
            if fd is not None and mode != PTY:
                ours.append(fd)
        return given, close, ours

    def _open_to_user(self):
        """Popen's keywords for running as self.user, after giving it the
        card and the records; fails with CannotRunAs unless that user can
        then reach both and talk to the X server."""
        try:
            entry = pwd.getpwnam(self.user)
        except KeyError:
            raise CannotRunAs(f"there is no user {self.user}") from None
        if os.geteuid() != 0:
            if os.geteuid() == entry.pw_uid:
                return {}
            raise CannotRunAs(f"only root can start a program as {self.user}")
        os.chmod(self.work, 0o755)
        os.chown(self.records, entry.pw_uid, entry.pw_gid)
        for top, dirs, files in os.walk(self.folder):
            for name in dirs + files:
                os.lchown(os.path.join(top, name), entry.pw_uid, entry.pw_gid)
        os.chown(self.folder, entry.pw_uid, entry.pw_gid)
        ids = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        for what, probe in ((f"reach {self.folder}", ["sh", "-c", 'test -x "$1/cartpick" && test -w "$2"',
                                                      "probe", self.folder, self.records]),
                            (f"use the X display {self.display}", ["xdpyinfo", "-display", self.display])):
            if subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=STEP_TIMEOUT, **ids).returncode != 0:
                raise CannotRunAs(f"{self.user} cannot {what}")
        return ids

    # Each step on the way up returns whether the picker is still there.

    def _until(self, attempt, failure, pause):
        """Repeats attempt() until it gives something other than None, and
        returns that; None when the picker ended first. Past self.timeout it
        fails, saying failure()."""
        deadline = time.monotonic() + self.timeout
        while True:
            got = attempt()
            if got is not None:
                return got
            if self._ended():
                return None
            if time.monotonic() > deadline:
                raise AssertionError(failure())
            time.sleep(pause)

    def _find_window(self):
        """The picker's window id, or None when the picker ended first."""
        def attempt():
            found = self.xdotool_status("search", "--onlyvisible", "--class", "cartpick")
            if found.returncode == 0 and found.stdout.split():
                return found.stdout.split()[0].decode()
            return None
        return self._until(attempt, lambda: f"no cartpick window appeared in {self.timeout} s; " + self._said(),
                           0.05)

    def _focus(self):
        # A window just mapped may not take the focus yet (BadMatch): retry.
        last = []
        def attempt():
            last[:] = [self.xdotool_status("windowfocus", "--sync", self.window)]
            return True if last[0].returncode == 0 else None
        return self._until(attempt, lambda: f"cannot focus the cartpick window: {last[0].stderr!r}", 0.1)

    def _first_frame(self):
        # The window is black until the first frame is presented, and that
        # comes after the start-up scan: from then on the trace so far is
        # complete and keys meet the frame loop.
        def attempt():
            drawn = run(["import", "-window", self.window, "-format", "%[fx:mean>0.05]", "info:"],
                        env=dict(os.environ, DISPLAY=self.display), check=False)
            return True if drawn.stdout.strip() == b"1" else None
        return self._until(attempt, lambda: f"cartpick drew no frame in {self.timeout} s; " + self._said(), 0.05)

    def _cleanup(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.xvfb is not None:
            self.xvfb.stop()
        for terminal in self.terminals.values():
            terminal.close()
        if self.work and not os.environ.get("CARTPICK_E2E_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)
        elif self.work:
            print(f"kept {self.work}", file=sys.stderr)

    def _said(self):
        self._read_streams()
        return (f"exit status {self.process.poll() if self.process else None}, "
                f"stdout tail {self.stdout[-300:]!r}, stderr {self.stderr!r}")

    def _read_streams(self, drain=0.0):
        for n, name, path in ((1, "stdout", self.out_file), (2, "stderr", self.err_file)):
            mode = self.modes[n]
            if mode == FILE:
                with open(path, "rb") as f:
                    setattr(self, name, f.read())
            elif mode == PTY:
                setattr(self, name, self.terminals[n].drained(drain))
            else:
                setattr(self, name, b"")

    # -- input -------------------------------------------------------------

    def xdotool_status(self, *args):
        return run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display), check=False)

    def xdotool(self, *args):
        return run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display)).stdout.decode()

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

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def signal_group(self, sig):
        """Signals the picker's whole process group (group=True), the picker
        and every child it has, as Ctrl-C on a terminal does."""
        if not self.group:
            raise ValueError("signal_group needs Picker(..., group=True)")
        os.killpg(self.pid, sig)

    # -- the running process -----------------------------------------------

    @property
    def pid(self):
        return self.process.pid

    def descriptors(self):
        """{descriptor: what it points at} of the running picker, read from
        /proc/PID/fd ("/dev/null", "socket:[...]", a path...)."""
        where = f"/proc/{self.pid}/fd"
        found = {}
        for name in os.listdir(where):
            try:
                found[int(name)] = os.readlink(os.path.join(where, name))
            except FileNotFoundError:      # closed while we looked
                pass
        return found

    def stream_flags(self):
        """{0: flags, 1: flags, 2: flags}: the file status flags of the
        running picker's standard streams, as /proc's fdinfo shows them."""
        found = {}
        for fd in range(3):
            with open(f"/proc/{self.pid}/fdinfo/{fd}") as f:
                found[fd] = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
        return found

    def key_and_fork(self, key, timeout=STEP_TIMEOUT):
        """Presses and releases key, and returns the pid of the first child
        the picker forks, looked for as fast as Python can from before the
        key is sent (a launch forks, execs and ends in a few milliseconds);
        None if none comes within timeout. Only the frame thread, the
        process's first, ever forks."""
        where = f"/proc/{self.pid}/task/{self.pid}/children"
        sender = subprocess.Popen(["xdotool", "key", key], env=dict(os.environ, DISPLAY=self.display))
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    with open(where) as f:
                        found = f.read().split()
                except FileNotFoundError:      # the picker has gone
                    return None
                if found:
                    return int(found[0])
            return None
        finally:
            sender.wait(timeout=STEP_TIMEOUT)

    def prlimit(self, which, soft):
        """Lowers the running picker's soft limit `which` (resource.RLIMIT_...);
        the hard one stays. A picker started as another user is changed
        from a process of that user: root may lack CAP_SYS_RESOURCE (as in
        a container), without which only the same user may do it."""
        if not self.ids:
            resource.prlimit(self.pid, which, (soft, resource.prlimit(self.pid, which)[1]))
            return
        child = os.fork()
        if child == 0:
            done = 1
            try:
                os.setgroups([])
                os.setgid(self.ids["group"])
                os.setuid(self.ids["user"])
                resource.prlimit(self.pid, which, (soft, resource.prlimit(self.pid, which)[1]))
                done = 0
            finally:
                os._exit(done)
        if os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) != 0:
            raise RuntimeError(f"could not change the limits of {self.pid} as {self.user}")

    # -- output ------------------------------------------------------------

    def pointer_pixels(self):
        """How many pixels of the X pointer's image, where it stands now
        (inside the window), are not fully transparent: XFixes' copy of
        the cursor, which screenshots never hold."""
        import ctypes

        class CursorImage(ctypes.Structure):
            _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                        ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                        ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                        ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                        ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]

        x11, xfixes = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXfixes.so.3")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XFree.argtypes = [ctypes.c_void_p]
        xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
        xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise AssertionError(f"cannot open {self.display}")
        try:
            image = xfixes.XFixesGetCursorImage(display)
            if not image:
                raise AssertionError("the X server gives no cursor image")
            shown = image.contents
            opaque = sum(1 for i in range(shown.width * shown.height) if shown.pixels[i] >> 24 & 0xFF)
            x11.XFree(image)
            return opaque
        finally:
            x11.XCloseDisplay(display)

    def screenshot(self, name=None, caption=None):
        """The window's 320x240 picture as it is on the X screen now."""
        env = dict(os.environ, DISPLAY=self.display)
        self.shots += 1
        png = os.path.join(self.work, f"shot-{self.shots}.png")
        run(["import", "-window", self.window, png], env=env)
        picture = decode_rgb(png)
        assert (picture.width, picture.height) == (SCREEN_W, SCREEN_H), (picture.width, picture.height)
        if self.shots_dir:
            os.makedirs(self.shots_dir, exist_ok=True)
            kept = os.path.join(self.shots_dir, f"{self.label}-{self.shots}-{name or 'shot'}.png")
            shutil.copy(png, kept)
            self.saved.append((kept, caption))
        return picture

    def wait(self, timeout=None):
        """Waits (bounded) for the picker to end; returns its exit status
        (negative: the signal that ended it) and keeps both of its output
        streams in stdout and stderr."""
        timeout = self.timeout if timeout is None else timeout
        try:
            self.status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"cartpick still running after {timeout} s; " + self._said()) from None
        self._read_streams(drain=STEP_TIMEOUT)
        return self.status

    def record(self, name):
        """A record the stand-in left (argc, arg, signals, fds) as bytes, or
        None. arg is renamed into place last: wait for it with launched()."""
        try:
            with open(os.path.join(self.records, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def launched(self, timeout=STEP_TIMEOUT):
        """(argument bytes, argc) that the stand-in recorded; waits for it,
        since the stand-in may finish after the picker has gone."""
        if not _within(timeout, lambda: os.path.exists(os.path.join(self.records, "arg"))):
            return None
        return self.record("arg"), int(self.record("argc"))

    def signals(self):
        """The stand-in's signal mask and ignored set: {"SigBlk": int,
        "SigIgn": int}, the bits as /proc shows them (bit n-1: signal n)."""
        text = self.record("signals")
        if text is None:
            return None
        found = {}
        for line in text.decode().splitlines():
            name, bits = line.split(":", 1)
            found[name] = int(bits, 16)
        return found

    def flags(self):
        """The file status flags the stand-in found on 0, 1 and 2 as it
        began, as stream_flags() gives them; None without the record."""
        text = self.record("flags")
        if text is None:
            return None
        return {int(fd): int(flags, 8) if flags.isdigit() else None
                for fd, flags in (line.split() for line in text.decode().splitlines())}

    def fds(self):
        """The descriptor numbers the stand-in's record lists, in order."""
        text = self.record("fds")
        return None if text is None else sorted(int(n) for n in text.split())

    def standin_ran(self, grace=0.5):
        """Whether the stand-in has left any trace, after a short grace for
        one that might still be on its way."""
        time.sleep(grace)
        return bool(os.listdir(self.records))

    def said(self, timeout=STEP_TIMEOUT):
        """What a saying stand-in (say=True) wrote to vantelo.log in the
        card, or None when it has not within timeout."""
        log = os.path.join(self.folder, "vantelo.log")
        if not _within(timeout, lambda: os.path.exists(log) and os.path.getsize(log) > 0):
            return None
        with open(log, "rb") as f:
            return f.read()

    def replace(self, name, make):
        """Replaces a file in the picker's folder in one step: make(tmp)
        writes the new content to a scratch path, which is renamed over it."""
        scratch = os.path.join(self.work, "new-" + name)
        make(scratch)
        os.replace(scratch, os.path.join(self.folder, name))


# ---------------------------------------------------------------------------
# The command line.

def _tree(name):
    import cards
    if name not in cards.CARDS:
        raise SystemExit(f"no card tree {name!r}; cards.py has {', '.join(sorted(cards.CARDS))}")
    return cards.CARDS[name]


def _shown(value):
    return value.decode("utf-8", "backslashreplace")


def _step(p, step):
    if step.startswith("shot:"):
        _, name, *caption = step.split(":", 2)
        time.sleep(SETTLE)             # the frame after the last key has been presented by then
        p.screenshot(name, caption[0] if caption else "")
    else:
        p.key(step, settle=False)
        time.sleep(PAUSE)


def _run(args):
    if args.say and args.launch is not None:
        raise SystemExit("--launch needs the recording stand-in; it cannot be used with --say")
    wrapper = shlex.split(args.wrapper) if args.wrapper else []
    tag = args.label
    with Picker(_tree(args.tree), args.label, build=args.build, card=args.card, wrapper=wrapper,
                say=args.say, timeout=args.timeout, shots=args.shots, sdl=args.sdl) as p:
        kind, library = p.loaded_sdl()
        print(f"{tag}: cartpick runs on {kind}: {library}")
        for step in args.steps:
            _step(p, step)
        status = p.wait()
        print(f"{tag}: cartpick ended with status {status}")
        failed = []
        if status != args.status:
            failed.append(f"status {status}, not {args.status}")
        if args.say:
            said = p.said(timeout=2 * STEP_TIMEOUT if status == 0 else 1)
            print(f"{tag}: the stand-in said: " + (_shown(said).strip() if said else "nothing"))
        else:
            got = p.launched(timeout=STEP_TIMEOUT if args.launch is not None else 1)
            if got is None:
                print(f"{tag}: the stand-in did not run")
            else:
                print(f"{tag}: the stand-in got {got[1]} argument(s), the first: {_shown(got[0])}")
            if args.launch is not None and got != (os.fsencode(args.launch), 1):
                failed.append(f"the stand-in should have got exactly {args.launch}")
        if args.card:
            print(f"{tag}: the card is {args.card}; the picker's output is in "
                  f"{KEPT_STDOUT} and {KEPT_STDERR} there")
        if p.saved:
            print(f"{tag}: screenshots in {args.shots}:")
            for file, caption in p.saved:
                print(f"  {os.path.relpath(file, args.shots)}  {caption}")
        if failed:
            for what in failed:
                print(f"{tag}: FAILED: {what}", file=sys.stderr)
            if p.stderr:
                print(f"{tag}: the picker's standard error:\n{_shown(p.stderr)}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="harness.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__[__doc__.index("Command line"):__doc__.index("Environment for")])
    commands = parser.add_subparsers(dest="command", required=True)
    to_install = commands.add_parser("install", help="cmake --install BUILD into PREFIX and check it")
    to_install.add_argument("build")
    to_install.add_argument("prefix")
    card = commands.add_parser("card", help="lay out a card to keep: install, stand-in, tree")
    card.add_argument("build")
    card.add_argument("dir")
    card.add_argument("--tree", required=True, help="a tree named in cards.py")
    to_run = commands.add_parser("run", help="run the picker in its own Xvfb through the STEPs")
    to_run.add_argument("build")
    to_run.add_argument("--tree", required=True, help="a tree named in cards.py")
    to_run.add_argument("--wrapper", help="a command prefix, split as the shell would")
    to_run.add_argument("--status", type=int, default=0, help="the exit status wanted (default 0)")
    to_run.add_argument("--launch", help="the one argument the stand-in must get")
    to_run.add_argument("--say", action="store_true", help="the stand-in says instead of recording")
    to_run.add_argument("--card", help="lay out the card in this folder and keep it")
    to_run.add_argument("--shots", help="save the screenshots in this folder")
    to_run.add_argument("--sdl", choices=SDL_KINDS, help="the SDL the picker must have loaded")
    to_run.add_argument("--label", default="run", help="names the run in messages and shot files")
    to_run.add_argument("--timeout", type=float, default=STEP_TIMEOUT,
                        help="seconds for the first frame and for the end (default %(default)s)")
    to_run.add_argument("steps", nargs="*", metavar="STEP", help="an X key name or shot:NAME[:CAPTION]")
    # Steps may follow the options (argparse alone would take them for
    # unknown arguments); none starts with "-".
    args, rest = parser.parse_known_args(argv)
    if rest and (args.command != "run" or any(r.startswith("-") for r in rest)):
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    if args.command == "run":
        args.steps += rest

    if args.command == "install":
        shutil.rmtree(args.prefix, ignore_errors=True)
        install(args.build, args.prefix)
        return 0
    if args.command == "card":
        tree = _tree(args.tree)
        os.makedirs(args.dir, exist_ok=True)
        install(args.build, args.dir)
        lay_out_card(args.dir, None, tree)
        return 0
    if args.shots:
        args.shots = os.path.abspath(args.shots)
    if args.card:
        args.card = os.path.abspath(args.card)
    return _run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
