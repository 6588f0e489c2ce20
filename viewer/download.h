// viewer/download.h: downloads, the type query and external viewers.
//
// A download copies the data of one URL into a local file while the user
// goes on browsing. Downloads are program-wide (not owned by a session):
// the session that started one may go away, and its messages then go to
// the newest session's terminal. Each shows a progress dialog until it is
// sent to the background or ends; the Downloads menu opens it again.
//
// The same machinery opens documents of types that cannot be shown: the
// type query asks whether to open such a document with a program (an
// association, a mailcap entry, or the desktop's opener), to save it or to
// display it as text. Opened documents go to temporary files of mode 0600
// in a directory of this process's own (mode 0700).
//
// Rules that are easy to break:
// - A new file is created with O_EXCL: an existing one is overwritten only
//   after the user said so, and never followed through a symbolic link.
// - A temporary file handed to a program that runs on the terminal is
//   deleted when the program returns; one handed to a detached desktop
//   program is deleted only at exit, because such programs return before
//   they read it.
// - A download's load is linked on a connection while its state is 0 or
//   above; end_download cancels it before the record goes.
//
// Main thread only.
#pragma once

#include "core/zemta.h"
#include "net/sched.h"

#include <cstdint>
#include <ctime>

struct session;
struct terminal;
struct window;
struct menu_item;
struct cache_entry_rec;

// How a program is run once its file is complete.
enum : int {
    PROG_FOREGROUND = 1, // On the terminal, which waits for it.
    PROG_DETACHED = 2,   // On the desktop, on its own.
};

struct download {
    list_anchor link; // On `downloads`, newest first.
    unsigned char *url;
    unsigned char *referrer; // Pooled (see the session's referrers).
    load_status load;
    unsigned char *file; // The name as the user gave it (or the temp path).
    unsigned char *path; // Where it really is.
    std::int64_t bytes_written; // Of the document, into fd.
    int fd;                     // -1 once closed.
    int redirects_followed;
    unsigned char *program; // Command to run on a temporary file, or null.
    int program_flags;      // PROG_*.
    std::time_t server_mtime;
    session *ses;
    window *dialog_win;
    int redirect_pending; // A question about form data is open.
};

static_assert(std::is_trivially_copyable_v<download>);

extern list_anchor downloads;

// The file-name dialog for saving url; its confirmation starts the
// download. referrer may be null. What the links, the menus and the type
// query call.
void download_url_dialog(session *ses, const unsigned char *url,
                         const unsigned char *referrer);
// "Save as": the current document. "Save URL as": the typed address.
// "Save formatted document": the text of the current view.
void save_document_as(session *ses);
void save_url_as(session *ses, const unsigned char *url);
void save_formatted_command(session *ses);

// Starts the download of url into file (as the user typed it), asking
// first when the file exists.
void begin_download(session *ses, const unsigned char *url,
                    const unsigned char *referrer, const unsigned char *file);

void show_download_dialog(session *ses, download *d);
void end_download(download *d);
// At shutdown: every download aborted and freed, the temporary files kept
// for desktop programs deleted with their directory.
void end_all_downloads();
// Whether any download writes a file the user asked for (not a temporary
// file for a program): the exit question warns about those.
bool sessions_have_plain_downloads();
// Aborts the downloads of ses that were to be opened with a program.
void ses_abort_program_downloads(session *ses);

// The Downloads menu: one entry per download, choosing one shows its
// progress dialog; "No downloads" when there is none.
void menu_downloads(terminal *term, void *, void *ses);

// The type query for a document of type ct that the session cannot show:
// takes over the session's main load. 0, or -1 when it could not be asked
// (nothing was taken).
int ask_content_action(session *ses, cache_entry_rec *e,
                       const unsigned char *ct);
// Releases the query of ses, if any (when the session goes).
void ses_release_query(session *ses);

// Registers the session handlers of mail, telnet and tn3270 addresses.
void register_protocol_programs();

// Test hooks: the private temporary directory ("" until one is made), and
// the mailcap files consulted instead of the user's and the system's
// (a colon-separated list; null restores the default).
const char *download_temp_dir();
void mailcap_test_files(const char *files);
