/* The handheld's pad as a kernel input device (uinput), for the console
 * rows: 19 buttons numbered as the GP2X's SDL sees them (0 stick up,
 * 4 stick down, 8 Start, 13 B, ...), and with "stick" also an X/Y stick
 * centred, as SDL2 wants one before it takes a device for a pad.
 *
 * Usage: cartpick-pad FIFO [stick]
 * Makes the device, says "pad ready" on standard output, then reads lines
 * from FIFO (opened read-write, so writers may come and go): a button
 * number presses and releases that button; "quit" removes the device. */
#include <fcntl.h>
#include <linux/uinput.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kButtons = 19, kFirstCode = BTN_JOYSTICK, kStickMax = 255 };

static int device = -1;

static void emit(int type, int code, int value)
{
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.type = (unsigned short)type;
    event.code = (unsigned short)code;
    event.value = value;
    if (write(device, &event, sizeof event) != (ssize_t)sizeof event) {
        perror("cartpick-pad: write");
        exit(1);
    }
}

static void press(int button)
{
    emit(EV_KEY, kFirstCode + button, 1);
    emit(EV_SYN, SYN_REPORT, 0);
    usleep(50000);
    emit(EV_KEY, kFirstCode + button, 0);
    emit(EV_SYN, SYN_REPORT, 0);
}

static void add_axis(int axis)
{
    struct uinput_abs_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.code = (unsigned short)axis;
    setup.absinfo.minimum = 0;
    setup.absinfo.maximum = kStickMax;
    setup.absinfo.value = kStickMax / 2;
    if (ioctl(device, UI_SET_ABSBIT, axis) != 0 || ioctl(device, UI_ABS_SETUP, &setup) != 0) {
        perror("cartpick-pad: axis");
        exit(1);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cartpick-pad FIFO [stick]\n");
        return 2;
    }
    const int stick = argc > 2 && strcmp(argv[2], "stick") == 0;
    device = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (device < 0) {
        perror("cartpick-pad: /dev/uinput");
        return 1;
    }
    ioctl(device, UI_SET_EVBIT, EV_KEY);
    for (int button = 0; button < kButtons; button++)
        ioctl(device, UI_SET_KEYBIT, kFirstCode + button);
    if (stick) {
        ioctl(device, UI_SET_EVBIT, EV_ABS);
        add_axis(ABS_X);
        add_axis(ABS_Y);
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1234;
    setup.id.product = 0x2;
    strcpy(setup.name, stick ? "GP2X pad with a stick" : "GP2X pad");
    if (ioctl(device, UI_DEV_SETUP, &setup) != 0 || ioctl(device, UI_DEV_CREATE) != 0) {
        perror("cartpick-pad: creating the device");
        return 1;
    }
    FILE *commands = fopen(argv[1], "r+");
    if (commands == NULL) {
        perror(argv[1]);
        return 1;
    }
    printf("pad ready\n");
    fflush(stdout);
    char line[32];
    while (fgets(line, sizeof line, commands) != NULL) {
        if (strncmp(line, "quit", 4) == 0)
            break;
        const int button = atoi(line);
        if (button >= 0 && button < kButtons)
            press(button);
    }
    ioctl(device, UI_DEV_DESTROY);
    close(device);
    return 0;
}
