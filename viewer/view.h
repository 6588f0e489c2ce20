// viewer/view.h: document views, their drawing, scrolling and the keys
// and mouse events of the viewer.
//
// A frame_view shows one formatted document in a rectangle of a terminal;
// it holds a reference on that document (taken and given back by the
// formatted-document cache, document/fdcache.h); the record is the
// document layer's (document/doc_view.h), since the cache fills it. A
// session owns a main view and, for a frameset, one view per frame, each
// tied to a location_view that remembers the place in its document.
//
// Drawing writes only into the terminal's screen buffer; the terminal
// sends the difference once per turn of the loop. A view remembers where
// it last drew its text (drawn_x, drawn_y): -1 there forces a full draw,
// and every path that may change the screen under a view sets it.
//
// Main thread only.
#pragma once

#include "core/zemta.h"
#include "document/doc_view.h"
#include "terminal/terminal.h"

struct formatted_doc;
struct location_view;
struct session;
struct frameset_layout;
struct doc_options;

// Puts back the cells under the highlighted link; highlights link l.
void restore_saved_cells(terminal *term, frame_view *v);
void highlight_selected_link(terminal *term, frame_view *v, int l);

// Keeps the selected link inside the document's links and scrolls it into
// view, selecting a visible one when there is none; ensure_visible_selection
// only selects a visible link when the selected one is not.
void fix_selection(frame_view *v);
void ensure_visible_selection(frame_view *v);

// Drawing: one view (active: it has the keyboard), every frame view, and
// the whole session with its status rows.
void draw_view(terminal *term, frame_view *v, bool active);
void draw_frame_views(session *ses);
void draw_session(session *ses);

// Formats the current location's document, and the documents of its
// frames, for the terminal's size.
void format_screen(session *ses);
void layout_frames(session *ses, frameset_layout *fs, const doc_options *o,
                   int depth);

// Scrolling. `select` asks the link selection to follow (link navigation).
void scroll_page_down(session *ses, frame_view *v, int select);
void scroll_page_up(session *ses, frame_view *v, int select);
void scroll_lines(session *ses, frame_view *v, int lines);
void scroll_columns(session *ses, frame_view *v, int columns);
void home(session *ses, frame_view *v);
void jump_to_end(session *ses, frame_view *v);

// The title row's text: the document's title and "(p2 of 5)"; a new
// string, or null.
[[nodiscard]] unsigned char *view_title_text(session *ses);
// Selects the frame step frames further on, and draws the session.
void next_frame(session *ses, int step);
// The line of the named position (names compared without case), or -1.
int find_named_position(formatted_doc *d, const unsigned char *name);

// What the main menu may ask of a session, handed to it at start-up.
struct menu_session_ops;
extern const menu_session_ops session_menu_ops;
// What the bookmark dialogs may ask of a session, handed over at start-up.
struct bookmark_session_ops;
extern const bookmark_session_ops session_bookmark_ops;

// Keys and mouse events of the session's root window.
void ses_input_event(session *ses, event *ev);

// Writes every line of d as text to fd in the document's code page, with
// "\n" after each line: blanks as spaces and control characters as ".";
// on an 8-bit page one byte per cell and frame characters as ASCII, in
// UTF-8 each character once and frame characters as box drawing. 0, or -1
// when a write failed or memory ran out (errno tells which write error; 0
// after a short write).
int write_doc_text(formatted_doc *d, int fd);
