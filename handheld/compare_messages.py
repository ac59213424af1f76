#!/usr/bin/env python3
"""Runs the handheld's build under qemu and this machine's build through
the failures of messages.md (an emulator missing, not executable, without
"#!", or naming an interpreter that is not there; a folder that cannot be
read; a symbolic-link loop entered until the kernel refuses it) and
compares what each printed, byte for byte.

Usage: compare_messages.py WORK HANDHELD-CARD QEMU NATIVE-CARD PAD-SHIM STRERROR

The two builds differ in one thing only: each C library describes an
errno in its own words. So where a case's message carries the system's
reason, this machine's words for that errno (os.strerror, glibc's) must be
in this machine's output, and the handheld's output must be that output
with them replaced by the handheld C library's own, which `STRERROR N`
prints (a fixture of that library, under qemu). Standard output (the scan
traces), standard error and the exit status are compared, and what the
emulator left behind where it ran.

Each case runs in its own copy of each card folder, with the pad stood in
for as compare_trace.py does (handheld/pad.py): QEMU with -L PREFIX for the
handheld's build, SDL_JOYSTICK_DEVICE and PAD-SHIM for this machine's. The
unreadable folder is read by nobody when this runs as root, since root
reads every folder.
"""

import errno
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
sys.path.insert(0, HERE)

from common import lay_out  # noqa: E402
from pad import B, BOUND_SECONDS, DOWN, START, Fifo  # noqa: E402

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Linux follows at most 40 symbolic links in one path. A link m to "." by
# way of ten links l to "." costs eleven: ./m/m/m/ can be read, ./m/m/m/m/
# cannot. (A walk of forty presses would overflow SDL's event queue, which
# this machine's build fills from the pad all at once.) A few more presses
# find an empty list.
LINKS_IN_M = 10
LOOP_WALK = [DOWN, DOWN, B] * 5 + [START]
LAUNCH = [DOWN, B]
SHELL_RAN = "ran-by-the-shell"


def emulator(content, mode):
    """A card change: ./vantelo with this content and mode."""
    def change(card):
        path = os.path.join(card, "vantelo")
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
    return change


def lock(name):
    def change(card):
        os.mkdir(os.path.join(card, name))
        os.chmod(os.path.join(card, name), 0)
    return change


def link_loop(card):
    os.symlink(".", os.path.join(card, "l"))
    os.symlink("/".join(["l"] * LINKS_IN_M), os.path.join(card, "m"))


# Name, the tree, the change to the card, the presses, whether nobody runs
# it, the errno whose description the message carries (or None), the exit
# status, and what the shell records where it ran the emulator (or None).
CASES = [
    ("a missing vantelo", ["x.sms"], None, LAUNCH, False, errno.ENOENT, 1, None),
    ("a vantelo not executable", ["x.sms"], emulator(b"#!/bin/sh\nexit 0\n", 0o644), LAUNCH, False,
     errno.EACCES, 1, None),
    ("a vantelo without #!", ["x.sms"], emulator(f"echo \"$1\" > {SHELL_RAN}\n".encode(), 0o755), LAUNCH,
     False, None, 0, b"./x.sms\n"),
    ("a vantelo whose interpreter is not there", ["x.sms"], emulator(b"#!/no/such/shell\nexit 0\n", 0o755),
     LAUNCH, False, None, 1, None),
    ("a folder that cannot be read", [], lock("locked"), [DOWN, B, DOWN, B, START], True, errno.EACCES, 0, None),
    ("a symbolic-link loop", [], link_loop, LOOP_WALK, False, errno.ELOOP, 0, None),
]


def run(folder, command, env, fifo, walk, js):
    fifo.walk(walk, js)
    child = subprocess.Popen(command, shell=True, cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        out, err = child.communicate(timeout=BOUND_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, 9)
        out, err = child.communicate()
    left = None
    if os.path.exists(os.path.join(folder, SHELL_RAN)):
        with open(os.path.join(folder, SHELL_RAN), "rb") as f:
            left = f.read()
    return child.returncode, out, err, left


def main():
    work, handheld_card, qemu, native_card, shim, strerror = sys.argv[1:7]
    work, handheld_card, native_card, shim = map(os.path.abspath, (work, handheld_card, native_card, shim))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    base = dict(os.environ, SDL_VIDEODRIVER="dummy")
    for name, tree, change, walk, as_nobody, error, status, leaves in CASES:
        results = []
        for card, js in ((handheld_card, False), (native_card, True)):
            folder = os.path.join(work, "card")
            shutil.copytree(card, folder)
            lay_out(folder, tree)
            if change:
                change(folder)
            if js:
                fifo = Fifo(os.path.join(work, "js0"))
                env = dict(base, SDL_JOYSTICK_DEVICE=fifo.path, LD_PRELOAD=shim)
                command = "./cartpick"
            else:
                fifo = Fifo(os.path.join(work, "prefix", "dev", "GPIO"))
                env = base
                command = f"{qemu} -L {os.path.join(work, 'prefix')} ./cartpick"
            os.chmod(fifo.path, 0o666)
            # Root reads every folder; any other user is refused it already.
            if as_nobody and os.geteuid() == 0:
                command = " ".join(NOBODY) + " " + command
            try:
                results.append(run(folder, "exec " + command, env, fifo, walk, js))
            finally:
                fifo.close()
            for path, _, _ in os.walk(folder):
                os.chmod(path, 0o755)
            shutil.move(folder, os.path.join(work, f"{name.replace(' ', '-')}-{'native' if js else 'handheld'}"))
        (h_status, h_out, h_err, h_left), (n_status, n_out, n_err, n_left) = results
        expected = n_err
        if error is not None:
            ours = os.strerror(error).encode()
            if ours not in n_err:
                sys.exit(f"messages: for {name} this machine's build said {n_err!r}, without {ours!r}")
            theirs = subprocess.run(f"{strerror} {error}", shell=True, check=True, capture_output=True).stdout
            expected = n_err.replace(ours, theirs.rstrip(b"\n"))
        if n_status != status:
            sys.exit(f"messages: for {name} this machine's build ended with {n_status}, not {status}: {n_err!r}")
        if n_left != leaves:
            sys.exit(f"messages: for {name} the emulator left {n_left!r} on this machine's build, not {leaves!r}")
        if (h_status, h_err) != (n_status, expected):
            sys.exit(f"messages: for {name} the handheld's build ended with {h_status} and said {h_err!r}; "
                     f"this machine's ended with {n_status} and said {n_err!r}, so it should say {expected!r}")
        if h_out != n_out:
            sys.exit(f"messages: for {name} the scan traces differ ({len(h_out)} bytes against {len(n_out)})")
        if h_left != n_left:
            sys.exit(f"messages: for {name} the emulator left {h_left!r} on the handheld's build, {n_left!r} here")
        said = h_err.decode(errors="replace").strip() or f"nothing, and the shell ran it with {h_left!r}"
        print(f"{name}: both builds end with {h_status} and say the same: {said}")


if __name__ == "__main__":
    main()
