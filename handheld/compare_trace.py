#!/usr/bin/env python3
"""Runs two builds of cartpick on the same small tree and compares their
standard output, the scan trace, byte for byte.

Usage: compare_trace.py WORK CARD-A COMMAND-A CARD-B COMMAND-B

Each CARD is a card folder (program, images, font); it is copied into WORK
beside the same folders and ROMs, and its COMMAND (a shell command run in
that copy, e.g. "./cartpick" or "qemu-arm-static -cpu ti925t ./cartpick")
starts the picker on SDL's dummy video driver. The picker writes its trace
line by line on a terminal, so each runs on a pseudo-terminal of its own
(raw: no line-end translation) and is sent SIGTERM once the trace's last
line, the listing's last ROM, has come; it then ends as on any ending
signal. Exits 1 when the traces differ or a run does not reach that line.
"""

import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tty

FOLDERS = ["Games", "More", "Games/Inner"]
FILES = ["alpha.sms", "Beta.ZIP", "racer.gg", "notes.txt", "Games/inside.sms", "zz-last.gg"]
LAST_LINE = b" zz-last.gg\n"
# A failsafe for a run that never gets there, not a measure of anything.
BOUND_SECONDS = 300


def run(folder, command):
    main, secondary = pty.openpty()
    tty.setraw(secondary)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_NOMOUSE="1")
    child = subprocess.Popen(command, shell=True, cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=secondary, stderr=subprocess.PIPE, env=env, start_new_session=True)
    os.close(secondary)
    out = b""
    signalled = False
    while True:
        ready, _, _ = select.select([main], [], [], BOUND_SECONDS)
        if not ready:
            child.kill()
            sys.exit(f"compare: {command} wrote nothing for {BOUND_SECONDS} s; so far: {out[-300:]!r}")
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the picker has gone and the terminal with it
            break
        if not chunk:
            break
        out += chunk
        if not signalled and out.endswith(LAST_LINE):
            # The picker itself, not the shell around it (exec'd, so one).
            os.killpg(child.pid, signal.SIGTERM)
            signalled = True
    status = child.wait()
    err = child.stderr.read().decode(errors="replace")
    os.close(main)
    if not signalled:
        sys.exit(f"compare: {command} ended ({status}) before its trace was complete: {err}{out[-300:]!r}")
    return out


def lay_out(work, name, card):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(card, folder)
    for sub in FOLDERS:
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for file in FILES:
        with open(os.path.join(folder, file), "wb") as f:
            f.write(b"\0" * 16)
    return folder


def main():
    work, card_a, command_a, card_b, command_b = sys.argv[1:6]
    os.makedirs(work, exist_ok=True)
    # Both copies under the same name in turn, so that nothing in the trace
    # differs but what the builds do.
    traces = []
    for card, command in ((card_a, command_a), (card_b, command_b)):
        folder = lay_out(work, "card", card)
        traces.append(run(folder, "exec " + command))
        shutil.move(folder, os.path.join(work, f"run-{len(traces)}"))
    a, b = traces
    for n, trace in enumerate(traces):
        with open(os.path.join(work, f"trace-{n + 1}.txt"), "wb") as f:
            f.write(trace)
    if a != b:
        for n, (x, y) in enumerate(zip(a.splitlines(True), b.splitlines(True))):
            if x != y:
                sys.exit(f"compare: the traces differ at line {n + 1}: {x!r} against {y!r}")
        sys.exit(f"compare: one trace is longer: {len(a)} bytes against {len(b)}")
    lines = len(a.splitlines())
    print(f"the scan traces are byte-identical: {len(a)} bytes, {lines} lines")


if __name__ == "__main__":
    main()
