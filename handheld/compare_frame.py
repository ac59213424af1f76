#!/usr/bin/env python3
"""The picker's first frame, in 5-6-5: the handheld's build under qemu and
this machine's build, each on SDL's dummy video driver, must write the same
bytes; and this machine's must be what a real X window of the same build
shows, pixel for pixel.

Usage: compare_frame.py WORK HANDHELD-CARD HANDHELD-DUMP QEMU NATIVE-CARD
                        NATIVE-DUMP NATIVE-BUILD [other-window | other-dump]

The tree is the end-to-end suite's demo card (tests/e2e/cards.py) laid at
the top of the card, so that its first page is full: folders, ROMs, an
upper-case extension, a Latin-1 byte. Each DUMP is that build's
cartpick_frame_dump (handheld/frame_dump.cpp: start-up and one frame as the
program runs them, then the screen surface's bytes), copied into a copy of
its card folder beside the tree and run there. The window is the end-to-end
harness's Picker (an Xvfb of its own) on NATIVE-BUILD's install and the same
tree; its screenshot, 24 bits a pixel, is read back in 5-6-5 (pictures.in_565:
exact for the SDL that shows it). Exits 1 on any difference.

other-window and other-dump give the window, or this machine's dump, a tree
with one name changed by a letter: differences the check must find.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))

from cards import CARDS  # noqa: E402
from common import SCREEN_H, SCREEN_W, lay_out  # noqa: E402
from pictures import in_565  # noqa: E402
from xwindow import Layout, Picker  # noqa: E402


def at_top(entry):
    path, content = entry if isinstance(entry, tuple) else (entry, b"")
    path = path if isinstance(path, bytes) else path.encode()
    return (path.removeprefix(b"Games/"), content)


TREE = [at_top(entry) for entry in CARDS["demo"]]
# One letter of a name on the first page changed: Game Gear -> Game Bear.
OTHER = [(path.replace(b"Game Gear", b"Game Bear"), content) for path, content in TREE]
assert OTHER != TREE


def dump(work, name, card, program, command, tree):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(card, folder)
    lay_out(folder, tree)
    shutil.copy(program, os.path.join(folder, "cartpick_frame_dump"))
    frame = os.path.join(work, f"{name}.565")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    done = subprocess.run(f"exec {command} ./cartpick_frame_dump {frame}", shell=True, cwd=folder,
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"compare frame: {name}'s dump failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    with open(frame, "rb") as f:
        data = f.read()
    if len(data) != SCREEN_W * SCREEN_H * 2:
        sys.exit(f"compare frame: {name}'s dump holds {len(data)} bytes, not a 320x240 frame at 16 bits")
    return data


def main():
    work, handheld_card, handheld_dump, qemu, native_card, native_dump, native_build = sys.argv[1:8]
    wrong = sys.argv[8] if len(sys.argv) > 8 else None
    work = os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    handheld = dump(work, "handheld", handheld_card, handheld_dump, qemu, TREE)
    native = dump(work, "native", native_card, native_dump, "", OTHER if wrong == "other-dump" else TREE)
    if handheld != native:
        at = next(i for i in range(len(handheld)) if handheld[i] != native[i]) // 2
        sys.exit(f"compare frame: the two builds' frames differ, first at pixel ({at % SCREEN_W}, {at // SCREEN_W})")
    with Picker(OTHER if wrong == "other-window" else TREE, "frame", layout=Layout(build=native_build)) as p:
        shot = p.screenshot()
    bad = []
    for y in range(SCREEN_H):
        for x in range(SCREEN_W):
            value = native[2 * (y * SCREEN_W + x)] | native[2 * (y * SCREEN_W + x) + 1] << 8
            wanted = (value >> 11, value >> 5 & 0x3F, value & 0x1F)
            if in_565(shot.pixel(x, y)) != wanted:
                bad.append((x, y))
    if bad:
        sys.exit(f"compare frame: the window shows {len(bad)} pixels other than the dump, the first at {bad[0]}")
    colours = len(set(native[i:i + 2] for i in range(0, len(native), 2)))
    print(f"the first frame is byte-identical on both builds and pixel for pixel the X window's: "
          f"{SCREEN_W}x{SCREEN_H} in 5-6-5, {colours} colours")


if __name__ == "__main__":
    main()
