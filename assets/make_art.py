#!/usr/bin/env python3
"""Procedural artwork for cartpick.

    python3 assets/make_art.py [OUTDIR]     (default: this folder)

Everything is drawn from code with the standard library only, so the images
can be rebuilt on any machine that has a python3 and come out byte-identical.

The GP2X screen is 16-bit (RGB565).  The background is therefore dithered onto
the 565 grid here, once, instead of letting the load-time conversion truncate
our gradients into bands.  The list plates behind the file names hold colours
that are exactly representable in 565, picked at a luminance where both black
(highlighted row) and white (other rows) text stay legible, also after the
display's own 565 round trip; the script refuses to write the set if any
pixel where the names go misses that, or if the pieces stop reading apart
(plates against their surround, icons against the plates and each other).
tests/artwork_test.cpp checks the decoded images against the layout.
"""

import os
import struct
import sys
import zlib

SCREEN_W, SCREEN_H = 320, 240

# Where the picker puts things; must match the list drawing code.
ROW_YS = (70, 110, 150, 190)
TEXT_X = 50
TEXT_H = 18          # one line of 14pt bold mono

# Plates span y-1 .. y+36 so that two dark rows separate neighbours.
PLATE_X = 8
PLATE_TOP = -1
PLATE_BOTTOM = 36
PLATE_RADIUS = 6

MIN_CONTRAST = 4.5   # WCAG AA for normal text, against black and white both


# --------------------------------------------------------------------------
# Colour maths

def _lin(c):
    c = c / 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def luminance(rgb):
    r, g, b = rgb[:3]
    return 0.2126 * _lin(r) + 0.7152 * _lin(g) + 0.0722 * _lin(b)


def contrast(l1, l2):
    hi, lo = max(l1, l2), min(l1, l2)
    return (hi + 0.05) / (lo + 0.05)


def vs_black(rgb):
    return contrast(luminance(rgb), 0.0)


def vs_white(rgb):
    return contrast(luminance(rgb), 1.0)


def to565(rgb):
    """What survives a plain 24->16 bit conversion (low bits dropped)."""
    r, g, b = rgb[:3]
    return (r >> 3 << 3, g >> 2 << 2, b >> 3 << 3)


def from565_replicated(rgb):
    """How a 565 pixel comes back when the top bits are copied into the low ones."""
    r, g, b = to565(rgb)
    return (r | r >> 5, g | g >> 6, b | b >> 5)


def clamp8(v):
    return 0 if v < 0 else 255 if v > 255 else int(round(v))


def lerp(a, b, t):
    return tuple(clamp8(x + (y - x) * t) for x, y in zip(a, b))


def scale(c, k):
    return tuple(clamp8(v * k) for v in c[:3])


def ramp(stops, t):
    """Piecewise-linear colour ramp, t in [0, 1]."""
    t = min(max(t, 0.0), 1.0) * (len(stops) - 1)
    i = min(int(t), len(stops) - 2)
    return lerp(stops[i], stops[i + 1], t - i)


BAYER4 = ((0, 8, 2, 10),
          (12, 4, 14, 6),
          (3, 11, 1, 9),
          (15, 7, 13, 5))


def bayer(x, y):
    return (BAYER4[y & 3][x & 3] + 0.5) / 16.0


def dither565(rgb, x, y):
    """Ordered dither onto the 565 grid.  Colours already on the grid are
    left exactly as they are, because the threshold never reaches 1."""
    t = bayer(x, y)
    out = []
    for v, step in zip(rgb[:3], (8, 4, 8)):
        q = int(v / step + t) * step
        out.append(min(q, 256 - step))
    return tuple(out)


def band_window_ok(rgb, need=MIN_CONTRAST):
    return all(min(vs_black(c), vs_white(c)) >= need
               for c in (rgb, to565(rgb), from565_replicated(rgb)))


def at_band_luminance(want):
    """Nearest 565-exact colour to `want`'s hue whose luminance keeps black
    and white text both above MIN_CONTRAST, including after the display's
    own 565 round trip.  The best achievable is ~4.58, so the window is
    narrow and a blind search over a small neighbourhood is the honest way."""
    # First slide brightness so the luminance sits mid-window...
    lo, hi = 0.0, 4.0
    for _ in range(60):
        k = (lo + hi) / 2
        if luminance(scale(want, k)) < 0.1792:
            lo = k
        else:
            hi = k
    target = [v * (lo + hi) / 2 for v in want]
    # ...then look for the closest lattice point that passes.
    best = None
    for r in range(0, 256, 8):
        if abs(r - target[0]) > 40:
            continue
        for g in range(0, 256, 4):
            if abs(g - target[1]) > 24:
                continue
            for b in range(0, 256, 8):
                if abs(b - target[2]) > 40:
                    continue
                c = (r, g, b)
                # What the picker's test sees is the 24-bit value, so give
                # that some head room; the replicated 565 read-back only has
                # to stay legal, its luminance sits a little higher.
                if not band_window_ok(c):
                    continue
                if min(vs_black(c), vs_white(c)) < 4.52:
                    continue
                d = sum((p - q) ** 2 for p, q in zip(c, target))
                if best is None or d < best[0]:
                    best = (d, c)
    if best is None:
        raise SystemExit("no 565 colour near %r reaches the contrast window" % (want,))
    return best[1]


# --------------------------------------------------------------------------
# Palette

class P:
    # background surround
    SKY_TOP = (30, 34, 62)
    SKY_MID = (16, 18, 34)
    SKY_LOW = (9, 10, 18)
    GRID = (44, 50, 86)

    # list plates: hues are only wishes, at_band_luminance fixes brightness
    PLATE_LEFT = (40, 138, 150)     # slate teal
    PLATE_RIGHT = (150, 96, 190)    # dusty violet

    # title lettering
    TITLE = ((255, 244, 170), (255, 196, 72), (244, 110, 44), (206, 50, 44))
    TITLE_EDGE = (24, 8, 12)
    TITLE_SHADOW = (70, 20, 40)
    SUBTITLE = (128, 150, 206)

    STRIPES = ((206, 46, 52), (240, 128, 40), (250, 204, 70))

    SLOT = (5, 5, 9)
    SLOT_LIP = (74, 82, 120)
    SLOT_RIM = (22, 24, 40)
    GOLD = (206, 162, 58)
    GOLD_HI = (252, 222, 128)
    GOLD_LO = (136, 96, 30)

    # cartridge
    OUTLINE = (10, 10, 14)
    BODY = (54, 56, 66)
    BODY_HI = (100, 104, 120)
    BODY_LO = (30, 31, 38)
    GROOVE = (24, 25, 30)
    PCB = (30, 96, 56)
    LABEL_EDGE = (232, 230, 216)
    LABEL_RED = (206, 36, 44)
    SKY = (86, 160, 236)
    SKY_HI = (150, 204, 250)
    SUN = (255, 220, 80)
    HILL = (64, 176, 72)
    HILL_DK = (32, 118, 52)
    WHITE = (250, 250, 246)

    # zipper
    ZIP_TAPE = (20, 20, 26)
    ZIP_TOOTH = (198, 204, 216)
    ZIP_TOOTH_LO = (118, 124, 142)
    ZIP_PULL = (224, 228, 236)
    LABEL_PURPLE = (120, 70, 180)
    LABEL_PURPLE_HI = (170, 124, 226)

    # folder
    FOLDER_EDGE = (56, 30, 8)
    FOLDER_BACK = (206, 136, 34)
    FOLDER_BACK_LO = (160, 96, 20)
    FOLDER_FRONT = (252, 198, 66)
    FOLDER_FRONT_HI = (255, 232, 140)
    FOLDER_FRONT_LO = (200, 130, 30)
    PAPER = (244, 242, 230)
    PAPER_LO = (196, 192, 178)

    # loading panel
    PANEL_EDGE = (8, 8, 14)
    PANEL_RIM = (96, 108, 160)
    PANEL_TOP = (34, 40, 76)
    PANEL_LOW = (14, 16, 32)


# --------------------------------------------------------------------------
# A tiny 5x7 pixel font, enough for the words we draw

FONT = {
    'A': ".###. #...# #...# ##### #...# #...# #...#",
    'B': "####. #...# #...# ####. #...# #...# ####.",
    'C': ".###. #...# #.... #.... #.... #...# .###.",
    'D': "####. #...# #...# #...# #...# #...# ####.",
    'E': "##### #.... #.... ####. #.... #.... #####",
    'F': "##### #.... #.... ####. #.... #.... #....",
    'G': ".###. #...# #.... #.### #...# #...# .####",
    'H': "#...# #...# #...# ##### #...# #...# #...#",
    'I': ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    'J': "..### ...#. ...#. ...#. ...#. #..#. .##..",
    'K': "#...# #..#. #.#.. ##... #.#.. #..#. #...#",
    'L': "#.... #.... #.... #.... #.... #.... #####",
    'M': "#...# ##.## #.#.# #.#.# #...# #...# #...#",
    'N': "#...# #...# ##..# #.#.# #..## #...# #...#",
    'O': ".###. #...# #...# #...# #...# #...# .###.",
    'P': "####. #...# #...# ####. #.... #.... #....",
    'Q': ".###. #...# #...# #...# #.#.# #..#. .##.#",
    'R': "####. #...# #...# ####. #.#.. #..#. #...#",
    'S': ".#### #.... #.... .###. ....# ....# ####.",
    'T': "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",
    'U': "#...# #...# #...# #...# #...# #...# .###.",
    'V': "#...# #...# #...# #...# #...# .#.#. ..#..",
    'W': "#...# #...# #...# #.#.# #.#.# #.#.# .#.#.",
    'X': "#...# #...# .#.#. ..#.. .#.#. #...# #...#",
    'Y': "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#..",
    'Z': "##### ....# ...#. ..#.. .#... #.... #####",
    '0': ".###. #...# #..## #.#.# ##..# #...# .###.",
    '1': "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###.",
    '2': ".###. #...# ....# ...#. ..#.. .#... #####",
    '3': "####. ....# ....# .###. ....# ....# ####.",
    '4': "...#. ..##. .#.#. #..#. ##### ...#. ...#.",
    '5': "##### #.... ####. ....# ....# #...# .###.",
    '6': "..##. .#... #.... ####. #...# #...# .###.",
    '7': "##### ....# ...#. ..#.. .#... .#... .#...",
    '8': ".###. #...# #...# .###. #...# #...# .###.",
    '9': ".###. #...# #...# .#### ....# ...#. .##..",
    '.': "..... ..... ..... ..... ..... .##.. .##..",
    '-': "..... ..... ..... .###. ..... ..... .....",
    ':': "..... .##.. .##.. ..... .##.. .##.. .....",
    ' ': "..... ..... ..... ..... ..... ..... .....",
}
GLYPH_W, GLYPH_H = 5, 7


def glyph_rows(ch):
    rows = FONT[ch].split()
    assert len(rows) == GLYPH_H and all(len(r) == GLYPH_W for r in rows), ch
    return rows


def text_width(s, sc, gap):
    return len(s) * GLYPH_W * sc + (len(s) - 1) * gap


def text_mask(s, sc, gap):
    """Set of (x, y) covered by `s` drawn at scale `sc` from the origin."""
    cells = set()
    for i, ch in enumerate(s):
        ox = i * (GLYPH_W * sc + gap)
        for gy, row in enumerate(glyph_rows(ch)):
            for gx, bit in enumerate(row):
                if bit == '#':
                    for dy in range(sc):
                        for dx in range(sc):
                            cells.add((ox + gx * sc + dx, gy * sc + dy))
    return cells


# --------------------------------------------------------------------------
# Canvas and drawing helpers

class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        fill = tuple(fill) + (255,) * (4 - len(fill))
        self.px = [fill] * (w * h)

    def get(self, x, y):
        return self.px[y * self.w + x]

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = tuple(c) + (255,) * (4 - len(c))

    def opaque(self, x, y):
        return 0 <= x < self.w and 0 <= y < self.h and self.get(x, y)[3] > 0


def rect(cv, x, y, w, h, c):
    for yy in range(y, y + h):
        for xx in range(x, x + w):
            cv.put(xx, yy, c)


def hline(cv, x0, x1, y, c):
    for x in range(x0, x1 + 1):
        cv.put(x, y, c)


def vline(cv, x, y0, y1, c):
    for y in range(y0, y1 + 1):
        cv.put(x, y, c)


def line(cv, x0, y0, x1, y1, c):
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err = dx + dy
    while True:
        cv.put(x0, y0, c)
        if x0 == x1 and y0 == y1:
            return
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x0 += sx
        if e2 <= dx:
            err += dx
            y0 += sy


def in_rounded(x, y, rx, ry, w, h, r, corners="tl tr bl br"):
    """Point test for a rectangle with optionally rounded corners."""
    if not (rx <= x < rx + w and ry <= y < ry + h):
        return False
    for name, cx, cy in (("tl", rx + r, ry + r), ("tr", rx + w - 1 - r, ry + r),
                         ("bl", rx + r, ry + h - 1 - r), ("br", rx + w - 1 - r, ry + h - 1 - r)):
        if name not in corners:
            continue
        outside_x = x < cx if name[1] == 'l' else x > cx
        outside_y = y < cy if name[0] == 't' else y > cy
        if outside_x and outside_y:
            # +0.5 keeps the corner from looking pinched at small radii
            if (x - cx) ** 2 + (y - cy) ** 2 > (r + 0.5) ** 2:
                return False
    return True


def rounded_rect(cv, x, y, w, h, r, c, corners="tl tr bl br"):
    for yy in range(y, y + h):
        for xx in range(x, x + w):
            if in_rounded(xx, yy, x, y, w, h, r, corners):
                cv.put(xx, yy, c)


def outline_alpha(cv, c):
    """Give a sprite a 1px hard outline around everything already opaque."""
    ring = []
    for y in range(cv.h):
        for x in range(cv.w):
            if cv.opaque(x, y):
                continue
            if any(cv.opaque(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                ring.append((x, y))
    for x, y in ring:
        cv.put(x, y, c)


def draw_text(cv, x, y, s, sc, gap, colour_at):
    """colour_at(px, py) picks the ink per pixel, relative to the text box."""
    for px, py in sorted(text_mask(s, sc, gap)):
        cv.put(x + px, y + py, colour_at(px, py))


def draw_fancy_text(cv, x, y, s, sc, gap, stops, edge, shadow):
    """Title lettering: drop shadow, hard edge, vertical ramp, lit top-left
    corner on every font pixel so it reads as chunky pixel art."""
    mask = text_mask(s, sc, gap)
    h = GLYPH_H * sc
    shadow_cells = {(px + 2, py + 2) for px, py in mask}
    grown = set()
    for px, py in mask | shadow_cells:
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                grown.add((px + dx, py + dy))
    for px, py in sorted(grown):
        cv.put(x + px, y + py, edge)
    for px, py in sorted(shadow_cells - mask):
        cv.put(x + px, y + py, shadow)
    for px, py in sorted(mask):
        c = ramp(stops, py / (h - 1))
        if px % sc == 0 and py % sc == 0 and sc > 1:
            c = lerp(c, (255, 255, 255), 0.45)
        cv.put(x + px, y + py, c)


# --------------------------------------------------------------------------
# filer.png: the browser background

def plate_colours():
    """Constant-luminance stops from teal to violet across the plate."""
    n = 12
    return [at_band_luminance(lerp(P.PLATE_LEFT, P.PLATE_RIGHT, i / (n - 1))) for i in range(n)]


PLATE_STOPS = plate_colours()


def plate_colour(x, y):
    # Dither between neighbouring stops; each stop passes on its own, so
    # whichever one a pixel gets, the text over it stays legible.
    t = (x - PLATE_X) / float(SCREEN_W - 1 - PLATE_X) * (len(PLATE_STOPS) - 1)
    t = min(max(t, 0.0), len(PLATE_STOPS) - 1.0)
    i = int(t)
    if i < len(PLATE_STOPS) - 1 and (t - i) > bayer(x, y):
        i += 1
    return PLATE_STOPS[i]


def in_plate(x, y, row_y):
    return in_rounded(x, y, PLATE_X, row_y + PLATE_TOP, SCREEN_W - PLATE_X,
                      PLATE_BOTTOM - PLATE_TOP + 1, PLATE_RADIUS, "tl bl")


def draw_filer():
    cv = Canvas(SCREEN_W, SCREEN_H, (0, 0, 0))
    header_h = ROW_YS[0] - 4

    # Surround: dusk gradient, a fading grid in the header, scanlines.
    for y in range(SCREEN_H):
        base = ramp((P.SKY_TOP, P.SKY_MID, P.SKY_LOW), y / (SCREEN_H - 1.0))
        for x in range(SCREEN_W):
            c = base
            if y < header_h and (x % 16 == 8 or y % 16 == 8):
                fade = 1.0 - y / float(header_h)
                c = lerp(c, P.GRID, 0.55 * fade)
            if y & 1:
                c = scale(c, 0.80)
            cv.put(x, y, c)

    # Pinstripes either side of the title, like the bands on a console lid.
    title = "CARTPICK"
    sc, gap = 3, 3
    tw = text_width(title, sc, gap)
    tx, ty = (SCREEN_W - tw) // 2, 10
    th = GLYPH_H * sc
    for i, col in enumerate(P.STRIPES):
        sy = ty + 4 + i * 5
        for x0, x1 in ((PLATE_X, tx - 12), (tx + tw + 12, SCREEN_W - 1 - PLATE_X)):
            hline(cv, x0, x1, sy, col)
            hline(cv, x0, x1, sy + 1, scale(col, 0.62))
    draw_fancy_text(cv, tx, ty, title, sc, gap, P.TITLE, P.TITLE_EDGE, P.TITLE_SHADOW)

    sub = "INSERT CARTRIDGE"
    sw = text_width(sub, 1, 1)
    draw_text(cv, (SCREEN_W - sw) // 2, ty + th + 6, sub, 1, 1, lambda px, py: P.SUBTITLE)

    # A cartridge slot seen from above, gold contacts inside.
    slot_x, slot_w, slot_y, slot_h = 40, SCREEN_W - 80, 52, 10
    rounded_rect(cv, slot_x - 1, slot_y - 1, slot_w + 2, slot_h + 2, 4, P.SLOT_RIM)
    rounded_rect(cv, slot_x, slot_y, slot_w, slot_h, 3, P.SLOT)
    hline(cv, slot_x + 3, slot_x + slot_w - 4, slot_y + slot_h, P.SLOT_LIP)
    for x in range(slot_x + 8, slot_x + slot_w - 8, 5):
        vline(cv, x, slot_y + 3, slot_y + 6, P.GOLD)
        vline(cv, x + 1, slot_y + 3, slot_y + 6, P.GOLD_LO)
        cv.put(x, slot_y + 3, P.GOLD_HI)

    # List plates.
    for ry in ROW_YS:
        for y in range(ry + PLATE_TOP - 1, ry + PLATE_BOTTOM + 2):
            for x in range(PLATE_X - 1, SCREEN_W):
                if not in_plate(x, y, ry):
                    continue
                c = plate_colour(x, y)
                up = in_plate(x, y - 1, ry)
                down = in_plate(x, y + 1, ry)
                left = in_plate(x - 1, y, ry)
                if not up or (not left and y < ry + 18):
                    c = lerp(c, (255, 255, 255), 0.38)      # lit edge
                elif not down:
                    c = scale(c, 0.45)                       # shadowed edge
                elif not left:
                    c = scale(c, 0.70)
                elif not in_plate(x, y + 2, ry):
                    c = scale(c, 0.82)
                cv.put(x, y, c)
        # soft drop shadow under the plate onto the surround
        for x in range(PLATE_X + 3, SCREEN_W):
            y = ry + PLATE_BOTTOM + 1
            cv.put(x, y, scale(cv.get(x, y), 0.5))

    # Footer pinstripes mirror the header.
    fy = ROW_YS[-1] + PLATE_BOTTOM + 5
    for i, col in enumerate(P.STRIPES):
        hline(cv, PLATE_X, SCREEN_W - 1 - PLATE_X, fy + i * 3, scale(col, 0.55))

    # Bake in the 565 conversion the device would do anyway.
    for y in range(SCREEN_H):
        for x in range(SCREEN_W):
            cv.put(x, y, dither565(cv.get(x, y), x, y))

    # The plate edges' light and shade, and the dither, must all stay clear
    # of where the names go; if they reach in, refuse to make the picture.
    for ry in ROW_YS:
        for y in range(ry, ry + TEXT_H):
            for x in range(TEXT_X, SCREEN_W):
                if not band_window_ok(cv.get(x, y)):
                    raise SystemExit("text band pixel (%d,%d) %r is below %.1f:1 for black or white"
                                     % (x, y, cv.get(x, y)[:3], MIN_CONTRAST))
    return cv


# --------------------------------------------------------------------------
# Icons

def draw_cart_body(cv, label):
    """Shared cartridge shell, 32x36: grip ridges on top, chamfered top
    right corner, label recess, PCB tongue with gold fingers at the bottom.
    `label(cv, x, y, w, h)` paints the label recess."""
    bx, by, bw, bh = 1, 0, 30, 32
    chamfer = 5
    # silhouette
    for y in range(by, by + bh):
        for x in range(bx, bx + bw):
            cut = (x - (bx + bw - 1 - chamfer)) - (y - by)
            if cut > 0:
                continue
            edge = (x in (bx, bx + bw - 1) or y in (by, by + bh - 1) or cut == 0)
            cv.put(x, y, P.OUTLINE if edge else P.BODY)
    # bevel: light from the top left
    for y in range(by + 1, by + bh - 1):
        for x in range(bx + 1, bx + bw - 1):
            if cv.get(x, y)[:3] != P.BODY:
                continue
            if y == by + 1 or x == bx + 1:
                cv.put(x, y, P.BODY_HI)
            elif y == by + bh - 2 or x == bx + bw - 2 or cv.get(x + 1, y - 1)[:3] == P.OUTLINE:
                cv.put(x, y, P.BODY_LO)
    # grip ridges
    for i in range(3):
        y = by + 3 + i * 2
        hline(cv, bx + 4, bx + bw - 8 - i, y, P.GROOVE)
        hline(cv, bx + 4, bx + bw - 8 - i, y + 1, P.BODY_HI)
    # label recess
    lx, ly, lw, lh = bx + 3, by + 10, bw - 6, 19
    rect(cv, lx - 1, ly - 1, lw + 2, 1, P.BODY_LO)
    rect(cv, lx - 1, ly - 1, 1, lh + 2, P.BODY_LO)
    label(cv, lx, ly, lw, lh)
    # connector: PCB tongue with contacts
    tx0, tx1, ty0, ty1 = bx + 4, bx + bw - 5, by + bh, by + bh + 3
    for y in range(ty0, ty1 + 1):
        for x in range(tx0, tx1 + 1):
            edge = x in (tx0, tx1) or y == ty1
            cv.put(x, y, P.OUTLINE if edge else P.PCB)
    for x in range(tx0 + 2, tx1 - 1, 2):
        vline(cv, x, ty0, ty1 - 1, P.GOLD)
        cv.put(x, ty0, P.GOLD_HI)


def label_picture(cv, x, y, w, h):
    rect(cv, x, y, w, h, P.LABEL_EDGE)
    # red title strip with a line of "lettering"
    rect(cv, x + 1, y + 1, w - 2, 4, P.LABEL_RED)
    for i in range(x + 3, x + w - 3, 2):
        cv.put(i, y + 2, P.WHITE if (i // 2) % 4 else P.LABEL_RED)
        cv.put(i, y + 3, P.WHITE if (i // 2) % 4 else P.LABEL_RED)
    # little landscape: sky, sun, hills
    px, py, pw, ph = x + 1, y + 6, w - 2, h - 7
    for yy in range(ph):
        rect(cv, px, py + yy, pw, 1, lerp(P.SKY, P.SKY_HI, yy / float(ph)))
    for yy in range(-3, 4):
        for xx in range(-3, 4):
            if xx * xx + yy * yy <= 10:
                cv.put(px + pw - 6 + xx, py + 4 + yy, P.SUN)
    for xx in range(pw):
        back = 5.4 * max(0.0, 1 - ((xx - 6) / 9.0) ** 2)
        front = 3.6 * max(0.0, 1 - ((xx - 17) / 11.0) ** 2)
        for yy in range(ph):
            if yy >= ph - 2 - back:
                cv.put(px + xx, py + yy, P.HILL_DK)
            if yy >= ph - 1 - front:
                cv.put(px + xx, py + yy, P.HILL)


def draw_game():
    cv = Canvas(32, 36)
    draw_cart_body(cv, label_picture)
    return cv


def label_zipper(cv, x, y, w, h):
    rect(cv, x, y, w, h, P.LABEL_EDGE)
    rect(cv, x + 1, y + 1, w - 2, h - 2, P.LABEL_PURPLE)
    for yy in range(y + 1, y + h - 1, 3):
        hline(cv, x + 1, x + w - 2, yy, P.LABEL_PURPLE_HI)
    # zipper tape runs the whole height of the label, teeth interlocking
    zx = x + w // 2 - 2
    rect(cv, zx, y, 4, h, P.ZIP_TAPE)
    for yy in range(y + 3, y + h):
        left = (yy - y) % 2 == 0
        cx = zx + (0 if left else 2)
        cv.put(cx, yy, P.ZIP_TOOTH)
        cv.put(cx + 1, yy, P.ZIP_TOOTH_LO)
    # slider and pull tab at the top
    rect(cv, zx - 1, y, 6, 3, P.ZIP_PULL)
    hline(cv, zx - 1, zx + 4, y + 3, P.ZIP_TOOTH_LO)
    rect(cv, zx + 1, y + 4, 2, 5, P.ZIP_PULL)
    cv.put(zx + 2, y + 4, P.ZIP_TOOTH_LO)
    hline(cv, zx + 1, zx + 2, y + 9, P.ZIP_TOOTH_LO)


def draw_zipped():
    cv = Canvas(32, 36)
    draw_cart_body(cv, label_zipper)
    return cv


def draw_folder():
    w, h = 34, 28
    cv = Canvas(w, h)
    # back panel with the tab
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            tab = y < 5 and x < 14 + (y - 1) and y >= 1
            if y >= 4 or tab:
                cv.put(x, y, P.FOLDER_BACK)
    for x in range(2, 12):
        cv.put(x, 2, lerp(P.FOLDER_BACK, (255, 255, 255), 0.3))
    # sheet of paper peeking out
    rect(cv, 4, 6, w - 8, 6, P.PAPER)
    hline(cv, 4, w - 5, 11, P.PAPER_LO)
    for yy in (8, 10):
        hline(cv, 7, w - 10, yy, P.PAPER_LO)
    # front flap, slightly skewed so it reads as open
    for y in range(10, h - 1):
        for x in range(1, w - 1):
            x0 = 3 - (y - 10) // 6
            if x < x0:
                continue
            c = P.FOLDER_FRONT
            if y == 10:
                c = P.FOLDER_FRONT_HI
            elif y >= h - 3:
                c = P.FOLDER_FRONT_LO
            elif x == x0:
                c = P.FOLDER_FRONT_HI
            cv.put(x, y, c)
    # shadow line where the flap meets the back
    for x in range(1, w - 1):
        if cv.get(x, 9)[:3] == P.FOLDER_BACK:
            cv.put(x, 9, P.FOLDER_BACK_LO)
    # crease
    hline(cv, 6, w - 7, 14, lerp(P.FOLDER_FRONT, P.FOLDER_FRONT_LO, 0.5))
    outline_alpha(cv, P.FOLDER_EDGE)
    # the flap's top edge gets a dark line so it does not merge with the paper
    for x in range(2, w - 1):
        if cv.get(x, 10)[:3] in (P.FOLDER_FRONT_HI, P.FOLDER_FRONT):
            cv.put(x, 9, P.FOLDER_EDGE)
    return cv


# --------------------------------------------------------------------------
# loading.png

def draw_loading():
    w, h = 200, 40
    cv = Canvas(w, h)
    for y in range(h):
        for x in range(w):
            if not in_rounded(x, y, 0, 0, w, h, 7):
                continue
            if not in_rounded(x, y, 1, 1, w - 2, h - 2, 6):
                c = P.PANEL_EDGE
            elif not in_rounded(x, y, 2, 2, w - 4, h - 4, 5):
                c = P.PANEL_RIM if y < h // 2 else scale(P.PANEL_RIM, 0.6)
            else:
                c = ramp((P.PANEL_TOP, P.PANEL_LOW), y / (h - 1.0))
                if y & 1:
                    c = scale(c, 0.82)
            cv.put(x, y, c)
    word = "LOADING"
    sc, gap = 3, 3
    dots_w = 3 * 4 + 2 * 4
    tw = text_width(word, sc, gap) + 8 + dots_w
    tx, ty = (w - tw) // 2, (h - GLYPH_H * sc) // 2 - 1
    draw_fancy_text(cv, tx, ty, word, sc, gap, P.TITLE, P.TITLE_EDGE, P.TITLE_SHADOW)
    # three dots, dim to bright, hinting at progress
    dx = tx + text_width(word, sc, gap) + 8
    for i in range(3):
        col = lerp(P.TITLE[3], P.TITLE[0], i / 2.0)
        x0, y0 = dx + i * 8, ty + GLYPH_H * sc - 4
        rect(cv, x0 - 1, y0 - 1, 6, 6, P.TITLE_EDGE)
        rect(cv, x0, y0, 4, 4, col)
        cv.put(x0, y0, lerp(col, (255, 255, 255), 0.5))
    for y in range(h):
        for x in range(w):
            c = cv.get(x, y)
            if c[3]:
                cv.put(x, y, dither565(c, x, y))
    return cv


# --------------------------------------------------------------------------
# PNG out

def _chunk(tag, data):
    body = tag + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def encode_png(cv, alpha):
    # A picture of at most 256 colours is stored with a palette: it loads as
    # an 8-bit surface, which SDL blits to the 16-bit screen through a lookup
    # table, an order of magnitude faster than converting 24-bit pixels every
    # frame, for the same screen bytes. A hard-edged picture (alpha only 0 or
    # 255) keeps its transparency as palette entry 0, the one entry of its
    # tRNS chunk: SDL_image makes that entry the surface's colour key, and
    # SDL copies the other pixels through the same table, where 32-bit RGBA
    # pixels went through its generic per-pixel alpha blender.
    hard = not alpha or all(p[3] in (0, 255) for p in cv.px)
    palette = {TRANSPARENT: 0} if alpha else {}
    for y in range(cv.h):
        for x in range(cv.w):
            palette.setdefault(_palette_key(cv.get(x, y), alpha), len(palette))
            if len(palette) > 256:
                break
    if hard and len(palette) <= 256:
        return _encode_paletted(cv, palette, alpha)
    ctype, n = (6, 4) if alpha else (2, 3)
    raw = bytearray()
    for y in range(cv.h):
        raw.append(0)   # filter: none
        for x in range(cv.w):
            raw.extend(cv.get(x, y)[:n])
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", cv.w, cv.h, 8, ctype, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + _chunk(b"IEND", b""))


# The palette key of every fully transparent pixel, whatever its colour.
TRANSPARENT = None


def _palette_key(pixel, alpha):
    return TRANSPARENT if alpha and pixel[3] == 0 else pixel[:3]


def _encode_paletted(cv, palette, alpha):
    plte = bytearray()
    for colour in palette:  # insertion order: first use, so the file is stable
        plte.extend((0, 0, 0) if colour is TRANSPARENT else colour)
    raw = bytearray()
    for y in range(cv.h):
        raw.append(0)
        for x in range(cv.w):
            raw.append(palette[_palette_key(cv.get(x, y), alpha)])
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", cv.w, cv.h, 8, 3, 0, 0, 0))
            + _chunk(b"PLTE", bytes(plte))
            + (_chunk(b"tRNS", b"\x00") if alpha else b"")
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + _chunk(b"IEND", b""))


# --------------------------------------------------------------------------
# Design guards on the drawn pictures, for what the decoded-image test in
# tests/artwork_test.cpp does not look at: how the pieces read against each
# other. A redrawing that breaks one is refused before anything is written.

def refuse(cond, msg):
    if not cond:
        raise SystemExit("refusing to write the artwork: " + msg)


def rim(cv):
    """Colours of the opaque pixels that touch a transparent one."""
    return [cv.get(x, y) for y in range(cv.h) for x in range(cv.w)
            if cv.opaque(x, y) and any(not cv.opaque(x + dx, y + dy)
                                       for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))]


def guard_icon(name, cv, min_area=0.6):
    refuse(all(p[3] in (0, 255) for p in cv.px), "%s has soft alpha; keep it hard-edged" % name)
    for x, y in ((0, 0), (cv.w - 1, 0), (0, cv.h - 1), (cv.w - 1, cv.h - 1)):
        refuse(not cv.opaque(x, y), "%s corner (%d,%d) is not transparent" % (name, x, y))
    refuse(sum(1 for p in cv.px if p[3]) >= min_area * cv.w * cv.h, "%s is mostly empty" % name)
    # The rim must separate the icon from every plate colour it can sit on.
    edge = rim(cv)
    for stop in PLATE_STOPS:
        good = sum(1 for p in edge if contrast(luminance(p), luminance(stop)) >= 3.0)
        refuse(good >= 0.9 * len(edge),
               "%s: only %d of %d rim pixels stand out on %r" % (name, good, len(edge), stop))


def mean_rgb(cv):
    ps = [p for p in cv.px if p[3]]
    return tuple(sum(p[i] for p in ps) / len(ps) for i in range(3))


def guard_design(pictures):
    """pictures: file name -> drawn canvas."""
    filer = pictures["filer.png"]
    for ry in ROW_YS:
        gap, band = filer.get(160, ry + PLATE_BOTTOM + 2), filer.get(160, ry + 20)
        refuse(contrast(luminance(gap), luminance(band)) >= 3.0,
               "the plate at y=%d does not stand out from the surround" % ry)
    for name in ("game.png", "zipped.png", "folder.png"):
        guard_icon(name, pictures[name])
    loading = pictures["loading.png"]
    refuse(loading.get(loading.w // 2, loading.h // 2)[3] == 255, "loading.png is hollow in the middle")
    # Folder and cartridge must not be mistaken for one another.
    game, folder = pictures["game.png"], pictures["folder.png"]
    refuse(sum((a - b) ** 2 for a, b in zip(mean_rgb(game), mean_rgb(folder))) ** 0.5 > 80,
           "the game and folder icons are too alike in colour")
    refuse(game.h - folder.h >= 4 or folder.w - game.w >= 2,
           "the game and folder icons share a silhouette")


# file name, drawing, whether it keeps an alpha channel
IMAGES = (
    ("filer.png", draw_filer, False),
    ("game.png", draw_game, True),
    ("zipped.png", draw_zipped, True),
    ("folder.png", draw_folder, True),
    ("loading.png", draw_loading, True),
)


def main(argv):
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        sys.exit("usage: make_art.py [OUTDIR]")
    outdir = argv[0] if argv else os.path.dirname(os.path.abspath(__file__))
    # Draw and check all before writing any, so a refused set leaves no half.
    pictures = {name: draw() for name, draw, _ in IMAGES}
    guard_design(pictures)
    files = [(name, encode_png(pictures[name], alpha)) for name, _, alpha in IMAGES]
    os.makedirs(outdir, exist_ok=True)
    for name, data in files:
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
