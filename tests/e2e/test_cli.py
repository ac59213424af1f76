"""The harness's command line, which scripts/sanitize.sh, scripts/memcheck.sh
and scripts/demo.sh stand on: `card` lays out what it says, and `run`
fails exactly when the status or the launch is not the one asked for."""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cards
import common
import pictures

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.py")


def cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-B", HARNESS, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.build = os.environ.get("CARTPICK_BUILD_DIR")
        if not self.build:
            self.skipTest("CARTPICK_BUILD_DIR names no build folder")
        self.scratch = tempfile.mkdtemp(prefix="cartpick-cli-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def test_card_lays_out_the_install_the_saying_stand_in_and_the_tree(self):
        card = os.path.join(self.scratch, "card")
        done = cli("card", self.build, card, "--tree", "demo")
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in common.INSTALLED_FILES + ("cartpick",):
            self.assertTrue(os.path.isfile(os.path.join(card, name)), name)
        self.assertTrue(filecmp.cmp(os.path.join(card, "vantelo"), common.STANDIN, shallow=False))
        for entry in cards.DEMO:
            path, content = entry if isinstance(entry, tuple) else (entry, b"")
            where = os.path.join(os.fsencode(card), common.as_bytes(path))
            if where.endswith(b"/"):
                self.assertTrue(os.path.isdir(where), where)
            else:
                with open(where, "rb") as f:
                    self.assertEqual(f.read(), content, where)
        # Without VANTELO_RECORD the stand-in says, and leaves it in the card.
        env = {k: v for k, v in os.environ.items() if k != "VANTELO_RECORD"}
        said = subprocess.run(["./vantelo", "./Games/a b.sms"], cwd=card, env=env,
                              stdout=subprocess.PIPE, timeout=10)
        line = b"vantelo stand-in: would start ./Games/a b.sms\n"
        self.assertEqual(said.stdout, line)
        with open(os.path.join(card, "vantelo.log"), "rb") as f:
            self.assertEqual(f.read(), line)

    def test_run_passes_only_on_the_status_and_launch_asked_for(self):
        # Into Games: "..", More, then the ROMs, the quoted zip first.
        to_zip = ["Down", "Return", "Down", "Down", "Return"]
        zip_path = './Games/quote"d $name.zip'
        shots = os.path.join(self.scratch, "shots")
        cases = [
            ("the launch asked for", ["--launch", zip_path, "--shots", shots, "shot:top:the top",
                                      *to_zip], 0, f"the first: {zip_path}"),
            ("another launch", ["--launch", "./Games/racer1.sms", *to_zip], 1,
             "FAILED: the stand-in should have got exactly ./Games/racer1.sms"),
            ("no launch at all", ["--launch", zip_path, "Escape"], 1, "the stand-in did not run"),
            ("another status", ["--status", "1", "Escape"], 1, "FAILED: status 0, not 1"),
        ]
        for name, args, code, says in cases:
            with self.subTest(name):
                done = cli("run", self.build, "--tree", "browse", "--label", "cli", *args)
                output = (done.stdout + done.stderr).decode()
                self.assertEqual(done.returncode, code, output)
                self.assertIn(says, output)
        self.assertEqual(os.listdir(shots), ["cli-1-top.png"])
        self.assertEqual(pictures.size_of(os.path.join(shots, "cli-1-top.png")),
                         (common.SCREEN_W, common.SCREEN_H))

    def test_run_refuses_what_it_cannot_check(self):
        for args in (["--say", "--launch", "./x.sms"], ["--bogus"], ["--tree", "nonesuch"]):
            with self.subTest(args=args):
                full = ["run", self.build] + (["--tree", "browse"] if "--tree" not in args else []) + args
                done = cli(*full)
                self.assertNotEqual(done.returncode, 0)
                self.assertNotEqual(done.stderr, b"")


if __name__ == "__main__":
    unittest.main()
