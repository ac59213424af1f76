"""Where the handheld build's instructions go: the counting plugin's
profile (profile=FILE: the instructions each block ran, by the marks made
before it) told apart by function and by library. Functions come from the
unstripped program's symbols; libraries from the static archives and the
objects it was linked from (build-handheld/sysroot/lib, the program's own
objects in its build folder). A name that several of them define (a static
function of the same name in two libraries) goes with the library of the
nearest function before it that only one defines, as a linker lays each
object's code out in one piece.

Usage: python3 -B bench/arm_profile.py PROFILE FIRST LAST [PROGRAM [HANDHELD]]
(the stretches FIRST to LAST, marks made, over how many; prints the
functions and libraries with the most instructions)."""

import bisect
import collections
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir)
NM = "arm-none-eabi-nm"
TEXT = set("TtWw")
# The program's own code, and the names its parts are shown by.
OWN = "cartpick"
SHOWN = {"libc": "dietlibc (C library)", "libm": "dietlibc (C library)", "libmusl-m": "musl's functions",
         "libSDL": "SDL", "libSDL_image": "SDL_image", "libSDL_ttf": "SDL_ttf", "libfreetype": "FreeType",
         "libpng": "libpng", "libz": "zlib", "libsupc++": "libsupc++ (C++ run time)",
         "libcartpick-runtime": "libsupc++ (C++ run time)", "libgcc": "libgcc", OWN: "cartpick itself"}


def text_symbols(path):
    """(address, size or None, name) of every function nm finds in path,
    by address."""
    out = subprocess.run([NM, "-n", "-S", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        words = line.split()
        if len(words) == 4 and words[2] in TEXT and not words[3].startswith("$"):
            found.append((int(words[0], 16), int(words[1], 16), words[3]))
        elif len(words) == 3 and words[1] in TEXT and not words[2].startswith("$"):
            found.append((int(words[0], 16), None, words[2]))
    return found


def defined_names(path):
    out = subprocess.run([NM, "--defined-only", path], capture_output=True, text=True).stdout
    return {w[2] for w in (line.split() for line in out.splitlines()) if len(w) == 3 and w[1] in TEXT}


def libraries(handheld, program_build):
    """Each function name -> the set of libraries that define it."""
    where = collections.defaultdict(set)
    for archive in glob.glob(os.path.join(handheld, "sysroot", "lib", "*.a")):
        library = os.path.basename(archive)[:-2]
        for name in defined_names(archive):
            where[name].add(library)
    libgcc = subprocess.run(["arm-none-eabi-gcc", "-march=armv4t", "-marm", "-mfloat-abi=soft",
                             "-print-libgcc-file-name"], check=True, capture_output=True, text=True).stdout.strip()
    for name in defined_names(libgcc):
        where[name].add("libgcc")
    for obj in glob.glob(os.path.join(program_build, "CMakeFiles", "cartpick*.dir", "**", "*.o"), recursive=True):
        for name in defined_names(obj):
            where[name] = {OWN}
    return where


class Program:
    """The program's functions by address, each with its library. Code past
    a function's end that no symbol names (a C library file's static
    functions, whose names its build strips) goes with the function after
    it, from the same file, as "NAME's file"."""

    def __init__(self, program, handheld, program_build=None):
        self.functions = text_symbols(program)
        self.starts = [a for a, _, _ in self.functions]
        where = libraries(handheld, program_build or os.path.dirname(program))
        self.library = {}
        last = "?"
        for _, _, name in self.functions:
            got = where.get(name, set())
            if len(got) == 1:
                last = next(iter(got))
                self.library[name] = last
            else:
                self.library[name] = last if not got or last in got else sorted(got)[0]

    def function_at(self, address):
        k = bisect.bisect_right(self.starts, address) - 1
        if k < 0:
            return "?"
        start, size, name = self.functions[k]
        if size is not None and address >= start + size and k + 1 < len(self.functions):
            following = self.functions[k + 1][2]
            self.library.setdefault(following + "'s file", self.library.get(following, "?"))
            return following + "'s file"
        return name


def profile(path, first, last):
    """Instructions by block start over the stretches first to last (the
    marks made before them)."""
    got = collections.Counter()
    with open(path) as f:
        for line in f:
            start, marks, insns = line.split()
            if first <= int(marks) <= last:
                got[int(start, 16)] += int(insns)
    return got


def where_they_go(program, path, first, last):
    """(by function, by library): instructions over the stretches."""
    by_function, by_library = collections.Counter(), collections.Counter()
    for start, insns in profile(path, first, last).items():
        name = program.function_at(start)
        by_function[name] += insns
        by_library[SHOWN.get(program.library.get(name, "?"), program.library.get(name, "?"))] += insns
    return by_function, by_library


def main():
    path, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    binary = sys.argv[4] if len(sys.argv) > 4 else os.path.join(ROOT, "build-handheld", "cartpick", "cartpick")
    handheld = sys.argv[5] if len(sys.argv) > 5 else os.path.join(ROOT, "build-handheld")
    by_function, by_library = where_they_go(Program(binary, handheld), path, first, last)
    total = sum(by_library.values())
    print(f"{total:,} instructions")
    for name, insns in by_library.most_common():
        print(f"  {insns:>12,}  {name}")
    for name, insns in by_function.most_common(25):
        print(f"  {insns:>12,}  {name}")


if __name__ == "__main__":
    main()
