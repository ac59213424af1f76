"""F5 reads the images again from disk."""

import os
import unittest

from checks import ABOVE_THE_LIST, FOLDER, ICON_X, ROW_YS, Artwork, ScreenChecks, row_band
from common import run
from pictures import decode_rgb, in_565, over
from xwindow import Picker

NEW_BACKGROUND = (0x20, 0x40, 0x80)   # exact in 5-6-5: the screen keeps every bit of them
NEW_FOLDER = (0xe0, 0x30, 0x20)
NEW_FOLDER_SIZE = (20, 20)


def solid(colour, size):
    def make(path):
        run(["convert", "-size", "%dx%d" % size, "xc:#%02x%02x%02x" % colour, "png24:" + path])
    return make


class Reload(ScreenChecks):
    def test_f5_shows_the_images_now_on_disk(self):
        with Picker(["Games/"], "reload") as p:
            art = Artwork(p.folder)
            before = p.screenshot("before")
            self.assertLooksLike(before, art.background, ABOVE_THE_LIST, "old background")
            self.assertRow(before, art, 0, FOLDER, True)

            p.replace("filer.png", solid(NEW_BACKGROUND, (320, 240)))
            p.replace("folder.png", solid(NEW_FOLDER, NEW_FOLDER_SIZE))
            new = decode_rgb(os.path.join(p.folder, "filer.png"))
            self.assertLooksLike(p.screenshot("replaced"), art.background, ABOVE_THE_LIST,
                                 "the images are read again only on F5")

            p.key("F5")
            after = p.screenshot("after")
            self.assertLooksLike(after, new, ABOVE_THE_LIST, "new background")
            self.assertLooksLike(after, new, row_band(2), "new background behind an empty row")
            icon = over(new, os.path.join(p.folder, "folder.png"), ICON_X, ROW_YS[0])
            self.assertLooksLike(after, icon, (ICON_X, ROW_YS[0]) + NEW_FOLDER_SIZE, "new folder icon")
            self.assertEqual(in_565(after.pixel(ICON_X, ROW_YS[0])), in_565(NEW_FOLDER))
            self.assertEqual(in_565(after.pixel(0, 0)), in_565(NEW_BACKGROUND))
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
        self.assertEqual(p.stderr, b"")

    def test_f5_with_an_image_gone_ends_with_status_1(self):
        with Picker(["racer.sms"], "reload-missing") as p:
            # Never drawn, yet required: a reload without it is fatal.
            os.remove(os.path.join(p.folder, "zipped.png"))
            p.key("F5", settle=False)
            self.assertEqual(p.wait(), 1)
            self.assertFalse(p.standin_ran())
        self.assertTrue(p.stderr.startswith(b"Unable to init SDL: "), p.stderr)
        self.assertIn(b"zipped.png", p.stderr)
        self.assertEqual(p.stdout.count(b"0\n1\n2\n3\n"), 1, "nothing after the start-up scan")


if __name__ == "__main__":
    unittest.main()
