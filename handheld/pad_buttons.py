#!/usr/bin/env python3
"""Every one of the pad's 19 buttons through the stood-in /dev/GPIO, as SDL
reports them on the handheld's build under qemu.

Usage: pad_buttons.py WORK PAD-EVENTS QEMU [WRONG-LAYOUT]

PAD-EVENTS is handheld/pad_events.c built for the handheld; it runs as
`QEMU -L PREFIX PAD-EVENTS` with PREFIX/dev/GPIO a FIFO (handheld/pad.py)
that gets, before it starts: the word it opens with, nothing held; each
button pressed and released in turn, 0 to 18; then 4 and 13 held together
and released together; then a word with bits 19 to 31, which the driver
always sets, cleared: no button either. SDL must name joystick 0 the GP2X
pad with 19 buttons and nothing else, and report exactly those presses
and releases in that order. WRONG-LAYOUT (one of pad.WRONG_LAYOUTS) sends
the words in that layout instead; the check must then fail.
"""

import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from pad import ALWAYS_SET, BUTTONS, B, DOWN, WRONG_LAYOUTS, Fifo, gp2x_word  # noqa: E402

EXPECTED = (["GP2X pad: 19 buttons, 0 axes, 0 hats, 0 balls"]
            + [f"{n} {state}" for n in range(BUTTONS) for state in ("down", "up")]
            + [f"{DOWN} down", f"{B} down", f"{DOWN} up", f"{B} up"])
# A failsafe for a run that never ends, not a measure of anything.
BOUND_SECONDS = 300


def main():
    work, program, qemu = sys.argv[1:4]
    work, program = os.path.abspath(work), os.path.abspath(program)
    layout = WRONG_LAYOUTS[sys.argv[4]] if len(sys.argv) > 4 else gp2x_word
    shutil.rmtree(work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    fifo = Fifo(os.path.join(prefix, "dev", "GPIO"))
    try:
        fifo.opened_with((), layout)
        fifo.gpio_walk(range(BUTTONS), layout)
        words = [layout([DOWN, B]), layout([]), layout([]) & ~ALWAYS_SET, layout([])]
        os.write(fifo.fd, b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words))
        try:
            done = subprocess.run(f"exec {qemu} -L {prefix} {program}", shell=True,
                                  cwd=work, env=dict(os.environ, SDL_VIDEODRIVER="dummy"),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND_SECONDS)
            got, status = done.stdout.decode(errors="replace").splitlines(), done.returncode
        except subprocess.TimeoutExpired as stopped:
            got, status = (stopped.stdout or b"").decode(errors="replace").splitlines(), "still waiting"
    finally:
        fifo.close()
    if status != 0 or got != EXPECTED:
        wrong = next((f"line {n + 1}: {a!r}, not {b!r}" for n, (a, b) in enumerate(zip(got, EXPECTED)) if a != b),
                     f"{len(got)} lines, not {len(EXPECTED)}")
        sys.exit(f"pad buttons: ended with {status}; SDL reported {wrong}")
    print(f"pad buttons: SDL reports all {BUTTONS} of the pad's buttons, pressed and released, "
          f"two at once and none for bits above {BUTTONS - 1}")


if __name__ == "__main__":
    main()
