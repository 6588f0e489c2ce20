// viewer/search.h: searching the text of the shown document.
//
// A search walks the document a view height at a time until a block of
// lines holds a match, shows that block, scrolls sideways to the match,
// highlights every visible match and selects the first link that overlaps
// one. The text is the document's search index (document/doc_index.h), so
// a line break or a run of blanks matches one space, and ASCII letters
// match in either case.
//
// Rules that are easy to break:
// - The session's search_text goes with each new page, last_search_text
//   stays: "find next" on a new page searches the old text again.
// - A view with a search text draws in full every time (the highlight
//   changes cells), see draw_view.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

struct frame_view;
struct input_history;
struct session;
struct terminal;

// The texts searched for, newest first.
extern input_history search_history;

// The confirmations of the search boxes: a new search forwards or
// backwards from the top of the view.
void start_search(session *ses, const unsigned char *text);
void start_search_back(session *ses, const unsigned char *text);
// Opens the "Search" (d = 1) or "Search backward" (d = -1) box.
void search_box(session *ses, int d);

// "Find next" and "find previous" (from_start 0), and the first step of a
// new search (from_start 1), in the session's search direction or against
// it.
void search_next(session *ses, frame_view *v, int from_start);
void search_previous(session *ses, frame_view *v, int from_start);

// Shows the matches in the visible part of v in reverse colours.
void highlight_matches(terminal *term, frame_view *v);

// A point of a document.
struct doc_point {
    int x, y;
};
// The document points of the matched cells that are visible in v: a new
// array of *count points, or nullptr (also when there is none).
[[nodiscard]] doc_point *visible_match_cells(frame_view *v, int *count);

// Selects a link overlapping a match: from the selected link on in
// direction d (d = 1 or -1), or from the first or last visible link
// (d = 2 or -2). 0 when one is selected; 1 when none overlaps, with the
// first visible link in that direction selected.
int select_link_in_match(frame_view *v, int d);
