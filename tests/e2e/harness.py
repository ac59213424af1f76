"""The end-to-end driver's command line, and its map.

The driver runs the installed cartpick the way a person does, one module a
job:
  common.py           what both back ends use: bounds, helper programs, the
                      install and a card laid out around it
  pictures.py         decoding images and comparing a 16-bit screen's pixels
  xvfb.py             the X server, one of its own for each picker
  xwindow.py          the X back end: Picker, in a real window on that server
  console/backend.py  the console back end: Guest, ConsolePicker, the picker
                      in a virtual machine on the kernel's framebuffer, its
                      vfat and a uinput pad (console/build-guest.sh builds
                      the machine, console/rows.py holds its rows)
  harness.py          this command line

This is the one place that starts an X server for the picker: the real-window
suite (tests/e2e/test_*.py), the real-window runs of scripts/sanitize.sh and
scripts/memcheck.sh and the demo's tour (scripts/demo.sh) all come through
here.

Command line (run from anywhere; python3 -B keeps no bytecode):
  harness.py install BUILD PREFIX
      `cmake --install` BUILD into PREFIX (remade) and check what it holds:
      the e2e suite's ctest fixture.
  harness.py card BUILD DIR --tree NAME
      lay out a card to keep in DIR: the install, the stand-in (which, run
      without VANTELO_RECORD, says what it would start) and the named tree
      from cards.py. DIR is made if missing; what is there stays.
  harness.py run BUILD --tree NAME [--wrapper 'CMD ARGS'] [--status N]
                 [--launch PATH] [--say] [--card DIR] [--shots DIR]
                 [--label NAME] [--timeout S] STEP...
      start the picker on that tree under its own Xvfb and take the STEPs:
      an X key name (Down, Return, F5, Escape...), sent one at a time, or
      shot:NAME[:CAPTION], a screenshot saved as LABEL-<n>-NAME.png in the
      --shots folder. Then wait (up to --timeout, default 10 s) for the end
      and print the status, what the stand-in got and where the shots are.
      Exits 0 only when the status is N (default 0) and, with --launch, the
      stand-in recorded exactly PATH, once, as its only argument; 1 when a
      check fails. --say: the stand-in says instead (the demo's), so
      --launch cannot be used with it. --sdl KIND: the picker must have
      loaded that SDL (as CARTPICK_E2E_SDL).

Environment for the suite (set by tests/e2e/CMakeLists.txt):
  CARTPICK_INSTALLED  a finished `cmake --install` folder, used as is; or
  CARTPICK_BUILD_DIR  a build folder that Picker installs from itself
  CARTPICK_BINARY     the built program, which the install must hold unchanged
  CARTPICK_ASSETS     the source images, to check that the install carries them
  CARTPICK_E2E_SHOTS  optional: every screenshot is also saved there as PNG
  CARTPICK_E2E_KEEP   optional: keep each run's folder for a look afterwards
  CARTPICK_E2E_DISPLAYS
                      optional: the X display numbers to choose from, FIRST-LAST
                      (default 100-499); give runs that share the machine's
                      sockets (a chroot and its host) ranges of their own
  CARTPICK_E2E_SDL    optional: the SDL every picker that comes up must have
                      loaded, checked from its memory map: classic,
                      sdl12-compat (its software path: no GL library mapped)
                      or sdl12-compat-gl
"""

import argparse
import os
import shlex
import shutil
import sys
import time

from common import PAUSE, SETTLE, STEP_TIMEOUT, install, lay_out_card
from xwindow import KEPT_STDERR, KEPT_STDOUT, SDL_KINDS, Layout, Picker, Recording, Start


def _tree(name):
    import cards
    if name not in cards.CARDS:
        raise SystemExit(f"no card tree {name!r}; cards.py has {', '.join(sorted(cards.CARDS))}")
    return cards.CARDS[name]


def _shown(value):
    return value.decode("utf-8", "backslashreplace")


def _step(p, step):
    if step.startswith("shot:"):
        _, name, *caption = step.split(":", 2)
        time.sleep(SETTLE)             # the frame after the last key has been presented by then
        p.screenshot(name, caption[0] if caption else "")
    else:
        p.key(step, settle=False)
        time.sleep(PAUSE)


def _run(args):
    if args.say and args.launch is not None:
        raise SystemExit("--launch needs the recording stand-in; it cannot be used with --say")
    wrapper = shlex.split(args.wrapper) if args.wrapper else []
    tag = args.label
    with Picker(_tree(args.tree), args.label, layout=Layout(build=args.build, card=args.card),
                start=Start(wrapper=wrapper, timeout=args.timeout, sdl=args.sdl),
                recording=Recording(say=args.say, shots=args.shots)) as p:
        kind, library = p.loaded_sdl()
        print(f"{tag}: cartpick runs on {kind}: {library}")
        for step in args.steps:
            _step(p, step)
        status = p.wait()
        print(f"{tag}: cartpick ended with status {status}")
        failed = []
        if status != args.status:
            failed.append(f"status {status}, not {args.status}")
        if args.say:
            said = p.said(timeout=2 * STEP_TIMEOUT if status == 0 else 1)
            print(f"{tag}: the stand-in said: " + (_shown(said).strip() if said else "nothing"))
        else:
            got = p.launched(timeout=STEP_TIMEOUT if args.launch is not None else 1)
            if got is None:
                print(f"{tag}: the stand-in did not run")
            else:
                print(f"{tag}: the stand-in got {got[1]} argument(s), the first: {_shown(got[0])}")
            if args.launch is not None and got != (os.fsencode(args.launch), 1):
                failed.append(f"the stand-in should have got exactly {args.launch}")
        if args.card:
            print(f"{tag}: the card is {args.card}; the picker's output is in "
                  f"{KEPT_STDOUT} and {KEPT_STDERR} there")
        if p.saved:
            print(f"{tag}: screenshots in {args.shots}:")
            for file, caption in p.saved:
                print(f"  {os.path.relpath(file, args.shots)}  {caption}")
        if failed:
            for what in failed:
                print(f"{tag}: FAILED: {what}", file=sys.stderr)
            if p.stderr:
                print(f"{tag}: the picker's standard error:\n{_shown(p.stderr)}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="harness.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__[__doc__.index("Command line"):__doc__.index("Environment for")])
    commands = parser.add_subparsers(dest="command", required=True)
    to_install = commands.add_parser("install", help="cmake --install BUILD into PREFIX and check it")
    to_install.add_argument("build")
    to_install.add_argument("prefix")
    card = commands.add_parser("card", help="lay out a card to keep: install, stand-in, tree")
    card.add_argument("build")
    card.add_argument("dir")
    card.add_argument("--tree", required=True, help="a tree named in cards.py")
    to_run = commands.add_parser("run", help="run the picker in its own Xvfb through the STEPs")
    to_run.add_argument("build")
    to_run.add_argument("--tree", required=True, help="a tree named in cards.py")
    to_run.add_argument("--wrapper", help="a command prefix, split as the shell would")
    to_run.add_argument("--status", type=int, default=0, help="the exit status wanted (default 0)")
    to_run.add_argument("--launch", help="the one argument the stand-in must get")
    to_run.add_argument("--say", action="store_true", help="the stand-in says instead of recording")
    to_run.add_argument("--card", help="lay out the card in this folder and keep it")
    to_run.add_argument("--shots", help="save the screenshots in this folder")
    to_run.add_argument("--sdl", choices=SDL_KINDS, help="the SDL the picker must have loaded")
    to_run.add_argument("--label", default="run", help="names the run in messages and shot files")
    to_run.add_argument("--timeout", type=float, default=STEP_TIMEOUT,
                        help="seconds for the first frame and for the end (default %(default)s)")
    to_run.add_argument("steps", nargs="*", metavar="STEP", help="an X key name or shot:NAME[:CAPTION]")
    # Steps may follow the options (argparse alone would take them for
    # unknown arguments); none starts with "-".
    args, rest = parser.parse_known_args(argv)
    if rest and (args.command != "run" or any(r.startswith("-") for r in rest)):
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    if args.command == "run":
        args.steps += rest

    if args.command == "install":
        shutil.rmtree(args.prefix, ignore_errors=True)
        install(args.build, args.prefix)
        return 0
    if args.command == "card":
        tree = _tree(args.tree)
        os.makedirs(args.dir, exist_ok=True)
        install(args.build, args.dir)
        lay_out_card(args.dir, None, tree)
        return 0
    if args.shots:
        args.shots = os.path.abspath(args.shots)
    if args.card:
        args.card = os.path.abspath(args.card)
    return _run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
