/* Preloaded into the picker by test_pad.py: makes the FIFO named by
 * SDL_JOYSTICK_DEVICE answer the joystick driver's queries the way the
 * GP2X's pad does (19 buttons, no axes), so that SDL's own Linux joystick
 * driver opens it as a pad and reads the struct js_event records the test
 * writes into it. Every other descriptor and request goes to the real
 * ioctl. Test-only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/joystick.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

enum { PAD_BUTTONS = 19, PAD_AXES = 0 };
static const char pad_name[] = "cartpick test pad (GP2X layout)";

static int is_pad(int fd)
{
    const char *device = getenv("SDL_JOYSTICK_DEVICE");
    struct stat pad, open_file;
    if (device == NULL || stat(device, &pad) != 0 || fstat(fd, &open_file) != 0)
        return 0;
    return S_ISFIFO(open_file.st_mode) && pad.st_dev == open_file.st_dev && pad.st_ino == open_file.st_ino;
}

/* JSIOCGNAME(len) carries the buffer's length in its size field. */
static int answer_name(unsigned long request, char *buffer)
{
    const size_t room = _IOC_SIZE(request);
    const size_t length = sizeof pad_name < room ? sizeof pad_name : room;
    memcpy(buffer, pad_name, length);
    if (length > 0)
        buffer[length - 1] = '\0';
    return (int)length;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (is_pad(fd)) {
        if (request == JSIOCGVERSION) {
            *(__u32 *)argument = JS_VERSION;
            return 0;
        }
        if (request == JSIOCGAXES) {
            *(__u8 *)argument = PAD_AXES;
            return 0;
        }
        if (request == JSIOCGBUTTONS) {
            *(__u8 *)argument = PAD_BUTTONS;
            return 0;
        }
        if (_IOC_TYPE(request) == 'j' && _IOC_NR(request) == _IOC_NR(JSIOCGNAME(0)) &&
            _IOC_DIR(request) == _IOC_READ)
            return answer_name(request, argument);
    }
    int (*real)(int, unsigned long, ...) = NULL;
    /* The way POSIX gives for a function pointer out of dlsym. */
    *(void **)&real = dlsym(RTLD_NEXT, "ioctl");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, argument);
}
