// The point that the instruction counters cut a run at: under qemu, the
// counting plugin (bench/qemu_count.c) writes its counts each time the
// program enters this function; under callgrind, --dump-before does the same.
#pragma once

extern "C" void cartpick_bench_mark();
