// The picker's own start-up and frames, for callgrind and /usr/bin/time:
// starts up in the current folder, draws the given number of frames (1 by
// default) and exits. Prints on stderr the wall time from entering main to
// the first presented frame, and the anonymous memory resident then (the
// heap, the stacks and the data: the listing and the tables among them).
#include "app/app.h"
#include "app/state.h"
#include "mark.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The first of the program's initialisers: everything before it is the
// dynamic loader's and the libraries' set-up.
__attribute__((constructor(101))) void initialised()
{
    cartpick_bench_initialised();
}

void print_resident_anonymous()
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, "RssAnon:", 8) == 0)
            fprintf(stderr, "%s", line);
    fclose(status);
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
            print_resident_anonymous();
        }
    }
    return salir;
}
