"""Lists every test that was skipped in a run of scripts/test.sh, with its
reason, from the JUnit files ctest wrote (ctest --output-junit, with each
test's whole output kept).

Usage: python3 scripts/skipped.py DIR
  DIR holds one folder per step that ran tests, each with a file "name"
  (the step's header) and the step's JUnit files.

Three kinds of skip are found: a GoogleTest case that called GTEST_SKIP
(ctest reports it as not run; its output holds the reason), a Python
unittest case that called skipTest (inside a ctest test that passed; the
verbose runner prints the reason), and a ctest test that did not run at all
(a skip return code, a fixture that failed, DISABLED).
The same test skipped for the same reason in several steps is listed once,
with those steps."""

import os
import re
import sys
import xml.etree.ElementTree as ET

GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(")
GTEST_WHERE = re.compile(r"^\S+:\d+: Skipped$")
# unittest -v: "name (module.Class.name) ... skipped 'why'", with the first
# line of the docstring, when there is one, on a line of its own before "...".
UNITTEST_SKIPPED = re.compile(r"^(\w+) \(([\w.]+)\)\n(?:[^\n]*? )?\.\.\. skipped (.*)$|"
                              r"^(\w+) \(([\w.]+)\) \.\.\. skipped (.*)$", re.M)


def gtest_skips(output):
    """(test, reason) for each GTEST_SKIP in one test's output."""
    found, current, lines = [], None, []
    for line in output.splitlines():
        run = GTEST_RUN.match(line)
        if run:
            current, lines = run.group(1), []
            continue
        skipped = GTEST_SKIPPED.match(line)
        if skipped:
            reason = " ".join(l.strip() for l in lines if l.strip() and not GTEST_WHERE.match(l))
            found.append((skipped.group(1), reason or "(no reason given)"))
            current = None
        elif current and line.startswith("Google Test trace:"):
            current = None             # the SCOPED_TRACE lines after the reason
        elif current:
            lines.append(line)
    return found


def unittest_skips(output):
    found = []
    for m in UNITTEST_SKIPPED.finditer(output):
        name, where, reason = (m.group(1), m.group(2), m.group(3)) if m.group(1) else m.group(4, 5, 6)
        found.append((where, reason.strip().strip("'\"")))
    return found


def step_skips(folder):
    """(test, reason) skipped in one step, in the order found."""
    found = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".xml"):
            continue
        for case in ET.parse(os.path.join(folder, name)).getroot().iter("testcase"):
            output = case.findtext("system-out") or ""
            inner = gtest_skips(output) + unittest_skips(output)
            found += inner
            skipped = case.find("skipped")
            if inner:
                continue
            if case.get("status") == "disabled":
                found.append((case.get("name"), "disabled in the build"))
            elif skipped is not None or case.get("status") == "notrun":
                said = [line.strip() for line in output.splitlines() if line.strip()]
                why = [said[-1]] if said else []
                if skipped is not None and skipped.get("message"):
                    why.append(f"({skipped.get('message')})")
                found.append((case.get("name"), " ".join(why) or "ctest did not run it"))
    return found


def main(top):
    steps = sorted((d for d in os.listdir(top) if os.path.isdir(os.path.join(top, d))),
                   key=lambda d: int(d.split("-")[-1]))
    where = {}                      # (test, reason) -> [step names]
    for d in steps:
        with open(os.path.join(top, d, "name")) as f:
            step = f.read().strip()
        for skip in step_skips(os.path.join(top, d)):
            if step not in where.setdefault(skip, []):
                where[skip].append(step)
    # No count here: the run's last line counts steps, and a number just
    # above it was read as theirs.
    print("== skipped tests, each with its reason:" if where else "== skipped tests: none")
    for (test, reason), in_steps in where.items():
        print(f"  {test}: {reason} (in {', '.join(in_steps)})")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
