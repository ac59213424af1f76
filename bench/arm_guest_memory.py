"""The handheld's picker's resident memory on the ARM guest
(tests/e2e/console/arm-guest.sh builds it): VmHWM and RssAnon of the static
ARMv4T program once it shows the first page of a crowded folder, read from
the guest's /proc, against the 23 MB the device leaves to user programs.
Three folders: the card's root (the install and a few ROMs), 100,000
entries of 27-byte names on a RAM file system (tmpfs), and the largest FAT
folder of 27-byte names the card's kernel reads (a folder's 65,536
directory slots, four to such a name). The first page is waited for by
comparing the framebuffer with the X window's first page of the same names
(the native build), in every 5-6-5 pixel; no figure is asserted.

Usage: python3 -B bench/arm_guest_memory.py [--write docs/performance.md]
(after arm-guest.sh; prints the Markdown table, and with --write puts it
between that file's arm-guest-memory markers; a few minutes, most of them
the FAT folder's scan under TCG)"""

import math
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
sys.path.insert(0, HERE)

from console.arm import HANDHELD_CARD, TMP, ArmGuest, ArmPicker  # noqa: E402
from console.backend import GUEST_CARD, GUEST_ROOT, make_fat_card  # noqa: E402
from pictures import in_565  # noqa: E402
from xwindow import Layout, Picker, Start  # noqa: E402
from tables import report, table  # noqa: E402

NAME_BYTES = 27
TMPFS_ENTRIES = 100_000
FAT_SLOTS = 65_536          # the kernel's FAT_MAX_DIR_ENTRIES
SLOT_NAME_CHARS = 13        # a long name's characters per directory slot
FAT_FOLDER = "Big"
DEVICE_USER_MB = 23
FIRST_PAGE = 2400           # seconds for the first page of a folder under TCG (the FAT one: minutes)


def names(count, first=100_000):
    """count ROM names of NAME_BYTES bytes, the same on both sides."""
    return [f"{i:06d}".ljust(NAME_BYTES - 3, "x") + ".gg" for i in range(first, first + count)]


def slots(name):
    """Directory slots a name takes as mtools writes it: a long name's
    slots and its short name's one."""
    return 1 + math.ceil(len(name) / SLOT_NAME_CHARS)


def fat_count():
    """The most NAME_BYTES-byte names that fit in one FAT folder beside the
    install, "." and ".."."""
    install = os.listdir(HANDHELD_CARD) + ["vantelo"]
    free = FAT_SLOTS - 2 - sum(slots(n) for n in install)
    return free // slots(names(1)[0])


def first_page(tree):
    build = os.environ.get("CARTPICK_BUILD_DIR") or os.path.join(HERE, os.pardir, "build")
    with Picker(tree, "arm-memory-x", layout=Layout(build=build), start=Start(timeout=120)) as x:
        shot = x.screenshot()
        x.key("Escape")
        x.wait()
    return shot


def figures_at_first_page(guest, wanted, **where):
    """VmHWM and RssAnon (KiB) of the picker once the framebuffer shows
    wanted, and the seconds that took."""
    print(f"starting the picker in {where or 'the card root'}", file=sys.stderr, flush=True)
    started = time.monotonic()
    with ArmPicker(guest, timeout=FIRST_PAGE, **where) as p:
        while True:
            shown = p.screenshot()
            if all(in_565(shown.pixel(x, y)) == in_565(wanted.pixel(x, y))
                   for y in range(wanted.height) for x in range(wanted.width)):
                break
            if time.monotonic() - started > FIRST_PAGE:
                raise AssertionError(f"no first page within {FIRST_PAGE} s")
            time.sleep(2)
        took = time.monotonic() - started
        got = p.status_figures("VmHWM", "RssAnon")
        print(f"first page after {took:.0f} s: {got}", file=sys.stderr, flush=True)
        p.key("Escape")
        p.wait()
    return got["VmHWM"], got["RssAnon"], took


def main():
    scratch = tempfile.mkdtemp(prefix="cartpick-arm-memory-")
    try:
        fat_names = names(fat_count())
        image = os.path.join(scratch, "card.img")
        root_tree = [("Games/Out Run.sms", b"ROM\n"), ("Alex Kidd.sms", b"ROM\n")]
        started = time.monotonic()
        make_fat_card(image, HANDHELD_CARD, root_tree + [f"{FAT_FOLDER}/{n}" for n in fat_names],
                      subfolder=FAT_FOLDER)
        print(f"card of {len(fat_names)} names in {FAT_FOLDER}/ made in {time.monotonic() - started:.0f} s",
              file=sys.stderr)
        rows = []
        with ArmGuest(image) as guest:
            guest.mount_card()
            rows.append(("the card's root (2 folders, 1 ROM)", 3,
                         *figures_at_first_page(guest, first_page(root_tree + [f"{FAT_FOLDER}/"]))))
            many = f"{TMP}/many"
            # A RAM file system of its own: /root/tmp's has an inode for
            # every two pages of RAM, 32,768, too few.
            status, said = guest.sh(
                f"mkdir {many} && mount -t tmpfs -o nr_inodes={TMPFS_ENTRIES + 100} tmpfs {many} && "
                f"cp -a {GUEST_ROOT}{GUEST_CARD}/{FAT_FOLDER}/cartpick {GUEST_ROOT}{GUEST_CARD}/{FAT_FOLDER}/*.png "
                f"{GUEST_ROOT}{GUEST_CARD}/{FAT_FOLDER}/*.ttf {GUEST_ROOT}{GUEST_CARD}/{FAT_FOLDER}/vantelo {many}/ && "
                f"cd {many} && seq 100000 {100_000 + TMPFS_ENTRIES - 1} | sed 's/$/{'x' * (NAME_BYTES - 9)}.gg/' | "
                f"xargs touch 2>&1 | tail -n 3 && set -- *.gg && echo $#", check=False)
            if status != 0 or said.split()[-1:] != [str(TMPFS_ENTRIES).encode()]:
                raise AssertionError(f"{many} was not made: {said[-300:]!r}")
            rows.append((f"tmpfs, {TMPFS_ENTRIES:,} names", TMPFS_ENTRIES,
                         *figures_at_first_page(guest, first_page(names(TMPFS_ENTRIES)), at=many)))
            # The shell's glob reads the folder only: ls would look each
            # name up again, one linear search of the folder each.
            _, said = guest.sh(f"set -- {GUEST_ROOT}{GUEST_CARD}/{FAT_FOLDER}/*.gg; echo $#")
            got = int(said)
            if got != len(fat_names):
                raise AssertionError(f"the guest lists {got} of the {len(fat_names)} names in {FAT_FOLDER}/")
            rows.append((f"FAT folder, {len(fat_names):,} names (the most that fit)", len(fat_names),
                         *figures_at_first_page(guest, first_page(fat_names), folder=FAT_FOLDER)))
        # What each entry past the root's few adds to the anonymous memory.
        root_entries, root_anon = rows[0][1], rows[0][3]
        body = []
        for what, entries, hwm, anon, took in rows:
            share = 100 * hwm / (DEVICE_USER_MB * 1024)
            each = f"{(anon - root_anon) * 1024 / (entries - root_entries):,.0f} bytes" if entries > root_entries else ""
            body.append([what, f"{hwm:,} KiB", f"{anon:,} KiB", each,
                         f"{share:.0f}%" + ("" if share <= 100 else ": does not fit"), f"{took:.0f} s"])
        report({"arm-guest-memory": table(
            [f"Folder ({NAME_BYTES}-byte names)", "VmHWM", "RssAnon", "RssAnon an entry past the root's",
             f"VmHWM of the device's {DEVICE_USER_MB} MB", "first page after (TCG)"], body)}, sys.argv)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
