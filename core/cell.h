// core/cell.h: the screen cell and its attribute byte.
//
// The cell is the one format of the formatted document, the dialogs, the
// menus and the viewer, so it sits below every layer that draws. Build and
// read cells only through make_cell, cell_char, cell_attr and the attribute
// helpers, never with shifts and masks of your own, so that the format can
// change here alone.
#pragma once

#include <cstdint>

// A screen cell: character byte and attribute byte.
using cell = std::uint16_t;
// The attribute byte: foreground colour in bits 0-2, background in 3-5.
using attr_byte = std::uint8_t;

// Flags of the attribute byte.
inline constexpr attr_byte ATTR_BOLD = 0x40;
inline constexpr attr_byte ATTR_FRAME = 0x80; // A box-drawing character.

// The ANSI colour numbers.
enum : int {
    COLOR_BLACK = 0,
    COLOR_RED = 1,
    COLOR_GREEN = 2,
    COLOR_YELLOW = 3,
    COLOR_BLUE = 4,
    COLOR_MAGENTA = 5,
    COLOR_CYAN = 6,
    COLOR_WHITE = 7,
};

constexpr attr_byte
make_attr(int fg, int bg, attr_byte flags = 0)
{
    return static_cast<attr_byte>((fg & 7) | (bg & 7) << 3 | flags);
}

constexpr int
attr_fg(attr_byte a)
{
    return a & 7;
}

constexpr int
attr_bg(attr_byte a)
{
    return a >> 3 & 7;
}

constexpr cell
make_cell(unsigned char ch, attr_byte attr)
{
    return static_cast<cell>(attr << 8 | ch);
}

constexpr unsigned char
cell_char(cell c)
{
    return static_cast<unsigned char>(c & 0xFF);
}

constexpr attr_byte
cell_attr(cell c)
{
    return static_cast<attr_byte>(c >> 8);
}

// Codes 0 and 1 are blank cells, shown as a space.
constexpr bool
is_blank_char(unsigned char ch)
{
    return ch == 0 || ch == 1 || ch == ' ';
}

// A cell with ATTR_FRAME holds a frame code, FRAME_FIRST to FRAME_FIRST +
// FRAME_COUNT - 1; each terminal maps the codes to what it can show.
inline constexpr int FRAME_FIRST = 176;
inline constexpr int FRAME_COUNT = 48;
