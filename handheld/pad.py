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

A walk is a list of button numbers, each pressed and released in turn.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))

# The buttons' numbers and the Linux driver's records are the suite's.
from common import JS_EVENT, JS_EVENT_BUTTON  # noqa: E402
from common import PAD_B as B, PAD_BUTTONS as BUTTONS, PAD_DOWN as DOWN, PAD_IGNORED as IGNORED, \
    PAD_START as START, PAD_UP as UP  # noqa: E402


def gp2x_word(held):
    """The word the handheld's driver reads while the buttons in held are down."""
    word = 0
    for n in held:
        word |= 1 << n
    return word


# Layouts the pad checks must refuse: a set bit meaning released, and each
# button one bit higher than it is.
WRONG_LAYOUTS = {
    "active-low": lambda held: ~gp2x_word(held) & ((1 << BUTTONS) - 1),
    "one bit off": lambda held: gp2x_word(held) << 1,
}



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

    def gpio_walk(self, walk, layout=gp2x_word):
        """The walk as the handheld's words: a press, then all released."""
        for n in walk:
            os.write(self.fd, struct.pack("<I", layout([n])) + struct.pack("<I", layout([])))

    def js_walk(self, walk):
        """The walk as the Linux joystick driver's records."""
        for at, n in enumerate(walk):
            os.write(self.fd, JS_EVENT.pack(2 * at, 1, JS_EVENT_BUTTON, n)
                     + JS_EVENT.pack(2 * at + 1, 0, JS_EVENT_BUTTON, n))
