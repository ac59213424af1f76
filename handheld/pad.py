"""The handheld's pad, stood in for by a FIFO that a check writes into.

On the handheld SDL reads /dev/GPIO: each read one native-endian 32-bit
word, bit N set while button N is held (patches/libsdl1.2/
01-gp2x-gpio-joystick.patch; the layout's sources are in
docs/handheld.md). Under qemu's user mode `-L PREFIX` makes the handheld
build's open of /dev/GPIO find PREFIX/dev/GPIO first, so a FIFO there
stands in for the device. This machine's build reads the same presses as
struct js_event records through SDL's own Linux joystick driver from the
FIFO SDL_JOYSTICK_DEVICE names, with tests/e2e/shims/pad.c preloaded to
answer its queries as a 19-button pad.

The driver answers every read with the buttons held now, and SDL's first
read, as the pad opens, is where it counts changes from: a check that
writes its words before the picker starts writes that first word first
(opened_with). A walk is a list of presses, each pressed and released in
turn: a button number, a tuple of buttons held together in one word, or a
Roll: one button held, another pressed beside it, then both let go.
"""

import fcntl
import os
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))

# The buttons' numbers and the Linux driver's records are the suite's.
from common import JS_EVENT, JS_EVENT_BUTTON  # noqa: E402
from common import PAD_B as B, PAD_BUTTONS as BUTTONS, PAD_DOWN as DOWN, PAD_START as START, \
    PAD_UP as UP  # noqa: E402

# The stick's diagonals beside up and down, which move on the handheld's own
# pad (src/browse/input.h): up-left and up-right, down-left and down-right.
UP_LEFT, UP_RIGHT, DOWN_LEFT, DOWN_RIGHT = 1, 7, 3, 5
# What the picker ignores on the handheld's pad (and on any other).
IGNORED = [n for n in range(BUTTONS) if n not in (UP, UP_LEFT, UP_RIGHT, DOWN, DOWN_LEFT, DOWN_RIGHT, START, B)]


# Bits 19 to 31 of every word the driver gives are set: no button.
ALWAYS_SET = 0xFFF80000


def gp2x_word(held):
    """The word the handheld's driver reads while the buttons in held are down."""
    word = ALWAYS_SET
    for n in held:
        word |= 1 << n
    return word


# Layouts the pad checks must refuse: a set bit meaning released, and each
# button one bit higher than it is.
WRONG_LAYOUTS = {
    "active-low": lambda held: ~gp2x_word(held) & ((1 << BUTTONS) - 1),
    "one bit off": lambda held: gp2x_word(held) << 1,
}



def unread(fd):
    """Bytes written to the FIFO that no one has read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


# Failsafes for a picker that never gets there, not measures of anything: a
# picker still running once its walk is read and this grace has passed, or
# after the bound, is ended.
GRACE_SECONDS = 10
BOUND_SECONDS = 300


def end_when_walked(child, fifo, ending):
    """Waits for child, a picker walked through fifo; ends its process group
    with the signal ending once the walk is read and the grace has passed,
    or after the bound."""
    began, drained = time.monotonic(), None
    while child.poll() is None:
        now = time.monotonic()
        if drained is None and unread(fifo.fd) == 0:
            drained = now
        if (drained is not None and now - drained > GRACE_SECONDS) or now - began > BOUND_SECONDS:
            os.killpg(child.pid, ending)
            child.wait()
            break
        time.sleep(0.05)


class Roll(tuple):
    """first held, then also then: its words are [first], [first, then], [].
    Read with a set bit meaning released, from a first word of all held, it
    would act on then before first: a check that must refuse that layout
    walks one."""

    def __new__(cls, first, then):
        return super().__new__(cls, (first, then))


class Fifo:
    """A FIFO at path, held open for reading and writing so that neither
    this side's opens nor the picker's ever wait, and the picker never
    reads its end."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        self.path = path
        self.fd = os.open(path, os.O_RDWR)

    def close(self):
        os.close(self.fd)
        os.unlink(self.path)

    def gpio_word(self, held, layout=gp2x_word):
        os.write(self.fd, struct.pack("<I", layout(held) & 0xFFFFFFFF))

    def opened_with(self, held=(), layout=gp2x_word):
        """The word SDL reads as it opens the pad: these buttons held."""
        self.gpio_word(held, layout)

    def gpio_walk(self, walk, layout=gp2x_word):
        """The walk as the handheld's words: a press, then all released."""
        for n in walk:
            if isinstance(n, Roll):
                self.gpio_word(n[:1], layout)
            self.gpio_word(n if isinstance(n, tuple) else [n], layout)
            self.gpio_word([], layout)

    def walk(self, walk, js, layout=gp2x_word):
        """The walk as the picker on either side reads it: the Linux
        joystick driver's records (js), or the handheld's words after one
        with nothing held, read as the pad opens."""
        if js:
            self.js_walk(walk)
        else:
            self.opened_with((), layout)
            self.gpio_walk(walk, layout)

    def js_walk(self, walk):
        """The walk as the Linux joystick driver's records."""
        at = 0
        for n in walk:
            held = n if isinstance(n, tuple) else (n,)
            for state in (1, 0):
                for button in held:
                    os.write(self.fd, JS_EVENT.pack(at, state, JS_EVENT_BUTTON, button))
                    at += 1
