"""Measures what the README's two commands cost on a release, and writes
the figures into docs/testing.md between <!-- bench:test-cost --> and
<!-- /bench:test-cost -->, where scripts/test.sh reads them.

Usage (as root): python3 scripts/measure-cost.py RELEASE [--cores LIST] [--write]
  RELEASE   bookworm or trixie
  --cores   the cores the run is pinned to (taskset's list, default 0,1)
  --write   rewrite the block (else it is only printed)

It runs scripts/in-fresh-root.sh RELEASE (a fresh Debian root and a fresh
clone of this checkout's commit: debootstrap, then bash scripts/demo.sh and
bash scripts/test.sh) pinned to two cores, keeps the root until it has
read it, and takes each figure from what the run left there:
  - downloads as fetched: apt's "Fetched" lines in each part's log (the
    demo's and the test command's set-up logs, split by the phase lines
    scripts/phase.sh writes; build-handheld/build.log;
    build-arm-guest/build.log), the armel packages the sysroot downloads
    silently (their .debs), and the console guest's own "downloaded" line;
  - disk: the build folders' size in the clone, and the installed size of
    every package apt installed there;
  - time: the demo's and the test command's, as the root's run says them.
The other release's rows stay as they were."""
import datetime
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import tables  # noqa: E402

DOCUMENT = "docs/testing.md"
MARKER = "test-cost"
RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
FETCHED = re.compile(r"^Fetched ([\d.,]+) ([kMG]?B) in ", re.M)
UNIT = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}
# The parts whose downloads scripts/test.sh counts apart, each with the
# folder that keeps them (apt's packages: this machine's apt).
PARTS = [
    ("packages", "the demo's and the test command's packages (apt)", "—"),
    ("sysroot", "armel sysroot: lists and packages", "`build-armel-sysroot/`"),
    ("handheld", "handheld sources: lists, sources, libsupc++'s package", "`build-handheld/`"),
    ("arm-guest", "ARM guest: lists, kernel source, busybox", "`build-arm-guest/`"),
    ("console", "console guest: kernel, busybox, its root's packages", "`build-console/`"),
]
HEADERS = ["Release", "What", "Folder", "Download", "Disk", "Time on 2 cores", "Figures"]


def fetched(text):
    """Bytes of every "Fetched" line of apt's in `text`."""
    return sum(float(n.replace(",", "")) * UNIT[u] for n, u in FETCHED.findall(text))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def sections(log):
    """{phase title: its output} of a set-up log (scripts/phase.sh)."""
    found, title = {}, ""
    for line in log.splitlines(keepends=True):
        if line.startswith("== "):
            title = line[3:].strip()
        found[title] = found.get(title, "") + line
    return found


def titled(parts, *beginnings):
    return "".join(text for title, text in parts.items() if title.startswith(beginnings))


def folder_bytes(path):
    total = 0
    for top, _, files in os.walk(path):
        for name in files:
            full = os.path.join(top, name)
            if not os.path.islink(full):
                total += os.lstat(full).st_blocks * 512
    return total


def installed_bytes(root):
    """The installed size of every package apt installed in the root."""
    names = set()
    for line in read(os.path.join(root, "var/log/apt/history.log")).splitlines():
        if line.startswith("Install: "):
            names.update(m.split(":")[0] for m in re.findall(r"(?:^|, )([^ ,()]+) \(", line[9:]))
    size, package = 0, None
    for line in read(os.path.join(root, "var/lib/dpkg/status")).splitlines():
        if line.startswith("Package: "):
            package = line[9:].strip()
        elif line.startswith("Installed-Size: ") and package in names:
            size += int(line[16:]) * 1024
    return size


def measure(root, output):
    clone = os.path.join(root, "cartpick")
    setup = sections(read(os.path.join(clone, "build/setup.log")))
    demo = read(os.path.join(clone, "demo/setup.log"))
    debs = os.path.join(clone, "build-armel-sysroot/.debs")
    armel = sum(os.path.getsize(os.path.join(debs, f)) for f in os.listdir(debs)
                if f.endswith(".deb")) if os.path.isdir(debs) else 0
    guest = re.findall(r"^console: guest made in .*; downloaded (\d+) MB$", titled(setup, "Making the guest"), re.M)
    download = {
        "packages": fetched(demo) + fetched(titled(setup, "Installing the packages", "Checking the test packages")),
        "sysroot": fetched(titled(setup, "Making the armel sysroot")) + armel,
        "handheld": fetched(read(os.path.join(clone, "build-handheld/build.log"))),
        "arm-guest": fetched(read(os.path.join(clone, "build-arm-guest/build.log"))),
        "console": int(guest[-1]) * 1e6 if guest else 0,
    }
    disk = {"packages": installed_bytes(root)}
    for key, _, folder in PARTS[1:]:
        disk[key] = folder_bytes(os.path.join(clone, folder.strip("`/")))
    built = sum(folder_bytes(os.path.join(clone, d)) for d in os.listdir(clone)
                if d.startswith("build") or d == "demo")
    times = dict(re.findall(r"^  bash scripts/(demo|test)\.sh: (\d+) s$", output, re.M))
    closing = [line for line in output.splitlines() if re.search(r"\d+ passed, \d+ failed", line)]
    return download, disk, built, times, closing


def size(n):
    if n >= 1e9:
        return "%.1f GB" % (n / 1e9)
    return "%d MB" % round(n / 1e6)


def duration(seconds):
    seconds = int(seconds)
    return "%d s" % seconds if seconds < 60 else "%d min %d s" % divmod(seconds, 60)


def rows_of(release, measured, when):
    download, disk, built, times, _ = measured
    said = "measured on %s" % when
    name = RELEASES[release]
    rows = [[name, what, folder, size(download[key]), size(disk[key]), "", said] for key, what, folder in PARTS]
    rows.append([name, "all the build folders, the demo's included", "`build*/`, `demo/`", "", size(built), "", said])
    rows.append([name, "in all", "", size(sum(download.values())), size(built + disk["packages"]), "", said])
    rows.append([name, "`bash scripts/demo.sh`", "", "", "", duration(times.get("demo", 0)), said])
    rows.append([name, "`bash scripts/test.sh`, after the demo", "", "", "", duration(times.get("test", 0)), said])
    return rows


def current_rows(text):
    block = re.search(r"<!-- bench:%s -->\n(.*?)<!-- /bench:%s -->" % (MARKER, MARKER), text, re.S)
    rows = []
    for line in (block.group(1) if block else "").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) == len(HEADERS) and cells[0] in RELEASES.values():
            rows.append(cells)
    return rows


def run(release, cores):
    parent = "/var/tmp"
    env = dict(os.environ, KEEP_ROOT="1", CARTPICK_ROOTS=parent)
    # From a clone of the commit: bash reads a script as it runs, and an
    # edit of this checkout's in-fresh-root.sh during the run would break it.
    with tempfile.TemporaryDirectory(prefix="cartpick-measure-") as checkout:
        commit = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True, check=True).stdout.strip()
        subprocess.run(["git", "clone", "-q", "--no-checkout", "--no-hardlinks", ".", checkout], check=True)
        subprocess.run(["git", "-C", checkout, "checkout", "-q", "--detach", commit], check=True)
        process = subprocess.Popen(["taskset", "-c", cores, "bash", os.path.join(checkout, "scripts/in-fresh-root.sh"),
                                    release], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        output = []
        for line in process.stdout:
            sys.stdout.write(line)
            output.append(line)
        status = process.wait()
    text = "".join(output)
    kept = re.findall(r"^the root stays in (\S+) \(KEEP_ROOT=1\)$", text, re.M)
    if not kept:
        sys.exit("measure: the fresh root's run kept no root to read (status %d)" % status)
    return status, text, kept[-1]


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    cores = argv[argv.index("--cores") + 1] if "--cores" in argv else "0,1"
    args = [a for a in args if a != cores]
    if len(args) != 1 or args[0] not in RELEASES:
        sys.exit(__doc__)
    release = args[0]
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    status, output, root = run(release, cores)
    try:
        if status != 0:
            sys.exit("measure: the run in the fresh %s root failed (status %d); nothing is written" % (release, status))
        measured = measure(root, output)
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=False)
    when = datetime.date.today().isoformat()
    rows = [r for r in current_rows(read(DOCUMENT)) if r[0] != RELEASES[release]]
    rows += rows_of(release, measured, when)
    rows.sort(key=lambda r: r[0])
    body = tables.table(HEADERS, rows)
    print("closing lines:", *measured[4], sep="\n  ")
    tables.report({MARKER: body}, ["--write", DOCUMENT] if "--write" in argv else [])


if __name__ == "__main__":
    main(sys.argv[1:])
