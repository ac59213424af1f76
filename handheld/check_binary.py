#!/usr/bin/env python3
"""Checks that a handheld build of cartpick holds only what the handheld has.

Usage: check_binary.py PROGRAM NAMES FIRMWARE FALLBACKS [STRACE-LOG...]

PROGRAM is the linked program before stripping; NAMES is Debian's old-ABI
ARM system-call table (asm/unistd-oabi.h of linux-libc-dev's armel cross
headers), which names each number; FIRMWARE is the handheld's own table
(handheld/firmware-calls, from its kernel's calls.S), which says what the
kernel answers; FALLBACKS lists, one a line, the calls the firmware answers
with ENOSYS that the program may make all the same, because it copes
without them. Each STRACE-LOG is qemu-user's -strace output of a run of the
program (`-d strace -D LOG`): the calls it really made. Prints what it found
and exits 1 on the first rule broken:

- the ELF attributes say ARMv4T, and the header's flags do not say 26-bit
  APCS, which the firmware's elf_check_arch refuses on a 32-bit-only CPU
  (include/asm-arm/proc-armv/elf.h);
- no program interpreter;
- no Thumb code (mapping symbols $t) and, in ARM code, only ARMv4T
  instructions (GCC's udf trap allowed);
- every system call is an swi 0x9000NN, the old ABI's, named from NAMES,
  and one that the firmware's table carries to a function other than
  sys_ni_syscall, or on the fallback list; and so is every call each log
  shows.

libgcc's exception unwinder carries helpers that save and restore VFP and
iWMMXt registers (and FPA-encoded ones for iWMMXt); the unwinder calls them
only where an unwind table entry pops such registers. So they are let
through only by name, and only when no entry of the program's unwind
tables pops anything but core registers: then no path reaches them.
"""

import os
import re
import subprocess
import sys

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# ARMv4T's ARM instructions, as objdump spells them (UAL): data
# processing, multiplies (with the long ones of the M variant), loads and
# stores with their halfword and translated forms, block transfers, swap,
# status register moves, branches with bx, swi and the coprocessor
# instructions of ARMv4 (their ARMv5 "2" forms are not).
V4T = {
    "and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "tst", "teq", "cmp", "cmn",
    "orr", "mov", "bic", "mvn", "lsl", "lsr", "asr", "ror", "rrx", "adr",
    "mul", "mla", "umull", "umlal", "smull", "smlal",
    "ldr", "str", "ldrb", "strb", "ldrh", "strh", "ldrsb", "ldrsh", "ldrt", "strt", "ldrbt", "strbt",
    "ldm", "ldmia", "ldmib", "ldmda", "ldmdb", "ldmfd", "ldmea", "stm", "stmia", "stmib", "stmda",
    "stmdb", "stmfd", "push", "pop", "swp", "swpb", "mrs", "msr",
    "b", "bl", "bx", "svc", "swi", "cdp", "ldc", "stc", "mcr", "mrc", "ldcl", "stcl",
}
# The nop that ARMv4T has is mov r0, r0; ARMv6K's hint has another encoding.
V4T_NOP = "e1a00000"
# EF_ARM_APCS26 as Linux's include/asm-arm/elf.h defines it (that file of
# the firmware's kernel is not among the copies read: its value there is
# taken, not checked).
EF_ARM_APCS26 = 0x08
UNWINDER_HELPERS = re.compile(r"^__gnu_Unwind_(Save|Restore)_(VFP|VFP_D|VFP_D_16_to_31|WMMXD|WMMXC)$")


def fail(message):
    print(f"check: {message}")
    sys.exit(1)


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def base_of(mnemonic):
    """The ARMv4T instruction a mnemonic spells, with its s and condition
    suffixes taken off (every split is tried: "bics" is bic with s, not
    "bi" on carry set), or None."""
    mnemonic = re.sub(r"\.[nw]$", "", mnemonic)
    for cond in [""] + CONDITIONS.split("|"):
        if cond and not mnemonic.endswith(cond):
            continue
        rest = mnemonic[: len(mnemonic) - len(cond)]
        for s in ("", "s"):
            if s and not rest.endswith(s):
                continue
            base = rest[: len(rest) - len(s)]
            if base in V4T:
                return base
    return None


def v4t_instruction(mnemonic, encoding):
    if mnemonic == "udf":
        return True  # GCC's trap (__builtin_trap), an always-undefined encoding
    if mnemonic == "nop":
        return encoding == V4T_NOP
    return base_of(mnemonic) is not None


def unwind_pops_core_registers_only(program):
    text = output("arm-none-eabi-readelf", "-u", program)
    allowed = re.compile(
        r"^(vsp = vsp [+-] \d+|vsp = r\d+|pop \{(r\d+(, )?|r\d+-r\d+(, )?)*\}|finish|refuse unwind)$")
    opcodes = 0
    for line in text.splitlines():
        opcode = re.match(r"^\s+0x[0-9a-f]+(?: 0x[0-9a-f]+)*\s+(.*)$", line)
        if not opcode:
            continue
        opcodes += 1
        if not allowed.match(opcode[1].strip()):
            fail(f"an unwind table entry does more than pop core registers: {line.strip()}")
    return opcodes


def main():
    program, table_file, firmware_file, fallback_file = sys.argv[1:5]
    logs = sys.argv[5:]

    attributes = output("arm-none-eabi-readelf", "-A", program)
    arch = re.search(r"Tag_CPU_arch: (\S+)", attributes)
    if not arch or arch[1] != "v4T":
        fail(f"Tag_CPU_arch is {arch[1] if arch else 'missing'}, not v4T")
    print("Tag_CPU_arch: v4T")

    flags = re.search(r"Flags:\s+(0x[0-9a-f]+)", output("arm-none-eabi-readelf", "-h", program))
    if not flags or int(flags[1], 16) & EF_ARM_APCS26:
        fail(f"the ELF header's flags are {flags[1] if flags else 'missing'}: 26-bit APCS, or unreadable")
    print(f"ELF flags {flags[1]}: not 26-bit APCS")

    headers = output("arm-none-eabi-readelf", "-l", program)
    if "INTERP" in headers or "Requesting program interpreter" in headers:
        fail("the program names an interpreter: it is not wholly static")
    print("no program interpreter")

    symbols = output("arm-none-eabi-nm", "--special-syms", program)
    thumb = [line for line in symbols.splitlines() if re.search(r" [tT] \$t(\.|$)", line)]
    if thumb:
        fail(f"{len(thumb)} Thumb code regions, the first at {thumb[0].split()[0]}")
    print("no Thumb code")

    names = {}
    for line in open(table_file, encoding="utf-8"):
        define = re.match(r"#define __NR_(\w+)\s+\(__NR_SYSCALL_BASE\s*\+\s*(\d+)\)", line)
        if define:
            names[int(define[2])] = define[1]
    numbers = {name: nr for nr, name in names.items()}
    implemented = set()
    for line in open(firmware_file, encoding="utf-8"):
        entry = line.split("#")[0].split()
        if entry and entry[1] != "sys_ni_syscall":
            implemented.add(int(entry[0]))
    fallbacks = {line.split("#")[0].strip() for line in open(fallback_file, encoding="utf-8")} - {""}
    unknown = fallbacks - set(names.values())
    if unknown:
        fail(f"the fallback list names calls the table does not have: {' '.join(sorted(unknown))}")
    needless = {name for name in fallbacks if numbers[name] in implemented}
    if needless:
        fail(f"the fallback list names calls the firmware has: {' '.join(sorted(needless))}")

    function = "?"
    instructions = 0
    helpers = set()
    calls = {}
    for line in output("arm-none-eabi-objdump", "-d", program).splitlines():
        heading = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if heading:
            function = heading[1]
            continue
        fields = line.split("\t")
        if len(fields) < 3 or not re.match(r"^\s*[0-9a-f]+:$", fields[0]):
            continue
        encoding = fields[1].strip()
        mnemonic = fields[2].strip()
        operands = fields[3].strip() if len(fields) > 3 else ""
        if mnemonic.startswith("."):
            continue  # data in a code section ($d), not an instruction
        instructions += 1
        if not v4t_instruction(mnemonic, encoding):
            if UNWINDER_HELPERS.match(function):
                helpers.add(function)
                continue
            fail(f"{mnemonic} {operands} ({encoding}) in {function}: not an ARMv4T instruction")
        if base_of(mnemonic) in ("svc", "swi"):
            number = int(operands.lstrip("#"), 0)
            if number & 0xFFF00000 != 0x900000 or number - 0x900000 > 0xFF + 0x100:
                fail(f"{mnemonic} {operands} in {function}: not an old-ABI system call (swi 0x9000NN)")
            nr = number - 0x900000
            calls.setdefault(nr, set()).add(function)
    print(f"{instructions} ARM instructions, all ARMv4T")

    if helpers:
        opcodes = unwind_pops_core_registers_only(program)
        print(f"libgcc's unwinder helpers {' '.join(sorted(helpers))} hold VFP, iWMMXt or FPA "
              f"instructions; none of the {opcodes} unwind opcodes pops such registers, so none runs")

    for nr in sorted(calls):
        name = names.get(nr)
        if name is None:
            fail(f"system call {nr} (in {' '.join(sorted(calls[nr]))}) is not in the ARM table")
        if nr not in implemented and name not in fallbacks:
            fail(f"system call {nr}, {name} (in {' '.join(sorted(calls[nr]))}), answers ENOSYS on the "
                 "handheld's kernel and is not on the fallback list")
    print(f"{len(calls)} system calls, all swi 0x9000NN the firmware has or the program copes without: "
          + " ".join(f"{names[nr]}({nr})" for nr in sorted(calls)))

    for log in logs:
        made = calls_made(log, numbers)
        if not made:
            fail(f"{log} shows no system call: not a -strace log")
        for name, count in sorted(made.items()):
            if numbers[name] not in implemented and name not in fallbacks:
                fail(f"{log}: the program made {name}({numbers[name]}) {count} times, which answers ENOSYS "
                     "on the handheld's kernel and is not on the fallback list")
            # A handler returns through code the kernel writes on the signal
            # frame (dietlibc sets no restorer of its own), not the program's.
            if numbers[name] not in calls and name not in ("sigreturn", "rt_sigreturn"):
                fail(f"{log}: the program made {name}({numbers[name]}), which the disassembly does not show")
        print(f"{os.path.basename(log)}: {sum(made.values())} calls of {len(made)} kinds, all the firmware's "
              "or on the fallback list")


def calls_made(log, numbers):
    """How often each call was made, by name, in a qemu -strace log; a call
    qemu does not name, or that the table does not, fails."""
    made = {}
    for line in open(log, encoding="utf-8", errors="replace"):
        unnamed = re.match(r"^\d+ Unknown syscall (\d+)", line)
        if unnamed:
            fail(f"{log}: the program made system call {unnamed[1]}, which qemu does not know")
        call = re.match(r"^\d+ (\w+)\(", line)
        if not call:
            continue
        if call[1] not in numbers:
            fail(f"{log}: the program made {call[1]}, which the ARM table does not name")
        made[call[1]] = made.get(call[1], 0) + 1
    return made

if __name__ == "__main__":
    main()
