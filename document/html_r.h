// document/html_r.h: the formatted document and the renderer.
//
// The renderer receives the parser's callbacks and turns a document source
// into a formatted_doc: lines of cells, the links with the cells they
// cover, the named positions and the areas of the formatting passes. A
// pass without a target document only measures: it computes how wide and
// how high its text is, which is what table layout asks first.
//
// Rules that are easy to break:
// - Coordinates in a pass are relative to its area; the pass adds x_pos
//   and y_pos to everything it writes into the document.
// - format_html_part may run inside another pass (a table cell): it saves
//   and restores the renderer's state and the parser's html_state.
// - A formatted_doc holds a lock on the cache entry it was made from (the
//   formatted-document cache takes it); free_formatted_doc gives the lock
//   back and refuses a document that a view still uses.
// - Cells are built and read only through the helpers of core/cell.h.
// - The cells of finished lines share chunks of the document: only the
//   renderer resizes or frees a line's cells; the table layout writes
//   through doc_put_cell and doc_extend_line.
//
// Main thread only: the renderer's state is module-wide.
#pragma once

#include "config/default.h"
#include "core/cell.h"
#include "core/zemta.h"

#include <cstdint>
#include <span>

struct cache_entry_rec;
struct form_item;
struct frameset_layout;
struct line_chunk;

// How a document is formatted; two documents are formatted alike exactly
// when these are equal (frame_name without regard to ASCII case).
struct doc_options {
    int width = 0, height = 0;
    int x_pos = 0, y_pos = 0;
    int color_mode = 0; // Document colours from 1, backgrounds from 2.
    int codepage = 0;
    int assume_codepage = 0, hard_assume = 0;
    int use_document_colours = 0, avoid_dark_on_black = 0;
    int tables = 0, frames = 0, images = 0;
    int margin = 0;
    int plain = 0; // Show the source as text: no markup, no entities.
    int numbered_links = 0;
    // Formatted only to be written out as text: no link records (links
    // are still numbered and drawn) and no pass areas (nodes).
    int text_only = 0;
    int table_order = 0;
    // Only the first this many bytes of the source are formatted (0: all
    // of it): the top of a large page is shown while it still arrives,
    // before the whole of it has been formatted.
    int source_limit = 0;
    rgb text_colour = {}, page_colour = {}, link_colour = {},
        visited_colour = {};
    unsigned char *frame_name = nullptr; // "" for the top level.
};

bool doc_options_equal(const doc_options *a, const doc_options *b);
// A copy with its own frame_name ("" when the source has none): 0, or -1
// when memory ran out (dest then owns nothing).
[[nodiscard]] int doc_options_copy(doc_options *dest, const doc_options *src);

// doc_link.type.
enum : int {
    LINK_HYPERTEXT = 0,
    LINK_BUTTON = 1,
    LINK_CHECKBOX = 2,
    LINK_SELECT = 3,
    LINK_FIELD = 4,
    LINK_AREA = 5,
};

// Cells (x .. x + len - 1, y) in document coordinates.
struct doc_run {
    int x, y, len;
};

// Cells beyond `length` do not exist; a blank cell is a space on the
// line's background. A line has one for each of the document's rows, so
// the record is kept to 16 bytes: how much room the cells have follows
// from the length and from where they lie (html_r.cpp keeps that to
// itself). How the cells are stored is the renderer's business too: read
// them with doc_get_cell and doc_get_cells, never through `cells`.
struct doc_line {
    int length;
    std::uint16_t bg_index; // Background colour 0-7 of the line's blanks.
    // 0: the cells lie in a block of their own, or there are none;
    // otherwise they were packed into the document's chunks when the line
    // was finished, in one of three forms.
    std::uint16_t packed;
    union {
        cell *cells;          // In a block of their own, or packed whole.
        std::uint16_t *codes; // Packed as indexes of distinct cells,
        unsigned char *bytes; // or as such indexes when they fit a byte.
    };
};
static_assert(sizeof(doc_line) <= 16);

// Most links lie on one line, or on two when the line breaks inside them:
// that many runs live in the record itself.
inline constexpr int LINK_INLINE_RUNS = 2;

struct doc_link {
    std::uint8_t type;       // LINK_*.
    attr_byte selected_attr; // How the link is drawn when selected.
    int number;
    // Owned together: one block, which starts at the first of them that
    // is set.
    unsigned char *url;       // Hypertext links only.
    unsigned char *target;    // Or null.
    unsigned char *image_url; // Or null.
    form_item *form;          // Not owned.
    // The cells the link covers, in the order they were placed; they go
    // down the document. Read them through link_runs.
    int run_count;
    int runs_allocated; // 0 while they are the record's own `few`.
    union {
        doc_run few[LINK_INLINE_RUNS];
        doc_run *many; // Owned.
    };
};

static_assert(std::is_trivially_copyable_v<doc_link>);

// The link's runs, to iterate over.
inline std::span<const doc_run>
link_runs(const doc_link *l)
{
    return {l->runs_allocated ? l->many : l->few,
            static_cast<std::size_t>(l->run_count)};
}

inline std::span<doc_run>
link_runs(doc_link *l)
{
    return {l->runs_allocated ? l->many : l->few,
            static_cast<std::size_t>(l->run_count)};
}

// Whether cell (x, y) is one of the link's.
bool link_covers(const doc_link *l, int x, int y);

// A named position; the name's bytes and NUL follow the record in the
// same block (doc_tag_name).
struct doc_tag {
    list_anchor link; // On formatted_doc.tags, newest first.
    int x, y;
};

inline unsigned char *
doc_tag_name(doc_tag *t)
{
    return reinterpret_cast<unsigned char *>(t + 1);
}

// The area of one formatting pass. A table makes one for each of its
// cells, so the records lie in one array of the document, oldest first.
struct doc_node {
    int x, y;
    int width; // The pass width inside tables, INT_MAX elsewhere.
    int height;
};

// One entry of the search index: a character of the text (a space stands
// for a run of blanks) and the cells it covers from (x, y) on.
struct search_entry {
    cell_code c;
    int n; // Cells; 0 for the space that ends a line.
    int x, y;
};

struct formatted_doc {
    list_anchor link; // On format_cache.
    int refcount;     // Views using it.
    unsigned char *url;
    doc_options options;  // With its own frame_name.
    unsigned char *title; // UTF-8, of what the terminal's code page can
                          // show; null only when
                          // memory ran out.
    int source_codepage;
    // 1 no code page was named, 2 one was named but hard_assume overrode
    // it, 0 otherwise.
    int codepage_assumed;
    int x, y;        // Widest line, number of lines.
    int format_time; // Milliseconds.
    int use_tag;     // The cache entry's version it was made from.
    // 1 when memory ran out joining the source into one block: only its
    // beginning is formatted, and whoever shows the document must say so;
    // 2 once the viewer has told the user.
    int source_cut;
    int is_frameset;
    frameset_layout *frameset;
    cell bg_cell; // Outside the lines.
    doc_line *lines;
    int lines_allocated;
    // Where finished lines keep their cells, newest first; lines before
    // lines_packed have been offered to them. cell_table holds the
    // distinct cells that packed lines refer to (html_r.cpp's own).
    line_chunk *line_chunks;
    int lines_packed;
    void *cell_table;
    doc_link *links;
    int link_count;
    int links_allocated;
    // Per line, built by the viewer's link navigation.
    int *line_first_link, *line_last_link;
    list_anchor forms; // Form controls, newest first.
    list_anchor tags;  // doc_tag, newest first.
    doc_node *nodes;   // Oldest first.
    int node_count, nodes_allocated;
    // The search index, built on the first search.
    search_entry *search;
    int search_count;
    int *line_first_search, *line_last_search;
};

static_assert(std::is_trivially_copyable_v<formatted_doc>);

// One pass over a source range. The caller of format_html_part frees it
// with mem_free.
struct format_pass {
    int x;     // Widest line end, right margin included.
    int y;     // Lines used.
    int x_pos; // Added to every coordinate written into the document.
    int y_pos;
    int x_max;    // Widest unbroken text, both margins included.
    int run_len;  // Characters since the last hard line end.
    int cursor_x; // -1 at the start of a line.
    int cursor_y;
    formatted_doc *doc; // Target document, or null when only measuring.
    int bg_index;
    // Where the current line may break: 1 at a breakable space, 2 before
    // a cell that may start a line by itself (between ideographs).
    unsigned char *spaces;
    int spaces_len;  // Allocated.
    int spaces_used; // Bytes that may be set.
    int next_link_number;
    cell_code last_char; // The last character placed, for breaks.
    // Links from this index on are the only ones that can have cells on
    // the current line.
    int line_links_from;
    int absorb_break; // A split left the line empty: the next end is done.
    // No breakable space lies in [scan_margin, scan_from) of the current
    // line: a long word is searched once, not once per run.
    int scan_from, scan_margin;
    // Form controls made while only measuring; freed with the pass.
    list_anchor measured_forms;
    // The index of the document area the pass writes, or -1; a table ends
    // it at its top and starts the next one below itself.
    int node;
};

// Formats [start, end) at the given alignment, margin and width into doc
// (null: only measure) at (x_pos, y_pos), with link numbers from
// link_number on. The pass, or null when memory ran out.
[[nodiscard]] format_pass *
format_html_part(const unsigned char *start, const unsigned char *end,
                 int align, int margin, int width, formatted_doc *doc,
                 int x_pos, int y_pos, const unsigned char *head,
                 int link_number);

// A new empty document of url with a copy of the options, on no list and
// unlocked; nullptr when memory ran out.
[[nodiscard]] formatted_doc *new_formatted_doc(const unsigned char *url,
                                               const doc_options *opt);

// What the viewer and the dump add to the out-of-memory message for a
// document with source_cut.
inline constexpr char SOURCE_CUT_DETAIL[] =
    "only the beginning of the document is shown";

// Fills f, whose url and options are set, from the entry's source, which
// it joins into one block first; when memory runs out for that, from the
// beginning that is in one block, with source_cut set.
void format_document(cache_entry_rec *e, formatted_doc *f);

// Frees what a link record owns (its strings and runs).
void free_doc_link(doc_link *l);

// Releases everything f owns and f itself, and unlocks its cache entry.
// f must not be on a list any more.
void free_formatted_doc(formatted_doc *f);

// The parser's callbacks; the context is the format_pass.
void put_text_cells(void *context, const unsigned char *bytes, int count);
void end_line(void *context);
void *html_special(void *context, int code, void *argument);

// For the table layout, which writes its frame and cell backgrounds
// itself: the cell at (x, y) of d in document coordinates, the line (and
// every line before it) made and the gap before x filled with blanks on
// background bg_index; and line y extended to `length` cells the same way.
// False when memory ran out.
bool doc_put_cell(formatted_doc *d, int x, int y, cell c, int bg_index);
// A new area of d at (x, y), `width` wide and of no height yet: its index,
// or -1 when memory ran out.
int doc_add_node(formatted_doc *d, int x, int y, int width);
bool doc_extend_line(formatted_doc *d, int y, int length, int bg_index);
// Named positions of the pass that no text has followed yet move to the
// start of the pass's line y and stop waiting for the next line: a table
// drawn there is what they name.
void settle_waiting_tags(format_pass *p, int y);

// Cell x of line y of d; both must lie inside the document (x below the
// line's length). Some packed lines are read from their start: a loop
// over a line's cells takes them with doc_get_cells.
cell doc_get_cell(const formatted_doc *d, int x, int y);
// Cells x .. x + n - 1 of line y into out; they must lie within the line.
void doc_get_cells(const formatted_doc *d, int y, int x, int n, cell *out);

// Colour helpers: the palette index nearest to c among the first n
// (8 or 16), and a foreground that can be read on background b.
int nearest_color(rgb c, int n);
int fix_contrast(int f, int b);
