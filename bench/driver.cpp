// The picker's own start-up and frames, for callgrind and /usr/bin/time:
// starts up in the current folder, draws the given number of frames (1 by
// default) and exits. Prints on stderr the wall time from entering main to
// the first presented frame.
#include "app/app.h"
#include "app/state.h"
#include "mark.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    const double entered = now_ms();
    // After the clock: on armel its soft-float sums cost what the time is.
    cartpick_bench_mark();
    const long frames = argc > 1 ? strtol(argv[1], nullptr, 10) : 1;
    startup();
    for (long i = 0; i < frames; i++) {
        frame();
        if (i == 0) {
            cartpick_bench_mark();  // start-up's count ends at the first frame
            fprintf(stderr, "first frame after %.3f ms\n", now_ms() - entered);
        }
    }
    return salir;
}
