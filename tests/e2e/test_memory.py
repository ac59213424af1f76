"""A folder whose listing does not fit in the memory left, as real processes
under an address-space limit (RLIMIT_AS): the C library's scandir is what
runs out first, long before the picker's own tables would. Entering such a
folder is refused and changes nothing; at start-up the same is an empty list."""

import resource
import unittest

from checks import ROW_YS, Artwork, ScreenChecks
from common import SCREEN_H, SCREEN_W
from xwindow import Picker, Start, limit
from test_surroundings import scan_trace

# 100,000 entries with 255-byte names: scandir copies each into a block of
# its own, so the listing needs at least ENTRIES * NAME_BYTES bytes.
ENTRIES = 100_000
NAME_BYTES = 255
# Room left above what the picker has mapped: plenty for its frames, far
# less than the listing.
ROOM = 4 << 20


def crowded(folder):
    """folder/ holding ENTRIES files with NAME_BYTES-byte names."""
    return [f"{folder}{i:06d}".ljust(len(folder) + NAME_BYTES, "x") for i in range(ENTRIES)]


def mapped(pid, field):
    """A size from /proc/PID/status (VmSize, VmPeak), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


# The trace of a scan that stops where scandir fails.
REFUSED_SCAN = b"0\n1\n2\n"

# Five folders before the crowded one, so that it is on the second page:
# "..", a to e, then z-crowded at display position 6.
FOLDERS = ["a/", "b/", "c/", "d/", "e/"]
CROWDED = "z-crowded/"


class ListingWithoutMemory(ScreenChecks):
    def test_entering_a_folder_whose_listing_does_not_fit_is_refused(self):
        """With the address space a few MB above what the picker has
        mapped, entering a folder of 100,000 long names prints `Unable to
        enter <name>: Cannot allocate memory`, and the screen (list, page,
        highlight) stays as it was. With the limit lifted, Up and Return
        enter the folder above it in the same parent: path and highlight
        were kept too."""
        with Picker(FOLDERS + crowded(CROWDED), "crowded-entry") as p:
            p.key(*["Down"] * 6)
            before = p.screenshot("before")
            unlimited = resource.prlimit(p.pid, resource.RLIMIT_AS)[0]
            p.prlimit(resource.RLIMIT_AS, mapped(p.pid, "VmSize") + ROOM)
            p.key("Return")
            after = p.screenshot("refused")
            self.assertLooksLike(after, before, (0, 0, SCREEN_W, SCREEN_H), "the screen after the refusal")
            p.prlimit(resource.RLIMIT_AS, unlimited)
            p.key("Up", "Return")
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
            expected = scan_trace(p.folder) + REFUSED_SCAN + scan_trace(p.folder, b"e/")
        self.assertEqual(p.stderr, b"Unable to enter z-crowded: Cannot allocate memory\n")
        self.assertEqual(p.stdout, expected)

    def test_at_start_up_a_listing_that_does_not_fit_is_an_empty_list(self):
        """Started in a folder of 100,000 long names with the address space
        a few MB above the peak of a picker started in a small one, the
        start-up scan fails with `scandir: Cannot allocate memory`, the list
        is empty, and Escape ends it with status 0."""
        with Picker(["racer.sms"], "small-start") as p:
            peak = mapped(p.pid, "VmPeak")
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
        with Picker(crowded(""), "crowded-start",
                    start=Start(preexec=[limit(resource.RLIMIT_AS, peak + ROOM)])) as p:
            screen = p.screenshot("empty")
            art = Artwork(p.folder)
            for row in range(len(ROW_YS)):
                self.assertEmptyRow(screen, art, row)
            p.key("Down", "Return")
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
        self.assertEqual(p.stderr, b"scandir: Cannot allocate memory\n")
        self.assertEqual(p.stdout, REFUSED_SCAN)


if __name__ == "__main__":
    unittest.main()
