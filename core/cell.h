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
//
// A character with marks that Unicode has no one character for is a
// cluster: a code above CELL_WIDE_TAIL that stands for the character and
// its marks, interned in one table for the whole process (core/cell.cpp),
// so that cells that look the same are equal, as the redraw by difference
// needs. A cluster takes the cells of its base character, and whatever
// shows a code without its marks (an 8-bit page, a width) reads the base
// through cell_code_base. The table only grows: a code, once given, means
// the same until the program ends. When it is full, marks are dropped.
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

// The codes of clusters: CELL_CLUSTER_FIRST onwards, at most
// CELL_CLUSTER_MAX of them, each a base character and up to
// CELL_CLUSTER_MARKS marks (further marks are dropped).
inline constexpr cell_code CELL_CLUSTER_FIRST = CELL_WIDE_TAIL + 1;
inline constexpr int CELL_CLUSTER_MAX = 16384;
inline constexpr int CELL_CLUSTER_MARKS = 8;
// The most bytes the marks of a code take in UTF-8.
inline constexpr int CELL_MARKS_UTF8_MAX = CELL_CLUSTER_MARKS * 4;
// The most bytes a cell takes in UTF-8 text: its base and its marks.
inline constexpr int CELL_UTF8_MAX = 4 + CELL_MARKS_UTF8_MAX;

static_assert(CELL_CLUSTER_FIRST + CELL_CLUSTER_MAX - 1 <= CELL_CODE_MASK);

constexpr bool
cell_code_is_cluster(cell_code ch)
{
    return ch > CELL_WIDE_TAIL;
}

// The base character of a cluster; U+FFFD for a code above the wide tail
// that no cluster was given.
cell_code cluster_base(cell_code ch);

// The character a code shows first: the base of a cluster, else the code
// itself. Widths, code pages and blank tests look at this.
inline cell_code
cell_code_base(cell_code ch)
{
    return cell_code_is_cluster(ch) ? cluster_base(ch) : ch;
}

// The code that shows ch with the n marks after it: where Unicode has one
// character for ch and the first marks they are composed, the rest makes
// a cluster. Marks that cannot join are dropped, and ch (or what was
// composed) comes back: on a blank, a space or code 0 (a space is where a
// line breaks; the no-break space, code 1, takes marks), on a wide tail or
// a control code, beyond CELL_CLUSTER_MARKS, and when the table is full.
// Only marks (unicode_is_mark) join; a frame cell's code is never given.
cell_code cell_code_add_marks(cell_code ch, const std::uint32_t *marks, int n);

inline cell_code
cell_code_add_mark(cell_code ch, std::uint32_t mark)
{
    return cell_code_add_marks(ch, &mark, 1);
}

// The marks of a code, in order, into marks (room for
// CELL_CLUSTER_MARKS); their number, 0 for a code that is no cluster.
int cell_code_marks(cell_code ch, std::uint32_t *marks);

// What cell_code_marks_utf8 gives for a cluster code.
int cluster_marks_utf8(cell_code ch, unsigned char *out);

// The UTF-8 of the marks of a code into out (room for
// CELL_MARKS_UTF8_MAX); the number of bytes, 0 for no cluster. Every cell
// written asks, so a code that is no cluster is answered here.
inline int
cell_code_marks_utf8(cell_code ch, unsigned char *out)
{
    return cell_code_is_cluster(ch) ? cluster_marks_utf8(ch, out) : 0;
}

// The number of clusters made so far.
int cell_cluster_count();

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
