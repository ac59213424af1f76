#!/usr/bin/env python3
"""Reads what scripts/bench.sh leaves in its work folder (the benchmarks'
JSON, callgrind's files, the drivers' folders), times the driver's start-up
and memory itself, and prints this machine's two tables: times (which move
from run to run) and instruction counts (which do not).

Usage: bench/report.py WORK_FOLDER BENCH_BIN_FOLDER [--write DOCUMENT]
"""
import json, os, re, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables import annotated, by_function, callgrind_total, report, table  # noqa: E402

work, bin_dir = sys.argv[1], sys.argv[2]
picker = os.path.join(bin_dir, "cartpick_bench_driver")
# The handheld's figures come from one model, counted on the ARM build;
# here a row that would want one names its row there.
ARM_TABLE = "ARM table: "


def load(name):
    """Medians over the repetitions of each benchmark's figures, and the
    spread (cv) of its ratios. With one repetition Google Benchmark writes
    no aggregates, only the run itself: that run is its own median, and
    there is no spread."""
    with open(os.path.join(work, name)) as f:
        results = json.load(f)
    found = {}
    for b in results["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("benchmark failed: %s: %s" % (b["name"], b.get("error_message")))
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(b["time_unit"], 1)
        name = b["run_name"].replace("/manual_time", "")
        lone = b.get("run_type") == "iteration" and b.get("repetitions") == 1
        if lone or b.get("aggregate_name") == "median":
            found[name] = dict(b, cpu_ns=b["cpu_time"] * scale)
        elif b.get("aggregate_name") == "cv":
            found[name + " cv"] = b
    return found


def us(ns):
    return "%.1f us" % (ns / 1e3)


times = []


def row(what, mine, base="", ratio=None, goal=None, note=""):
    verdict = "" if goal is None else "<= %.1f %s" % (goal, "met" if ratio <= goal else "MISSED")
    times.append((what, mine, base, "" if ratio is None else "%.3f" % ratio, verdict, note))


def paired(results, name, label, goal=None, per=None):
    """A row for picker and floor run in alternation: the medians of their
    CPU times and the median of the pairs' CPU-time ratios; the wall-time
    ratio and the ratio's spread over the repetitions as notes."""
    b, spread = results[name], results.get(name + " cv")
    note = "wall %.3f; ratio cv %s" % (
        b["wall_ratio"], "%.2f%%" % (100 * spread["cpu_ratio"]) if spread else "n/a, 1 repetition")
    if per:
        note = "%.0f / %.0f ns per entry; " % (b["mine_cpu_ns"] / per, b["base_cpu_ns"] / per) + note
    row(label, us(b["mine_cpu_ns"]), us(b["base_cpu_ns"]), b["cpu_ratio"], goal, note)
    return b["mine_cpu_ns"], b["base_cpu_ns"]


# 1. Scan against the job's own floor, in the thread's CPU time
scan = load("scan.json")
cost = {}
for n in (100, 1000, 5000):
    cost[n] = paired(scan, "BM_ScanPaired/%d" % n, "scan, {:,} entries (floor: the job's)".format(n), None, n)
growth = [cost[5000][i] / 5000 / (cost[100][i] / 100) for i in (0, 1)]
row("scan, time per entry at 5,000 / at 100", "%.2f" % growth[0], "%.2f" % growth[1], growth[0] / growth[1],
    None, "flat would be 1.00 in both columns")
for part, what in (("ScandirOnly", "scandir + alphasort"), ("StatOnly", "fstatat of the folder and of the entries the listing gives no kind"),
                   ("TraceOnly", "writing the trace")):
    a = scan["BM_%s/100" % part]["cpu_ns"] / 100
    b = scan["BM_%s/5000" % part]["cpu_ns"] / 5000
    row("  the scan's part: " + what, "%.0f -> %.0f ns/entry" % (a, b), "", None, None,
        "100 -> 5,000 entries: x%.2f" % (b / a))

# 2. Frame against the design's floor
frame = load("frame.json")
whole_frame = paired(frame, "BM_FramePaired", "frame (12-entry folder, first page)", 1.1)[0]
for n in (27, 64, 255):
    paired(frame, "BM_FrameNamesPaired/%d" % n, "frame, %d-byte names" % n, 1.1)
blit = frame["BM_BackgroundBlitPaired"]
row("  of which the background blit", us(blit["mine_cpu_ns"]), us(blit["base_cpu_ns"]), blit["cpu_ratio"],
    None, "not a floor: the %d-bit PNG as stored vs the same picture paletted; %.0f%% of the frame's time"
    % (blit["source_bits"], 100 * blit["mine_cpu_ns"] / whole_frame))


# 3. Start-up, 1,000 entries: wall time
def run(folder):
    with open(os.path.join(work, "trace-run.txt"), "w") as out:
        start = time.perf_counter()
        done = subprocess.run([picker, "1"], cwd=os.path.join(work, folder), stdout=out,
                              stderr=subprocess.PIPE, text=True, check=True)
        wall = time.perf_counter() - start
    return wall * 1e3, float(re.search(r"first frame after ([\d.]+) ms", done.stderr).group(1))


runs = [run("f1000") for _ in range(21)]
row("start-up, main to the first frame (1,000 entries)", "%.2f ms" % statistics.median(r[1] for r in runs),
    note="in-process clock; median of 21 runs; " + ARM_TABLE + "\"start-up, main to the first frame\"")
row("start-up, the process (1,000 entries)", "%.2f ms" % statistics.median(r[0] for r in runs),
    note="exec to exit after 1 frame; median of 21 runs")
for folder, entries in (("f10000", 10000), ("f100000", 100000)):
    got = statistics.median(run(folder)[1] for _ in range(5))
    row("start-up, main to the first frame ({:,} entries)".format(entries), "%.2f ms" % got,
        note="median of 5 runs")


# 4. Peak resident memory
def peak_kib(folder):
    values = []
    for _ in range(3):
        with open(os.path.join(work, "trace-run.txt"), "w") as out:
            done = subprocess.run(["/usr/bin/time", "-v", picker, "1"], cwd=os.path.join(work, folder),
                                  stdout=out, stderr=subprocess.PIPE, text=True, check=True)
        values.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1)))
    return statistics.median(values)


big, empty = peak_kib("f5000"), peak_kib("f0")
row("peak RSS, 5,000 entries vs the driver's files alone", "%d KiB" % big, "%d KiB" % empty, big / empty, None,
    "+%d KiB for the listing; median of 3 runs" % (big - empty))


# 5. Anonymous memory per entry: RssAnon (heap, stacks, data) after the
# first frame, less the same in the folder of the driver's own files.
def anonymous_kib(folder):
    values = []
    for _ in range(3):
        with open(os.path.join(work, "trace-run.txt"), "w") as out:
            done = subprocess.run([picker, "1"], cwd=os.path.join(work, folder), stdout=out,
                                  stderr=subprocess.PIPE, text=True, check=True)
        values.append(int(re.search(r"RssAnon:\s+(\d+) kB", done.stderr).group(1)))
    return statistics.median(values)


own_files = set(os.listdir(os.path.join(work, "f0")))
base_entries = len(own_files) + 2
base_kib = anonymous_kib("f0")
row("RssAnon, %d entries (the driver's files)" % base_entries, "%d KiB" % base_kib, note="after the first frame")


def name_bytes(folder):
    lengths = [len(os.fsencode(n)) for n in os.listdir(os.path.join(work, folder)) if n not in own_files]
    low, high = min(lengths), max(lengths)
    return ("%d-byte names" % low) if low == high else ("%d-%d-byte names" % (low, high))


for folder in ("f100000", "n15", "n30", "n255"):
    kib = anonymous_kib(folder)
    per = (kib - base_kib) * 1024 / 100000
    # The target holds for names of 15 to 30 bytes, the driver's files aside.
    goal = "<= 90 %s" % ("met" if per <= 90 else "MISSED") if folder in ("n15", "n30") else ""
    times.append(("RssAnon, 100,000 entries, " + name_bytes(folder), "%d KiB" % kib, "", "", goal,
                  "%.0f bytes an entry over the %d-entry folder, the tables included" % (per, base_entries)))

# Instruction counts (callgrind, user space only): the same on every run.
# Each driver run is cut at its marks: part 1 before main's first, part 2
# from there to the end of the first frame, part 3 the rest. The rest is
# left out where it would count the time and memory the driver prints,
# whose digits differ from run to run.
def part(name, k):
    return os.path.join(work, "%s.cg%s" % (name, ".%d" % k if k < 3 else ""))


def inclusive(name, k):
    return by_function(annotated(part(name, k) + ".annotate"))


counts = []
scan_ir = {}
for n in (100, 1000, 5000):
    mine = inclusive("picker-f%d" % n, 2)["get_file_list()"]
    scan_ir[n] = mine
    counts.append(("scan, {:,} entries".format(n), "{:,}".format(mine), "{:,.0f}".format(mine / n), ""))
counts.append(("scan, instructions per entry at 5,000 / at 100", "", "%.2f" % (scan_ir[5000] / 5000 / (scan_ir[100] / 100)),
               "stat and write are system calls; against the job floor: \"The scan against the job's own floor\""))


def frames_cost(name):
    return sum(inclusive(name, k).get("frame()", 0) for k in (2, 3))


per_frame = (frames_cost("picker-x110") - frames_cost("picker-x10")) / 100
counts.append(("frame (1,000-entry folder, first page)", "{:,.0f}".format(per_frame), "",
               "frame()'s cost in 110 frames less in 10, / 100; against the frame's floor: ARM table, x86 column"))
costs = inclusive("picker-f1000", 2)
before_main = callgrind_total(part("picker-f1000", 1))
stretch = callgrind_total(part("picker-f1000", 2))
whole = before_main + stretch
counts.append(("start-up, main to the end of the first frame (1,000 entries)", "{:,}".format(stretch), "",
               "from the driver's mark after it reads the clock"))
counts.append(("start-up, the process to the end of the first frame", "{:,}".format(whole), "", ""))
libraries = sum("=>" in l for l in subprocess.run(["ldd", picker], capture_output=True,
                                                  text=True, check=True).stdout.splitlines())
steps = [("dynamic loader: %d libraries" % libraries, inclusive("picker-f1000", 1).get("_dl_start", 0)),
         ("load_images: 5 PNG decodes", costs.get("load_images()", 0)),
         ("SDL_Init", costs.get("SDL_Init", 0)),
         ("InitTTF: TTF_Init + TTF_OpenFont", costs.get("InitTTF()", 0)),
         ("SDL_JoystickOpen", costs.get("SDL_JoystickOpen", 0)),
         ("SDL_SetVideoMode", costs.get("SDL_SetVideoMode", 0)),
         ("get_file_list: 1,002 entries", costs.get("get_file_list()", 0)),
         ("first frame()", costs.get("frame()", 0))]
steps.append(("the rest: libc's start, the initialisers, the streams and signals", whole - sum(c for _, c in steps)))
for name, c in sorted(steps, key=lambda s: -s[1]):
    counts.append(("  " + name, "{:,}".format(c), "", "%.1f%% of it" % (100 * c / whole)))

report({
    "x86-times": "Medians of the thread's CPU time; a ratio is picker / floor, the median of the ratios\n"
                 "of runs made back to back in pairs (the wall-time ratio in the note).\n\n"
                 + table(("figure", "picker", "floor", "ratio", "goal", "note"), times),
    "x86-counts": "Instructions, counted by callgrind in user space; the same on every run.\n\n"
                  + table(("figure", "instructions", "per entry", "note"), counts),
}, sys.argv)
