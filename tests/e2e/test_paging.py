"""Paging forward and back across three pages, as the screen shows it."""

import unittest

from checks import ABOVE_THE_LIST, FOLDER, GAME, ROW_YS, Artwork, ScreenChecks
from xwindow import Picker

TREE = ["Arcade/", "Racing/", "alpha.sms", "bravo.gg", "charlie.zip", "delta.SMS",
        "echo.sms", "foxtrot.gg", "golf.sms", "hotel.Gg", "readme.txt"]
# The icon at each display position of that tree: "..", the two folders,
# then the eight ROMs; "." is hidden and readme.txt not listed.
SHOWN = [FOLDER, FOLDER, FOLDER, GAME, GAME, GAME, GAME, GAME, GAME, GAME, GAME]


class Paging(ScreenChecks):
    # keys pressed, then where the cursor and the top row must be
    STEPS = [
        ((), 0, 0),
        (("Down",) * 3, 3, 0),
        (("Down",), 4, 4),                 # off the bottom: next page, cursor on its top row
        (("Down",) * 5, 9, 8),
        (("Down",) * 3, 10, 8),            # the last entry: Down does nothing more
        (("Up",) * 3, 7, 4),               # off the top: previous page, cursor on its bottom row
        (("Up",) * 4, 3, 0),
        (("Up",) * 5, 0, 0),               # the first entry: Up does nothing more
    ]

    def test_pages_show_their_rows_icons_and_the_highlight(self):
        with Picker(TREE, "paging") as p:
            art = Artwork(p.folder)
            self.assertArtworkTellsRowsApart(art)
            for number, (keys, cursor, top) in enumerate(self.STEPS):
                if keys:
                    p.key(*keys)
                screen = p.screenshot(f"cursor-{cursor}")
                with self.subTest(step=number, cursor=cursor, top=top):
                    self.assertLooksLike(screen, art.background, ABOVE_THE_LIST, "above the list")
                    for row in range(len(ROW_YS)):
                        position = top + row
                        if position < len(SHOWN):
                            self.assertRow(screen, art, row, SHOWN[position], position == cursor)
                        else:
                            self.assertEmptyRow(screen, art, row)
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
