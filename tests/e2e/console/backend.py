"""The console back end: the handheld's own stack in a virtual machine that
scripts/console.sh builds (CARTPICK_CONSOLE_DIR): the picker on the
kernel's framebuffer, the card through its vfat, keys from qemu's
keyboard and the pad from uinput. A Guest boots it without a display;
each command to it goes over its second serial line; frames come back on
its results disk, read here as a plain file.

scripts/console.sh builds the guest (tests/e2e/console/build-guest.sh) and
runs tests/e2e/console/rows.py, which drives it through this module."""

import atexit
import os
import posixpath
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from common import PAUSE, SCREEN_H, SCREEN_W, SETTLE, STEP_TIMEOUT, lay_out_card, run, within
from pictures import Picture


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


def make_fat_card(image, installed, tree, subfolder=None, megabytes=32, fat32=False, timeout=60):
    """A FAT image of megabytes (FAT32 when asked, else as mkfs.vfat
    chooses) holding the install and the stand-in at its root (and in
    subfolder too, when given: a name or a list of them) and the tree,
    written with mtools: nothing is mounted. Names are given to mtools as
    UTF-8, which it saves as long names; a name that is a plain upper-case
    8.3 name is saved as that only."""
    staging = tempfile.mkdtemp(prefix="cartpick-fat-")
    try:
        lay_out_card(staging, installed, tree)
        for folder in [subfolder] if isinstance(subfolder, str) else subfolder or ():
            lay_out_card(os.path.join(staging, folder), installed, ())
        run(["dd", "if=/dev/zero", f"of={image}", "bs=1M", f"count={megabytes}"])
        run(["mkfs.vfat"] + (["-F", "32"] if fat32 else []) + ["-n", "CARD", image])
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
        entries = sorted(os.listdir(os.fsencode(staging)))
        run(["mcopy", "-s", "-p", "-m", "-i", image]
            + [os.path.join(os.fsencode(staging), e) for e in entries] + ["::/"], env=env, timeout=timeout)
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
        if not within(timeout, lambda: self._says("cartpick-guest: " + until) or self.process.poll() is not None):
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
