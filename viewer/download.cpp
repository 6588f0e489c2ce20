// viewer/download.cpp: downloads, the type query and external programs.
#include "viewer/download.h"

#include "config/default.h"
#include "core/process.h"
#include "core/select.h"
#include "document/mailcap.h"
#include "document/types.h"
#include "net/cache.h"
#include "net/http_date.h"
#include "net/http_read.h"
#include "net/url.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "ui/language.h"
#include "ui/menu.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Saves URLs to files, asks how a document should be opened, and starts outside programs. A save
// request for a URL travels from the file-name dialog through file_chosen and save_to into a
// download record, whose load calls download_progress until the data is written and end_download
// frees the record. A type query takes over the session's load, and its buttons pass that load on
// to a download, to the session or to cancellation. Downloads, queries and kept temporary files
// stand in shared lists. Starting a load may end its download at once, so callers then check the
// list.
list_anchor downloads = {&downloads, &downloads};

// Beyond this many redirects in a row the last response is the data.
inline constexpr int DOWNLOAD_MAX_REDIRECTS = 10;
// The most one write takes.
inline constexpr int WRITE_PIECE = 1 << 30;

// The names typed into the file-name dialog, program-wide.
static input_history file_history = {
    0, {&file_history.entries, &file_history.entries}};

// Downloads and type queries are named by number in dialogs and menus,
// so that one that ended meanwhile is simply not found.
static int last_id;

static int
new_id()
{
    // Downloads and type queries draw from the same counter, which starts at 1. The number 0 is
    // not given out because find_query reads it as "whichever query this session has".
    if (++last_id <= 0)
        last_id = 1;
    return last_id;
}

// A download's number lives beside the record; see download_id.
struct download_slot {
    // The record must stay the first member: download_id casts a download pointer back to its
    // slot, and end_download frees the whole slot through that same address. A download made
    // without a slot would have no number to read.
    download d;
    int id;
};

static int
download_id(download *d)
{
    return reinterpret_cast<download_slot *>(d)->id;
}

static download *
find_download(int id)
{
    for (download *d : list_range<download>(&downloads))
        if (download_id(d) == id)
            return d;
    return nullptr;
}

// Compares addresses and does not read through d, so it may be asked about a record that has been
// freed in the meantime. session_exists works the same way for sessions.
static bool
is_listed(const download *d)
{
    for (download *x : list_range<download>(&downloads))
        if (x == d)
            return true;
    return false;
}

static session *
session_exists(session *ses)
{
    for (session *s : list_range<session>(&sessions))
        if (s == ses)
            return s;
    return nullptr;
}

// The session that shows a download's messages: its own while it lives,
// else the newest one, else none.
static session *
download_session(download *d)
{
    if (session *s = session_exists(d->ses))
        return s;
    return list_is_empty(&sessions) ? nullptr
                                    : list_entry<session>(sessions.next);
}

static bool
on_desktop(terminal *term)
{
    return term->environment & ENV_XWIN;
}

// ---------------------------------------------------------------------------
// Message boxes. Texts handed to a box go on its memory list.

static unsigned char *
url_without_post(const unsigned char *url)
{
    // The form data starts at POST_MARK and is cut off, so that boxes, the dialog and the menu do
    // not show it. The result is a new string the caller must free, or null.
    const char *post = std::strchr(as_chars(url), POST_MARK);
    int n = post ? static_cast<int>(post - as_chars(url))
                 : static_cast<int>(std::strlen(as_chars(url)));
    return mem_dup(url, n);
}

// "Download error": the text, " ", name, ": " and the system's error.
static void
file_error_box(terminal *term, int title, int text, const unsigned char *name,
               int error)
{
    // The name is copied because the box outlives the call. The copy goes on the box's memory
    // list, and if either allocation fails no box appears.
    unsigned char *n = str_dup(name);
    ptr_list_word *ml = n ? ptr_list_make(n, nullptr) : nullptr;
    if (!ml) {
        if (n)
            mem_free(n);
        return;
    }
    message_box(term, ml, ui_ref(title), ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {ui_ref(text), plain_ref(" "), plain_ref(as_chars(n)),
                 plain_ref(": "), plain_ref(std::strerror(error))},
                nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// "Error downloading" the URL, then why.
static void
download_error_box(terminal *term, const unsigned char *url, unsigned char *why)
{
    // Takes over why and frees it when no box can be made; url stays with the caller. A null why,
    // left by a failed allocation, also means no box.
    unsigned char *u = url_without_post(url);
    ptr_list_word *ml = u && why ? ptr_list_make(u, why, nullptr) : nullptr;
    if (!ml) {
        if (u)
            mem_free(u);
        if (why)
            mem_free(why);
        return;
    }
    message_box(
        term, ml, ui_ref(T_DOWNLOAD_ERROR), ALIGN_CENTER | ALIGN_MULTI_TEXT,
        {ui_ref(T_ERROR_DOWNLOADING), plain_ref(" "), plain_ref(as_chars(u)),
         plain_ref(":\n\n"), plain_ref(as_chars(why))},
        nullptr, {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// ---------------------------------------------------------------------------
// Files.

// Bytes a shell takes as part of one plain word, and "/": what a path we
// make and put on a command line may hold.
static bool
is_plain_path(const char *p)
{
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The loop ends before the terminating zero, which matters because strchr would find a
        // zero byte at the end of its own set and accept it. A space, a quote or a "$" makes the
        // path unfit.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || std::strchr("/.+-_@", c)))
            return false;
    }
    return true;
}

// The private directory of the temporary files, made on first use.
static char temp_dir[1024];

// The string is empty until the first temporary file is made and again after end_all_downloads.
const char *
download_temp_dir()
{
    return temp_dir;
}

static bool
make_temp_dir()
{
    if (temp_dir[0])
        return true;
    // TMPDIR is used when it is set, not empty, made of plain bytes and at most 1024 - 32 = 992
    // bytes long; otherwise /tmp serves. The reserve holds the 13 bytes of the added name and the
    // final zero.
    const char *base = std::getenv("TMPDIR");
    if (!base || !*base || !is_plain_path(base) ||
        std::strlen(base) > sizeof temp_dir - 32)
        base = "/tmp";
    std::snprintf(temp_dir, sizeof temp_dir, "%s/zemta-XXXXXX", base);
    // mkdtemp replaces the X's in place and makes the directory for this user alone. On failure
    // the name is cleared, since a non-empty temp_dir means that the directory exists and a later
    // call should try again.
    if (!mkdtemp(temp_dir)) {
        temp_dir[0] = 0;
        return false;
    }
    return true;
}

// Temporary files whose programs run on their own: deleted at exit.
struct kept_file {
    list_anchor link;
    char name[1];
};

static list_anchor kept_files = {&kept_files, &kept_files};

static void
keep_until_exit(const unsigned char *path)
{
    std::size_t n = std::strlen(as_chars(path));
    // The name array already counts one byte, so adding n leaves room for the final zero. The path
    // is copied because its download frees its own string soon after.
    auto *k = static_cast<kept_file *>(mem_alloc(sizeof(kept_file) + n));
    if (!k)
        return;
    std::memcpy(k->name, path, n + 1);
    list_add_first(&kept_files, &k->link);
}

// A new temporary file of mode 0600 ending in the URL's extension (its
// odd bytes made "_"): its descriptor, and its name in *path; -1 when none
// could be made.
static int
make_temp_file(const unsigned char *url, unsigned char **path)
{
    *path = nullptr;
    if (!make_temp_dir())
        return -1;
    const unsigned char *name;
    int len;
    url_file_name(url, &name, &len);
    // The extension starts at the last dot: "a.tar.gz" has it at index 5 and yields ".gz". A name
    // without a dot gives an empty extension. The name is a piece of the URL, so len bounds it and
    // not a final zero.
    int dot = -1;
    for (int i = 0; i < len; i++)
        if (name[i] == '.')
            dot = i;
    char ext[32] = "";
    int elen = 0;
    if (dot >= 0) {
        for (int i = dot; i < len && elen < static_cast<int>(sizeof ext) - 1;
             i++) {
            unsigned char c = name[i];
            // The path later goes into a command line unquoted, so bytes outside this set become
            // "_": ".p$f" turns into ".p_f". At most 31 bytes are taken, which together with the
            // fixed part fits into buf.
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || std::strchr("+-.@_", c);
            ext[elen++] = ok ? static_cast<char>(c) : '_';
        }
        ext[elen] = 0;
    }
    char buf[sizeof temp_dir + 64];
    std::snprintf(buf, sizeof buf, "%s/zemtaXXXXXX%s", temp_dir, ext);
    // mkstemps needs the length of the extension to find the X's in front of it. It creates the
    // file under a name not in use and opens it in one step.
    int fd = mkstemps(buf, elen);
    if (fd < 0)
        return -1;
    *path = str_dup(buf);
    if (!*path) {
        unlink(buf);
        close(fd);
        return -1;
    }
    // Without this flag a program started while the download runs would inherit the open
    // descriptor.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Where the name the user typed is: "~/" is the home directory, a
// relative name is taken in the terminal's working directory. A new
// string, or null when memory ran out.
static unsigned char *
download_path(terminal *term, const unsigned char *name)
{
    const char *home = std::getenv("HOME");
    unsigned char *p = nullptr;
    // Adding from name + 1 keeps the slash, so "~/a" becomes HOME followed by "/a". "~name/a" is
    // not expanded and counts as relative, as does "~/a" when HOME is missing. With the working
    // directory "/srv/x", the name "a.txt" becomes "/srv/x/a.txt", and a slash already there is
    // not doubled.
    if (name[0] == '~' && name[1] == '/' && home && *home) {
        p = str_dup(home);
        if (p)
            str_concat(&p, as_chars(name + 1));
    } else if (name[0] != '/' && term && term->cwd[0]) {
        p = str_dup(term->cwd);
        if (p && p[std::strlen(as_chars(p)) - 1] != '/')
            str_concat(&p, "/");
        if (p)
            str_concat(&p, as_chars(name));
    } else {
        p = str_dup(name);
    }
    return p;
}

// Opens the download's file: a new one, or with overwrite the existing
// one emptied. Links are not followed. The descriptor, or -1 after the
// error box.
static int
open_download_file(terminal *term, const unsigned char *path, bool overwrite)
{
    // O_EXCL makes the open fail if a file turned up since file_chosen looked for one, so nothing
    // is overwritten without a question. O_NOFOLLOW refuses a link as the last part of the path.
    // The mode 0666 is reduced by the user's umask.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                (overwrite ? O_TRUNC : O_EXCL);
    int fd = open(as_chars(path), flags, 0666);
    if (fd < 0) {
        // errno is passed as an argument and so is read before the box's own allocations can
        // change it. Without a terminal the failure is told by the result alone.
        if (term)
            file_error_box(term, T_DOWNLOAD_ERROR, T_COULD_NOT_CREATE_FILE,
                           path, errno);
        return -1;
    }
    set_binary(fd);
    return fd;
}

// The directory part of a name the user typed, kept as the next proposal.
static void
remember_directory(const unsigned char *name)
{
    // Everything up to the last slash is kept: "docs/a.txt" leaves "docs/". A bare name leaves an
    // empty string, for which file_name_dialog proposes "./". A directory longer than the buffer
    // is cut.
    const char *slash = std::strrchr(as_chars(name), '/');
    std::size_t n =
        slash ? static_cast<std::size_t>(slash + 1 - as_chars(name)) : 0;
    if (n > sizeof download_dir - 1)
        n = sizeof download_dir - 1;
    std::memcpy(download_dir, name, n);
    download_dir[n] = 0;
}

// Aborts every download writing to path: the file is about to be
// written anew.
static void
end_downloads_to_file(const unsigned char *path)
{
    for (list_anchor *a = downloads.next; a != &downloads; a = a->next) {
        download *d = list_entry<download>(a);
        if (std::strcmp(as_chars(d->path), as_chars(path)))
            continue;
        // end_download frees the record holding this link, so the loop steps back to the previous
        // link first; its a->next then leads to the record after the removed one.
        a = a->prev;
        end_download(d);
    }
}

// ---------------------------------------------------------------------------
// Downloads.

static void download_progress(load_status *stat, void *data);

static void
cancel_load(download *d)
{
    // A state below 0 means the request has ended, and without a connection there is nothing to
    // cancel.
    if (d->load.state >= 0 && d->load.conn)
        change_connection(&d->load, nullptr, PRIORITY_CANCEL);
}

// Frees a download in whatever condition it is, so it serves errors, aborts and normal ends. The
// window goes first because its abort function still writes to the record. A file the user named
// keeps what was written so far. No pointer to d may be used afterwards.
void
end_download(download *d)
{
    if (d->dialog_win)
        window_delete(d->dialog_win);
    d->dialog_win = nullptr;
    cancel_load(d);
    if (d->fd >= 0)
        close(d->fd);
    if (d->program) {
        // A temporary file never handed to its program.
        unlink(as_chars(d->path));
        mem_free(d->program);
    }
    mem_free(d->url);
    release_referrer(d->referrer);
    mem_free(d->file);
    mem_free(d->path);
    list_remove(&d->link);
    mem_free(d);
}

// A new download, first in the list; the names are copied. Null when
// memory ran out (fd is then closed).
static download *
new_download(session *ses, const unsigned char *url,
             const unsigned char *referrer, const unsigned char *file,
             const unsigned char *path, int fd)
{
    // The zeroed slot leaves the window, program and counters empty. The function owns fd from the
    // start: on failure it has closed it, on success end_download will, so callers do not close it
    // in either case.
    auto *slot = mem_calloc<download_slot>();
    if (!slot) {
        close(fd);
        return nullptr;
    }
    download *d = &slot->d;
    slot->id = new_id();
    d->url = str_dup(url);
    d->file = str_dup(file);
    d->path = str_dup(path);
    d->referrer = referrer ? pool_referrer(referrer, true) : nullptr;
    if (!d->url || !d->file || !d->path || (referrer && !d->referrer)) {
        if (d->url)
            mem_free(d->url);
        if (d->file)
            mem_free(d->file);
        if (d->path)
            mem_free(d->path);
        release_referrer(d->referrer);
        mem_free(slot);
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    d->ses = ses;
    d->load.end_fn = download_progress;
    d->load.end_data = d;
    list_add_first(&downloads, &d->link);
    return d;
}

static void
start_download(session *ses, const unsigned char *url,
               const unsigned char *referrer, const unsigned char *file,
               const unsigned char *path, bool overwrite)
{
    // An older download to the same path must end before the file is emptied, or both would write
    // into it.
    if (overwrite)
        end_downloads_to_file(path);
    int fd = open_download_file(ses->term, path, overwrite);
    if (fd < 0)
        return;
    // The directory is taken from the name as typed, not from the full path, so a relative or "~/"
    // form is proposed again as it was.
    remember_directory(file);
    download *d = new_download(ses, url, referrer, file, path, fd);
    if (!d)
        return;
    // The record's own copies of the URL and referrer are passed. download_progress may run inside
    // this call and free d, so d must be looked up before further use.
    fetch_url(d->url, d->referrer, &d->load, 0, 1);
    // The cache may have answered at once and the download be over.
    if (is_listed(d))
        show_download_dialog(ses, d);
}

static bool
request_failed(cache_entry_rec *e, unsigned char **why)
{
    *why = nullptr;
    // An answer without an HTTP status line, such as one from another protocol, cannot fail here,
    // nor can one whose code is unreadable. Codes 200 to 299 pass. For the line "HTTP/1.1 404 Not
    // Found" the result is true, with that line as the reason.
    if (!e->head || std::strncmp(as_chars(e->head), "HTTP/", 5))
        return false;
    int version;
    int code = http_status_code(e->head, &version);
    if (code < 0 || (code >= 200 && code < 300))
        return false;
    const char *eol = std::strpbrk(as_chars(e->head), "\r\n");
    int n = eol ? static_cast<int>(eol - as_chars(e->head))
                : static_cast<int>(std::strlen(as_chars(e->head)));
    *why = mem_dup(e->head, n);
    return true;
}

// A redirect whose form data waits for the user's answer.
struct redirect_question {
    // The download's number and not its address, since it may end while the question is open;
    // redirect_answer and redirect_cancel then find nothing and do nothing.
    int download;
    unsigned char *with_post;    // Owned by the box's memory list.
    unsigned char *without_post; // Likewise.
};

static void
follow_to(download *d, unsigned char *url, const unsigned char *referrer)
{
    // The old URL is freed first, so referrer must not point to it; url itself becomes the
    // download's property. The new referrer is obtained before the old one is released. The fetch
    // may end the download at once, so d is not touched after it.
    mem_free(d->url);
    d->url = url;
    d->redirect_pending = 0;
    unsigned char *r = referrer ? pool_referrer(referrer, true) : nullptr;
    release_referrer(d->referrer);
    d->referrer = r;
    fetch_url(d->url, d->referrer, &d->load, 0, 1);
}

static void
redirect_answer(void *data, bool post)
{
    auto *q = static_cast<redirect_question *>(data);
    download *d = find_download(q->download);
    if (!d)
        return;
    unsigned char *u = str_dup(post ? q->with_post : q->without_post);
    if (!u) {
        end_download(d);
        return;
    }
    // follow_to frees the old URL, which is the referrer here, so a copy is handed in and freed
    // afterwards.
    unsigned char *ref = str_dup(d->url);
    follow_to(d, u, ref);
    if (ref)
        mem_free(ref);
}

static void
redirect_yes(void *data)
{
    redirect_answer(data, true);
}

static void
redirect_no(void *data)
{
    redirect_answer(data, false);
}

static void
redirect_cancel(void *data)
{
    if (download *d =
            find_download(static_cast<redirect_question *>(data)->download))
        end_download(d);
}

// Follows the entry's redirect: the target is taken relative to the URL
// that was asked for. Form data goes along only after the user said so.
// False when the redirect is not followed (its page is then the data).
static bool
download_redirect(download *d, cache_entry_rec *e)
{
    // The limit lets ten redirects through and refuses the eleventh. A target that cannot be
    // joined or is turned away gives false before the running load is touched, so the caller goes
    // on with the present answer.
    if (!e->redirect || d->redirects_followed >= DOWNLOAD_MAX_REDIRECTS)
        return false;
    unsigned char *u = url_join(d->url, e->redirect);
    if (!u)
        return false;
    // A server may not send the reader to the reader's own files.
    if (starts_with_nocase(u, "file:") &&
        !starts_with_nocase(d->url, "file:")) {
        mem_free(u);
        return false;
    }
    d->redirects_followed++;
    cancel_load(d);
    d->load.state = ST_WAIT_REDIRECT;
    const char *post = std::strchr(as_chars(d->url), POST_MARK);
    // Without form data, or when the http_bugs setting or the entry calls for a plain request, the
    // target is fetched at once without the data. Otherwise two URLs are prepared. post points at
    // the mark itself, so appending it carries the mark over too.
    if (!post || http_bugs.bug_302_redirect || e->redirect_as_get) {
        follow_to(d, u, e->url);
        return true;
    }
    unsigned char *with = str_dup(u);
    if (with)
        str_concat(&with, post);
    auto *q = mem_calloc<redirect_question>();
    session *ses = download_session(d);
    ptr_list_word *ml =
        q && with ? ptr_list_make(q, with, u, nullptr) : nullptr;
    // Once the memory list exists it owns q, with and u, and freeing it frees the three; before
    // that they are freed one by one. The result is still true, since the download has ended and
    // the caller must leave it alone.
    if (!ml || !ses) {
        if (ml) {
            ptr_list_free(ml);
        } else {
            if (q)
                mem_free(q);
            if (with)
                mem_free(with);
            mem_free(u);
        }
        end_download(d);
        return true;
    }
    q->download = download_id(d);
    q->with_post = with;
    q->without_post = u;
    d->redirect_pending = 1;
    if (d->dialog_win) {
        event ev = {EVENT_REDRAW, d->dialog_win->term->width,
                    d->dialog_win->term->height, 0};
        d->dialog_win->handler(d->dialog_win, &ev, 0);
    }
    message_box(ses->term, ml, ui_ref(T_WARNING),
                ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {ui_ref(T_DO_YOU_WANT_TO_FOLLOW), plain_ref(" "),
                 plain_ref(as_chars(u)), plain_ref("?")},
                q,
                {{ui_ref(T_YES), redirect_yes, BUTTON_ENTER},
                 {ui_ref(T_NO), redirect_no, 0},
                 {ui_ref(T_CANCEL), redirect_cancel, BUTTON_ESC}});
    return true;
}

static void
run_download_program(download *d, terminal *term)
{
    unsigned char *program = d->program;
    // Clearing the field hands the file over: end_download unlinks the file of a download that
    // still has a program, which would take it away from the program started here. Without a
    // terminal nothing is started, so the file is removed on the spot.
    d->program = nullptr;
    if (!term) {
        unlink(as_chars(d->path));
        mem_free(program);
        return;
    }
    if (d->program_flags & PROG_DETACHED) {
        // It returns at once and reads the file later: keep the file, and
        // keep the program off the terminal's screen and keys.
        unsigned char *cmd = str_dup("(");
        if (cmd) {
            // The parentheses make the redirections cover the whole command even if it consists of
            // several, and "&" lets the shell return at once. For a program "view /tmp/x" the line
            // is "(view /tmp/x) </dev/null >/dev/null 2>&1 &".
            str_concat(&cmd, as_chars(program));
            str_concat(&cmd, ") </dev/null >/dev/null 2>&1 &");
            keep_until_exit(d->path);
            term_exec_flags(term, cmd, nullptr, 0);
            mem_free(cmd);
        } else {
            unlink(as_chars(d->path));
        }
    } else {
        term_exec_flags(term, program, d->path, 1);
    }
    mem_free(program);
}

static void
redraw_dialog(download *d)
{
    if (!d->dialog_win)
        return;
    terminal *t = d->dialog_win->term;
    event ev = {EVENT_REDRAW, t->width, t->height, 0};
    d->dialog_win->handler(d->dialog_win, &ev, 0);
}

// The download's status callback: writes what arrived, follows
// redirects, and finishes the file when the request has ended.
static void
download_progress(load_status *stat, void *data)
{
    auto *d = static_cast<download *>(data);
    cache_entry_rec *e = stat->cache_entry;
    // The order matters: a redirect is followed before its page could be taken for data, and a
    // failed answer is turned away before any of it is written. When download_redirect returns
    // true the record may be gone, and stat lies inside it, so neither is read again.
    if ((stat->state == ST_TRANSFERRING || stat->state < 0) && e) {
        if (e->last_modified)
            d->server_mtime = http_date_to_time(e->last_modified);
        if (download_redirect(d, e))
            return;
        unsigned char *why;
        if (request_failed(e, &why)) {
            // An error page is not the file that was asked for.
            session *ses = download_session(d);
            cancel_load(d);
            // Only a plain file is ours to remove: a device stays.
            struct stat st;
            // The check needs the open descriptor, so it comes before the close. It looks at the
            // opened file itself and not at whatever the path names by now.
            bool plain =
                d->fd >= 0 && fstat(d->fd, &st) == 0 && S_ISREG(st.st_mode);
            if (d->fd >= 0)
                close(d->fd);
            d->fd = -1;
            if (plain)
                unlink(as_chars(d->path));
            // The temporary file was dealt with just above; with program cleared, end_download
            // does not unlink the path a second time.
            if (d->program) {
                mem_free(d->program);
                d->program = nullptr;
            }
            if (ses)
                download_error_box(ses->term, d->url, why);
            else if (why)
                mem_free(why);
            end_download(d);
            return;
        }
        // A fragment joined from many may be longer than one write can
        // take: it goes in pieces.
        for (fragment *f : list_range<fragment>(&e->fragments)) {
            // A fragment is used if it covers the next byte to write. With 100 bytes written, a
            // fragment at offset 80 of length 50 skips 20 and gives 30, which makes 130. Data
            // beyond a gap is left alone until a later call finds the gap filled. The condition is
            // tested again after a piece, so a long fragment takes several rounds.
            while (f->offset <= d->bytes_written &&
                   d->bytes_written < f->offset + f->length) {
                std::int64_t skip = d->bytes_written - f->offset;
                int n = static_cast<int>(
                    std::min<std::int64_t>(f->length - skip, WRITE_PIECE));
                int w = write_all(d->fd, fragment_data(f) + skip, n);
                if (w > 0)
                    d->bytes_written += w;
                if (w == n)
                    continue;
                // The error is saved before the calls below can change errno. A short write that
                // set no error is reported as a full disk.
                int error = errno ? errno : ENOSPC;
                detach_request(stat, d->bytes_written);
                if (session *ses = download_session(d))
                    file_error_box(ses->term, T_DOWNLOAD_ERROR,
                                   T_ERROR_WRITING_TO_FILE, d->file, error);
                end_download(d);
                return;
            }
        }
        detach_request(stat, d->bytes_written);
    }
    // The request is still running: show the new figures and wait for the next call. Below this
    // point the request has ended, and whatever the outcome, the record is freed at the end.
    if (stat->state >= 0) {
        redraw_dialog(d);
        return;
    }
    session *ses = download_session(d);
    if (stat->state != ST_OK) {
        if (ses)
            download_error_box(ses->term, d->url, status_text(stat, ses->term));
    } else if (d->program) {
        // The file is closed before the program gets it, and fd is set to -1 so that end_download
        // does not close the same number again.
        close(d->fd);
        d->fd = -1;
        run_download_program(d, ses ? ses->term : nullptr);
    } else if (d->server_mtime > 0 && download_utime) {
        // Both the access and the modification time become the server's. This comes after the last
        // write, which would set the modification time anew, and before end_download closes the
        // descriptor.
        timespec times[2] = {{d->server_mtime, 0}, {d->server_mtime, 0}};
        futimens(d->fd, times);
    }
    end_download(d);
}

// The temporary directory can be removed just when it is empty, so the downloads go first, then
// the kept files, then the directory. The name is cleared even if rmdir fails, so a later download
// would make a new directory.
void
end_all_downloads()
{
    while (!list_is_empty(&downloads))
        end_download(list_entry<download>(downloads.next));
    while (!list_is_empty(&kept_files)) {
        auto *k = list_entry<kept_file>(kept_files.next);
        unlink(k->name);
        list_remove(&k->link);
        mem_free(k);
    }
    if (temp_dir[0]) {
        rmdir(temp_dir);
        temp_dir[0] = 0;
    }
    history_free(&file_history);
}

bool
sessions_have_plain_downloads()
{
    for (download *d : list_range<download>(&downloads))
        if (!d->program)
            return true;
    return false;
}

void
ses_abort_program_downloads(session *ses)
{
    // Ends this session's downloads that still wait to be passed to a program; those saving to a
    // file the user named go on without the session. As in end_downloads_to_file, the loop steps
    // back before the record is freed.
    for (list_anchor *a = downloads.next; a != &downloads; a = a->next) {
        download *d = list_entry<download>(a);
        if (d->ses != ses || !d->program)
            continue;
        a = a->prev;
        end_download(d);
    }
}

// ---------------------------------------------------------------------------
// The progress dialog.

static unsigned char *
progress_text(download *d, terminal *term, bool *bar)
{
    *bar = false;
    const progress *p = d->load.progress;
    // Figures are given once 100 ms have passed, which also keeps the division by elapsed / 100
    // below from dividing by zero. Until then, and in other states, the plain status text is
    // returned.
    if (d->load.state != ST_TRANSFERRING || !p || p->elapsed < 100)
        return status_text(&d->load, term);
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    if (t.failed)
        return nullptr;
    auto add = [&](int n) { text_add(&t, ui_text(term, ui_ref(n))); };
    auto size = [&](long long n) {
        if (!t.failed)
            size_text(&t.s, &t.len, n);
    };
    auto time = [&](long long ms) {
        if (!t.failed)
            time_text(&t.s, &t.len, ms);
    };
    add(T_RECEIVED);
    text_add(&t, " ");
    size(p->pos);
    if (p->size >= 0) {
        text_add(&t, " ");
        add(T_OF);
        text_add(&t, " ");
        size(p->size);
    }
    text_add(&t, "\n");
    bool long_run = p->elapsed >= 10000;
    add(long_run ? T_AVERAGE_SPEED : T_SPEED);
    text_add(&t, " ");
    // Bytes per second from milliseconds: 50000 bytes in 2500 ms give 10 * 50000 / 25 = 20000.
    // Multiplying first keeps the precision that the whole-number division would lose.
    long long average = 10LL * p->loaded / (p->elapsed / 100);
    size(average);
    text_add(&t, "/s");
    if (long_run) {
        text_add(&t, ", ");
        add(T_CURRENT_SPEED);
        text_add(&t, " ");
        size(p->recent_bytes / 5);
        text_add(&t, "/s");
    }
    text_add(&t, "\n");
    add(T_ELAPSED_TIME);
    text_add(&t, " ");
    time(p->elapsed);
    // An estimate needs a known size and an average above 0 to divide by. With 100000 bytes left
    // at 20000 per second it is 5 seconds, passed on as 5000 ms.
    if (p->size >= 0 && p->loaded > 0 && average > 0) {
        long long left = p->size - p->pos;
        if (left < 0)
            left = 0;
        text_add(&t, ", ");
        add(T_ESTIMATED_TIME);
        text_add(&t, " ");
        time(1000LL * (left / average));
    }
    // A failure anywhere above is remembered in t.failed and later additions are skipped, so one
    // test here covers the whole text. The caller shows a null result as empty text.
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return nullptr;
    }
    // A bar needs a size to divide by.
    *bar = p->size > 0;
    return t.s;
}

static void
download_dialog_layout(dialog_data *dlg)
{
    auto *d = static_cast<download *>(dlg->dlg->udata);
    terminal *t = dlg->win->term;
    term_redraw_below(dlg->win);
    // The layout is where the download learns its window, which redraw_dialog and end_download
    // then use.
    d->dialog_win = dlg->win;
    unsigned char *u = url_without_post(d->url);
    bool bar;
    unsigned char *m = progress_text(d, t, &bar);
    const char *us = u ? as_chars(u) : "";
    const char *ms = m ? as_chars(m) : "";
    int widest = std::max(text_width_max(us), text_width_max(ms));
    int narrowest = std::max(text_width_min(us), text_width_min(ms));
    widest = std::max(widest, buttons_width_max(t, dlg->items, dlg->n));
    narrowest = std::max(narrowest, buttons_width_min(t, dlg->items, dlg->n));
    // On a terminal of 80 columns the text gets 80 * 9 / 10 - 12 = 60 columns, more if the
    // narrowest possible content needs it, but not beyond 80 - 12 = 68. A bar asks for at least
    // 20; without one the width shrinks to the widest line. The 12 are six columns on either side.
    int w = t->width * 9 / 10 - 12;
    if (w < narrowest)
        w = narrowest;
    if (w > t->width - 12)
        w = t->width - 12;
    if (bar) {
        if (w < 20)
            w = 20;
    } else if (w > widest) {
        w = widest;
    }
    if (w < 1)
        w = 1;
    int y = 0;
    // Without a terminal this pass just moves y down to find the height. The drawing pass must
    // advance by the same amounts: between the two texts 3 lines with a bar, 1 before its row and
    // 2 from it, and otherwise 1.
    layout_text(nullptr, us, 0, &y, w, nullptr, COLOR_DIALOG, ALIGN_LEFT);
    y += bar ? 3 : 1;
    layout_text(nullptr, ms, 0, &y, w, nullptr, COLOR_DIALOG, ALIGN_LEFT);
    y++;
    layout_buttons(nullptr, dlg, dlg->items, dlg->n, 0, &y, w, nullptr,
                   ALIGN_CENTER);
    dlg->width = w + 12;
    dlg->height = y + 4;
    center_dialog(dlg);
    draw_dialog_area(dlg);
    int x = dlg->x + 6;
    y = dlg->y + 3;
    layout_text(t, us, x, &y, w, nullptr, COLOR_DIALOG, ALIGN_LEFT);
    if (bar) {
        const progress *p = d->load.progress;
        long long pos = std::min<long long>(p->pos, p->size);
        y++;
        // The last five columns hold the bracket and a four-character percentage, which leaves w -
        // 6 cells inside. With w = 60 and a quarter received, 54 / 4 gives 13 filled cells beside
        // " 25%". pos was capped at the size, so the bar cannot run past its bracket.
        term_set_char(t, x, y, make_cell('[', COLOR_DIALOG));
        term_set_char(t, x + w - 5, y, make_cell(']', COLOR_DIALOG));
        int len = static_cast<int>((w - 6) * pos / p->size);
        term_fill(t, x + 1, y, len, 1, make_cell(' ', 0x07));
        char pct[8];
        std::snprintf(pct, sizeof pct, "%3d%%",
                      static_cast<int>(100 * pos / p->size));
        draw_text(t, x + w - 4, y, 4, as_bytes(pct), COLOR_DIALOG);
        y += 2;
    } else {
        y++;
    }
    layout_text(t, ms, x, &y, w, nullptr, COLOR_DIALOG, ALIGN_LEFT);
    y++;
    layout_buttons(t, dlg, dlg->items, dlg->n, x, &y, w, nullptr, ALIGN_CENTER);
    if (u)
        mem_free(u);
    if (m)
        mem_free(m);
}

// When the window closes while the download goes on, the pointer must be cleared, or the next
// status call would redraw a window that is gone.
static void
download_dialog_abort(dialog_data *dlg)
{
    static_cast<download *>(dlg->dlg->udata)->dialog_win = nullptr;
}

// Closes the window and leaves the download running; the Downloads menu can bring the dialog back.
static int
download_background(dialog_data *dlg, dialog_item_data *)
{
    window_delete(dlg->win);
    return 0;
}

static int
download_abort(dialog_data *dlg, dialog_item_data *)
{
    // end_download also deletes the window this button belongs to, so dlg must not be used after
    // the call.
    end_download(static_cast<download *>(dlg->dlg->udata));
    return 0;
}

void
show_download_dialog(session *ses, download *d)
{
    // The caller's pointer may be out of date, so it is checked against the list before it is
    // read. An open dialog is replaced, and the download then belongs to the session that asked,
    // which will also get its messages.
    if (!is_listed(d))
        return;
    if (d->dialog_win)
        window_delete(d->dialog_win);
    d->dialog_win = nullptr;
    d->ses = ses;
    // One block holds the dialog and its items, two buttons and an empty one that ends them. It
    // goes on the dialog's memory list, so it stays valid while the window is open.
    std::size_t size = sizeof(dialog) + 3 * sizeof(dialog_item);
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    ptr_list_word *ml = block ? ptr_list_make(block, nullptr) : nullptr;
    if (!ml) {
        if (block)
            mem_free(block);
        return;
    }
    auto *dlg = reinterpret_cast<dialog *>(block);
    auto *items = reinterpret_cast<dialog_item *>(block + sizeof(dialog));
    *dlg = {};
    items[0] = {};
    items[0].type = ITEM_BUTTON;
    items[0].gid = BUTTON_ENTER | BUTTON_ESC;
    items[0].fn = download_background;
    items[0].text = ui_ref(T_BACKGROUND);
    items[1] = {};
    items[1].type = ITEM_BUTTON;
    items[1].fn = download_abort;
    items[1].text = ui_ref(T_ABORT);
    items[2] = {};
    dlg->title = ui_ref(T_DOWNLOAD);
    dlg->layout = download_dialog_layout;
    dlg->abort = download_dialog_abort;
    dlg->udata = d;
    dlg->items = items;
    dialog_open(ses->term, dlg, ml);
}

// ---------------------------------------------------------------------------
// The Downloads menu.

static session *
session_of_terminal(terminal *term)
{
    for (session *s : list_range<session>(&sessions))
        if (s->term == term)
            return s;
    return nullptr;
}

static void
downloads_menu_chosen(terminal *term, void *item, void *)
{
    // The menu item carries the download's number in its data pointer. A download that ended while
    // the menu was open is not found, and nothing happens.
    download *d =
        find_download(static_cast<int>(reinterpret_cast<std::intptr_t>(item)));
    session *ses = session_of_terminal(term);
    if (d && ses)
        show_download_dialog(ses, d);
}

// A static array with flags 0, so the popup does not try to free it. The MENU_BAR hot key makes
// its one line a notice that cannot be selected.
static menu_item no_downloads_menu[] = {
    {.text = ui_ref(T_NO_DOWNLOADS),
     .rtext = plain_ref(""),
     .hotkey = plain_ref(MENU_BAR),
     .func = nullptr,
     .data = nullptr,
     .in_m = 0,
     .free_i = 0},
    {{}, {}, {}, nullptr, nullptr, 0, 0},
};

void
menu_downloads(terminal *term, void *, void *ses)
{
    if (list_is_empty(&downloads)) {
        menu_open(term, no_downloads_menu, ses);
        return;
    }
    // The URL copies are handed to the menu, which frees them with the array; menu_add_item frees
    // them too when it cannot add the item. MENU_FREE_RTEXT must stay unset because the right
    // texts are string constants.
    menu_item *items = menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT);
    if (!items)
        return;
    for (download *d : list_range<download>(&downloads)) {
        unsigned char *u = url_without_post(d->url);
        if (!u)
            continue;
        menu_add_item(&items, plain_ref(as_chars(u)), plain_ref(""),
                      plain_ref(""), downloads_menu_chosen,
                      reinterpret_cast<void *>(
                          static_cast<std::intptr_t>(download_id(d))),
                      0);
    }
    menu_open(term, items, ses);
}

// ---------------------------------------------------------------------------
// The file-name dialog and the overwrite question.

// What the file-name dialog and the overwrite question carry: what to
// save, and what to do with the chosen name.
struct save_request {
    // The session can close while a box is open, so overwrite_yes and overwrite_no look for this
    // pointer in the session list before going on.
    session *ses;
    int kind;  // SAVE_*.
    int query; // The type query continued, for SAVE_QUERY.
    unsigned char *url;
    unsigned char *referrer;
    unsigned char *file; // Set once a name was chosen.
    unsigned char *path;
};

enum : int {
    SAVE_URL = 0,       // Download the URL.
    SAVE_QUERY = 1,     // Continue the type query's load into the file.
    SAVE_FORMATTED = 2, // Write the current view's text.
};

// For a request that no box has taken over. Once its parts are on a memory list they are freed
// there, and calling this as well would free them twice.
static void
free_save_request(save_request *r)
{
    for (unsigned char *s : {r->url, r->referrer, r->file, r->path})
        if (s)
            mem_free(s);
    mem_free(r);
}

static void download_from_query(session *ses, int query,
                                const unsigned char *file,
                                const unsigned char *path, bool overwrite);
static void query_cancel_id(session *ses, int query);
static void write_formatted_file(session *ses, const unsigned char *path,
                                 bool overwrite);

static void
save_to(save_request *r, bool overwrite)
{
    switch (r->kind) {
    case SAVE_URL:
        start_download(r->ses, r->url, r->referrer, r->file, r->path,
                       overwrite);
        break;
    case SAVE_QUERY:
        download_from_query(r->ses, r->query, r->file, r->path, overwrite);
        break;
    default:
        write_formatted_file(r->ses, r->path, overwrite);
        break;
    }
}

static void
overwrite_yes(void *data)
{
    auto *r = static_cast<save_request *>(data);
    if (session_exists(r->ses))
        save_to(r, true);
}

// A refused overwrite must also end the type query, which would otherwise keep its load and its
// hold on the cache entry. The other kinds have started nothing yet.
static void
overwrite_no(void *data)
{
    auto *r = static_cast<save_request *>(data);
    if (r->kind == SAVE_QUERY && session_exists(r->ses))
        query_cancel_id(r->ses, r->query);
}

// The file exists: ask before it is written over. Takes r.
static void
ask_overwrite(save_request *r)
{
    // If the question cannot be asked the answer counts as "No", and the request is freed here.
    // Otherwise the list owns the request and its strings, and the button functions must not free
    // them.
    ptr_list_word *ml = ptr_list_make(r, nullptr);
    if (!ml) {
        overwrite_no(r);
        free_save_request(r);
        return;
    }
    // The request's strings go with the box.
    for (unsigned char *s : {r->url, r->referrer, r->file, r->path})
        if (s)
            ptr_list_add(&ml, s, nullptr);
    message_box(r->ses->term, ml, ui_ref(T_SAVE_TO_FILE),
                ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {plain_ref("File"), plain_ref(" "),
                 plain_ref(as_chars(r->file)), plain_ref(" "),
                 plain_ref("already exists. Overwrite it?")},
                r,
                // "No" comes first: a hasty Enter keeps the file.
                {{ui_ref(T_NO), overwrite_no, BUTTON_ENTER | BUTTON_ESC},
                 {ui_ref(T_YES), overwrite_yes, 0}});
}

// A name was chosen in the file-name dialog.
static void
file_chosen(void *data, unsigned char *text)
{
    // The request passed in belongs to the dialog and goes away with it, so a full copy is made.
    // The struct copy brings the old pointers along; all four string fields are replaced before
    // the first early return, so free_save_request does not free the dialog's strings.
    auto *in = static_cast<save_request *>(data);
    auto *r = mem_calloc<save_request>();
    if (!r)
        return;
    *r = *in;
    r->url = in->url ? str_dup(in->url) : nullptr;
    r->referrer = in->referrer ? str_dup(in->referrer) : nullptr;
    r->file = str_dup(text);
    r->path = r->file ? download_path(r->ses->term, r->file) : nullptr;
    if ((in->url && !r->url) || (in->referrer && !r->referrer) || !r->path) {
        free_save_request(r);
        return;
    }
    struct stat st;
    // lstat sees a link itself, so one that points nowhere also counts as an existing file, in
    // line with open_download_file, which does not follow links. If nothing is there, the file is
    // created under the condition that it is still new.
    if (lstat(as_chars(r->path), &st) == 0) {
        ask_overwrite(r);
        return;
    }
    save_to(r, false);
    free_save_request(r);
}

static void
file_dialog_cancelled(void *data)
{
    auto *r = static_cast<save_request *>(data);
    if (r->kind == SAVE_QUERY)
        query_cancel_id(r->ses, r->query);
}

// Opens the file-name dialog proposing the download directory and the
// URL's file name. Takes r.
static void
file_name_dialog(save_request *r)
{
    const char *dir = download_dir[0] ? download_dir : "./";
    unsigned char *def = str_dup(dir);
    // A directory configured without its final slash still names the
    // directory, not the beginning of the file's name.
    if (def && dir[std::strlen(dir) - 1] != '/')
        str_concat(&def, "/");
    // The directory "/srv/x" and a URL ending in "a.pdf" give the proposal "/srv/x/a.pdf". If the
    // name cannot be copied, the directory alone is proposed.
    if (def && r->url) {
        const unsigned char *name;
        int len;
        url_file_name(r->url, &name, &len);
        unsigned char *n = mem_dup(name, len);
        if (n) {
            str_concat(&def, as_chars(n));
            mem_free(n);
        }
    }
    ptr_list_word *ml = def ? ptr_list_make(r, def, nullptr) : nullptr;
    if (!ml) {
        if (def)
            mem_free(def);
        file_dialog_cancelled(r);
        free_save_request(r);
        return;
    }
    for (unsigned char *s : {r->url, r->referrer})
        if (s)
            ptr_list_add(&ml, s, nullptr);
    input_box(r->ses->term, ml, ui_ref(T_DOWNLOAD), ui_ref(T_SAVE_TO_FILE),
              ui_ref(T_OK), ui_ref(T_CANCEL), r, &file_history,
              OPTION_STRING_SIZE, def, 0, 0, validate_nonempty, file_chosen,
              file_dialog_cancelled);
}

static save_request *
new_save_request(session *ses, int kind, const unsigned char *url,
                 const unsigned char *referrer)
{
    auto *r = mem_calloc<save_request>();
    if (!r)
        return nullptr;
    r->ses = ses;
    r->kind = kind;
    r->url = url ? str_dup(url) : nullptr;
    r->referrer = referrer ? str_dup(referrer) : nullptr;
    if ((url && !r->url) || (referrer && !r->referrer)) {
        free_save_request(r);
        return nullptr;
    }
    return r;
}

void
download_url_dialog(session *ses, const unsigned char *url,
                    const unsigned char *referrer)
{
    if (!url)
        return;
    if (save_request *r = new_save_request(ses, SAVE_URL, url, referrer))
        file_name_dialog(r);
}

void
begin_download(session *ses, const unsigned char *url,
               const unsigned char *referrer, const unsigned char *file)
{
    // Goes the way of the dialog without showing one: the request stands in for the dialog's,
    // file_chosen copies what it needs, and the original is freed here. The question about an
    // existing file is still asked.
    save_request *r = new_save_request(ses, SAVE_URL, url, referrer);
    if (!r)
        return;
    file_chosen(r, const_cast<unsigned char *>(file));
    free_save_request(r);
}

// The URL of the document the keys act on, or null.
static const unsigned char *
focus_url(session *ses)
{
    // With frames the focused view's document counts, not the page that holds the frames; the
    // current location is the fallback.
    frame_view *v = ses_focus_view(ses);
    if (v && v->vstate && v->vstate->url)
        return v->vstate->url;
    location *loc = cur_loc(ses);
    return loc ? loc->vstate.url : nullptr;
}

void
save_document_as(session *ses)
{
    location *loc = cur_loc(ses);
    if (!loc)
        return;
    download_url_dialog(ses, loc->vstate.url, focus_url(ses));
}

void
save_url_as(session *ses, const unsigned char *url)
{
    unsigned char *u = url_from_user_input(url, ses->term->cwd);
    if (!u) {
        // A load status filled in by hand serves to get the usual wording for a bad URL, although
        // no load took place.
        load_status st = {};
        st.state = ST_BAD_URL;
        unsigned char *text = status_text(&st, ses->term);
        ptr_list_word *ml = text ? ptr_list_make(text, nullptr) : nullptr;
        if (!ml) {
            if (text)
                mem_free(text);
            return;
        }
        message_box(ses->term, ml, ui_ref(T_ERROR), ALIGN_CENTER,
                    {plain_ref(as_chars(text))}, nullptr,
                    {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
        return;
    }
    location *loc = cur_loc(ses);
    download_url_dialog(ses, u, loc ? loc->vstate.url : nullptr);
    mem_free(u);
}

void
save_formatted_command(session *ses)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !v->vstate)
        return;
    // The request does not hold the view. write_formatted_file asks for the focused view again
    // once a name is chosen, so it writes what is in focus at that moment and nothing if there is
    // no document.
    if (save_request *r =
            new_save_request(ses, SAVE_FORMATTED, v->vstate->url, nullptr))
        file_name_dialog(r);
}

static void
write_formatted_file(session *ses, const unsigned char *path, bool overwrite)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document)
        return;
    int fd = open_download_file(ses->term, path, overwrite);
    if (fd < 0)
        return;
    if (write_doc_text(v->document, fd) != 0)
        message_box(ses->term, nullptr, ui_ref(T_SAVE_ERROR), ALIGN_CENTER,
                    {ui_ref(T_ERROR_WRITING_TO_FILE)}, nullptr,
                    {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
    close(fd);
}

// ---------------------------------------------------------------------------
// The type query.

// Where an opened document's program comes from.
enum : int {
    // Must stay 0: a zeroed query starts with it, and ask_content_action tests the field as a
    // truth value.
    VIEWER_NONE = 0,
    VIEWER_ASSOC = 1,   // An association: "%" is the file.
    VIEWER_MAILCAP = 2, // A mailcap entry.
    VIEWER_OPENER = 3,  // The desktop's opener.
};

// A document waiting for a decision, holding the load taken from the session and a counted
// reference to the cache entry. The strings belong to the query and are freed by query_forget.
// Buttons refer to it by id, since it may be released while their box is open.
struct type_query {
    list_anchor link;
    session *ses;
    int id;
    load_status load;
    unsigned char *url;
    cache_entry_rec *entry; // Referenced.
    unsigned char *fragment;
    unsigned char *content_type;
    int viewer; // VIEWER_*.
    unsigned char *program;
    int program_flags;
    mailcap_entry mailcap;
    unsigned char *label;
};

static list_anchor queries = {&queries, &queries};

static const char *mailcap_override;

void
mailcap_test_files(const char *files)
{
    // The pointer is kept and not copied, so the string must stay valid as long as lookups may
    // follow. Null brings back the default files.
    mailcap_override = files;
}

static type_query *
find_query(session *ses, int id)
{
    for (type_query *q : list_range<type_query>(&queries))
        if (q->ses == ses && (id == 0 || q->id == id))
            return q;
    return nullptr;
}

// Drops the query's hold on its document and frees it.
static void
query_forget(type_query *q)
{
    // The entry is null when setting up failed before the reference was counted, and then there is
    // nothing to give back. The load lives inside the query, so it must have been cancelled or
    // moved to another owner before this call.
    if (q->entry)
        q->entry->refcount--;
    for (unsigned char *s : {q->url, q->fragment, q->content_type, q->program,
                             q->label, q->mailcap.command})
        if (s)
            mem_free(s);
    list_remove(&q->link);
    mem_free(q);
}

static void
query_cancel(type_query *q)
{
    if (q->load.state >= 0 && q->load.conn)
        change_connection(&q->load, nullptr, PRIORITY_CANCEL);
    query_forget(q);
}

static void
query_cancel_id(session *ses, int query)
{
    if (type_query *q = find_query(ses, query))
        query_cancel(q);
}

void
ses_release_query(session *ses)
{
    // The loop ends because query_cancel takes the query it is given off the list.
    while (type_query *q = find_query(ses, 0))
        query_cancel(q);
}

// The command that opens path, and how it runs; null when memory ran out.
static unsigned char *
viewer_command(type_query *q, const unsigned char *path, int *flags)
{
    terminal *term = q->ses->term;
    bool desktop = on_desktop(term);
    switch (q->viewer) {
    case VIEWER_ASSOC: {
        unsigned char *cmd = str_dup("");
        // A "%" in the program becomes the path, wherever and however often it stands: "view -r %"
        // with /tmp/x.pdf gives "view -r /tmp/x.pdf". A program without "%" gets no file name. It
        // holds the terminal if the association says so or if there is no desktop.
        for (const unsigned char *p = q->program; cmd && *p; p++) {
            if (*p == '%') {
                str_concat(&cmd, as_chars(path));
            } else {
                char c[2] = {static_cast<char>(*p), 0};
                str_concat(&cmd, c);
            }
        }
        *flags = q->program_flags || !desktop ? PROG_FOREGROUND : PROG_DETACHED;
        return cmd;
    }
    case VIEWER_MAILCAP:
        *flags =
            q->mailcap.needs_terminal || q->mailcap.copious_output || !desktop
                ? PROG_FOREGROUND
                : PROG_DETACHED;
        return mailcap_command(&q->mailcap, path, q->content_type);
    default: {
        unsigned char *cmd = str_dup("xdg-open ");
        if (cmd)
            str_concat(&cmd, as_chars(path));
        *flags = PROG_DETACHED;
        return cmd;
    }
    }
}

// Continues the query's load into a file: a temporary one for the
// program when file is null, else the file the user chose.
static void
download_from_query(session *ses, int query, const unsigned char *file,
                    const unsigned char *path, bool overwrite)
{
    type_query *q = find_query(ses, query);
    if (!q)
        return;
    unsigned char *temp = nullptr;
    int fd;
    // Without a name the file is a temporary one and serves as both name and path. Each failure up
    // to the handover must cancel the query, or its load and cache reference would be left behind.
    if (!file) {
        fd = make_temp_file(q->url, &temp);
        if (fd < 0) {
            file_error_box(ses->term, T_DOWNLOAD_ERROR, T_COULD_NOT_CREATE_FILE,
                           as_bytes(temp_dir[0] ? temp_dir : "/tmp"), errno);
            query_cancel(q);
            return;
        }
        file = path = temp;
    } else {
        if (overwrite)
            end_downloads_to_file(path);
        fd = open_download_file(ses->term, path, overwrite);
        if (fd < 0) {
            query_cancel(q);
            return;
        }
        remember_directory(file);
    }
    // No referrer is given, because the running load is taken over and not requested again. The
    // names are copied, so temp can be freed later.
    download *d = new_download(ses, q->url, nullptr, file, path, fd);
    if (d && temp) {
        d->program = viewer_command(q, temp, &d->program_flags);
        // With program still null, end_download treats the file as the user's own and leaves it in
        // place. The branch below therefore removes the temporary file, both here and when no
        // record could be made.
        if (!d->program) {
            end_download(d);
            d = nullptr;
        }
    }
    if (!d) {
        if (temp) {
            unlink(as_chars(temp));
            mem_free(temp);
        }
        query_cancel(q);
        return;
    }
    if (temp)
        mem_free(temp);
    // What has arrived stays: the download goes on from it. A load that
    // has ended is written out before this returns, while the query still
    // holds the entry.
    load_status *from = &q->load;
    change_connection(from, &d->load, 0);
    query_forget(q);
    // Moving the load may already have finished the download and freed the record.
    if (is_listed(d))
        show_download_dialog(ses, d);
}

// What the type query's buttons carry: the query by number, so that a
// query released meanwhile is not found.
struct query_ref {
    session *ses;
    int id;
};

// The query the box was asked for, or nullptr when it or its session went
// away while the box was open.
static type_query *
live_query(const query_ref *r)
{
    return session_exists(r->ses) ? find_query(r->ses, r->id) : nullptr;
}

static void
query_open(void *data)
{
    auto *r = static_cast<query_ref *>(data);
    // A null file name tells download_from_query to use a temporary file and to set up the chosen
    // program for it.
    if (session_exists(r->ses))
        download_from_query(r->ses, r->id, nullptr, nullptr, false);
}

static void
query_save(void *data)
{
    auto *r = static_cast<query_ref *>(data);
    type_query *q = live_query(r);
    if (!q)
        return;
    save_request *s = new_save_request(r->ses, SAVE_QUERY, q->url, nullptr);
    if (!s) {
        query_cancel(q);
        return;
    }
    // The query stays alive while the file name is asked for. The request carries its number, so
    // continuing or cancelling finds it if it still exists.
    s->query = q->id;
    file_name_dialog(s);
}

static void
query_display(void *data)
{
    auto *r = static_cast<query_ref *>(data);
    type_query *q = live_query(r);
    if (!q)
        return;
    // The fragment changes owner: it is cleared in the query so that query_forget or query_cancel
    // does not free the string handed to the session.
    unsigned char *fragment = q->fragment;
    q->fragment = nullptr;
    if (ses_display_plain(r->ses, &q->load, q->url, fragment) != 0) {
        query_cancel(q);
        return;
    }
    query_forget(q);
}

static void
query_cancel_button(void *data)
{
    auto *r = static_cast<query_ref *>(data);
    if (session_exists(r->ses))
        query_cancel_id(r->ses, r->id);
}

// Whether a program of that name is on the PATH.
static bool
on_path(const char *program)
{
    const char *path = std::getenv("PATH");
    if (!path)
        return false;
    char buf[4096];
    while (*path) {
        const char *end = std::strchr(path, ':');
        int n = end ? static_cast<int>(end - path)
                    : static_cast<int>(std::strlen(path));
        // Empty entries are passed over, as are those of 4000 bytes or more; the rest of buf has
        // room for the slash and a short program name. The last entry has no colon after it, which
        // ends the loop.
        if (n > 0 && n < 4000) {
            std::snprintf(buf, sizeof buf, "%.*s/%s", n, path, program);
            if (access(buf, X_OK) == 0)
                return true;
        }
        if (!end)
            break;
        path = end + 1;
    }
    return false;
}

// Finds what can open the query's type: an association, else a mailcap
// entry, else the desktop's opener. Whether to ask first: *ask.
static int
choose_viewer(type_query *q, bool *ask)
{
    terminal *term = q->ses->term;
    *ask = true;
    // An association comes first, and it alone can switch the question off. After a failure the
    // strings set so far stay in q for query_forget to free. viewer is set once they exist, so a
    // set viewer means a usable label.
    if (type_assoc *a = assoc_for_type(on_desktop(term), q->content_type)) {
        q->program = str_dup(a->program);
        q->label = str_dup(a->label ? a->label : as_bytes(""));
        if (!q->program || !q->label)
            return -1;
        q->program_flags = a->block;
        q->viewer = VIEWER_ASSOC;
        *ask = a->ask;
        return 0;
    }
    unsigned char *files =
        mailcap_override ? str_dup(mailcap_override) : mailcap_default_files();
    if (!files)
        return -1;
    int found = mailcap_lookup(as_chars(files), q->content_type, &q->mailcap);
    mem_free(files);
    if (found < 0)
        return -1;
    if (found) {
        // The command's first word names it in the question.
        const char *c = as_chars(q->mailcap.command);
        // For the command "less -f %s" the label is "less".
        int n = static_cast<int>(std::strcspn(c, " \t"));
        q->label = mem_dup(c, n);
        if (!q->label)
            return -1;
        q->viewer = VIEWER_MAILCAP;
        return 0;
    }
    // If this fails too, viewer stays VIEWER_NONE while the result is still 0: finding no program
    // is not an error, and the box then offers no way to open the document.
    if (on_desktop(term) && on_path("xdg-open")) {
        q->label = str_dup("xdg-open");
        if (!q->label)
            return -1;
        q->viewer = VIEWER_OPENER;
    }
    return 0;
}

int
ask_content_action(session *ses, cache_entry_rec *e, const unsigned char *ct)
{
    // An earlier question of this session is dropped, so a session has one query at a time and its
    // older box finds nothing to act on.
    ses_release_query(ses);
    auto *q = mem_calloc<type_query>();
    if (!q)
        return -1;
    list_add_first(&queries, &q->link);
    q->ses = ses;
    q->id = new_id();
    q->url = str_dup(ses->loading_url);
    q->content_type = str_dup(ct ? ct : as_bytes(""));
    if (ses->pending_fragment)
        q->fragment = str_dup(ses->pending_fragment);
    auto *ref = mem_calloc<query_ref>();
    ptr_list_word *ml = ref ? ptr_list_make(ref, nullptr) : nullptr;
    bool ask = true;
    // Until here the session still owns its load, and the entry is not counted. A failure can
    // therefore just forget the query and return -1, leaving the session as it was.
    if (!q->url || !q->content_type ||
        (ses->pending_fragment && !q->fragment) || !ml ||
        choose_viewer(q, &ask) < 0) {
        if (ml)
            ptr_list_free(ml);
        else if (ref)
            mem_free(ref);
        query_forget(q);
        return -1;
    }
    // The reference is counted as soon as the entry is stored, because query_forget gives it back
    // whenever the field is set. From the handover of the load on, giving up means query_cancel,
    // not just query_forget.
    q->entry = e;
    e->refcount++;
    change_connection(&ses->main_load, &q->load, 0);
    ref->ses = ses;
    ref->id = q->id;
    // No question is needed, so the open button's function is called directly. It finishes with
    // the query, and the list holding ref is freed after it since no box will do so.
    if (q->viewer && !ask) {
        query_open(ref);
        ptr_list_free(ml);
        return 0;
    }
    // The texts go with the box.
    unsigned char *type = str_dup(q->content_type);
    unsigned char *label = q->label ? str_dup(q->label) : nullptr;
    if (!type || (q->label && !label)) {
        if (type)
            mem_free(type);
        if (label)
            mem_free(label);
        ptr_list_free(ml);
        query_cancel(q);
        return -1;
    }
    ptr_list_add(&ml, type, nullptr);
    if (label)
        ptr_list_add(&ml, label, nullptr);
    // In anonymous mode the save button is passed without a text. In the box for an unknown type
    // Enter then moves to the display button.
    bool saving = !anonymous;
    if (q->viewer)
        message_box(ses->term, ml, ui_ref(T_WHAT_TO_DO),
                    ALIGN_CENTER | ALIGN_MULTI_TEXT,
                    {ui_ref(T_CONTENT_TYPE_IS), plain_ref(" "),
                     plain_ref(as_chars(type)), plain_ref(".\n"),
                     ui_ref(T_DO_YOU_WANT_TO_OPEN), plain_ref(" "),
                     plain_ref(as_chars(label)), plain_ref(", "),
                     ui_ref(T_SAVE_IT_OR_DISPLAY_IT)},
                    ref,
                    {{ui_ref(T_OPEN), query_open, BUTTON_ENTER},
                     {saving ? ui_ref(T_SAVE) : text_ref{}, query_save, 0},
                     {ui_ref(T_DISPLAY), query_display, 0},
                     {ui_ref(T_CANCEL), query_cancel_button, BUTTON_ESC}});
    else
        message_box(
            ses->term, ml, ui_ref(T_UNKNOWN_TYPE),
            ALIGN_CENTER | ALIGN_MULTI_TEXT,
            {ui_ref(T_CONTENT_TYPE_IS), plain_ref(" "),
             plain_ref(as_chars(type)), plain_ref(".\n"),
             ui_ref(T_DO_YOU_WANT_TO_SAVE)},
            ref,
            {{saving ? ui_ref(T_SAVE) : text_ref{}, query_save, BUTTON_ENTER},
             {ui_ref(T_DISPLAY), query_display, saving ? 0 : BUTTON_ENTER},
             {ui_ref(T_CANCEL), query_cancel_button, BUTTON_ESC}});
    return 0;
}

// ---------------------------------------------------------------------------
// Mail, telnet and tn3270 addresses: the user's programs for them.

static void
bad_url_box(session *ses, int text)
{
    message_box(ses->term, nullptr, ui_ref(T_BAD_URL_SYNTAX), ALIGN_CENTER,
                {ui_ref(text)}, nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// Runs the program configured in list with every "%" replaced by the
// parameter, which was sanitised: it can add no word and no option.
static void
run_protocol_program(terminal *term, list_anchor *list,
                     const unsigned char *parameter, int word)
{
    const char *program = prog_for_system(list);
    if (!program || !*program) {
        message_box(term, nullptr, ui_ref(T_NO_PROGRAM),
                    ALIGN_CENTER | ALIGN_MULTI_TEXT,
                    {ui_ref(T_NO_PROGRAM_SPECIFIED_FOR), plain_ref(" "),
                     ui_ref(word), plain_ref(".")},
                    nullptr,
                    {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
        return;
    }
    int len;
    unsigned char *cmd = str_new(&len);
    if (!cmd)
        return;
    // Once an addition fails, whole stays false and the rest is skipped. A command cut short could
    // do something else than intended, so it is not run.
    bool whole = true;
    for (const char *p = program; *p; p++)
        whole =
            whole && (*p == '%' ? str_add(&cmd, &len, parameter)
                                : str_add_char(&cmd, &len,
                                               static_cast<unsigned char>(*p)));
    // A program that runs on the terminal needs its keys.
    if (whole)
        term_exec_flags(term, cmd, nullptr, 1);
    mem_free(cmd);
}

static void
mailto_handler(session *ses, const unsigned char *url)
{
    unsigned char *user = url_user(url);
    unsigned char *host = url_host(url);
    unsigned char *param = nullptr;
    if (user && host && *user && *host) {
        param = str_dup(user);
        if (param) {
            str_concat(&param, "@");
            str_concat(&param, as_chars(host));
        }
    }
    // The length shows whether both additions succeeded: a user of 4 bytes and a host of 8 must
    // give 4 + 1 + 8 = 13. A shorter string would be a wrong address, so it is reported like a URL
    // without user or host.
    if (param &&
        std::strlen(as_chars(param)) ==
            std::strlen(as_chars(user)) + 1 + std::strlen(as_chars(host))) {
        shell_sanitize(param);
        run_protocol_program(ses->term, &mailto_prog, param, T_MAIL);
    } else {
        bad_url_box(ses, T_BAD_MAILTO_URL);
    }
    for (unsigned char *s : {user, host, param})
        if (s)
            mem_free(s);
}

static void
remote_login(session *ses, const unsigned char *url, list_anchor *list,
             int word, int bad)
{
    const unsigned char *host, *port;
    int host_len, port_len;
    if (url_split(url, nullptr, nullptr, nullptr, nullptr, nullptr, &host,
                  &host_len, &port, &port_len) != 0 ||
        host_len == 0) {
        bad_url_box(ses, bad);
        return;
    }
    unsigned char *h = mem_dup(host, host_len);
    unsigned char *p = port_len ? mem_dup(port, port_len) : nullptr;
    if (!h || (port_len && !p)) {
        if (h)
            mem_free(h);
        if (p)
            mem_free(p);
        bad_url_box(ses, bad);
        return;
    }
    // Host and port are sanitised separately and joined afterwards, so the space between them is
    // the one word break in the parameter. A URL without a port gives the host alone.
    shell_sanitize(h);
    if (p) {
        shell_sanitize(p);
        str_concat(&h, " ");
        str_concat(&h, as_chars(p));
        mem_free(p);
    }
    run_protocol_program(ses->term, list, h, word);
    mem_free(h);
}

static void
telnet_handler(session *ses, const unsigned char *url)
{
    remote_login(ses, url, &telnet_prog, T_TELNET, T_BAD_TELNET_URL);
}

static void
tn3270_handler(session *ses, const unsigned char *url)
{
    remote_login(ses, url, &tn3270_prog, T_TN3270, T_BAD_TN3270_URL);
}

// Until this has run, these three kinds of address have no handler from here. The handlers look up
// their program when they are called, so later changes to the program lists take effect.
void
register_protocol_programs()
{
    url_register_session_handler("mailto", mailto_handler);
    url_register_session_handler("telnet", telnet_handler);
    url_register_session_handler("tn3270", tn3270_handler);
}
