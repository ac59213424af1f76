#!/usr/bin/env python3
"""Walks with the handheld's pad through the stood-in /dev/GPIO, on the
handheld's build under qemu, each of which must end as its row says: by
launching the right file with its one exact argument, or by Start after
exactly so many scans.

Usage: pad_walk.py WORK HANDHELD-CARD QEMU [WRONG-LAYOUT]

For each row the card folder is copied into WORK with the stand-in
emulator (tests/standin/vantelo, as ./vantelo) and the row's tree.
`QEMU -L PREFIX ./cartpick` runs the picker on SDL's dummy video driver
with PREFIX/dev/GPIO a FIFO (handheld/pad.py), which gets, before it
starts, the word the pad opens with (the buttons the row holds then) and
the row's walk as the handheld's words. The rows:
- the walk: every button the picker ignores, then into A, back up through
  its "..", into A again, into B and onto the ROM (a space and a Latin-1
  byte in its name), which B launches;
- B, and then Start, held as the pad opens: each does nothing while held
  and once let go; the next press acts (Start ends the picker with the
  start-up scan alone; B enters ".."; then Start);
- the diagonals: the stick's diagonals beside up and down move, and a push
  that sets a diagonal and its neighbour in one word moves once; a walk
  made of them launches the one file it reaches only so.
The picker's fork and exec of ./vantelo, under qemu, start the stand-in as
a program of this machine; it records its arguments. Exits 0 when every
row ended as it should.

WRONG-LAYOUT (one of pad.WRONG_LAYOUTS) sends the words in that layout
instead; the walks must then fail. A picker still running once the FIFO is
drained and a grace has passed is ended with SIGTERM. The stand-in inherits
the picker's standard output, a pipe read here to its end: that end comes
once both have gone, so the records are read only then.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
sys.path.insert(0, HERE)

from common import lay_out_card  # noqa: E402
from pad import B, DOWN, DOWN_LEFT, DOWN_RIGHT, IGNORED, START, UP, UP_LEFT, UP_RIGHT, WRONG_LAYOUTS, Fifo, \
    BOUND_SECONDS, end_when_walked, gp2x_word  # noqa: E402

ROM = b"caf\xe9 racer.sms"
# The top shows "..", A; A shows "..", B; B shows "..", the ROM.
WALK_TREE = [b"A/B/" + ROM, "A/B/notes.txt"]
# The top shows "..", A, B, c.sms, d.sms; A shows "..", x, y, z; B "..", w.
DIAGONAL_TREE = ["A/x.sms", "A/y.sms", "A/z.sms", "B/w.sms", "c.sms", "d.sms"]
# Scans at the start, and one more for each folder entered.
SCAN_START = b"0\n1\n2\n3\n"

# Each row: its name, tree, the buttons held as the pad opens, the walk,
# and how it must end: ("launch", the one argument) or ("scans", how many).
ROWS = [
    ("the walk", WALK_TREE, (), IGNORED + [DOWN, B, B, DOWN, B, DOWN, B, DOWN, B],
     ("launch", b"./A/../A/B/" + ROM)),
    # Held while the pad opens, held still in the next word, let go: nothing
    # happens; then Start ends it with the start-up scan alone.
    ("B held as the pad opens", WALK_TREE, (B,), [(B,), START], ("scans", 1)),
    # Start held: no quit; B then enters "..", and Start ends it.
    ("Start held as the pad opens", WALK_TREE, (START,), [(START,), B, START], ("scans", 2)),
    # The top: down with down-left in one word is one move (A; twice would be
    # B), down-right to B, up-left back to A, entered. In A: down-left to x,
    # down with down-right in one word to y (twice: z), up-right to x,
    # down-left to y, launched. Without the diagonals this launches x;
    # moving twice for one word, w in B.
    ("the diagonals", DIAGONAL_TREE, (), [(DOWN_LEFT, DOWN), DOWN_RIGHT, UP_LEFT, B,
                                          DOWN_LEFT, (DOWN, DOWN_RIGHT), UP_RIGHT, DOWN_LEFT, B],
     ("launch", b"./A/y.sms")),
    # Up with up-left in one word from c.sms: one move, to B (twice: A),
    # entered, and its w launched.
    ("up and up-left together", DIAGONAL_TREE, (), [DOWN, DOWN, DOWN, (UP, UP_LEFT), B, DOWN, B],
     ("launch", b"./B/w.sms")),
]


def walk(work, card, qemu, layout, tree, held, presses):
    """One run: its status, what the stand-in got, the trace and what the
    picker said on standard error."""
    shutil.rmtree(work, ignore_errors=True)
    folder, records, prefix = (os.path.join(work, name) for name in ("card", "records", "prefix"))
    os.makedirs(records)
    lay_out_card(folder, card, tree)
    fifo = Fifo(os.path.join(prefix, "dev", "GPIO"))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", VANTELO_RECORD=records)
    try:
        fifo.opened_with(held, layout)
        fifo.gpio_walk(presses, layout)
        with open(os.path.join(work, "stderr"), "wb") as err:
            child = subprocess.Popen(f"exec {qemu} -L {prefix} ./cartpick", shell=True, cwd=folder,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=env,
                                     start_new_session=True)
            out = []
            reader = threading.Thread(target=lambda: out.append(child.stdout.read()), daemon=True)
            reader.start()
            end_when_walked(child, fifo, signal.SIGTERM)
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
    return status, got, b"".join(out), errors


def main():
    work, card, qemu = sys.argv[1:4]
    work, card = os.path.abspath(work), os.path.abspath(card)
    layout = WRONG_LAYOUTS[sys.argv[4]] if len(sys.argv) > 4 else gp2x_word
    shutil.rmtree(work, ignore_errors=True)
    failed = []
    for row, (name, tree, held, presses, (ending, wanted)) in enumerate(ROWS):
        status, got, trace, errors = walk(os.path.join(work, str(row)), card, qemu, layout, tree, held, presses)
        if ending == "launch":
            ok = status == 0 and got == (wanted, b"1")
            seen = f"ended with {status} and the stand-in got {got!r}, not {(wanted, b'1')!r}"
        else:
            ok = status == 0 and got is None and trace.count(SCAN_START) == wanted
            seen = (f"ended with {status} after {trace.count(SCAN_START)} scans, not {wanted}; "
                    f"the stand-in got {got!r}")
        if ok:
            print(f"pad walk, {name}: {len(presses)} presses through the stood-in /dev/GPIO "
                  + (f"launched ./vantelo with the one argument {wanted!r}" if ending == "launch"
                     else f"ended by Start after {wanted} scans"))
        else:
            failed.append(f"pad walk, {name}: the picker {seen} {errors}")
    if failed:
        sys.exit("\n".join(failed))


if __name__ == "__main__":
    main()
