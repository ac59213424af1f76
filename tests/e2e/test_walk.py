"""Walking folders, ".." included, and launching the ROM at the end."""

import unittest

from xwindow import Picker


class WalkAndLaunch(unittest.TestCase):
    def test_launch_passes_the_path_as_walked_with_its_dot_dot(self):
        rom = b"caf\xe9 racer.sms"     # a Latin-1 byte and a space reach the emulator untouched
        with Picker([b"A/B/" + rom, "A/B/notes.txt"], "walk") as p:
            # The top shows "..", A; A shows "..", B. Into A, back up through
            # its "..", into A again, into B, then the ROM in B.
            p.key("Down", "Return")          # ./A/
            p.key("Return")                  # ./A/../
            p.key("Down", "Return")          # ./A/../A/
            p.key("Down", "Return")          # ./A/../A/B/
            p.key("Down", "Return")          # launch
            self.assertEqual(p.wait(), 0, p.stderr)
            recorded = p.launched()
        self.assertIsNotNone(recorded, "the stand-in never ran")
        argument, argc = recorded
        self.assertEqual(argument, b"./A/../A/B/" + rom)
        self.assertEqual(argc, 1)
        self.assertEqual(p.stderr, b"")


if __name__ == "__main__":
    unittest.main()
