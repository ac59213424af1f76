#include "support.h"

#include "app/app.h"
#include "app/state.h"
#include "app/surroundings.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "launch/launch.h"
#include "screen/draw.h"
#include "screen/list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void reset_state()
{
    release_listing();
    set_path("./");
    tempe.fill('\0');
    fdir.clear();
    fsms.clear();
    filelist.clear();
    cfdir = 0;
    cfsms = 0;
    seleccionado = 0;
    offset = 0;
    salir = 0;
    exit_status = 0;
    chosen.clear();
    stage = kRunning;
    caught_signal = 0;
    SDL_Event stale;
    while (SDL_PollEvent(&stale) != 0) {
    }
}

bool open_session()
{
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return false;
    }
    screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, kScreenDepth, 0);
    if (screen == nullptr || TTF_Init() < 0) {
        fprintf(stderr, "video or font library: %s\n", SDL_GetError());
        return false;
    }
    font = TTF_OpenFont(CARTPICK_FONT_FILE, kFontPoints);
    if (font == nullptr) {
        fprintf(stderr, "font %s: %s\n", CARTPICK_FONT_FILE, SDL_GetError());
        return false;
    }
    return true;
}

void end_as_main_does()
{
    if (salir == 0 || chosen.empty())
        return;
    begin_leaving();
    hand_over();
    if (!open_session())
        abort();
}

void PickerTest::SetUp()
{
    reset_state();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_cwd = here;
    root = make_temp_folder("test");
    records = make_temp_folder("records");
    ASSERT_EQ(chdir(root.c_str()), 0);
    for (const char *image : images)
        ASSERT_TRUE(write_file(image, read_file(std::string(CARTPICK_ASSETS) + "/" + image)));
    load_images();
}

void PickerTest::TearDown()
{
    reset_state();
    unsetenv("VANTELO_RECORD");
    ASSERT_EQ(chdir(previous_cwd.c_str()), 0);
    remove_tree(root);
    remove_tree(records);
}

void PickerTest::make_file(const std::string &name, const std::string &bytes)
{
    ASSERT_TRUE(write_file(name, bytes)) << name << ": " << strerror(errno);
}

void PickerTest::make_dir(const std::string &name)
{
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name << ": " << strerror(errno);
}

void PickerTest::make_link(const std::string &target, const std::string &name)
{
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name << ": " << strerror(errno);
}

void PickerTest::make_roms(const std::string &folder, int count)
{
    make_dir(folder);
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/game%04d.sms", i);
        make_file(folder + name);
    }
}

void PickerTest::use_standin(mode_t mode)
{
    ASSERT_TRUE(install_standin(".", mode));
    record_standin_into(records);
}

std::string PickerTest::recorded(const std::string &name) const
{
    // arg is renamed into place last: once it is there, so is the rest.
    wait_for_file(records + "/arg");
    return read_file(records + "/" + name);
}

std::string PickerTest::scan(const std::string &folder)
{
    EXPECT_TRUE(set_path(folder)) << folder.size() << " bytes";
    const Output output = capture([] { get_file_list(); });
    seleccionado = 0;
    offset = 0;
    return output.out;
}

std::vector<std::string> PickerTest::shown() const
{
    std::vector<std::string> names;
    for (int32_t p = 0; p <= last_position(); p++)
        names.emplace_back(name_at(p));
    return names;
}

void PickerTest::press(SDLKey key)
{
    ASSERT_TRUE(push_key(key));
    said = capture([] {
        input();
        end_as_main_does();
    });
}

void PickerTest::press_button(int button)
{
    ASSERT_TRUE(push_button(button));
    said = capture([] {
        input();
        end_as_main_does();
    });
}

void PickerTest::handle(const SDL_Event &event)
{
    SDL_Event queued = event;
    ASSERT_EQ(SDL_PushEvent(&queued), 0);
    said = capture([] {
        input();
        end_as_main_does();
    });
}

void PickerTest::draw()
{
    putimage(kBackground, 0, 0);
    listaarchivos();
}

SDL_Color PickerTest::pixel(int x, int y) const
{
    SDL_LockSurface(screen);
    const auto *row = static_cast<const Uint8 *>(screen->pixels) + y * screen->pitch;
    Uint32 value = 0;
    memcpy(&value, row + x * screen->format->BytesPerPixel, screen->format->BytesPerPixel);
    SDL_UnlockSurface(screen);
    SDL_Color colour{};
    SDL_GetRGB(value, screen->format, &colour.r, &colour.g, &colour.b);
    return colour;
}
