"""The handheld's picker's resident memory and its first page on the ARM
guest (tests/e2e/console/arm-guest.sh builds it): VmHWM and RssAnon of the
static ARMv4T program once it shows the first page of a crowded folder,
read from the guest's /proc, against the 23 MB the device leaves to user
programs, and the seconds to that page with the picker's system time by
then. The folders: the card's root (the install and a few ROMs), 100,000
entries of 27-byte names on a RAM file system (tmpfs), the largest FAT
folder of 27-byte names the card's kernel reads (a folder's 65,536
directory slots, four to such a name), and on a FAT32 card folders of
1,000, 4,000 and 16,000 short (8.3) names and the fullest folder, every
slot used, one to such a name. The first page is waited for by comparing
the framebuffer with the X window's first page of the same names (the
native build), in every 5-6-5 pixel; no figure is asserted.

Usage: python3 -B bench/arm_guest_memory.py [--write docs/performance.md]
(after arm-guest.sh; prints the Markdown table, and with --write puts it
between that file's arm-guest-memory markers; about 3 minutes here, 2 of
them writing the card with mtools, which searches a folder for each name)"""

import datetime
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
LONG_FOLDER = "Big"
FULL_FOLDER = "Full"
SHORT_FOLDERS = (1_000, 4_000, 16_000)
DEVICE_USER_MB = 23
TARGET_SHARE = 100 / 3      # of the device's memory, at the fullest FAT folder
TARGET_FLATNESS = 1.3       # the largest FAT folder's seconds an entry against the smallest's
CARD_MB = 96                # FAT32 needs 65,525 clusters; the files are empty
CARD_WRITING = 1800         # seconds for mtools to write every name (it searches each folder per name)
FIRST_PAGE = 2400           # seconds for the first page of a folder under TCG
LOOK_EVERY = 0.3            # seconds between looks at the framebuffer
USER_HZ = 100               # the guest kernel's clock ticks in /proc/PID/stat


def names(count, first=100_000):
    """count ROM names of NAME_BYTES bytes, the same on both sides."""
    return [f"{i:06d}".ljust(NAME_BYTES - 3, "x") + ".gg" for i in range(first, first + count)]


def short_names(count):
    """count upper-case 8.3 ROM names, R0000000.SMS on: one slot each."""
    return [f"R{i:07d}.SMS" for i in range(count)]


def slots(name):
    """Directory slots a name takes as mtools writes it: an upper-case 8.3
    name's one, else a long name's slots and its short name's one."""
    base, dot, extension = name.partition(".")
    if name.upper() == name and 0 < len(base) <= 8 and len(extension) <= 3 and "." not in extension:
        return 1
    return 1 + math.ceil(len(name) / SLOT_NAME_CHARS)


def install_slots():
    return 2 + sum(slots(n) for n in os.listdir(HANDHELD_CARD) + ["vantelo"])


def fat_count():
    """The most NAME_BYTES-byte names that fit in one FAT folder beside the
    install, "." and ".."."""
    return (FAT_SLOTS - install_slots()) // slots(names(1)[0])


def first_page(tree):
    build = os.environ.get("CARTPICK_BUILD_DIR") or os.path.join(HERE, os.pardir, "build")
    with Picker(tree, "arm-memory-x", layout=Layout(build=build), start=Start(timeout=120)) as x:
        shot = x.screenshot()
        x.key("Escape")
        x.wait()
    return shot


def real_seconds(stamp):
    """A busybox stat %y stamp (2027-01-04 08:59:07.217374973 +0000) as
    seconds since the epoch."""
    day, clock, zone = stamp.split()
    whole, _, fraction = clock.partition(".")
    when = datetime.datetime.strptime(f"{day} {whole} {zone}", "%Y-%m-%d %H:%M:%S %z")
    return when.timestamp() + float(f"0.{fraction or 0}")


def scan_and_system(picker):
    """Seconds from the picker's start to its trace's last write, which
    falls within the last few KB of the trace, after every entry is
    classified; and its system time so far. Its start is in the kernel's
    clock since boot, the write in the wall clock: a file touched between
    two reads of /proc/uptime (the shell's own read, no process started)
    ties the two."""
    _, said = picker.g.sh(f"stat -c %y {TMP}/trace; read a b < /proc/uptime; touch {TMP}/clock; "
                          f"read c d < /proc/uptime; echo $a $c; stat -c %y {TMP}/clock; "
                          f"cat /proc/$(pidof cartpick)/stat")
    lines = said.decode().splitlines()
    written, clock = real_seconds(lines[0]), real_seconds(lines[2])
    before, after = (float(x) for x in lines[1].split())
    fields = lines[3].rpartition(")")[2].split()
    started = int(fields[19]) / USER_HZ
    return written - (clock - (before + after) / 2) - started, int(fields[12]) / USER_HZ


def figures_at_first_page(guest, wanted, **where):
    """VmHWM and RssAnon (KiB) of the picker once the framebuffer shows
    wanted, the seconds that took and its system time by then."""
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
            time.sleep(LOOK_EVERY)
        took = time.monotonic() - started
        scanned, system = scan_and_system(p)
        got = p.status_figures("VmHWM", "RssAnon")
        print(f"first page after {took:.1f} s, trace written {scanned:.2f} s after the start, {system:.2f} s system: "
              f"{got}", file=sys.stderr, flush=True)
        p.key("Escape")
        p.wait()
    return got["VmHWM"], got["RssAnon"], took, scanned, system


def listed(guest, folder, pattern, count):
    # The shell's glob reads the folder only: ls would look each name up
    # again, one linear search of the folder each.
    _, said = guest.sh(f"set -- {GUEST_ROOT}{GUEST_CARD}/{folder}/{pattern}; echo $#")
    if int(said) != count:
        raise AssertionError(f"the guest lists {int(said)} of the {count} names in {folder}/")


def main():
    scratch = tempfile.mkdtemp(prefix="cartpick-arm-memory-")
    try:
        long_names = names(fat_count())
        full_names = short_names(FAT_SLOTS - install_slots())
        image = os.path.join(scratch, "card.img")
        root_tree = [("Games/Out Run.sms", b"ROM\n"), ("Alex Kidd.sms", b"ROM\n")]
        short_tree = [f"S{count}/{n}" for count in SHORT_FOLDERS for n in short_names(count)]
        started = time.monotonic()
        make_fat_card(image, HANDHELD_CARD, root_tree + [f"{LONG_FOLDER}/{n}" for n in long_names]
                      + [f"{FULL_FOLDER}/{n}" for n in full_names] + short_tree,
                      subfolder=[LONG_FOLDER, FULL_FOLDER] + [f"S{count}" for count in SHORT_FOLDERS],
                      megabytes=CARD_MB, fat32=True, timeout=CARD_WRITING)
        print(f"card of {len(long_names)} long names in {LONG_FOLDER}/, {len(full_names)} short ones in "
              f"{FULL_FOLDER}/ and {SHORT_FOLDERS} in S*/ made in {time.monotonic() - started:.0f} s",
              file=sys.stderr)
        # (what, names, entries, figures, the FAT folders whose first page is timed)
        rows = []
        with ArmGuest(image) as guest:
            guest.mount_card()
            root = first_page(root_tree + [f"{n}/" for n in [LONG_FOLDER, FULL_FOLDER]
                                           + [f"S{count}" for count in SHORT_FOLDERS]])
            rows.append(("the card's root (6 folders, 1 ROM)", 0, figures_at_first_page(guest, root), False))
            for count in SHORT_FOLDERS:
                listed(guest, f"S{count}", "*.SMS", count)
                rows.append((f"FAT32 folder, {count:,} short names", count,
                             figures_at_first_page(guest, first_page(short_names(count)), folder=f"S{count}"),
                             True))
            listed(guest, FULL_FOLDER, "*.SMS", len(full_names))
            rows.append((f"FAT32 folder, {len(full_names):,} short names (every slot used)", len(full_names),
                         figures_at_first_page(guest, first_page(full_names), folder=FULL_FOLDER), True))
            listed(guest, LONG_FOLDER, "*.gg", len(long_names))
            rows.append((f"FAT32 folder, {len(long_names):,} 27-byte names (the most that fit)", len(long_names),
                         figures_at_first_page(guest, first_page(long_names), folder=LONG_FOLDER), False))
            many = f"{TMP}/many"
            # A RAM file system of its own: /root/tmp's has an inode for
            # every two pages of RAM, 32,768, too few.
            status, said = guest.sh(
                f"mkdir {many} && mount -t tmpfs -o nr_inodes={TMPFS_ENTRIES + 100} tmpfs {many} && "
                f"cp -a {GUEST_ROOT}{GUEST_CARD}/{LONG_FOLDER}/cartpick {GUEST_ROOT}{GUEST_CARD}/{LONG_FOLDER}/*.png "
                f"{GUEST_ROOT}{GUEST_CARD}/{LONG_FOLDER}/*.ttf {GUEST_ROOT}{GUEST_CARD}/{LONG_FOLDER}/vantelo {many}/ && "
                f"cd {many} && seq 100000 {100_000 + TMPFS_ENTRIES - 1} | sed 's/$/{'x' * (NAME_BYTES - 9)}.gg/' | "
                f"xargs touch 2>&1 | tail -n 3 && set -- *.gg && echo $#", check=False)
            if status != 0 or said.split()[-1:] != [str(TMPFS_ENTRIES).encode()]:
                raise AssertionError(f"{many} was not made: {said[-300:]!r}")
            rows.append((f"tmpfs, {TMPFS_ENTRIES:,} 27-byte names", TMPFS_ENTRIES,
                         figures_at_first_page(guest, first_page(names(TMPFS_ENTRIES)), at=many), False))
        report({"arm-guest-memory": memory_table(rows)}, sys.argv)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def memory_table(rows):
    """The table, from each row's figures against the root's: the memory
    each name past the root's adds and the share of the device's memory;
    and for the FAT folders of short names, what the scan took for each
    name more than the next smaller folder, with the two targets' verdicts."""
    _, _, (_, root_anon, _, _, _), _ = rows[0]
    fullest = max(entries for _, entries, _, is_timed in rows if is_timed)
    body = []
    timed = []
    for what, entries, (hwm, anon, took, scanned, system), is_timed in rows:
        share = 100 * hwm / (DEVICE_USER_MB * 1024)
        verdict = "" if share <= 100 else ": does not fit"
        if entries == fullest:
            verdict = (": under a third, met" if share < TARGET_SHARE else
                       f": **not met** (a third is the target): the listing's {(anon - root_anon) * 1024 / entries:.0f} "
                       "bytes an entry")
        each = f"{(anon - root_anon) * 1024 / entries:,.1f} bytes" if entries else ""
        marginal = ""
        if is_timed:
            if timed:
                fewer, earlier = timed[-1]
                marginal = f"{1000 * (scanned - earlier) / (entries - fewer):.3f} ms"
            timed.append((entries, scanned))
        body.append([what, f"{hwm:,} KiB", f"{anon:,} KiB", each, f"{share:.0f}%{verdict}",
                     f"{took:.1f} s", f"{scanned:.2f} s" if entries else "", marginal, f"{system:.2f} s"])
    (n0, t0), (n1, t1) = timed[0], timed[1]
    (m0, u0), (m1, u1) = timed[-2], timed[-1]
    ratio = ((u1 - u0) / (m1 - m0)) / ((t1 - t0) / (n1 - n0))
    body.append([f"the scan's seconds a name more at the fullest FAT folder ({m0:,} to {m1:,} names) against the "
                 f"smallest ({n0:,} to {n1:,})", "", "", "", "", "", "",
                 f"{ratio:.2f}: " + ("met" if ratio <= TARGET_FLATNESS else f"**not met** (at most {TARGET_FLATNESS})"),
                 ""])
    return table(["Folder", "VmHWM", "RssAnon", "RssAnon an entry past the root's",
                  f"VmHWM of the device's {DEVICE_USER_MB} MB", "first page seen after (TCG, looked at every "
                  f"{LOOK_EVERY} s)", "the trace's last write after the start", "a name more than the row above",
                  "the picker's system time at the first page seen"], body)


if __name__ == "__main__":
    main()
