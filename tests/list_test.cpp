#include "app/state.h"
#include "screen/draw.h"
#include "screen/list.h"
#include "support.h"

#include <SDL_ttf.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Text is drawn 18 pixels tall from the row's top, from x = 50 rightwards.
constexpr int kTextBandHeight = 18;

class ListScreenTest : public PickerTest {
protected:
    struct Region {
        int x, y, w, h;
    };

    std::vector<Uint32> grab(const Region &r) const
    {
        std::vector<Uint32> pixels;
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++) {
                const SDL_Color c = pixel(x, y);
                pixels.push_back(Uint32(c.r) << 16 | Uint32(c.g) << 8 | c.b);
            }
        return pixels;
    }

    static Region icon_area(int row)
    {
        return {kIconX, kFirstRowY + kRowPitch * row, kTextX - kIconX, kRowPitch};
    }
    static Region text_area(int row)
    {
        return {kTextX, kFirstRowY + kRowPitch * row, 320 - kTextX, kTextBandHeight};
    }

    // What a region shows with only the background, or the background and
    // one icon at the row's icon position.
    std::vector<Uint32> background_with(int icon, int row, const Region &r)
    {
        putimage(kBackground, 0, 0);
        if (icon != 0)
            putimage(icon, kIconX, kFirstRowY + kRowPitch * row);
        return grab(r);
    }

    // Every byte of the screen.
    static std::vector<Uint8> screen_bytes()
    {
        SDL_LockSurface(screen);
        const auto *first = static_cast<const Uint8 *>(screen->pixels);
        std::vector<Uint8> bytes(first, first + screen->pitch * screen->h);
        SDL_UnlockSurface(screen);
        return bytes;
    }

    // The page as the list drew it when every name was rendered whole and
    // left to the blit to clip at the screen's edge.
    static void draw_whole_names()
    {
        putimage(kBackground, 0, 0);
        for (int row = 0; row < kRows; row++) {
            const int32_t position = offset + row;
            if (position > last_position())
                continue;
            const Colour c = (row == seleccionado % kRows) ? kHighlightText : kPlainText;
            SDL_Surface *whole = TTF_RenderText_Blended(
                font, name_at(position),
                SDL_Color{static_cast<Uint8>(c.r), static_cast<Uint8>(c.g), static_cast<Uint8>(c.b), 0});
            ASSERT_NE(whole, nullptr) << name_at(position);
            SDL_Rect where = {kTextX, static_cast<Sint16>(kFirstRowY + kRowPitch * row), 0, 0};
            SDL_BlitSurface(whole, nullptr, screen, &where);
            SDL_FreeSurface(whole);
            putimage(folder_at(position) ? kFolderIcon : kRomIcon, kIconX, kFirstRowY + kRowPitch * row);
        }
    }

    // Counts the text band's near-black and near-white pixels.
    void ink(int row, int &dark, int &light) const
    {
        dark = light = 0;
        const Region r = text_area(row);
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++) {
                const SDL_Color c = pixel(x, y);
                dark += (c.r < 24 && c.g < 24 && c.b < 24);
                light += (c.r > 231 && c.g > 231 && c.b > 231);
            }
    }
};

TEST_F(ListScreenTest, HighlightedRowIsBlackAndTheOthersWhite)
{
    make_dir("t");
    make_dir("t/Alpha");
    make_dir("t/Beta");
    make_file("t/racer.sms");
    make_file("t/zz.zip");
    scan("./t/");
    for (int32_t cursor = 0; cursor < kRows; cursor++) {
        seleccionado = cursor;
        draw();
        for (int row = 0; row < kRows; row++) {
            int dark = 0;
            int light = 0;
            ink(row, dark, light);
            if (row == cursor) {
                EXPECT_GT(dark, 8) << "row " << row;
                EXPECT_EQ(light, 0) << "row " << row;
            } else {
                EXPECT_GT(light, 8) << "row " << row;
                EXPECT_EQ(dark, 0) << "row " << row;
            }
        }
    }
}

TEST_F(ListScreenTest, FoldersAndRomsGetTheirIcons)
{
    make_dir("t");
    make_dir("t/same");
    make_file("t/same.gg");
    make_file("t/pack.zip");
    scan("./t/");
    ASSERT_EQ(shown(), (std::vector<std::string>{"..", "same", "pack.zip", "same.gg"}));
    const int want[kRows] = {kFolderIcon, kFolderIcon, kRomIcon, kRomIcon};
    for (int row = 0; row < kRows; row++) {
        const Region area = icon_area(row);
        draw();
        const std::vector<Uint32> drawn = grab(area);
        EXPECT_EQ(drawn, background_with(want[row], row, area)) << "row " << row;
        const int other = want[row] == kFolderIcon ? kRomIcon : kFolderIcon;
        EXPECT_NE(drawn, background_with(other, row, area)) << "row " << row;
    }
}

// Where an icon is opaque the screen shows the icon's own colour in the
// screen's 5-6-5, and where it is transparent the picture underneath.
void put_icon_by_its_colours(int number, int x0, int y0, std::vector<Uint8> &bytes)
{
    SDL_Surface *icon = imagen[number - 1];
    const SDL_PixelFormat *format = icon->format;
    const int depth = screen->format->BytesPerPixel;
    SDL_LockSurface(icon);
    for (int y = 0; y < icon->h; y++)
        for (int x = 0; x < icon->w; x++) {
            Uint32 value = 0;
            const auto *row = static_cast<const Uint8 *>(icon->pixels) + y * icon->pitch;
            memcpy(&value, row + x * format->BytesPerPixel, format->BytesPerPixel);
            SDL_Color c{};
            Uint8 alpha = 0;
            SDL_GetRGBA(value, format, &c.r, &c.g, &c.b, &alpha);
            if ((icon->flags & SDL_SRCCOLORKEY) != 0 && value == format->colorkey)
                alpha = SDL_ALPHA_TRANSPARENT;
            EXPECT_TRUE(alpha == SDL_ALPHA_OPAQUE || alpha == SDL_ALPHA_TRANSPARENT) << number;
            if (alpha != SDL_ALPHA_OPAQUE)
                continue;
            const Uint32 shown = SDL_MapRGB(screen->format, c.r, c.g, c.b);
            memcpy(&bytes[static_cast<size_t>((y0 + y) * screen->pitch + (x0 + x) * depth)], &shown,
                   static_cast<size_t>(depth));
        }
    SDL_UnlockSurface(icon);
}

TEST_F(ListScreenTest, IconsShowTheirOwnColoursOverTheBackground)
{
    make_dir("t");
    make_dir("t/same");
    make_file("t/same.gg");
    make_file("t/pack.zip");
    scan("./t/");
    ASSERT_EQ(shown().size(), static_cast<size_t>(kRows));
    draw();
    const std::vector<Uint8> drawn = screen_bytes();

    putimage(kBackground, 0, 0);
    for (int row = 0; row < kRows; row++) {
        const Colour c = row == seleccionado ? kHighlightText : kPlainText;
        rendertext(name_at(row), kTextX, kFirstRowY + kRowPitch * row, c.r, c.g, c.b);
    }
    std::vector<Uint8> expected = screen_bytes();
    for (int row = 0; row < kRows; row++)
        put_icon_by_its_colours(folder_at(row) ? kFolderIcon : kRomIcon, kIconX,
                                kFirstRowY + kRowPitch * row, expected);
    int differing = 0;
    for (size_t i = 0; i < drawn.size(); i += static_cast<size_t>(screen->format->BytesPerPixel))
        differing += memcmp(&drawn[i], &expected[i], screen->format->BytesPerPixel) != 0;
    EXPECT_EQ(differing, 0) << "pixels";
}

TEST_F(ListScreenTest, SecondPageShowsItsPositionsAndHighlight)
{
    make_roms("t", 8);
    scan("./t/");
    seleccionado = 6;
    offset = 4;
    draw();
    int dark = 0;
    int light = 0;
    ink(2, dark, light);
    EXPECT_GT(dark, 20);
    ink(0, dark, light);
    EXPECT_EQ(dark, 0);
    EXPECT_GT(light, 20);

    // Row 0 of page two draws the name at position 4 and nothing of page one.
    const Region row0 = text_area(0);
    const std::vector<Uint32> page_two = grab(row0);
    putimage(kBackground, 0, 0);
    rendertext(shown()[4].c_str(), kTextX, kFirstRowY, kPlainText.r, kPlainText.g, kPlainText.b);
    EXPECT_EQ(page_two, grab(row0));
}

TEST_F(ListScreenTest, RowsPastTheEndShowTheBackground)
{
    make_dir("t");
    make_file("t/a.sms");
    make_file("t/b.sms");
    scan("./t/");
    ASSERT_EQ(shown().size(), 3U);
    const Region last_row = {0, kFirstRowY + kRowPitch * 3, 320, kRowPitch};
    draw();
    const std::vector<Uint32> drawn = grab(last_row);
    EXPECT_EQ(drawn, background_with(0, 3, last_row));
    const Region third_row = {0, kFirstRowY + kRowPitch * 2, 320, kRowPitch};
    draw();
    const std::vector<Uint32> third = grab(third_row);
    EXPECT_NE(third, background_with(0, 2, third_row));
}

TEST_F(ListScreenTest, EmptyListShowsTheBackgroundAlone)
{
    cfdir = 0;
    cfsms = 0;
    const Region whole = {0, 0, 320, 240};
    draw();
    const std::vector<Uint32> drawn = grab(whole);
    EXPECT_EQ(drawn, background_with(0, 0, whole));
}

TEST_F(ListScreenTest, Latin1BytesAreDrawnAsTheirCharacters)
{
    make_dir("t");
    make_file("t/caf\xe9 \xfc.gg");
    scan("./t/");
    seleccionado = 1;
    const Region row1 = text_area(1);
    draw();
    const std::vector<Uint32> drawn = grab(row1);

    putimage(kBackground, 0, 0);
    SDL_Surface *text = TTF_RenderUTF8_Blended(font, "caf\xc3\xa9 \xc3\xbc.gg", SDL_Color{0, 0, 0, 0});
    ASSERT_NE(text, nullptr);
    SDL_Rect where = {kTextX, kFirstRowY + kRowPitch, 0, 0};
    SDL_BlitSurface(text, nullptr, screen, &where);
    SDL_FreeSurface(text);
    EXPECT_EQ(drawn, grab(row1));
}

// A name of `length` bytes repeating `pattern`, ending in `tail`.
std::string name_of(size_t length, const std::string &pattern, const std::string &tail = "")
{
    std::string name;
    while (name.size() + tail.size() < length)
        name += pattern;
    name.resize(length - tail.size());
    return name + tail;
}

std::string latin1_letters()
{
    std::string all;
    for (int c = 0xA0; c <= 0xFF; c++)
        all += static_cast<char>(c);
    return all;
}

TEST_F(ListScreenTest, NamesShowAsIfRenderedWholeOnEveryRow)
{
    struct Case {
        const char *what;
        std::string name;
        bool rom;
    };
    const std::string widest = "\xd8";  // its ink starts left of its pen
    const std::string latin1 = latin1_letters();
    const Case cases[] = {
        {"one byte", "a", false},
        {"just short of the edge", name_of(33, "Mw"), false},
        {"the last one partly shown", name_of(34, "Mw"), false},
        {"one past the edge", name_of(35, "Mw"), false},
        {"64 bytes", name_of(64, "Harbour Patrol (Europe) ", ".gg"), true},
        {"widest glyphs", name_of(255, widest), false},
        {"narrowest glyphs", name_of(255, "|"), false},
        {"widest first, then the narrowest", widest + name_of(254, "|"), false},
        {"narrowest, the widest at the edge", name_of(33, "|") + name_of(222, widest), false},
        {"spaces", name_of(255, " "), false},
        {"spaces up to the edge", name_of(40, " ", "end of it.sms"), true},
        {"Latin-1 0xA0-0xFF", latin1, false},
        {"Latin-1 backwards", std::string(latin1.rbegin(), latin1.rend()), false},
        {"Latin-1 from the edge on", name_of(30, "i") + latin1 + ".zip", true},
        {"255 bytes", name_of(255, "Knights of Amber 0042 ", ".sms"), true},
    };
    int folder = 0;
    for (const Case &c : cases) {
        unsigned rows_seen = 0;
        // 3 to 6 fillers that sort first put the name on every row of the
        // first and second pages; they are as long as the name.
        for (int fillers = 3; fillers <= 6; fillers++) {
            const std::string dir = "c" + std::to_string(folder++);
            make_dir(dir);
            for (int f = 0; f < fillers; f++) {
                const std::string filler = std::string("\x01") + static_cast<char>('0' + f) +
                                           c.name.substr(std::min<size_t>(2, c.name.size()));
                c.rom ? make_file(dir + "/" + filler) : make_dir(dir + "/" + filler);
            }
            c.rom ? make_file(dir + "/" + c.name) : make_dir(dir + "/" + c.name);
            scan("./" + dir + "/");
            const std::vector<std::string> names = shown();
            const auto found = std::find(names.begin(), names.end(), c.name);
            ASSERT_NE(found, names.end()) << c.what;
            const int32_t position = static_cast<int32_t>(found - names.begin());
            offset = position - position % kRows;
            rows_seen |= 1U << (position % kRows);
            for (const int32_t cursor : {position, offset + (position + 1) % kRows}) {
                seleccionado = cursor;
                draw();
                const std::vector<Uint8> drawn = screen_bytes();
                draw_whole_names();
                EXPECT_TRUE(drawn == screen_bytes())
                    << c.what << ", " << c.name.size() << " bytes, row " << position % kRows
                    << (cursor == position ? ", highlighted" : "");
            }
        }
        EXPECT_EQ(rows_seen, (1U << kRows) - 1) << c.what;
    }
}

// The constants that decide how much of a name is rendered are the font's own
// metrics: its advance, the same for every Latin-1 character, and how far
// any glyph's ink starts left of its pen.
TEST_F(ListScreenTest, TextCutFollowsTheFontsGlyphs)
{
    ASSERT_NE(font, nullptr);
    EXPECT_NE(TTF_FontFaceIsFixedWidth(font), 0);
    int least_advance = INT_MAX;
    int most_advance = 0;
    int lead = 0;
    for (Uint16 c = 1; c <= 0xFF; c++) {
        int minx = 0;
        int maxx = 0;
        int miny = 0;
        int maxy = 0;
        int advance = 0;
        ASSERT_EQ(TTF_GlyphMetrics(font, c, &minx, &maxx, &miny, &maxy, &advance), 0) << c;
        least_advance = std::min(least_advance, advance);
        most_advance = std::max(most_advance, advance);
        lead = std::max(lead, -minx);
    }
    EXPECT_EQ(least_advance, kGlyphAdvance);
    EXPECT_EQ(most_advance, kGlyphAdvance);
    EXPECT_EQ(lead, kInkLead);
}

TEST_F(ListScreenTest, WithoutAFontRowsKeepTheirIconsAndNoText)
{
    make_dir("t");
    make_file("t/racer.sms");
    scan("./t/");
    TTF_Font *const real = font;
    font = nullptr;
    draw();
    const Region row = {0, kFirstRowY, 320, kRowPitch * 2};
    const std::vector<Uint32> drawn = grab(row);
    putimage(kBackground, 0, 0);
    putimage(kFolderIcon, kIconX, kFirstRowY);
    putimage(kRomIcon, kIconX, kFirstRowY + kRowPitch);
    EXPECT_EQ(drawn, grab(row));
    font = real;
}

}  // namespace
