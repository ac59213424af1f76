// Picker and floor timed in alternation, pair by pair, in one benchmark: on
// a shared machine whatever slows one run down for a while slows its
// partner too, and the median of the pairs' ratios shrugs off the pairs
// that a preemption hit.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace paired {

inline double clock_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct Sample {
    double wall = 0;
    double cpu = 0;
};

template <typename Work>
Sample measure(Work &work)
{
    const double wall = clock_ns(CLOCK_MONOTONIC);
    const double cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    work();
    return {clock_ns(CLOCK_MONOTONIC) - wall, clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu};
}

// Runs `mine` and `base` once per iteration, in alternating order, and
// reports per run medians (ns) and the median of the per-pair ratios, for
// wall time and for the thread's CPU time. `after` runs untimed after
// each pair.
template <typename Mine, typename Base, typename After>
void run(benchmark::State &state, Mine mine, Base base, After after)
{
    std::vector<double> mine_wall, mine_cpu, base_wall, base_cpu, wall_ratio, cpu_ratio;
    bool mine_first = true;
    for (auto _ : state) {
        Sample m, b;
        if (mine_first) {
            m = measure(mine);
            b = measure(base);
        } else {
            b = measure(base);
            m = measure(mine);
        }
        mine_first = !mine_first;
        state.SetIterationTime((m.wall + b.wall) / 1e9);
        mine_wall.push_back(m.wall);
        mine_cpu.push_back(m.cpu);
        base_wall.push_back(b.wall);
        base_cpu.push_back(b.cpu);
        wall_ratio.push_back(m.wall / b.wall);
        cpu_ratio.push_back(m.cpu / b.cpu);
        after();
    }
    state.counters["mine_wall_ns"] = median(mine_wall);
    state.counters["base_wall_ns"] = median(base_wall);
    state.counters["wall_ratio"] = median(wall_ratio);
    state.counters["mine_cpu_ns"] = median(mine_cpu);
    state.counters["base_cpu_ns"] = median(base_cpu);
    state.counters["cpu_ratio"] = median(cpu_ratio);
}

}  // namespace paired
