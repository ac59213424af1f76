"""The X back end: the installed cartpick in a real X window, driven the
way a person does.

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

Picker(tree, label, layout=Layout(...), start=Start(...),
recording=Recording(...)): what to lay out, how to start the picker and
what to record; each group's docstring says what its fields do, and each
field's default is the plain run.

While it runs: key, hold, screenshot, pointer_pixels, send_signal,
signal_group, prlimit, pid, descriptors() (its open descriptors and what
they point at), stream_flags() (the file status flags of 0-2),
key_and_fork(), replace,
loaded_sdl() (which SDL it runs on). on_sdl12_compat() tells before any run
whether the picker under test will load sdl12-compat.
Afterwards: wait, launched (arg, argc), record(NAME) (argc, arg, signals,
fds, flags as bytes), signals(), fds() and flags() parsed, standin_ran, said.
"""

import dataclasses
import os
import pwd
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

from common import SCREEN_H, SCREEN_W, SETTLE, STEP_TIMEOUT, installed_folder, lay_out_card, run, within
from pictures import decode_rgb
from xvfb import Xvfb

# Where a card kept for a look afterwards (Layout.card) has the picker's output.
KEPT_STDOUT, KEPT_STDERR = "cartpick-trace.txt", "cartpick-errors.txt"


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
# What a Picker is asked for, in three groups.

@dataclasses.dataclass(frozen=True)
class Layout:
    """What to lay out, besides the tree.

    build     install from this build folder rather than the suite's own
    card      lay the card out in this folder (made if missing) and keep it;
              the picker's output then goes to cartpick-trace.txt and
              cartpick-errors.txt in it
    prepared  run in this folder as it is, laid out in advance (a mounted
              card image, read-only maybe): nothing is copied there or left
              there, and the tree is not used
    standin   False: no ./vantelo in the card at all"""
    build: str = None
    card: str = None
    prepared: str = None
    standin: bool = True


@dataclasses.dataclass(frozen=True)
class Start:
    """How to start the picker.

    stdin, stdout, stderr
                 FILE (stdin an empty file, the others files read back as
                 p.stdout / p.stderr), CLOSED, DEAD_PIPE (stdout and stderr:
                 a pipe whose read end is already closed; stdin: one whose
                 write end is), PTY (a pseudo-terminal in raw mode, read as
                 it comes; p.stdout / p.stderr hold what reached it); stderr
                 also WITH_STDOUT (the same open file as a FILE stdout, as
                 `>log 2>&1` gives: p.stdout holds both, in the order written)
    wrapper      a command prefix the picker runs under (valgrind ...)
    preexec      callables run in the child just before exec, once its
                 streams are set up and its user is switched:
                 ignore_signal(SIG), block_signal(SIG) and
                 limit(RLIMIT_..., soft) make them
    user         run as that user (as root: no extra groups, its gid and
                 uid); the card and the records are handed to it, and
                 CannotRunAs says why when it still cannot run there
    env          variables to add to (or, with None, remove from) the
                 picker's environment (SDL_JOYSTICK_DEVICE, LD_PRELOAD...)
    group        the picker leads a process group of its own, which
                 signal_group() signals as a terminal's Ctrl-C does
    need_window  False: the picker may end before any window opens
                 (p.window is then None and p.wait() gives its status)
    timeout      bound for the window to show its first frame, and the
                 default bound of p.wait() (slow wrappers need more)
    sdl          once its first frame is up, the picker must be running on
                 that SDL (also CARTPICK_E2E_SDL; SDL_KINDS names them)"""
    stdin: str = FILE
    stdout: str = FILE
    stderr: str = FILE
    wrapper: tuple = ()
    preexec: tuple = ()
    user: str = None
    env: dict = dataclasses.field(default_factory=dict)
    group: bool = False
    need_window: bool = True
    timeout: float = STEP_TIMEOUT
    sdl: str = None

    def __post_init__(self):
        for stream in self.streams:
            if stream not in STREAMS:
                raise ValueError(f"a stream is one of {STREAMS}, not {stream!r}")
        if WITH_STDOUT in (self.stdin, self.stdout) or (self.stderr == WITH_STDOUT and self.stdout != FILE):
            raise ValueError(f"only stderr can be {WITH_STDOUT!r}, and only with stdout a {FILE!r}")

    @property
    def streams(self):
        return self.stdin, self.stdout, self.stderr


@dataclasses.dataclass(frozen=True)
class Recording:
    """What to record besides the exit status and the output streams.

    say    the stand-in says what it would start (vantelo.log in the card)
           instead of recording it
    shots  save every screenshot in this folder (also CARTPICK_E2E_SHOTS)"""
    say: bool = False
    shots: str = None


# ---------------------------------------------------------------------------
# The picker in its folder.

class Picker:
    """with Picker(tree, label, ...) as p: ... -- cartpick running in its
    window (Layout, Start and Recording say what their keywords ask for).
    Everything is stopped on leaving the block, failure or not."""

    def __init__(self, tree=(), label="picker", *, layout=Layout(), start=Start(), recording=Recording()):
        self.tree = list(tree)
        self.label = label
        self.layout, self.start, self.recording = layout, start, recording
        self.modes = start.streams
        self.timeout = start.timeout
        self.shots_dir = recording.shots or os.environ.get("CARTPICK_E2E_SHOTS")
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
        self.folder = self.layout.prepared or self.layout.card or os.path.join(self.work, "card")
        self.records = os.path.join(self.work, "records")
        os.mkdir(self.records)
        if not self.layout.prepared:
            lay_out_card(self.folder, installed_folder(self.layout.build), self.tree, self.layout.standin)
        if self.layout.card:
            self.out_file = os.path.join(self.folder, KEPT_STDOUT)
            self.err_file = os.path.join(self.folder, KEPT_STDERR)
        else:
            self.out_file = os.path.join(self.work, "stdout")
            self.err_file = os.path.join(self.work, "stderr")
        self.xvfb = Xvfb(self.work)
        self.display = self.xvfb.start()
        ids = self.ids = self._open_to_user() if self.start.user is not None else {}
        env = dict(os.environ, DISPLAY=self.display, SDL_VIDEODRIVER="x11")
        env.pop("SDL_AUDIODRIVER", None)
        env.pop("VANTELO_OUTLIVE", None)
        if self.recording.say:
            env.pop("VANTELO_RECORD", None)
        else:
            env["VANTELO_RECORD"] = self.records
        for name, value in self.start.env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value

        given, close, ours = self._streams()
        hooks = self.start.preexec

        def child():
            for fd in close:
                os.close(fd)
            for hook in hooks:
                hook()

        try:
            self.process = subprocess.Popen(list(self.start.wrapper) + ["./cartpick"], cwd=self.folder, env=env,
                                            stdin=given[0], stdout=given[1], stderr=given[2],
                                            preexec_fn=child, process_group=0 if self.start.group else None,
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
        wanted = self.start.sdl or os.environ.get("CARTPICK_E2E_SDL")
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
        allowed (Start(need_window=False))."""
        if self.running():
            return False
        if self.start.need_window:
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
        """Popen's keywords for running as start.user, after giving it the
        card and the records; fails with CannotRunAs unless that user can
        then reach both and talk to the X server."""
        try:
            entry = pwd.getpwnam(self.start.user)
        except KeyError:
            raise CannotRunAs(f"there is no user {self.start.user}") from None
        if os.geteuid() != 0:
            if os.geteuid() == entry.pw_uid:
                return {}
            raise CannotRunAs(f"only root can start a program as {self.start.user}")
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
                raise CannotRunAs(f"{self.start.user} cannot {what}")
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
        """Signals the picker's whole process group (Start(group=True)): the
        picker and every child it has, as Ctrl-C on a terminal does."""
        if not self.start.group:
            raise ValueError("signal_group needs Picker(..., start=Start(group=True))")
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
            raise RuntimeError(f"could not change the limits of {self.pid} as {self.start.user}")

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
        if not within(timeout, lambda: os.path.exists(os.path.join(self.records, "arg"))):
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
        """What a saying stand-in (Recording(say=True)) wrote to vantelo.log
        in the card, or None when it has not within timeout."""
        log = os.path.join(self.folder, "vantelo.log")
        if not within(timeout, lambda: os.path.exists(log) and os.path.getsize(log) > 0):
            return None
        with open(log, "rb") as f:
            return f.read()

    def replace(self, name, make):
        """Replaces a file in the picker's folder in one step: make(tmp)
        writes the new content to a scratch path, which is renamed over it."""
        scratch = os.path.join(self.work, "new-" + name)
        make(scratch)
        os.replace(scratch, os.path.join(self.folder, name))
