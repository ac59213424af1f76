"""Escape leaves without launching."""

import unittest

from xwindow import Picker


class Quit(unittest.TestCase):
    def test_escape_on_a_rom_exits_0_and_starts_nothing(self):
        with Picker(["racer.sms"], "quit") as p:
            p.key("Down")                  # the highlight is on racer.sms
            p.key("Escape", settle=False)
            self.assertEqual(p.wait(), 0)
            self.assertFalse(p.standin_ran(), "Escape started the emulator")
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.stdout.count(b"0\n1\n2\n3\n"), 1, "one scan, at start")
        last = p.stdout.splitlines()[-1].split()
        self.assertEqual((last[0], last[3]), (b"2", b"racer.sms"), "the trace ends with the combined list")


if __name__ == "__main__":
    unittest.main()
