#include "app/state.h"
#include "screen/draw.h"
#include "screen/list.h"
#include "support.h"

#include <SDL_ttf.h>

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
