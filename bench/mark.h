// The point that the instruction counters cut a run at: under qemu, the
// counting plugin (bench/qemu_count.c) writes its counts each time the
// program enters this function; under callgrind, --dump-before does the same.
#pragma once

extern "C" void cartpick_bench_mark();

// Entered once, from the program's first initialiser: where the dynamic
// loader (and the libraries' initialisers it runs) has handed over. The
// counting plugin marks it when told to (mark=cartpick_bench_initialised).
extern "C" void cartpick_bench_initialised();
