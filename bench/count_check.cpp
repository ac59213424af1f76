// Stretches whose ARM instruction kinds and cache misses are known, for
// checking what the counting plugin (bench/qemu_count.c) decodes and how
// its caches behave. scripts/bench-arm.sh runs it under qemu and
// bench/arm_report.py compares the counts with the expected ones.
#include "mark.h"

namespace {

constexpr int kStackBytes = 320 * 1024;  // the sweeps stay below sp + 256 KB

// Reads one word of each of `kLines` lines from sp + `kOffset` on, twice.
template <int kOffset, int kLines>
__attribute__((always_inline)) inline void read_twice()
{
    asm volatile(
        "mov r6, #2\n"
        "1:\n"
        "add r4, sp, %0\n"
        "mov r5, %1\n"
        "2:\n"
        "ldr r7, [r4], #32\n"
        "subs r5, r5, #1\n"
        "bne 2b\n"
        "subs r6, r6, #1\n"
        "bne 1b\n"
        :
        : "I"(kOffset), "I"(kLines)
        : "r4", "r5", "r6", "r7", "memory", "cc");
}

}  // namespace

int main()
{
    // The sweeps read and write this, addressed from sp.
    volatile char below[kStackBytes];
    asm volatile("" : : "r"(below) : "memory");
    // 1: 100 turns of a loop in which each kind occurs once.
    cartpick_bench_mark();
    // Loads only from the stack, so that the compiler puts nothing of its
    // own between the marks.
    asm volatile(
        "mov r4, #100\n"
        "1:\n"
        "ldrb r5, [sp]\n"             // byte load used next
        "add r6, r5, #1\n"
        "ldr r5, [sp]\n"              // word load used next
        "add r6, r5, r6\n"
        "ldrb r5, [sp]\n"             // byte load used by the one after next
        "mov r7, #0\n"
        "add r6, r5, r6\n"
        "ldr r5, [sp]\n"              // word load used by the one after next: no stall
        "mov r7, #0\n"
        "add r6, r5, r6\n"
        "ldrb r5, [sp]\n"             // byte load stored next
        "strb r5, [sp, #4]\n"
        "mul r7, r6, r6\n"            // multiply
        "umull r7, r8, r6, r6\n"      // long multiply
        "ldmia sp, {r5, r6, r7, r8}\n"  // four words; the last one unused next
        "mov r6, r6, lsl r4\n"        // shift by a register
        "subs r4, r4, #1\n"
        "bne 1b\n"                    // taken 99 times
        :
        :
        : "r4", "r5", "r6", "r7", "r8", "memory", "cc");
    cartpick_bench_mark();
    // 2: 16 KB, never read before, read twice a word per line: the first
    // pass misses every line, the second none, as the whole cache holds it.
    cartpick_bench_mark();
    read_twice<65536, 512>();
    cartpick_bench_mark();
    // 3: 64 KB read twice the same way: four times the cache, so that every
    // read misses.
    cartpick_bench_mark();
    read_twice<131072, 2048>();
    cartpick_bench_mark();
    // 4: 64 KB never read, written two words per line: every store misses,
    // nothing is allocated, and the two stores into a line go to memory as
    // one buffered write.
    cartpick_bench_mark();
    asm volatile(
        "add r4, sp, #196608\n"
        "mov r5, #2048\n"
        "1:\n"
        "str r5, [r4, #4]\n"
        "str r5, [r4], #32\n"
        "subs r5, r5, #1\n"
        "bne 1b\n"
        :
        :
        : "r4", "r5", "memory", "cc");
    cartpick_bench_mark();
    return 0;
}
