#!/usr/bin/env python3
"""Reads what scripts/bench-arm.sh leaves in its work folder (for each run,
twice: callgrind's dumps at each mark on x86, the counting plugin's rows at
each mark on ARM, and the stretches' names), checks that both runs counted
the same, and prints the tables of x86 and ARM instructions, their ratios
to the floors, the ARM920T model's frames/s and times, the handheld's own
binary beside the armel build, and the targets each figure meets or not.

Usage: bench/arm_report.py WORK_FOLDER [--write DOCUMENT]
"""
import os, re, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables import report, source_lines, span, table  # noqa: E402
import arm_profile  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)

work = sys.argv[1]
MHZ = 200
FILL = (20, 48)             # cycles of one 32-byte line fill, best and worst memory
SCREEN_BYTES = 320 * 240 * 2

# Extra cycles over one per instruction on the ARM9TDMI, best and worst
# (docs/performance.md gives the sources).
PENALTY = {
    "branch": (2, 2),         # B, BL, BX, data op to the PC: 3 cycles
    "load_pc": (4, 4),        # LDR pc: 5 cycles; LDM with the PC: n + 4
    "reg_shift": (1, 1),      # shift by a register: 2 cycles
    "mul": (1, 4),            # MUL, MLA: 2 to 5 cycles (8 bits of Rs a cycle)
    "mull": (2, 5),           # long multiplies: 3 to 6 cycles
    "use_word": (1, 1),       # word load used next: 1-cycle interlock
    "use_part": (2, 2),       # byte or halfword load used next: 2 cycles
    "use_part2": (1, 1),      # ... used by the instruction after next: 1 cycle
}
MEMORY = ("imiss", "load_miss", "store_writes", "writebacks")   # each one line's transfer

def arm_marks(name, run):
    marks = []
    with open(os.path.join(work, "arm-%s-%d.txt" % (name, run))) as f:
        for line in f:
            what, _, *fields = line.split()
            if what == "mark":
                marks.append({k: int(v) for k, v in (x.split("=") for x in fields)})
    return marks

def x86_dumps(name, run):
    folder = os.path.join(work, "x86-%s-%d" % (name, run))
    dumps = {}
    for file in os.listdir(folder):
        m = re.fullmatch(r"cg\.(\d+)", file)
        if m:
            with open(os.path.join(folder, file)) as f:
                total = next(int(l.split()[1]) for l in f if l.startswith("summary:"))
            dumps[int(m.group(1))] = total
    return dumps

def rows_of(name, run, what):
    """The plugin's rows of one kind ("mark" or "end") in one run."""
    found = []
    with open(os.path.join(work, "arm-%s-%d.txt" % (name, run))) as f:
        for line in f:
            kind, _, *fields = line.split()
            if kind == what:
                found.append({k: int(v) for k, v in (x.split("=") for x in fields)})
    return found

def x86_whole(name, run):
    """callgrind's count of the whole run: the sum of all its dumps."""
    folder = os.path.join(work, "x86-%s-%d" % (name, run))
    total = 0
    for file in os.listdir(folder):
        if file.startswith("cg"):
            with open(os.path.join(folder, file)) as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("summary:"))
    return total

def whole_run(name):
    """(ARM counts, x86 instructions) of a whole program's run, the same in
    both runs or the report stops."""
    got = [(rows_of(name, run, "end")[0], x86_whole(name, run)) for run in (1, 2)]
    if got[0] != got[1]:
        sys.exit("%s: the second run counted otherwise than the first" % name)
    return got[0]

def marked(name, kinds=("mark", "end")):
    """The ARM rows at each mark (and at the end) of a run with its own mark
    symbol, the same in both runs or the report stops. A driver's end is
    left out: its clock's soft-float sums cost what the time is."""
    got = [sum((rows_of(name, run, kind) for kind in kinds), []) for run in (1, 2)]
    if got[0] != got[1]:
        sys.exit("%s: the second run counted otherwise than the first" % name)
    return got[0]

def intervals(named):
    """(label, first mark) of every counted interval, from the stretches'
    names in order: a stretch is one interval between its two marks; a
    stretch taken apart is an interval per part, mark after mark."""
    at = 0
    for kind, what, repeats, *parts in named:
        if kind == "stretch":
            yield what, at
            at += 2
        else:
            for j in range(int(repeats) * len(parts)):
                yield "%s/%s" % (what, parts[j % len(parts)]), at + j
            at += int(repeats) * len(parts) + 1

def stretches(name):
    """{stretch: (ARM counts, x86 instructions)} per repeat, the same in
    both runs or the report stops; a part of a stretch taken apart is
    "STRETCH/PART", all its intervals summed."""
    with open(os.path.join(work, "arm-%s-1.log" % name)) as f:
        named = [l.split() for l in f if l.startswith(("stretch ", "parts "))]
    if not named:   # the drivers: one stretch, main to the first frame
        named = [["stretch", "startup", "1"]]
    repeats = {}
    for _, what, n, *parts in named:
        repeats[what] = int(n)
        for part in parts:
            repeats["%s/%s" % (what, part)] = int(n)
    found = {}
    for run in (1, 2):
        marks, dumps = arm_marks(name, run), x86_dumps(name, run)
        summed = {}
        for what, i in intervals(named):
            a, b = marks[i], marks[i + 1]
            arm, x86 = summed.get(what, ({key: 0 for key in a}, 0))
            # Dump i + 2 is callgrind's count from mark i to mark i + 1.
            summed[what] = ({key: arm[key] + b[key] - a[key] for key in a}, x86 + dumps[i + 2])
        for what, (arm, x86) in summed.items():
            n = repeats[what]
            arm, x86 = {key: v / n for key, v in arm.items()}, x86 / n
            if run == 2 and found[what] != (arm, x86):
                first_arm, first_x86 = found[what]
                differ = ["x86 %s then %s" % (first_x86, x86)] if first_x86 != x86 else []
                differ += ["ARM %s %s then %s" % (k, first_arm[k], arm[k])
                           for k in arm if first_arm[k] != arm[k]]
                sys.exit("%s, %s: the second run counted otherwise than the first: %s"
                         % (name, what, "; ".join(differ)))
            found[what] = (arm, x86)
    return found

def cycles(c, end):
    """Modelled ARM920T cycles of counts `c`: end 0 best, 1 worst."""
    core = c["insns"] + sum(c[k] * p[end] for k, p in PENALTY.items())
    core += c["multiple_words"] - c["multiple"] + c["multiple_one"]   # LDM/STM: n cycles, 2 for one
    return core + FILL[end] * sum(c[k] for k in MEMORY)

def add(a, b):
    return {k: a[k] + b[k] for k in a}

def whole(x):
    return "{:,.0f}".format(x)

def m(x):
    return "%.2f M" % (x / 1e6) if x >= 1e6 else "{:,.0f}".format(x)

rows, model = [], []
def row(figure, x86, x86_floor, arm, arm_floor, modelled):
    """A figure beside its floor's; without a floor (None) the ratios stay empty."""
    rows.append((figure, whole(x86), "" if x86_floor is None else "%.4f" % (x86 / x86_floor), whole(arm),
                 "" if arm_floor is None else "%.4f" % (arm / arm_floor), modelled))

def fps(c):
    return "%.0f–%.0f frames/s" % (MHZ * 1e6 / cycles(c, 1), MHZ * 1e6 / cycles(c, 0))

def ms(c):
    low, high = cycles(c, 0) / (MHZ * 1e3), cycles(c, 1) / (MHZ * 1e3)
    return ("%.1f–%.1f ms" if high < 10 else "%.0f–%.0f ms") % (low, high)

def explain(figure, c):
    model.append((figure, m(c["insns"]),
                  m(c["branch"] * 2 + c["load_pc"] * 4),
                  m(sum(c[k] * PENALTY[k][0] for k in ("use_word", "use_part", "use_part2"))),
                  "%s–%s" % (m(c["mul"] + 2 * c["mull"]), m(4 * c["mul"] + 5 * c["mull"])),
                  m(c["multiple_words"] - c["multiple"] + c["multiple_one"] + c["reg_shift"]),
                  "%d / %d / %d / %d" % tuple(c[k] for k in MEMORY),
                  "%s–%s" % (m(cycles(c, 0)), m(cycles(c, 1)))))

# The plugin against stretches whose counts are known (bench/count_check.cpp).
KNOWN = [
    dict(insns=1803, thumb=0, branch=101, load_pc=0, reg_shift=100, mul=100, mull=100, multiple=100,
         multiple_words=400, multiple_one=0, use_word=100, use_part=200, use_part2=100, loads=900,
         stores=100, store_miss=0),
    dict(loads=1024, load_miss=512, stores=0),
    dict(loads=4096, load_miss=4096, stores=0),
    dict(loads=0, stores=4096, store_miss=4096, store_writes=2048),
]
marks = arm_marks("check", 1)
for k, known in enumerate(KNOWN):
    got = {key: marks[2 * k + 1][key] - marks[2 * k][key] for key in known}
    if got != known:
        sys.exit("the counting plugin miscounts check stretch %d: %s, expected %s" % (k + 1, got, known))

frame = {n: stretches("frame%d" % n) for n in (27, 64, 255)}
present = frame[27]["present"]
unavoidable = add(frame[27]["background"][0], present[0])
rows.append(("frame's unavoidable part: background copy + present ({:,}-byte copy)".format(SCREEN_BYTES),
             whole(frame[27]["background"][1] + present[1]), "", whole(unavoidable["insns"]), "",
             fps(unavoidable)))
explain("background copy + present", unavoidable)
for n, got in frame.items():
    mine, base = got["frame"], got["frame_floor"]
    with_present = add(mine[0], present[0])
    row("frame, %d-byte names (3 folders and 5 ROMs, first page)" % n, mine[1], base[1],
        mine[0]["insns"], base[0]["insns"], fps(with_present))
    explain("frame, %d-byte names, with the present" % n, with_present)
scan_counts = {}
for n in (100, 1000, 5000, 10000, 100000):
    got = stretches("scan%d" % n)
    scan_counts[n] = got["scan"]
    mine = got["scan"]
    row("scan, {:,} entries".format(n), mine[1], None, mine[0]["insns"], None,
        ms(mine[0]) + " (user space)")
    explain("scan, {:,} entries".format(n), mine[0])
mine = stretches("startup")["startup"]
row("start-up, main to the first frame (1,000 entries)", mine[1], None, mine[0]["insns"],
    None, ms(mine[0]) + " (user space, no present)")
explain("start-up, 1,000 entries", mine[0])

# The scan against its own floor (bench/job_floor.c), per entry. On the pair
# of folders of 27-byte names: the difference between 2,900 and 1,000
# entries, of the picker's count from main to its first frame and of the
# floor's whole run. At 1,000 to 100,000 entries: the picker's scan on its
# own, and the floor's whole run less its run in a folder of 8 entries.
def sub(a, b):
    return {k: a[k] - b[k] for k in a}

job = {}
pair = {}
for n in (1000, 2900):
    pair[n] = (stretches("startup-g%d" % n)["startup"], whole_run("job-g%d" % n))
picker_arm = (pair[2900][0][0]["insns"] - pair[1000][0][0]["insns"]) / 1900
picker_x86 = (pair[2900][0][1] - pair[1000][0][1]) / 1900
floor_arm = (pair[2900][1][0]["insns"] - pair[1000][1][0]["insns"]) / 1900
floor_x86 = (pair[2900][1][1] - pair[1000][1][1]) / 1900
empty = whole_run("job-f0")
floor_rows = [("27-byte names, (2,900 − 1,000 entries) / 1,900", "{:,.0f}".format(picker_x86),
               "{:,.0f}".format(floor_x86), "%.2f" % (picker_x86 / floor_x86),
               "{:,.0f}".format(picker_arm), "{:,.0f}".format(floor_arm), "%.2f" % (picker_arm / floor_arm),
               "floor %s 2,728" % ("≤" if floor_arm <= 2728 else "**above**"))]
job_ratios = {"x86": [], "ARM": []}
for n in (1000, 10000, 100000):
    mine = scan_counts[n]
    base = whole_run("job-f%d" % n)
    base_arm = base[0]["insns"] - empty[0]["insns"]
    base_x86 = base[1] - empty[1]
    floor_rows.append(("{:,} entries (the benchmarks' folder)".format(n), "{:,.0f}".format(mine[1] / n),
                       "{:,.0f}".format(base_x86 / n), "%.2f" % (mine[1] / base_x86),
                       "{:,.0f}".format(mine[0]["insns"] / n), "{:,.0f}".format(base_arm / n),
                       "%.2f" % (mine[0]["insns"] / base_arm), ms(mine[0]) + " (user space)"))
    job_ratios["x86"].append(mine[1] / base_x86)
    job_ratios["ARM"].append(mine[0]["insns"] / base_arm)


# Whose code the x86 difference is, line by line (callgrind_annotate's
# source annotation): the picker's scanner.cpp in the 100,000-entry scan,
# against job_floor.c in the floor's run there, less what the floor does
# itself that the picker leaves to the C library (reading the folder and
# sorting the names); and of each, the number writer.
def annotation(path):
    return subprocess.run(["callgrind_annotate", "--auto=yes", "--context=100000", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout


def summed(paths, suffix):
    lines = []
    for path in paths:
        lines += source_lines(annotation(path), suffix)
    return lines


def dumps_of(name):
    folder = os.path.join(work, "x86-%s-1" % name)
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if re.fullmatch(r"cg(\.\d+)?", f)]


scanner = source_lines(annotation(os.path.join(work, "x86-scan100000-1", "cg.2")), "src/browse/scanner.cpp")
floor_lines = summed(dumps_of("job-f100000"), "bench/job_floor.c")
floor_own = (sum(c for c, _ in floor_lines) - span(floor_lines, "static char **sorted(", "static void combined_line(")
             - span(floor_lines, "size_t size = kReadBytes;", "char **listing = sorted("))
picker_own = sum(c for c, _ in scanner)
picker_numbers = span(scanner, "void put(uint32_t value)", "void put_step(")
floor_numbers = span(floor_lines, "static void number(uint32_t value)", "static void line(")
n = 100000
floor_rows.append(("own code, x86, 100,000 entries: scanner.cpp / job_floor.c less its reading and sort",
                   "{:,.0f}".format(picker_own / n), "{:,.0f}".format(floor_own / n),
                   "%.2f" % (picker_own / floor_own), "", "", "",
                   "callgrind's line counts; %+.0f an entry" % ((picker_own - floor_own) / n)))
floor_rows.append(("  of which the number writer: put(uint32_t) / number()", "{:,.0f}".format(picker_numbers / n),
                   "{:,.0f}".format(floor_numbers / n), "%.2f" % (picker_numbers / floor_numbers), "", "", "",
                   "its division loops; %+.0f an entry" % ((picker_numbers - floor_numbers) / n)))

# Start-up before main: the dynamic loader, with the libraries'
# initialisers it runs, until the program's first initialiser; then libc's
# start-up and the program's own initialisers until main.
# (Not to the driver's end: the soft-float sums on the clock it reads after
# the first frame cost what the time is.)
startup_marks = marked("entry-startup", ("mark",))
driver_marks = rows_of("startup", 1, "mark")
loader = startup_marks[0]
to_main = sub(driver_marks[0], loader)
main_to_frame = sub(driver_marks[1], driver_marks[0])
job_dynamic, job_static = marked("entry-job-f0"), marked("entry-job_static-f0")
start_rows = [
    ("before main: the dynamic loader and the libraries' initialisers", loader),
    ("before main: libc's start-up and the program's own initialisers", to_main),
    ("main to the first frame (1,000 entries)", main_to_frame),
    ("the job floor (C library only), dynamic: before its initialiser", job_dynamic[0]),
    ("the job floor, dynamic: the whole run (8 entries)", job_dynamic[-1]),
    ("the job floor, static: before its initialiser", job_static[0]),
    ("the job floor, static: the whole run (8 entries)", job_static[-1]),
]

thumb = max(v[0]["thumb"] for f in frame.values() for v in f.values())
sections = {}
sections["arm"] = ("Instructions per frame or per scan, counted; each figure counted twice, the same both times.\n"
                   "A frame's floor is the design's (bench/frame_floor.h); the scan's is the job's, below.\n\n"
                   + table(("figure", "x86 instructions", "x86 / floor", "ARM instructions", "ARM / floor",
                            "modelled on the ARM920T (200 MHz)"), rows))
sections["job-floor"] = ("The scan against its own floor (bench/job_floor.c: getdents64, a byte-order sort, the kinds\n"
                         "from the listing, the same trace formatted by hand and written with write); instructions per entry.\n\n"
                         + table(("folder", "x86 picker", "x86 floor", "x86 ratio", "ARM picker", "ARM floor",
                                  "ARM ratio", "note / modelled scan on the ARM920T"), floor_rows))
sections["arm-startup"] = ("Start-up on ARM before and after main (cartpick_bench_driver in the 1,000-entry folder; the\n"
                           "job floor in the folder of 8 entries), cut where the program's first initialiser runs.\n\n"
                           + table(("stretch", "ARM instructions", "modelled on the ARM920T (200 MHz)"),
                                   [(what, whole(c["insns"]), ms(c)) for what, c in start_rows]))
sections["arm-model"] = ("The model's parts, in cycles at the best end (the worst end for multiplies and in total);\n"
                         "memory: I-cache misses / D-cache load misses / buffered writes of store misses / write-backs,\n"
                         "each one 32-byte line's transfer of %d–%d cycles.\n\n" % FILL
                         + table(("stretch", "instructions", "taken branches", "load-use", "multiplies",
                                  "LDM/STM, shifts", "memory", "cycles"), model)
                         + "\nThumb instructions (not classed) in a frame: at most %d.\n" % thumb)

# Where a frame with the longest names goes: the floor's frame, the same
# calls as the picker's, taken apart at each library call.
got = frame[255]
def part(*names):
    arm = {k: sum(got["frame_parts/" + n][0][k] for n in names) for k in present[0]}
    return arm, sum(got["frame_parts/" + n][1] for n in names)
everything = add(got["frame"][0], present[0])
worst = cycles(everything, 1)
def share(c):
    return "%.0f%%" % (100 * cycles(c, 1) / worst)
breakdown = []
def piece(what, counts):
    arm, x86 = counts
    breakdown.append((what, whole(x86), whole(arm["insns"]), "%s–%s" % (m(cycles(arm, 0)), m(cycles(arm, 1))),
                      share(arm)))
rows_only = part("render", "text_blit", "icon", "free", "poll", "present")
text = part("render", "text_blit")
piece("background blit", part("background"))
piece("4 × TTF_RenderText_Blended, the visible part", part("render"))
piece("4 text blits (per-pixel alpha, 32-bit to 5-6-5)", part("text_blit"))
piece("4 icon blits (colour key, 8-bit to 5-6-5)", part("icon"))
piece("4 SDL_FreeSurface of the texts", part("free"))
piece("SDL_PollEvent, SDL_UpdateRect (the dummy driver's), the loop", part("poll", "present"))
piece("the floor's frame taken apart: the sum, its marks' calls included",
      part(*(k.split("/")[1] for k in got if k.startswith("frame_parts/"))))
piece("the floor's frame in one stretch", got["frame_floor"])
piece("the picker's frame", got["frame"])
piece("the present's copy (%s bytes)" % "{:,}".format(SCREEN_BYTES), present)
piece("the picker's frame with the present", (everything, got["frame"][1] + present[1]))
sections["arm-breakdown"] = ("Where a frame of 255-byte names goes: the frame's floor (the same calls as the picker's)\n"
                             "taken apart at each library call; per frame; the share is of the picker's frame with the\n"
                             "present, at the worst end.\n\n"
                             + table(("part", "x86 instructions", "ARM instructions", "modelled cycles",
                                      "share (worst)"), breakdown))

# What the target leaves the rows: the frame with its present at 90% of the
# frames/s of the unavoidable part alone, at the pessimistic end.
bound = cycles(unavoidable, 1)
budget = bound / 0.9
def rate(c):
    return MHZ * 1e6 / c
sections["arm-budget"] = ("What 90% of the unavoidable part's frames/s leaves the rows (everything but the background\n"
                          "blit and the present), at the worst end:\n\n"
                          + table(("", "cycles (worst)", "frames/s"), [
                              ("the unavoidable part alone: background blit + present", m(bound), "%.0f" % rate(bound)),
                              ("90% of its frames/s: a frame with its present at most", m(budget), "%.0f" % rate(budget)),
                              ("left for the rows", m(budget - bound), ""),
                              ("the rows as counted: the 4 renders and 4 text blits", m(cycles(text[0], 1)), ""),
                              ("the rows as counted: all of them", m(cycles(rows_only[0], 1)), ""),
                              ("the picker's frame with the present", m(worst),
                               "%.0f (%.0f%%)" % (rate(worst), 100 * bound / worst))]))


# The programs themselves, counted alike on the armel build and on the
# handheld's static ARMv4T one: marks at main (the first) and at each
# frame's start; the 22nd mark, the 21st frame's start, ends the run.
def program_marks(name):
    got = [rows_of(name, run, "mark") for run in (1, 2)]
    if got[0] != got[1]:
        sys.exit("%s: the second run counted otherwise than the first" % name)
    if len(got[0]) != 22:
        sys.exit("%s: %d marks where main and 21 frames make 22" % (name, len(got[0])))
    return got[0]


def per(c, n):
    return {k: v / n for k, v in c.items()}


programs = {}
for build in ("armel", "handheld"):
    f1000, g1000, g2900 = (program_marks("%s-%s" % (build, f)) for f in ("f1000", "g1000", "g2900"))
    figures = [("before main", f1000[0]),
               ("main to the end of the first frame (1,000 entries)", sub(f1000[2], f1000[0]))]
    for length in (27, 255):
        marks_h = program_marks("%s-h%d" % (build, length))
        # Frames 11 to 20, warm: from the 11th frame's start to the 21st's.
        figures.append(("a frame, %d-byte names (3 folders and 5 ROMs; warm, with the loop's test)" % length,
                        per(sub(marks_h[21], marks_h[11]), 10)))
    figures.append(("the scan per entry: 27-byte names, (2,900 − 1,000 entries) / 1,900",
                    per(sub(sub(g2900[2], g2900[0]), sub(g1000[2], g1000[0])), 1900)))
    programs[build] = figures
with open(os.path.join(work, "sizes.txt")) as f:
    sizes = {w[0]: [int(x) for x in w[1:]] for w in (line.split() for line in f)}
handheld_rows = []
def modelled(what, c):
    if "per entry" in what:
        return "%.0f–%.0f cycles" % (cycles(c, 0), cycles(c, 1))
    if what.startswith("a frame"):   # priced as the ARM table's frames: with the present's copy
        return fps(add(c, present[0]))
    if cycles(c, 1) < MHZ * 1e2:     # under 0.1 ms
        return "%.1f–%.1f µs" % (cycles(c, 0) / MHZ, cycles(c, 1) / MHZ)
    return ms(c)
for (what, armel), (_, hand) in zip(programs["armel"], programs["handheld"]):
    handheld_rows.append((what, whole(armel["insns"]), modelled(what, armel), whole(hand["insns"]),
                          modelled(what, hand), "%.3f" % (hand["insns"] / armel["insns"])))
handheld_rows.append(("the program's file, stripped (bytes)", "{:,}".format(sizes["armel"][0]),
                      "text {:,} / data {:,} / bss {:,}; beside it, its shared libraries".format(*sizes["armel"][1:]),
                      "{:,}".format(sizes["handheld"][0]),
                      "text {:,} / data {:,} / bss {:,}; static: nothing else".format(*sizes["handheld"][1:]), ""))
sections["handheld"] = ("The program itself (`cartpick`, not a bench driver), the armel build (Debian's dynamic\n"
                        "libraries, qemu `-cpu arm926`) and the handheld's static ARMv4T build (scripts/handheld.sh,\n"
                        "qemu `-cpu ti925t`), counted alike: marks where main and each frame begin; ARM instructions;\n"
                        "a frame's frames/s with the present's copy, as in the ARM table.\n\n"
                        + table(("figure", "armel", "armel, modelled", "handheld", "handheld, modelled",
                                 "handheld / armel"), handheld_rows))

# Where the handheld build's instructions go, from the profiles of the same
# runs: main to the end of the first frame (the stretches after the first
# and the second mark) and frames 11 to 20 (after the 12th to the 21st).
hand_program = arm_profile.Program(os.path.join(ROOT, "build-handheld", "cartpick", "cartpick"),
                                   os.path.join(ROOT, "build-handheld"))
hand_where = [arm_profile.where_they_go(hand_program, os.path.join(work, "arm-handheld-%s.prof" % f), first, last)
              for f, first, last in (("f1000", 1, 2), ("h27", 12, 21), ("h255", 12, 21))]
hand_stretches = (1, 10, 10)
C_LIBRARY_PARTS = (("memset", ("memset",)), ("memcpy", ("memcpy",)),
                   ("the sort: qsort (its merge sort) and alphasort64", ("qsort", "qsort's file", "alphasort64")),
                   ("strcoll (strcmp), which alphasort64 calls", ("strcoll",)))
where_rows = []
for library, _ in hand_where[0][1].most_common():
    where_rows.append([library] + [whole(by_library[library] / n)
                                   for (_, by_library), n in zip(hand_where, hand_stretches)])
for what, names in C_LIBRARY_PARTS:
    where_rows.append(["  of the C library: " + what]
                      + [whole(sum(by_function[name] for name in names) / n)
                         for (by_function, _), n in zip(hand_where, hand_stretches)])
where_rows.append(["in all"] + [whole(sum(by_library.values()) / n) for (_, by_library), n in zip(hand_where, hand_stretches)])
sections["handheld-where"] = ("Where the handheld build's instructions go, by library and, in its C library, by function\n"
                              "(the counting plugin's profile of the same runs, bench/arm_profile.py); ARM instructions.\n\n"
                              + table(("part", "main to the end of the first frame (1,000 entries)",
                                       "a frame, 27-byte names", "a frame, 255-byte names"), where_rows))

# The targets, each against the figure that decides it.
frames_arm = {n: frame[n]["frame"][0]["insns"] for n in frame}
fps_worst = {n: rate(cycles(add(frame[n]["frame"][0], present[0]), 1)) for n in frame}
def verdict(ok, why=""):
    """A target's verdict; one not met says why, where the reason is known."""
    return "met" if ok else "**not met**" + (": " + why if why else "")
WHY_FRAMES = ("the four renders and text blits alone cost several times what 90% leaves the rows (the budget "
              "table), and the design renders every shown name afresh each frame")
WHY_SCAN = ("the rest is scandir's: its sort through alphasort's strcoll, a call per comparison, and its copy of "
            "every entry, where the floor reads into one buffer and sorts with strcmp (the job floor's section)")
targets = [
    ("every frame at most 0.75 M ARM instructions (the armel build)",
     ", ".join("{:,.0f} ({}-byte names)".format(frames_arm[n], n) for n in frames_arm),
     verdict(max(frames_arm.values()) <= 0.75e6)),
    ("255-byte names at least 90%% of the unavoidable part's frames/s (%.0f of %.0f)" % (0.9 * rate(bound), rate(bound)),
     "%.0f frames/s, %.0f%%" % (fps_worst[255], 100 * fps_worst[255] / rate(bound)),
     verdict(fps_worst[255] >= 0.9 * rate(bound), WHY_FRAMES)),
    ("never below 60 frames/s", "%.0f at the least" % min(fps_worst.values()), verdict(min(fps_worst.values()) >= 60)),
]
hand_frames = [(what, c) for what, c in programs["handheld"] if what.startswith("a frame")]
targets.append(("the same two on the handheld's own build (27- and 255-byte names)",
                ", ".join("{:,.0f}".format(c["insns"]) for _, c in hand_frames)
                + "; %.0f frames/s at the least" % min(rate(cycles(add(c, present[0]), 1)) for _, c in hand_frames),
                "0.75 M: " + verdict(max(c["insns"] for _, c in hand_frames) <= 0.75e6) + "; 60 frames/s: "
                + verdict(min(rate(cycles(add(c, present[0]), 1)) for _, c in hand_frames) >= 60)))
hand_start = dict(programs["handheld"])["main to the end of the first frame (1,000 entries)"]["insns"]
armel_start = dict(programs["armel"])["main to the end of the first frame (1,000 entries)"]["insns"]
targets.append(("the handheld's own build from main to the end of the first frame (1,000 entries) at most the armel build's",
                "{:,.0f} against {:,.0f}".format(hand_start, armel_start), verdict(hand_start <= armel_start)))
for machine in ("ARM", "x86"):
    low, high = min(job_ratios[machine]), max(job_ratios[machine])
    targets.append(("%s scan at most 1.5 times the job's own floor, per entry, at 1,000 to 100,000 entries" % machine,
                    "%.2f to %.2f" % (low, high), verdict(high <= 1.5, WHY_SCAN)))
sections["arm-targets"] = table(("target", "measured (worst end of the model)", ""), targets)

report(sections, sys.argv)
