"""Standard output and standard error on one file, as `./cartpick >log 2>&1`
gives: every line whole, in the order things happened. The trace is
block-buffered; a message of the picker's, and a library's own warning
written while an image loads, must still come after the trace written
before them, never inside one of its lines."""

import os
import re
import unittest

from xwindow import FILE, WITH_STDOUT, Picker, Start
from test_surroundings import scan_trace

# A link to "." with the longest name a folder entry can have: each entry
# makes the path 256 bytes longer, until it would pass the 4096 bytes Linux
# opens.
LINK = b"L" * 255
DEPTH_OPENED = (4096 - 1 - len(b"./deep/")) // (len(LINK) + 1)   # 15 entered, the 16th refused

# What the picker says once the walk is refused and F5 meets the damaged image.
REFUSED = b"Unable to enter " + LINK + b": path too long\n"
RELOAD_FAILED = b"Unable to init SDL: Error reading the PNG file.\n"
# libpng's own lines, written on standard error from inside the load.
LIBPNG_SAYS = re.compile(rb"^libpng (error|warning): [^\n]+\n", re.M)


def damaged_png(source):
    """The PNG with its first IDAT chunk's checksum broken."""
    def make(path):
        with open(source, "rb") as f:
            data = bytearray(f.read())
        at = data.index(b"IDAT")
        length = int.from_bytes(data[at - 4:at], "big")
        data[at + 4 + length] ^= 0xFF
        with open(path, "wb") as f:
            f.write(data)
    return make


class OneLog(unittest.TestCase):
    def test_messages_and_library_warnings_follow_whole_trace_lines(self):
        """A walk down a link to "." whose trace is many stdio buffers long,
        refused once the path would be too long, then F5 with game.png
        damaged: the log is the trace of every scan, then the refusal, then
        libpng's own line and the picker's message for the reload, each
        line whole; the reload ends the picker with status 1."""
        with Picker(["deep/"], "one-log", start=Start(stdout=FILE, stderr=WITH_STDOUT)) as p:
            os.symlink(".", os.path.join(os.fsencode(p.folder), b"deep", LINK))
            p.key("Down", "Return")
            p.key(*["Down", "Return"] * (DEPTH_OPENED + 1))
            p.replace("game.png", damaged_png(os.path.join(p.folder, "game.png")))
            p.key("F5", settle=False)
            self.assertEqual(p.wait(), 1)
            # Every level lists what deep/ lists, under a longer path. (The
            # deepest entries are too long a path for the suite to look at
            # itself; the picker asks the folder it holds open.)
            deep = scan_trace(p.folder, b"deep/")
            trace = scan_trace(p.folder) + b"".join(
                deep.replace(b"./deep/", b"./deep/" + (LINK + b"/") * depth) for depth in range(DEPTH_OPENED + 1))
        log = p.stdout
        self.assertGreater(len(trace), 16 * 4096, "the trace should span many stdio buffers")
        library = LIBPNG_SAYS.findall(log)
        self.assertTrue(library, f"libpng said nothing of the damaged image; the log ends {log[-300:]!r}")
        picker_said = LIBPNG_SAYS.sub(b"", log)
        self.assertEqual(picker_said, trace + REFUSED + RELOAD_FAILED,
                         "with libpng's lines taken out, the log is the trace, the refusal and the reload's message")
        self.assertTrue(log.startswith(trace + REFUSED), "libpng's lines come after the refusal")
        self.assertTrue(log.endswith(RELOAD_FAILED))


if __name__ == "__main__":
    unittest.main()
