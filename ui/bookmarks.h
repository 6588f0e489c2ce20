// ui/bookmarks.h: the bookmarks, their file and the bookmark manager.
//
// One program-wide list of bookmarks (a title and a URL each), shared by
// every terminal. New bookmarks go to the head; the manager and the file
// show them oldest first. Every bookmark has an id from a counter that is
// never reset, so dialogs name bookmarks by id and a bookmark deleted in
// the meantime (from another terminal) is simply not found.
//
// The file "bookmarks" in the configuration directory holds one bookmark a
// line: the title, "|", the URL. Titles never hold control bytes (they are
// refused, or turned into "*" with every "|" when written); control bytes
// of a URL are kept percent-encoded, so no line feed can break a line. The
// file is replaced atomically after every change made through the dialogs
// (a failed write is shown in a message box and tried again at exit), so a
// run that is killed leaves the last complete list. A file that existed but
// could not be read in full is never overwritten.
//
// The session a dialog acts on belongs to the viewer, a layer above: the
// viewer hands over what bookmarks need of it once at start-up
// (bookmarks_set_session_ops) and the dialogs hold their session as
// `void *`. Every open manager, on any terminal, is rebuilt whenever the
// list changes.
//
// Who frees what: strings returned by bookmark_title and bookmark_url are
// the list's own and valid until the next change. Everything a dialog
// holds is freed with it.
//
// Main thread only.
#pragma once

#include "ui/bfu.h"

struct terminal;

// What the dialogs ask of a session.
struct bookmark_session_ops {
    // Opens the URL in the session, as a typed address would.
    void (*go_to_url)(void *ses, const unsigned char *url) = nullptr;
    // The current document's URL (cut before its POST data) and title:
    // new strings, or nullptr when there is none or memory ran out.
    unsigned char *(*current_url)(void *ses) = nullptr;
    unsigned char *(*current_title)(void *ses) = nullptr;
};

// Set once at start-up; until then Goto does nothing and the add dialog
// starts empty.
void bookmarks_set_session_ops(const bookmark_session_ops *ops);

// At start-up: the file, if there is one. A file that cannot be read
// leaves the list empty.
void bookmarks_load();
// At exit: writes the file again if a write after a change failed (saying
// on stderr when it still cannot be written), then frees the list.
void bookmarks_save();
// Writes the whole list to the file now. 0, or -1 with errno set.
int bookmarks_write();

// The id of a new bookmark at the head of the list, or -1 when memory ran
// out or the title holds a control byte. Control bytes of the URL are
// percent-encoded.
[[nodiscard]] int bookmark_add(const unsigned char *title,
                               const unsigned char *url);
// Replaces the parts given (nullptr keeps a part); 0, or -1 when the id is
// unknown, memory ran out or the title holds a control byte (then nothing
// changes).
int bookmark_update(int id, const unsigned char *title,
                    const unsigned char *url);
// 0, or -1 when the id is unknown.
int bookmark_delete(int id);
const unsigned char *bookmark_title(int id);
const unsigned char *bookmark_url(int id);
// Opens the bookmark's URL in the session.
void bookmark_goto(int id, void *ses);

// The bookmark manager and the add dialog, prefilled with the session's
// current document, for ses on term.
void bookmark_manager(terminal *term, void *ses);
void bookmark_add_dialog(terminal *term, void *ses);

// The same as menu functions (the session is the menu's data).
void menu_bookmark_manager(terminal *term, void *item_data, void *ses);
void menu_add_bookmark(terminal *term, void *item_data, void *ses);
