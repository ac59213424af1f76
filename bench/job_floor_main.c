/* The scan's own floor as a whole program, for the instruction counters:
 *
 *   cartpick_bench_job_floor [FOLDER/]   the trace of FOLDER (default "./")
 *                                        on standard output */
#include "job_floor.h"

/* Where the dynamic loader has handed over: the program's first
 * initialiser enters it, for the counting plugin (mark=...). */
__attribute__((noinline)) void cartpick_bench_initialised(void);
__attribute__((noinline)) void cartpick_bench_initialised(void)
{
    __asm__ volatile("" ::: "memory");
}

__attribute__((constructor(101))) static void initialised(void)
{
    cartpick_bench_initialised();
}

int main(int argc, char **argv)
{
    return job_floor_scan(argc > 1 ? argv[1] : "./");
}
