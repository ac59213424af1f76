"""Drives the installed cartpick in a real X window, the way a person does.

It also has a console back end (Guest, ConsolePicker, below): the picker in
a virtual machine on the kernel's framebuffer, its vfat and a uinput pad,
which scripts/console.sh builds and tests/e2e/console_rows.py drives.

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
import posixpath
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
# The console back end: the handheld's own stack in a virtual machine that
# scripts/console.sh builds (CARTPICK_CONSOLE_DIR): the picker on the
# kernel's framebuffer, the card through its vfat, keys from qemu's
# keyboard and the pad from uinput. A Guest boots it without a display;
# each command to it goes over its second serial line; frames come back on
# its results disk, read here as a plain file.

BOOT_TIMEOUT = 240     # seconds for a TCG boot to reach the guest's agent on 2 busy cores
KVM_PROBE = 30         # seconds for a KVM boot to reach the guest's init, or KVM is not used
GUEST_STEP = 60        # seconds for any one command in the guest
RESULTS_BYTES = 16 << 20
# X key names as qemu's keyboard codes.
QCODES = {"Up": "up", "Down": "down", "Return": "ret", "Escape": "esc", "F5": "f5"}
GUEST_ROOT = "/root"   # where the guest's init mounts the root it chroots into
GUEST_CARD = "/card"   # the card, inside that root
# The terminals whose modes console_state() reads: the one the guest starts
# on and those SDL takes after it.
CONSOLE_VTS = ("/dev/tty1", "/dev/tty2", "/dev/tty3")


def console_dir():
    where = os.environ.get("CARTPICK_CONSOLE_DIR")
    if not where or not os.path.isfile(os.path.join(where, "root.img")):
        raise RuntimeError("CARTPICK_CONSOLE_DIR names no guest; scripts/console.sh makes one")
    return where


def make_fat_card(image, installed, tree, subfolder=None):
    """A FAT image holding the install and the stand-in at its root (and in
    subfolder too, when given) and the tree, written with mtools: nothing is
    mounted. Names are given to mtools as UTF-8, which it saves as long
    names; a name that is a plain upper-case 8.3 name is saved as that only."""
    staging = tempfile.mkdtemp(prefix="cartpick-fat-")
    try:
        lay_out_card(staging, installed, tree)
        if subfolder:
            lay_out_card(os.path.join(staging, subfolder), installed, ())
        run(["dd", "if=/dev/zero", f"of={image}", "bs=1M", "count=32"])
        run(["mkfs.vfat", "-n", "CARD", image])
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
        entries = sorted(os.listdir(os.fsencode(staging)))
        run(["mcopy", "-s", "-p", "-m", "-i", image]
            + [os.path.join(os.fsencode(staging), e) for e in entries] + ["::/"], env=env, timeout=60)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


class Guest:
    """The console guest, booted with vga (cirrus: a 16-bit framebuffer;
    std: bochs, 32 bits) and the card image as its second disk."""

    def __init__(self, vga, card_image, accel=None, cpu=None):
        self.dir = console_dir()
        self.vga, self.card_image = vga, card_image
        self.accel = accel or os.environ.get("CARTPICK_CONSOLE_ACCEL") or "tcg"
        self.cpu = cpu
        self.work = self.process = self.agent = self.qmp = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _command(self):
        d = self.dir
        command = ["qemu-system-x86_64", "-accel", self.accel, "-m", "768", "-smp", "1",
                   "-display", "none", "-vga", self.vga, "-nic", "none", "-no-reboot",
                   "-kernel", os.path.join(d, "vmlinuz"), "-initrd", os.path.join(d, "initrd.gz"),
                   "-append", "console=ttyS0 rdinit=/init panic=-1 loglevel=4",
                   "-drive", f"file={os.path.join(d, 'root.img')},if=virtio,format=raw,readonly=on",
                   "-drive", f"file={self.card_image},if=virtio,format=raw,readonly=on",
                   "-drive", f"file={self.results},if=virtio,format=raw,cache=writethrough",
                   "-serial", f"file:{self.log}",
                   "-serial", f"unix:{self.agent_path},server=on,wait=off",
                   "-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        if self.cpu:
            command += ["-cpu", self.cpu]
        return command

    def start(self, until="agent ready", timeout=BOOT_TIMEOUT):
        import socket
        self.work = tempfile.mkdtemp(prefix="cartpick-guest-")
        self.log = os.path.join(self.work, "console.log")
        self.results = os.path.join(self.work, "results.img")
        self.agent_path = os.path.join(self.work, "agent")
        self.qmp_path = os.path.join(self.work, "qmp")
        with open(self.results, "wb") as f:
            f.truncate(RESULTS_BYTES)
        # qemu runs in a session of its own, out of reach of a Ctrl-C meant
        # for us: it is stopped on the way out however that comes about.
        atexit.register(self.stop)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(sig) == signal.SIG_DFL:
                signal.signal(sig, lambda number, frame: sys.exit(128 + number))
        self.process = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        if not _within(timeout, lambda: self._says("cartpick-guest: " + until) or self.process.poll() is not None):
            raise AssertionError(f"the guest ({self.accel}) did not reach '{until}' within {timeout} s; "
                                 f"its console ends: {self.console()[-600:]!r}")
        if self.process.poll() is not None:
            raise AssertionError(f"qemu ended with {self.process.returncode}: "
                                 f"{self.process.stdout.read()[-600:]!r}; console {self.console()[-600:]!r}")
        if until != "agent ready":
            return
        self.agent = socket.socket(socket.AF_UNIX)
        self.agent.connect(self.agent_path)
        self.agent.settimeout(GUEST_STEP)
        self.pending = b""
        self.qmp = socket.socket(socket.AF_UNIX)
        self.qmp.connect(self.qmp_path)
        self.qmp.settimeout(STEP_TIMEOUT)
        self.qmp_file = self.qmp.makefile("rwb")
        self.qmp_file.readline()
        self._qmp("qmp_capabilities")

    def console(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def _says(self, text):
        return text in self.console()

    def _qmp(self, command, **arguments):
        import json
        self.qmp_file.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self.qmp_file.flush()
        while True:
            answer = json.loads(self.qmp_file.readline())
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise AssertionError(f"qmp {command}: {answer['error']}")

    def _line(self):
        while b"\n" not in self.pending:
            try:
                got = self.agent.recv(65536)
            except TimeoutError:
                raise AssertionError(f"the guest did not answer within {GUEST_STEP} s") from None
            if not got:
                raise AssertionError("the guest closed its serial line; console: " + self.console()[-600:])
            self.pending += got
        line, _, self.pending = self.pending.partition(b"\n")
        return line.strip(b"\r")

    def sh(self, command, check=True):
        """Runs a shell command in the guest (busybox, outside the root);
        (status, its output as bytes). check: fail unless status 0."""
        assert "\n" not in command
        self.agent.sendall(command.encode() + b"\n")
        hex_lines = []
        while True:
            line = self._line()
            if line.startswith(b"END "):
                status = int(line[4:])
                break
            hex_lines.append(line)
        output = bytes.fromhex(b"".join(hex_lines).decode())
        if check and status != 0:
            raise AssertionError(f"in the guest, {command!r} ended with {status}: {output!r}")
        return status, output

    def read(self, path):
        """A file of the guest's, as bytes (None if it is not there)."""
        status, out = self.sh(f"cat '{path}'", check=False)
        return out if status == 0 else None

    def key(self, *names, settle=True):
        for name in names:
            self._qmp("send-key", keys=[{"type": "qcode", "data": QCODES[name]}])
            time.sleep(PAUSE)
        if settle:
            time.sleep(SETTLE)

    def frame(self, whole=False):
        """The top-left 320x240 of the framebuffer (whole: all of it) once it
        stands still, as 8-bit RGB widened from what the framebuffer holds."""
        width, height = SCREEN_W, SCREEN_H
        if whole:
            _, size = self.sh("cat /sys/class/graphics/fb0/virtual_size")
            width, height = (int(n) for n in size.split(b","))
        _, said = self.sh(f"shot {height}")
        stride, bits = (int(n) for n in said.split())
        with open(self.results, "rb") as f:
            rows = f.read(stride * height)
        rgb = bytearray()
        for y in range(height):
            row = rows[y * stride:]
            for x in range(width):
                if bits == 16:
                    v = row[2 * x] | row[2 * x + 1] << 8
                    rgb += bytes(((v >> 11) << 3, ((v >> 5) & 63) << 2, (v & 31) << 3))
                elif bits == 32:
                    rgb += bytes((row[4 * x + 2], row[4 * x + 1], row[4 * x]))
                else:
                    raise AssertionError(f"a {bits}-bit framebuffer")
        return Picture(width, height, bytes(rgb))

    def screendump(self):
        """What qemu's display shows now (the scanout, also where a program
        draws through DRM rather than the framebuffer device), whole."""
        ppm = os.path.join(self.work, "screen.ppm")
        self._qmp("screendump", filename=ppm)
        with open(ppm, "rb") as f:
            data = f.read()
        magic, width, height, depth, pixels = data.split(maxsplit=4)
        if magic != b"P6" or depth != b"255":
            raise AssertionError(f"qemu's screendump is no 8-bit PPM: {data[:20]!r}")
        return Picture(int(width), int(height), pixels[:int(width) * int(height) * 3])

    def scanout(self, timeout=30):
        """The picture a program shows through DRM at twice the picker's
        size (SDL2 sets 640x480 and sdl12-compat scales, nearest), once two
        screendumps 0.5 s apart agree; brought back to 320x240, every 2x2
        block of one colour."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            shown = self.screendump()
            if (shown.width, shown.height) == (2 * SCREEN_W, 2 * SCREEN_H) and last is not None \
                    and shown.rgb == last.rgb and any(shown.rgb):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"no steady {2 * SCREEN_W}x{2 * SCREEN_H} picture within {timeout} s "
                                     f"(the screen is {shown.width}x{shown.height})")
            last = shown
            time.sleep(0.5)
        rgb = bytearray()
        for y in range(SCREEN_H):
            for x in range(SCREEN_W):
                block = {shown.pixel(2 * x + dx, 2 * y + dy) for dx in (0, 1) for dy in (0, 1)}
                if len(block) != 1:
                    raise AssertionError(f"the scaled picture blends at ({x}, {y}): {block}")
                rgb += bytes(block.pop())
        return Picture(SCREEN_W, SCREEN_H, bytes(rgb))

    def steady_screen(self, showing, timeout=30):
        """What qemu's display shows once showing(picture) holds and two
        screendumps 0.5 s apart agree (bounded: through Mesa's software GL
        under emulation a program's first frame takes seconds)."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            shown = self.screendump()
            if last is not None and shown.rgb == last.rgb and showing(shown):
                return shown
            if time.monotonic() > deadline:
                raise AssertionError(f"the screen did not come to show what was awaited within {timeout} s")
            last = shown
            time.sleep(0.5)

    def console_state(self, becoming=None, timeout=0):
        """The active virtual terminal, and the display and keyboard modes
        of the first few (cartpick-vt), as (active, ((tty, mode, kbmode), ...)).
        With becoming: once it is that, or as it is after timeout s."""
        def now():
            _, said = self.sh(f"cat /sys/class/tty/tty0/active; "
                              f"chroot {GUEST_ROOT} /usr/local/bin/cartpick-vt state {' '.join(CONSOLE_VTS)}")
            lines = said.decode().splitlines()
            return lines[0], tuple(tuple(line.split()) for line in lines[1:])
        state = now()
        deadline = time.monotonic() + timeout
        while becoming is not None and state != becoming and time.monotonic() < deadline:
            time.sleep(0.1)
            state = now()
        return state

    def mount_card(self, options=""):
        self.sh(f"umount {GUEST_ROOT}{GUEST_CARD} 2>/dev/null; "
                f"mount -t vfat -o ro{',' + options if options else ''} /dev/vdb {GUEST_ROOT}{GUEST_CARD}")

    def listing(self, folder=""):
        """What the mounted card holds under folder, as the guest lists it
        (`ls -f` in each folder): relative paths as bytes, folders ending
        in "/", "." and ".." left out."""
        top = f"{GUEST_ROOT}{GUEST_CARD}/{folder}"
        _, out = self.sh(f"cd '{top}' && find . -mindepth 1 -type d | while read -r d; do "
                         f"echo \"D$d\"; done; find . -mindepth 1 ! -type d")
        entries = []
        for line in out.split(b"\n"):
            if not line:
                continue
            if line.startswith(b"D./"):
                entries.append(line[3:] + b"/")
            elif line.startswith(b"./"):
                entries.append(line[2:])
        return entries

    def ls_f(self, folder=""):
        """`ls -f` (the root's, GNU) of a folder on the card: its names in
        the mount's order."""
        _, out = self.sh(f"chroot {GUEST_ROOT} /usr/bin/ls -f '{GUEST_CARD}/{folder}'")
        return out.split(b"\n")[:-1] if out.endswith(b"\n") else out.split(b"\n")

    def stop(self):
        for s in (self.agent, self.qmp):
            if s is not None:
                s.close()
        self.agent = self.qmp = None
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STEP_TIMEOUT)
        if self.process is not None:
            self.process.stdout.close()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None


def kvm_works():
    """Whether a KVM boot reaches the guest's init within KVM_PROBE s."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    scratch = tempfile.mkdtemp(prefix="cartpick-probe-")
    card = os.path.join(scratch, "card.img")
    guest = Guest("std", card, accel="kvm")
    try:
        with open(card, "wb") as f:
            f.truncate(1 << 20)
        guest.start(until="init reached", timeout=KVM_PROBE)
        return True
    except AssertionError:
        return False
    finally:
        guest.stop()
        shutil.rmtree(scratch, ignore_errors=True)


class ConsolePicker:
    """The installed picker run in the guest, from folder on the mounted
    card, on the framebuffer: env adds to its environment (SDL_VIDEODRIVER
    is fbcon unless env says otherwise); pad starts the uinput pad first
    ("buttons" or "stick"). The same calls as Picker's where they mean the
    same: key, screenshot, wait, launched; trace() its standard output.

    emulator: a program of the guest's root that stands in as the card's
    ./vantelo for this run (bound over it; cartpick-sdlstandin takes the
    screen as the emulator does). terminal: a virtual terminal the picker is
    started from, as from a shell there: its standard input and controlling
    terminal, kept open after the picker has gone as the shell keeps it;
    pending() reads what waits on it."""

    def __init__(self, guest, folder="", env=None, pad=None, timeout=40, emulator=None, terminal=None):
        self.g, self.folder, self.pad, self.timeout = guest, folder, pad, timeout
        self.emulator, self.terminal = emulator, terminal
        self.vantelo = posixpath.join(GUEST_ROOT + GUEST_CARD, folder, "vantelo")
        self.env = {"SDL_VIDEODRIVER": "fbcon", "VANTELO_RECORD": "/tmp/rec", "HOME": "/tmp"}
        self.env.update(env or {})

    def __enter__(self):
        g, r = self.g, GUEST_ROOT
        g.sh(f"rm -rf {r}/tmp/rec {r}/tmp/status {r}/tmp/trace {r}/tmp/err {r}/tmp/pad*; mkdir {r}/tmp/rec")
        if self.emulator:
            g.sh(f"mount --bind {r}{self.emulator} {self.vantelo}")
        if self.pad:
            g.sh(f"mkfifo {r}/tmp/pad.fifo; (chroot {r} /usr/local/bin/cartpick-pad /tmp/pad.fifo "
                 f"{'stick' if self.pad == 'stick' else ''} > {r}/tmp/pad.out 2>&1 &) ; "
                 f"i=0; until grep -q 'pad ready' {r}/tmp/pad.out; do i=$((i+1)); "
                 f"[ $i -lt 100 ] || {{ cat {r}/tmp/pad.out; echo 'no pad within 10 s'; exit 1; }}; sleep 0.1; done")
        env = " ".join(f"{k}='{v}'" for k, v in self.env.items())
        # env puts every signal back to its default: busybox's shells leave
        # SIGQUIT ignored in what they start, where a launcher would not.
        picker = "./cartpick > /tmp/trace 2> /tmp/err" + ("" if self.terminal else " < /dev/null")
        launcher = [f"chroot {r} /usr/bin/env -i --default-signal PATH=/usr/bin:/bin {env} /bin/sh -c "
                    f"'cd \"$0\" && exec {picker}' '{GUEST_CARD}/{self.folder}'",
                    f"echo $? > {r}/tmp/status"]
        if self.terminal:
            # As from a shell on that terminal, which leads the session the
            # terminal controls (busybox's setsid -c) and outlives the
            # picker, holding the terminal until the run is over.
            shell = f"echo $$ > /terminal.pid; {launcher[0]}; {launcher[1]}; exec sleep 3600"
            launcher = [f"setsid -c /bin/sh -c {shlex.quote(shell)} < {self.terminal}"]
        # Started by start-stop-daemon, not as a shell's background job: a
        # shell without job control starts those with SIGINT and SIGQUIT
        # ignored, which the picker and the emulator would inherit.
        g.sh(f"printf '%s\\n' {' '.join(shlex.quote(line) for line in launcher)} > /launch.sh; rm -f /launch.pid; "
             f"start-stop-daemon -S -b -m -p /launch.pid -x /bin/sh -- /launch.sh")
        if self.env["SDL_VIDEODRIVER"] == "fbcon":
            # SDL takes a virtual terminal of its own once the screen is
            # open (the trace, to a file, only comes out at the end); the
            # first frame follows at once, and screenshot() waits for it
            # to stand still.
            ready, what = "[ \"$(cat /sys/class/tty/tty0/active)\" != tty1 ]", "no virtual terminal taken"
        else:
            # SDL2's KMSDRM driver holds the DRM device once its screen is set.
            ready, what = "ls -l /proc/$(pidof cartpick)/fd 2>/dev/null | grep -q /dev/dri/", "no DRM device opened"
        g.sh(f"i=0; until {ready} || [ -e {r}/tmp/status ]; "
             f"do i=$((i+1)); [ $i -lt {self.timeout * 10} ] || "
             f"{{ echo '{what} within {self.timeout} s'; exit 1; }}; sleep 0.1; done; sleep 1")
        if self.env["SDL_VIDEODRIVER"] != "fbcon":
            # Through Mesa's software GL under emulation the first frame
            # takes seconds; keys sent before it would be lost.
            g.scanout()
        return self

    def __exit__(self, *exc):
        r = GUEST_ROOT
        self.g.sh(f"[ -e {r}/tmp/status ] || {{ killall cartpick; sleep 1; killall -9 cartpick; }}; "
                  f"[ -e {r}/tmp/pad.fifo ] && echo quit > {r}/tmp/pad.fifo; true", check=False)
        if self.emulator:
            # One still running holds the bound file; the card could not be
            # mounted again over it.
            self.g.sh(f"killall -9 vantelo 2>/dev/null; i=0; while pidof vantelo > /dev/null; do i=$((i+1)); "
                      f"[ $i -lt 100 ] || {{ echo 'vantelo still there after 10 s'; exit 1; }}; sleep 0.1; done; "
                      f"umount {self.vantelo}")
        if self.terminal:
            self.g.sh("kill $(cat /terminal.pid)")
        return False

    def pending(self):
        """What waits to be read on the terminal the picker was started
        from, as the shell there would read it next."""
        _, said = self.g.sh(f"chroot {GUEST_ROOT} /usr/local/bin/cartpick-vt pending {self.terminal}")
        return said

    def record_when(self, name, holding="", timeout=STEP_TIMEOUT):
        """A record of the stand-in's once it is there (and holds that
        text), or None when it is not within timeout."""
        path = f"{GUEST_ROOT}/tmp/rec/{name}"
        there = f"grep -qF {shlex.quote(holding)} {path} 2>/dev/null" if holding else f"[ -e {path} ]"
        status, _ = self.g.sh(f"i=0; until {there}; do i=$((i+1)); "
                              f"[ $i -lt {int(timeout * 10)} ] || exit 1; sleep 0.1; done", check=False)
        return self.record(name) if status == 0 else None

    def signal(self, name):
        """Sends the picker a signal (TERM, SEGV...) from the guest's agent."""
        self.g.sh(f"kill -{name} $(pidof cartpick)")

    def key(self, *names):
        self.g.key(*names)

    def libraries(self):
        """The library files the running picker maps."""
        _, out = self.g.sh("cat /proc/$(pidof cartpick)/maps")
        return sorted({line.split()[-1].decode() for line in out.splitlines() if b"/" in line})

    def press(self, *buttons):
        for button in buttons:
            self.g.sh(f"echo {button} > {GUEST_ROOT}/tmp/pad.fifo")
            time.sleep(PAUSE)
        time.sleep(SETTLE)

    def screenshot(self, name=None, caption=None):
        if self.env["SDL_VIDEODRIVER"] == "fbcon":
            return self.g.frame()
        return self.g.scanout()

    def wait(self, timeout=None):
        """The picker's exit status, once it has ended (bounded)."""
        timeout = timeout or self.timeout
        status, said = self.g.sh(f"i=0; until [ -e {GUEST_ROOT}/tmp/status ]; do i=$((i+1)); "
                                 f"[ $i -lt {int(timeout * 10)} ] || exit 1; sleep 0.1; done; "
                                 f"cat {GUEST_ROOT}/tmp/status", check=False)
        if status != 0:
            raise AssertionError(f"cartpick still running in the guest after {timeout} s")
        return int(said)

    def ended_within(self, timeout):
        status, _ = self.g.sh(f"i=0; until [ -e {GUEST_ROOT}/tmp/status ]; do i=$((i+1)); "
                              f"[ $i -lt {int(timeout * 10)} ] || exit 1; sleep 0.1; done", check=False)
        return status == 0

    def trace(self):
        return self.g.read(f"{GUEST_ROOT}/tmp/trace")

    def stderr(self):
        return self.g.read(f"{GUEST_ROOT}/tmp/err")

    def record(self, name):
        """A record the stand-in left in the guest, as bytes, or None."""
        return self.g.read(f"{GUEST_ROOT}/tmp/rec/{name}")

    def launched(self, timeout=STEP_TIMEOUT):
        arg = self.record_when("arg", timeout=timeout)
        return None if arg is None else (arg, int(self.record("argc")))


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
