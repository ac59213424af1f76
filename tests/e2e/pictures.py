"""Pictures: the artwork and the screen, as rows of 8-bit RGB, decoded by
ImageMagick; and how a 16-bit screen's pixels compare with what should be
there."""

from common import run


class Picture:
    """An RGB picture; pixel (x, y) is a tuple (r, g, b)."""

    def __init__(self, width, height, rgb):
        assert len(rgb) == width * height * 3, (width, height, len(rgb))
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])


def size_of(png):
    out = run(["identify", "-format", "%w %h", png]).stdout.split()
    return int(out[0]), int(out[1])


def decode_rgba(png):
    """(width, height, RGBA bytes) of an image file, decoded by ImageMagick."""
    width, height = size_of(png)
    data = run(["convert", png, "-depth", "8", "rgba:-"]).stdout
    assert len(data) == width * height * 4, png
    return width, height, data


def decode_rgb(png):
    width, height, rgba = decode_rgba(png)
    rgb = bytearray()
    for i in range(0, len(rgba), 4):
        rgb += rgba[i:i + 3]
    return Picture(width, height, bytes(rgb))


def over(background, icon_png, x0, y0):
    """The background with the icon alpha-composited at (x0, y0): what the
    screen should show there, before its 16-bit rounding."""
    width, height, rgba = decode_rgba(icon_png)
    out = bytearray(background.rgb)
    for y in range(height):
        for x in range(width):
            sx, sy = x0 + x, y0 + y
            if not (0 <= sx < background.width and 0 <= sy < background.height):
                continue
            s = (y * width + x) * 4
            d = (sy * background.width + sx) * 3
            alpha = rgba[s + 3]
            for c in range(3):
                out[d + c] = (rgba[s + c] * alpha + out[d + c] * (255 - alpha) + 127) // 255
    return Picture(background.width, background.height, bytes(out))


# The screen is 16 bits deep (5-6-5) and the X server shows it at 24: each
# channel loses its low bits (up to 7 for red and blue, 3 for green), and a
# blend onto the 16-bit screen rounds once more.
TOLERANCE = (10, 6, 10)


def in_565(p):
    """The 5-6-5 colour a screen pixel shows. Each SDL widens 5 and 6 bits
    to 8 its own way (classic SDL 1.2 shifts, so 28 reads back as 224;
    sdl12-compat, through SDL2, repeats the top bits, 230): compared in
    these terms both are exact."""
    r, g, b = p
    return r >> 3, g >> 2, b >> 3


def mismatches(screen, expected, box, tolerance=TOLERANCE):
    """Pixels of box = (x, y, w, h) where screen and expected differ by more
    than the 16-bit screen's rounding: a list of (x, y, seen, wanted)."""
    x0, y0, w, h = box
    bad = []
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            seen, wanted = screen.pixel(x, y), expected.pixel(x, y)
            if any(abs(a - b) > t for a, b, t in zip(seen, wanted, tolerance)):
                bad.append((x, y, seen, wanted))
    return bad


def near_black(p):
    return max(p) <= 48


def near_white(p):
    return min(p) >= 208


def count(picture, box, test):
    x0, y0, w, h = box
    return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w) if test(picture.pixel(x, y)))
