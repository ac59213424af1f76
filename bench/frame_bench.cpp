// One pass of the frame loop, set up as start-up does, against the frame's
// floor (bench/frame_floor.h): the background, four rows and the present as
// direct SDL and SDL_ttf calls.
#include "app/app.h"
#include "app/state.h"
#include "browse/scanner.h"
#include "frame_floor.h"
#include "paired.h"
#include "screen/draw.h"
#include "support.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Twelve entries besides "." and "..": the first page shows "..", two
// folders and a ROM, so both icons and both text colours are drawn.
constexpr int kEntries = 12;

// Name lengths of the fixtures of 3 folders and 5 ROMs.
constexpr int kNameBytes[] = {27, 64, 255};

std::string fixture(int name_bytes)
{
    return "names" + std::to_string(name_bytes);
}

struct Started {
    std::string root = make_temp_folder("frame");
    FloorRows rows;
    bool started = false;

    Started()
    {
        fill_folder(root, kEntries);
        for (const int bytes : kNameBytes)
            fill_frame_folder(root + "/" + fixture(bytes), bytes);
        install_assets(root);
        if (chdir(root.c_str()) != 0)
            return;
        TraceFile trace(root + "/startup-trace.txt");
        startup();
        started = font != nullptr;
    }
    ~Started() { remove_tree(root); }

    // Shows `folder` (relative to the root) from its first page, highlight
    // on "..", in the picker and in the floor; true when both draw the same.
    bool show(const std::string &folder)
    {
        if (!started || chdir((root + "/" + folder).c_str()) != 0)
            return false;
        {
            TraceFile trace(root + "/scan-trace.txt");
            get_file_list();
        }
        seleccionado = 0;
        offset = 0;
        rows = floor_rows(imagen[kFolderIcon - 1], imagen[kRomIcon - 1]);
        return frame_matches_floor();
    }

    // The floor must draw exactly what the picker draws, from a screen
    // scribbled over in between.
    bool frame_matches_floor()
    {
        frame();
        const std::vector<Uint8> picker = screen_bytes();
        SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 255, 0, 255));
        floor_frame(screen, imagen[kBackground - 1], font, rows);
        return rows.count == kRows && picker == screen_bytes() && salir == 0;
    }
};

Started &started()
{
    static Started shared;
    return shared;
}

// Picker and floor in alternation: the figures that scripts/bench.sh reports.
void paired_frames(benchmark::State &state, const std::string &folder)
{
    Started &ready = started();
    if (!ready.show(folder))
        return state.SkipWithError("start-up failed or the floor draws another picture");
    paired::run(
        state, [] { frame(); },
        [&ready] { floor_frame(screen, imagen[kBackground - 1], font, ready.rows); }, [] {});
    if (salir != 0)
        state.SkipWithError("an event arrived and was handled during the run");
}

void BM_FramePaired(benchmark::State &state)
{
    paired_frames(state, ".");
}

// The same against the length of the names shown: the argument.
void BM_FrameNamesPaired(benchmark::State &state)
{
    paired_frames(state, fixture(static_cast<int>(state.range(0))));
}

// The background as the same picture held in 8 bits per pixel with a
// palette, which a paletted PNG would load as: null when the picture has
// more than 256 colours.
SDL_Surface *paletted_copy(SDL_Surface *picture)
{
    SDL_Surface *copy = SDL_CreateRGBSurface(SDL_SWSURFACE, picture->w, picture->h, 8, 0, 0, 0, 0);
    std::map<Uint32, Uint8> index;
    SDL_Color palette[256];
    SDL_LockSurface(picture);
    const int depth = picture->format->BytesPerPixel;
    for (int y = 0; y < picture->h && copy != nullptr; y++)
        for (int x = 0; x < picture->w; x++) {
            Uint32 value = 0;
            memcpy(&value, static_cast<Uint8 *>(picture->pixels) + y * picture->pitch + x * depth,
                   static_cast<size_t>(depth));
            SDL_Color c{};
            SDL_GetRGB(value, picture->format, &c.r, &c.g, &c.b);
            const Uint32 key = static_cast<Uint32>(c.r << 16 | c.g << 8 | c.b);
            auto found = index.find(key);
            if (found == index.end()) {
                if (index.size() == 256) {
                    SDL_FreeSurface(copy);
                    copy = nullptr;
                    break;
                }
                palette[index.size()] = c;
                found = index.emplace(key, static_cast<Uint8>(index.size())).first;
            }
            static_cast<Uint8 *>(copy->pixels)[y * copy->pitch + x] = found->second;
        }
    SDL_UnlockSurface(picture);
    if (copy != nullptr)
        SDL_SetColors(copy, palette, 0, static_cast<int>(index.size()));
    return copy;
}

// Not a floor: what the background's blit costs as the artwork stores it
// (its PNG's pixel format) against the same picture stored paletted. Both
// must leave the same pixels on the screen.
void BM_BackgroundBlitPaired(benchmark::State &state)
{
    if (!started().show("."))
        return state.SkipWithError("start-up failed");
    SDL_Surface *as_loaded = imagen[kBackground - 1];
    SDL_Surface *paletted = paletted_copy(as_loaded);
    if (paletted == nullptr)
        return state.SkipWithError("the background has more than 256 colours");
    SDL_Rect corner = {0, 0, 0, 0};
    SDL_BlitSurface(paletted, nullptr, screen, &corner);
    const std::vector<Uint8> from_paletted = screen_bytes();
    corner = {0, 0, 0, 0};
    SDL_BlitSurface(as_loaded, nullptr, screen, &corner);
    if (screen_bytes() != from_paletted) {
        SDL_FreeSurface(paletted);
        return state.SkipWithError("the paletted copy draws another picture");
    }
    paired::run(
        state,
        [as_loaded] {
            SDL_Rect at = {0, 0, 0, 0};
            SDL_BlitSurface(as_loaded, nullptr, screen, &at);
        },
        [paletted] {
            SDL_Rect at = {0, 0, 0, 0};
            SDL_BlitSurface(paletted, nullptr, screen, &at);
        },
        [] {});
    state.counters["source_bits"] = as_loaded->format->BitsPerPixel;
    SDL_FreeSurface(paletted);
}

}  // namespace

BENCHMARK(BM_FramePaired)->UseManualTime();
BENCHMARK(BM_FrameNamesPaired)->UseManualTime()->Arg(kNameBytes[0])->Arg(kNameBytes[1])->Arg(kNameBytes[2]);
BENCHMARK(BM_BackgroundBlitPaired)->UseManualTime();
