/* What a virtual terminal is left as, for the console rows: the two
 * settings a program that takes the console changes and must put back.
 *
 * Usage: cartpick-vt state TTY...
 *          one line per terminal: "TTY MODE KBMODE", its display mode
 *          (KDGETMODE: 0 text, 1 graphics) and keyboard mode (KDGKBMODE:
 *          0 raw, 1 translated, 2 medium raw, 3 Unicode, 4 off)
 *        cartpick-vt leave TTY MODE
 *          sets TTY's display mode (KDSETMODE) and ends without putting
 *          it back, as a program that crashed in graphics mode leaves it
 *        cartpick-vt pending TTY
 *          writes out what waits to be read on TTY, as the shell on it
 *          would read it next: a line not yet ended is taken too (the
 *          terminal is read without line editing for a moment, and its
 *          settings are put back) */
#include <fcntl.h>
#include <linux/kd.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static int open_terminal(const char *name)
{
    const int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        perror(name);
    return fd;
}

static int state(int count, char **names)
{
    for (int i = 0; i < count; i++) {
        const int fd = open_terminal(names[i]);
        if (fd < 0)
            return 1;
        int mode = -1;
        int kbmode = -1;
        if (ioctl(fd, KDGETMODE, &mode) != 0 || ioctl(fd, KDGKBMODE, &kbmode) != 0) {
            perror(names[i]);
            close(fd);
            return 1;
        }
        close(fd);
        printf("%s %d %d\n", names[i], mode, kbmode);
    }
    return 0;
}

static int pending(const char *name)
{
    const int fd = open_terminal(name);
    if (fd < 0)
        return 1;
    struct termios was;
    if (tcgetattr(fd, &was) != 0) {
        perror(name);
        close(fd);
        return 1;
    }
    struct termios raw = was;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    char bytes[4096];
    ssize_t got;
    while ((got = read(fd, bytes, sizeof bytes)) > 0)
        fwrite(bytes, 1, (size_t)got, stdout);
    tcsetattr(fd, TCSANOW, &was);
    close(fd);
    return 0;
}

static int leave(const char *name, const char *mode)
{
    const int fd = open_terminal(name);
    if (fd < 0)
        return 1;
    if (ioctl(fd, KDSETMODE, strcmp(mode, "1") == 0 ? KD_GRAPHICS : KD_TEXT) != 0) {
        perror(name);
        close(fd);
        return 1;
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "state") == 0)
        return state(argc - 2, argv + 2);
    if (argc == 3 && strcmp(argv[1], "pending") == 0)
        return pending(argv[2]);
    if (argc == 4 && strcmp(argv[1], "leave") == 0)
        return leave(argv[2], argv[3]);
    fprintf(stderr, "usage: cartpick-vt state TTY... | leave TTY MODE | pending TTY\n");
    return 2;
}
