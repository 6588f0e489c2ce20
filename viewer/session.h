// viewer/session.h: sessions, their history and the loading of documents.
//
// A session is the browsing state behind the root window of one terminal:
// the history (current location first) and the forward history, the one
// main load that may be in progress with what is to be done with its
// document when it arrives (wtd), the extra documents a frameset needs,
// and the document views that show the result (viewer/view.h).
//
// Rules that are easy to break:
// - Every load_status here (main_load, a location's, an extra file's) is
//   linked on a connection while its state is 0 or above: cancel it with
//   change_connection before its record is freed or reused.
// - A connection keeps its referrer by pointer, so referrer strings handed
//   to fetch_url are never freed while a connection may read them: they
//   are retired to a pool that is swept against the scheduler's queue.
// - Status callbacks can run inside fetch_url: code that starts a load
//   must be ready for the session to have moved on when it returns.
// - The root window owns the session record: it is freed with the window,
//   after ses_destroy has run on EVENT_ABORT.
//
// Main thread only.
#pragma once

#include "core/zemta.h"
#include "document/doc_view.h"
#include "net/sched.h"

struct terminal;
struct window;
struct event;

// A fresh state for url: everything 0 but selected_link and plain -1.
// 0, or -1 when memory ran out (vs then owns nothing).
[[nodiscard]] int location_view_init(location_view *vs,
                                     const unsigned char *url);
// Frees what vs owns; vs may be reused with location_view_init.
void location_view_destroy(location_view *vs);
// A copy of src with its own URL and fragment, shown by no view; 0, or -1
// when memory ran out (dest then owns nothing).
[[nodiscard]] int location_view_copy(location_view *dest,
                                     const location_view *src);

// The state of one frame of a location.
struct frame_entry {
    list_anchor link;
    unsigned char *name; // Owned.
    int redirect_count;  // Redirects of the frame's document followed.
    location_view vstate;
};

// One entry of the history.
struct location {
    list_anchor link;
    list_anchor frames; // Of frame_entry.
    load_status stat;   // The load of the location's document.
    location_view vstate;
};

// A document of the current location's frames.
struct session;
struct extra_file {
    list_anchor link;
    session *ses;
    int requested;
    int priority;
    struct cache_entry_rec *entry; // Locked while held, or null.
    unsigned char *url;            // Owned.
    load_status stat;
};

// What to do with the document of the main load.
enum : int {
    WTD_NOTHING = 0,
    WTD_NEW_PAGE = 1, // Becomes the next location: a link, a typed URL.
    WTD_MAP_MENU = 2, // An image map offered as a menu.
    // Going back and forward; when the page redirects now, the target
    // that arrives takes the place of the stale history entry.
    WTD_PREVIOUS = 4,
    WTD_NEXT = 5,
};

// The session's copy of the document options the user can toggle.
struct session_doc_prefs {
    int assume_codepage, hard_assume;
    int use_document_colours, avoid_dark_on_black;
    int tables, frames, images;
    int margin;
    int numbered_links;
    int table_order;
};

struct session {
    list_anchor link;      // On `sessions`, newest first.
    list_anchor history;   // Of location, current first.
    list_anchor unhistory; // Of location, the next forward first.
    terminal *term;
    window *win;
    int id;
    frame_view *main_view;   // Owned, or null before the first formatting.
    list_anchor frame_views; // Of frame_view, sorted by y, then x.
    load_status main_load;
    int wtd;                         // WTD_*.
    unsigned char *wtd_frame_name;   // Owned or null: the target frame.
    unsigned char *loading_url;      // Owned: the URL of the main load.
    int redisplay_timer;             // -1 when none.
    list_anchor extra_files;         // Of extra_file.
    unsigned char *pending_fragment; // Owned or null.
    session_doc_prefs doc_prefs;
    int prefix_set, prefix_count; // The numeric prefix being typed.
    int reload_mode;              // Cache mode of the last reload.
    int redirects_followed;       // In a row.
    unsigned char *referrer_url;  // Retired, not freed, when replaced.
    unsigned char *search_text;   // Owned or null: highlighted in views.
    // Owned or null: the text of the last search, kept across pages.
    unsigned char *last_search_text;
    int search_dir; // 1 forward, -1 backward.
    // Owned or null: the base URL and default target of the entries of an
    // image map being loaded.
    unsigned char *map_base_url;
    unsigned char *map_default_target;
    int exit_box_open; // The exit question is showing.
    int wtd_steps;     // Locations a load going back or forward moves over.
};

static_assert(std::is_trivially_copyable_v<session>);

extern list_anchor sessions;

// Loading.
void open_url(session *ses, const unsigned char *url);
void open_url_target(session *ses, const unsigned char *url,
                     const unsigned char *target);
// Loads the document that holds the image map at url (its fragment names
// the map) and offers the map's entries as a menu; takes over map_base and
// map_target (either may be null).
void goto_image_map(session *ses, const unsigned char *url,
                    unsigned char *map_base, unsigned char *map_target);
void ses_go_back(session *ses);
void ses_go_unback(session *ses);
// Goes `steps` locations back (or forward) with one load; the locations
// passed over go to the other history in order.
void ses_go_history(session *ses, int forward, int steps);
// mode -1: one level fresher than the last reload.
void reload(session *ses, int mode);
void ses_abort_loads(session *ses);
void ses_abort_main_load(session *ses);

// Frames of the current location.
void request_frame(session *ses, const unsigned char *name,
                   const unsigned char *url);
frame_entry *ses_request_frame(session *ses, const unsigned char *name);
frame_entry *ses_change_frame_url(session *ses, const unsigned char *name,
                                  const unsigned char *url);
void request_view_frames(session *ses, frame_view *view);
void start_extra_files(session *ses);

// The location shown, or null.
location *cur_loc(session *ses);
// The view the keys act on: the selected frame, else the main view.
frame_view *ses_focus_view(session *ses);

// Title and status rows, and the window title.
void draw_status_rows(session *ses);
// Says in an error box that a shown document, whose source has all come,
// was formatted from only its beginning as memory ran out: once for each
// such document. After the session is drawn, so that the box stays on top.
void tell_cut_sources(session *ses);

// At most size - 1 bytes, cut at the POST data and NUL-terminated; the
// buffer, or null when there is nothing to copy.
unsigned char *copy_current_url(session *ses, unsigned char *buf, int size);
unsigned char *copy_current_title(session *ses, unsigned char *buf, int size);
// The whole URL of the selected plain link (its image's when it has none),
// cut at the POST data: a new string, or null when there is none.
[[nodiscard]] unsigned char *selected_link_url(session *ses);

// The status row's text for a load: progress while transferring, else the
// state's message. A new string, or null when memory ran out.
[[nodiscard]] unsigned char *status_text(const load_status *stat,
                                         terminal *term);
// "999 B", "1.5 kB", "12 MB"; "1:05", "1:01:01", "1d 1:01:01".
void size_text(unsigned char **s, int *len, long long n);
void time_text(unsigned char **s, int *len, long long ms);

// The root window of a terminal that shows a session.
void session_window_handler(window *win, event *ev, int fwd);

// The first data of a new terminal: base session, URL length, URL bytes.
// A new block of *len bytes, or null when memory ran out.
[[nodiscard]] unsigned char *
make_session_start_info(int base, const unsigned char *url, int *len);
// The exit question, answered for the terminal of ses; really skips it
// where nothing would be lost.
void confirm_exit(session *ses, int really);

// Frees the referrers no connection reads any more; with `all`, every one
// (at shutdown, after the connections).
void free_retired_referrers(bool all);
// A referrer to hand to fetch_url: a pooled copy of text that lives until
// it is released and no connection reads it; null when text is null or
// memory ran out. held: it is released with release_referrer.
[[nodiscard]] unsigned char *pool_referrer(const unsigned char *text,
                                           bool held);
void release_referrer(unsigned char *text);

// The document of st (a load that is not the session's) becomes a new
// current location shown as plain text; st's request moves to it. Takes
// fragment (owned or null). 0, or -1 when memory ran out.
int ses_display_plain(session *ses, load_status *st, const unsigned char *url,
                      unsigned char *fragment);
