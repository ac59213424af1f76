// Stretches of the picker and of the frame's floor between marker calls, for
// instruction counters (scripts/bench-arm.sh runs it under qemu's counting
// plugin and under callgrind). Each stretch runs once untimed first, so
// that both sides are counted warm, as in a long run.
//
//   cartpick_bench_counts frame LENGTH   in a new folder of 3 subfolders and
//       5 ROMs whose names are all LENGTH bytes long: the picker's frame,
//       the floor's frame, the background blit and a copy of the whole
//       screen (which stands in for presenting it), each kFrames times,
//       then the floor's frame again, taken apart at each library call
//   cartpick_bench_counts scan FOLDER    the picker's scan (its floor, the
//       job floor, is counted as a program of its own)
//
// It names the stretches on stderr ("stretch NAME REPEATS"), in order; each
// lies between two marks, the first and second mark, the third and fourth...
// A stretch taken apart ("parts NAME REPEATS PART...", the parts of one
// repeat) spans REPEATS x PARTS + 1 marks: each part lies between the mark
// made as it begins and the next.
#include "app/app.h"
#include "app/state.h"
#include "browse/scanner.h"
#include "frame_floor.h"
#include "mark.h"
#include "screen/draw.h"
#include "support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 10;
constexpr int kScreenBytes = kScreenWidth * kScreenHeight * (kScreenDepth / 8);
unsigned char presented[kScreenBytes];

[[noreturn]] void fail(const char *why)
{
    fprintf(stderr, "cartpick_bench_counts: %s\n", why);
    exit(1);
}

// A folder of a fixed name under $TMPDIR, made empty: a random name (as
// mkdtemp's) would make the counts differ from run to run.
std::string fresh_folder(const char *tag)
{
    const char *tmp = getenv("TMPDIR");
    const std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag;
    remove_tree(folder);
    if (mkdir(folder.c_str(), 0755) != 0)
        fail("cannot make a folder under $TMPDIR");
    return folder;
}

void present()
{
    memcpy(presented, screen->pixels, sizeof presented);
    // The copy's bytes are never read: keep the compiler from dropping it.
    asm volatile("" : : "r"(presented) : "memory");
}

void stretch(const char *name, int repeats)
{
    fprintf(stderr, "stretch %s %d\n", name, repeats);
}

template <typename Work>
void counted(const char *name, int repeats, Work work)
{
    for (int i = 0; i < repeats; i++)
        work();
    stretch(name, repeats);
    cartpick_bench_mark();
    for (int i = 0; i < repeats; i++)
        work();
    cartpick_bench_mark();
}

// Names of the frame's parts, as bench/arm_report.py reads them.
const char *const kPartNames[] = {"poll", "background", "render", "text_blit", "free", "icon", "present"};
static_assert(sizeof kPartNames / sizeof *kPartNames == static_cast<size_t>(FramePart::kPresent) + 1,
              "a name for every part");

// The floor's frame taken apart, warm as the other stretches: a mark as each
// part begins and one after the last frame. On stderr, "parts NAME REPEATS
// PART..." names one frame's parts in their order.
void counted_parts(const char *name, int repeats, SDL_Surface *background, const FloorRows &rows)
{
    // Named as the first warm frame runs: nothing on the heap that would move
    // where the counted frames' surfaces lie.
    fprintf(stderr, "parts %s %d", name, repeats);
    floor_frame_in_parts(screen, background, font, rows,
                         [](FramePart part) { fprintf(stderr, " %s", kPartNames[static_cast<int>(part)]); });
    fprintf(stderr, "\n");
    for (int i = 1; i < repeats; i++)
        floor_frame(screen, background, font, rows);
    for (int i = 0; i < repeats; i++)
        floor_frame_in_parts(screen, background, font, rows, [](FramePart) { cartpick_bench_mark(); });
    cartpick_bench_mark();
}

void frames(size_t length)
{
    if (length < 16 || length > 255)
        fail("a frame's names are 16 to 255 bytes long");
    const std::string root = fresh_folder("cartpick-counts");
    fill_frame_folder(root, static_cast<int>(length));
    install_assets(root);
    if (chdir(root.c_str()) != 0)
        fail("cannot enter the folder");
    {
        TraceFile trace(root + "/startup-trace.txt");
        startup();
    }
    SDL_Surface *background = imagen[kBackground - 1];
    const FloorRows rows = floor_rows(imagen[kFolderIcon - 1], imagen[kRomIcon - 1]);
    if (static_cast<size_t>(screen->pitch * screen->h) != sizeof presented)
        fail("the screen is not 320x240 at 16 bits");
    // The floor must draw exactly what the picker draws, on a scribbled screen.
    frame();
    const std::vector<Uint8> mine = screen_bytes();
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 255, 0, 255));
    floor_frame(screen, background, font, rows);
    if (rows.count != kRows || font == nullptr || mine != screen_bytes() || salir != 0)
        fail("start-up failed or the floor draws another picture");

    counted("frame", kFrames, [] { frame(); });
    counted("frame_floor", kFrames, [&] { floor_frame(screen, background, font, rows); });
    counted("background", kFrames, [background] {
        SDL_Rect corner = {0, 0, 0, 0};
        SDL_BlitSurface(background, nullptr, screen, &corner);
    });
    counted("present", kFrames, present);
    counted_parts("frame_parts", kFrames, background, rows);
    if (salir != 0)
        fail("an event arrived and was handled during the run");
    remove_tree(root);
}

void scans(const char *folder)
{
    if (chdir(folder) != 0)
        fail("cannot enter the folder");
    const std::string scratch = fresh_folder("cartpick-counts-scan");
    {
        TraceFile trace(scratch + "/picker.txt");
        counted("scan", 1, [] { get_file_list(); });
    }
    remove_tree(scratch);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "frame") != 0 && strcmp(argv[1], "scan") != 0))
        fail("usage: cartpick_bench_counts frame LENGTH | scan FOLDER");
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    const std::string scratch = fresh_folder("cartpick-counts-main");
    buffer_stdout_like_a_file(scratch);
    remove_tree(scratch);
    if (strcmp(argv[1], "frame") == 0)
        frames(static_cast<size_t>(atoi(argv[2])));
    else
        scans(argv[2]);
    return 0;
}
