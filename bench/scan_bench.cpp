// The folder scan with its trace going to a real file, against the scan's
// own floor (bench/job_floor.c): getdents64, a byte-order sort, each
// entry's kind from the listing (fstatat only where it gives none or a
// link, and once of the folder) and the same trace bytes written with write.
#include "app/state.h"
#include "browse/scanner.h"
#include "job_floor.h"
#include "paired.h"
#include "support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Restarting the trace file is kept out of the timing, and done only when
// it has grown this much, so that it happens rarely.
constexpr long kTraceLimit = 64L << 20;

// The folders, made once per size and shared by every benchmark; the scans
// run from their parent, as "./sN/", a path of the length the picker sees.
struct Folders {
    std::string root = make_temp_folder("scan");
    std::map<int, std::string> made;
    ~Folders() { remove_tree(root); }

    const std::string &path_for(int entries)
    {
        auto found = made.find(entries);
        if (found == made.end()) {
            fill_folder(root + "/s" + std::to_string(entries), entries);
            found = made.emplace(entries, "./s" + std::to_string(entries) + "/").first;
        }
        return found->second;
    }
};

Folders &folders()
{
    static Folders shared;
    return shared;
}

void scan_picker(const std::string &folder)
{
    set_path(folder);
    get_file_list();
}

// Both scans of the same folder must leave identical bytes in their trace
// files, or the floor is not doing the same work.
bool same_trace(const std::string &folder, long *trace_bytes)
{
    const std::string picker_file = folders().root + "/picker-trace.txt";
    const std::string floor_file = folders().root + "/floor-trace.txt";
    {
        TraceFile trace(picker_file);
        scan_picker(folder);
    }
    {
        TraceFile trace(floor_file);
        job_floor_scan(folder.c_str());
    }
    const std::string picker = read_file(picker_file);
    *trace_bytes = static_cast<long>(picker.size());
    return !picker.empty() && picker == read_file(floor_file);
}

// The folder of this run's size, entered from the bench folder, with both
// scans of it checked to write the same trace (of *trace_bytes bytes); null,
// and the benchmark skipped saying why, when either fails.
const std::string *ready_to_scan(benchmark::State &state, long *trace_bytes)
{
    const std::string &folder = folders().path_for(static_cast<int>(state.range(0)));
    if (chdir(folders().root.c_str()) != 0) {
        state.SkipWithError("cannot enter the bench folder");
        return nullptr;
    }
    if (!same_trace(folder, trace_bytes)) {
        state.SkipWithError("the floor's trace differs from the picker's");
        return nullptr;
    }
    return &folder;
}

// Picker and floor in alternation on the same folder and the same trace
// file: the figures that scripts/bench.sh reports.
void BM_ScanPaired(benchmark::State &state)
{
    long trace_bytes = 0;
    const std::string *ready = ready_to_scan(state, &trace_bytes);
    if (ready == nullptr)
        return;
    const std::string &folder = *ready;
    TraceFile trace(folders().root + "/trace.txt");
    long written = 0;
    paired::run(
        state, [&folder] { scan_picker(folder); }, [&folder] { job_floor_scan(folder.c_str()); },
        [&] {
            written += 2 * trace_bytes;
            if (written > kTraceLimit) {
                trace.restart();
                written = 0;
            }
        });
    state.counters["entries"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_ScanPaired)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime();

namespace {

// The scan's parts, one at a time, to see which of them makes the cost per
// entry grow with the folder's size: the listing as the picker makes it,
// the status queries, and writing the trace.
void BM_ScandirOnly(benchmark::State &state)
{
    const std::string &folder = folders().path_for(static_cast<int>(state.range(0)));
    if (chdir(folders().root.c_str()) != 0)
        return state.SkipWithError("cannot enter the bench folder");
    for (auto _ : state) {
        struct dirent **entries = nullptr;
        const int count = scandir(folder.c_str(), &entries, nullptr, alphasort);
        for (int i = 0; i < count; i++)
            free(entries[i]);
        free(entries);
    }
}

void BM_StatOnly(benchmark::State &state)
{
    const std::string &folder = folders().path_for(static_cast<int>(state.range(0)));
    if (chdir(folders().root.c_str()) != 0)
        return state.SkipWithError("cannot enter the bench folder");
    struct dirent **entries = nullptr;
    const int count = scandir(folder.c_str(), &entries, nullptr, alphasort);
    // The queries the scan asks: the folder's own, and those of the
    // entries whose kind the listing does not give.
    std::vector<std::string> names{"."};
    for (int i = 0; i < count; i++) {
        if (entries[i]->d_type == DT_UNKNOWN || entries[i]->d_type == DT_LNK)
            names.emplace_back(entries[i]->d_name);
        free(entries[i]);
    }
    free(entries);
    const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0)
        return state.SkipWithError("cannot open the folder");
    for (auto _ : state)
        for (const std::string &name : names) {
            struct stat status;
            benchmark::DoNotOptimize(fstatat(opened, name.c_str(), &status, 0));
        }
    close(opened);
}

void BM_TraceOnly(benchmark::State &state)
{
    long trace_bytes = 0;
    if (ready_to_scan(state, &trace_bytes) == nullptr)
        return;
    const std::string text = read_file(folders().root + "/picker-trace.txt");
    TraceFile trace(folders().root + "/trace.txt");
    long written = 0;
    for (auto _ : state) {
        fwrite(text.data(), 1, text.size(), stdout);
        written += trace_bytes;
        if (written > kTraceLimit) {
            state.PauseTiming();
            trace.restart();
            written = 0;
            state.ResumeTiming();
        }
    }
}

}  // namespace

BENCHMARK(BM_ScandirOnly)->Arg(100)->Arg(1000)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_StatOnly)->Arg(100)->Arg(1000)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_TraceOnly)->Arg(100)->Arg(1000)->Arg(5000)->ComputeStatistics("min", fastest);
