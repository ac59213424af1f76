"""A held key repeats: 500 ms delay, then one repeat every 30 ms."""

import unittest

from harness import Picker

REPEAT_DELAY = 0.5
REPEAT_INTERVAL = 0.03


class HeldKey(unittest.TestCase):
    ROMS = 40
    HOLD = 1.2

    def test_held_down_moves_once_per_repeat(self):
        names = [f"rom{i:02}.sms" for i in range(self.ROMS)]
        with Picker(names, "repeat") as p:
            held = p.hold("Down", self.HOLD)
            p.key("Return")
            self.assertEqual(p.wait(), 0, p.stderr)
            recorded = p.launched()
        self.assertIsNotNone(recorded, "the stand-in never ran")
        argument, _ = recorded
        moves = names.index(argument.decode()[len("./"):]) + 1     # ".." is display position 0
        # One move for the press, then one per repeat: none before the delay,
        # at most one per interval after it. A loaded machine may drop some.
        most = 1 + int((held - REPEAT_DELAY) / REPEAT_INTERVAL) + 1
        expected = 1 + (self.HOLD - REPEAT_DELAY) / REPEAT_INTERVAL
        self.assertGreater(moves, 1, "the held key did not repeat")
        self.assertGreaterEqual(moves, expected / 3, f"far fewer repeats than one per {REPEAT_INTERVAL} s")
        self.assertLessEqual(moves, most, f"more moves than key repeat allows in {held:.2f} s")


if __name__ == "__main__":
    unittest.main()
