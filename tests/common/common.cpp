#include "common.h"

#include "app/state.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// How long wait_for_file waits, in steps of kWaitStepUs.
constexpr int kWaitSteps = 500;
constexpr useconds_t kWaitStepUs = 10000;

int remove_one(const char *name, const struct stat *, int, struct FTW *)
{
    return remove(name);
}

}  // namespace

std::string read_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool write_file(const std::string &name, const std::string &bytes, mode_t mode)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // The mode is set whatever the umask, and on a file that was there before.
    return close(fd) == 0 && whole && chmod(name.c_str(), mode) == 0;
}

std::string read_all(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
}

void remove_tree(const std::string &name)
{
    nftw(name.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string make_temp_folder(const char *tag)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cartpick-" +
                          tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fprintf(stderr, "cannot make %s: %s\n", pattern.c_str(), strerror(errno));
        exit(2);
    }
    return pattern;
}

bool wait_for_file(const std::string &name)
{
    for (int i = 0; i < kWaitSteps; i++) {
        if (access(name.c_str(), F_OK) == 0)
            return true;
        usleep(kWaitStepUs);
    }
    return access(name.c_str(), F_OK) == 0;
}

bool set_path(const std::string &folder)
{
    if (folder.size() >= path.size())
        return false;
    path.fill('\0');
    folder.copy(path.data(), path.size() - 1);
    return true;
}

bool push_key(SDLKey key)
{
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    return SDL_PushEvent(&event) == 0;
}

SDL_Event button_event(Uint8 type, int button)
{
    SDL_Event event{};
    event.type = type;
    event.jbutton.type = type;
    event.jbutton.state = type == SDL_JOYBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.jbutton.button = static_cast<Uint8>(button);
    return event;
}

bool push_button(int button)
{
    SDL_Event event = button_event(SDL_JOYBUTTONDOWN, button);
    return SDL_PushEvent(&event) == 0;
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

int wait_bounded(pid_t child)
{
    int status = 0;
    for (int i = 0; i < 2 * kWaitSteps; i++) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(kWaitStepUs);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

ChildRun in_child(const std::function<void()> &work)
{
    fflush(stdout);
    ChildRun run;
    int out[2];
    if (pipe(out) != 0) {
        run.status = -1;
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], 1);
        close(out[1]);
        work();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    // Reaped before its output is read: a process the child started may keep
    // the pipe open, and may be waiting for the child to be gone.
    if (child < 0 || waitpid(child, &run.status, 0) != child)
        run.status = -1;
    run.out = read_all(out[0]);
    close(out[0]);
    return run;
}

bool install_standin(const std::string &folder, mode_t mode)
{
    const std::string script = read_file(CARTPICK_STANDIN);
    return !script.empty() && write_file(folder + "/vantelo", script, mode);
}

void record_standin_into(const std::string &folder)
{
    setenv("VANTELO_RECORD", folder.c_str(), 1);
}
