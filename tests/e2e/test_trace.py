"""The whole standard output: the numbered trace of every scan, in order."""

import os
import shutil
import tempfile
import unittest

from xwindow import Layout, Picker

# The picker's folder as `cmake --install` lays it out, with the stand-in
# vantelo and t/ added. The scan sorts by bytes: upper case first, "-" before ".".
ROOT_TRACE = (
    "0\n1\n2\n3\n"
    "4\n5 1\n6 ./\nk:7 ir:0 :tempe:./. n[ir]:.\n8 aa\n"
    "9\n10 2\n11 ./\nk:12 ir:1 :tempe:./.. n[ir]:..\n13 aa\n"
    "14\n15 22\n16 ./\nk:17 ir:2 :tempe:./VeraMoBd-COPYRIGHT.txt n[ir]:VeraMoBd-COPYRIGHT.txt\n18 aa\n"
    "19\n20 12\n21 ./\nk:22 ir:3 :tempe:./VeraMoBd.ttf n[ir]:VeraMoBd.ttf\n23 aa\n"
    "24\n25 8\n26 ./\nk:27 ir:4 :tempe:./cartpick n[ir]:cartpick\n28 aa\n"
    "29\n30 9\n31 ./\nk:32 ir:5 :tempe:./filer.png n[ir]:filer.png\n33 aa\n"
    "34\n35 10\n36 ./\nk:37 ir:6 :tempe:./folder.png n[ir]:folder.png\n38 aa\n"
    "39\n40 8\n41 ./\nk:42 ir:7 :tempe:./game.png n[ir]:game.png\n43 aa\n"
    "44\n45 11\n46 ./\nk:47 ir:8 :tempe:./loading.png n[ir]:loading.png\n48 aa\n"
    "49\n50 1\n51 ./\nk:52 ir:9 :tempe:./t n[ir]:t\n53 aa\n"
    "54\n55 7\n56 ./\nk:57 ir:10 :tempe:./vantelo n[ir]:vantelo\n58 aa\n"
    "59\n60 10\n61 ./\nk:62 ir:11 :tempe:./zipped.png n[ir]:zipped.png\n63 aa\n"
    "0 0 0 .\n1 1 1 ..\n2 9 9 t\n"
)
# t holds Games/ and racer.sms
T_TRACE = (
    "0\n1\n2\n3\n"
    "4\n5 1\n6 ./t/\nk:7 ir:0 :tempe:./t/. n[ir]:.\n8 aa\n"
    "9\n10 2\n11 ./t/\nk:12 ir:1 :tempe:./t/.. n[ir]:..\n13 aa\n"
    "14\n15 5\n16 ./t/\nk:17 ir:2 :tempe:./t/Games n[ir]:Games\n18 aa\n"
    "19\n20 9\n21 ./t/\nk:22 ir:3 :tempe:./t/racer.sms n[ir]:racer.sms\n23 aa\n"
    "0 0 0 .\n1 1 1 ..\n2 2 2 Games\n3 3 3 racer.sms\n"
)
GAMES_TRACE = (
    "0\n1\n2\n3\n"
    "4\n5 1\n6 ./t/Games/\nk:7 ir:0 :tempe:./t/Games/. n[ir]:.\n8 aa\n"
    "9\n10 2\n11 ./t/Games/\nk:12 ir:1 :tempe:./t/Games/.. n[ir]:..\n13 aa\n"
    "0 0 0 .\n1 1 1 ..\n"
)
BACK_UP_TRACE = (
    "0\n1\n2\n3\n"
    "4\n5 1\n6 ./t/Games/../\nk:7 ir:0 :tempe:./t/Games/../. n[ir]:.\n8 aa\n"
    "9\n10 2\n11 ./t/Games/../\nk:12 ir:1 :tempe:./t/Games/../.. n[ir]:..\n13 aa\n"
    "14\n15 5\n16 ./t/Games/../\nk:17 ir:2 :tempe:./t/Games/../Games n[ir]:Games\n18 aa\n"
    "19\n20 9\n21 ./t/Games/../\nk:22 ir:3 :tempe:./t/Games/../racer.sms n[ir]:racer.sms\n23 aa\n"
    "0 0 0 .\n1 1 1 ..\n2 2 2 Games\n3 3 3 racer.sms\n"
)


class Trace(unittest.TestCase):
    def test_stdout_is_the_trace_of_every_scan_in_order(self):
        with Picker(["t/Games/", "t/racer.sms"], "trace") as p:
            p.key("Down", "Return")        # into t
            p.key("Down", "Return")        # into Games, which holds nothing
            p.key("Return")                # its "..", back to t
            p.key("Escape", settle=False)
            self.assertEqual(p.wait(), 0, p.stderr)
        self.assertEqual(p.stdout.decode(), ROOT_TRACE + T_TRACE + GAMES_TRACE + BACK_UP_TRACE)
        self.assertEqual(p.stderr, b"")


# One more folder and one more ROM than the tables once held (5,000 each).
BIG = 5001


def entry_lines(k, i, folder, name):
    """The five trace lines of listing index i, numbered from k."""
    return (f"{k}\n{k + 1} {len(name)}\n{k + 2} {folder}\n"
            f"k:{k + 3} ir:{i} :tempe:{folder}{name} n[ir]:{name}\n{k + 4} aa\n")


def big_trace():
    """The trace of entering big/: ".", "..", d0000... (folders), then
    game0000.sms... in byte order, every one of them in the combined list."""
    names = [".", ".."] + [f"d{i:04d}" for i in range(BIG)] + [f"game{i:04d}.sms" for i in range(BIG)]
    trace = "0\n1\n2\n3\n" + "".join(entry_lines(4 + 5 * i, i, "./big/", name) for i, name in enumerate(names))
    return trace + "".join(f"{i} {i} {i} {name}\n" for i, name in enumerate(names))


class BigFolder(unittest.TestCase):
    def test_every_entry_past_the_old_tables_is_traced_and_listed(self):
        # On the build folder's file system, not a memory-backed /tmp, as a card would be.
        parent = os.environ.get("CARTPICK_BUILD_DIR") or None
        card = tempfile.mkdtemp(prefix="cartpick-e2e-big-", dir=parent)
        self.addCleanup(shutil.rmtree, card, ignore_errors=True)
        os.rmdir(card)
        tree = [f"big/d{i:04d}/" for i in range(BIG)] + [f"big/game{i:04d}.sms" for i in range(BIG)]
        with Picker(tree, "big", layout=Layout(card=card)) as p:
            p.key("Down", "Return")        # "..", then big
            p.key("Escape", settle=False)
            self.assertEqual(p.wait(), 0, p.stderr)
        out = p.stdout.decode()
        expected = big_trace()
        self.assertTrue(out.endswith(expected),
                        f"the trace of big/ is not complete; it ends {out[-200:]!r}")
        self.assertEqual(p.stderr, b"")


if __name__ == "__main__":
    unittest.main()
