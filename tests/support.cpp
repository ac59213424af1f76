#include "support.h"

#include "app/state.h"
#include "browse/input.h"
#include "browse/scanner.h"
#include "screen/draw.h"
#include "screen/list.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

int remove_one(const char *name, const struct stat *, int, struct FTW *)
{
    return remove(name);
}

}  // namespace

std::string read_all(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
}

void set_path(const std::string &folder)
{
    EXPECT_LT(folder.size(), path.size());
    path.fill('\0');
    folder.copy(path.data(), path.size() - 1);
}

Output capture(const std::function<void()> &work)
{
    fflush(stdout);
    fflush(stderr);
    FILE *out_file = tmpfile();
    FILE *err_file = tmpfile();
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fileno(out_file), 1);
    dup2(fileno(err_file), 2);
    work();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    lseek(fileno(out_file), 0, SEEK_SET);
    lseek(fileno(err_file), 0, SEEK_SET);
    Output output{read_all(fileno(out_file)), read_all(fileno(err_file))};
    fclose(out_file);
    fclose(err_file);
    return output;
}

std::string read_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &name, const std::string &bytes, mode_t mode)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    chmod(name.c_str(), mode);
}

void remove_tree(const std::string &name)
{
    nftw(name.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

void reset_state()
{
    release_listing();
    set_path("./");
    tempe.fill('\0');
    fdir.fill(0);
    fsms.fill(0);
    filelist.fill(0);
    cfdir = 0;
    cfsms = 0;
    seleccionado = 0;
    offset = 0;
    salir = 0;
    exit_status = 0;
    SDL_Event stale;
    while (SDL_PollEvent(&stale) != 0) {
    }
}

void PickerTest::SetUp()
{
    reset_state();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_cwd = here;
    char folder[] = "/tmp/cartpick-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root = folder;
    ASSERT_EQ(chdir(root.c_str()), 0);
    for (const char *image : images)
        write_file(image, read_file(std::string(CARTPICK_ASSETS) + "/" + image));
    load_images();
}

void PickerTest::TearDown()
{
    reset_state();
    ASSERT_EQ(chdir(previous_cwd.c_str()), 0);
    remove_tree(root);
}

void PickerTest::make_file(const std::string &name, const std::string &bytes)
{
    write_file(name, bytes);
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

std::string PickerTest::scan(const std::string &folder)
{
    set_path(folder);
    const Output output = capture([] { get_file_list(); });
    seleccionado = 0;
    offset = 0;
    return output.out;
}

std::vector<std::string> PickerTest::shown() const
{
    std::vector<std::string> names;
    for (int32_t p = 0; p + 1 < cfdir + cfsms; p++)
        names.emplace_back(namelist[filelist[p + 1]]->d_name);
    return names;
}

void PickerTest::press(SDLKey key)
{
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    handle(event);
}

void PickerTest::push_button(int button)
{
    SDL_Event event{};
    event.type = SDL_JOYBUTTONDOWN;
    event.jbutton.type = SDL_JOYBUTTONDOWN;
    event.jbutton.state = SDL_PRESSED;
    event.jbutton.button = static_cast<Uint8>(button);
    handle(event);
}

void PickerTest::handle(const SDL_Event &event)
{
    SDL_Event queued = event;
    ASSERT_EQ(SDL_PushEvent(&queued), 0);
    said = capture([] { input(); });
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
