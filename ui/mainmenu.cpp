// ui/mainmenu.cpp: the main menu bar, its menus and the settings dialogs.
#include "ui/mainmenu.h"

#include "config/default.h"
#include "core/alloc.h"
#include "core/process.h"
#include "core/select.h"
#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/html_r.h"
#include "document/types.h"
#include "net/cache.h"
#include "net/dns.h"
#include "net/sched.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/assoc.h"
#include "ui/bookmarks.h"
#include "ui/language.h"
#include "ui/menu.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/stat.h>

// The session functions that the menus call, null until main_menu_set_session_ops has run.
// has_session tests this pointer, and some entries also test single members, because a session may
// offer only part of them.
static const menu_session_ops *session_ops;

// Keeps the pointer itself, not a copy of the table, so the table must stay valid as long as menus
// can open. Passing null makes has_session false for every session, which gives the bar and the
// menus used without one.
void
main_menu_set_session_ops(const menu_session_ops *ops)
{
    session_ops = ops;
}

// True only when both a session and the function table exist. The menus add their session entries
// under this test, which is why small handlers such as menu_reload call through session_ops
// without testing again.
static bool
has_session(void *ses)
{
    return ses && session_ops;
}

// Packs a small number into the data pointer of a menu item, so nothing has to be allocated or
// freed for it. The result is no address and must not be dereferenced; data_int turns it back.
static void *
int_data(int n)
{
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(n));
}

// The inverse of int_data. It goes through intptr_t because a pointer may be wider than an int; a
// value that started as an int comes back unchanged, negative ones included.
static int
data_int(void *data)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(data));
}

// Building menus.

static void
add_entry(menu_item **m, int text, const char *rtext, int hotkey, menu_func fn,
          int in_m = 0)
{
    // The hotkey is a numbered text like the label, so each language can have its own letters. A
    // null rtext becomes an empty reference, while a given one is shown as written, untranslated.
    // The pointer is passed by address so that menu_add_item can replace the array.
    menu_add_item(m, ui_ref(text), rtext ? plain_ref(rtext) : text_ref{},
                  ui_ref(hotkey), fn, nullptr, in_m);
}

// The label is an empty string rather than no string: its pointer is not null, so menu_is_empty
// does not take a separator for the end of the menu.
static void
add_separator(menu_item **m)
{
    menu_add_item(m, plain_ref(""), {}, plain_ref(MENU_BAR), nullptr, nullptr,
                  0);
}

// A menu ends with an item whose label has neither a string nor a text number, so a menu whose
// first item is that end has no entries. codepage_menu applies the same test to later items to
// count them.
static bool
menu_is_empty(const menu_item *m)
{
    return !m[0].text.string && !m[0].text.number;
}

// A one-line menu that offers nothing to choose.
static menu_item no_history_menu[] = {
    {ui_ref(T_NO_HISTORY), {}, plain_ref(MENU_BAR), nullptr, nullptr, 0, 0},
    {},
};

// Deferred calls.

// The terminal may have gone by the time a deferred destroy runs.
static void
destroy_terminal_later(void *data)
{
    // The pointer is only compared with the terminals still in the list and is not followed before
    // a match, so a call that comes after the terminal is gone does nothing.
    for (terminal *t : list_range<terminal>(&terminals))
        if (t == data) {
            term_destroy(t);
            // The loop must stop here: the terminal it stands on has just been destroyed, so
            // stepping on from it would read freed memory.
            return;
        }
}

// The first window of the terminal's list, or null when the list is empty; the list head itself is
// not a window and must not be converted to one. open_info_box compares two results to find the
// window that message_box made.
static window *
top_window(terminal *term)
{
    return list_is_empty(&term->windows)
               ? nullptr
               : list_entry<window>(term->windows.next);
}

// Information boxes.

static void
show_text_box(terminal *term, int title, std::initializer_list<text_ref> text,
              int align)
{
    // The single button answers both Enter and Esc, so either key closes the box. The flag for
    // several texts is added here, and callers pass only the alignment.
    message_box(term, nullptr, ui_ref(title), align | ALIGN_MULTI_TEXT, text,
                nullptr, {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

static void
menu_about(terminal *term, void *, void *)
{
    show_text_box(term, T_ABOUT,
                  {ui_ref(T_ABOUT_TEXT), plain_ref("\n\n"), ui_ref(T_FEATURES),
                   plain_ref(": SSL")},
                  ALIGN_CENTER);
}

static void
menu_keys(terminal *term, void *, void *)
{
    show_text_box(term, T_KEYS, {ui_ref(T_KEYS_TEXT)}, ALIGN_LEFT);
}

static void
menu_copying(terminal *term, void *, void *)
{
    show_text_box(term, T_COPYING, {ui_ref(T_COPYING_TEXT)}, ALIGN_CENTER);
}

// The user's manual.

// Where the build installs the manual, as a path from the directory of the
// installed program, and as the absolute path of the configured prefix.
#ifndef ZEMTA_DOCDIR_FROM_BINDIR
#define ZEMTA_DOCDIR_FROM_BINDIR "../share/doc/zemta"
#endif
#ifndef ZEMTA_FULL_DOCDIR
#define ZEMTA_FULL_DOCDIR "/usr/local/share/doc/zemta"
#endif

inline constexpr const char MANUAL_FILE[] = "/manual.html";
// The source tree's copy is known by the template it is made from.
inline constexpr const char MANUAL_TEMPLATE[] = "/manual.html.in";

// The string a text_buf built, or nullptr (and nothing left to free) when
// a piece of it could not be added.
static unsigned char *
text_result(text_buf *t)
{
    // Once a piece has failed, the string may be cut short, so it is freed instead of returned.
    // Clearing t->s keeps the buffer from pointing at freed memory.
    if (t->failed && t->s) {
        mem_free(t->s);
        t->s = nullptr;
    }
    return t->failed ? nullptr : t->s;
}

// dir followed by rel, a relative path whose ".." takes away a name of
// dir ("/usr/bin" and "../share" make "/usr/share"), and then file. The
// program's own path has no links left in it, so taking names away by
// their text stays in the same tree. A new string, or nullptr.
static unsigned char *
path_of(std::string_view dir, const char *rel, const char *file)
{
    // With "/usr/local/bin", "../share/doc/zemta" and "/manual.html", the \"..\" removes "bin" and
    // its slash, leaving "/usr/local"; the three names are then added, each with a slash before
    // it, and the file last, giving "/usr/local/share/doc/zemta/manual.html".
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    // The root is left empty, so that each name after it adds its
    // separator.
    if (dir != "/")
        text_add_bytes(&t, dir.data(), static_cast<int>(dir.size()));
    // The test of t.failed is needed because the ".." branch indexes t.s directly, and t.s may be
    // null after a failed allocation.
    for (std::string_view r = rel; !r.empty() && !t.failed;) {
        // Without a further slash, find gives npos, which min turns into the rest of the string.
        // The slash is then dropped along with the name, except after the last name, where there
        // is none to drop.
        std::size_t n = std::min(r.find('/'), r.size());
        std::string_view name = r.substr(0, n);
        r.remove_prefix(n < r.size() ? n + 1 : n);
        if (name == "..") {
            // Takes away the last name and then the slash before it. Both steps stop at length 0,
            // so a ".." at the root stays at the root: "/" followed by "../share" gives "/share".
            while (t.len > 0 && t.s[t.len - 1] != '/')
                t.len--;
            if (t.len > 0)
                t.len--;
            t.s[t.len] = 0;
        } else if (!name.empty() && name != ".") {
            text_add(&t, "/");
            text_add_bytes(&t, name.data(), static_cast<int>(name.size()));
        }
    }
    text_add(&t, file);
    return text_result(&t);
}

// A directory or a device with the right name does not count, and neither does a path that stat
// cannot read. stat follows symbolic links, so a link to a regular file does count.
static bool
is_regular_file(const unsigned char *path)
{
    struct stat st;
    return stat(as_chars(path), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the directory dir + rel holds the manual and, with a template
// named, the template beside it: 1 yes, 0 no, -1 out of memory (which
// must not pass for a missing manual).
static int
has_manual(std::string_view dir, const char *rel, const char *beside)
{
    // The manual is looked for first, then the template; a null beside ends the loop after the
    // manual. The first file not found settles the answer as 0, and only when all the files asked
    // for exist is it 1.
    for (const char *file : {MANUAL_FILE, beside}) {
        if (!file)
            break;
        unsigned char *path = path_of(dir, rel, file);
        if (!path)
            return -1;
        bool found = is_regular_file(path);
        mem_free(path);
        if (!found)
            return 0;
    }
    return 1;
}

unsigned char *
manual_url(const char *exe)
{
    // Installed, or in a source tree with the program built one or two
    // levels below its top (build/release/zemta, the directory a package
    // is built in); with no copy found, the place of the installed one:
    // opening it tells that there is no such file.
    std::string_view dir = ZEMTA_FULL_DOCDIR;
    const char *rel = "";
    if (exe && exe[0] == '/') {
        std::string_view e = exe;
        // Cuts the program's name off its path. The length is at least 1, so that a program
        // directly in the root, such as "/zemta", gives "/" and not an empty directory.
        dir = e.substr(0, std::max<std::size_t>(e.rfind('/'), 1));
        rel = ZEMTA_DOCDIR_FROM_BINDIR;
        int found = has_manual(dir, rel, nullptr);
        // From "/src/build/release/zemta" the first try gives "/src/doc", and from
        // "/src/build/zemta" the second one does. The template must lie beside the manual here, so
        // that an unrelated doc directory is not taken for the source tree's.
        for (const char *up : {"../../doc", "../doc"})
            if (!found) {
                // Runs only while found is 0. Both 1 and -1 end the search, so an earlier hit is
                // not replaced and a lack of memory is not covered up by a later try. When all
                // tries give 0, rel still names the installed place.
                found = has_manual(dir, up, MANUAL_TEMPLATE);
                if (found > 0)
                    rel = up;
            }
        if (found < 0)
            return nullptr;
    }
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    text_add(&t, "file://");
    if (unsigned char *path = path_of(dir, rel, MANUAL_FILE)) {
        text_add(&t, path);
        mem_free(path);
    } else {
        t.failed = true;
    }
    return text_result(&t);
}

// Offered only with a session and outside restricted mode. An unknown program path is passed on as
// null, which manual_url accepts; a null URL means no memory, and then nothing is opened. Both
// strings are freed here.
static void
menu_manual(terminal *, void *, void *ses)
{
    unsigned char *exe = executable_path();
    unsigned char *url = manual_url(exe ? as_chars(exe) : nullptr);
    if (exe)
        mem_free(exe);
    if (!url)
        return;
    session_ops->go_to_url(ses, url);
    mem_free(url);
}

// The text of a refreshing box is rebuilt into a buffer of its own, so
// that the open box shows the new numbers at its next draw.
inline constexpr int INFO_TEXT_SIZE = 2048;
inline constexpr int INFO_REFRESH_MS = 100;

enum : int {
    INFO_BOX_RESOURCES = 0,
    INFO_BOX_MEMORY = 1,
};

// The state of one open information box. It is owned by the memory list of its dialog, so it lives
// exactly as long as the box, and its timer has to be stopped before the box goes away.
struct info_box {
    terminal *term;
    window *win;
    int kind; // INFO_BOX_*.
    // The pending refresh timer, or -1 when none is pending; info_box_abort kills it only in the
    // first case.
    int timer;
    // 0 until memory_text has run once; only after that does last hold a number worth comparing
    // with.
    int have_last;
    long last;
    // The dialog refers to this array instead of holding its own text, so its address must not
    // change while the box is open, and overwriting it is enough to change what the next draw
    // shows.
    char text[INFO_TEXT_SIZE];
};

static void
add_count(text_buf *t, terminal *term, long n, int label)
{
    text_add_number(t, n);
    text_add(t, " ");
    text_add(t, ui_text(term, ui_ref(label)));
}

// Builds four lines, one for each source: the event loop, the connection scheduler, the memory
// cache and the cache of formatted documents. Labels are fetched through ui_text on every call, so
// a change of language shows at the next refresh. info_box_fill removes the last line break.
static void
resource_text(text_buf *t, terminal *term)
{
    text_add(t, ui_text(term, ui_ref(T_RESOURCES)));
    text_add(t, ": ");
    add_count(t, term, event_loop_info(INFO_COUNT), T_HANDLES);
    text_add(t, ", ");
    add_count(t, term, event_loop_info(INFO_TIMERS), T_TIMERS);
    text_add(t, ".\n");
    text_add(t, ui_text(term, ui_ref(T_CONNECTIONS)));
    text_add(t, ": ");
    add_count(t, term, static_cast<long>(scheduler_info(INFO_COUNT)),
              T_CONNECTIONS_22);
    text_add(t, ", ");
    add_count(t, term, static_cast<long>(scheduler_info(INFO_CONNECTING)),
              T_CONNECTING);
    text_add(t, ", ");
    add_count(t, term, static_cast<long>(scheduler_info(INFO_TRANSFERRING)),
              T_TRANSFERRING);
    text_add(t, ", ");
    add_count(t, term, static_cast<long>(scheduler_info(INFO_IDLE_SOCKETS)),
              T_KEEPALIVE);
    text_add(t, ".\n");
    text_add(t, ui_text(term, ui_ref(T_MEMORY_CACHE)));
    text_add(t, ": ");
    add_count(t, term, static_cast<long>(cache_info(INFO_SIZE)), T_BYTES);
    text_add(t, ", ");
    add_count(t, term, static_cast<long>(cache_info(INFO_COUNT)), T_FILES);
    text_add(t, ", ");
    add_count(t, term, static_cast<long>(cache_info(INFO_IN_USE)), T_LOCKED);
    text_add(t, ", ");
    add_count(t, term, static_cast<long>(cache_info(INFO_LOADING)), T_LOADING);
    text_add(t, ".\n");
    text_add(t, ui_text(term, ui_ref(T_FORMATTED_DOCUMENT_CACHE)));
    text_add(t, ": ");
    add_count(t, term, formatted_info(INFO_COUNT), T_DOCUMENTS);
    text_add(t, ", ");
    add_count(t, term, formatted_info(INFO_IN_USE), T_LOCKED);
    text_add(t, ".\n");
}

// Writes the memory in use and, from the second call on, the previous figure and the change since
// then. With 500000 at one refresh and 500120 at the next, the numbers shown are 500120, 500000
// and 120. A falling total gives a negative difference.
static void
memory_text(text_buf *t, terminal *term, info_box *b)
{
    long now = mem_total;
    text_add_number(t, now);
    text_add(t, " ");
    text_add(t, ui_text(term, ui_ref(T_BYTES_OF_MEMORY_ALLOCATED)));
    if (b->have_last) {
        text_add(t, ", ");
        text_add(t, ui_text(term, ui_ref(T_LAST)));
        text_add(t, " ");
        text_add_number(t, b->last);
        text_add(t, ", ");
        text_add(t, ui_text(term, ui_ref(T_DIFFERENCE)));
        text_add(t, " ");
        text_add_number(t, now - b->last);
    }
    // Stored after the text is written, since the text needs the old value. The difference
    // therefore covers one refresh interval, not the time since the box was opened.
    b->last = now;
    b->have_last = 1;
}

// Rebuilds the box's text; out of memory keeps the old one.
static void
info_box_fill(info_box *b)
{
    // The new text grows in a separate buffer and reaches b->text only when complete, so a failure
    // halfway cannot leave half a text in the open box.
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    if (b->kind == INFO_BOX_RESOURCES)
        resource_text(&t, b->term);
    else
        memory_text(&t, b->term, b);
    if (!t.failed) {
        // The last line's break would only add an empty row to the box.
        if (t.len && t.s[t.len - 1] == '\n')
            t.s[--t.len] = 0;
        // The limit is one byte less than the array, which leaves room for the ending zero written
        // below.
        int n = text_cut(t.s, INFO_TEXT_SIZE - 1);
        std::memcpy(b->text, t.s, static_cast<std::size_t>(n));
        b->text[n] = 0;
    }
    if (t.s)
        mem_free(t.s);
}

static void info_box_tick(void *data);

// Timer of an open information box, started when the box opens and again
// after every refresh. The box is drawn again where it is, under whatever
// was opened above it.
static void
info_box_tick(void *data)
{
    auto *b = static_cast<info_box *>(data);
    // The timer that made this call is spent, so its number is dropped before anything else runs;
    // otherwise info_box_abort could try to kill a timer that no longer exists.
    b->timer = -1;
    info_box_fill(b);
    event ev = {EVENT_REDRAW, b->term->width, b->term->height, 0};
    // The redraw goes straight to this window's handler, so the other windows of the terminal do
    // not get the event.
    b->win->handler(b->win, &ev, 0);
    b->timer = timer_add(INFO_REFRESH_MS, info_box_tick, b);
}

// Runs however the box goes away: by its button or with its terminal.
static void
info_box_abort(dialog_data *dlg)
{
    auto *b = static_cast<info_box *>(dlg->dlg->udata2);
    // Without this the timer would fire after the box's memory list had freed b, and info_box_tick
    // would write into freed memory.
    if (b->timer != -1)
        timer_kill(b->timer);
    b->timer = -1;
}

// Opens a box that refreshes itself. The order matters: the text is filled before message_box
// measures it, and the timer starts only once the window is known and the abort function is in
// place to stop it.
static void
open_info_box(terminal *term, int kind)
{
    auto *b = mem_calloc<info_box>();
    if (!b)
        return;
    b->term = term;
    b->kind = kind;
    b->timer = -1;
    info_box_fill(b);
    ptr_list_word *ml = ptr_list_make(b, nullptr);
    // Until the memory list exists, b belongs to this function and has to be freed by hand; from
    // then on the list owns it.
    if (!ml) {
        mem_free(b);
        return;
    }
    // message_box does not report whether it made a window, so the top window before and after the
    // call is compared. An unchanged top window, or one that is not a dialog, means there is
    // nothing to refresh.
    window *before = top_window(term);
    int title = kind == INFO_BOX_RESOURCES ? T_RESOURCES : T_MEMORY_INFO;
    message_box(term, ml, ui_ref(title), ALIGN_LEFT, {plain_ref(b->text)}, b,
                {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
    window *win = top_window(term);
    if (win == before || win->handler != dialog_handler)
        return; // The box could not be made; b went with its memory list.
    b->win = win;
    static_cast<dialog_data *>(win->data)->dlg->abort = info_box_abort;
    b->timer = timer_add(INFO_REFRESH_MS, info_box_tick, b);
}

void
resource_info_box(terminal *term)
{
    open_info_box(term, INFO_BOX_RESOURCES);
}

void
memory_info_box(terminal *term)
{
    open_info_box(term, INFO_BOX_MEMORY);
}

// Dialogs built here are one dialog_block each, with room for the end
// item after their own items.

static void
set_checkbox(dialog_item *it, int *data, int group = 0, int value = 0)
{
    // With group 0 the box is a switch of its own that sets *data. Boxes with the same nonzero
    // group form a choice of one: they share one int, and the chosen box stores its value there,
    // as the four frame styles do with o->mode.
    it->type = ITEM_CHECKBOX;
    it->gid = group;
    it->gnum = value;
    it->dlen = sizeof(int);
    it->data = data;
}

// A field edits buf in place, so buf must outlive the dialog; size counts the ending zero. The
// members that hold group and value for a check box hold the bounds for the check function here.
static void
set_field(dialog_item *it, char *buf, int size, dialog_item_fn check = nullptr,
          int min = 0, int max = 0)
{
    it->type = ITEM_FIELD;
    it->gid = min;
    it->gnum = max;
    it->fn = check;
    it->dlen = size;
    it->data = buf;
}

// Numbers are edited as text: the current value is written into buf, and validate_number gets the
// bounds. The function run on OK turns the text back with parse_int, so the variable behind it
// does not change while the user types.
static void
set_number_field(dialog_item *it, char *buf, int size, int value, int min,
                 int max)
{
    format_decimal(buf, size, value);
    set_field(it, buf, size, validate_number, min, max);
}

static void
set_button(dialog_item *it, int text, dialog_item_fn fn, int flags = 0)
{
    it->type = ITEM_BUTTON;
    it->gid = flags;
    it->fn = fn;
    it->text = ui_ref(text);
}

// Fills two adjacent items, which must directly follow the dialog's other items: form_layout_fn
// finds the buttons by counting past those. One more item must stay free after them for the end.
static void
set_ok_cancel(dialog_item *it)
{
    set_button(&it[0], T_OK, dialog_ok, BUTTON_ENTER);
    set_button(&it[1], T_CANCEL, dialog_cancel, BUTTON_ESC);
}

// Reads decimal only, so "010" is 10. An empty text gives 0; ranges are not checked here but by
// the bounds given to the field.
static int
parse_int(const char *s)
{
    return static_cast<int>(std::strtol(s, nullptr, 10));
}

// A layout of check boxes, then fields each under its label, then a group
// of labelled widgets, then the OK and Cancel buttons.
struct form_layout {
    // The three counts must match the order and number of the dialog's items before OK and Cancel.
    // In network_form that is 0 + 2 + 9 = 11, so its buttons are items 11 and 12.
    int checkboxes;
    int fields;
    int group;
    const text_ref *labels; // One per item before the buttons.
};

// Serves both passes of form_layout_fn. With a null term it only measures, moving *y down and
// widening *rw; with a terminal it draws. Texts are looked up through the window's own terminal,
// because term is null in the first pass.
static void
form_rows(terminal *term, dialog_data *dlg, const form_layout *f, int x, int *y,
          int w, int *rw)
{
    terminal *t = dlg->win->term;
    dialog_item_data *di = dlg->items;
    const text_ref *labels = f->labels;
    if (f->checkboxes) {
        layout_checkboxes(term, dlg, di, f->checkboxes, x, y, w, rw, labels);
        (*y)++;
    }
    // Items and labels move on together, which keeps each label with its item. The *y steps leave
    // an empty row after every section that is present.
    di += f->checkboxes;
    labels += f->checkboxes;
    for (int i = 0; i < f->fields; i++) {
        layout_text(term, ui_text(t, labels[i]), x, y, w, rw, COLOR_DIALOG,
                    ALIGN_LEFT);
        layout_field(term, &di[i], x, y, w);
    }
    if (f->fields)
        (*y)++;
    di += f->fields;
    labels += f->fields;
    if (f->group) {
        layout_group(term, dlg, di, f->group, x, y, w, rw, labels);
        (*y)++;
    }
}

// Works out the width the form would like and the least it can do with, lays everything out once
// without drawing to learn its size, places the dialog, and then draws it with the same calls.
// Both passes must stay alike, or the drawn rows would not fit the frame.
static void
form_layout_fn(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *f = static_cast<const form_layout *>(dlg->dlg->udata);
    int n = f->checkboxes + f->fields + f->group;
    dialog_item_data *buttons = dlg->items + n;
    int widest = buttons_width_max(t, buttons, 2);
    int narrowest = buttons_width_min(t, buttons, 2);
    int group_sum = 0;
    for (int i = 0; i < n; i++) {
        const char *label = ui_text(t, f->labels[i]);
        // A check box takes four columns before its label.
        int extra = i < f->checkboxes ? 4 : 0;
        int wide = text_width_max(label) + extra;
        int narrow = text_width_min(label) + extra;
        // Items of the group stand side by side, each kept in one piece with its label. A label of
        // 7 columns before a 3-byte number field needs 7 + 1 + 4 = 12 columns. The widest wish is
        // the sum of all of them in one row, the narrowest the largest single one.
        if (i >= f->checkboxes + f->fields) {
            const dialog_item *it = dlg->items[i].item;
            int widget = it->type == ITEM_CHECKBOX ? 4
                         : it->type == ITEM_BUTTON
                             ? text_width_max(ui_text(t, it->text)) + 5
                             : it->dlen + 1;
            narrow = text_width_max(label) + 1 + widget;
            group_sum += narrow;
            wide = group_sum;
        } else if (i >= f->checkboxes && dlg->items[i].item->dlen > wide) {
            wide = dlg->items[i].item->dlen;
        }
        if (wide > widest)
            widest = wide;
        if (narrow > narrowest)
            narrowest = narrow;
    }
    int w = dialog_content_width(t, widest, narrowest);
    int rw = 0;
    int y = 0;
    // This pass starts at row 0, so afterwards y is the height of the contents and rw the widest
    // row.
    form_rows(nullptr, dlg, f, 0, &y, w, &rw);
    layout_buttons(nullptr, dlg, buttons, 2, 0, &y, w, &rw, ALIGN_CENTER);
    // Fields take the whole width.
    if (f->fields && rw < w)
        rw = w;
    // Sets dlg->x and dlg->y, so the drawing position can be taken from them only after this call.
    // The offsets of 6 columns and 2 rows leave space for the frame and margin.
    place_dialog(dlg, rw, y);
    y = dlg->y + 2;
    form_rows(t, dlg, f, dlg->x + 6, &y, rw, nullptr);
    layout_buttons(t, dlg, buttons, 2, dlg->x + 6, &y, rw, nullptr,
                   ALIGN_CENTER);
}

// Settings dialogs.

static void
redraw_all_terminals(void *)
{
    term_full_redraw_all();
}

// One label for each item before the buttons, in item order; a check box added to
// terminal_options_dialog needs its label at the same position here.
static constexpr text_ref terminal_labels[] = {
    ui_ref(T_NO_FRAMES),
    ui_ref(T_VT_100_FRAMES),
    ui_ref(T_LINUX_OR_OS_2_FRAMES),
    ui_ref(T_KOI8_R_FRAMES),
    ui_ref(T_USE_11M),
    ui_ref(T_RESTRICT_FRAMES_IN_CP850_852),
    ui_ref(T_BLOCK_CURSOR),
    ui_ref(T_COLOR),
};

void
terminal_options_dialog(terminal *term)
{
    // The dialog edits the settings of every terminal of this type.
    terminal_options *o = terminal_options_new(term->term_name);
    if (!o)
        return;
    dialog_block b;
    // Room for eight check boxes, two buttons and the end item. No state is asked for, because the
    // items point straight into the terminal type's options.
    if (!dialog_block_new(&b, 11, 0))
        return;
    // The four frame styles are one group on o->mode. The values are counted up from FRAMES_NONE,
    // so the first four labels must stand in the same order as those constants.
    for (int i = 0; i < 4; i++)
        set_checkbox(&b.items[i], &o->mode, 1, FRAMES_NONE + i);
    set_checkbox(&b.items[4], &o->use_11m);
    set_checkbox(&b.items[5], &o->restrict_852);
    set_checkbox(&b.items[6], &o->block_cursor);
    set_checkbox(&b.items[7], &o->color);
    set_ok_cancel(&b.items[8]);
    b.d->title = ui_ref(T_TERMINAL_OPTIONS);
    b.d->layout = checkbox_list_layout;
    b.d->udata = const_cast<text_ref *>(terminal_labels);
    b.d->refresh = redraw_all_terminals;
    b.d->items = b.items;
    dialog_open(term, b.d, b.ml);
}

// The numbers of the Network options dialog and what its HTTP and FTP
// dialogs change in it.
inline constexpr int NETWORK_NUMBERS = 5;

// Working copies that belong to the Network options dialog. The HTTP and FTP dialogs opened from
// it write into this state, and network_ok copies it to the real settings, so their changes here
// wait for OK in the outer dialog.
struct network_state {
    char numbers[NETWORK_NUMBERS][8];
    http_bugs_rec bugs;
    char ftp_password[OPTION_STRING_SIZE];
};

// Runs as the refresh function of the Network options dialog. The order of targets must match the
// numbers table in network_options_dialog, since the two are tied together only by position.
static void
network_ok(void *data)
{
    auto *st = static_cast<network_state *>(data);
    int *targets[NETWORK_NUMBERS] = {&max_connections, &max_connections_to_host,
                                     &retries, &receive_timeout,
                                     &unrestartable_receive_timeout};
    for (int i = 0; i < NETWORK_NUMBERS; i++)
        *targets[i] = parse_int(st->numbers[i]);
    http_bugs = st->bugs;
    // Copies the whole array, as network_options_dialog does in the other direction, so both
    // password arrays must have the same size.
    std::memcpy(ftp_options.anonymous_password, st->ftp_password,
                sizeof st->ftp_password);
    // A password typed with a proxy ("user:password@host:port") goes to
    // the proxy's login, and out of the value the dialog shows next time.
    for (int kind = 0; kind < PROXY_KINDS; kind++)
        (void)set_proxy_option(kind, as_bytes(proxy_option(kind)));
    // Raised limits may let queued connections start.
    schedule_queue_run();
}

static constexpr text_ref http_labels[] = {
    ui_ref(T_USE_HTTP_1_0),
    ui_ref(T_ALLOW_BLACKLIST_OF_BUGGY_SERVERS),
    ui_ref(T_BUG_302_REDIRECT),
    ui_ref(T_BUG_POST_NO_KEEPALIVE),
    ui_ref(T_NO_REFERER),
    ui_ref(T_REFERER_PREVIOUS_URL),
    ui_ref(T_SEND_REQUESTED_URL_AS_REFERER),
    ui_ref(T_FIXED_REFERER),
    ui_ref(T_FIXED_HTTP_REFERER),
    ui_ref(T_BROWSER_ID),
};
static constexpr form_layout http_form = {
    .checkboxes = 8, .fields = 2, .group = 0, .labels = http_labels};

// dlg is the Network options dialog, whose refresh_data is its network_state. The new dialog needs
// no state of its own, as its check boxes for server bugs point into that one; it must therefore
// not outlive the dialog below it.
static int
http_options_button(dialog_data *dlg, dialog_item_data *)
{
    auto *st = static_cast<network_state *>(dlg->dlg->refresh_data);
    dialog_block b;
    if (!dialog_block_new(&b, 13, 0))
        return 0;
    set_checkbox(&b.items[0], &st->bugs.http10);
    set_checkbox(&b.items[1], &st->bugs.allow_blacklist);
    set_checkbox(&b.items[2], &st->bugs.bug_302_redirect);
    set_checkbox(&b.items[3], &st->bugs.bug_post_no_keepalive);
    // Maps the order on the screen to the stored values: the labels run none, previous URL,
    // requested URL, fixed, and the values 0, 3, 1, 2. Choosing the third box stores 1 in
    // http_referer.
    static constexpr int referer_values[] = {0, 3, 1, 2};
    for (int i = 0; i < 4; i++)
        set_checkbox(&b.items[4 + i], &http_referer, 1, referer_values[i]);
    // These two fields and the referer choice above edit the global settings directly. They are
    // not part of network_state, so network_ok has nothing to copy for them.
    set_field(&b.items[8], fake_referer, sizeof fake_referer);
    set_field(&b.items[9], user_agent, sizeof user_agent);
    set_ok_cancel(&b.items[10]);
    b.d->title = ui_ref(T_HTTP_BUG_WORKAROUNDS);
    b.d->layout = form_layout_fn;
    b.d->udata = const_cast<form_layout *>(&http_form);
    b.d->items = b.items;
    dialog_open(dlg->win->term, b.d, b.ml);
    return 0;
}

static constexpr text_ref ftp_labels[] = {
    ui_ref(T_PASSWORD_FOR_ANONYMOUS_LOGIN)};
static constexpr form_layout ftp_form = {
    .checkboxes = 0, .fields = 1, .group = 0, .labels = ftp_labels};

// Edits the password copy in the outer dialog's network_state; the real option is written by
// network_ok.
static int
ftp_options_button(dialog_data *dlg, dialog_item_data *)
{
    auto *st = static_cast<network_state *>(dlg->dlg->refresh_data);
    dialog_block b;
    if (!dialog_block_new(&b, 4, 0))
        return 0;
    set_field(&b.items[0], st->ftp_password, sizeof st->ftp_password);
    set_ok_cancel(&b.items[1]);
    b.d->title = ui_ref(T_FTP_OPTIONS);
    b.d->layout = form_layout_fn;
    b.d->udata = const_cast<form_layout *>(&ftp_form);
    b.d->items = b.items;
    dialog_open(dlg->win->term, b.d, b.ml);
    return 0;
}

// The last two labels are empty because the HTTP and FTP buttons carry their own text, yet they
// must be present: form_layout_fn reads one label for every item before OK and Cancel.
static constexpr text_ref network_labels[] = {
    ui_ref(T_HTTP_PROXY_HOST_PORT),
    ui_ref(T_FTP_PROXY_HOST_PORT),
    ui_ref(T_MAX_CONNECTIONS),
    ui_ref(T_MAX_CONNECTIONS_TO_ONE_HOST),
    ui_ref(T_RETRIES),
    ui_ref(T_RECEIVE_TIMEOUT_SEC),
    ui_ref(T_TIMEOUT_WHEN_UNRESTARTABLE),
    ui_ref(T_ASYNC_DNS_LOOKUP),
    ui_ref(T_SET_TIME_OF_DOWNLOADED_FILES),
    plain_ref(""),
    plain_ref(""),
};
static constexpr form_layout network_form = {
    .checkboxes = 0, .fields = 2, .group = 9, .labels = network_labels};

void
network_options_dialog(terminal *term)
{
    // The block holds 11 form items, two buttons, the end item and a network_state. The proxies,
    // the DNS switch and the file time switch are bound to their variables directly; the numbers,
    // the server bug switches and the password go through the state.
    dialog_block b;
    if (!dialog_block_new(&b, 14, sizeof(network_state)))
        return;
    auto *st = static_cast<network_state *>(b.state);
    st->bugs = http_bugs;
    std::memcpy(st->ftp_password, ftp_options.anonymous_password,
                sizeof st->ftp_password);
    set_field(&b.items[0], http_proxy, sizeof http_proxy);
    set_field(&b.items[1], ftp_proxy, sizeof ftp_proxy);
    // Retries takes three bytes so that 10 to 16 can be typed.
    struct {
        // size is the number of digits of max plus the ending zero: 16 needs 3, 8 needs 2, 1800
        // needs 5. All must stay within the 8 bytes that network_state has for each number.
        int value, min, max, size;
    } const numbers[NETWORK_NUMBERS] = {
        {max_connections, 1, 16, 3},
        {max_connections_to_host, 1, 8, 2},
        {retries, 1, 16, 3},
        {receive_timeout, 1, 1800, 5},
        {unrestartable_receive_timeout, 1, 1800, 5},
    };
    for (int i = 0; i < NETWORK_NUMBERS; i++)
        set_number_field(&b.items[2 + i], st->numbers[i], numbers[i].size,
                         numbers[i].value, numbers[i].min, numbers[i].max);
    set_checkbox(&b.items[7], &async_dns);
    set_checkbox(&b.items[8], &download_utime);
    set_button(&b.items[9], T_HTTP_OPTIONS, http_options_button);
    set_button(&b.items[10], T_FTP_OPTIONS, ftp_options_button);
    set_ok_cancel(&b.items[11]);
    b.d->title = ui_ref(T_NETWORK_OPTIONS);
    b.d->layout = form_layout_fn;
    b.d->udata = const_cast<form_layout *>(&network_form);
    b.d->refresh = network_ok;
    b.d->refresh_data = st;
    b.d->items = b.items;
    dialog_open(term, b.d, b.ml);
}

// The memory cache size is kept in bytes in an int, so the dialog takes
// at most the kilobytes that fit.
inline constexpr int CACHE_KB_MAX = 2097151;

// The buffers fit the largest values the dialog takes: seven digits for CACHE_KB_MAX and three for
// 256, each with the ending zero. Raising a limit may need a larger buffer.
struct cache_state {
    char memory[8];
    char documents[4];
};

static void
cache_ok(void *data)
{
    auto *st = static_cast<cache_state *>(data);
    // The new sizes are stored first, so that the trimming calls below already work with them and
    // a smaller cache takes effect at once.
    memory_cache_size = parse_int(st->memory) * 1024;
    format_cache_size = parse_int(st->documents);
    format_cache_trim(false);
    dns_cache_shrink(false);
    cache_shrink(false);
}

static constexpr text_ref cache_labels[] = {
    ui_ref(T_MEMORY_CACHE_SIZE_KB), ui_ref(T_NUMBER_OF_FORMATTED_DOCUMENTS)};

void
cache_options_dialog(terminal *term)
{
    dialog_block b;
    if (!dialog_block_new(&b, 5, sizeof(cache_state)))
        return;
    auto *st = static_cast<cache_state *>(b.state);
    // The division drops any part of a kilobyte: a size of 1500000 bytes is shown as 1464, and OK
    // then stores 1464 * 1024 = 1499136.
    set_number_field(&b.items[0], st->memory, sizeof st->memory,
                     memory_cache_size / 1024, 0, CACHE_KB_MAX);
    set_number_field(&b.items[1], st->documents, sizeof st->documents,
                     format_cache_size, 0, 256);
    set_ok_cancel(&b.items[2]);
    b.d->title = ui_ref(T_CACHE_OPTIONS);
    b.d->layout = group_layout;
    b.d->udata = const_cast<text_ref *>(cache_labels);
    b.d->refresh = cache_ok;
    b.d->refresh_data = st;
    b.d->items = b.items;
    dialog_open(term, b.d, b.ml);
}

struct programs_state {
    char program[3][PROG_SIZE];
};

// The order must match programs_labels, because one index picks the label, the field and the list
// to update.
static list_anchor *const program_lists[3] = {&mailto_prog, &telnet_prog,
                                              &tn3270_prog};

// Stores the three texts as the programs of HOST_SYSTEM, the system this browser runs on. Empty
// texts are passed on too.
static void
programs_ok(void *data)
{
    auto *st = static_cast<programs_state *>(data);
    for (int i = 0; i < 3; i++)
        prog_update(program_lists[i], st->program[i], HOST_SYSTEM);
}

static constexpr text_ref programs_labels[] = {
    ui_ref(T_MAIL_PROGRAM), ui_ref(T_TELNET_PROGRAM), ui_ref(T_TN3270_PROGRAM)};
static constexpr form_layout programs_form = {
    .checkboxes = 0, .fields = 3, .group = 0, .labels = programs_labels};

void
mail_telnet_dialog(terminal *term)
{
    dialog_block b;
    if (!dialog_block_new(&b, 6, sizeof(programs_state)))
        return;
    auto *st = static_cast<programs_state *>(b.state);
    for (int i = 0; i < 3; i++) {
        // This counts on the state block starting as zeros: with no program set the field stays
        // empty, and strncpy, limited to one byte less than the buffer, leaves the last zero in
        // place.
        const char *p = prog_for_system(program_lists[i]);
        if (p)
            std::strncpy(st->program[i], p, PROG_SIZE - 1);
        set_field(&b.items[i], st->program[i], PROG_SIZE);
    }
    set_ok_cancel(&b.items[3]);
    b.d->title = ui_ref(T_MAIL_AND_TELNET_PROGRAMS);
    b.d->layout = form_layout_fn;
    b.d->udata = const_cast<form_layout *>(&programs_form);
    b.d->refresh = programs_ok;
    b.d->refresh_data = st;
    b.d->items = b.items;
    dialog_open(term, b.d, b.ml);
}

// The Html options dialog works on a copy of the session's document
// options, which the session takes over on OK.
struct html_state {
    void *ses;
    doc_options o;
    char margin[2];
};

// The check boxes and the code page menu have already changed st->o; only the margin was edited as
// text and has to be read back before the options go to the session.
static void
html_ok(void *data)
{
    auto *st = static_cast<html_state *>(data);
    st->o.margin = parse_int(st->margin);
    session_ops->set_doc_options(st->ses, &st->o);
}

// The chosen item carries the code page index, and the menu's data is the address to store it at.
static void
choose_codepage(terminal *, void *cp, void *target)
{
    *static_cast<int *>(target) = data_int(cp);
}

// A menu of every code page, the current one selected; the choice is
// stored in *target.
static void
codepage_menu(terminal *term, int current, int *target,
              void (*fn)(terminal *, void *, void *))
{
    // The names are not handed over to the menu, so only the item array is freed with it;
    // history_menu, whose texts are its own, asks for both.
    menu_item *m = menu_new(MENU_FREE_ITEMS);
    if (!m)
        return;
    for (int i = 0; i < CP_COUNT; i++)
        menu_add_item(&m, plain_ref(cp_name(i)), {}, plain_ref(""), fn,
                      int_data(i), 0);
    // Entries are added in index order, so a code page's index is also its position. The entries
    // really present are counted so that a current value outside them, such as a negative one,
    // selects the first entry.
    int n = 0;
    while (!menu_is_empty(&m[n]))
        n++;
    menu_open_at(term, m, target, current >= 0 && current < n ? current : 0);
}

// The choice goes into the dialog's own copy of the options, so it reaches the session only
// through html_ok.
static int
default_codepage_button(dialog_data *dlg, dialog_item_data *)
{
    auto *st = static_cast<html_state *>(dlg->dlg->refresh_data);
    codepage_menu(dlg->win->term, st->o.assume_codepage, &st->o.assume_codepage,
                  choose_codepage);
    return 0;
}

static constexpr text_ref html_labels[] = {
    ui_ref(T_DISPLAY_TABLES),
    ui_ref(T_DISPLAY_FRAMES),
    ui_ref(T_DISPLAY_LINKS_TO_IMAGES),
    ui_ref(T_MOVE_BY_COLUMNS_IN_TABLE),
    ui_ref(T_LINKS_ARE_NUMBERED),
    ui_ref(T_TEXT_MARGIN),
    plain_ref(""),
    ui_ref(T_IGNORE_CHARSET_INFO_SENT_BY),
    ui_ref(T_USE_DOCUMENT_SPECIFIED_COLOURS),
    ui_ref(T_AVOID_DARK_COLOURS_ON_BLACK),
};

void
html_options_dialog(terminal *term, void *ses)
{
    // Both functions are required before the dialog opens, which is why html_ok can call
    // set_doc_options without a test.
    if (!has_session(ses) || !session_ops->get_doc_options ||
        !session_ops->set_doc_options)
        return;
    dialog_block b;
    if (!dialog_block_new(&b, 13, sizeof(html_state)))
        return;
    auto *st = static_cast<html_state *>(b.state);
    st->ses = ses;
    // The state is raw memory from the dialog block, so the options get their default values
    // before the session fills them in.
    st->o = doc_options{};
    session_ops->get_doc_options(ses, &st->o);
    set_checkbox(&b.items[0], &st->o.tables);
    set_checkbox(&b.items[1], &st->o.frames);
    set_checkbox(&b.items[2], &st->o.images);
    set_checkbox(&b.items[3], &st->o.table_order);
    set_checkbox(&b.items[4], &st->o.numbered_links);
    set_number_field(&b.items[5], st->margin, sizeof st->margin, st->o.margin,
                     0, 9);
    // The button sits among the items that group_layout labels, so html_labels has an empty text
    // at this position.
    set_button(&b.items[6], T_DEFAULT_CODEPAGE, default_codepage_button);
    set_checkbox(&b.items[7], &st->o.hard_assume);
    set_checkbox(&b.items[8], &st->o.use_document_colours);
    set_checkbox(&b.items[9], &st->o.avoid_dark_on_black);
    set_ok_cancel(&b.items[10]);
    b.d->title = ui_ref(T_HTML_OPTIONS);
    b.d->layout = group_layout;
    b.d->udata = const_cast<text_ref *>(html_labels);
    b.d->refresh = html_ok;
    b.d->refresh_data = st;
    b.d->items = b.items;
    dialog_open(term, b.d, b.ml);
}

static void
config_error_box(terminal *term)
{
    message_box(term, nullptr, ui_ref(T_CONFIG_ERROR), ALIGN_CENTER,
                {ui_ref(T_UNABLE_TO_WRITE_TO_CONFIG)}, nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// The OS shell.

void
run_os_shell(terminal *term)
{
    // The variable is read where the shell runs, on the user's side; no
    // outside text goes into the command.
    term_exec_flags(term, as_bytes("\"${SHELL:-/bin/sh}\""), nullptr, 1);
}

// The Go to URL box.

static void
goto_url_ok(void *ses, unsigned char *text)
{
    if (session_ops && session_ops->go_to_url)
        session_ops->go_to_url(ses, text);
}

inline constexpr int URL_FIELD_SIZE = 4096;

void
open_url_dialog(terminal *term, void *ses, const unsigned char *initial)
{
    if (!has_session(ses))
        return;
    // Go to URL and Save URL share goto_url_history, so an address entered in one is offered in
    // the other.
    input_box(term, nullptr, ui_ref(T_GO_TO_URL), ui_ref(T_ENTER_URL),
              ui_ref(T_OK), ui_ref(T_CANCEL), ses, &goto_url_history,
              URL_FIELD_SIZE, initial, 0, 0, nullptr, goto_url_ok, nullptr);
}

static void
save_url_ok(void *ses, unsigned char *text)
{
    if (session_ops && session_ops->save_url_as)
        session_ops->save_url_as(ses, text);
}

void
save_url_dialog(terminal *term, void *ses)
{
    if (!has_session(ses) || !session_ops->save_url_as)
        return;
    input_box(term, nullptr, ui_ref(T_SAVE_URL), ui_ref(T_ENTER_URL),
              ui_ref(T_OK), ui_ref(T_CANCEL), ses, &goto_url_history,
              URL_FIELD_SIZE, nullptr, 0, 0, nullptr, save_url_ok, nullptr);
}

void
free_history_lists()
{
    history_free(&goto_url_history);
}

// Menu entries.

static void
menu_goto_url(terminal *term, void *, void *ses)
{
    open_url_dialog(term, ses, nullptr);
}

// The second argument of go_history is the direction, 0 back and 1 forward, and the third the
// number of steps.
static void
menu_go_back(terminal *, void *, void *ses)
{
    session_ops->go_history(ses, 0, 1);
}

static void
go_back_steps(terminal *, void *steps, void *ses)
{
    session_ops->go_history(ses, 0, data_int(steps));
}

static void
go_forward_steps(terminal *, void *steps, void *ses)
{
    session_ops->go_history(ses, 1, data_int(steps));
}

// Lists the addresses in one direction by asking for entry 1, 2, 3 and so on until the session
// returns null. The number asked for becomes the item's data, so choosing the third entry calls
// go_history with 3 steps. The menu takes over the address strings and frees them.
static void
history_menu(terminal *term, void *ses, int forward)
{
    menu_item *m = menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT);
    if (!m)
        return;
    for (int n = 1;; n++) {
        unsigned char *url = session_ops->history_url(ses, forward, n);
        if (!url)
            break;
        menu_add_item(&m, plain_ref(as_chars(url)), {}, plain_ref(""),
                      forward ? go_forward_steps : go_back_steps, int_data(n),
                      0);
    }
    // An empty list shows the fixed one-line menu instead. The allocated menu never opens in that
    // case, so it has to be freed here.
    if (menu_is_empty(m)) {
        menu_free_items(m);
        menu_open(term, no_history_menu, ses);
        return;
    }
    menu_open(term, m, ses);
}

static void
menu_history(terminal *term, void *, void *ses)
{
    history_menu(term, ses, 0);
}

static void
menu_unhistory(terminal *term, void *, void *ses)
{
    history_menu(term, ses, 1);
}

static void
menu_reload(terminal *, void *, void *ses)
{
    session_ops->reload(ses);
}

static void
menu_kill_background(terminal *, void *, void *)
{
    conn_abort_background();
}

static void
menu_flush_caches(terminal *, void *, void *)
{
    dns_cache_shrink(true);
    format_cache_trim(true);
    cache_shrink(true);
    drop_stale_formatted();
    // Comes last, so that the memory the caches have just given up can be trimmed as well.
    mem_trim();
}

static void
menu_resource_info(terminal *term, void *, void *)
{
    resource_info_box(term);
}

static void
menu_memory_info(terminal *term, void *, void *)
{
    memory_info_box(term);
}

static void
menu_os_shell(terminal *term, void *, void *)
{
    run_os_shell(term);
}

// Without a session there is nothing to lose: the terminal just goes.
static void
menu_exit(terminal *term, void *, void *ses)
{
    // Otherwise the terminal is destroyed by a deferred call, not here: this handler runs from a
    // menu of that same terminal, which is still in use until the call returns.
    if (has_session(ses) && session_ops->confirm_exit)
        session_ops->confirm_exit(ses, 0);
    else
        (void)defer_call(destroy_terminal_later, term);
}

static void
menu_new_window(terminal *term, void *, void *ses)
{
    session_ops->new_window(term, ses);
}

static void
menu_save_as(terminal *, void *, void *ses)
{
    session_ops->save_as(ses);
}

static void
menu_save_url_as(terminal *term, void *, void *ses)
{
    save_url_dialog(term, ses);
}

static void
menu_save_formatted(terminal *, void *, void *ses)
{
    session_ops->save_formatted(ses);
}

// Built anew each time it opens, so it follows the session, restricted mode and the kind of
// terminal. The background, cache and information entries and Exit are there in every case, so
// unlike view_menu it needs no test for an empty menu.
static void
file_menu(terminal *term, void *, void *ses)
{
    menu_item *m = menu_new(MENU_FREE_ITEMS);
    if (!m)
        return;
    if (has_session(ses)) {
        add_entry(&m, T_GO_TO_URL, "g", T_HOTKEY_310, menu_goto_url);
        add_entry(&m, T_GO_BACK, "<-", T_HOTKEY_311, menu_go_back);
        add_entry(&m, T_HISTORY, ">", T_HOTKEY_312, menu_history, 1);
        add_entry(&m, T_UNHISTORY, ">", T_HOTKEY_313, menu_unhistory, 1);
        add_entry(&m, T_RELOAD, "Ctrl-R", T_HOTKEY_314, menu_reload);
        if (!anonymous) {
            add_entry(&m, T_BOOKMARKS, "s", T_HOTKEY_309,
                      menu_bookmark_manager);
            add_entry(&m, T_ADD_BOOKMARK, "a", T_HOTKEY_308, menu_add_bookmark);
        }
        // 0 hides the entry, and it is also the result when either function is absent. With 1 the
        // entry opens a window directly; with more it shows ">" and is marked as leading to a
        // further menu.
        int ways = session_ops->new_window_ways && session_ops->new_window
                       ? session_ops->new_window_ways(term)
                       : 0;
        // With several kinds of window the entry asks which.
        if (ways)
            add_entry(&m, T_NEW_WINDOW, ways > 1 ? ">" : nullptr, T_HOTKEY_373,
                      menu_new_window, ways > 1);
        add_separator(&m);
        // The three save entries appear together or not at all, so the separator after them never
        // follows another one directly.
        if (!anonymous && session_ops->save_as && session_ops->save_url_as &&
            session_ops->save_formatted) {
            add_entry(&m, T_SAVE_AS, nullptr, T_HOTKEY_315, menu_save_as);
            add_entry(&m, T_SAVE_URL_AS, nullptr, T_HOTKEY_316,
                      menu_save_url_as);
            add_entry(&m, T_SAVE_FORMATTED_DOCUMENT, nullptr, T_HOTKEY_317,
                      menu_save_formatted);
            add_separator(&m);
        }
    }
    add_entry(&m, T_KILL_BACKGROUND_CONNECTIONS, nullptr, T_HOTKEY_318,
              menu_kill_background);
    add_entry(&m, T_FLUSH_ALL_CACHES, nullptr, T_HOTKEY_319, menu_flush_caches);
    add_entry(&m, T_RESOURCE_INFO, nullptr, T_HOTKEY_320, menu_resource_info);
    add_entry(&m, T_MEMORY_INFO, nullptr, T_HOTKEY_322, menu_memory_info);
    add_separator(&m);
    // A shell on the console makes no sense in a graphical session, where
    // the user opens one next to the browser.
    if (!anonymous && !(term->environment & ENV_XWIN)) {
        add_entry(&m, T_OS_SHELL, nullptr, T_HOTKEY_324, menu_os_shell);
        add_separator(&m);
    }
    add_entry(&m, T_EXIT, "q", T_HOTKEY_326, menu_exit);
    menu_open(term, m, ses);
}

static void
menu_search(terminal *, void *, void *ses)
{
    // The last argument is the direction: 1 searches forward, -1 backward. The two find_next
    // handlers use the same values.
    session_ops->search(ses, 1);
}

static void
menu_search_back(terminal *, void *, void *ses)
{
    session_ops->search(ses, -1);
}

static void
menu_find_next(terminal *, void *, void *ses)
{
    session_ops->find_next(ses, 1);
}

static void
menu_find_previous(terminal *, void *, void *ses)
{
    session_ops->find_next(ses, -1);
}

static void
menu_document_info(terminal *, void *, void *ses)
{
    session_ops->document_info(ses);
}

static void
menu_zoom_frame(terminal *, void *, void *ses)
{
    session_ops->zoom_frame(ses);
}

static void
menu_toggle_html(terminal *, void *, void *ses)
{
    session_ops->toggle_html_plain(ses);
}

static void
menu_html_options(terminal *term, void *, void *ses)
{
    html_options_dialog(term, ses);
}

// The session's document options become the defaults of new sessions and
// are written to their file.
static void
menu_save_html_options(terminal *term, void *, void *ses)
{
    // Copies the options one by one into the global defaults, so an option added to the dialog
    // needs a line here too if it is to be saved.
    doc_options o = {};
    session_ops->get_doc_options(ses, &o);
    html_tables = o.tables;
    html_frames = o.frames;
    html_images = o.images;
    html_table_order = o.table_order;
    html_numbered_links = o.numbered_links;
    html_margin = o.margin;
    html_assume_codepage = o.assume_codepage;
    html_hard_assume = o.hard_assume;
    html_use_document_colours = o.use_document_colours;
    html_avoid_dark_on_black = o.avoid_dark_on_black;
    // The defaults are already changed at this point; a failed write is reported but does not take
    // them back for the running program.
    if (save_html_options() != 0)
        config_error_box(term);
}

// Everything here acts on a document, so without a session no entry is added and no menu opens.
static void
view_menu(terminal *term, void *, void *ses)
{
    menu_item *m = menu_new(MENU_FREE_ITEMS);
    if (!m)
        return;
    if (has_session(ses)) {
        if (session_ops->search) {
            add_entry(&m, T_SEARCH, "/", T_HOTKEY_327, menu_search);
            add_entry(&m, T_SEARCH_BACKWARD, "?", T_HOTKEY_328,
                      menu_search_back);
        }
        if (session_ops->find_next) {
            add_entry(&m, T_FIND_NEXT, "n", T_HOTKEY_329, menu_find_next);
            add_entry(&m, T_FIND_PREVIOUS, "N", T_HOTKEY_330,
                      menu_find_previous);
        }
        // The separator is added only when a search entry stands above it; otherwise the menu
        // would begin with a line.
        if (session_ops->search || session_ops->find_next)
            add_separator(&m);
        add_entry(&m, T_TOGGLE_HTML_PLAIN, "\\", T_HOTKEY_331,
                  menu_toggle_html);
        if (session_ops->document_info)
            add_entry(&m, T_DOCUMENT_INFO, "=", T_HOTKEY_332,
                      menu_document_info);
        if (session_ops->zoom_frame)
            add_entry(&m, T_FRAME_AT_FULL_SCREEN, "f", T_HOTKEY_333,
                      menu_zoom_frame);
        add_separator(&m);
        add_entry(&m, T_HTML_OPTIONS, nullptr, T_HOTKEY_334, menu_html_options);
        if (!anonymous)
            add_entry(&m, T_SAVE_HTML_OPTIONS, nullptr, T_HOTKEY_335,
                      menu_save_html_options);
    }
    if (menu_is_empty(m)) {
        // The menu was allocated but is not handed to menu_open, so it has to be freed here.
        menu_free_items(m);
        return;
    }
    menu_open(term, m, ses);
}

// The character set belongs to the terminal type, not to one terminal, so the choice applies to
// all terminals of that name, and all are drawn again. The third argument is unused; menu_charset
// passes null as the target.
static void
choose_charset(terminal *term, void *cp, void *)
{
    terminal_options *o = terminal_options_new(term->term_name);
    if (!o)
        return;
    o->charset = data_int(cp);
    term_full_redraw_all();
}

static void
menu_charset(terminal *term, void *, void *)
{
    // A terminal that has no type yet gets the first code page selected.
    codepage_menu(term, term->spec ? term->spec->charset : 0, nullptr,
                  choose_charset);
}

static void
menu_terminal_options(terminal *term, void *, void *)
{
    terminal_options_dialog(term);
}

static void
menu_network_options(terminal *term, void *, void *)
{
    network_options_dialog(term);
}

static void
menu_cache_options(terminal *term, void *, void *)
{
    cache_options_dialog(term);
}

static void
menu_mail_telnet(terminal *term, void *, void *)
{
    mail_telnet_dialog(term);
}

static void
menu_save_options(terminal *term, void *, void *)
{
    if (save_main_options() != 0)
        config_error_box(term);
}

// Restricted mode keeps the language, character set, terminal and network entries, and leaves out
// the caches, external programs, associations, file extensions and saving.
static void
setup_menu(terminal *term, void *, void *ses)
{
    menu_item *m = menu_new(MENU_FREE_ITEMS);
    if (!m)
        return;
    add_entry(&m, T_LANGUAGE, ">", T_HOTKEY_343, menu_language_list, 1);
    add_entry(&m, T_CHARACTER_SET, ">", T_HOTKEY_344, menu_charset, 1);
    add_entry(&m, T_TERMINAL_OPTIONS, nullptr, T_HOTKEY_345,
              menu_terminal_options);
    add_entry(&m, T_NETWORK_OPTIONS, nullptr, T_HOTKEY_346,
              menu_network_options);
    if (!anonymous) {
        add_entry(&m, T_CACHE, nullptr, T_HOTKEY_347, menu_cache_options);
        add_entry(&m, T_MAIL_AND_TELNET, nullptr, T_HOTKEY_323,
                  menu_mail_telnet);
        add_entry(&m, T_ASSOCIATIONS, ">", T_HOTKEY_348, menu_assoc_manager, 1);
        add_entry(&m, T_FILE_EXTENSIONS, ">", T_HOTKEY_349, menu_ext_manager,
                  1);
        add_separator(&m);
        add_entry(&m, T_SAVE_OPTIONS, nullptr, T_HOTKEY_350, menu_save_options);
    }
    menu_open(term, m, ses);
}

static void
help_menu(terminal *term, void *, void *ses)
{
    menu_item *m = menu_new(MENU_FREE_ITEMS);
    if (!m)
        return;
    add_entry(&m, T_ABOUT, nullptr, T_HOTKEY_336, menu_about);
    add_entry(&m, T_KEYS, nullptr, T_HOTKEY_337, menu_keys);
    // The manual is a local file, which restricted mode does not open.
    if (has_session(ses) && !anonymous)
        add_entry(&m, T_USERS_MANUAL, nullptr, T_HOTKEY_339, menu_manual);
    add_entry(&m, T_COPYING, nullptr, T_HOTKEY_338, menu_copying);
    menu_open(term, m, ses);
}

// activate_main_menu drops this title when the session functions have no link menu, so the call
// needs no test here; the Downloads title works the same way.
static void
link_menu(terminal *term, void *, void *ses)
{
    session_ops->link_menu(term, ses);
}

static void
downloads_menu(terminal *term, void *, void *ses)
{
    session_ops->downloads_menu(term, ses);
}

// Every title a session's bar may have; each builds its menu when it
// opens. Link and Downloads need a session that has them.
static const menu_item bar_titles[] = {
    {ui_ref(T_FILE), {}, ui_ref(T_HOTKEY_351), file_menu, nullptr, 1, 0},
    {ui_ref(T_VIEW), {}, ui_ref(T_HOTKEY_352), view_menu, nullptr, 1, 0},
    {ui_ref(T_LINK), {}, ui_ref(T_HOTKEY_353), link_menu, nullptr, 1, 0},
    {ui_ref(T_DOWNLOADS),
     {},
     ui_ref(T_HOTKEY_354),
     downloads_menu,
     nullptr,
     1,
     0},
    {ui_ref(T_SETUP), {}, ui_ref(T_HOTKEY_355), setup_menu, nullptr, 1, 0},
    {ui_ref(T_HELP), {}, ui_ref(T_HOTKEY_356), help_menu, nullptr, 1, 0},
};
// Taken from the array itself, so session_bar, with one more item for the end, still has room when
// a title is added.
inline constexpr int BAR_TITLES = static_cast<int>(std::size(bar_titles));

// The bar of a session: the titles its session offers. The session
// functions are set once at start-up, so every open bar shows the same.
static menu_item session_bar[BAR_TITLES + 1];
// Without a session.
static menu_item bare_bar[] = {
    {ui_ref(T_FILE), {}, ui_ref(T_HOTKEY_351), file_menu, nullptr, 1, 0},
    {ui_ref(T_VIEW), {}, ui_ref(T_HOTKEY_352), view_menu, nullptr, 1, 0},
    {ui_ref(T_SETUP), {}, ui_ref(T_HOTKEY_355), setup_menu, nullptr, 1, 0},
    {ui_ref(T_HELP), {}, ui_ref(T_HOTKEY_356), help_menu, nullptr, 1, 0},
    {},
};

void
activate_main_menu(terminal *term, void *ses, int index)
{
    // The bar without a session has fewer titles, so the same index can mean another one: 2 is
    // Setup there, but Link in a full session bar.
    if (!has_session(ses)) {
        menubar_open(term, bare_bar, ses, index);
        return;
    }
    int n = 0;
    // Titles are recognized by their function, so the order and texts in bar_titles can change
    // without touching this loop. A title left out moves the ones after it forward.
    for (const menu_item &title : bar_titles) {
        if ((title.func == link_menu && !session_ops->link_menu) ||
            (title.func == downloads_menu && !session_ops->downloads_menu))
            continue;
        session_bar[n++] = title;
    }
    // The empty item marks the end of the bar. The array is static because the open bar goes on
    // using it after this function has returned.
    session_bar[n] = {};
    menubar_open(term, session_bar, ses, index);
}
