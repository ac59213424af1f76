"""What a cartpick screen should look like, and the checks that compare a
screenshot with it. Everything expected is made from the picker's own PNGs."""

import os
import unittest

from common import SCREEN_W
from pictures import count, decode_rgb, mismatches, near_black, near_white, over, size_of

# Where the list rows sit and how tall one line of text is (14 pt bold mono).
ROW_YS = (70, 110, 150, 190)
ROW_PITCH = 40
ICON_X = 15
TEXT_X = 50
TEXT_H = 20
TOP_OF_LIST = ROW_YS[0]
ABOVE_THE_LIST = (0, 0, SCREEN_W, TOP_OF_LIST)

FOLDER, GAME = "folder.png", "game.png"


def text_band(row):
    return (TEXT_X, ROW_YS[row], SCREEN_W - TEXT_X, TEXT_H)


def row_band(row):
    return (0, ROW_YS[row], SCREEN_W, ROW_PITCH)


class Artwork:
    """The background, and the background with each icon in each row."""

    def __init__(self, folder):
        self.background = decode_rgb(os.path.join(folder, "filer.png"))
        self.icons = {}    # icon -> [background with that icon in row 0..3]
        self.sizes = {}
        for icon in (FOLDER, GAME):
            png = os.path.join(folder, icon)
            self.sizes[icon] = size_of(png)
            self.icons[icon] = [over(self.background, png, ICON_X, y) for y in ROW_YS]

    def icon_box(self, icon, row):
        width, height = self.sizes[icon]
        return (ICON_X, ROW_YS[row], width, height)


class ScreenChecks(unittest.TestCase):
    def assertLooksLike(self, screen, expected, box, what):
        bad = mismatches(screen, expected, box)
        self.assertEqual(bad[:5], [], f"{what}: {len(bad)} pixels off in {box} (x, y, seen, wanted)")

    def assertRow(self, screen, art, row, icon, highlighted):
        """The row shows the icon over the background, and a name in black
        when highlighted, in white otherwise."""
        self.assertLooksLike(screen, art.icons[icon][row], art.icon_box(icon, row), f"row {row} {icon}")
        black = count(screen, text_band(row), near_black)
        white = count(screen, text_band(row), near_white)
        if highlighted:
            self.assertGreater(black, 4, f"row {row}: highlighted text is not black")
            self.assertEqual(white, 0, f"row {row}: highlighted text has white in it")
        else:
            self.assertGreater(white, 4, f"row {row}: plain text is not white")
            self.assertEqual(black, 0, f"row {row}: plain text has black in it")

    def assertEmptyRow(self, screen, art, row):
        self.assertLooksLike(screen, art.background, row_band(row), f"row {row} should be empty")

    def assertArtworkTellsRowsApart(self, art):
        """The row checks mean something only if the background has no black
        or white of its own where names go, and each icon differs from the
        other and from the bare background where it is drawn."""
        for row in range(len(ROW_YS)):
            self.assertEqual(count(art.background, text_band(row), near_black), 0)
            self.assertEqual(count(art.background, text_band(row), near_white), 0)
            for icon, other in ((FOLDER, GAME), (GAME, FOLDER)):
                box = art.icon_box(icon, row)
                self.assertGreater(len(mismatches(art.icons[other][row], art.icons[icon][row], box)), 50)
                self.assertGreater(len(mismatches(art.background, art.icons[icon][row], box)), 50)
