/* An emulator stand-in that takes the screen the way the emulator does, for
 * the console's hand-over rows: bound over the card's ./vantelo, it is what
 * the picker starts. Built against the release's SDL 1.2, so that on the
 * console it needs what the emulator needs: the framebuffer and a virtual
 * terminal on classic SDL, the DRM device and the input devices on
 * sdl12-compat over SDL2's KMSDRM.
 *
 * Usage: ./vantelo ROM, with VANTELO_RECORD=DIR (the shell stand-in's
 * variable). Each record is written beside its place and renamed into it,
 * so that a reader never sees half of one:
 *
 *   parent  first of all, before SDL starts: "pid N" and "comm NAME" of the
 *           process that started it; while that is still the picker
 *           (comm "cartpick"), then "fd N TARGET" for each descriptor the
 *           picker holds, and last "still there yes" (or "no" when it went
 *           while it was being read: the lines before were still true)
 *   fds     its own descriptors, one a line
 *   argc    how many arguments it got; arg the first one, as raw bytes
 *           (written after the others: a reader that waits for arg finds
 *           them in place)
 *   video   "ok WxHxBITS DRIVER PIXEL R G B" once SDL_SetVideoMode has
 *           given it the screen and the fill of colour (R, G, B), as the
 *           surface's PIXEL value, has been flipped; or "failed WHAT: ERROR"
 *   input   "joysticks N", then a line for each event that came: "button N"
 *           (pad buttons are recorded and waited past), "key NAME" (a key
 *           ends the wait), or "none within S s"
 *   ended   "yes", once SDL has let go of the screen and the terminal */
#include <SDL.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kWidth = 320, kHeight = 240, kBits = 16, kWaitSeconds = 20, kPollMs = 10 };
/* Exact in 5-6-5, and in none of the picker's pictures. */
enum { kRed = 0x18, kGreen = 0xb4, kBlue = 0x68 };

static const char *record_dir;

/* Where each record grows before it is renamed into place. */
static char text[16384];
static size_t used;

static void add(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int wrote = vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    if (wrote > 0)
        used += (size_t)wrote < sizeof text - used ? (size_t)wrote : sizeof text - used - 1;
}

/* Writes what add() gathered (or the bytes given) as record NAME. */
static void record_bytes(const char *name, const char *bytes, size_t length)
{
    if (record_dir == NULL)
        return;
    char scratch[PATH_MAX];
    char final[PATH_MAX];
    snprintf(scratch, sizeof scratch, "%s/%s.tmp", record_dir, name);
    snprintf(final, sizeof final, "%s/%s", record_dir, name);
    FILE *out = fopen(scratch, "wb");
    if (out == NULL || fwrite(bytes, 1, length, out) != length || fclose(out) != 0) {
        fprintf(stderr, "vantelo stand-in: cannot write %s: %s\n", scratch, strerror(errno));
        exit(1);
    }
    if (rename(scratch, final) != 0) {
        fprintf(stderr, "vantelo stand-in: cannot rename %s: %s\n", scratch, strerror(errno));
        exit(1);
    }
}

static void record(const char *name)
{
    record_bytes(name, text, used);
    used = 0;
    text[0] = '\0';
}

/* The input record keeps every line so far. */
static void record_input(const char *format, ...)
{
    static char lines[4096];
    static size_t length;
    va_list args;
    va_start(args, format);
    const int wrote = vsnprintf(lines + length, sizeof lines - length, format, args);
    va_end(args);
    if (wrote > 0 && (size_t)wrote < sizeof lines - length)
        length += (size_t)wrote;
    record_bytes("input", lines, length);
}

static int read_small(const char *path, char *into, size_t size)
{
    FILE *in = fopen(path, "r");
    if (in == NULL)
        return 0;
    const size_t got = fread(into, 1, size - 1, in);
    fclose(in);
    into[got] = '\0';
    into[strcspn(into, "\n")] = '\0';
    return 1;
}

/* Who started it, and while that is the picker, what the picker holds: at
 * this moment the picker should have let go of the screen, the terminal
 * and the input devices. */
static void record_parent(void)
{
    pid_t parent = 0;
    char path[64];
    char comm[64] = "";
    /* A parent that ends between the two looks has handed this process on
     * to init by then: the parent is asked for again. */
    int found = 0;
    do {
        parent = getppid();
        snprintf(path, sizeof path, "/proc/%d/comm", (int)parent);
        found = read_small(path, comm, sizeof comm);
    } while (!found && getppid() != parent);
    if (!found)
        strcpy(comm, "(unreadable)");
    add("pid %d\ncomm %s\n", (int)parent, comm);
    if (strcmp(comm, "cartpick") == 0) {
        snprintf(path, sizeof path, "/proc/%d/fd", (int)parent);
        DIR *fds = opendir(path);
        int whole = fds != NULL;
        for (struct dirent *entry; fds != NULL && (entry = readdir(fds)) != NULL;) {
            if (entry->d_name[0] == '.')
                continue;
            char link[PATH_MAX];
            char target[PATH_MAX];
            snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
            const ssize_t length = readlink(link, target, sizeof target - 1);
            if (length < 0) {
                whole = 0;
                continue;
            }
            target[length] = '\0';
            add("fd %s %s\n", entry->d_name, target);
        }
        if (fds != NULL)
            closedir(fds);
        add("still there %s\n", whole && getppid() == parent ? "yes" : "no");
    }
    record("parent");
}

static void record_own_descriptors(void)
{
    /* The listing's own descriptor is the lowest free one, which opendir
     * takes next: the handheld's C library marks dirfd as not to be used. */
    const int own = open("/", O_RDONLY);
    if (own >= 0)
        close(own);
    DIR *fds = opendir("/proc/self/fd");
    if (fds == NULL)
        return;
    for (struct dirent *entry; (entry = readdir(fds)) != NULL;)
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != own)
            add("%s\n", entry->d_name);
    closedir(fds);
    record("fds");
}

static void record_arguments(int argc, char **argv)
{
    add("%d", argc - 1);
    record("argc");
    const char *first = argc > 1 ? argv[1] : "";
    record_bytes("arg", first, strlen(first));
}

static int failed(const char *what)
{
    add("failed %s: %s\n", what, SDL_GetError());
    record("video");
    SDL_Quit();
    return 1;
}

int main(int argc, char **argv)
{
    record_dir = getenv("VANTELO_RECORD");
    record_parent();
    record_own_descriptors();
    record_arguments(argc, argv);

    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0) {
        add("failed SDL_Init: %s\n", SDL_GetError());
        record("video");
        return 1;
    }
    const int joysticks = SDL_NumJoysticks();
    if (joysticks > 0)
        SDL_JoystickOpen(0);
    SDL_Surface *screen = SDL_SetVideoMode(kWidth, kHeight, kBits, SDL_FULLSCREEN);
    if (screen == NULL)
        return failed("SDL_SetVideoMode");
    SDL_ShowCursor(SDL_DISABLE);
    const Uint32 pixel = SDL_MapRGB(screen->format, kRed, kGreen, kBlue);
    if (SDL_FillRect(screen, NULL, pixel) != 0 || SDL_Flip(screen) != 0)
        return failed("the fill");
    char driver[32] = "";
    SDL_VideoDriverName(driver, sizeof driver);
    add("ok %dx%dx%d %s %lu %d %d %d\n", screen->w, screen->h, screen->format->BitsPerPixel, driver,
        (unsigned long)pixel, kRed, kGreen, kBlue);
    record("video");

    record_input("joysticks %d\n", joysticks);
    const Uint32 deadline = SDL_GetTicks() + kWaitSeconds * 1000;
    int done = 0;
    while (!done && SDL_GetTicks() < deadline) {
        SDL_Event event;
        if (SDL_PollEvent(&event) == 0) {
            SDL_Delay(kPollMs);
            continue;
        }
        if (event.type == SDL_JOYBUTTONDOWN) {
            record_input("button %d\n", event.jbutton.button);
        } else if (event.type == SDL_KEYDOWN) {
            record_input("key %s\n", SDL_GetKeyName(event.key.keysym.sym));
            done = 1;
        }
    }
    if (!done)
        record_input("none within %d s\n", kWaitSeconds);
    SDL_Quit();
    add("yes\n");
    record("ended");
    return 0;
}
