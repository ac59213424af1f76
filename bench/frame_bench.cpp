// One pass of the frame loop, set up as start-up does, against the same SDL
// and SDL_ttf calls made directly.
#include "app/app.h"
#include "app/state.h"
#include "floor.h"
#include "screen/draw.h"
#include "support.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Twelve entries besides "." and "..": the first page shows "..", two
// folders and a ROM, so both icons and both text colours are drawn.
constexpr int kEntries = 12;

struct Started {
    std::string root = make_temp_folder("frame");
    FloorListing listing;
    FloorRows rows;
    bool same_picture = false;

    Started()
    {
        fill_folder(root, kEntries);
        install_assets(root);
        if (chdir(root.c_str()) != 0)
            return;
        TraceFile trace(root + "/startup-trace.txt");
        startup();
        floor_scan("./", listing);
        rows = floor_rows(listing, imagen[kFolderIcon - 1], imagen[kRomIcon - 1]);
        same_picture = frame_matches_floor();
    }
    ~Started() { remove_tree(root); }

    std::vector<Uint8> picture() const
    {
        SDL_LockSurface(screen);
        const auto *pixels = static_cast<const Uint8 *>(screen->pixels);
        std::vector<Uint8> bytes(pixels, pixels + screen->pitch * screen->h);
        SDL_UnlockSurface(screen);
        return bytes;
    }

    // The floor must draw exactly what the picker draws, from a screen
    // scribbled over in between.
    bool frame_matches_floor()
    {
        frame();
        const std::vector<Uint8> picker = picture();
        SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 255, 0, 255));
        floor_frame(screen, imagen[kBackground - 1], font, rows);
        return rows.count == kRows && font != nullptr && picker == picture() && salir == 0;
    }
};

Started &started()
{
    static Started shared;
    return shared;
}

void BM_Frame(benchmark::State &state)
{
    if (!started().same_picture) {
        state.SkipWithError("start-up failed or the floor draws another picture");
        return;
    }
    for (auto _ : state)
        frame();
    if (salir != 0)
        state.SkipWithError("an event arrived and was handled during the run");
}

void BM_FrameFloor(benchmark::State &state)
{
    Started &ready = started();
    if (!ready.same_picture) {
        state.SkipWithError("start-up failed or the floor draws another picture");
        return;
    }
    for (auto _ : state)
        floor_frame(screen, imagen[kBackground - 1], font, ready.rows);
}

}  // namespace

BENCHMARK(BM_Frame)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FrameFloor)->ComputeStatistics("min", fastest);
