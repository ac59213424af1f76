// The visible page of the list: four rows of icon and name.
#pragma once

// Layout of the rows on the 320x240 screen.
constexpr int kFirstRowY = 70;
constexpr int kRowPitch = 40;
constexpr int kIconX = 15;
constexpr int kTextX = 50;

// Text colours: the highlighted row's and every other row's.
struct Colour {
    int r, g, b;
};
constexpr Colour kHighlightText = {0, 0, 0};
constexpr Colour kPlainText = {255, 255, 255};

// Draws rows 0 to 3 of the page starting at offset over whatever is on screen.
void listaarchivos();
