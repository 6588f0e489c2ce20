// document/frames.h: framesets in formatted documents.
//
// A page made of FRAMESET and FRAME elements is not shown as text: while it
// is formatted, its grid of frames is recorded as a frameset_layout in the
// formatted_doc, with the size of every frame in character cells; a cell
// may hold a nested frameset instead of a frame. The session lays the
// frames out on the screen and formats each frame's document at its size.
// With frames switched off, or for a FRAME outside any frameset, a frame
// is a link line "Frame: " + name instead; an IFRAME always is one.
//
// Rules that are easy to break:
// - A frameset_layout is one block: the record and its n frame_cell
//   records after it (frameset_cells). It owns its cells' names, URLs and
//   nested framesets; free_frameset frees them all. The document's own
//   frameset belongs to the formatted_doc.
// - Framesets are made only by a pass that writes into a document; the
//   requests go through SPECIAL_FRAMESET and SPECIAL_FRAME, whose callers
//   keep what they pass.
// - Sizes from the page are bounded: a frameset has at most as many columns
//   (rows) as fit side by side with their separators in the width (height)
//   it has, and is nested at most MAX_FRAME_DEPTH levels below the top.
//
// Main thread only, like everything that formats.
#pragma once

#include "core/zemta.h"

struct formatted_doc;
struct frameset_layout;

// Pixel sizes in "cols" and "rows" are divided by these.
inline constexpr int FRAME_COL_PIXELS = 10;
inline constexpr int FRAME_ROW_PIXELS = 16;
// Nesting depth of the deepest frameset laid out (the top one is at 0).
inline constexpr int MAX_FRAME_DEPTH = 5;

struct frame_cell {
    frameset_layout *subframe; // Owned or null: a nested frameset.
    unsigned char *name;       // Owned or null: a cell without a frame.
    unsigned char *url;        // Owned or null.
    int reserved;
    int width, height; // In character cells.
};

struct alignas(frame_cell) frameset_layout {
    int n;              // x * y.
    int x, y;           // Columns and rows of the grid.
    int fill_x, fill_y; // The next cell to fill, row by row.
    int depth;          // 0 for a document's own frameset.
};

static_assert(std::is_trivially_copyable_v<frame_cell>);
static_assert(std::is_trivially_copyable_v<frameset_layout>);

// The n cells, in row order, that follow the record.
inline frame_cell *
frameset_cells(frameset_layout *fs)
{
    return reinterpret_cast<frame_cell *>(fs + 1);
}

inline bool
frameset_full(const frameset_layout *fs)
{
    return fs->fill_y >= fs->y;
}

// What a FRAMESET element asks the renderer for (SPECIAL_FRAMESET).
struct frameset_request {
    frameset_layout *parent; // The enclosing frameset, or null.
    int x, y;                // Columns and rows.
    const int *widths;       // x sizes.
    const int *heights;      // y sizes.
};

// What a FRAME element asks the renderer for (SPECIAL_FRAME).
struct frame_request {
    frameset_layout *frameset;
    const unsigned char *name;
    const unsigned char *url;
};

// A new frameset of rq's grid. A nested one goes into the next free cell
// of its parent; a top-level one becomes doc->frameset unless doc already
// has one. Returns it, or null when it was dropped (the parent is full,
// the document has its frameset) or memory ran out.
frameset_layout *make_frameset(formatted_doc *doc, const frameset_request *rq);

// Fills the next free cell with copies of name and url and takes sub (a
// frameset made for this cell). Nothing when the frameset is full: then
// sub is not taken and false is returned. When a copy cannot be made the
// cell stays without a frame.
bool add_frame_cell(frameset_layout *fs, frameset_layout *sub,
                    const unsigned char *name, const unsigned char *url);

// Sizes of the frames of a "cols" or "rows" list in an area of `total`
// cells, with one separator cell between neighbours. `pixels` is the number
// of pixels per cell. *sizes becomes a new array of *count entries. 0, or
// -1 when memory ran out (then *sizes is null and *count 0).
[[nodiscard]] int parse_frame_widths(const unsigned char *text, int total,
                                     int pixels, int **sizes, int *count);

// Frees fs with everything it holds; null does nothing.
void free_frameset(frameset_layout *fs);

// Element handlers of the element table.
void frameset_handler(const unsigned char *attrs);
void frame_handler(const unsigned char *attrs);
void iframe_handler(const unsigned char *attrs);
void noframes_handler(const unsigned char *attrs);
