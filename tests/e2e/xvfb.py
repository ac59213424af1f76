"""The X server: an Xvfb of its own for each picker in a window, on a
display number no other run on the machine holds (CARTPICK_E2E_DISPLAYS
gives the range)."""

import os
import subprocess
import time

from common import STEP_TIMEOUT


DISPLAYS = "100-499"     # X display numbers to choose from, unless CARTPICK_E2E_DISPLAYS says


def display_numbers():
    """The display numbers this process may take (CARTPICK_E2E_DISPLAYS,
    FIRST-LAST), starting at one that depends on our pid, so that runs
    side by side rarely try the same one first."""
    given = os.environ.get("CARTPICK_E2E_DISPLAYS") or DISPLAYS
    try:
        first, last = (int(n) for n in given.split("-"))
    except ValueError:
        raise RuntimeError(f"CARTPICK_E2E_DISPLAYS is FIRST-LAST, not {given!r}") from None
    if not 0 <= first <= last:
        raise RuntimeError(f"CARTPICK_E2E_DISPLAYS: an empty range {given!r}")
    start = first + os.getpid() % (last - first + 1)
    return list(range(start, last + 1)) + list(range(first, start))


def displays_in_use():
    """Display numbers whose X socket is bound on this machine, also by a
    server we cannot see in /tmp: Linux's abstract sockets
    (@/tmp/.X11-unix/X<n>, which clients try first) are shared with every
    chroot and private /tmp on the same network namespace."""
    prefix = "/tmp/.X11-unix/X"
    taken = set()
    try:
        with open("/proc/net/unix") as f:
            rows = [line.split() for line in f.read().splitlines()[1:]]
    except OSError:
        rows = []
    for row in rows:
        name = row[7].lstrip("@") if len(row) > 7 else ""
        if name.startswith(prefix) and name[len(prefix):].isdigit():
            taken.add(int(name[len(prefix):]))
    return taken


class Xvfb:
    """An Xvfb of our own on the first free display number of our range
    (display_numbers()). A number is skipped when its socket or lock file
    exists or its socket is bound elsewhere (displays_in_use()); when two
    runs still pick the same one, Xvfb refuses it and we try the next."""

    def __init__(self, workdir):
        self.process = None
        self.display = None
        self.log = os.path.join(workdir, "xvfb.log")

    def start(self):
        bound = displays_in_use()
        for n in display_numbers():
            if n in bound or os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            with open(self.log, "ab") as log:
                process = subprocess.Popen(["Xvfb", f":{n}", "-noreset", "-nolisten", "tcp",
                                            "-screen", "0", "640x480x24"],
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if self._answers(n, process):
                self.process, self.display = process, f":{n}"
                return self.display
            self._stop(process)
        raise RuntimeError("no free X display number")

    @staticmethod
    def _answers(n, process):
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return False          # somebody else had this number
            probe = subprocess.run(["xdpyinfo", "-display", f":{n}"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
            if probe.returncode == 0:
                return True
            time.sleep(0.05)
        return False

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop(self):
        if self.process is not None:
            self._stop(self.process)
            self.process = None
