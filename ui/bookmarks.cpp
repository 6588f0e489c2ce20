#include "ui/bookmarks.h"

#include "config/default.h"
#include "terminal/terminal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

static constexpr const char BOOKMARKS_FILE[] = "bookmarks";
// Bytes of an edit field with its NUL.
static constexpr int FIELD_SIZE = 1024;
// Rows of the manager's list box.
static constexpr int MANAGER_BOX_ROWS = 12;
// The content width of the dialogs, unless the texts need more.
static constexpr int DIALOG_WIDTH = 50;

namespace {

struct bookmark {
    list_anchor link; // On bookmark_list, newest first.
    int id;
    unsigned char *title; // Owned; no control bytes.
    unsigned char *url;   // Owned; control bytes percent-encoded.
};

// An open bookmark manager: its dialog and the entries its box shows.
struct manager_state {
    list_anchor link; // On open_managers while the dialog is shown.
    bool linked;
    bool fresh; // Not laid out yet: the selection starts on the first entry.
    void *ses;
    dialog_data *dd;
    list_anchor entries; // Of box_entry, oldest bookmark first.
};

// What an add or edit dialog works on. The fields start with the texts
// cut to their buffers; the whole texts are kept beside them, so that a
// long URL the user did not touch is not cut by pressing OK.
struct edit_state {
    int id;               // The bookmark edited, or -1 to add one.
    unsigned char *title; // The whole initial texts, or nullptr.
    unsigned char *url;
    unsigned char title_buf[FIELD_SIZE];
    unsigned char url_buf[FIELD_SIZE];
};

// The Yes of the delete question.
struct delete_state {
    int id;
    terminal *term; // Where the question is asked.
};

static_assert(std::is_trivially_copyable_v<bookmark> &&
              std::is_trivially_copyable_v<manager_state> &&
              std::is_trivially_copyable_v<edit_state>);

} // namespace

static list_anchor bookmark_list = {&bookmark_list, &bookmark_list};
static list_anchor open_managers = {&open_managers, &open_managers};
static int bookmark_next_id;
static const bookmark_session_ops *session_ops;
// A change could not be written: try again at exit.
static bool write_pending;
// Why the file found at start-up could not be read in full (0: it was).
// Writing would then replace bookmarks that were never seen.
static int load_errno;

void
bookmarks_set_session_ops(const bookmark_session_ops *ops)
{
    session_ops = ops;
}

// The list.

static bool
is_control(unsigned char c)
{
    return c < 32 || c == 127;
}

static bool
title_allowed(const unsigned char *title)
{
    for (const unsigned char *p = title; *p; p++)
        if (is_control(*p))
            return false;
    return true;
}

// The first n bytes of url with every control byte (NUL too) written as
// %XX: a new string, or nullptr when memory ran out.
static unsigned char *
encode_url(const unsigned char *url, int n)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    for (int i = 0; i < n; i++) {
        unsigned char c = url[i];
        if (!is_control(c)) {
            text_add_bytes(&t, &c, 1);
            continue;
        }
        const char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
        text_add_bytes(&t, esc, 3);
    }
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return nullptr;
    }
    return t.s;
}

static bookmark *
find_bookmark(int id)
{
    for (bookmark *b : list_range<bookmark>(&bookmark_list))
        if (b->id == id)
            return b;
    return nullptr;
}

static void
free_bookmark(bookmark *b)
{
    list_remove(&b->link);
    mem_free(b->title);
    mem_free(b->url);
    mem_free(b);
}

// A new bookmark at the head from a title already checked and the first
// ulen bytes of a URL; its id, or -1 when memory ran out.
static int
add_checked(const unsigned char *title, const unsigned char *url, int ulen)
{
    auto *b = mem_calloc<bookmark>();
    if (!b)
        return -1;
    b->title = str_dup(title);
    b->url = encode_url(url, ulen);
    if (!b->title || !b->url) {
        if (b->title)
            mem_free(b->title);
        if (b->url)
            mem_free(b->url);
        mem_free(b);
        return -1;
    }
    b->id = bookmark_next_id++;
    list_add_first(&bookmark_list, &b->link);
    return b->id;
}

int
bookmark_add(const unsigned char *title, const unsigned char *url)
{
    if (!title_allowed(title))
        return -1;
    return add_checked(title, url,
                       static_cast<int>(std::strlen(as_chars(url))));
}

int
bookmark_update(int id, const unsigned char *title, const unsigned char *url)
{
    bookmark *b = find_bookmark(id);
    if (!b || (title && !title_allowed(title)))
        return -1;
    // Both new parts are made before either replaces the old one, so that
    // running out of memory changes nothing.
    unsigned char *t = title ? str_dup(title) : nullptr;
    unsigned char *u =
        url ? encode_url(url, static_cast<int>(std::strlen(as_chars(url))))
            : nullptr;
    if ((title && !t) || (url && !u)) {
        if (t)
            mem_free(t);
        if (u)
            mem_free(u);
        return -1;
    }
    if (t) {
        mem_free(b->title);
        b->title = t;
    }
    if (u) {
        mem_free(b->url);
        b->url = u;
    }
    return 0;
}

int
bookmark_delete(int id)
{
    bookmark *b = find_bookmark(id);
    if (!b)
        return -1;
    free_bookmark(b);
    return 0;
}

const unsigned char *
bookmark_title(int id)
{
    bookmark *b = find_bookmark(id);
    return b ? b->title : nullptr;
}

const unsigned char *
bookmark_url(int id)
{
    bookmark *b = find_bookmark(id);
    return b ? b->url : nullptr;
}

void
bookmark_goto(int id, void *ses)
{
    bookmark *b = find_bookmark(id);
    if (!b || !session_ops || !session_ops->go_to_url)
        return;
    // Going to the page may run other code that changes the list.
    unsigned char *url = str_dup(b->url);
    if (!url)
        return;
    session_ops->go_to_url(ses, url);
    mem_free(url);
}

// The file.

// One line of the file without its line feed: the title up to the first
// bar, the URL after it. A line without a bar is no bookmark.
static void
load_line(unsigned char *line, int len)
{
    if (len > 0 && line[len - 1] == '\r')
        len--;
    auto *bar = static_cast<unsigned char *>(std::memchr(line, '|', len));
    if (!bar)
        return;
    // A title with control bytes comes only from an edited file: it gets
    // the stars writing it would have given it.
    for (unsigned char *p = line; p < bar; p++)
        if (is_control(*p))
            *p = '*';
    *bar = 0;
    unsigned char *url = bar + 1;
    if (add_checked(line, url, static_cast<int>(line + len - url)) < 0)
        load_errno = ENOMEM;
}

void
bookmarks_load()
{
    load_errno = 0;
    write_pending = false;
    unsigned char *path = config_file_path(BOOKMARKS_FILE);
    if (!path) {
        if (config_home)
            load_errno = ENOMEM;
        return;
    }
    FILE *f = std::fopen(as_chars(path), "rbe");
    mem_free(path);
    if (!f) {
        if (errno != ENOENT)
            load_errno = errno;
        return;
    }
    int len;
    unsigned char *line = str_new(&len);
    if (!line)
        load_errno = ENOMEM;
    for (int ch; line && !load_errno && (ch = std::fgetc(f)) != EOF;) {
        if (ch != '\n') {
            if (!str_add_char(&line, &len, static_cast<unsigned char>(ch)))
                load_errno = ENOMEM;
            continue;
        }
        load_line(line, len);
        len = 0;
        line[0] = 0;
    }
    if (std::ferror(f) && !load_errno)
        load_errno = EIO;
    if (line) {
        // A last line without its line feed still counts.
        if (len > 0 && !load_errno)
            load_line(line, len);
        mem_free(line);
    }
    std::fclose(f);
}

// The file's text, oldest first so that loading, which adds to the head,
// keeps the order; nullptr when memory ran out.
static unsigned char *
file_text(int *len)
{
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    for (list_anchor *a = bookmark_list.prev; a != &bookmark_list;
         a = a->prev) {
        bookmark *b = list_entry<bookmark>(a);
        for (const unsigned char *p = b->title; *p; p++) {
            unsigned char c = is_control(*p) || *p == '|' ? '*' : *p;
            text_add_bytes(&t, &c, 1);
        }
        text_add(&t, "|");
        unsigned char *url =
            encode_url(b->url, static_cast<int>(std::strlen(as_chars(b->url))));
        if (!url)
            t.failed = true;
        else {
            text_add(&t, url);
            mem_free(url);
        }
        text_add(&t, "\n");
    }
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return nullptr;
    }
    *len = t.len;
    return t.s;
}

int
bookmarks_write()
{
    if (load_errno) {
        errno = load_errno;
        return -1;
    }
    if (!config_home) {
        errno = ENOENT;
        return -1;
    }
    int len = 0;
    unsigned char *text = file_text(&len);
    unsigned char *path = config_file_path(BOOKMARKS_FILE);
    int r = -1;
    errno = ENOMEM;
    if (text && path)
        r = write_file_atomically(as_chars(path), text, len, 0600);
    int saved = errno;
    if (text)
        mem_free(text);
    if (path)
        mem_free(path);
    errno = saved;
    return r;
}

void
bookmarks_save()
{
    if (write_pending && bookmarks_write() != 0)
        report_error("The bookmarks could not be written to %s%s: %s",
                     config_home ? as_chars(config_home) : "", BOOKMARKS_FILE,
                     std::strerror(errno));
    write_pending = false;
    while (!list_is_empty(&bookmark_list))
        free_bookmark(list_entry<bookmark>(bookmark_list.next));
}

// Changes made in the dialogs.

static void
free_entries(list_anchor *entries)
{
    while (!list_is_empty(entries)) {
        auto *e = list_entry<box_entry>(entries->next);
        list_remove(&e->link);
        mem_free(e->text);
        mem_free(e);
    }
}

static dialog_item_data *
manager_box(manager_state *m)
{
    return &m->dd->items[5];
}

// The box entries again from the list, oldest first, with the selection
// kept on an entry when there is one; out of memory leaves the box
// shorter.
static void
rebuild_manager(manager_state *m)
{
    free_entries(&m->entries);
    int count = 0;
    for (list_anchor *a = bookmark_list.prev; a != &bookmark_list;
         a = a->prev) {
        bookmark *b = list_entry<bookmark>(a);
        auto *e = mem_calloc<box_entry>();
        if (!e)
            break;
        e->text = str_dup(b->title);
        if (!e->text) {
            mem_free(e);
            break;
        }
        e->data = reinterpret_cast<void *>(static_cast<std::intptr_t>(b->id));
        list_add_last(&m->entries, &e->link);
        count++;
    }
    auto *box = reinterpret_cast<box_state *>(manager_box(m)->cdata);
    box->list_len = count;
    if (box->sel >= count)
        box->sel = count - 1;
    if (box->sel < 0 && count > 0)
        box->sel = 0;
    int rows = manager_box(m)->item->gid;
    if (box->box_top > box->sel)
        box->box_top = box->sel;
    if (box->sel >= box->box_top + rows)
        box->box_top = box->sel - rows + 1;
    if (box->box_top < 0)
        box->box_top = 0;
}

static void
save_error_box(terminal *term, int err)
{
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    text_add(&t, " ");
    if (config_home)
        text_add(&t, config_home);
    text_add(&t, BOOKMARKS_FILE);
    text_add(&t, ": ");
    text_add(&t, std::strerror(err));
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return;
    }
    ptr_list_word *ml = ptr_list_make(t.s, nullptr);
    if (!ml) {
        mem_free(t.s);
        return;
    }
    message_box(term, ml, ui_ref(T_SAVE_ERROR), ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {ui_ref(T_ERROR_WRITING_TO_FILE), plain_ref(as_chars(t.s))},
                nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// After every change: every open manager shows the new list and the file
// is written, or the user on term is told why it could not be.
static void
bookmarks_changed(terminal *term)
{
    for (manager_state *m : list_range<manager_state>(&open_managers)) {
        rebuild_manager(m);
        draw_dialog(m->dd);
    }
    if (bookmarks_write() == 0) {
        write_pending = false;
        return;
    }
    int err = errno;
    write_pending = true;
    save_error_box(term, err);
}

// The edit dialog.

static void
edit_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    const char *name = ui_text(t, ui_ref(T_NAME_277));
    const char *url = ui_text(t, ui_ref(T_URL));
    dialog_item_data *buttons = dlg->items + 2;
    int widest = DIALOG_WIDTH;
    int narrowest = buttons_width_min(t, buttons, 2);
    for (const char *label : {name, url}) {
        if (text_width_max(label) > widest)
            widest = text_width_max(label);
        if (text_width_min(label) > narrowest)
            narrowest = text_width_min(label);
    }
    if (buttons_width_max(t, buttons, 2) > widest)
        widest = buttons_width_max(t, buttons, 2);
    int w = dialog_content_width(t, widest, narrowest);
    for (int pass = 0; pass < 2; pass++) {
        terminal *draw = pass ? t : nullptr;
        int x = pass ? dlg->x + 6 : 0;
        int y = pass ? dlg->y + 2 : 0;
        int rw = w;
        layout_text(draw, name, x, &y, w, &rw, COLOR_DIALOG, ALIGN_LEFT);
        layout_field(draw, &dlg->items[0], x, &y, w);
        layout_text(draw, url, x, &y, w, &rw, COLOR_DIALOG, ALIGN_LEFT);
        layout_field(draw, &dlg->items[1], x, &y, w);
        y++;
        layout_buttons(draw, dlg, buttons, 2, x, &y, w, &rw, ALIGN_CENTER);
        if (!pass) {
            place_dialog(dlg, rw, y);
        }
    }
}

// The text of a field, or the whole initial text when the field still
// shows the cut form of it.
static const unsigned char *
field_value(const dialog_item_data *di, const unsigned char *initial,
            const unsigned char *whole)
{
    if (whole && !std::strcmp(as_chars(di->cdata), as_chars(initial)))
        return whole;
    return di->cdata;
}

static int
edit_ok(dialog_data *dlg, dialog_item_data *)
{
    if (dialog_validate(dlg))
        return 1;
    auto *st = static_cast<edit_state *>(dlg->dlg->udata);
    const unsigned char *title =
        field_value(&dlg->items[0], st->title_buf, st->title);
    const unsigned char *url =
        field_value(&dlg->items[1], st->url_buf, st->url);
    terminal *term = dlg->win->term;
    int r;
    if (st->id < 0) {
        r = bookmark_add(title, url) < 0 ? -1 : 0;
    } else {
        // Only what changed: the other part may have been edited elsewhere.
        bool same_title = !std::strcmp(as_chars(dlg->items[0].cdata),
                                       as_chars(st->title_buf));
        bool same_url =
            !std::strcmp(as_chars(dlg->items[1].cdata), as_chars(st->url_buf));
        r = bookmark_update(st->id, same_title ? nullptr : title,
                            same_url ? nullptr : url);
        // A bookmark deleted meanwhile is left deleted.
        if (r < 0 && !find_bookmark(st->id))
            r = 1;
    }
    window_delete(dlg->win);
    if (r == 0)
        bookmarks_changed(term);
    return 0;
}

// A copy of text without control bytes, which a title may not hold (a
// document's title can), or nullptr.
static unsigned char *
title_copy(const unsigned char *text)
{
    unsigned char *t = str_dup(text);
    if (t)
        for (unsigned char *p = t; *p; p++)
            if (is_control(*p))
                *p = ' ';
    return t;
}

// Opens the dialog for the bookmark id (or a new one, id -1) with the
// fields starting as title and url (either may be nullptr).
static void
edit_dialog(terminal *term, text_ref title_text, int id,
            const unsigned char *title, const unsigned char *url)
{
    dialog_block blk;
    if (!dialog_block_new(&blk, 5, sizeof(edit_state)))
        return;
    ptr_list_word *ml = blk.ml;
    dialog *d = blk.d;
    dialog_item *items = blk.items;
    void *state = blk.state;
    auto *st = static_cast<edit_state *>(state);
    st->id = id;
    const unsigned char *initial[2] = {title, url};
    unsigned char *buf[2] = {st->title_buf, st->url_buf};
    unsigned char **whole[2] = {&st->title, &st->url};
    for (int i = 0; i < 2; i++) {
        if (!initial[i])
            continue;
        unsigned char *copy = i ? str_dup(initial[i]) : title_copy(initial[i]);
        std::intptr_t before = ml[0].count;
        if (copy)
            ptr_list_add(&ml, copy, nullptr);
        if (!copy || ml[0].count == before) {
            if (copy)
                mem_free(copy);
            ptr_list_free(ml);
            return;
        }
        *whole[i] = copy;
        int n = text_cut(copy, FIELD_SIZE - 1);
        std::memcpy(buf[i], copy, static_cast<std::size_t>(n));
        buf[i][n] = 0;
    }
    for (int i = 0; i < 2; i++) {
        items[i].type = ITEM_FIELD;
        items[i].fn = validate_nonempty;
        items[i].dlen = FIELD_SIZE;
        items[i].data = buf[i];
    }
    items[2].type = ITEM_BUTTON;
    items[2].gid = BUTTON_ENTER;
    items[2].fn = edit_ok;
    items[2].text = ui_ref(T_OK);
    items[3].type = ITEM_BUTTON;
    items[3].gid = BUTTON_ESC;
    items[3].fn = dialog_cancel;
    items[3].text = ui_ref(T_CANCEL);
    d->title = title_text;
    d->layout = edit_layout;
    d->udata = st;
    d->items = items;
    dialog_open(term, d, ml);
}

void
bookmark_add_dialog(terminal *term, void *ses)
{
    unsigned char *title = nullptr;
    unsigned char *url = nullptr;
    if (session_ops && session_ops->current_title)
        title = session_ops->current_title(ses);
    if (session_ops && session_ops->current_url)
        url = session_ops->current_url(ses);
    edit_dialog(term, ui_ref(T_ADD_BOOKMARK), -1, title, url);
    if (title)
        mem_free(title);
    if (url)
        mem_free(url);
}

// The manager.

static manager_state *
manager_of(dialog_data *dlg)
{
    return static_cast<manager_state *>(dlg->dlg->udata);
}

// The id of the selected entry, or -1 when nothing is selected.
static int
selected_id(dialog_data *dlg)
{
    manager_state *m = manager_of(dlg);
    auto *box = reinterpret_cast<box_state *>(manager_box(m)->cdata);
    int i = 0;
    for (box_entry *e : list_range<box_entry>(&m->entries))
        if (i++ == box->sel)
            return static_cast<int>(reinterpret_cast<std::intptr_t>(e->data));
    return -1;
}

static int
manager_goto(dialog_data *dlg, dialog_item_data *)
{
    int id = selected_id(dlg);
    if (!find_bookmark(id))
        return 0;
    void *ses = manager_of(dlg)->ses;
    window_delete(dlg->win);
    bookmark_goto(id, ses);
    return 0;
}

static int
manager_edit(dialog_data *dlg, dialog_item_data *)
{
    bookmark *b = find_bookmark(selected_id(dlg));
    if (b)
        edit_dialog(dlg->win->term, ui_ref(T_EDIT_BOOKMARK), b->id, b->title,
                    b->url);
    return 0;
}

static void
delete_confirmed(void *data)
{
    auto *st = static_cast<delete_state *>(data);
    if (bookmark_delete(st->id) == 0)
        bookmarks_changed(st->term);
}

static int
manager_delete(dialog_data *dlg, dialog_item_data *)
{
    bookmark *b = find_bookmark(selected_id(dlg));
    if (!b)
        return 0;
    auto *st = mem_calloc<delete_state>();
    unsigned char *title = str_dup(b->title);
    unsigned char *url = str_dup(b->url);
    ptr_list_word *ml = nullptr;
    if (st && title && url)
        ml = ptr_list_make(st, title, url, nullptr);
    if (!ml) {
        for (void *p : {static_cast<void *>(st), static_cast<void *>(title),
                        static_cast<void *>(url)})
            if (p)
                mem_free(p);
        return 0;
    }
    st->id = b->id;
    st->term = dlg->win->term;
    message_box(dlg->win->term, ml, ui_ref(T_DELETE_BOOKMARK),
                ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {ui_ref(T_DELETE_BOOKMARK), plain_ref(" \""),
                 plain_ref(as_chars(title)), plain_ref("\" ("),
                 ui_ref(T_URL_276), plain_ref(": \""), plain_ref(as_chars(url)),
                 plain_ref("\")?")},
                st,
                {{ui_ref(T_YES), delete_confirmed, BUTTON_ENTER},
                 {ui_ref(T_NO), nullptr, BUTTON_ESC}});
    return 0;
}

static int
manager_add(dialog_data *dlg, dialog_item_data *)
{
    bookmark_add_dialog(dlg->win->term, manager_of(dlg)->ses);
    return 0;
}

static void
manager_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    manager_state *m = manager_of(dlg);
    const char *label = ui_text(t, ui_ref(T_BOOKMARKS));
    dialog_item_data *buttons = dlg->items;
    int widest = DIALOG_WIDTH;
    if (text_width_max(label) > widest)
        widest = text_width_max(label);
    if (buttons_width_max(t, buttons, 5) > widest)
        widest = buttons_width_max(t, buttons, 5);
    int narrowest = text_width_min(label);
    if (buttons_width_min(t, buttons, 5) > narrowest)
        narrowest = buttons_width_min(t, buttons, 5);
    int w = dialog_content_width(t, widest, narrowest);
    if (m->fresh) {
        m->fresh = false;
        auto *box = reinterpret_cast<box_state *>(manager_box(m)->cdata);
        if (!list_is_empty(&m->entries))
            box->sel = 0;
    }
    for (int pass = 0; pass < 2; pass++) {
        terminal *draw = pass ? t : nullptr;
        int x = pass ? dlg->x + 6 : 0;
        int y = pass ? dlg->y + 2 : 0;
        int rw = w;
        layout_text(draw, label, x, &y, w, &rw, COLOR_DIALOG, ALIGN_LEFT);
        layout_box(draw, manager_box(m), x, &y, w);
        y++;
        layout_buttons(draw, dlg, buttons, 5, x, &y, w, &rw, ALIGN_CENTER);
        if (!pass) {
            place_dialog(dlg, rw, y);
        }
    }
}

// Runs before the standard dialog handling: the buttons go round with
// the arrows and Tab, and the arrows and page keys move the selection.
static int
manager_event(dialog_data *dlg, event *ev)
{
    manager_state *m = manager_of(dlg);
    switch (ev->kind) {
    case EVENT_INIT:
        m->dd = dlg;
        list_add_last(&open_managers, &m->link);
        m->linked = true;
        rebuild_manager(m);
        return EVENT_NOT_PROCESSED;
    case EVENT_ABORT:
        if (m->linked)
            list_remove(&m->link);
        m->linked = false;
        free_entries(&m->entries);
        return EVENT_NOT_PROCESSED;
    case EVENT_REDRAW:
    case EVENT_RESIZE:
    case EVENT_MOUSE:
        return EVENT_NOT_PROCESSED;
    case EVENT_KEY:
        break;
    default:
        internal_error("Unknown event received: %d", ev->kind);
    }
    int step = 0;
    int move = 0;
    int half = manager_box(m)->item->gid / 2;
    switch (ev->x) {
    case KEY_RIGHT:
        step = 1;
        break;
    case KEY_LEFT:
        step = -1;
        break;
    case KEY_TAB:
        step = ev->y ? -1 : 1;
        break;
    case KEY_UP:
        move = -1;
        break;
    case KEY_DOWN:
        move = 1;
        break;
    case KEY_PAGE_UP:
        move = -half;
        break;
    case KEY_PAGE_DOWN:
        move = half;
        break;
    default:
        return EVENT_NOT_PROCESSED;
    }
    if (step) {
        int n = 5;
        dlg->selected = ((dlg->selected % n) + n + step) % n;
    } else {
        box_sel_move(manager_box(m), move);
    }
    draw_dialog(dlg);
    return EVENT_PROCESSED;
}

void
bookmark_manager(terminal *term, void *ses)
{
    dialog_block blk;
    if (!dialog_block_new(&blk, 7, sizeof(manager_state)))
        return;
    ptr_list_word *ml = blk.ml;
    dialog *d = blk.d;
    dialog_item *items = blk.items;
    void *state = blk.state;
    auto *m = static_cast<manager_state *>(state);
    m->ses = ses;
    m->fresh = true;
    list_init(&m->entries);
    struct {
        int text;
        dialog_item_fn fn;
        int flags;
    } const buttons[] = {
        {T_GOTO, manager_goto, BUTTON_ENTER},
        {T_EDIT, manager_edit, BUTTON_ENTER},
        {T_DELETE, manager_delete, BUTTON_ENTER},
        {T_ADD, manager_add, BUTTON_ENTER},
        {T_CLOSE, dialog_cancel, BUTTON_ESC},
    };
    int i = 0;
    for (const auto &b : buttons) {
        items[i].type = ITEM_BUTTON;
        items[i].gid = b.flags;
        items[i].fn = b.fn;
        items[i].text = ui_ref(b.text);
        i++;
    }
    items[5].type = ITEM_BOX;
    items[5].gid = MANAGER_BOX_ROWS;
    items[5].udata = &m->entries;
    d->title = ui_ref(T_BOOKMARK_MANAGER);
    d->layout = manager_layout;
    d->handle_event = manager_event;
    d->udata = m;
    d->items = items;
    dialog_open(term, d, ml);
}

void
menu_bookmark_manager(terminal *term, void *, void *ses)
{
    bookmark_manager(term, ses);
}

void
menu_add_bookmark(terminal *term, void *, void *ses)
{
    bookmark_add_dialog(term, ses);
}
