#include "mark.h"

// Never inlined and never merged away, so that every call enters it.
extern "C" __attribute__((noinline)) void cartpick_bench_mark()
{
    asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void cartpick_bench_initialised()
{
    asm volatile("" ::: "memory");
}
