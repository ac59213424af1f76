// The picker's first frame as its screen surface holds it, for comparing
// builds where there is no window or frame buffer to look at: SDL's dummy
// video driver, the handheld's build under qemu's user mode. Start-up and
// one frame run exactly as the program runs them; then the 320x240 surface
// is written row by row, 16 bits a pixel in 5-6-5, little-endian.
// Usage: cartpick_frame_dump FILE   (run in a card folder, as cartpick is)
#include "app/app.h"
#include "app/state.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    startup();
    frame();
    const SDL_PixelFormat *format = screen->format;
    if (screen->w != kScreenWidth || screen->h != kScreenHeight || format->BitsPerPixel != 16 ||
        format->Rmask != 0xF800 || format->Gmask != 0x07E0 || format->Bmask != 0x001F) {
        fprintf(stderr, "frame dump: the screen is %dx%d at %d bits, not 320x240 in 5-6-5\n", screen->w,
                screen->h, format->BitsPerPixel);
        return 1;
    }
    FILE *out = fopen(argv[1], "wb");
    if (out == nullptr || SDL_LockSurface(screen) != 0) {
        perror(argv[1]);
        return 1;
    }
    bool written = true;
    for (int y = 0; y < screen->h; y++) {
        const auto *row = static_cast<const uint8_t *>(screen->pixels) + y * screen->pitch;
        for (int x = 0; x < screen->w; x++) {
            uint16_t pixel = 0;
            std::memcpy(&pixel, row + 2 * x, 2);
            const unsigned char bytes[2] = {static_cast<unsigned char>(pixel & 0xFF),
                                            static_cast<unsigned char>(pixel >> 8)};
            written = written && fwrite(bytes, 1, 2, out) == 2;
        }
    }
    SDL_UnlockSurface(screen);
    if (fclose(out) != 0 || !written) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
