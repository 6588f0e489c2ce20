// ui/mainmenu.h: the main menu bar, its pull-down menus, the settings
// dialogs and the information boxes.
//
// Every entry is built when its menu opens, so what a terminal is offered
// follows the options of the moment: restricted mode (`anonymous`) leaves
// out the entries that save, run programs or change stored settings, and
// the "OS shell" entry needs a console outside a graphical session.
//
// The session a menu acts on belongs to the viewer, a layer above this
// one, so the viewer hands over what the menus may ask of it once at
// start-up (main_menu_set_session_ops); the menus hold their session only
// as `void *`. Settings dialogs change the option variables directly, and
// only on OK: Cancel leaves every value as it was. Where a dialog opens
// another (Network options and its HTTP and FTP buttons) the inner one
// edits the outer one's working copy, which counts only once the outer
// dialog is confirmed.
//
// Who frees what: every menu array built here is freed when its menu
// closes, and everything a dialog holds is on its memory list. The
// refreshing information boxes own a timer that goes with the box however
// the box goes (its button, or its terminal going away).
//
// Main thread only.
#pragma once

#include "ui/bfu.h"

struct terminal;
struct doc_options;

// What the menus ask of a session. Every function gets the session the
// menu was opened for.
struct menu_session_ops {
    // The URL of the location `n` steps back (forward: ahead), n >= 1, cut
    // before its POST data, as a new string; nullptr when the history is
    // shorter or memory ran out.
    unsigned char *(*history_url)(void *ses, int forward, int n) = nullptr;
    // Goes `steps` locations back (or forward) with one load.
    void (*go_history)(void *ses, int forward, int steps) = nullptr;
    // Opens a URL typed by the user.
    void (*go_to_url)(void *ses, const unsigned char *url) = nullptr;
    void (*reload)(void *ses) = nullptr;
    void (*toggle_html_plain)(void *ses) = nullptr;
    // The document options the user can change: get fills those fields of
    // o, set takes them over and formats the document again.
    void (*get_doc_options)(void *ses, doc_options *o) = nullptr;
    void (*set_doc_options)(void *ses, const doc_options *o) = nullptr;
    // The exit question for the session's terminal.
    void (*confirm_exit)(void *ses, int really) = nullptr;
    // The search box (d 1 forward, -1 backward), and the next match in
    // the search's direction (d 1) or against it (d -1), in the frame
    // that has the keyboard.
    void (*search)(void *ses, int d) = nullptr;
    void (*find_next)(void *ses, int d) = nullptr;
    void (*document_info)(void *ses) = nullptr;
    // The frame that has the keyboard becomes the page.
    void (*zoom_frame)(void *ses) = nullptr;
    // The menu of the selected link.
    void (*link_menu)(terminal *term, void *ses) = nullptr;
    // How many ways the terminal has to open a new window: 0, 1, or 2 for
    // several; and a new window with the session's page, which asks for
    // the way when there are several.
    int (*new_window_ways)(terminal *term) = nullptr;
    void (*new_window)(terminal *term, void *ses) = nullptr;
    // The menu of the downloads, and saving the document, a typed URL or
    // the formatted text to a file, each of which asks for the file.
    void (*downloads_menu)(terminal *term, void *ses) = nullptr;
    void (*save_as)(void *ses) = nullptr;
    void (*save_url_as)(void *ses, const unsigned char *url) = nullptr;
    void (*save_formatted)(void *ses) = nullptr;
};

// Set once at start-up; until then the menus offer nothing that needs a
// session.
void main_menu_set_session_ops(const menu_session_ops *ops);

// Opens the bar for ses on term: index -1 with nothing pulled down, 0 with
// "File" pulled down.
void activate_main_menu(terminal *term, void *ses, int index);

// The "Go to URL" box, its field starting with `initial` (may be null).
void open_url_dialog(terminal *term, void *ses, const unsigned char *initial);
// The "Save URL" box, whose URL is then downloaded to a file.
void save_url_dialog(terminal *term, void *ses);

// The file: URL of the user's manual for the program at `exe` (its
// absolute path; nullptr when it is not known): the installed copy beside
// the program's prefix (PREFIX/share/doc/zemta/ for PREFIX/bin/zemta),
// else the copy of the source tree the program was built in. Without
// either, the installed copy's URL, which then opens as a missing file.
// A new string, or nullptr when memory ran out.
[[nodiscard]] unsigned char *manual_url(const char *exe);

// The information boxes of the File and Help menus.
void resource_info_box(terminal *term);
void memory_info_box(terminal *term);

// The settings dialogs.
void terminal_options_dialog(terminal *term);
void network_options_dialog(terminal *term);
void cache_options_dialog(terminal *term);
void mail_telnet_dialog(terminal *term);
void html_options_dialog(terminal *term, void *ses);

// Runs the user's shell on the terminal in the foreground.
void run_os_shell(terminal *term);

// The program-wide input histories of the menus' boxes, freed at exit.
void free_history_lists();
