"""A held key repeats: 500 ms delay, then one repeat every 30 ms."""

import unittest

from xwindow import Picker

REPEAT_DELAY = 0.5
REPEAT_INTERVAL = 0.03
ROMS = [f"rom{i:02}.sms" for i in range(40)]


def most_moves(held):
    """One move for the press, then at most one per interval once the delay
    has passed; `held` is an upper bound on how long the key was down."""
    if held <= REPEAT_DELAY:
        return 1
    return 1 + int((held - REPEAT_DELAY) / REPEAT_INTERVAL) + 1


class HeldKey(unittest.TestCase):
    def moves_after_holding_down(self, seconds, label):
        """Holds Down, then launches: how far the cursor went, read from the
        ROM that the stand-in was given."""
        with Picker(ROMS, label) as p:
            held = p.hold("Down", seconds)
            p.key("Return")
            self.assertEqual(p.wait(), 0, p.stderr)
            recorded = p.launched()
        self.assertIsNotNone(recorded, "the stand-in never ran")
        argument, _ = recorded
        return ROMS.index(argument.decode()[len("./"):]) + 1, held     # ".." is display position 0

    def test_held_down_moves_once_per_repeat(self):
        moves, held = self.moves_after_holding_down(1.2, "repeat-long")
        # A busy machine polls less often and loses repeats, never gains any.
        self.assertGreater(moves, 2, "the held key did not repeat")
        self.assertLessEqual(moves, most_moves(held), f"more moves than key repeat allows in {held:.2f} s")

    def test_press_shorter_than_the_delay_moves_once(self):
        moves, held = self.moves_after_holding_down(0.25, "repeat-short")
        if held >= REPEAT_DELAY:
            self.skipTest(f"the machine took {held:.2f} s to press and release a key")
        self.assertEqual(moves, 1, f"a repeat came within {held:.2f} s")
