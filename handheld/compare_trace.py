#!/usr/bin/env python3
"""Runs the handheld's build and this machine's build of cartpick on the
same trees, walked with the same pad presses, and compares their standard
output, the scan trace, byte for byte.

Usage: compare_trace.py WORK HANDHELD-CARD QEMU NATIVE-CARD PAD-SHIM [WRONG-LAYOUT]

Each tree (the end-to-end suite's named trees, tests/e2e/cards.py, and one
of this check's own) is laid out in a copy of each card folder, under the
same name in turn so that nothing in the trace differs but what the builds
do. Each build runs there on SDL's dummy video driver with its pad stood in
for by a FIFO (handheld/pad.py): the handheld's build as `QEMU -L PREFIX
./cartpick`, PREFIX/dev/GPIO being the FIFO; this machine's with
SDL_JOYSTICK_DEVICE naming it and PAD-SHIM preloaded. The walk enters
folders, comes back through "..", moves down past a page and ends with
Start, so each run ends by itself. Exits 1 when the traces differ, a run
does not end with status 0, or a walk scans fewer folders than it enters.
WRONG-LAYOUT (one of pad.WRONG_LAYOUTS) sends the handheld's build its
words in that layout instead, which the check must then refuse.
"""

import os
import shutil
import subprocess
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
sys.path.insert(0, HERE)

from cards import CARDS  # noqa: E402
from common import lay_out  # noqa: E402
from pad import B, DOWN, IGNORED, START, WRONG_LAYOUTS, Fifo, Roll, end_when_walked, gp2x_word  # noqa: E402

OWN = (["Games/", "More/", "Games/Inner/"]
       + [(name, b"\0" * 16) for name in
          ["alpha.sms", "Beta.ZIP", "racer.gg", "notes.txt", "Games/inside.sms", "zz-last.gg"]])

# A folder 18 levels down, 4018 bytes from "./", holding a folder of 100
# bytes: the two together pass the longest path the system opens, yet the
# inner one must be told a folder (a kernel without fstatat cannot ask the
# joined path). Made through descriptors, since its own path is too long.
LEVEL, LEVELS, INNER = 222, 18, 100


def deep(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(LEVELS):
        name = chr(ord("a") + level) * LEVEL
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.mkdir("I" * INNER, dir_fd=fd)
    os.close(os.open("x.sms", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)


# Each tree (a list for common.lay_out, or a function that lays it out) and
# its walk: how many scans it makes (the one at start-up and one for each
# folder entered or left), and the presses.
TREES = [
    # Back at the top, on Games: B, and down while B is still held, enter
    # Games and move to Inner, which B enters.
    ("own", OWN, 7, IGNORED + [DOWN, B, DOWN, B, B, B, DOWN, Roll(B, DOWN), B, START]),
    ("browse", CARDS["browse"], 4, [DOWN, B, DOWN, B, B] + [DOWN] * 9 + [START]),
    ("demo", CARDS["demo"], 5, [DOWN, B, DOWN, B, B, DOWN, DOWN, B] + [DOWN] * 3 + [START]),
    ("deep", deep, LEVELS + 1, [DOWN, B] * LEVELS + [START]),
]
SCAN_START = b"0\n1\n2\n3\n"


def run(folder, command, env, fifo, walk, js, layout):
    fifo.walk(walk, js, layout)
    with open(os.path.join(folder, "trace.out"), "wb") as out, \
            open(os.path.join(folder, "trace.err"), "wb") as err:
        child = subprocess.Popen(command, shell=True, cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, env=env, start_new_session=True)
        end_when_walked(child, fifo, signal.SIGKILL)
        status = "still running after the walk" if child.returncode == -signal.SIGKILL else child.returncode
    with open(os.path.join(folder, "trace.out"), "rb") as f:
        trace = f.read()
    with open(os.path.join(folder, "trace.err"), "rb") as f:
        errors = f.read().decode(errors="replace")
    if status != 0:
        said = " / ".join(errors.strip().splitlines())
        sys.exit(f"compare: the trace ends {trace[-300:]!r}; {command} ended with {status}: {said}")
    return trace


def main():
    work, handheld_card, qemu, native_card, shim = sys.argv[1:6]
    # Absolute: each run starts in its own card folder.
    work, handheld_card, native_card, shim = map(os.path.abspath, (work, handheld_card, native_card, shim))
    layout = WRONG_LAYOUTS[sys.argv[6]] if len(sys.argv) > 6 else gp2x_word
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base = dict(os.environ, SDL_VIDEODRIVER="dummy")
    prefix = os.path.join(work, "prefix")
    for name, tree, scans, walk in TREES:
        traces = []
        for card, js in ((handheld_card, False), (native_card, True)):
            folder = os.path.join(work, "card")
            shutil.copytree(card, folder)
            if callable(tree):
                tree(folder)
            else:
                lay_out(folder, tree)
            if js:
                fifo = Fifo(os.path.join(work, "js0"))
                env = dict(base, SDL_JOYSTICK_DEVICE=fifo.path, LD_PRELOAD=shim)
                command = "exec ./cartpick"
            else:
                fifo = Fifo(os.path.join(prefix, "dev", "GPIO"))
                env = base
                command = f"exec {qemu} -L {prefix} ./cartpick"
            try:
                traces.append(run(folder, command, env, fifo, walk, js, layout))
            finally:
                fifo.close()
            shutil.move(folder, os.path.join(work, f"{name}-{'native' if js else 'handheld'}"))
        a, b = traces
        for side, trace in (("handheld", a), ("native", b)):
            with open(os.path.join(work, f"trace-{name}-{side}.txt"), "wb") as f:
                f.write(trace)
            if trace.count(SCAN_START) != scans:
                sys.exit(f"compare: on the {name} tree the {side} build scanned {trace.count(SCAN_START)} "
                         f"times, not {scans}: its pad did not walk the tree")
        if a != b:
            for n, (x, y) in enumerate(zip(a.splitlines(True), b.splitlines(True))):
                if x != y:
                    sys.exit(f"compare: on the {name} tree the traces differ at line {n + 1}: {x!r} against {y!r}")
            sys.exit(f"compare: on the {name} tree one trace is longer: {len(a)} bytes against {len(b)}")
        print(f"the scan traces of the {name} tree are byte-identical: {len(a)} bytes, "
              f"{len(a.splitlines())} lines, {scans} scans")


if __name__ == "__main__":
    main()
