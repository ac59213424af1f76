"""The card as FAT: a real FAT image (mkfs.vfat), filled with mtools, mounted
read-only through FUSE with fusefat, and the installed picker run at its
root, the way the handheld's SD card holds it.

fusefat mounts read-only, gives long names as UTF-8 and makes every file
root's. The rest depends on its version: Debian 12's 0.1a lists no "." or
".." at the card's root (the kernel's own vfat driver makes both up),
shows 8.3 names in upper case and makes files 0700; Debian 13's 0.3 lists
both there, shows 8.3 names in the case they were saved in (wonder.sms
saved by mtools in lower case stays wonder.sms) and makes files 0755. So
what the picker lists, in
what order, what it enters and what it launches are checked against what
the mount lists: where the root has no ".", every entry is shown and the
first folder is at the top; where it has ".", ".." comes first as in any
folder. On a machine without FUSE or without the tools, every row skips,
saying why."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import common
from xwindow import Layout, Picker

# Tools the card needs, and where Debian has them.
TOOLS = {"mkfs.vfat": "dosfstools", "mmd": "mtools", "mcopy": "mtools", "fusefat": "fusefat",
         "fusermount": "fuse3"}
SEARCH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])

ROM = b"not really a ROM\n"
LONG = "Alex Kidd in Miracle World, a long name well past eight characters (Europe) (Rev 1).sms"

# The card as the README lays it out, with the awkward names a real card
# has: long names, mixed-case endings, 8.3 names in either case (fusefat
# shows them in a case of its own), spaces, accents, a folder named like a
# ROM, and files that are not listed.
TREE = [
    "Master System/",
    "Master System/" + LONG,
    "Master System/Sonic The Hedgehog.SMS",
    "Master System/GAME.SMS",
    "Master System/wonder.sms",
    "Game Gear/",
    "Game Gear/Game.Gg",
    "Game Gear/SHINOBI.GG",
    "Game Gear/Café Racer.gg",
    "Game Gear/notes.txt",
    "Collection.zip/",
    "Collection.zip/Puzzle Pack.gg",
    "GAME.SMS",
    "Game.Gg",
    "Éclair.zip",
    "a.gg",
]


def find(tool):
    """Where the tool is; fuse3's fusermount is named fusermount3, with
    fusermount beside it only on some releases."""
    if tool == "fusermount":
        return shutil.which("fusermount3", path=SEARCH) or shutil.which(tool, path=SEARCH)
    return shutil.which(tool, path=SEARCH)


def unavailable():
    """Why the card cannot be made and mounted here, or None."""
    for tool, package in TOOLS.items():
        if find(tool) is None:
            return f"{tool} is not installed (Debian package {package})"
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse on this machine"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse cannot be opened by this user"
    return None


def mtools(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
    common.run([find(args[0]), *args[1:]], env=env)


def make_image(image):
    """The image: the install and the stand-in at its root, then TREE."""
    common.run([find("mkfs.vfat"), "-C", image, str(16 * 1024)])
    installed = common.installed_folder()
    scratch = tempfile.mkdtemp(prefix="cartpick-card-")
    try:
        sources = [os.path.join(installed, name) for name in sorted(os.listdir(installed))]
        standin = os.path.join(scratch, "vantelo")
        shutil.copyfile(common.STANDIN, standin)
        rom = os.path.join(scratch, "rom")
        with open(rom, "wb") as f:
            f.write(ROM)
        mtools("mcopy", "-i", image, *sources, standin, "::")
        for entry in TREE:
            if entry.endswith("/"):
                mtools("mmd", "-i", image, "::" + entry.rstrip("/"))
            else:
                mtools("mcopy", "-i", image, rom, "::" + entry)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def is_rom(name):
    lower = name.lower()
    return len(name) > 4 and (lower.endswith((b".sms", b".zip")) or lower.endswith(b".gg"))


def scan_trace(mount, folder):
    """The trace of one scan of folder (the picker's path, ending in "/"),
    made from what the mount lists there: the entries in byte order, five
    lines each, then "." if it is there, the other folders, the ROMs."""
    where = os.path.join(os.fsencode(mount), os.fsencode(folder))
    names = sorted(_listing(where))
    out = b"0\n1\n2\n3\n"
    dirs, roms = [], []
    for i, name in enumerate(names):
        k = 4 + 5 * i
        full = os.fsencode(folder) + name
        out += b"%d\n%d %d\n%d %s\nk:%d ir:%d :tempe:%s n[ir]:%s\n%d aa\n" % (
            k, k + 1, len(name), k + 2, os.fsencode(folder), k + 3, i, full, name, k + 4)
        if is_rom(name):
            roms.append(i)
        if os.path.isdir(os.path.join(where, name)):
            dirs.append(i)
    dirs.sort(key=lambda i: names[i] != b".")
    for p, i in enumerate(dirs + roms):
        out += b"%d %d %d %s\n" % (p, i, i, names[i])
    return out


def _listing(where):
    """What readdir gives, "." and ".." included where the file system lists
    them (os.listdir leaves them out)."""
    names = set(os.listdir(where))
    for dot in (b".", b".."):
        if _lists(where, dot):
            names.add(dot)
    return names


def spelled(where, name):
    """name as the mount lists it in where: FAT finds a name in any case,
    and fusefat 0.1a shows 8.3 names in upper case (0.3 as saved)."""
    for listed in os.listdir(os.fsencode(where)):
        if listed.lower() == name.lower():
            return listed
    return name


def _lists(where, dot):
    found = subprocess.run(["ls", "-f", where], stdout=subprocess.PIPE, check=True,
                           timeout=common.STEP_TIMEOUT).stdout.split(b"\n")
    return dot in found


class FatCard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = unavailable()
        if why:
            raise unittest.SkipTest(why)
        cls.work = tempfile.mkdtemp(prefix="cartpick-fat-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        image = os.path.join(cls.work, "card.img")
        make_image(image)
        cls.mount = os.path.join(cls.work, "card")
        os.mkdir(cls.mount)
        mounted = subprocess.run([find("fusefat"), "-o", "ro", image, cls.mount], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=common.STEP_TIMEOUT)
        if mounted.returncode != 0:
            raise unittest.SkipTest(f"fusefat cannot mount here: {mounted.stderr.decode().strip()}")
        cls.addClassCleanup(cls.unmount)
        cls.root = os.listdir(os.fsencode(cls.mount))
        # Where the root lists "..", it is shown first and every other
        # entry one position further down.
        cls.up = 1 if _lists(cls.mount, b"..") else 0
        cls.case = ('the root lists "." and ".." (as fusefat 0.3 does)' if _lists(cls.mount, b".")
                    else 'the root lists no "." (as fusefat 0.1a does)')

    @classmethod
    def unmount(cls):
        for how in (["-u"], ["-u", "-z"]):
            if subprocess.run([find("fusermount"), *how, cls.mount], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=common.STEP_TIMEOUT).returncode == 0:
                return

    def entries(self, folder=""):
        """The root's (or a folder's) folders and ROM names in byte order,
        "." and ".." left out."""
        where = os.path.join(os.fsencode(self.mount), os.fsencode(folder))
        names = sorted(os.listdir(where))
        dirs = [n for n in names if os.path.isdir(os.path.join(where, n))]
        return dirs, [n for n in names if is_rom(n)]

    def test_the_mount_is_what_a_fat_card_through_fuse_gives(self):
        """What the other rows rest on. On every version: "." and ".." in
        subfolders, long names as UTF-8, files root's, nothing writable.
        By version, one way or the other: "." and ".." at the root both
        (0.3) or neither (0.1a); 8.3 names all as saved (0.3) or all in
        upper case (0.1a); files 0755 (0.3) or 0700 (0.1a)."""
        with self.subTest(self.case):
            self.assertEqual(_lists(self.mount, b"."), _lists(self.mount, b".."))
        for folder in ("Game Gear", "Master System"):
            self.assertTrue(_lists(os.path.join(self.mount, folder), b"."), folder)
            self.assertTrue(_lists(os.path.join(self.mount, folder), b".."), folder)
        # Saved as 8.3 names only, in upper and in lower case: the mount
        # shows all of them as saved (0.3) or all in upper case (0.1a).
        saved = [(b"", b"GAME.SMS"), (b"Master System", b"GAME.SMS"), (b"Master System", b"wonder.sms"),
                 (b"Game Gear", b"SHINOBI.GG")]
        short = [spelled(os.path.join(os.fsencode(self.mount), folder), name) for folder, name in saved]
        as_saved = [name for _, name in saved]
        with self.subTest("8.3 names as saved" if short == as_saved else "8.3 names in upper case"):
            self.assertIn(short, (as_saved, [name.upper() for name in as_saved]))
        self.assertIn(os.fsencode(LONG), os.listdir(os.path.join(os.fsencode(self.mount), b"Master System")))
        self.assertIn("Café Racer.gg".encode(), os.listdir(os.path.join(os.fsencode(self.mount), b"Game Gear")))
        modes = set()
        for name in ("cartpick", "vantelo", "GAME.SMS", "Game Gear"):
            status = os.stat(os.path.join(self.mount, name))
            self.assertEqual(status.st_uid, 0, name)
            modes.add(stat.S_IMODE(status.st_mode))
        with self.subTest(f"modes {sorted(oct(mode) for mode in modes)}"):
            self.assertIn(modes, ({0o700}, {0o755}))
        with self.assertRaises(OSError):
            open(os.path.join(self.mount, "new.sms"), "wb").close()

    def test_every_root_folder_opens_and_its_dot_dot_leads_back(self):
        """At the root only "." is hidden: with no "." listed, position 0
        is the first folder; with ".." listed, ".." is at 0 and the first
        folder at 1. Each root folder in turn is entered from the root and
        left through its "..", and every scan lists what the mount lists,
        in order."""
        dirs, _ = self.entries()
        self.assertEqual(dirs, [b"Collection.zip", b"Game Gear", b"Master System"])
        expected = scan_trace(self.mount, "./")
        here = "./"
        with self.subTest(self.case):
            with Picker(label="fat-walk", layout=Layout(prepared=self.mount)) as p:
                for position, name in enumerate(dirs, start=self.up):
                    p.key(*(["Down"] * position), "Return")
                    here += os.fsdecode(name) + "/"
                    expected += scan_trace(self.mount, here)
                    p.key("Return")                       # its "..", shown first
                    here += "../"
                    expected += scan_trace(self.mount, here)
                p.key("Escape", settle=False)
                self.assertEqual(p.wait(), 0, p.stderr)
            self.assertEqual(p.stderr, b"")
            self.assertEqual(p.stdout, expected)

    def test_the_first_and_the_last_root_rom_launch(self):
        """Below the root's folders come its ROMs, in byte order: the first
        is at the position after the last folder, the last at the end."""
        dirs, roms = self.entries()
        self.assertEqual(roms, sorted([b"Collection.zip", spelled(self.mount, b"GAME.SMS"), b"Game.Gg",
                                       "Éclair.zip".encode()]))
        # Two Downs past the last entry change nothing: at the last, Down
        # does nothing.
        last = self.up + len(dirs) + len(roms) - 1
        for label, downs, rom in (("first", self.up + len(dirs), roms[0]), ("last", last + 2, roms[-1])):
            with self.subTest(f"{label}, {self.case}"):
                with Picker(label=f"fat-{label}", layout=Layout(prepared=self.mount)) as p:
                    p.key(*(["Down"] * downs), "Return")
                    self.assertEqual(p.wait(), 0, p.stderr)
                    self.assertEqual(p.launched(), (b"./" + rom, 1))
                self.assertEqual(p.stderr, b"")
                self.assertEqual(p.stdout, scan_trace(self.mount, "./"))

    def test_a_long_name_launches_from_its_folder(self):
        dirs, _ = self.entries()
        inside_dirs, inside_roms = self.entries("Master System")
        self.assertEqual(inside_dirs, [])
        master = os.path.join(self.mount, "Master System")
        self.assertEqual(inside_roms, sorted([os.fsencode(LONG), spelled(master, b"GAME.SMS"),
                                              b"Sonic The Hedgehog.SMS", spelled(master, b"WONDER.SMS")]))
        # ".." is shown first in a subfolder; the ROMs follow it.
        position = 1 + inside_roms.index(os.fsencode(LONG))
        with self.subTest(self.case):
            with Picker(label="fat-long", layout=Layout(prepared=self.mount)) as p:
                p.key(*(["Down"] * (self.up + dirs.index(b"Master System"))), "Return")
                p.key(*(["Down"] * position), "Return")
                self.assertEqual(p.wait(), 0, p.stderr)
                self.assertEqual(p.launched(), (b"./Master System/" + os.fsencode(LONG), 1))
            self.assertEqual(p.stderr, b"")
            self.assertEqual(p.stdout, scan_trace(self.mount, "./") + scan_trace(self.mount, "./Master System/"))


if __name__ == "__main__":
    unittest.main()
