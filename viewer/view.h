// viewer/view.h: document views and the text output of a formatted
// document.
//
// A frame_view shows one formatted document in a rectangle of a terminal;
// it holds a reference on that document (taken and given back by the
// formatted-document cache, document/fdcache.h). Drawing comes with the
// interactive terminal; what is here is the record and the plain-text
// output that -dump and "Save formatted document" write.
//
// Main thread only.
#pragma once

#include "core/zemta.h"
#include "terminal/terminal.h"

struct formatted_doc;
struct location_view;

// A cell saved from under the highlighted link; x and y are -1 for a
// position outside the view.
struct saved_cell {
    int x, y;
    cell c;
};

struct frame_view {
    list_anchor link;        // In the session's list of frame views.
    int used;                // Set while a frameset is laid out.
    unsigned char *name;     // Owned or null: the frame's name.
    formatted_doc *document; // Referenced, or null.
    int width, height;       // Of the rectangle, in cells.
    int x, y;                // Its top-left cell on the screen.
    int drawn_x, drawn_y;    // left_col and top_line of the last full
                             // draw; -1 forces a full draw.
    saved_cell *saved_cells;
    int saved_cell_count;
    unsigned char **search_text_ref; // The session's search text.
    location_view *vstate;           // Not owned.
    int depth;                       // Frame nesting depth.
};

static_assert(std::is_trivially_copyable_v<frame_view>);

// Forgets the cells saved under a highlighted link.
void drop_saved_cells(frame_view *v);

// Writes every line of d as text to fd in the document's code page, with
// "\n" after each line: blanks as spaces and control characters as ".";
// on an 8-bit page one byte per cell and frame characters as ASCII, in
// UTF-8 each character once and frame characters as box drawing. 0, or -1
// when a write failed or memory ran out (errno tells which write error; 0
// after a short write).
int write_doc_text(formatted_doc *d, int fd);
