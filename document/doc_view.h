// document/doc_view.h: the views a formatted document is shown in.
//
// A frame_view is a rectangle of a terminal showing one formatted
// document, and a location_view remembers where the reader is in one shown
// document. The formatted-document cache fills a frame_view with its
// document, size and position from a location_view's URL, so both records
// belong to the document layer; the viewer draws and moves them.
//
// A frame_view holds a reference on its document, taken and given back
// only through the cache (document/fdcache.h); its saved cells are its
// own. A location_view owns its URL, its pending fragment and its form states;
// the view that shows it is not owned. Main thread only.
#pragma once

#include "core/cell.h"
#include "core/zemta.h"

struct form_state;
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

// Where the reader is in one shown document.
struct location_view {
    int top_line;      // First document line shown.
    int left_col;      // First document column shown.
    int selected_link; // -1 none; in a frameset the selected frame.
    int plain;         // -1 decide by content type, 0 HTML, 1 plain text.
    unsigned char *pending_fragment; // Owned or null: still to scroll to.
    frame_view *view;                // Not owned: the view showing it.
    unsigned char *url;              // Owned.
    // What the reader did to the page's form controls, indexed by their
    // doc_ctrl_num; owned, kept and freed by the viewer's forms.
    form_state *form_states;
    int form_state_count;
};

static_assert(std::is_trivially_copyable_v<location_view>);
