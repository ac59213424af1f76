"""The installed picker where there is a display and where there is none, as
a user starts it: with no SDL_VIDEODRIVER, SDL would otherwise fall back to
a driver that draws into the terminal (classic SDL's caca, into the trace's
stream) or nowhere (SDL2's offscreen, under sdl12-compat), and the picker
would run on unseen."""

import glob
import os
import tempfile
import unittest

from test_surroundings import SMALL, scan_trace
from xwindow import Picker, Start

NO_DISPLAY = b"Unable to init SDL: No display: none of x11, wayland, fbcon, directfb and kmsdrm could be started\n"


class Display(unittest.TestCase):
    def test_without_a_display_the_start_fails_before_the_scan(self):
        """No DISPLAY, no framebuffer it may open and no SDL_VIDEODRIVER: the
        media library's start counts as failed, with one line on standard
        output before the scan (so no trace follows it), nothing on standard
        error and status 1. XDG_RUNTIME_DIR is a folder with no Wayland
        server in it, so that libwayland, asked by SDL2, looks there quietly
        (without it, it says so on standard error, which is its own line)."""
        if glob.glob("/dev/dri/card*"):
            self.skipTest("this machine has a DRM device, on which SDL2's kmsdrm may show the picker")
        with tempfile.TemporaryDirectory(prefix="cartpick-no-wayland-") as runtime:
            os.chmod(runtime, 0o700)
            env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "SDL_VIDEODRIVER": None,
                   "SDL_FBDEV": "/nonexistent", "XDG_RUNTIME_DIR": runtime}
            with Picker(SMALL, "no-display", start=Start(env=env, need_window=False)) as p:
                self.assertEqual(p.wait(), 1, p.stderr)
                self.assertIsNone(p.window)
                self.assertEqual(p.stdout, NO_DISPLAY)
                self.assertEqual(p.stderr, b"")
                self.assertFalse(p.standin_ran())

    def test_with_a_display_and_no_driver_named_it_comes_up_there(self):
        """DISPLAY names an X server and SDL_VIDEODRIVER is unset, as on a
        desktop: the picker comes up in its window, and Escape ends it with
        status 0 and the whole trace."""
        with Picker(SMALL, "display", start=Start(env={"SDL_VIDEODRIVER": None})) as p:
            self.assertIsNotNone(p.window)
            p.key("Escape")
            self.assertEqual(p.wait(), 0, p.stderr)
            self.assertEqual(p.stdout, scan_trace(p.folder))
            self.assertEqual(p.stderr, b"")


if __name__ == "__main__":
    unittest.main()
