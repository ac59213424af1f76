#!/usr/bin/env python3
"""A walk with the handheld's pad through the stood-in /dev/GPIO, on the
handheld's build under qemu, that must launch the right file with its one
exact argument.

Usage: pad_walk.py WORK HANDHELD-CARD QEMU [WRONG-LAYOUT]

The card folder is copied into WORK with the stand-in emulator
(tests/standin/vantelo, as ./vantelo) and a tree whose ROM name has a space
and a Latin-1 byte. `QEMU -L PREFIX ./cartpick` runs the picker on SDL's
dummy video driver with PREFIX/dev/GPIO a FIFO (handheld/pad.py), which
gets the walk as the handheld's words: every button the picker ignores,
then into A, back up through its "..", into A again, into B and onto the
ROM, which B launches. The picker's fork and exec of ./vantelo, under qemu,
start the stand-in as a program of this machine; it records its arguments.
Exits 0 when the picker ended with status 0 and the stand-in got exactly
that path as its only argument.

WRONG-LAYOUT (one of pad.WRONG_LAYOUTS) sends the words in that layout
instead; the walk must then fail. A picker still running once the FIFO is
drained and a grace has passed is ended with SIGTERM. The stand-in inherits
the picker's standard output, a pipe read here to its end: that end comes
once both have gone, so the records are read only then.
"""

import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
sys.path.insert(0, HERE)

from common import lay_out_card  # noqa: E402
from pad import B, DOWN, IGNORED, WRONG_LAYOUTS, Fifo, gp2x_word  # noqa: E402

ROM = b"caf\xe9 racer.sms"
TREE = [b"A/B/" + ROM, "A/B/notes.txt"]
# The top shows "..", A; A shows "..", B; B shows "..", the ROM.
WALK = IGNORED + [DOWN, B, B, DOWN, B, DOWN, B, DOWN, B]
EXPECTED = (b"./A/../A/B/" + ROM, b"1")
# Failsafes for a picker that never gets there, not measures of anything.
GRACE_SECONDS = 10
BOUND_SECONDS = 300


def unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def main():
    work, card, qemu = sys.argv[1:4]
    work, card = os.path.abspath(work), os.path.abspath(card)
    layout = WRONG_LAYOUTS[sys.argv[4]] if len(sys.argv) > 4 else gp2x_word
    shutil.rmtree(work, ignore_errors=True)
    folder, records, prefix = (os.path.join(work, name) for name in ("card", "records", "prefix"))
    os.makedirs(records)
    lay_out_card(folder, card, TREE)
    fifo = Fifo(os.path.join(prefix, "dev", "GPIO"))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", VANTELO_RECORD=records)
    try:
        fifo.gpio_walk(WALK, layout)
        with open(os.path.join(work, "stderr"), "wb") as err:
            child = subprocess.Popen(f"exec {qemu} -L {prefix} ./cartpick", shell=True, cwd=folder,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=env,
                                     start_new_session=True)
            reader = threading.Thread(target=child.stdout.read, daemon=True)
            reader.start()
            began, drained = time.monotonic(), None
            while child.poll() is None:
                now = time.monotonic()
                if drained is None and unread(fifo.fd) == 0:
                    drained = now
                if (drained is not None and now - drained > GRACE_SECONDS) or now - began > BOUND_SECONDS:
                    os.killpg(child.pid, signal.SIGTERM)
                    child.wait()
                    break
                time.sleep(0.05)
        status = child.returncode
        reader.join(BOUND_SECONDS)
    finally:
        fifo.close()
    arg = os.path.join(records, "arg")
    got = None
    if os.path.exists(arg):
        with open(arg, "rb") as f, open(os.path.join(records, "argc"), "rb") as g:
            got = (f.read(), g.read())
    with open(os.path.join(work, "stderr"), "rb") as f:
        errors = f.read().decode(errors="replace")
    if status != 0 or got != EXPECTED:
        sys.exit(f"pad walk: the picker ended with {status} and the stand-in got {got!r}, "
                 f"not {EXPECTED!r} {errors}")
    print(f"pad walk: {len(WALK)} presses through the stood-in /dev/GPIO launched ./vantelo "
          f"with the one argument {EXPECTED[0]!r}")


if __name__ == "__main__":
    main()
