/* What SDL makes of the handheld's pad: opens joystick 0 and prints its
 * name and counts, then every button event as it comes, until every word
 * written to the pad's device has been read and nothing more is queued.
 * For the build's pad check only: there the device is a FIFO standing in
 * for /dev/GPIO, which this program also opens, only to ask how much of it
 * SDL has not read yet.
 * Usage: pad_events   (on SDL's dummy video driver) */
#include <SDL.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(void)
{
    SDL_Joystick *pad;
    SDL_Event event;
    int device, unread = 0;

    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0 || SDL_SetVideoMode(320, 240, 16, 0) == NULL) {
        fprintf(stderr, "pad events: %s\n", SDL_GetError());
        return 1;
    }
    pad = SDL_JoystickOpen(0);
    device = open("/dev/GPIO", O_RDONLY | O_NONBLOCK);
    if (pad == NULL || device < 0) {
        fprintf(stderr, "pad events: no joystick 0 or no /dev/GPIO: %s\n", SDL_GetError());
        return 1;
    }
    printf("%s: %d buttons, %d axes, %d hats, %d balls\n", SDL_JoystickName(0), SDL_JoystickNumButtons(pad),
           SDL_JoystickNumAxes(pad), SDL_JoystickNumHats(pad), SDL_JoystickNumBalls(pad));
    /* Each poll reads at most one word; one that queues nothing, with none
     * left unread, was the last. */
    for (;;) {
        if (SDL_PollEvent(&event)) {
            if (event.type == SDL_JOYBUTTONDOWN || event.type == SDL_JOYBUTTONUP)
                printf("%d %s\n", event.jbutton.button, event.type == SDL_JOYBUTTONDOWN ? "down" : "up");
            continue;
        }
        if (ioctl(device, FIONREAD, &unread) != 0) {
            perror("pad events: FIONREAD");
            return 1;
        }
        if (unread == 0)
            break;
    }
    close(device);
    SDL_Quit();
    return 0;
}
