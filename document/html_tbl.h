// document/html_tbl.h: table layout.
//
// A TABLE element becomes a grid of cells with optional frame-drawing
// borders. The parser hands the table's attributes and the source after its
// tag to table_format, which reads the source up to the matching end tag,
// builds the grid, measures every cell by formatting its source range
// without a target document, shares the width out among the columns,
// formats every cell into the document at its final place and draws the
// frame. Cells are formatted by format_html_part like the document, so a
// cell may hold another table, down to MAX_TABLE_DEPTH.
//
// Rules that are easy to break:
// - A pass without a document tells its tables what it measures by its
//   x position (TABLE_MEASURE_*); a table inside it answers in kind.
// - What a measuring pass finds is remembered while the outermost table
//   is being laid out, keyed by everything the pass depends on (the source
//   range, alignment, margin, width, kind of measurement, first link
//   number and nesting depth). A nested table is therefore measured once
//   per kind and width, not once per pass of every table around it.
// - The grid is bounded (TABLE_MAX_*); a table that does not fit, or whose
//   records cannot be allocated, is not laid out at all and the parser
//   formats its elements as text instead, so no text is lost to it.
//
// Main thread only, like everything that formats.
#pragma once

#include "document/html_r.h"

// The x position of a measuring pass says what its tables report: the
// widths they need at least and at most (TABLE_MEASURE_MIN_MAX), how wide
// they are at the pass's width (TABLE_MEASURE_AT_WIDTH), or their height as
// well (TABLE_MEASURE_HEIGHT, also the y position).
enum : int {
    TABLE_MEASURE_MIN_MAX = 0,
    TABLE_MEASURE_AT_WIDTH = 1,
    TABLE_MEASURE_HEIGHT = 2,
};

// Bounds of one grid, far above what pages use: spans are cut to
// TABLE_MAX_SPAN and to what the grid can hold; a cell that would start
// beyond TABLE_MAX_COLUMNS or TABLE_MAX_AREA makes the whole table text.
inline constexpr int TABLE_MAX_SPAN = 1000;
inline constexpr int TABLE_MAX_COLUMNS = 1000;
inline constexpr long TABLE_MAX_AREA = 1L << 17;

// Lays out the table whose tag had the attribute text `attrs` and whose
// source starts at `html`, into pass p. 0 and *end set after the table's
// end tag (or to eof); -1 when the table was not laid out and nothing was
// output, and the caller treats the tag as an ordinary element. Afterwards
// table_depth is as before, the pass's cursor is at the start of the line
// below the table and its link number is past the table's links.
[[nodiscard]] int table_format(const unsigned char *attrs,
                               const unsigned char *html,
                               const unsigned char *eof,
                               const unsigned char **end, format_pass *p);

// Formatting passes the table layout has run over cell sources; a
// measurement it found remembered does not count. For tests of the work
// that nesting costs.
extern long table_cell_passes;
