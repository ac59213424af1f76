#!/usr/bin/env python3
"""Reads what scripts/bench.sh leaves in its work folder (the benchmarks'
JSON, callgrind's files, the drivers' folders), times the start-up and peak
memory of both drivers itself, and prints the table of figures and ratios.

Usage: bench/report.py WORK_FOLDER BENCH_BIN_FOLDER
"""
import json, os, re, statistics, subprocess, sys, time

work, bin_dir = sys.argv[1], sys.argv[2]
picker = os.path.join(bin_dir, "cartpick_bench_driver")
floor = os.path.join(bin_dir, "cartpick_bench_floor_driver")
rows = []
# The handheld's figures come from one model, counted on the ARM build
# (scripts/bench-arm.sh); here the rows that would want one name its row.
ARM_TABLE = "ARM table (scripts/bench-arm.sh): "

def row(what, mine, base="", ratio=None, goal=None, note="", verdict=""):
    if goal is not None:
        verdict = "<= %.1f %s" % (goal, "met" if ratio <= goal else "MISSED")
    rows.append((what, mine, base, "" if ratio is None else "%.3f" % ratio, verdict, note))

def load(name):
    """Medians over the repetitions of each benchmark's figures, and the
    spread (cv) of its ratios. With one repetition Google Benchmark writes
    no aggregates, only the run itself: that run is its own median, and
    there is no spread."""
    with open(os.path.join(work, name)) as f:
        report = json.load(f)
    found = {}
    for b in report["benchmarks"]:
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

def paired(results, name, label, goal, per=None):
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

def total_instructions(name):
    with open(os.path.join(work, name + ".cg")) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit("no totals in " + name)

def inclusive(name):
    costs = {}
    pattern = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$")
    with open(os.path.join(work, name + ".annotate")) as f:
        for line in f:
            m = pattern.match(line)
            if not m or m.group(2).startswith("PROGRAM TOTALS"):
                continue
            where = m.group(2).rsplit(" [", 1)[0]
            function = (where.split(":", 1)[1] if ":" in where else where).split("'")[0]
            costs[function] = max(costs.get(function, 0), int(m.group(1).replace(",", "")))
    return costs

# 1. Scan: wall and CPU time, then user-space instructions
scan = load("scan.json")
cost = {}
for n in (100, 1000, 5000):
    cost[n] = paired(scan, "BM_ScanPaired/%d" % n, "scan, %d entries" % n, 1.2, n)
growth = [cost[5000][i] / 5000 / (cost[100][i] / 100) for i in (0, 1)]
flat = "flat: met" if growth[0] <= 1.1 else (
    "flat: MISSED, as the floor" if growth[1] >= growth[0] / 1.05 else "flat: MISSED")
row("scan, ns per entry 5,000 / 100", "%.2f" % growth[0], "%.2f" % growth[1], growth[0] / growth[1],
    None, "flat would be 1.00 in both columns", flat)
for part in ("ScandirOnly", "StatOnly", "TraceOnly"):
    a = scan["BM_%s/100" % part]["cpu_ns"] / 100
    b = scan["BM_%s/5000" % part]["cpu_ns"] / 5000
    row("  floor's part: " + part, "%.0f -> %.0f ns/entry" % (a, b), "", None, None,
        "100 -> 5,000 entries: x%.2f" % (b / a))
ir_scan = {}
for n in (100, 1000, 5000):
    mine = inclusive("picker-f%d" % n)["get_file_list()"]
    base = inclusive("floor-f%d" % n)["floor_scan(char const*, FloorListing&)"]
    ir_scan[n] = mine
    row("scan, %d entries, instructions" % n, "%d" % mine, "%d" % base, mine / base, None,
        "%.0f / %.0f per entry (user space only)" % (mine / n, base / n))
row("scan, instructions per entry 5,000 / 100", "%.2f" % (ir_scan[5000] / 5000 / (ir_scan[100] / 100)),
    "", None, None, "user-space work per entry; stat and write are system calls")

row("  on the handheld", "", "", None, None, ARM_TABLE + "\"scan, 1,000 entries\"")

# 2. Frame
frame = load("frame.json")
paired(frame, "BM_FramePaired", "frame", 1.1)
blit = frame["BM_BackgroundBlitPaired"]
row("  of which background blit", us(blit["mine_cpu_ns"]), us(blit["base_cpu_ns"]), blit["cpu_ratio"],
    None, "not a floor: %d-bit PNG as stored vs the same picture paletted; %.0f%% of a frame" % (
        blit["source_bits"], 100 * blit["mine_cpu_ns"] / frame["BM_FramePaired"]["mine_cpu_ns"]))
ir_frame = (total_instructions("picker-x110") - total_instructions("picker-x10")) / 100
ir_floor = (total_instructions("floor-x110") - total_instructions("floor-x10")) / 100
row("frame, instructions", "%.0f" % ir_frame, "%.0f" % ir_floor, ir_frame / ir_floor, 1.1,
    "callgrind: (110 frames - 10 frames) / 100")
row("  on the handheld", "", "", None, None, ARM_TABLE + "\"frame, 27-byte names\"")

# 3. Start-up, 1,000 entries: instructions and wall time
mine, base = inclusive("picker-f1000"), inclusive("floor-f1000")
whole, whole_floor = total_instructions("picker-f1000"), total_instructions("floor-f1000")
row("start-up + 1 frame, instructions, main", "%d" % mine["main"], "%d" % base["main"],
    mine["main"] / base["main"], None, "1,000 entries")
row("start-up + 1 frame, instructions, process", "%d" % whole, "%d" % whole_floor, whole / whole_floor,
    None, "loader work differs with the link order")
row("  on the handheld", "", "", None, None, ARM_TABLE + "\"start-up, main to the first frame\"")
libraries = sum("=>" in l for l in subprocess.run(["ldd", picker], capture_output=True,
                                                  text=True, check=True).stdout.splitlines())
steps = [("dynamic loader: %d libraries" % libraries, mine.get("_dl_start", 0)),
         ("load_images: 5 PNG decodes", mine.get("load_images()", 0)),
         ("SDL_Init", mine.get("SDL_Init", 0)),
         ("InitTTF: TTF_Init + TTF_OpenFont", mine.get("InitTTF()", 0)),
         ("SDL_JoystickOpen", mine.get("SDL_JoystickOpen", 0)),
         ("SDL_SetVideoMode", mine.get("SDL_SetVideoMode", 0)),
         ("get_file_list: 1,002 entries", mine.get("get_file_list()", 0)),
         ("first frame()", mine.get("frame()", 0))]
steps.append(("the rest: libc start, exit handlers", whole - sum(c for _, c in steps)))
for name, c in sorted(steps, key=lambda s: -s[1]):
    row("  " + name, "%d" % c, "", None, None, "%.1f%% of the process" % (100 * c / whole))

def run(driver, folder):
    with open(os.path.join(work, "trace-run.txt"), "w") as out:
        start = time.perf_counter()
        done = subprocess.run([driver, "1"], cwd=os.path.join(work, folder), stdout=out,
                              stderr=subprocess.PIPE, text=True, check=True)
        wall = time.perf_counter() - start
    return wall * 1e3, float(re.search(r"first frame after ([\d.]+) ms", done.stderr).group(1))

pairs = []
for turn in range(41):
    order = (picker, floor) if turn % 2 == 0 else (floor, picker)
    got = {driver: run(driver, "f1000") for driver in order}
    pairs.append((got[picker], got[floor]))
for i, label, note in ((1, "start-up, main to 1st frame", "in-process clock; 41 pairs"),
                       (0, "start-up, process wall", "exec to exit after 1 frame; 41 pairs")):
    m = statistics.median(p[0][i] for p in pairs)
    b = statistics.median(p[1][i] for p in pairs)
    ratio = statistics.median(p[0][i] / p[1][i] for p in pairs)
    row(label, "%.2f ms" % m, "%.2f ms" % b, ratio, None, note)

# 4. Peak resident memory
def peak_kib(driver, folder):
    values = []
    for _ in range(3):
        with open(os.path.join(work, "trace-run.txt"), "w") as out:
            done = subprocess.run(["/usr/bin/time", "-v", driver, "1"], cwd=os.path.join(work, folder),
                                  stdout=out, stderr=subprocess.PIPE, text=True, check=True)
        values.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1)))
    return statistics.median(values)

big, empty, big_floor = peak_kib(picker, "f5000"), peak_kib(picker, "f0"), peak_kib(floor, "f5000")
row("peak RSS, 5,000 entries vs empty folder", "%d KiB" % big, "%d KiB" % empty, big / empty, None,
    "the same driver; +%d KiB for the listing" % (big - empty))
row("peak RSS, 5,000 entries vs floor", "%d KiB" % big, "%d KiB" % big_floor, big / big_floor, None,
    "the floor driver in the same folder")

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

base_entries = len(os.listdir(os.path.join(work, "f0"))) + 2
base_kib = anonymous_kib("f0")
row("RssAnon, %d entries (the driver's files)" % base_entries, "%d KiB" % base_kib, "", None, None,
    "after the first frame")
own_files = set(os.listdir(os.path.join(work, "f0")))
def name_bytes(folder):
    lengths = [len(os.fsencode(n)) for n in os.listdir(os.path.join(work, folder)) if n not in own_files]
    low, high = min(lengths), max(lengths)
    return ("%d-byte names" % low) if low == high else ("%d-%d-byte names" % (low, high))

for folder, entries in (("f100000", 100000), ("n15", 100000), ("n30", 100000), ("n255", 100000)):
    kib = anonymous_kib(folder)
    per = (kib - base_kib) * 1024 / entries
    names = name_bytes(folder)
    # The target holds for names of 15 to 30 bytes, the driver's files aside.
    goal = "<= 90 %s" % ("met" if per <= 90 else "MISSED") if folder in ("n15", "n30") else ""
    rows.append(("RssAnon, {:,} entries, {}".format(entries, names), "%d KiB" % kib, "", "", goal,
                 "%.0f bytes an entry over the %d-entry folder, the tables included" % (per, base_entries)))

print("Times are medians of the thread's CPU time; a ratio is picker / floor, the median")
print("of the ratios of runs made back to back in pairs (wall-time ratio in the note).")
print()
headers = ("figure", "picker", "floor", "ratio", "goal", "note")
widths = [max(len(r[i]) for r in rows + [headers]) for i in range(len(headers))]
def line(r):
    return "| " + " | ".join(r[i].ljust(widths[i]) for i in range(len(r))) + " |"
print(line(headers))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
