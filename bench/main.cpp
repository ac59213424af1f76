// Entry of each benchmark program: the dummy video driver, stdout buffered
// as when the picker's output goes to a file, then Google Benchmark.
#include "support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    const std::string scratch = make_temp_folder("main");
    buffer_stdout_like_a_file(scratch);
    remove_tree(scratch);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
