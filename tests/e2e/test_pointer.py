"""Nothing but the background and the rows: the window hides the pointer."""

import unittest

from xwindow import Picker


class Pointer(unittest.TestCase):
    def test_pointer_inside_the_window_shows_no_pixel(self):
        with Picker(["Games/racer.sms"], "pointer") as p:
            # The harness has put the pointer inside the window.
            self.assertEqual(p.pointer_pixels(), 0)
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
