// viewer/session.cpp: sessions, the history and the loading of documents.
#include "viewer/session.h"

#include "config/default.h"
#include "core/select.h"
#include "core/unicode.h"
#include "document/fdcache.h"
#include "document/frames.h"
#include "document/html_r.h"
#include "document/types.h"
#include "net/auth.h"
#include "net/cache.h"
#include "net/http_read.h"
#include "net/url.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "ui/language.h"
#include "viewer/download.h"
#include "viewer/form.h"
#include "viewer/links.h"
#include "viewer/map_menu.h"
#include "viewer/view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

list_anchor sessions = {&sessions, &sessions};
static int session_counter = 1;

// Redirects followed in a row before the last response is shown itself.
inline constexpr int MAX_REDIRECTS = 10;

// ---------------------------------------------------------------------------
// View states.

int
location_view_init(location_view *vs, const unsigned char *url)
{
    *vs = location_view{};
    vs->selected_link = -1;
    vs->plain = -1;
    vs->url = str_dup(url);
    return vs->url ? 0 : -1;
}

void
location_view_destroy(location_view *vs)
{
    if (vs->url)
        mem_free(vs->url);
    if (vs->pending_fragment)
        mem_free(vs->pending_fragment);
    form_states_free(vs);
    *vs = location_view{};
}

int
location_view_copy(location_view *dest, const location_view *src)
{
    *dest = *src;
    dest->view = nullptr;
    dest->pending_fragment = nullptr;
    dest->form_states = nullptr;
    dest->form_state_count = 0;
    dest->url = str_dup(src->url);
    if (!dest->url)
        return -1;
    if (form_states_copy(dest, src) != 0) {
        location_view_destroy(dest);
        return -1;
    }
    if (src->pending_fragment) {
        dest->pending_fragment = str_dup(src->pending_fragment);
        if (!dest->pending_fragment) {
            location_view_destroy(dest);
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Referrers. A connection reads its referrer by pointer whenever it sends
// (again, after a retry), and a connection nobody waits for any more may
// still be running: so a referrer string lives in this pool until no
// connection on the scheduler's queue points at it.

struct pooled_text {
    list_anchor link;
    int held; // The session still names it as its referrer.
};

static list_anchor referrer_pool = {&referrer_pool, &referrer_pool};

static unsigned char *
pooled_bytes(pooled_text *p)
{
    return reinterpret_cast<unsigned char *>(p + 1);
}

static bool
read_by_a_connection(const unsigned char *text)
{
    auto *queue = reinterpret_cast<list_anchor *>(scheduler_info(INFO_LIST));
    for (connection *c : list_range<connection>(queue))
        if (c->referrer == text)
            return true;
    return false;
}

void
free_retired_referrers(bool all)
{
    for (list_anchor *a = referrer_pool.next; a != &referrer_pool;
         a = a->next) {
        auto *p = list_entry<pooled_text>(a);
        if (!all && (p->held || read_by_a_connection(pooled_bytes(p))))
            continue;
        a = a->prev;
        list_remove(&p->link);
        mem_free(p);
    }
}

unsigned char *
pool_referrer(const unsigned char *text, bool held)
{
    free_retired_referrers(false);
    if (!text)
        return nullptr;
    std::size_t n = std::strlen(as_chars(text));
    auto *p =
        static_cast<pooled_text *>(mem_alloc(sizeof(pooled_text) + n + 1));
    if (!p)
        return nullptr;
    p->held = held;
    std::memcpy(pooled_bytes(p), text, n + 1);
    list_add_first(&referrer_pool, &p->link);
    return pooled_bytes(p);
}

void
release_referrer(unsigned char *text)
{
    if (text)
        (reinterpret_cast<pooled_text *>(text) - 1)->held = 0;
}

static void
set_referrer(session *ses, const unsigned char *url)
{
    release_referrer(ses->referrer_url);
    ses->referrer_url = pool_referrer(url, true);
}

// The URL of the document the keys act on, or null.
static const unsigned char *
focus_document_url(session *ses)
{
    frame_view *fv = ses_focus_view(ses);
    return fv && fv->document ? fv->document->url : nullptr;
}

// ---------------------------------------------------------------------------
// Texts.

// The UI text as the terminal shows it.
static const char *
ses_text(terminal *term, int number)
{
    return ui_text(term, ui_ref(number));
}

void
size_text(unsigned char **s, int *len, long long n)
{
    char suffix = 0;
    long long unit = 1;
    if (n >= 1000000) {
        suffix = 'M';
        unit = 1000000;
    } else if (n >= 1000) {
        suffix = 'k';
        unit = 1000;
    }
    str_add_number(s, len, static_cast<long>(n / unit));
    if (suffix && n / unit <= 9) {
        str_add_char(s, len, '.');
        str_add_number(s, len, static_cast<long>(n / (unit / 10) % 10));
    }
    str_add_char(s, len, ' ');
    if (suffix)
        str_add_char(s, len, static_cast<unsigned char>(suffix));
    str_add_char(s, len, 'B');
}

static void
add_two_digits(unsigned char **s, int *len, long long v)
{
    str_add_char(s, len, static_cast<unsigned char>('0' + v / 10 % 10));
    str_add_char(s, len, static_cast<unsigned char>('0' + v % 10));
}

void
time_text(unsigned char **s, int *len, long long ms)
{
    long long t = ms < 0 ? 0 : ms / 1000;
    if (t >= 86400) {
        str_add_number(s, len, static_cast<long>(t / 86400));
        str_add(s, len, "d ");
    }
    if (t >= 3600) {
        str_add_number(s, len, static_cast<long>(t % 86400 / 3600));
        str_add_char(s, len, ':');
        add_two_digits(s, len, t % 86400 / 60 % 60);
    } else {
        str_add_number(s, len, static_cast<long>(t / 60));
    }
    str_add_char(s, len, ':');
    add_two_digits(s, len, t % 60);
}

unsigned char *
status_text(const load_status *stat, terminal *term)
{
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return nullptr;
    const progress *p = stat->progress;
    if (stat->state == ST_TRANSFERRING && p && p->elapsed >= 100) {
        str_add(&s, &len, ses_text(term, T_RECEIVED));
        str_add_char(&s, &len, ' ');
        size_text(&s, &len, p->pos);
        if (p->size >= 0) {
            str_add_char(&s, &len, ' ');
            str_add(&s, &len, ses_text(term, T_OF));
            str_add_char(&s, &len, ' ');
            size_text(&s, &len, p->size);
        }
        str_add(&s, &len, ", ");
        if (p->elapsed >= 10000) {
            str_add(&s, &len, ses_text(term, T_AVG));
            str_add_char(&s, &len, ' ');
        }
        size_text(&s, &len, 10LL * p->loaded / (p->elapsed / 100));
        str_add(&s, &len, "/s");
        if (p->elapsed >= 10000) {
            str_add(&s, &len, ", ");
            str_add(&s, &len, ses_text(term, T_CUR));
            str_add_char(&s, &len, ' ');
            size_text(&s, &len, p->recent_bytes / 5);
            str_add(&s, &len, "/s");
        }
        return s;
    }
    int text = status_text(stat->state);
    str_add(&s, &len,
            text ? ses_text(term, text) : std::strerror(-stat->state));
    return s;
}

// ---------------------------------------------------------------------------
// Message boxes.

// "Error" with the message of the state, and the reason behind it when
// there is one ("SSL error: certificate has expired").
static void
status_error_box(session *ses, int state, const char *detail = nullptr)
{
    load_status st = {};
    st.state = state;
    unsigned char *text = status_text(&st, ses->term);
    if (!text)
        return;
    if (detail) {
        int len = static_cast<int>(std::strlen(as_chars(text)));
        str_add(&text, &len, ": ");
        str_add(&text, &len, detail);
    }
    ptr_list_word *ml = ptr_list_make(text, nullptr);
    if (!ml) {
        mem_free(text);
        return;
    }
    message_box(ses->term, ml, ui_ref(T_ERROR), ALIGN_CENTER,
                {plain_ref(as_chars(text))}, nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

void
tell_cut_sources(session *ses)
{
    bool tell = false;
    auto note = [&tell](frame_view *v) {
        if (!v || !v->document || v->document->source_cut != 1)
            return;
        // A source still arriving is joined again when more of it comes.
        cache_entry_rec *e;
        if (cache_peek(v->document->url, &e) != 0 || e->incomplete)
            return;
        v->document->source_cut = 2;
        tell = true;
    };
    note(ses->main_view);
    for (frame_view *v : list_range<frame_view>(&ses->frame_views))
        note(v);
    if (tell)
        status_error_box(ses, ST_OUT_OF_MEMORY, SOURCE_CUT_DETAIL);
}

// ---------------------------------------------------------------------------
// Credentials for a page that asks for them.

// Room for a typed user name or password, with its NUL.
inline constexpr int CREDENTIAL_SIZE = 256;

static void ses_start_load(session *ses, unsigned char *url,
                           const unsigned char *target, int priority, int cache,
                           int wtd, unsigned char *pos, int redirect);

// What the credentials dialog needs when OK is pressed; in the dialog's
// block, freed with it.
struct auth_question {
    session *ses;
    unsigned char *url;   // The page that asked, or whose load was stopped.
    unsigned char *realm; // The realm of its challenge.
    // When the proxy asks: the URL in its proxy form, whose proxy the
    // credentials are kept for, and the proxy's "host:port" to show; else
    // null.
    unsigned char *proxy;
    unsigned char *proxy_host;
    int proxy_label; // The proxy option's label.
    // The load stopped before it had a page to show: it starts again, for
    // its frame (null: none) and with its way of showing the page; else
    // the page shown is reloaded.
    int load_again;
    unsigned char *target;
    int wtd, wtd_steps;
};

// OK: the credentials go to the store for the server (or proxy) and
// realm, and the page is asked for again with them.
static int
auth_dialog_ok(dialog_data *dlg, dialog_item_data *di)
{
    auto *q = static_cast<auth_question *>(dlg->dlg->udata2);
    session *ses = q->ses;
    unsigned char *password = dlg->items[1].cdata;
    bool stored = auth_store(q->proxy ? q->proxy : q->url, q->realm,
                             dlg->items[0].cdata, password) == 0;
    // The store has its copy: the dialog's goes with the dialog.
    mem_wipe(password, CREDENTIAL_SIZE);
    bool load_again = q->load_again;
    unsigned char *url = stored && load_again ? str_dup(q->url) : nullptr;
    unsigned char *target = url && q->target ? str_dup(q->target) : nullptr;
    int wtd = q->wtd, steps = q->wtd_steps;
    int r = dialog_ok(dlg, di);
    if (url) {
        ses->wtd_steps = steps;
        ses_start_load(ses, url, target, 0, 1, wtd, nullptr, 0);
    } else if (stored && !load_again) {
        reload(ses, 3);
    }
    if (target)
        mem_free(target);
    return r;
}

// The layout of the credentials dialog: for a proxy, first the lines that
// say so; each label above its field, the fields as wide as the dialog,
// then OK and Cancel.
static void
auth_dialog_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *labels = static_cast<const text_ref *>(dlg->dlg->udata);
    auto *q = static_cast<const auth_question *>(dlg->dlg->udata2);
    dialog_item_data *buttons = dlg->items + 2;
    const char *text[2] = {ui_text(t, labels[0]), ui_text(t, labels[1])};
    // The proxy's lines: what it asks for, and which proxy it is.
    char proxy_line[OPTION_STRING_SIZE + 256] = "";
    const char *note = "";
    if (q->proxy) {
        note = ses_text(t, T_PROXY_AUTHENTICATION_REQUIRED);
        std::snprintf(proxy_line, sizeof proxy_line, "%s: %s",
                      ses_text(t, q->proxy_label), as_chars(q->proxy_host));
    }
    int widest = std::max({text_width_max(text[0]), text_width_max(text[1]),
                           text_width_max(note), text_width_max(proxy_line),
                           buttons_width_max(t, buttons, 2), 40});
    int narrowest = std::max({text_width_min(text[0]), text_width_min(text[1]),
                              text_width_min(note), text_width_min(proxy_line),
                              buttons_width_min(t, buttons, 2)});
    int w = dialog_content_width(t, widest, narrowest);
    // First measured, then drawn where the measure put the dialog.
    for (terminal *term : {static_cast<terminal *>(nullptr), t}) {
        int rw = w;
        int x = term ? dlg->x + 6 : 0;
        int y = term ? dlg->y + 2 : 0;
        if (q->proxy) {
            layout_text(term, note, x, &y, w, &rw, COLOR_DIALOG, ALIGN_LEFT);
            layout_text(term, proxy_line, x, &y, w, &rw, COLOR_DIALOG,
                        ALIGN_LEFT);
            y++;
        }
        for (int i = 0; i < 2; i++) {
            layout_text(term, text[i], x, &y, w, &rw, COLOR_DIALOG, ALIGN_LEFT);
            layout_field(term, &dlg->items[i], x, &y, w);
        }
        y++;
        layout_buttons(term, dlg, buttons, 2, x, &y, w, &rw, ALIGN_CENTER);
        if (!term) {
            place_dialog(dlg, rw, y);
        }
    }
}

// What ask_for_credentials is to ask for besides the realm of the page's
// server.
struct auth_request {
    const unsigned char *proxy = nullptr;      // The URL's proxy form.
    const unsigned char *proxy_host = nullptr; // Its "host:port".
    int proxy_label = 0;
    const unsigned char *user = nullptr; // Proposed, or null.
    bool load_again = false;
    const unsigned char *target = nullptr;
    int wtd = 0, wtd_steps = 0;
};

// Opens the dialog that asks for a user name and password for `realm` of
// the server of `url`, or of its proxy.
static void
ask_for_credentials(session *ses, const unsigned char *url,
                    const unsigned char *realm, const auth_request &rq = {})
{
    terminal *term = ses->term;
    int title_len;
    unsigned char *title = str_new(&title_len);
    if (!title)
        return;
    str_add(&title, &title_len, ses_text(term, T_ENTER_USERNAME_FOR));
    str_add(&title, &title_len, realm);
    // The strings the question keeps, copied after its fixed parts.
    const unsigned char *copied[] = {url, realm, rq.proxy, rq.proxy_host,
                                     rq.target};
    std::size_t items_at = sizeof(dialog);
    std::size_t question_at = items_at + 5 * sizeof(dialog_item);
    std::size_t labels_at = question_at + sizeof(auth_question);
    std::size_t buffers_at = labels_at + 2 * sizeof(text_ref);
    std::size_t strings_at = buffers_at + 2 * CREDENTIAL_SIZE;
    std::size_t size = strings_at;
    for (const unsigned char *c : copied)
        size += c ? std::strlen(as_chars(c)) + 1 : 0;
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    ptr_list_word *ml = block ? ptr_list_make(block, title, nullptr) : nullptr;
    if (!ml) {
        if (block)
            mem_free(block);
        mem_free(title);
        return;
    }
    std::memset(block, 0, size);
    auto *d = reinterpret_cast<dialog *>(block);
    auto *items = reinterpret_cast<dialog_item *>(block + items_at);
    auto *q = reinterpret_cast<auth_question *>(block + question_at);
    auto *labels = reinterpret_cast<text_ref *>(block + labels_at);
    unsigned char **fields[] = {&q->url, &q->realm, &q->proxy, &q->proxy_host,
                                &q->target};
    std::size_t at = strings_at;
    for (std::size_t i = 0; i < std::size(copied); i++) {
        if (!copied[i])
            continue;
        std::size_t n = std::strlen(as_chars(copied[i])) + 1;
        *fields[i] = block + at;
        std::memcpy(*fields[i], copied[i], n);
        at += n;
    }
    q->ses = ses;
    q->proxy_label = rq.proxy_label;
    q->load_again = rq.load_again;
    q->wtd = rq.wtd;
    q->wtd_steps = rq.wtd_steps;
    labels[0] = ui_ref(T_USER_ID);
    labels[1] = ui_ref(T_PASSWORD);
    items[0].type = ITEM_FIELD;
    items[0].dlen = CREDENTIAL_SIZE;
    items[0].data = block + buffers_at;
    if (rq.user)
        std::snprintf(reinterpret_cast<char *>(items[0].data), CREDENTIAL_SIZE,
                      "%s", as_chars(rq.user));
    items[1].type = ITEM_PASSWORD;
    items[1].dlen = CREDENTIAL_SIZE;
    items[1].data = block + buffers_at + CREDENTIAL_SIZE;
    items[2].type = ITEM_BUTTON;
    items[2].gid = BUTTON_ENTER;
    items[2].fn = auth_dialog_ok;
    items[2].text = ui_ref(T_OK);
    items[3].type = ITEM_BUTTON;
    items[3].gid = BUTTON_ESC;
    items[3].fn = dialog_cancel;
    items[3].text = ui_ref(T_CANCEL);
    d->title = plain_ref(as_chars(title));
    d->layout = auth_dialog_layout;
    d->udata = labels;
    d->udata2 = q;
    d->items = items;
    dialog_open(term, d, ml);
}

// A load of `url` that its proxy stopped for a login (ST_PROXY_AUTH):
// opens the dialog for the realm of the proxy's Basic challenge and says
// true; false when the proxy made none, which the error box then tells.
// With `load_again` the load had no page yet and starts again after OK, as
// the session's current load (its frame, its way) would have; else the
// page shown is reloaded.
static bool
ask_for_proxy_login(session *ses, const unsigned char *url, bool load_again)
{
    unsigned char *proxy = proxy_url(url);
    if (!proxy)
        return false;
    unsigned char *realm = starts_with_nocase(proxy, "proxy://")
                               ? auth_proxy_challenge(proxy)
                               : nullptr;
    unsigned char *host = realm ? url_host_key(proxy) : nullptr;
    bool asked = host != nullptr;
    if (asked) {
        int kind = starts_with_nocase(url, "ftp://") ? PROXY_FTP : PROXY_HTTP;
        auth_request rq;
        rq.proxy = proxy;
        rq.proxy_host = host;
        rq.proxy_label =
            kind == PROXY_FTP ? T_FTP_PROXY_HOST_PORT : T_HTTP_PROXY_HOST_PORT;
        // The user the proxy option names for this proxy, if any.
        const proxy_login *l = &proxy_logins[kind];
        if (l->user[0] && !std::strcmp(l->host_port, as_chars(host)))
            rq.user = as_bytes(l->user);
        rq.load_again = load_again;
        if (load_again) {
            rq.target = ses->wtd_frame_name;
            rq.wtd = ses->wtd;
            rq.wtd_steps = ses->wtd_steps;
        }
        ask_for_credentials(ses, url, realm, rq);
    }
    if (host)
        mem_free(host);
    if (realm)
        mem_free(realm);
    mem_free(proxy);
    return asked;
}

// The realm of a page that came as a 401 with a Basic challenge, as the
// current location's main load, for which the user is asked for the
// credentials (Cancel leaves the server's page shown); NULL for any other
// page.
static unsigned char *
unauthorized_realm(session *ses, load_status *stat)
{
    location *loc = cur_loc(ses);
    cache_entry_rec *e = stat->cache_entry;
    if (!loc || stat != &loc->stat || !e || !e->head)
        return nullptr;
    int version;
    if (http_status_code(e->head, &version) != 401)
        return nullptr;
    return auth_basic_realm(e->head);
}

// ---------------------------------------------------------------------------
// Locations.

location *
cur_loc(session *ses)
{
    return list_is_empty(&ses->history)
               ? nullptr
               : list_entry<location>(ses->history.next);
}

static void
destroy_frame_entry(frame_entry *fe)
{
    list_remove(&fe->link);
    if (fe->vstate.view && fe->vstate.view->vstate == &fe->vstate)
        fe->vstate.view->vstate = nullptr;
    location_view_destroy(&fe->vstate);
    mem_free(fe->name);
    mem_free(fe);
}

// Views must not keep pointing at the states of a location that goes.
static void
forget_views_of(session *ses, location *loc)
{
    if (ses->main_view && ses->main_view->vstate == &loc->vstate)
        ses->main_view->vstate = nullptr;
    for (frame_view *v : list_range<frame_view>(&ses->frame_views))
        for (frame_entry *fe : list_range<frame_entry>(&loc->frames))
            if (v->vstate == &fe->vstate)
                v->vstate = nullptr;
}

static void
destroy_location(session *ses, location *loc)
{
    if (loc->stat.state >= 0 && loc->stat.conn)
        change_connection(&loc->stat, nullptr, PRIORITY_CANCEL);
    forget_views_of(ses, loc);
    while (!list_is_empty(&loc->frames))
        destroy_frame_entry(list_entry<frame_entry>(loc->frames.next));
    list_remove(&loc->link);
    location_view_destroy(&loc->vstate);
    mem_free(loc);
}

static void
destroy_unhistory(session *ses)
{
    while (!list_is_empty(&ses->unhistory))
        destroy_location(ses, list_entry<location>(ses->unhistory.next));
}

static frame_entry *
new_frame_entry(const unsigned char *name, const location_view *vs)
{
    auto *fe = mem_calloc<frame_entry>();
    if (!fe)
        return nullptr;
    fe->name = str_dup(name);
    if (!fe->name || location_view_copy(&fe->vstate, vs) != 0) {
        if (fe->name)
            mem_free(fe->name);
        mem_free(fe);
        return nullptr;
    }
    return fe;
}

// A copy of src's frames and view state into the new, unlinked dest; the
// copied frames come out in the reverse order, as they are added first.
static bool
copy_location(location *dest, const location *src)
{
    list_init(&dest->frames);
    if (location_view_copy(&dest->vstate, &src->vstate) != 0)
        return false;
    for (list_anchor *a = src->frames.next; a != &src->frames; a = a->next) {
        const frame_entry *fe = list_entry<frame_entry>(a);
        frame_entry *copy = new_frame_entry(fe->name, &fe->vstate);
        if (!copy) {
            while (!list_is_empty(&dest->frames))
                destroy_frame_entry(list_entry<frame_entry>(dest->frames.next));
            location_view_destroy(&dest->vstate);
            return false;
        }
        copy->redirect_count = fe->redirect_count;
        list_add_first(&dest->frames, &copy->link);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Extra files: the documents of the current location's frames.

static void extra_file_end_load(load_status *stat, void *data);

static void
free_extra_files(session *ses)
{
    while (!list_is_empty(&ses->extra_files)) {
        auto *ef = list_entry<extra_file>(ses->extra_files.next);
        if (ef->requested && ef->stat.state >= 0)
            change_connection(&ef->stat, nullptr, PRIORITY_CANCEL);
        if (ef->entry)
            ef->entry->refcount--;
        list_remove(&ef->link);
        mem_free(ef->url);
        mem_free(ef);
    }
}

static extra_file *
request_extra_file(session *ses, const unsigned char *url, int priority)
{
    for (extra_file *ef : list_range<extra_file>(&ses->extra_files)) {
        if (std::strcmp(as_chars(ef->url), as_chars(url)))
            continue;
        if (priority < ef->priority) {
            ef->priority = priority;
            if (ef->requested && ef->stat.state >= 0)
                change_connection(&ef->stat, &ef->stat, priority);
        }
        return nullptr;
    }
    auto *ef = mem_calloc<extra_file>();
    if (!ef)
        return nullptr;
    ef->url = str_dup(url);
    if (!ef->url) {
        mem_free(ef);
        return nullptr;
    }
    ef->ses = ses;
    ef->priority = priority;
    ef->stat.state = ST_OK;
    ef->stat.end_fn = extra_file_end_load;
    ef->stat.end_data = ef;
    list_add_first(&ses->extra_files, &ef->link);
    return ef;
}

static bool starting_extra_files;

void
start_extra_files(session *ses)
{
    // Starting a load can answer from the cache at once, and the answer
    // formats the session again, which asks for its frames again.
    if (starting_extra_files)
        return;
    starting_extra_files = true;
    bool started = true;
    while (started) {
        started = false;
        for (extra_file *ef : list_range<extra_file>(&ses->extra_files)) {
            if (ef->requested)
                continue;
            ef->requested = 1;
            started = true;
            unsigned char *ref = pool_referrer(focus_document_url(ses), false);
            if (fetch_url(ef->url, ref, &ef->stat, ef->priority, 1) != 0)
                ef->stat.state = ST_OUT_OF_MEMORY;
            break; // The list may have changed under the walk.
        }
    }
    starting_extra_files = false;
}

// ---------------------------------------------------------------------------
// Frames of the current location.

static frame_entry *
find_frame_entry(location *loc, const unsigned char *name)
{
    for (list_anchor *a = loc->frames.prev; a != &loc->frames; a = a->prev) {
        frame_entry *fe = list_entry<frame_entry>(a);
        if (!strcasecmp(as_chars(fe->name), as_chars(name)))
            return fe;
    }
    return nullptr;
}

frame_entry *
ses_request_frame(session *ses, const unsigned char *name)
{
    location *loc = cur_loc(ses);
    if (!loc)
        internal_error("ses_request_frame: history empty");
    return find_frame_entry(loc, name);
}

frame_entry *
ses_change_frame_url(session *ses, const unsigned char *name,
                     const unsigned char *url)
{
    location *loc = cur_loc(ses);
    if (!loc)
        internal_error("ses_change_frame_url: history empty");
    frame_entry *fe = find_frame_entry(loc, name);
    if (!fe)
        return nullptr;
    // The URL lives in a block of its own, so the views that show the
    // state keep pointing at it.
    unsigned char *u = str_dup(url);
    if (!u)
        return nullptr;
    mem_free(fe->vstate.url);
    fe->vstate.url = u;
    return fe;
}

static void request_frameset_docs(session *ses, frameset_layout *fs);

void
request_frame(session *ses, const unsigned char *name, const unsigned char *url)
{
    location *loc = cur_loc(ses);
    if (!loc)
        internal_error("request_frame: no location");
    frame_entry *fe = find_frame_entry(loc, name);
    const unsigned char *u;
    if (fe) {
        frame_view *v = fe->vstate.view;
        if (v && v->vstate == &fe->vstate && v->document &&
            v->document->frameset) {
            request_frameset_docs(ses, v->document->frameset);
            return;
        }
        u = fe->vstate.url;
    } else {
        unsigned char *copy = str_dup(url);
        if (!copy)
            return;
        unsigned char *pos = url_cut_fragment(copy);
        location_view vs;
        if (location_view_init(&vs, copy) != 0) {
            mem_free(copy);
            if (pos)
                mem_free(pos);
            return;
        }
        mem_free(copy);
        vs.pending_fragment = pos;
        fe = new_frame_entry(name, &vs);
        location_view_destroy(&vs);
        if (!fe)
            return;
        list_add_first(&loc->frames, &fe->link);
        u = fe->vstate.url;
    }
    if (*u)
        request_extra_file(ses, u, 1);
}

static int frameset_request_depth;

static void
request_frameset_docs(session *ses, frameset_layout *fs)
{
    if (++frameset_request_depth <= MAX_FRAME_DEPTH) {
        frame_cell *cells = frameset_cells(fs);
        for (int i = 0; i < fs->n; i++) {
            if (cells[i].subframe)
                request_frameset_docs(ses, cells[i].subframe);
            else if (cells[i].name)
                request_frame(ses, cells[i].name, cells[i].url);
        }
    }
    frameset_request_depth--;
}

void
request_view_frames(session *ses, frame_view *view)
{
    if (view && view->document && view->document->frameset && cur_loc(ses))
        request_frameset_docs(ses, view->document->frameset);
}

// ---------------------------------------------------------------------------
// The main load.

static void end_load(load_status *stat, void *data);
static void shown_end_load(load_status *stat, void *data);

static void
clear_wtd(session *ses)
{
    if (!ses->wtd)
        internal_error("clear_wtd: no wtd");
    if (ses->pending_fragment)
        mem_free(ses->pending_fragment);
    if (ses->loading_url)
        mem_free(ses->loading_url);
    if (ses->wtd_frame_name)
        mem_free(ses->wtd_frame_name);
    ses->pending_fragment = ses->loading_url = ses->wtd_frame_name = nullptr;
    ses->wtd = WTD_NOTHING;
}

void
ses_abort_main_load(session *ses)
{
    if (!ses->wtd)
        return;
    if (ses->main_load.state >= 0 && ses->main_load.conn)
        change_connection(&ses->main_load, nullptr, PRIORITY_CANCEL);
    clear_wtd(ses);
}

void
ses_abort_loads(session *ses)
{
    if (location *loc = cur_loc(ses)) {
        if (loc->stat.state >= 0 && loc->stat.conn)
            change_connection(&loc->stat, nullptr, PRIORITY_CANCEL);
        for (extra_file *ef : list_range<extra_file>(&ses->extra_files))
            if (ef->requested && ef->stat.state >= 0 && ef->stat.conn)
                change_connection(&ef->stat, nullptr, PRIORITY_CANCEL);
    }
    ses_abort_main_load(ses);
}

// What a main load is started with; kept by the post-data question until
// it is answered.
struct load_request {
    session *ses;
    unsigned char *url;    // Owned.
    unsigned char *target; // Owned or null.
    unsigned char *pos;    // Owned or null: the fragment to scroll to.
    int priority;
    int cache;
    int wtd;
    int redirect; // Started by following a redirect.
};

static void
free_load_request(load_request *rq)
{
    mem_free(rq->url);
    if (rq->target)
        mem_free(rq->target);
    if (rq->pos)
        mem_free(rq->pos);
}

// Starts the request; takes over its strings.
static void
begin_main_load(load_request *rq)
{
    session *ses = rq->ses;
    ses_abort_main_load(ses);
    ses->pending_fragment = rq->pos;
    ses->loading_url = rq->url;
    ses->wtd = rq->wtd;
    ses->wtd_frame_name = rq->target;
    ses->main_load.end_fn = end_load;
    ses->main_load.end_data = ses;
    // The status may end before fetch_url returns; the session then
    // has moved on already.
    if (fetch_url(ses->loading_url, ses->referrer_url, &ses->main_load,
                  rq->priority, rq->cache) != 0 &&
        ses->wtd && ses->main_load.state < 0) {
        clear_wtd(ses);
        status_error_box(ses, ST_OUT_OF_MEMORY);
    }
}

// Whether a load of url with this cache mode would send its form data
// again without a copy of the answer to show instead.
static bool
posts_again(const unsigned char *url, int cache)
{
    if (!std::strchr(as_chars(url), POST_MARK))
        return false;
    cache_entry_rec *e;
    return cache != 0 || cache_lookup(url, &e) != 0 || e->incomplete;
}

static void fetch_again(session *ses, int mode);

// A load that would post form data again waits for the user's answer in
// one of these, which lives on the question's memory list together with
// copies of the request's strings.
struct post_question {
    load_request rq;
    int reload_mode; // -1: a main load; else the reload's cache mode.
};

static unsigned char *
copy_or_null(const unsigned char *s, bool *ok)
{
    if (!s)
        return nullptr;
    unsigned char *c = str_dup(s);
    if (!c)
        *ok = false;
    return c;
}

// The request as it was asked about, with strings of its own; false when
// memory ran out (nothing is then owned).
static bool
take_request(const post_question *q, load_request *rq, bool without_post)
{
    bool ok = true;
    *rq = q->rq;
    rq->url = copy_or_null(q->rq.url, &ok);
    rq->target = copy_or_null(q->rq.target, &ok);
    rq->pos = copy_or_null(q->rq.pos, &ok);
    if (ok && without_post)
        if (char *mark = std::strchr(as_chars(rq->url), POST_MARK))
            *mark = 0;
    if (!ok) {
        for (unsigned char *p : {rq->url, rq->target, rq->pos})
            if (p)
                mem_free(p);
        return false;
    }
    return true;
}

static void
post_answer(post_question *q, bool send_data)
{
    session *ses = q->rq.ses;
    if (q->reload_mode >= 0 && send_data) {
        fetch_again(ses, q->reload_mode);
        return;
    }
    load_request rq;
    if (!take_request(q, &rq, !send_data))
        return;
    if (q->reload_mode >= 0) {
        // The page again, without the form data: a page of its own.
        rq.wtd = WTD_NEW_PAGE;
        rq.cache = 1;
        ses_abort_loads(ses);
    } else {
        ses_abort_main_load(ses);
    }
    begin_main_load(&rq);
}

static void
post_yes(void *data)
{
    post_answer(static_cast<post_question *>(data), true);
}

static void
post_no(void *data)
{
    post_answer(static_cast<post_question *>(data), false);
}

static void
post_cancel(void *data)
{
    auto *q = static_cast<post_question *>(data);
    if (q->reload_mode < 0)
        reload(q->rq.ses, 1);
}

// Asks before form data is sent again; takes over rq's strings either way
// (when the question cannot be asked, nothing is loaded).
static void
ask_post_question(load_request *rq, int reload_mode)
{
    session *ses = rq->ses;
    auto *q = mem_calloc<post_question>();
    const char *post = std::strchr(as_chars(rq->url), POST_MARK);
    int cut = post ? static_cast<int>(post - as_chars(rq->url))
                   : static_cast<int>(std::strlen(as_chars(rq->url)));
    unsigned char *shown = mem_dup(rq->url, cut);
    ptr_list_word *ml =
        q && shown ? ptr_list_make(q, shown, rq->url, nullptr) : nullptr;
    if (!ml) {
        if (q)
            mem_free(q);
        if (shown)
            mem_free(shown);
        free_load_request(rq);
        return;
    }
    if (rq->target)
        ptr_list_add(&ml, rq->target, nullptr);
    if (rq->pos)
        ptr_list_add(&ml, rq->pos, nullptr);
    q->rq = *rq;
    q->reload_mode = reload_mode;
    int question = rq->redirect              ? T_DO_YOU_WANT_TO_FOLLOW
                   : rq->wtd == WTD_NEW_PAGE ? T_DO_YOU_WANT_TO_POST
                                             : T_DO_YOU_WANT_TO_REPOST;
    message_box(ses->term, ml, ui_ref(T_WARNING),
                ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {ui_ref(question), plain_ref(" "), plain_ref(as_chars(shown)),
                 plain_ref("?")},
                q,
                {{ui_ref(T_YES), post_yes, BUTTON_ENTER},
                 {ui_ref(T_NO), post_no, 0},
                 {ui_ref(T_CANCEL), post_cancel, BUTTON_ESC}});
}

// The transfer of a document past max_document_size was stopped.
static void
too_large_box(session *ses)
{
    char limit[16];
    format_size_suffix(limit, max_document_size);
    int len;
    unsigned char *text = str_new(&len);
    if (!text)
        return;
    str_add(&text, &len, "Document larger than ");
    str_add(&text, &len, limit);
    str_add(&text, &len, " (max-document-size): only its beginning is shown");
    ptr_list_word *ml = ptr_list_make(text, nullptr);
    if (!ml) {
        mem_free(text);
        return;
    }
    message_box(ses->term, ml, ui_ref(T_WARNING), ALIGN_CENTER,
                {plain_ref(as_chars(text))}, nullptr,
                {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// The first session of a run that made the configuration directory says
// hello, once.
static void
welcome_box(session *ses)
{
    if (!config_first_use)
        return;
    config_first_use = false;
    message_box(ses->term, nullptr, ui_ref(T_WELCOME),
                ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {ui_ref(T_WELCOME_TO_ZEMTA), plain_ref("\n\n"),
                 ui_ref(T_PRESS_ESC_FOR_MENU)},
                nullptr, {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

static void
ses_start_load(session *ses, unsigned char *url, const unsigned char *target,
               int priority, int cache, int wtd, unsigned char *pos,
               int redirect)
{
    load_request rq = {ses, url, nullptr, pos, priority, cache, wtd, redirect};
    if (target && !(rq.target = str_dup(target))) {
        free_load_request(&rq);
        return;
    }
    if (posts_again(url, cache))
        ask_post_question(&rq, -1);
    else
        begin_main_load(&rq);
}

static void
kill_redisplay_timer(session *ses)
{
    if (ses->redisplay_timer != -1) {
        timer_kill(ses->redisplay_timer);
        ses->redisplay_timer = -1;
    }
}

static void redisplay_fired(void *data);

// What is formatted of a large page before the whole of it: enough for
// the first screen of nearly any page, and quick to format.
inline constexpr int FIRST_SLICE_BYTES = 64 * 1024;

// The top of a large page shows before the whole of it has been
// formatted: its first slice is formatted, drawn and sent to the terminal
// at once. Only for a view at the top of the page, as a place further
// down may lie beyond the slice; the whole page follows at once.
static void
show_top_first(session *ses)
{
    location *loc = cur_loc(ses);
    cache_entry_rec *e;
    if (!loc || loc->vstate.top_line != 0 || loc->vstate.pending_fragment ||
        cache_lookup(loc->vstate.url, &e) != 0 ||
        e->length <= FIRST_SLICE_BYTES)
        return;
    format_screen(ses, FIRST_SLICE_BYTES);
    draw_session(ses);
    term_redraw_screen(ses->term);
}

// Whether the session's view shows some of its document's text.
static bool
shows_text(const session *ses)
{
    const frame_view *v = ses->main_view;
    return v && v->document && (v->document->y > 0 || v->document->frameset);
}

// Formats and draws what has arrived (the top first when the document
// first shows), and comes back later while the document keeps arriving:
// at most every 200 ms, and less often when formatting is slow, so that
// about a twentieth of the time goes to it.
static void
redisplay_step(session *ses, bool first)
{
    kill_redisplay_timer(ses);
    if (first)
        show_top_first(ses);
    int t0 = get_time_ms();
    format_screen(ses);
    draw_session(ses);
    // The first screen goes out now, not after the rest of the document
    // has been read and formatted.
    if (first)
        term_redraw_screen(ses->term);
    int spent = ms_between(get_time_ms(), t0);
    ses->redisplay_timer =
        timer_add(std::max(200, 20 * spent), redisplay_fired, ses);
    request_view_frames(ses, ses->main_view);
    start_extra_files(ses);
}

static void
redisplay_fired(void *data)
{
    auto *ses = static_cast<session *>(data);
    ses->redisplay_timer = -1; // A timer fires once.
    redisplay_step(ses, false);
}

// The status callback of a document that is shown (the current location's
// or an extra file's).
static void
shown_end_load(load_status *stat, void *data)
{
    auto *ses = static_cast<session *>(data);
    // A shown document is held whole: a body that never ends would take
    // all memory. Past the limit the transfer stops and what came stays.
    cache_entry_rec *e = stat->cache_entry;
    bool cut = stat->state >= 0 && e && e->length > max_document_size;
    if (cut)
        change_connection(stat, nullptr, PRIORITY_CANCEL);
    if (stat->state < 0) {
        // Formatting may make room in the cache and so free the entry: the
        // login question takes what it needs from it first.
        location *loc = cur_loc(ses);
        unsigned char *realm = !cut && stat->state == ST_OK
                                   ? unauthorized_realm(ses, stat)
                                   : nullptr;
        kill_redisplay_timer(ses);
        format_screen(ses);
        draw_session(ses);
        request_view_frames(ses, ses->main_view);
        start_extra_files(ses);
        if (cut)
            too_large_box(ses);
        else if (stat->state != ST_OK) {
            // A reload that the proxy stopped for a login asks for it.
            bool asked = stat->state == ST_PROXY_AUTH && loc &&
                         cur_loc(ses) == loc && stat == &loc->stat &&
                         ask_for_proxy_login(ses, loc->vstate.url, false);
            if (!asked)
                status_error_box(ses, stat->state, stat->error_detail);
        } else if (realm && cur_loc(ses) == loc)
            ask_for_credentials(ses, loc->vstate.url, realm);
        else
            tell_cut_sources(ses);
        if (realm)
            mem_free(realm);
    } else if (ses->redisplay_timer == -1) {
        redisplay_step(ses, false);
    } else if (!shows_text(ses)) {
        // Nothing of the page shows yet: its top goes out as soon as it
        // has come, not at the next redisplay.
        format_screen(ses, FIRST_SLICE_BYTES);
        draw_session(ses);
        term_redraw_screen(ses->term);
    }
    draw_status_rows(ses);
}

static void
extra_file_end_load(load_status *stat, void *data)
{
    auto *ef = static_cast<extra_file *>(data);
    if (stat->cache_entry && stat->cache_entry != ef->entry) {
        if (ef->entry)
            ef->entry->refcount--;
        ef->entry = stat->cache_entry;
        ef->entry->refcount++;
    }
    shown_end_load(stat, ef->ses);
}

static void
free_search_text(session *ses)
{
    if (ses->search_text)
        mem_free(ses->search_text);
    ses->search_text = nullptr;
}

// The arrived document becomes the current location. False when memory
// ran out (the history is as it was).
static bool
ses_new_location(session *ses)
{
    free_extra_files(ses);
    location *old = cur_loc(ses);
    if (old) {
        old->vstate.view = nullptr;
        for (frame_entry *fe : list_range<frame_entry>(&old->frames))
            fe->vstate.view = nullptr;
    }
    free_search_text(ses);

    const unsigned char *target = ses->wtd_frame_name;
    if (target && *target) {
        if (!old)
            internal_error("no history");
        auto *loc = mem_calloc<location>();
        if (!loc)
            return false;
        if (!copy_location(loc, old)) {
            mem_free(loc);
            return false;
        }
        loc->stat = ses->main_load;
        frame_entry *fe = find_frame_entry(loc, target);
        unsigned char *u = fe ? str_dup(ses->loading_url) : nullptr;
        if (fe && u) {
            location_view vs;
            if (location_view_init(&vs, u) == 0) {
                location_view_destroy(&fe->vstate);
                fe->vstate = vs;
                fe->vstate.pending_fragment = ses->pending_fragment;
                ses->pending_fragment = nullptr;
                fe->redirect_count = 0;
                list_add_first(&ses->history, &loc->link);
                mem_free(u);
                return true;
            }
        }
        if (u)
            mem_free(u);
        // No such frame: the document becomes a page of its own.
        while (!list_is_empty(&loc->frames))
            destroy_frame_entry(list_entry<frame_entry>(loc->frames.next));
        location_view_destroy(&loc->vstate);
        mem_free(loc);
        mem_free(ses->wtd_frame_name);
        ses->wtd_frame_name = nullptr;
    }

    auto *loc = mem_calloc<location>();
    if (!loc)
        return false;
    list_init(&loc->frames);
    if (location_view_init(&loc->vstate, ses->loading_url) != 0) {
        mem_free(loc);
        return false;
    }
    loc->stat = ses->main_load;
    loc->vstate.pending_fragment = ses->pending_fragment;
    ses->pending_fragment = nullptr;
    list_add_first(&ses->history, &loc->link);
    return true;
}

// Going back: the current location moves to the forward history. When the
// location before it is not what arrived (its page redirects now), the
// arrived page replaces it.
static bool
ses_step_back(session *ses)
{
    free_extra_files(ses);
    free_search_text(ses);
    for (int i = 0; i < std::max(1, ses->wtd_steps); i++)
        if (location *loc = cur_loc(ses)) {
            list_remove(&loc->link);
            list_add_first(&ses->unhistory, &loc->link);
        }
    location *loc = cur_loc(ses);
    if (!loc ||
        !std::strcmp(as_chars(loc->vstate.url), as_chars(ses->loading_url)))
        return loc != nullptr || ses_new_location(ses);
    destroy_location(ses, loc);
    return ses_new_location(ses);
}

// Going forward, with the same replacement as going back.
static bool
ses_step_forward(session *ses)
{
    free_extra_files(ses);
    free_search_text(ses);
    // The locations passed over on the way go to the history in order.
    for (int i = 1; i < ses->wtd_steps && !list_is_empty(&ses->unhistory);
         i++) {
        location *skipped = list_entry<location>(ses->unhistory.next);
        list_remove(&skipped->link);
        list_add_first(&ses->history, &skipped->link);
    }
    if (list_is_empty(&ses->unhistory))
        return ses_new_location(ses);
    location *loc = list_entry<location>(ses->unhistory.next);
    list_remove(&loc->link);
    list_add_first(&ses->history, &loc->link);
    if (!std::strcmp(as_chars(loc->vstate.url), as_chars(ses->loading_url)))
        return true;
    destroy_location(ses, loc);
    return ses_new_location(ses);
}

// Whether the document can be shown: 1 when it can, and the new location
// is made with its plain flag set from the type; 0 when it cannot and the
// user was told; -1 when memory ran out.
static int
ses_check_type(session *ses, cache_entry_rec *e)
{
    unsigned char *ct = content_type_of(e->head, e->url);
    bool plain = false;
    bool shown = true;
    if (ct && strcasecmp(as_chars(ct), "text/html")) {
        if (!strcasecmp(as_chars(ct), "text/plain"))
            plain = true;
        else if (!assoc_for_type(ses->term->environment & ENV_XWIN, ct) &&
                 !strncasecmp(as_chars(ct), "text", 4))
            plain = true;
        else
            shown = false;
    }
    if (!shown) {
        // The type query takes the load over: open, save or display.
        ask_content_action(ses, e, ct);
        mem_free(ct);
        return 0;
    }
    if (ct)
        mem_free(ct);
    if (plain && ses->wtd_frame_name) {
        // A plain document never goes into a frame.
        mem_free(ses->wtd_frame_name);
        ses->wtd_frame_name = nullptr;
    }
    if (!ses_new_location(ses))
        return -1;
    cur_loc(ses)->vstate.plain = plain ? 1 : 0;
    return 1;
}

static bool
is_file_url(const unsigned char *url)
{
    return starts_with_nocase(url, "file:");
}

// Follows the redirect of entry e, if it is to be followed: true, and *st
// is the status still to be looked at (or null).
static bool
follow_redirect(session *ses, load_status **st, cache_entry_rec *e)
{
    if (!e->redirect || ses->wtd == WTD_MAP_MENU)
        return false;
    if (ses->redirects_followed++ >= MAX_REDIRECTS) {
        ses->redirects_followed = 0;
        return false;
    }
    unsigned char *u = url_join(ses->loading_url, e->redirect);
    if (!u)
        return false;
    // A server may not send the reader to the reader's own files, nor
    // have the program talk to another service's port for the page.
    if ((is_file_url(u) && !is_file_url(ses->loading_url)) ||
        url_port_is_restricted(u)) {
        mem_free(u);
        ses->redirects_followed = 0;
        return false;
    }
    const char *post = std::strchr(as_chars(ses->loading_url), POST_MARK);
    if (post && !http_bugs.bug_302_redirect && !e->redirect_as_get)
        str_concat(&u, post);
    unsigned char *pos =
        ses->pending_fragment ? str_dup(ses->pending_fragment) : nullptr;
    unsigned char *target =
        ses->wtd_frame_name ? str_dup(ses->wtd_frame_name) : nullptr;
    unsigned char *referrer = str_dup(e->url);
    int wtd = ses->wtd;
    ses_abort_loads(ses);
    location *loc = cur_loc(ses);
    *st = loc ? &loc->stat : nullptr;
    set_referrer(ses, referrer);
    if (referrer)
        mem_free(referrer);
    // Going back or forward goes on to the target: the page that arrives
    // replaces the stale entry of the history.
    if (wtd == WTD_PREVIOUS || wtd == WTD_NEXT) {
        if (pos)
            mem_free(pos);
        pos = nullptr;
    }
    ses_start_load(ses, u, target, 0, 1, wtd, pos, 1);
    if (target)
        mem_free(target);
    return true;
}

// Takes over the document of the main load. 0: nothing to take yet; 1: it
// is the current location now, and *st its status; 2: the load went on
// elsewhere (a redirect) or the document is not shown.
static int
ses_take_document(session *ses, load_status **st)
{
    if (!ses->loading_url)
        internal_error("no ses->loading_url");
    cache_entry_rec *e = (*st)->cache_entry;
    if (!e)
        return 0;
    // An image map is read only from the whole document.
    if (ses->wtd == WTD_MAP_MENU && (*st)->state >= 0)
        return 0;
    if (follow_redirect(ses, st, e))
        return 2;
    ses->redirects_followed = 0;
    kill_redisplay_timer(ses);
    bool made;
    switch (ses->wtd) {
    case WTD_NEW_PAGE: {
        int shown = ses_check_type(ses, e);
        if (shown == 0) {
            ses_abort_main_load(ses);
            *st = nullptr;
            draw_status_rows(ses);
            return 2;
        }
        made = shown > 0;
        break;
    }
    case WTD_MAP_MENU:
        // The map is offered from the document; the page shown stays.
        offer_image_map(ses, e, ses->pending_fragment);
        clear_wtd(ses);
        *st = nullptr;
        draw_status_rows(ses);
        return 2;
    case WTD_PREVIOUS:
        made = ses_step_back(ses);
        break;
    case WTD_NEXT:
        made = ses_step_forward(ses);
        break;
    default:
        internal_error("ses_take_document: bad wtd %d", ses->wtd);
    }
    location *loc = cur_loc(ses);
    if (!made || !loc) {
        ses_abort_main_load(ses);
        *st = nullptr;
        return 2;
    }
    if ((*st)->state >= 0) {
        *st = &loc->stat;
        loc->stat.end_fn = nullptr;
        change_connection(&ses->main_load, &loc->stat, 0);
    } else {
        loc->stat = ses->main_load;
        *st = &loc->stat;
    }
    clear_wtd(ses);
    return 1;
}

// The status callback of the main load until its document is taken over.
static void
end_load(load_status *stat, void *data)
{
    auto *ses = static_cast<session *>(data);
    if (!ses->wtd)
        internal_error("end_load: !ses->wtd");
    load_status *st = stat;
    int d = ses_take_document(ses, &st);
    if (!st)
        return;
    if (d == 1) {
        st->end_fn = shown_end_load;
        st->end_data = ses;
        redisplay_step(ses, true);
    }
    if (st->state < 0) {
        // The proxy stopped the load before it had a page: the dialog
        // takes what the load again needs before the load is forgotten.
        bool asked = d == 0 && st->state == ST_PROXY_AUTH && ses->wtd &&
                     ask_for_proxy_login(ses, ses->loading_url, true);
        if (d != 2 && ses->wtd)
            clear_wtd(ses);
        if (d == 1)
            shown_end_load(st, ses);
        if (d == 0 && st->state != ST_OK && !asked)
            status_error_box(ses, st->state, st->error_detail);
    }
    draw_status_rows(ses);
}

static void
open_url_with(session *ses, const unsigned char *url,
              const unsigned char *target, int wtd)
{
    if (session_handler_fn h = url_session_handler(url)) {
        h(ses, url);
    } else {
        ses->reload_mode = 1;
        unsigned char *u = url_from_user_input(url, ses->term->cwd);
        if (!u) {
            status_error_box(ses, ST_BAD_URL);
        } else {
            unsigned char *pos = url_cut_fragment(u);
            if (ses->wtd == wtd && ses->loading_url &&
                !std::strcmp(as_chars(ses->loading_url), as_chars(u))) {
                // The same page is on its way: only the place changes.
                if (ses->pending_fragment)
                    mem_free(ses->pending_fragment);
                ses->pending_fragment = pos;
                mem_free(u);
            } else {
                ses_abort_loads(ses);
                set_referrer(ses, focus_document_url(ses));
                ses_start_load(ses, u, target, 0, 1, wtd, pos, 0);
            }
        }
    }
    // Whatever happened, a new start forgets the way forward.
    if (!keep_unhistory)
        destroy_unhistory(ses);
}

void
open_url(session *ses, const unsigned char *url)
{
    open_url_with(ses, url, nullptr, WTD_NEW_PAGE);
}

void
open_url_target(session *ses, const unsigned char *url,
                const unsigned char *target)
{
    open_url_with(ses, url, target, WTD_NEW_PAGE);
}

void
goto_image_map(session *ses, const unsigned char *url, unsigned char *map_base,
               unsigned char *map_target)
{
    if (ses->map_base_url)
        mem_free(ses->map_base_url);
    if (ses->map_default_target)
        mem_free(ses->map_default_target);
    ses->map_base_url = map_base;
    ses->map_default_target = map_target;
    open_url_with(ses, url, nullptr, WTD_MAP_MENU);
}

void
ses_go_back(session *ses)
{
    ses->reload_mode = 1;
    if (ses->wtd) {
        // Back while a page loads stops the load and stays.
        ses_abort_loads(ses);
        draw_status_rows(ses);
        reload(ses, 1);
        return;
    }
    if (list_is_empty(&ses->history) ||
        ses->history.next->next == &ses->history)
        return;
    ses_abort_loads(ses);
    location *prev = list_entry<location>(ses->history.next->next);
    unsigned char *u = str_dup(prev->vstate.url);
    if (!u)
        return;
    set_referrer(ses, focus_document_url(ses));
    ses->wtd_steps = 1;
    ses_start_load(ses, u, nullptr, 0, 0, WTD_PREVIOUS, nullptr, 0);
}

void
ses_go_unback(session *ses)
{
    ses->reload_mode = 1;
    if (list_is_empty(&ses->unhistory))
        return;
    ses_abort_loads(ses);
    location *next = list_entry<location>(ses->unhistory.next);
    unsigned char *u = str_dup(next->vstate.url);
    if (!u)
        return;
    ses->wtd_steps = 1;
    ses_start_load(ses, u, nullptr, 0, 0, WTD_NEXT, nullptr, 1);
}

void
ses_go_history(session *ses, int forward, int steps)
{
    if (steps <= 1) {
        if (forward)
            ses_go_unback(ses);
        else
            ses_go_back(ses);
        return;
    }
    // The current location heads the history, the next one the forward
    // history.
    list_anchor *list = forward ? &ses->unhistory : &ses->history;
    list_anchor *a = list->next;
    for (int i = forward ? 1 : 0; i < steps && a != list; i++)
        a = a->next;
    if (a == list)
        return;
    unsigned char *u = str_dup(list_entry<location>(a)->vstate.url);
    if (!u)
        return;
    ses->reload_mode = 1;
    ses_abort_loads(ses);
    if (!forward)
        set_referrer(ses, focus_document_url(ses));
    ses->wtd_steps = steps;
    ses_start_load(ses, u, nullptr, 0, 0, forward ? WTD_NEXT : WTD_PREVIOUS,
                   nullptr, forward);
}

// Fetches the current location and its frames again with cache mode
// `mode`.
static void
fetch_again(session *ses, int mode)
{
    const unsigned char *fv_url = focus_document_url(ses);
    location *loc = cur_loc(ses);
    if (!loc)
        return;
    unsigned char *ref = pool_referrer(fv_url, false);
    loc->stat.end_fn = shown_end_load;
    loc->stat.end_data = ses;
    // A failure reaches shown_end_load as the load's state.
    (void)fetch_url(loc->vstate.url, ses->referrer_url, &loc->stat, 0, mode);
    for (extra_file *ef : list_range<extra_file>(&ses->extra_files)) {
        if (ef->requested && ef->stat.state >= 0)
            continue;
        ef->requested = 1;
        ef->stat.end_fn = extra_file_end_load;
        ef->stat.end_data = ef;
        (void)fetch_url(ef->url, ref, &ef->stat, 1, mode);
    }
}

void
reload(session *ses, int mode)
{
    ses_abort_loads(ses);
    if (mode == -1)
        mode = ses->reload_mode + 1;
    ses->reload_mode = mode;
    location *loc = cur_loc(ses);
    if (!loc)
        return;
    cache_entry_rec *e;
    bool cached = cache_lookup(loc->vstate.url, &e) == 0 && !e->incomplete;
    // Only a reload that goes past a whole copy in the cache sends the
    // data; one that the copy answers (after Back stopped a load) does not.
    if (std::strchr(as_chars(loc->vstate.url), POST_MARK) &&
        (mode > 1 || !cached)) {
        // Fetching again would send the form data again: ask first.
        load_request rq = {ses,         str_dup(loc->vstate.url),
                           nullptr,     nullptr,
                           0,           mode,
                           WTD_NOTHING, 0};
        if (rq.url)
            ask_post_question(&rq, mode);
        return;
    }
    fetch_again(ses, mode);
}

// ---------------------------------------------------------------------------
// The title and status rows.

frame_view *
ses_focus_view(session *ses)
{
    location *loc = cur_loc(ses);
    if (!loc)
        return nullptr;
    int n = loc->vstate.selected_link;
    for (frame_view *v : list_range<frame_view>(&ses->frame_views)) {
        if (v->document && v->document->frameset)
            continue;
        if (n-- == 0)
            return v;
    }
    frame_view *v = loc->vstate.view;
    if (!v || (v->document && v->document->frameset))
        return nullptr;
    return v;
}

// The status the status row describes, or null.
static load_status *
described_status(session *ses)
{
    load_status *st = nullptr;
    if (ses->wtd)
        st = &ses->main_load;
    else if (location *loc = cur_loc(ses))
        st = &loc->stat;
    if (st && st->state == ST_OK)
        for (extra_file *ef : list_range<extra_file>(&ses->extra_files))
            if (ef->requested && ef->stat.state >= 0)
                return &ef->stat;
    return st;
}

static void
set_window_title(session *ses)
{
    int len;
    unsigned char *t = str_new(&len);
    if (!t)
        return;
    str_add(&t, &len, "Zemta");
    frame_view *v = ses->main_view;
    if (v && v->document && v->document->title && *v->document->title) {
        str_add(&t, &len, " - ");
        str_add(&t, &len, v->document->title);
    }
    term_set_title(ses->term, t);
    mem_free(t);
}

void
draw_status_rows(session *ses)
{
    terminal *term = ses->term;
    const attr_byte plain_attr = make_attr(COLOR_WHITE, COLOR_BLACK);
    term_fill(term, 0, 0, term->width, 1, make_cell(' ', plain_attr));
    term_fill(term, 0, term->height - 1, term->width, 1,
              make_cell(' ', plain_attr));
    if (load_status *st = described_status(ses)) {
        unsigned char *text = nullptr;
        if (st->state == ST_OK)
            text = link_description(ses);
        if (!text)
            text = status_text(st, term);
        if (text) {
            term_print(term, 0, term->height - 1, term->width, text,
                       make_attr(COLOR_BLACK, COLOR_WHITE));
            mem_free(text);
        }
        if (unsigned char *title = view_title_text(ses)) {
            int n = utf8_width(title);
            term_print(term, std::max(term->width - n - 1, 0), 0, n, title,
                       plain_attr);
            mem_free(title);
        }
        set_window_title(ses);
    }
    term_redraw_from(ses->win);
}

static unsigned char *
copy_cut(const unsigned char *text, unsigned char *buf, int size)
{
    if (size <= 0)
        return nullptr;
    int i = 0;
    for (; i < size - 1 && text[i] && text[i] != POST_MARK; i++)
        buf[i] = text[i];
    buf[i] = 0;
    return buf;
}

unsigned char *
copy_current_url(session *ses, unsigned char *buf, int size)
{
    location *loc = cur_loc(ses);
    return loc ? copy_cut(loc->vstate.url, buf, size) : nullptr;
}

unsigned char *
copy_current_title(session *ses, unsigned char *buf, int size)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !v->document->title)
        return nullptr;
    return copy_cut(v->document->title, buf, size);
}

unsigned char *
selected_link_url(session *ses)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !v->vstate)
        return nullptr;
    int l = v->vstate->selected_link;
    if (l < 0 || l >= v->document->link_count)
        return nullptr;
    const doc_link &link = v->document->links[l];
    const unsigned char *u = link.url ? link.url : link.image_url;
    if (link.type != LINK_HYPERTEXT || !u)
        return nullptr;
    const char *post = std::strchr(as_chars(u), POST_MARK);
    return mem_dup(u, post ? static_cast<int>(post - as_chars(u))
                           : static_cast<int>(std::strlen(as_chars(u))));
}

// ---------------------------------------------------------------------------
// Sessions.

static session *
ses_create(terminal *term, window *win)
{
    auto *ses = mem_calloc<session>();
    if (!ses)
        return nullptr;
    list_init(&ses->history);
    list_init(&ses->unhistory);
    list_init(&ses->frame_views);
    list_init(&ses->extra_files);
    ses->term = term;
    ses->win = win;
    ses->id = session_counter++;
    ses->redisplay_timer = -1;
    ses->main_load.state = ST_OK;
    ses->reload_mode = 1;
    ses->doc_prefs = {
        .assume_codepage = html_assume_codepage,
        .hard_assume = html_hard_assume,
        .use_document_colours = html_use_document_colours,
        .avoid_dark_on_black = html_avoid_dark_on_black,
        .tables = html_tables,
        .frames = html_frames,
        .images = html_images,
        .margin = html_margin,
        .numbered_links = html_numbered_links,
        .table_order = html_table_order,
    };
    list_add_first(&sessions, &ses->link);
    return ses;
}

static void
free_view(frame_view *v)
{
    release_formatted_doc(v);
    drop_saved_cells(v);
    if (v->vstate && v->vstate->view == v)
        v->vstate->view = nullptr;
    if (v->name)
        mem_free(v->name);
    mem_free(v);
}

static void
ses_destroy(session *ses)
{
    ses_abort_program_downloads(ses);
    ses_release_query(ses);
    ses_abort_loads(ses);
    free_extra_files(ses);
    if (ses->main_view)
        free_view(ses->main_view);
    ses->main_view = nullptr;
    while (!list_is_empty(&ses->frame_views)) {
        auto *v = list_entry<frame_view>(ses->frame_views.next);
        list_remove(&v->link);
        free_view(v);
    }
    while (!list_is_empty(&ses->history))
        destroy_location(ses, list_entry<location>(ses->history.next));
    destroy_unhistory(ses);
    if (ses->wtd)
        clear_wtd(ses);
    kill_redisplay_timer(ses);
    release_referrer(ses->referrer_url);
    ses->referrer_url = nullptr;
    free_search_text(ses);
    for (unsigned char **s :
         {&ses->last_search_text, &ses->map_base_url, &ses->map_default_target})
        if (*s) {
            mem_free(*s);
            *s = nullptr;
        }
    list_remove(&ses->link);
}

static void
destroy_terminal_later(void *term)
{
    term_destroy(static_cast<terminal *>(term));
}

unsigned char *
make_session_start_info(int base, const unsigned char *url, int *len)
{
    std::size_t n = std::strlen(as_chars(url));
    if (n > static_cast<std::size_t>(INIT_DATA_MAX - 8))
        return nullptr;
    auto *block = static_cast<unsigned char *>(mem_alloc(n + 8));
    if (!block)
        return nullptr;
    std::int32_t head[2] = {base, static_cast<std::int32_t>(n)};
    std::memcpy(block, head, sizeof head);
    std::memcpy(block + 8, url, n);
    *len = static_cast<int>(n + 8);
    return block;
}

// Opens what the terminal's first data asks for: its 4-byte length, then
// the base session, the URL length and the URL. False when it is refused.
static bool
read_start_info(session *ses, const unsigned char *data)
{
    if (!data)
        return false;
    std::int32_t len;
    std::memcpy(&len, data, sizeof len);
    if (len < 8)
        return false;
    std::int32_t base, n;
    std::memcpy(&base, data + 4, sizeof base);
    std::memcpy(&n, data + 8, sizeof n);
    // The length comes from another process: it must fit the data.
    if (n < 0 || n > len - 8)
        return false;
    for (session *s : list_range<session>(&sessions))
        if (s != ses && s->id == base)
            if (location *loc = cur_loc(s)) {
                open_url(ses, loc->vstate.url);
                break;
            }
    if (n == 0) {
        const char *home = std::getenv("WWW_HOME");
        if (home && *home)
            open_url(ses, as_bytes(home));
        return true;
    }
    unsigned char *url = mem_dup(data + 12, n);
    if (!url)
        return true;
    open_url(ses, url);
    mem_free(url);
    return true;
}

// Formats the session for the terminal's size and shows it.
static void
show_session(session *ses)
{
    format_screen(ses);
    draw_session(ses);
    tell_cut_sources(ses);
    request_view_frames(ses, ses->main_view);
    start_extra_files(ses);
    draw_status_rows(ses);
}

void
session_window_handler(window *win, event *ev, int)
{
    auto *ses = static_cast<session *>(win->data);
    switch (ev->kind) {
    case EVENT_INIT:
        ses = ses_create(win->term, win);
        win->data = ses;
        // The terminal is still dispatching this event: it goes later.
        if (!ses || !read_start_info(ses, event_init_data(ev))) {
            defer_call(destroy_terminal_later, win->term);
            return;
        }
        welcome_box(ses);
        show_session(ses);
        return;
    case EVENT_RESIZE:
        if (ses)
            show_session(ses);
        return;
    case EVENT_REDRAW:
        if (ses) {
            draw_session(ses);
            draw_status_rows(ses);
        }
        return;
    case EVENT_ABORT:
        if (ses)
            ses_destroy(ses);
        return;
    case EVENT_KEY:
    case EVENT_MOUSE:
        if (ses)
            ses_input_event(ses, ev);
        return;
    default:
        report_error("ERROR: unknown event");
    }
}

static void
exit_yes(void *data)
{
    defer_call(destroy_terminal_later, static_cast<session *>(data)->term);
}

static void
exit_no(void *data)
{
    static_cast<session *>(data)->exit_box_open = 0;
}

void
confirm_exit(session *ses, int really)
{
    // Downloads end with the last terminal: only then is there more to
    // lose than this window.
    bool last = terminals.next->next == &terminals;
    bool losing = last && sessions_have_plain_downloads();
    if (ses->exit_box_open || (really && !losing)) {
        defer_call(destroy_terminal_later, ses->term);
        return;
    }
    ses->exit_box_open = 1;
    message_box(
        ses->term, nullptr, ui_ref(T_EXIT_ZEMTA), ALIGN_CENTER,
        {ui_ref(losing ? T_REALLY_EXIT_DOWNLOADS : T_DO_YOU_REALLY_WANT_TO)},
        ses,
        {{ui_ref(T_YES), exit_yes, BUTTON_ENTER},
         {ui_ref(T_NO), exit_no, BUTTON_ESC}});
}

int
ses_display_plain(session *ses, load_status *st, const unsigned char *url,
                  unsigned char *fragment)
{
    auto *loc = mem_calloc<location>();
    if (!loc || location_view_init(&loc->vstate, url) != 0) {
        if (loc)
            mem_free(loc);
        if (fragment)
            mem_free(fragment);
        return -1;
    }
    free_extra_files(ses);
    if (location *old = cur_loc(ses)) {
        old->vstate.view = nullptr;
        for (frame_entry *fe : list_range<frame_entry>(&old->frames))
            fe->vstate.view = nullptr;
    }
    free_search_text(ses);
    list_init(&loc->frames);
    loc->vstate.plain = 1;
    loc->vstate.pending_fragment = fragment;
    list_add_first(&ses->history, &loc->link);
    loc->stat.end_fn = shown_end_load;
    loc->stat.end_data = ses;
    if (st->state < 0) {
        loc->stat.cache_entry = st->cache_entry;
        loc->stat.state = st->state;
        loc->stat.last_error = st->last_error;
        show_top_first(ses);
        shown_end_load(&loc->stat, ses);
    } else {
        change_connection(st, &loc->stat, 0);
        redisplay_step(ses, true);
    }
    return 0;
}
