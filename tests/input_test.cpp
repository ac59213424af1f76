#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "screen/draw.h"
#include "support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

namespace {

// The buttons SDL numbers on the handheld's pad.
constexpr int kPadButtons = 19;

using NavigationTest = PickerTest;

struct PageCase {
    int shown;  // display positions 0 to shown - 1
    int32_t cursor;
    int32_t page;
    SDLKey key;
    int32_t want_cursor;
    int32_t want_page;
};

TEST_F(NavigationTest, MovesAndPagesByTheRules)
{
    const PageCase cases[] = {
        {1, 0, 0, SDLK_DOWN, 0, 0},  // ".." alone: nowhere to go
        {1, 0, 0, SDLK_UP, 0, 0},
        {6, 3, 0, SDLK_DOWN, 4, 4},  // leaving the bottom row shows the next page
        {6, 4, 4, SDLK_UP, 3, 0},    // leaving the top row shows the previous page
        {5, 4, 4, SDLK_DOWN, 4, 4},  // last entry, alone on its page
        {8, 0, 0, SDLK_UP, 0, 0},
        {8, 2, 0, SDLK_DOWN, 3, 0},
        {8, 2, 0, SDLK_UP, 1, 0},
        {9, 7, 4, SDLK_DOWN, 8, 8},
        {9, 5, 4, SDLK_UP, 4, 4},
        {9, 8, 8, SDLK_DOWN, 8, 8},
    };
    int folder = 0;
    for (const PageCase &c : cases) {
        const std::string name = "p" + std::to_string(folder++);
        make_roms(name, c.shown - 1);
        scan("./" + name + "/");
        ASSERT_EQ(static_cast<int>(shown().size()), c.shown);
        seleccionado = c.cursor;
        offset = c.page;
        press(c.key);
        EXPECT_EQ(seleccionado, c.want_cursor) << name << " from " << c.cursor;
        EXPECT_EQ(offset, c.want_page) << name << " from " << c.cursor;
        EXPECT_EQ(salir, 0);
    }
}

TEST_F(NavigationTest, DownWalksToTheLastEntryAndStops)
{
    make_roms("t", 10);
    scan("./t/");
    const int32_t last = cfdir + cfsms - 2;
    for (int i = 0; i < 20; i++) {
        press(SDLK_DOWN);
        EXPECT_EQ(offset % kRows, 0);
        EXPECT_LE(offset, seleccionado);
        EXPECT_LE(seleccionado, offset + kRows - 1);
    }
    EXPECT_EQ(seleccionado, last);
    for (int i = 0; i < 20; i++)
        press(SDLK_UP);
    EXPECT_EQ(seleccionado, 0);
    EXPECT_EQ(offset, 0);
}

TEST_F(NavigationTest, KeysAndPadButtonsMeanTheSame)
{
    make_roms("t", 6);
    const auto from_middle = [this] {
        scan("./t/");
        seleccionado = 2;
    };
    from_middle();
    press(SDLK_DOWN);
    const int32_t key_down = seleccionado;
    from_middle();
    press_button(kPadDown);
    EXPECT_EQ(seleccionado, key_down);
    EXPECT_EQ(key_down, 3);

    from_middle();
    press(SDLK_UP);
    const int32_t key_up = seleccionado;
    from_middle();
    press_button(kPadUp);
    EXPECT_EQ(seleccionado, key_up);
    EXPECT_EQ(key_up, 1);

    press(SDLK_ESCAPE);
    EXPECT_EQ(salir, 1);
    salir = 0;
    press_button(kPadStart);
    EXPECT_EQ(salir, 1);
}

// Each of the stick's buttons from the middle of a list, on the handheld's
// own pad and on any other joystick: the diagonals beside up and down move
// on the handheld's pad alone, every other button moves nothing on either.
TEST_F(NavigationTest, EachStickButtonMovesAsItsPadSays)
{
    make_roms("t", 6);
    const int moved_on_other[kMoveButtonBits] = {-1, 0, 0, 0, 1, 0, 0, 0};
    const int moved_on_handheld[kMoveButtonBits] = {-1, -1, 0, 1, 1, 1, 0, -1};
    for (const bool handheld : {false, true}) {
        for (int button = 0; button < kPadButtons; button++) {
            if (button == kPadStart || button == kPadB)
                continue;
            scan("./t/");
            seleccionado = 2;
            handheld_pad = handheld;
            handle(button_event(SDL_JOYBUTTONDOWN, button));
            handle(button_event(SDL_JOYBUTTONUP, button));
            const int *moved = handheld ? moved_on_handheld : moved_on_other;
            const int want = button < kMoveButtonBits ? moved[button] : 0;
            EXPECT_EQ(seleccionado, 2 + want) << "button " << button << (handheld ? " on the handheld's pad" : "");
            EXPECT_EQ(offset, 0);
            EXPECT_EQ(salir, 0);
            EXPECT_STREQ(path.data(), "./t/");
        }
    }
}

struct PushCase {
    const char *what;
    bool handheld;
    std::vector<std::pair<Uint8, int>> events;  // queued all at once, then taken one per step
    int32_t moved;
};

// One push of the handheld's stick between two switches sets both: together
// in one word of its driver, or rocking from one to the other. It moves
// once; a second push, after both are let go, moves again.
TEST_F(NavigationTest, OnePushBetweenTwoSwitchesMovesOnce)
{
    constexpr Uint8 kDown = SDL_JOYBUTTONDOWN;
    constexpr Uint8 kUp = SDL_JOYBUTTONUP;
    const PushCase cases[] = {
        {"up and up-left together", true,
         {{kDown, kPadUp}, {kDown, kPadUpLeft}, {kUp, kPadUp}, {kUp, kPadUpLeft}}, -1},
        {"down-left and down together", true,
         {{kDown, kPadDownLeft}, {kDown, kPadDown}, {kUp, kPadDownLeft}, {kUp, kPadDown}}, 1},
        {"rocking between up and up-right", true,
         {{kDown, kPadUpRight}, {kDown, kPadUp}, {kUp, kPadUpRight}, {kDown, kPadUpRight}, {kUp, kPadUp},
          {kUp, kPadUpRight}},
         -1},
        {"two pushes", true,
         {{kDown, kPadUp}, {kDown, kPadUpLeft}, {kUp, kPadUp}, {kUp, kPadUpLeft}, {kDown, kPadUpLeft},
          {kUp, kPadUpLeft}},
         -2},
        {"down-right, let go, down", true,
         {{kDown, kPadDownRight}, {kUp, kPadDownRight}, {kDown, kPadDown}, {kUp, kPadDown}}, 2},
        {"another joystick's up and its button 1", false,
         {{kDown, kPadUp}, {kDown, kPadUpLeft}, {kUp, kPadUp}, {kUp, kPadUpLeft}}, -1},
    };
    make_roms("t", 6);
    for (const PushCase &c : cases) {
        scan("./t/");
        seleccionado = 3;
        handheld_pad = c.handheld;
        held_moves = 0;
        for (const auto &[type, button] : c.events) {
            SDL_Event event = button_event(type, button);
            ASSERT_EQ(SDL_PushEvent(&event), 0);
        }
        for (size_t i = 0; i < c.events.size(); i++)
            input();
        EXPECT_EQ(seleccionado, 3 + c.moved) << c.what;
        EXPECT_EQ(salir, 0) << c.what;
    }
}

TEST_F(NavigationTest, IgnoresEveryOtherEvent)
{
    make_roms("t", 6);
    scan("./t/");
    seleccionado = 2;
    std::vector<SDL_Event> events(8);
    events[0].type = SDL_KEYUP;
    events[0].key.keysym.sym = SDLK_DOWN;
    events[1].type = SDL_JOYBUTTONUP;
    events[1].jbutton.button = kPadDown;
    events[2].type = SDL_QUIT;
    events[3].type = SDL_KEYDOWN;
    events[3].key.keysym.sym = SDLK_a;
    events[4].type = SDL_KEYDOWN;
    events[4].key.keysym.sym = SDLK_LSHIFT;
    events[5].type = SDL_JOYBUTTONDOWN;
    events[5].jbutton.button = 1;
    events[6].type = SDL_MOUSEMOTION;
    events[7].type = SDL_JOYBUTTONDOWN;
    events[7].jbutton.button = SDLK_DOWN & 0xff;  // a key code arriving as a button
    for (const SDL_Event &event : events) {
        handle(event);
        EXPECT_EQ(seleccionado, 2) << "event type " << int(event.type);
        EXPECT_EQ(offset, 0);
        EXPECT_EQ(salir, 0);
        EXPECT_STREQ(path.data(), "./t/");
    }
}

TEST_F(NavigationTest, ModifiersDoNotChangeAKey)
{
    make_roms("t", 6);
    scan("./t/");
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = SDLK_DOWN;
    event.key.keysym.mod = static_cast<SDLMod>(KMOD_LSHIFT | KMOD_LCTRL);
    handle(event);
    EXPECT_EQ(seleccionado, 1);
}

TEST_F(NavigationTest, HandlesOneEventPerStep)
{
    make_roms("t", 6);
    scan("./t/");
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(push_key(SDLK_DOWN));
    input();
    EXPECT_EQ(seleccionado, 1);
    input();
    EXPECT_EQ(seleccionado, 2);
    input();
    input();
    EXPECT_EQ(seleccionado, 3);
}

TEST_F(NavigationTest, OpenAppendsTheNameAndRescansAtTheTop)
{
    make_dir("t");
    make_dir("t/Games");
    make_file("t/Games/racer.sms");
    make_roms("t/Games/more", 1);
    make_file("t/top.gg");
    scan("./t/");
    const std::vector<std::string> top = shown();
    press(SDLK_DOWN);
    press(SDLK_RETURN);
    EXPECT_STREQ(path.data(), "./t/Games/");
    EXPECT_EQ(shown(), (std::vector<std::string>{"..", "more", "racer.sms"}));
    press(SDLK_DOWN);
    EXPECT_EQ(seleccionado, 1);
    press_button(kPadB);
    EXPECT_STREQ(path.data(), "./t/Games/more/");
    EXPECT_EQ(seleccionado, 0);
    EXPECT_EQ(offset, 0);
    press(SDLK_RETURN);
    press(SDLK_RETURN);
    EXPECT_STREQ(path.data(), "./t/Games/more/../../");
    EXPECT_EQ(shown(), top);
    EXPECT_EQ(salir, 0);
}

TEST_F(NavigationTest, AfterAFailedScanOnlyQuitActs)
{
    make_dir("t");
    make_dir("t/gone");
    scan("./t/");
    ASSERT_EQ(rmdir("t/gone"), 0);
    press(SDLK_DOWN);
    press(SDLK_RETURN);
    EXPECT_EQ(said.err, "scandir: No such file or directory\n");
    EXPECT_STREQ(path.data(), "./t/gone/");
    ASSERT_EQ(cfdir + cfsms, 0);
    for (SDLKey key : {SDLK_DOWN, SDLK_UP, SDLK_RETURN}) {
        press(key);
        EXPECT_EQ(seleccionado, 0);
        EXPECT_EQ(offset, 0);
        EXPECT_STREQ(path.data(), "./t/gone/");
    }
    EXPECT_EQ(salir, 0);
    press(SDLK_ESCAPE);
    EXPECT_EQ(salir, 1);
}

// A listing as a file system without "." gives it (a FAT card's root
// through FUSE), put into the state as the scan leaves it: nothing is
// hidden, each position names its own entry, and the last one is reached.
TEST_F(NavigationTest, WithoutDotEveryEntryIsShownAndReached)
{
    const char *const names[] = {"..", "Games", "ab.gg", "racer.sms"};
    constexpr int32_t kNames = 4;
    auto **listing = static_cast<struct dirent **>(malloc(kNames * sizeof(struct dirent *)));
    for (int32_t i = 0; i < kNames; i++) {
        listing[i] = static_cast<struct dirent *>(calloc(1, sizeof(struct dirent)));
        strcpy(listing[i]->d_name, names[i]);
    }
    namelist = listing;
    cnamelist = kNames;
    cfdir = 2;
    cfsms = 2;
    filelist.resize(kNames);
    for (int32_t i = 0; i < kNames; i++)
        filelist[i] = i;
    EXPECT_EQ(shown(), (std::vector<std::string>{"..", "Games", "ab.gg", "racer.sms"}));
    EXPECT_EQ(last_position(), 3);
    EXPECT_TRUE(folder_at(0));
    EXPECT_TRUE(folder_at(1));
    EXPECT_FALSE(folder_at(2));
    for (int i = 0; i < 6; i++)
        press(SDLK_DOWN);
    EXPECT_EQ(seleccionado, 3);
    EXPECT_EQ(offset, 0);

    // The same list behind a ".": that one is hidden, and only that one.
    strcpy(listing[0]->d_name, ".");
    EXPECT_EQ(shown(), (std::vector<std::string>{"Games", "ab.gg", "racer.sms"}));
    EXPECT_EQ(last_position(), 2);
    EXPECT_TRUE(folder_at(0));
    EXPECT_FALSE(folder_at(1));
}

// Pads path with "./" steps (and one extra "/") to `length` bytes, so it
// still names t.
void pad_path(size_t length)
{
    std::string padded = "./t/";
    while (padded.size() + 2 <= length)
        padded += "./";
    if (padded.size() < length)
        padded += "/";
    ASSERT_EQ(padded.size(), length);
    ASSERT_TRUE(set_path(padded));
}

// The system opens paths of up to kSystemPathBytes bytes, terminator
// included; a folder whose path would be longer is refused before the
// rescan, which the system would refuse anyway.
TEST_F(NavigationTest, RefusesAFolderWhosePathTheSystemWouldRefuse)
{
    make_dir("t");
    for (const char *folder : {"t/A", "t/B", "t/C", "t/D", "t/Games"})
        make_dir(folder);
    scan("./t/");
    const std::vector<std::string> listed = shown();
    ASSERT_EQ(listed.back(), "Games");
    for (int i = 0; i < 5; i++)
        press(SDLK_DOWN);
    ASSERT_EQ(offset, kRows) << "Games is on the second page";
    const size_t room = kSystemPathBytes - 1 - std::string("Games/").size();
    pad_path(room + 1);
    const std::string before = path.data();
    press(SDLK_RETURN);
    EXPECT_EQ(said.err, "Unable to enter Games: path too long\n");
    EXPECT_EQ(said.out, "");
    EXPECT_EQ(path.data(), before);
    EXPECT_EQ(seleccionado, 5);
    EXPECT_EQ(offset, kRows);
    EXPECT_EQ(shown(), listed);
    press(SDLK_UP);
    EXPECT_EQ(seleccionado, 4);
    press(SDLK_DOWN);
    EXPECT_EQ(seleccionado, 5);

    // One byte less and it fits exactly, terminator included: entered and
    // read like any other folder.
    pad_path(room);
    press(SDLK_RETURN);
    EXPECT_EQ(said.err, "");
    EXPECT_EQ(std::string(path.data()).size(), static_cast<size_t>(kSystemPathBytes - 1));
    EXPECT_EQ(std::string(path.data()).substr(room), "Games/");
    EXPECT_EQ(shown(), std::vector<std::string>{".."});
    press(SDLK_ESCAPE);
    EXPECT_EQ(salir, 1);
}

TEST_F(NavigationTest, F5ReloadsTheImagesFromDisk)
{
    SDL_Surface *const before = imagen[kBackground - 1];
    const int icon_width = imagen[kRomIcon - 1]->w;
    ASSERT_NE(before->w, icon_width);
    ASSERT_TRUE(write_file(images[kBackground - 1], read_file(images[kRomIcon - 1])));
    press(SDLK_F5);
    EXPECT_EQ(imagen[kBackground - 1]->w, icon_width);
    EXPECT_EQ(salir, 0);
}

TEST_F(NavigationTest, FailedReloadEndsTheProcess)
{
    ASSERT_EQ(unlink(images[kLoadingImage - 1]), 0);
    ASSERT_TRUE(push_key(SDLK_F5));
    EXPECT_EXIT(input(), ::testing::ExitedWithCode(1), "^Unable to init SDL: .*loading\\.png");
}

}  // namespace
