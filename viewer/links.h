// viewer/links.h: moving between the links of a document and using them.
//
// A view's selection is an index into its document's links, which the
// document keeps sorted by number with a table of the first and last link
// of every line (document/doc_index.h). This module picks the link to
// select when the reader moves or scrolls, brings a link into view,
// follows the selected link, finds the link under the mouse, selects links
// by number, builds the link menu and its "Open in new window" commands,
// and describes the selected link for the status row.
//
// Rules that are easy to break:
// - activate_link may start a new document: when it answers 2 the old one
//   must not be drawn again by the caller.
// - A link's cells may lie partly outside the view in both directions; a
//   link counts as visible when some cell is on a visible line and some
//   cell (not necessarily the same) in a visible column.
// - Menu functions run after the menus have closed, on the terminal of
//   the session they were opened for.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

struct doc_link;
struct event;
struct frame_view;
struct new_window_way;
struct session;
struct terminal;

// Visibility of a link in a view: some cell in the visible lines, in the
// visible columns, and both.
bool link_visible_y(const frame_view *v, const doc_link *l);
bool link_visible_x(const frame_view *v, const doc_link *l);
bool link_visible(const frame_view *v, const doc_link *l);

// The first and the last link touching the visible lines, or -1.
int get_first_link(const frame_view *v);
int get_last_link(const frame_view *v);

using link_test_fn = bool (*)(const frame_view *v, const doc_link *l);
using link_after_fn = void (*)(frame_view *v, const doc_link *l);

// Selects the first link from index p on, in steps of d, among those that
// touch the visible lines, for which test holds; then runs after (if any)
// on it. Nothing found: the selection is cleared. 1 when found, else 0.
int step_to_link(frame_view *v, int p, int d, link_test_fn test,
                 link_after_fn after);
// Selects a link on the visible lines, from the top (d = 1) or from the
// bottom (d = -1): with select 0 the first one visible in both
// directions, with select 1 the first one touching the lines, scrolled
// into view sideways.
void pick_visible_link(frame_view *v, int d, int select);
// Scrolls sideways so that the link's cells on the visible lines show; and
// vertically so that the link is centred.
void reveal_link_x(frame_view *v, const doc_link *l);
void reveal_link_y(frame_view *v, const doc_link *l);

// The "down" and "up" commands: the next link below or above, or a page
// further when there is none on this page.
void link_down(session *ses, frame_view *v);
void link_up(session *ses, frame_view *v);

// Follows the selected link: 1 when handled here, 2 when a new document is
// being loaded.
int activate_link(session *ses, frame_view *v);
// The "download" command: the file-name dialog for the selected link's
// target (not for an image map); the same for the selected link's image.
void download_selected_link(session *ses, frame_view *v);
void download_selected_image(session *ses, frame_view *v);
// The URL the link leads to, as a new string; nullptr for none.
[[nodiscard]] unsigned char *link_target_url(session *ses, frame_view *v,
                                             const doc_link *l);

// The link under a mouse event whose coordinates are relative to the
// view's top-left cell, or nullptr.
doc_link *link_at_point(const frame_view *v, const event *ev);
// A mouse event on a view: selects the link under it, follows it on a
// left-button release and opens the link menu on another button's. The
// answer of activate_link, or 1.
int link_mouse_event(session *ses, frame_view *v, const event *ev);

// The "Go to link" box, opened by a digit typed in a document whose links
// are numbered.
void go_to_link_box(session *ses, int digit);
// Selects link number `text` (counted from 1) and follows it unless it is
// a text field; a number outside the links does nothing.
void select_link_by_number(session *ses, const unsigned char *text);

// The menu of the selected link of the focused view.
void show_link_menu(terminal *term, void *unused, session *ses);

// The selected link of v described for the status row and the document
// information; link_description does it for the focused view. A new
// string, or nullptr.
[[nodiscard]] unsigned char *link_description_of(session *ses, frame_view *v);
[[nodiscard]] unsigned char *link_description(session *ses);

// Opening this program in a new console window: how many ways the
// terminal's environment offers (0, 1, or 2 for several), and the command
// itself, which asks for the way first when there are several. A starter
// runs the way with this program and its own parameters.
using window_starter_fn = void (*)(terminal *term, const new_window_way *way,
                                   session *ses);
int new_console_ways(terminal *term);
void open_new_console(terminal *term, window_starter_fn starter, session *ses);
// Starters: the selected link's URL, and the session's current page.
void link_window_starter(terminal *term, const new_window_way *way,
                         session *ses);
void page_window_starter(terminal *term, const new_window_way *way,
                         session *ses);

// Opens the selected link's image as a page.
void view_image(session *ses, frame_view *v);
