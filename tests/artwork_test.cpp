// The artwork as the picker decodes it: sizes that fit the layout, and row
// bands on which both the black and the white text stay readable.
#include "screen/draw.h"
#include "screen/list.h"
#include "support.h"

#include <SDL_image.h>

#include <cmath>
#include <string>

namespace {

constexpr int kTextBandHeight = 18;
constexpr double kMinContrast = 4.5;  // WCAG AA for normal text
constexpr int kMaxIconWidth = kTextX - kIconX;
constexpr int kMaxIconHeight = kRowPitch;

double linear(Uint8 channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const SDL_Color &c)
{
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(double a, double b)
{
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

struct Decoded {
    explicit Decoded(const char *name)
        : surface(IMG_Load((std::string(CARTPICK_ASSETS) + "/" + name).c_str()))
    {
    }
    ~Decoded() { SDL_FreeSurface(surface); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;

    SDL_Color at(int x, int y, Uint8 &alpha) const
    {
        const auto *row = static_cast<const Uint8 *>(surface->pixels) + y * surface->pitch;
        Uint32 value = 0;
        memcpy(&value, row + x * surface->format->BytesPerPixel, surface->format->BytesPerPixel);
        SDL_Color c{};
        SDL_GetRGBA(value, surface->format, &c.r, &c.g, &c.b, &alpha);
        return c;
    }

    SDL_Surface *surface;
};

TEST(Artwork, BackgroundCoversTheScreenOpaquely)
{
    const Decoded background(images[kBackground - 1]);
    ASSERT_NE(background.surface, nullptr) << SDL_GetError();
    EXPECT_EQ(background.surface->w, 320);
    EXPECT_EQ(background.surface->h, 240);
    int transparent = 0;
    for (int y = 0; y < background.surface->h; y++)
        for (int x = 0; x < background.surface->w; x++) {
            Uint8 alpha = 0;
            background.at(x, y, alpha);
            transparent += alpha != SDL_ALPHA_OPAQUE;
        }
    EXPECT_EQ(transparent, 0);
}

TEST(Artwork, BlackAndWhiteTextAreReadableOnEveryRowBand)
{
    const Decoded background(images[kBackground - 1]);
    ASSERT_NE(background.surface, nullptr) << SDL_GetError();
    const double black = luminance({0, 0, 0, 0});
    const double white = luminance({255, 255, 255, 0});
    for (int row = 0; row < kRows; row++) {
        double worst_black = 100;
        double worst_white = 100;
        const int top = kFirstRowY + kRowPitch * row;
        for (int y = top; y < top + kTextBandHeight; y++)
            for (int x = kTextX; x < 320; x++) {
                Uint8 alpha = 0;
                const double l = luminance(background.at(x, y, alpha));
                worst_black = std::min(worst_black, contrast(l, black));
                worst_white = std::min(worst_white, contrast(l, white));
            }
        EXPECT_GE(worst_black, kMinContrast) << "row " << row;
        EXPECT_GE(worst_white, kMinContrast) << "row " << row;
    }
}

TEST(Artwork, IconsFitBetweenTheIconAndTheTextColumn)
{
    for (const int number : {kRomIcon, kFolderIcon, kZipImage}) {
        const Decoded icon(images[number - 1]);
        ASSERT_NE(icon.surface, nullptr) << images[number - 1] << ": " << SDL_GetError();
        EXPECT_LE(icon.surface->w, kMaxIconWidth) << images[number - 1];
        EXPECT_LE(icon.surface->h, kMaxIconHeight) << images[number - 1];
    }
    const Decoded loading(images[kLoadingImage - 1]);
    ASSERT_NE(loading.surface, nullptr) << SDL_GetError();
    EXPECT_LE(loading.surface->w, 320);
    EXPECT_LE(loading.surface->h, 240);
}

// Hard-edged images load as 8-bit surfaces with a colour key, as the
// background loads as an 8-bit one: SDL then copies them to the screen
// through its palette lookup, skipping the key, where 32-bit RGBA images
// went through its per-pixel alpha blender.
TEST(Artwork, HardEdgedImagesLoadPalettedWithAColourKey)
{
    for (const int number : {kRomIcon, kZipImage, kFolderIcon, kLoadingImage}) {
        const Decoded image(images[number - 1]);
        ASSERT_NE(image.surface, nullptr) << images[number - 1] << ": " << SDL_GetError();
        const SDL_PixelFormat *format = image.surface->format;
        EXPECT_EQ(format->BitsPerPixel, 8) << images[number - 1];
        EXPECT_NE(format->palette, nullptr) << images[number - 1];
        EXPECT_EQ(image.surface->flags & (SDL_SRCCOLORKEY | SDL_SRCALPHA), Uint32{SDL_SRCCOLORKEY})
            << images[number - 1];
        int keyed = 0;
        for (int y = 0; y < image.surface->h; y++)
            for (int x = 0; x < image.surface->w; x++)
                keyed += static_cast<const Uint8 *>(image.surface->pixels)[y * image.surface->pitch + x] ==
                         format->colorkey;
        EXPECT_GT(keyed, 0) << images[number - 1] << " shows none of the background";
        EXPECT_LT(keyed, image.surface->w * image.surface->h) << images[number - 1] << " is empty";
    }
}

}  // namespace
