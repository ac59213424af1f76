"""The ARM guest's back end: qemu-system-arm's Versatile PB with the kernel,
device tree and initrd that tests/e2e/console/arm-guest.sh builds, running
the handheld's own static program from a FAT card. The x86 guest's pieces
are reused where they mean the same here: the agent on the second serial
line, keys by QMP send-key, frames from /dev/fb0 through the results disk,
the card mounted under /root/card and the picker's records under /root/tmp.
What differs: no root to chroot into (the picker, the stand-ins and
busybox are all static), the PL011 serial lines, virtio-blk over the
board's PCI, and the picker started with SDL_NOMOUSE=1 (the board's second
PS/2 port is a mouse that SDL's fbcon driver would otherwise open)."""

import os
import shlex
import time

from console.backend import GUEST_CARD, GUEST_ROOT, ConsolePicker, Guest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
# The handheld's card folder (scripts/handheld.sh), unless another is named.
HANDHELD_CARD = os.environ.get("CARTPICK_HANDHELD_CARD") or os.path.join(ROOT, "build-handheld", "card", "cartpick")
# 256 MB, the board's most: the 100,000-entry folder lives in its RAM.
MEMORY_MB = 256


def arm_guest_dir():
    where = os.environ.get("CARTPICK_ARM_GUEST_DIR") or os.path.join(ROOT, "build-arm-guest")
    if not os.path.isfile(os.path.join(where, "zImage")):
        raise RuntimeError(f"{where} holds no ARM guest; tests/e2e/console/arm-guest.sh makes one")
    return where


class ArmGuest(Guest):
    """The ARM guest, booted with the card image as its second disk (the
    first is the results disk)."""

    def __init__(self, card_image):
        self.dir = arm_guest_dir()
        self.card_image = card_image
        self.accel = "tcg"
        self.work = self.process = self.agent = self.qmp = None

    def _command(self):
        d = self.dir
        return ["qemu-system-arm", "-M", "versatilepb", "-m", str(MEMORY_MB), "-display", "none",
                "-nic", "none", "-no-reboot", "-audiodev", "none,id=silent",
                "-kernel", os.path.join(d, "zImage"), "-dtb", os.path.join(d, "versatile-pb.dtb"),
                "-initrd", os.path.join(d, "initrd.gz"),
                "-append", "console=ttyAMA0 rdinit=/init panic=-1 loglevel=4",
                "-drive", f"file={self.results},if=none,id=results,format=raw,cache=writethrough",
                "-device", "virtio-blk-pci,drive=results",
                "-drive", f"file={self.card_image},if=none,id=card,format=raw,readonly=on",
                "-device", "virtio-blk-pci,drive=card",
                "-serial", f"file:{self.log}",
                "-serial", f"unix:{self.agent_path},server=on,wait=off",
                "-qmp", f"unix:{self.qmp_path},server=on,wait=off"]


# Where the guest's agent finds the picker's records (its tmpfs).
TMP = f"{GUEST_ROOT}/tmp"
# Where the console terminals and mice wait while a picker runs without them.
AWAY = "/dev/.away"
# The process id of the shell that leads a picker's session, when it has one.
LEADER = f"{TMP}/leader.pid"


class ArmPicker(ConsolePicker):
    """The handheld's picker run in the ARM guest from folder on the mounted
    card (or a folder of the guest's given whole as at=), on the
    framebuffer through classic SDL's fbcon driver, started by
    start-stop-daemon: no controlling terminal, standard input /dev/null,
    no mouse. emulator: a program of the guest's bound over the card's
    ./vantelo for this run. The records, the trace and the status are
    ConsolePicker's, read from the same places.

    console=False: with no console terminal and no mouse at all (their
    device nodes moved out of /dev for the run) and no SDL_NOMOUSE; the
    picker then reads no keyboard, so its start is awaited by the
    framebuffer among its descriptors. Otherwise its start is awaited by the
    foreground terminal's keyboard in medium-raw mode, which SDL sets as it
    opens the screen, on that terminal itself: it takes none of its own.
    terminal: a terminal made the picker's controlling terminal (setsid -c),
    as the handheld's menu gives its programs one."""

    def __init__(self, guest, folder="", env=None, timeout=40, emulator=None, at=None, console=True,
                 terminal=None):
        super().__init__(guest, folder, env=env, timeout=timeout, emulator=emulator)
        self.at = at or f"{GUEST_ROOT}{GUEST_CARD}/{folder}"
        self.vantelo = f"{self.at}/vantelo"
        self.console = console
        self.terminal = terminal
        self.env.update({"VANTELO_RECORD": f"{TMP}/rec", "HOME": TMP})
        if console:
            self.env["SDL_NOMOUSE"] = "1"
        self.env.update(env or {})

    def __enter__(self):
        g = self.g
        g.sh(f"rm -rf {TMP}/rec {TMP}/status {TMP}/trace {TMP}/err {LEADER}; mkdir {TMP}/rec")
        if self.emulator:
            g.sh(f"mount --bind {self.emulator} {self.vantelo}")
        if not self.console:
            g.sh(f"mkdir -p {AWAY} {AWAY}-input; "
                 f"for n in /dev/tty[0-9]* /dev/vc /dev/psaux; do [ ! -e $n ] || mv $n {AWAY}/; done; "
                 f"for n in /dev/input/mice /dev/input/mouse*; do [ ! -e $n ] || mv $n {AWAY}-input/; done")
        env = " ".join(f"{k}={shlex.quote(v)}" for k, v in self.env.items())
        picker = f"./cartpick > {TMP}/trace 2> {TMP}/err < /dev/null"
        if self.terminal:
            # The session's leader is a shell that outlives the picker and
            # its emulator, as the menu outlives what it starts: a leader's
            # end would hang them up. It says the picker's status itself,
            # then waits to be ended.
            ran = (f'cd "$0" && {{ {picker}; echo $? > {TMP}/status.tmp; mv {TMP}/status.tmp {TMP}/status; '
                   f'echo $$ > {LEADER}; exec sleep 600; }}')
            launcher = [f"env -i PATH=/bin {env} setsid -c /bin/sh -c {shlex.quote(ran)} {shlex.quote(self.at)} "
                        f"< {self.terminal}"]
        else:
            launcher = [f"env -i PATH=/bin {env} /bin/sh -c "
                        f"{shlex.quote(f'cd {chr(34)}$0{chr(34)} && exec {picker}')} {shlex.quote(self.at)}",
                        f"echo $? > {TMP}/status"]
        # Started by start-stop-daemon, not as a shell's background job: a
        # shell without job control starts those with SIGINT and SIGQUIT
        # ignored; -b also leaves it without a controlling terminal.
        g.sh(f"printf '%s\\n' {' '.join(shlex.quote(line) for line in launcher)} > /launch.sh; rm -f /launch.pid; "
             f"start-stop-daemon -S -b -m -p /launch.pid -x /bin/sh -- /launch.sh")
        # SDL sets the keyboard it reads to medium-raw as the screen opens;
        # the first frame follows, and screenshot() waits for it to stand
        # still.
        # Asked again and again, each answer within the agent's bound: in a
        # crowded FAT folder the scan before the screen takes minutes.
        deadline = time.monotonic() + self.timeout
        started = (f"cartpick-vt state /dev/tty1 | grep -q ' 2$' || [ -e {TMP}/status ]" if self.console else
                   f"ls -l /proc/$(pidof cartpick)/fd 2> /dev/null | grep -q /dev/fb0 || [ -e {TMP}/status ]")
        while g.sh(started, check=False)[0]:
            if time.monotonic() > deadline:
                raise AssertionError(f"the picker took no {'keyboard' if self.console else 'framebuffer'} "
                                     f"within {self.timeout} s")
            time.sleep(0.2)
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        self.g.sh(f"[ -e {TMP}/status ] || {{ killall cartpick; sleep 1; killall -9 cartpick; }}; true",
                  check=False)
        if self.terminal:
            self.g.sh(f"[ ! -e {LEADER} ] || kill $(cat {LEADER}); rm -f {LEADER}", check=False)
        if not self.console:
            self.g.sh(f"mv {AWAY}/* /dev/ 2> /dev/null; mv {AWAY}-input/* /dev/input/ 2> /dev/null; true",
                      check=False)
        if self.emulator:
            # One still running holds the bound file; the card could not be
            # mounted again over it.
            self.g.sh(f"killall -9 {os.path.basename(self.emulator)} 2>/dev/null; i=0; "
                      f"while pidof {os.path.basename(self.emulator)} > /dev/null; do i=$((i+1)); "
                      f"[ $i -lt 100 ] || {{ echo 'the stand-in still there after 10 s'; exit 1; }}; sleep 0.1; done; "
                      f"umount {self.vantelo}")
        return False

    def status_figures(self, *fields):
        """Fields of the running picker's /proc status (VmHWM, RssAnon...),
        in KiB."""
        _, said = self.g.sh("cat /proc/$(pidof cartpick)/status")
        figures = {}
        for line in said.decode().splitlines():
            name, _, value = line.partition(":")
            if name in fields:
                figures[name] = int(value.split()[0])
        return figures
