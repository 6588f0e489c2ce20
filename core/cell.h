// core/cell.h: the screen cell and its attribute byte.
//
// The cell is the one format of the formatted document, the dialogs, the
// menus and the viewer, so it sits below every layer that draws. Build and
// read cells only through make_cell, cell_char, cell_attr and the other
// helpers here, never with shifts and masks of your own, so that the
// format can change here alone.
//
// A cell holds a Unicode scalar value on every terminal; the output stage
// turns it into what the terminal shows (its code page's byte, or UTF-8).
// Frame characters are the exception: a cell with ATTR_FRAME holds a frame
// code, which only the output maps to the terminal's line-drawing
// characters. A character two cells wide is stored in the first of its two
// cells; the second is a wide tail (make_wide_tail), which shows nothing of
// its own. Codes 0 and 1 are blanks.
#pragma once

#include <cstdint>

// A screen cell: the character in bits 0-20, the attribute byte in bits
// 24-31; bits 21-23 are always clear, so no cell has every bit set.
using cell = std::uint32_t;
// A character of a cell: a Unicode scalar value, a frame code, a blank
// code or CELL_WIDE_TAIL.
using cell_code = std::uint32_t;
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

inline constexpr cell_code CELL_CODE_MASK = 0x1FFFFF;
// The character of the second cell of a wide character: beyond Unicode.
inline constexpr cell_code CELL_WIDE_TAIL = 0x110000;

constexpr cell
make_cell(cell_code ch, attr_byte attr)
{
    return static_cast<cell>(attr) << 24 | (ch & CELL_CODE_MASK);
}

constexpr cell_code
cell_char(cell c)
{
    return c & CELL_CODE_MASK;
}

constexpr attr_byte
cell_attr(cell c)
{
    return static_cast<attr_byte>(c >> 24);
}

// The cell after a wide character, in the character's attributes.
constexpr cell
make_wide_tail(attr_byte attr)
{
    return make_cell(CELL_WIDE_TAIL,
                     static_cast<attr_byte>(attr & ~ATTR_FRAME));
}

constexpr bool
cell_is_wide_tail(cell c)
{
    return cell_char(c) == CELL_WIDE_TAIL;
}

// Codes 0 and 1 are blank cells, shown as a space.
constexpr bool
is_blank_char(cell_code ch)
{
    return ch == 0 || ch == 1 || ch == ' ';
}

// A cell with ATTR_FRAME holds a frame code, FRAME_FIRST to FRAME_FIRST +
// FRAME_COUNT - 1; each terminal maps the codes to what it can show.
inline constexpr int FRAME_FIRST = 176;
inline constexpr int FRAME_COUNT = 48;
