// viewer/form.cpp: form states, drawing and editing of controls, the
// external editor, and the encoding of a submitted form.
#include "viewer/form.h"

#include "config/default.h"
#include "core/cell.h"
#include "core/unicode.h"
#include "document/charsets.h"
#include "document/forms.h"
#include "document/html_r.h"
#include "net/url.h"
#include "terminal/kbdbind.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "ui/menu.h"
#include "viewer/links.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// UTF-8 text of the fields.

static int
text_length(const unsigned char *s)
{
    return static_cast<int>(std::strlen(as_chars(s)));
}

// Characters in the bytes [from, to) of s.
static int
char_count(const unsigned char *s, int from, int to)
{
    int n = 0;
    for (int p = from; p < to && s[p]; p = text_next_char(s, p))
        n++;
    return n;
}

// What stands under marks that have no character before them (at the
// start of the text or of a line): the dotted circle, as text systems show
// a lone mark, so that the reader sees it and can move over it.
inline constexpr int LONE_MARK_BASE = 0x25CC;

// Whether the character at p is a mark that joins the one before it.
static bool
mark_at(const unsigned char *s, int p)
{
    int cp;
    return s[p] && text_char_at(s, p, &cp) &&
           unicode_is_mark(static_cast<std::uint32_t>(cp));
}

// The end of the character at p with the marks after it, which the reader
// sees in one cell and moves over and deletes as one. A line end takes no
// marks: they start the next line.
static int
next_cluster(const unsigned char *s, int p)
{
    if (!s[p])
        return p;
    int cp;
    p += text_char_at(s, p, &cp);
    if (cp == '\n')
        return p;
    while (mark_at(s, p))
        p = text_next_char(s, p);
    return p;
}

// The start of the character with marks that ends at pos.
static int
prev_cluster(const unsigned char *s, int pos)
{
    int p = text_prev_char(s, pos);
    while (p > 0 && mark_at(s, p)) {
        int before = text_prev_char(s, p);
        if (s[before] == '\n')
            break;
        p = before;
    }
    return p;
}

// Characters with their marks in the bytes [from, to) of s: the columns
// they take in a text area, the steps of the cursor.
static int
cluster_count(const unsigned char *s, int from, int to)
{
    int n = 0;
    for (int p = from; p < to && s[p]; p = next_cluster(s, p))
        n++;
    return n;
}

// The byte offset `n` characters with their marks after `from`, at most
// `to`.
static int
advance_clusters(const unsigned char *s, int from, int to, int n)
{
    int p = from;
    for (; n > 0 && p < to && s[p]; n--)
        p = next_cluster(s, p);
    return std::min(p, to);
}

// The character a character with marks at p stands on: its first, or the
// dotted circle under marks that begin the text or a line.
static int
cluster_base(const unsigned char *s, int p)
{
    int cp;
    text_char_at(s, p, &cp);
    return unicode_is_mark(static_cast<std::uint32_t>(cp)) ? LONE_MARK_BASE
                                                           : cp;
}

// What a cell shows of a character that is to take one cell: in a text
// area a column is a character, so one that takes none or two cells is
// shown as "?" there (and one without a width in a text field).
static int
shown_char(int cp)
{
    return ui_char_width(cp) == 1 ? cp : '?';
}

// The cell code of the character with marks in the bytes [p, end) of s,
// shown as `shown`: the marks join it, so that a UTF-8 terminal puts them
// in its cell (an 8-bit one shows the base). What stands in for the
// character (a "?", a star) shows no marks, and a space takes them as the
// no-break space, as a plain space joins none.
static cell_code
cluster_code(const unsigned char *s, int p, int end, int shown)
{
    if (shown != cluster_base(s, p))
        return static_cast<cell_code>(shown);
    int cp;
    int k = text_char_at(s, p, &cp);
    if (!unicode_is_mark(static_cast<std::uint32_t>(cp)))
        p += k; // Else the marks start here, over the dotted circle.
    std::uint32_t marks[CELL_CLUSTER_MARKS];
    int n = 0;
    while (p < end && s[p] && n < CELL_CLUSTER_MARKS) {
        p += text_char_at(s, p, &cp);
        marks[n++] = static_cast<std::uint32_t>(cp);
    }
    if (!n)
        return static_cast<cell_code>(shown);
    return cell_code_add_marks(static_cast<cell_code>(shown == ' ' ? 1 : shown),
                               marks, n);
}

// ---------------------------------------------------------------------------
// States.

static bool
is_text_kind(int type)
{
    return type == CTRL_TEXT || type == CTRL_PASSWORD || type == CTRL_FILE ||
           type == CTRL_TEXTAREA;
}

static bool
same_control(const form_state *fs, const form_item *fc)
{
    return fs->form_num == fc->form_num && fs->ctrl_num == fc->ctrl_num &&
           fs->doc_ctrl_num == fc->doc_ctrl_num &&
           fs->position == fc->position && fs->ctrl_type == fc->ctrl_type;
}

// The terminal's code page the formatter put default texts in.
static int default_text_cp = -1;

void
reset_control_state(const form_item *fc, form_state *fs)
{
    if (fs->value)
        mem_free(fs->value);
    fs->value = nullptr;
    fs->state = 0;
    fs->scroll_col = 0;
    fs->scroll_line = 0;
    switch (fc->ctrl_type) {
    case CTRL_TEXT:
    case CTRL_PASSWORD:
    case CTRL_TEXTAREA:
        if (fc->default_text)
            fs->value = str_dup(fc->default_text);
        else if (default_text_cp >= 0 && default_text_cp != CP_UTF8)
            // Only the terminal's code page is known of it.
            fs->value = cp_text_to_utf8(fc->default_value, default_text_cp);
        else
            fs->value = str_dup(fc->default_value);
        if (fs->value)
            fs->state = text_length(fs->value);
        break;
    case CTRL_FILE:
        fs->value = str_dup("");
        break;
    case CTRL_CHECKBOX:
    case CTRL_RADIO:
    case CTRL_SELECT:
        fs->state = fc->default_state;
        break;
    default:
        break;
    }
}

form_state *
control_state(frame_view *v, const form_item *fc)
{
    location_view *vs = v ? v->vstate : nullptr;
    if (!vs || fc->doc_ctrl_num < 0)
        return nullptr;
    int g = fc->doc_ctrl_num;
    if (g >= vs->form_state_count) {
        std::size_t size = static_cast<std::size_t>(g + 1) * sizeof(form_state);
        void *p = vs->form_states ? mem_realloc(vs->form_states, size)
                                  : mem_alloc(size);
        if (!p)
            return nullptr;
        vs->form_states = static_cast<form_state *>(p);
        for (int i = vs->form_state_count; i <= g; i++)
            vs->form_states[i] =
                form_state{-1, -1, -1, -1, 0, nullptr, 0, 0, 0};
        vs->form_state_count = g + 1;
    }
    form_state *fs = &vs->form_states[g];
    if (same_control(fs, fc) && (fs->value || !is_text_kind(fc->ctrl_type)))
        return fs;
    if (v->document)
        default_text_cp = v->document->options.codepage;
    fs->form_num = fc->form_num;
    fs->ctrl_num = fc->ctrl_num;
    fs->doc_ctrl_num = fc->doc_ctrl_num;
    fs->position = fc->position;
    fs->ctrl_type = fc->ctrl_type;
    reset_control_state(fc, fs);
    if (is_text_kind(fc->ctrl_type) && !fs->value)
        return nullptr; // Out of memory: tried again next time.
    return fs;
}

// The controls of the document in the order of the page (the list holds
// them newest first).
template <class F>
static void
for_each_control(const formatted_doc *d, F f)
{
    auto *anchor = const_cast<list_anchor *>(&d->forms);
    for (list_anchor *a = anchor->prev; a != anchor; a = a->prev)
        f(list_entry<form_item>(a));
}

void
reset_form_controls(frame_view *v, int form_num)
{
    if (!v->document || !v->vstate)
        return;
    location_view *vs = v->vstate;
    default_text_cp = v->document->options.codepage;
    for_each_control(v->document, [&](form_item *fc) {
        if (fc->form_num != form_num || fc->doc_ctrl_num < 0 ||
            fc->doc_ctrl_num >= vs->form_state_count)
            return;
        form_state *fs = &vs->form_states[fc->doc_ctrl_num];
        if (same_control(fs, fc))
            reset_control_state(fc, fs);
    });
}

void
form_states_free(location_view *vs)
{
    for (int i = 0; i < vs->form_state_count; i++)
        if (vs->form_states[i].value)
            mem_free(vs->form_states[i].value);
    if (vs->form_states)
        mem_free(vs->form_states);
    vs->form_states = nullptr;
    vs->form_state_count = 0;
}

int
form_states_copy(location_view *dest, const location_view *src)
{
    dest->form_states = nullptr;
    dest->form_state_count = 0;
    if (!src->form_state_count)
        return 0;
    auto *a =
        mem_calloc<form_state>(static_cast<std::size_t>(src->form_state_count));
    if (!a)
        return -1;
    for (int i = 0; i < src->form_state_count; i++) {
        a[i] = src->form_states[i];
        if (a[i].value && !(a[i].value = str_dup(a[i].value))) {
            dest->form_states = a;
            dest->form_state_count = i;
            form_states_free(dest);
            return -1;
        }
    }
    dest->form_states = a;
    dest->form_state_count = src->form_state_count;
    return 0;
}

// ---------------------------------------------------------------------------
// Text-area lines and the cursor.

text_line *
text_area_lines(const unsigned char *text, int width, int wrap, int *count)
{
    width = std::max(width, 1);
    text_line *lines = nullptr;
    int allocated = 0, n = 0;
    auto add = [&](int start, int end) {
        if (!array_reserve(&lines, &allocated, n + 1))
            return false;
        lines[n++] = {start, end};
        return true;
    };
    int start = 0, pos = 0, chars = 0;
    for (;;) {
        if (!text[pos]) {
            if (!add(start, pos))
                goto fail;
            break;
        }
        if (text[pos] == '\n') {
            if (!add(start, pos))
                goto fail;
            start = ++pos;
            chars = 0;
            continue;
        }
        if (wrap && chars >= width) {
            // Break at the last space, which goes with the line; one
            // that carries marks is a character of the text.
            auto breaks = [&](int q) {
                return text[q] == ' ' && !mark_at(text, q + 1);
            };
            int q = pos;
            while (q > start && !breaks(q))
                q--;
            if (breaks(q)) {
                if (!add(start, q))
                    goto fail;
                start = q + 1;
                chars = cluster_count(text, start, pos);
            } else {
                if (!add(start, pos))
                    goto fail;
                start = pos;
                chars = 0;
            }
            continue;
        }
        pos = next_cluster(text, pos);
        chars++;
    }
    *count = n;
    return lines;
fail:
    if (lines)
        mem_free(lines);
    *count = 0;
    return nullptr;
}

// The line of the cursor: the character after a line (the newline, the
// space a wrap took away) belongs to it. -1 when none holds it.
static int
cursor_line(const text_line *lines, int n, int cursor)
{
    for (int i = 0; i < n; i++) {
        int end = lines[i].end;
        bool skipped = i + 1 == n || lines[i + 1].start != end;
        if (cursor >= lines[i].start &&
            (cursor < end || (skipped && cursor == end)))
            return i;
    }
    return -1;
}

// Scrolls the text area to its cursor; the cursor's cell in the box.
static int
scroll_textarea(const form_item *fc, form_state *fs)
{
    int n;
    text_line *lines = text_area_lines(fs->value, fc->cols, fc->wrap, &n);
    if (!lines)
        return 0;
    int y = cursor_line(lines, n, fs->state);
    int at = 0;
    if (y >= 0) {
        int x = cluster_count(fs->value, lines[y].start, fs->state);
        if (fc->wrap && x >= fc->cols)
            x = fc->cols - 1;
        if (x >= fs->scroll_col + fc->cols)
            fs->scroll_col = x - fc->cols + 1;
        if (x < fs->scroll_col)
            fs->scroll_col = x;
        if (y >= fs->scroll_line + fc->rows)
            fs->scroll_line = y - fc->rows + 1;
        if (y < fs->scroll_line)
            fs->scroll_line = y;
        at = (y - fs->scroll_line) * fc->cols + (x - fs->scroll_col);
    }
    mem_free(lines);
    return at;
}

// Cells the character with marks at p of a text field takes: two for a
// wide one (a password's stars are all narrow), else one.
static int
field_char_cells(const form_item *fc, const unsigned char *s, int p)
{
    return fc->ctrl_type != CTRL_PASSWORD &&
                   ui_char_width(cluster_base(s, p)) == 2
               ? 2
               : 1;
}

// Scrolls a text field so that its cursor shows; the cursor's cell.
static int
scroll_field(const form_item *fc, form_state *fs)
{
    const unsigned char *s = fs->value;
    int c = cluster_count(s, 0, fs->state);
    if (c < fs->scroll_col)
        fs->scroll_col = c;
    int from = advance_clusters(s, 0, INT_MAX, fs->scroll_col);
    int cells = 0;
    for (int p = from; p < fs->state && s[p]; p = next_cluster(s, p))
        cells += field_char_cells(fc, s, p);
    // The characters before the cursor and the cursor's own cell fit.
    while (fs->scroll_col < c && cells >= fc->size) {
        cells -= field_char_cells(fc, s, from);
        from = next_cluster(s, from);
        fs->scroll_col++;
    }
    return cells;
}

int
form_cursor_cell(frame_view *v, const doc_link *l)
{
    if ((l->type != LINK_FIELD && l->type != LINK_AREA) || !l->form)
        return -1;
    form_state *fs = control_state(v, l->form);
    if (!fs || !fs->value)
        return 0;
    if (l->type == LINK_AREA)
        return scroll_textarea(l->form, fs);
    return scroll_field(l->form, fs);
}

// ---------------------------------------------------------------------------
// Drawing.

// Writes the cell's character at document position (x, y) when it is in
// the view.
static void
put_cell(terminal *term, frame_view *v, int x, int y, cell c)
{
    int sx = x - v->vstate->left_col, sy = y - v->vstate->top_line;
    if (sx < 0 || sy < 0 || sx >= v->width || sy >= v->height)
        return;
    term_set_char(term, v->x + sx, v->y + sy, c);
}

static void
put_char(terminal *term, frame_view *v, int x, int y, int cp)
{
    put_cell(term, v, x, y, make_cell(static_cast<cell_code>(cp), 0));
}

// The n-th cell of the link over its runs, or false.
static bool
link_cell(const doc_link *l, int n, int *x, int *y)
{
    for (const doc_run &r : link_runs(l)) {
        if (n < r.len) {
            *x = r.x + n;
            *y = r.y;
            return true;
        }
        n -= r.len;
    }
    return false;
}

static int
link_cell_count(const doc_link *l)
{
    int n = 0;
    for (const doc_run &r : link_runs(l))
        n += r.len;
    return n;
}

static void
draw_field(terminal *term, frame_view *v, const doc_link *l,
           const form_item *fc, form_state *fs)
{
    int x0, y0;
    if (!link_cell(l, 0, &x0, &y0))
        return;
    scroll_field(fc, fs);
    const unsigned char *s = fs->value;
    int p = advance_clusters(s, 0, INT_MAX, fs->scroll_col);
    for (int i = 0; i < fc->size;) {
        int w = s[p] ? field_char_cells(fc, s, p) : 1;
        if (!s[p] || i + w > fc->size) {
            // A wide character that does not fit waits for scrolling.
            put_char(term, v, x0 + i, y0, '_');
            i++;
            p = text_length(s);
            continue;
        }
        int end = next_cluster(s, p);
        int base = cluster_base(s, p);
        int shown = fc->ctrl_type == CTRL_PASSWORD ? '*'
                    : w == 2                       ? base
                                                   : shown_char(base);
        put_char(term, v, x0 + i, y0,
                 static_cast<int>(cluster_code(s, p, end, shown)));
        if (w == 2)
            put_cell(term, v, x0 + i + 1, y0, make_wide_tail(0));
        p = end;
        i += w;
    }
}

static void
draw_area(terminal *term, frame_view *v, const doc_link *l, const form_item *fc,
          form_state *fs)
{
    int x0, y0;
    if (!link_cell(l, 0, &x0, &y0))
        return;
    scroll_textarea(fc, fs);
    int n;
    text_line *lines = text_area_lines(fs->value, fc->cols, fc->wrap, &n);
    if (!lines)
        return;
    for (int row = 0; row < fc->rows; row++) {
        int line = fs->scroll_line + row;
        int p = -1, end = 0;
        if (line < n) {
            end = lines[line].end;
            p = advance_clusters(fs->value, lines[line].start, end,
                                 fs->scroll_col);
        }
        for (int j = 0; j < fc->cols; j++) {
            int cp = '_';
            if (p >= 0 && p < end) {
                int q = next_cluster(fs->value, p);
                cp = static_cast<int>(cluster_code(
                    fs->value, p, q, shown_char(cluster_base(fs->value, p))));
                p = q;
            }
            put_char(term, v, x0 + j, y0 + row, cp);
        }
    }
    mem_free(lines);
}

void
draw_control(terminal *term, frame_view *v, const doc_link *l)
{
    const form_item *fc = l->form;
    if (!fc || !v->vstate)
        return;
    form_state *fs = control_state(v, fc);
    if (!fs)
        return;
    int x, y;
    switch (l->type) {
    case LINK_FIELD:
        if (fs->value)
            draw_field(term, v, l, fc, fs);
        break;
    case LINK_AREA:
        if (fs->value)
            draw_area(term, v, l, fc, fs);
        break;
    case LINK_CHECKBOX:
        if (link_cell(l, 1, &x, &y))
            put_char(term, v, x, y, fs->state ? 'X' : ' ');
        break;
    case LINK_SELECT: {
        const unsigned char *label =
            fs->state >= 0 && fs->state < fc->nvalues && fc->labels
                ? fc->labels[fs->state]
                : nullptr;
        // Labels are in the terminal's code page, as the formatter made
        // them.
        int tcp = v->document ? v->document->options.codepage : CP_UTF8;
        int p = 0;
        for (int i = 0, count = link_cell_count(l); i < count; i++) {
            int cp = '_';
            if (label && label[p]) {
                int c;
                if (tcp == CP_UTF8) {
                    p += text_char_at(label, p, &c);
                } else {
                    c = static_cast<int>(cp_char_of_byte(tcp, label[p]));
                    p++;
                }
                cp = c == HARD_SPACE ? ' ' : shown_char(c);
            }
            if (link_cell(l, i, &x, &y))
                put_char(term, v, x, y, cp);
        }
        break;
    }
    default:
        break;
    }
}

void
draw_form_fields(terminal *term, frame_view *v)
{
    formatted_doc *d = v->document;
    if (!d || !v->vstate)
        return;
    int first = get_first_link(v), last = get_last_link(v);
    if (first < 0 || last < 0)
        return;
    for (int i = first; i <= last; i++) {
        const doc_link *l = &d->links[i];
        if (l->type != LINK_HYPERTEXT && l->form)
            draw_control(term, v, l);
    }
}

// ---------------------------------------------------------------------------
// Editing.

static doc_link *
selected_control(frame_view *v)
{
    if (!v || !v->vstate || !v->document)
        return nullptr;
    int i = v->vstate->selected_link;
    if (i < 0 || i >= v->document->link_count)
        return nullptr;
    doc_link *l = &v->document->links[i];
    return l->form ? l : nullptr;
}

static void
redraw_view(session *ses, frame_view *v)
{
    v->drawn_x = v->drawn_y = -1;
    draw_view(ses->term, v, true);
    draw_status_rows(ses);
    term_redraw_from(ses->win);
}

// Replaces the bytes [from, to) of the state's value by the `n` bytes at
// `bytes`; false when memory ran out.
static bool
splice(form_state *fs, int from, int to, const unsigned char *bytes, int n)
{
    int len = text_length(fs->value);
    std::size_t size = static_cast<std::size_t>(len - (to - from) + n + 1);
    auto *s = static_cast<unsigned char *>(mem_alloc(size));
    if (!s)
        return false;
    std::memcpy(s, fs->value, static_cast<std::size_t>(from));
    if (n)
        std::memcpy(s + from, bytes, static_cast<std::size_t>(n));
    std::memcpy(s + from + n, fs->value + to,
                static_cast<std::size_t>(len - to + 1));
    mem_free(fs->value);
    fs->value = s;
    return true;
}

static void external_edit(session *ses, frame_view *v, const form_item *fc,
                          form_state *fs);

// Moves the cursor of a text area one line up (d = -1) or down; false on
// the first or last line.
static bool
area_line_move(const form_item *fc, form_state *fs, int d)
{
    int n;
    text_line *lines = text_area_lines(fs->value, fc->cols, fc->wrap, &n);
    if (!lines)
        return false;
    int y = cursor_line(lines, n, fs->state);
    bool moved = false;
    if (y >= 0 && y + d >= 0 && y + d < n) {
        int x = cluster_count(fs->value, lines[y].start, fs->state);
        fs->state = advance_clusters(fs->value, lines[y + d].start,
                                     lines[y + d].end, x);
        moved = true;
    }
    mem_free(lines);
    return moved;
}

// The scripts whose letters with marks the reader types and thinks of as
// one letter: an accented Latin, Greek or Cyrillic letter (often one key
// or a dead key and a letter), a kana with its voicing mark, a Hangul
// syllable. Backspace takes back the whole letter there. In the other
// scripts with marks (Thai, Lao, the Indic scripts, Hebrew, Arabic) each
// vowel sign, tone mark or virama is a key of its own, typed after its
// consonant, so Backspace takes back only the last one, as text systems
// do for those scripts: a mistyped tone mark costs no consonant.
struct char_range {
    std::uint32_t first, last;
};
inline constexpr char_range whole_letter_scripts[] = {
    {0x0000, 0x02AF}, // Latin (with the IPA extensions)
    {0x0370, 0x03FF}, // Greek
    {0x0400, 0x052F}, // Cyrillic
    {0x1100, 0x11FF}, // Hangul jamo
    {0x1C80, 0x1C8F}, // Cyrillic
    {0x1D00, 0x1DBF}, // Latin phonetic letters
    {0x1E00, 0x1FFF}, // Latin and Greek with marks
    {0x2C60, 0x2C7F}, // Latin
    {0x2DE0, 0x2DFF}, // Cyrillic
    {0x3040, 0x30FF}, // Kana
    {0x3130, 0x318F}, // Hangul
    {0x31F0, 0x31FF}, // Kana
    {0xA640, 0xA69F}, // Cyrillic
    {0xA720, 0xA7FF}, // Latin
    {0xA960, 0xA97F}, // Hangul
    {0xAB30, 0xAB6F}, // Latin
    {0xAC00, 0xD7FF}, // Hangul
    {0xFF00, 0xFFEF}, // Full-width Latin, half-width kana and Hangul
};

static bool
backspace_takes_cluster(int base)
{
    auto u = static_cast<std::uint32_t>(base);
    for (const char_range &r : whole_letter_scripts)
        if (u >= r.first && u <= r.last)
            return true;
    return false;
}

int
edit_field_key(session *ses, frame_view *v, const event *ev, int repeat)
{
    doc_link *l = selected_control(v);
    if (!l || ev->kind != EVENT_KEY ||
        (l->type != LINK_FIELD && l->type != LINK_AREA))
        return 0;
    const form_item *fc = l->form;
    if (fc->readonly == CONTROL_DISABLED)
        return 0;
    form_state *fs = control_state(v, fc);
    if (!fs || !fs->value)
        return 0;
    bool area = l->type == LINK_AREA;
    bool ro = fc->readonly == CONTROL_READONLY;
    unsigned char *s = fs->value;
    int len = text_length(s);
    int &cur = fs->state;
    cur = std::clamp(cur, 0, len);
    switch (key_to_action(KEYMAP_EDIT, ev, nullptr)) {
    case ACT_LEFT:
        cur = prev_cluster(s, cur);
        break;
    case ACT_RIGHT:
        cur = next_cluster(s, cur);
        break;
    case ACT_HOME:
    case ACT_END: {
        bool home = key_to_action(KEYMAP_EDIT, ev, nullptr) == ACT_HOME;
        if (!area) {
            cur = home ? 0 : len;
            break;
        }
        int n;
        text_line *lines = text_area_lines(s, fc->cols, fc->wrap, &n);
        if (!lines)
            break;
        int y = cursor_line(lines, n, cur);
        if (y < 0)
            cur = home ? 0 : len;
        else
            cur = home ? lines[y].start : lines[y].end;
        mem_free(lines);
        break;
    }
    case ACT_UP:
    case ACT_DOWN: {
        if (!area)
            return 0;
        int d = key_to_action(KEYMAP_EDIT, ev, nullptr) == ACT_UP ? -1 : 1;
        if (!area_line_move(fc, fs, d))
            return 0;
        while (repeat && area_line_move(fc, fs, d)) {
        }
        break;
    }
    case ACT_BACKSPACE:
        if (!ro && cur > 0) {
            int p = prev_cluster(s, cur);
            if (!backspace_takes_cluster(cluster_base(s, p)))
                p = text_prev_char(s, cur);
            if (splice(fs, p, cur, nullptr, 0))
                cur = p;
        }
        break;
    case ACT_DELETE:
        if (!ro && cur < len)
            (void)splice(fs, cur, next_cluster(s, cur), nullptr, 0);
        break;
    case ACT_KILL_TO_BOL:
        if (!ro)
            (void)splice(fs, 0, cur, nullptr, 0);
        cur = 0;
        break;
    case ACT_KILL_TO_EOL:
        if (!ro)
            s[cur] = 0;
        break;
    case ACT_COPY_CLIPBOARD:
        // A password stays in its field.
        if (fc->ctrl_type != CTRL_PASSWORD)
            clipboard_write(s);
        break;
    case ACT_CUT_CLIPBOARD:
        if (!ro && fc->ctrl_type != CTRL_PASSWORD) {
            clipboard_write(s);
            s[0] = 0;
        }
        cur = 0;
        break;
    case ACT_PASTE_CLIPBOARD:
        if (!ro)
            if (unsigned char *clip = clipboard_read()) {
                // No control character comes in with it, but the line
                // ends of a text area.
                int out = 0;
                for (int p = 0; clip[p];) {
                    int c;
                    int k = text_char_at(clip, p, &c);
                    bool control =
                        c < 32 || c == 127 || (c >= 0x80 && c < 0xA0);
                    if (!control || (area && c == '\n')) {
                        std::memmove(clip + out, clip + p,
                                     static_cast<std::size_t>(k));
                        out += k;
                    }
                    p += k;
                }
                clip[out] = 0;
                int clen = out;
                if (char_count(clip, 0, clen) <= fc->maxlength &&
                    splice(fs, 0, len, clip, clen))
                    cur = clen;
                mem_free(clip);
            }
        break;
    case ACT_EDIT:
        if (area && !ro)
            external_edit(ses, v, fc, fs);
        break;
    case ACT_ENTER:
        if (!area)
            return 0;
        if (!ro && char_count(s, 0, len) < fc->maxlength &&
            splice(fs, cur, cur, as_bytes("\n"), 1))
            cur++;
        break;
    default: {
        int cp = typed_char(ev);
        if (cp < 32 || cp == 127 || ev->y)
            return 0;
        // A typed character belongs to the field even when it does not
        // fit: it must never scroll the page instead.
        unsigned char buf[UTF8_MAX_BYTES];
        int n = utf8_encode(static_cast<std::uint32_t>(cp), buf);
        if (!ro && char_count(s, 0, len) < fc->maxlength &&
            splice(fs, cur, cur, buf, n))
            cur += n;
        break;
    }
    }
    redraw_view(ses, v);
    return 1;
}

void
textarea_to_edge(session *ses, frame_view *v, int key)
{
    doc_link *l = selected_control(v);
    if (!l || l->type != LINK_AREA)
        return;
    event ev{};
    ev.kind = EVENT_KEY;
    ev.x = key;
    ev.y = 0;
    edit_field_key(ses, v, &ev, 1);
}

// ---------------------------------------------------------------------------
// Check boxes, radio buttons and selections.

// The selection whose option menu is open, by identity.
static struct {
    int doc_ctrl_num, position, form_num;
    int session_id;
} open_select = {-1, -1, -1, -1};

static doc_link *
open_select_link(session *ses, frame_view **view)
{
    frame_view *v = ses_focus_view(ses);
    doc_link *l = selected_control(v);
    if (!l || l->type != LINK_SELECT || ses->id != open_select.session_id ||
        l->form->doc_ctrl_num != open_select.doc_ctrl_num ||
        l->form->position != open_select.position ||
        l->form->form_num != open_select.form_num)
        return nullptr;
    *view = v;
    return l;
}

static void
option_chosen(terminal *, void *item_data, void *menu_data)
{
    auto *ses = static_cast<session *>(menu_data);
    frame_view *v;
    doc_link *l = open_select_link(ses, &v);
    if (!l)
        return;
    int index = static_cast<int>(reinterpret_cast<std::intptr_t>(item_data));
    form_state *fs = control_state(v, l->form);
    if (fs && index >= 0 && index < l->form->nvalues)
        fs->state = index;
    redraw_view(ses, v);
}

static menu_item *option_menu(const option_menu_item *items, bool top);
static int menu_index_of(const option_menu_item *items, int option);

static void
group_chosen(terminal *term, void *item_data, void *menu_data)
{
    auto *ses = static_cast<session *>(menu_data);
    frame_view *v;
    doc_link *l = open_select_link(ses, &v);
    if (!l || !l->form->menu)
        return;
    int group = static_cast<int>(reinterpret_cast<std::intptr_t>(item_data));
    const option_menu_item *sub = l->form->menu[group].submenu;
    form_state *fs = control_state(v, l->form);
    if (menu_item *m = sub ? option_menu(sub, false) : nullptr)
        menu_open_at(term, m, ses, menu_index_of(sub, fs ? fs->state : 0));
}

// The label as UTF-8 (labels are in the terminal's code page), a new
// string or null.
static unsigned char *
label_text(const unsigned char *label)
{
    if (default_text_cp >= 0 && default_text_cp != CP_UTF8)
        return cp_text_to_utf8(label, default_text_cp);
    return str_dup(label);
}

static menu_item *
option_menu(const option_menu_item *items, bool top)
{
    menu_item *m = menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT);
    if (!m)
        return nullptr;
    for (int i = 0; items[i].text; i++) {
        const option_menu_item &it = items[i];
        if (it.option < 0 && !top)
            continue; // Groups do not nest.
        unsigned char *text = label_text(it.text);
        if (!text)
            continue;
        text_ref t = plain_ref(as_chars(text));
        if (it.option < 0)
            menu_add_item(
                &m, t, plain_ref(">"), plain_ref(""), group_chosen,
                reinterpret_cast<void *>(static_cast<std::intptr_t>(i)), 1);
        else
            menu_add_item(
                &m, t, plain_ref(""), plain_ref(""), option_chosen,
                reinterpret_cast<void *>(static_cast<std::intptr_t>(it.option)),
                0);
    }
    return m;
}

// The item of the top menu that holds option `option`, itself or in its
// group.
static int
menu_index_of(const option_menu_item *items, int option)
{
    for (int i = 0; items[i].text; i++) {
        if (items[i].option == option)
            return i;
        if (const option_menu_item *sub = items[i].submenu)
            for (int k = 0; sub[k].text; k++)
                if (sub[k].option == option)
                    return i;
    }
    return 0;
}

int
activate_form_control(session *ses, frame_view *v, doc_link *l)
{
    form_item *fc = l->form;
    if (!fc)
        return 1;
    switch (l->type) {
    case LINK_CHECKBOX: {
        if (fc->readonly != CONTROL_EDITABLE)
            return 1;
        form_state *fs = control_state(v, fc);
        if (!fs)
            return 1;
        if (fc->ctrl_type == CTRL_CHECKBOX) {
            fs->state = !fs->state;
        } else {
            auto same_name = [](const unsigned char *a,
                                const unsigned char *b) {
                bool an = !a || !*a, bn = !b || !*b;
                return an || bn ? an && bn
                                : !std::strcmp(as_chars(a), as_chars(b));
            };
            for_each_control(v->document, [&](form_item *o) {
                if (o->ctrl_type == CTRL_RADIO && o->form_num == fc->form_num &&
                    same_name(o->name, fc->name))
                    if (form_state *os = control_state(v, o))
                        os->state = 0;
            });
            if ((fs = control_state(v, fc)))
                fs->state = 1;
        }
        v->drawn_x = v->drawn_y = -1;
        return 1;
    }
    case LINK_SELECT: {
        if (fc->readonly != CONTROL_EDITABLE || !fc->menu)
            return 1;
        open_select = {fc->doc_ctrl_num, fc->position, fc->form_num, ses->id};
        default_text_cp = v->document->options.codepage;
        form_state *fs = control_state(v, fc);
        if (menu_item *m = option_menu(fc->menu, true))
            menu_open_at(ses->term, m, ses,
                         menu_index_of(fc->menu, fs ? fs->state : 0));
        return 1;
    }
    case LINK_FIELD:
    case LINK_AREA:
        if (form_has_submit(v->document, fc)) {
            link_down(ses, v);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

bool
form_has_submit(const formatted_doc *d, const form_item *fc)
{
    bool found = false;
    for_each_control(d, [&](form_item *o) {
        if (o->form_num == fc->form_num &&
            (o->ctrl_type == CTRL_SUBMIT || o->ctrl_type == CTRL_IMAGE))
            found = true;
    });
    return found;
}

// ---------------------------------------------------------------------------
// The external editor.

// The one edit in progress, remembered by the identity of its control: the
// page may be formatted again or reloaded while the editor runs.
static struct {
    bool running;
    int session_id;
    unsigned char *url; // Owned: the view state's URL.
    int form_num, ctrl_num, doc_ctrl_num, position;
    int maxlength;
    unsigned char *written; // Owned: the text given to the editor.
    char file[64];
} edit = {};

bool
external_edit_running()
{
    return edit.running;
}

static void
edit_forget()
{
    if (edit.url)
        mem_free(edit.url);
    if (edit.written)
        mem_free(edit.written);
    edit = {};
}

// The file name quoted for the shell.
static void
add_quoted(text_buf *t, const char *s)
{
    text_add(t, "'");
    for (; *s; s++) {
        if (*s == '\'')
            text_add(t, "'\\''");
        else
            text_add_bytes(t, s, 1);
    }
    text_add(t, "'");
}

static void edit_finished(void *data);

static void
external_edit(session *ses, frame_view *v, const form_item *fc, form_state *fs)
{
    // A second edit would take the first one's file.
    if (edit.running || !v->vstate)
        return;
    const char *dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    if (std::snprintf(edit.file, sizeof edit.file, "%s/zemtaareaXXXXXX", dir) >=
        static_cast<int>(sizeof edit.file))
        std::snprintf(edit.file, sizeof edit.file, "/tmp/zemtaareaXXXXXX");
    int fd = mkostemp(edit.file, O_CLOEXEC);
    if (fd < 0) {
        edit_forget();
        return;
    }
    int len = text_length(fs->value);
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, fs->value, len) == len;
    ok = close(fd) == 0 && ok;
    edit.url = str_dup(v->vstate->url);
    edit.written = str_dup(fs->value);
    const char *editor = std::getenv("VISUAL");
    if (!editor || !*editor)
        editor = std::getenv("EDITOR");
    if (!editor || !*editor)
        editor = "vi";
    text_buf cmd = {str_new(&cmd.len), 0, false};
    cmd.failed = !cmd.s;
    text_add(&cmd, editor);
    text_add(&cmd, " ");
    add_quoted(&cmd, edit.file);
    if (!ok || !edit.url || !edit.written || cmd.failed) {
        unlink(edit.file);
        if (cmd.s)
            mem_free(cmd.s);
        edit_forget();
        return;
    }
    edit.session_id = ses->id;
    edit.form_num = fc->form_num;
    edit.ctrl_num = fc->ctrl_num;
    edit.doc_ctrl_num = fc->doc_ctrl_num;
    edit.position = fc->position;
    edit.maxlength = fc->maxlength;
    edit.running = true;
    if (term_exec_foreground(ses->term, cmd.s, edit_finished, nullptr) != 0) {
        unlink(edit.file);
        edit_forget();
    }
    mem_free(cmd.s);
}

static session *
session_by_id(int id)
{
    for (session *s : list_range<session>(&sessions))
        if (s->id == id)
            return s;
    return nullptr;
}

// The text area being edited, found again by its identity in the session's
// views: the view and the control; false when the page has gone.
static bool
find_edited(session *ses, frame_view **view, form_item **control)
{
    auto check = [&](frame_view *v) {
        if (!v || !v->vstate || !v->document || !v->vstate->url ||
            std::strcmp(as_chars(v->vstate->url), as_chars(edit.url)))
            return false;
        for (form_item *fc : list_range<form_item>(&v->document->forms))
            if (fc->ctrl_type == CTRL_TEXTAREA &&
                fc->doc_ctrl_num == edit.doc_ctrl_num &&
                fc->form_num == edit.form_num &&
                fc->ctrl_num == edit.ctrl_num &&
                fc->position == edit.position) {
                *view = v;
                *control = fc;
                return true;
            }
        return false;
    };
    if (check(ses->main_view))
        return true;
    for (frame_view *v : list_range<frame_view>(&ses->frame_views))
        if (check(v))
            return true;
    return false;
}

// The file's text as UTF-8 a field can hold: bytes that are no UTF-8
// become U+FFFD, NUL bytes go. A new string or null.
static unsigned char *
clean_text(const unsigned char *bytes, int n)
{
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    for (int p = 0; p < n;) {
        int used;
        std::int32_t u = utf8_decode(bytes + p, n - p, &used);
        if (u == 0) {
            p += used;
            continue;
        }
        if (u < 0) {
            unsigned char rep[UTF8_MAX_BYTES];
            text_add_bytes(&t, rep, utf8_encode(UNICODE_REPLACEMENT, rep));
        } else {
            text_add_bytes(&t, bytes + p, used);
        }
        p += used;
    }
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return nullptr;
    }
    return t.s;
}

static void
too_long_box(session *ses, const char *file)
{
    unsigned char *text = str_dup(file);
    if (!text)
        return;
    ptr_list_word *ml = ptr_list_make(text, nullptr);
    if (!ml) {
        mem_free(text);
        return;
    }
    message_box(ses->term, ml, ui_ref(T_ERROR), ALIGN_CENTER | ALIGN_MULTI_TEXT,
                {plain_ref("The edited text is longer than the text area "
                           "takes. It is kept in"),
                 plain_ref(" "), plain_ref(as_chars(text))},
                nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

static void
edit_finished(void *)
{
    session *ses = session_by_id(edit.session_id);
    int fd = open(edit.file, O_RDONLY | O_CLOEXEC);
    unsigned char *bytes = nullptr;
    int n = 0;
    if (fd >= 0) {
        bytes = str_new(&n);
        unsigned char buf[4096];
        ssize_t r;
        while (bytes && (r = read(fd, buf, sizeof buf)) > 0)
            if (!str_add_bytes(&bytes, &n, buf, static_cast<int>(r))) {
                mem_free(bytes);
                bytes = nullptr;
            }
        if (r < 0 && bytes) {
            mem_free(bytes);
            bytes = nullptr;
        }
        close(fd);
    }
    frame_view *v;
    form_item *fc;
    bool keep_file = false;
    if (bytes && ses && find_edited(ses, &v, &fc)) {
        // An editor ends the file with a line feed the reader never typed.
        int wlen = text_length(edit.written);
        if (n > 0 && bytes[n - 1] == '\n' &&
            (wlen == 0 || edit.written[wlen - 1] != '\n'))
            bytes[--n] = 0;
        form_state *fs = control_state(v, fc);
        // What the reader left alone stays as it was.
        if (fs && (n != wlen || std::memcmp(bytes, edit.written,
                                            static_cast<std::size_t>(n)))) {
            unsigned char *text = clean_text(bytes, n);
            if (text &&
                char_count(text, 0, text_length(text)) > edit.maxlength) {
                keep_file = true;
                too_long_box(ses, edit.file);
                mem_free(text);
            } else if (text) {
                mem_free(fs->value);
                fs->value = text;
                fs->state = text_length(text);
            }
        }
        redraw_view(ses, v);
    }
    if (bytes)
        mem_free(bytes);
    if (!keep_file)
        unlink(edit.file);
    edit_forget();
}

// ---------------------------------------------------------------------------
// Submission.

// One control's contribution to the submitted data.
struct submitted {
    int ctrl_type;
    const unsigned char *name; // The control's, or a suffixed copy (owned).
    bool own_name;
    const unsigned char *value; // Borrowed.
    int position;               // The sort key.
};

// The code page the form is sent in.
static int
form_codepage(const formatted_doc *d, const form_item *fc)
{
    if (fc->charset >= 0)
        return fc->charset;
    return d->source_codepage >= 0 ? d->source_codepage : CP_UTF8;
}

// Appends the UTF-8 text converted to page cp; a character the page lacks
// goes as a numeric character reference.
static void
add_converted(text_buf *t, const unsigned char *s, int cp)
{
    if (cp == CP_UTF8) {
        text_add(t, s);
        return;
    }
    for (int p = 0; s[p];) {
        int c;
        p += text_char_at(s, p, &c);
        int b = cp_byte_of_char(cp, static_cast<std::uint32_t>(c));
        if (b >= 0) {
            unsigned char byte = static_cast<unsigned char>(b);
            text_add_bytes(t, &byte, 1);
        } else {
            text_add(t, "&#");
            text_add_number(t, c);
            text_add(t, ";");
        }
    }
}

static void
add_urlencoded(text_buf *t, const unsigned char *s, int n)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == ' ') {
            text_add(t, "+");
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
            text_add_bytes(t, &c, 1);
        } else {
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            text_add_bytes(t, e, 3);
        }
    }
}

// Whether the value is the reader's UTF-8 text rather than the page's.
static bool
typed_value(int type)
{
    return type == CTRL_TEXT || type == CTRL_PASSWORD ||
           type == CTRL_TEXTAREA || type == CTRL_FILE;
}

// The value as it is sent, into a new text_buf.
static text_buf
sent_value(const submitted &c, int cp, bool crlf)
{
    text_buf t = {str_new(&t.len), 0, false};
    t.failed = !t.s;
    if (!typed_value(c.ctrl_type)) {
        text_add(&t, c.value);
        return t;
    }
    text_buf conv = {str_new(&conv.len), 0, false};
    conv.failed = !conv.s;
    add_converted(&conv, c.value, cp);
    if (conv.failed) {
        t.failed = true;
    } else {
        for (int i = 0; i < conv.len; i++) {
            if (crlf && conv.s[i] == '\n' && (i == 0 || conv.s[i - 1] != '\r'))
                text_add(&t, "\r");
            text_add_bytes(&t, conv.s + i, 1);
        }
    }
    if (conv.s)
        mem_free(conv.s);
    return t;
}

static void
free_submitted(submitted *a, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i].own_name)
            mem_free(const_cast<unsigned char *>(a[i].name));
    if (a)
        mem_free(a);
}

// The controls the form sends, in the order of the page; null with *n 0
// when there are none, -1 in *n when memory ran out.
static submitted *
collect_controls(frame_view *v, const form_item *by, int *count)
{
    submitted *a = nullptr;
    int allocated = 0, n = 0;
    bool failed = false;
    auto add = [&](const form_item *fc, const unsigned char *name, bool own,
                   const unsigned char *value) {
        if (failed || !array_reserve(&a, &allocated, n + 1)) {
            failed = true;
            if (own)
                mem_free(const_cast<unsigned char *>(name));
            return;
        }
        a[n++] = {fc->ctrl_type, name, own, value, fc->form_num + fc->ctrl_num};
    };
    for_each_control(v->document, [&](form_item *fc) {
        if (fc->form_num != by->form_num || !fc->name || !*fc->name)
            return;
        int t = fc->ctrl_type;
        if ((t == CTRL_SUBMIT || t == CTRL_IMAGE || t == CTRL_RESET) &&
            fc != by)
            return;
        form_state *fs = control_state(v, fc);
        if (!fs)
            return;
        switch (t) {
        case CTRL_TEXT:
        case CTRL_PASSWORD:
        case CTRL_FILE:
        case CTRL_TEXTAREA:
            if (fs->value)
                add(fc, fc->name, false, fs->value);
            break;
        case CTRL_CHECKBOX:
        case CTRL_RADIO:
            if (fs->state)
                add(fc, fc->name, false, fc->default_value);
            break;
        case CTRL_SUBMIT:
        case CTRL_HIDDEN:
            add(fc, fc->name, false, fc->default_value);
            break;
        case CTRL_SELECT:
            if (fc->nvalues > 0) {
                if (fs->state < 0 || fs->state >= fc->nvalues)
                    fs->state = 0;
                add(fc, fc->name, false, fc->values[fs->state]);
            }
            break;
        case CTRL_IMAGE:
            // The point clicked is not known: the image's corner.
            for (const char *suffix : {".x", ".y"}) {
                int len;
                unsigned char *name = str_new(&len);
                if (!name || !str_add(&name, &len, fc->name) ||
                    !str_add(&name, &len, suffix)) {
                    if (name)
                        mem_free(name);
                    failed = true;
                    return;
                }
                add(fc, name, true, as_bytes("0"));
            }
            break;
        default:
            break; // A reset button sends nothing.
        }
    });
    if (failed) {
        free_submitted(a, n);
        *count = -1;
        return nullptr;
    }
    // Stable, so that the two halves of an image button keep their order.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && a[j - 1].position > a[j].position; j--)
            std::swap(a[j - 1], a[j]);
    *count = n;
    return a;
}

static void
encode_urlencoded(text_buf *out, const submitted *a, int n, int cp)
{
    for (int i = 0; i < n; i++) {
        if (i)
            text_add(out, "&");
        add_urlencoded(out, a[i].name, text_length(a[i].name));
        text_add(out, "=");
        text_buf val = sent_value(a[i], cp, a[i].ctrl_type == CTRL_TEXTAREA);
        if (val.failed)
            out->failed = true;
        else
            add_urlencoded(out, val.s, val.len);
        if (val.s)
            mem_free(val.s);
    }
}

inline constexpr int BOUNDARY_LEN = 32;

static void
posting_error(session *ses, const unsigned char *file, int error)
{
    unsigned char *name = str_dup(file);
    unsigned char *why = str_dup(std::strerror(error));
    ptr_list_word *ml =
        name && why ? ptr_list_make(name, why, nullptr) : nullptr;
    if (!ml) {
        if (name)
            mem_free(name);
        if (why)
            mem_free(why);
        return;
    }
    message_box(
        ses->term, ml, ui_ref(T_ERROR_WHILE_POSTING_FORM),
        ALIGN_CENTER | ALIGN_MULTI_TEXT,
        {ui_ref(T_COULD_NOT_GET_FILE), plain_ref(" "),
         plain_ref(as_chars(name)), plain_ref(": "), plain_ref(as_chars(why))},
        nullptr, {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// Appends the file's bytes; false (and the box) when it cannot be read.
static bool
add_file(session *ses, text_buf *out, const unsigned char *file)
{
    if (anonymous) {
        posting_error(ses, file, EACCES);
        return false;
    }
    int fd = open(as_chars(file), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        posting_error(ses, file, errno);
        return false;
    }
    unsigned char buf[1024];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0)
        text_add_bytes(out, buf, static_cast<int>(r));
    int error = errno;
    close(fd);
    if (r < 0) {
        posting_error(ses, file, error);
        return false;
    }
    return true;
}

// The multipart body and its boundary (BOUNDARY_LEN characters and a NUL);
// false when it cannot be made (the reason is shown).
static bool
encode_multipart(session *ses, text_buf *out, const submitted *a, int n, int cp,
                 char *boundary)
{
    int *places = nullptr;
    int allocated = 0, np = 0;
    auto place = [&] {
        if (!array_reserve(&places, &allocated, np + 1)) {
            out->failed = true;
            return;
        }
        places[np++] = out->len;
        for (int k = 0; k < BOUNDARY_LEN; k++)
            text_add(out, "0");
    };
    bool ok = true;
    for (int i = 0; i < n && ok && !out->failed; i++) {
        text_add(out, "--");
        place();
        text_add(out, "\r\nContent-Disposition: form-data; name=\"");
        text_add(out, a[i].name);
        text_add(out, "\"");
        if (a[i].ctrl_type == CTRL_FILE) {
            const unsigned char *base = a[i].value;
            for (const unsigned char *p = a[i].value; *p; p++)
                if (*p == '/' || *p == '\\')
                    base = p + 1;
            text_buf fname = sent_value(
                {a[i].ctrl_type, nullptr, false, base, 0}, cp, false);
            text_add(out, "; filename=\"");
            if (fname.failed)
                out->failed = true;
            else
                text_add(out, fname.s);
            if (fname.s)
                mem_free(fname.s);
            text_add(out, "\"");
        }
        text_add(out, "\r\n\r\n");
        if (a[i].ctrl_type == CTRL_FILE) {
            if (*a[i].value)
                ok = add_file(ses, out, a[i].value);
        } else {
            text_buf val = sent_value(a[i], cp, false);
            if (val.failed)
                out->failed = true;
            else
                text_add_bytes(out, val.s, val.len);
            if (val.s)
                mem_free(val.s);
        }
        text_add(out, "\r\n");
    }
    text_add(out, "--");
    place();
    text_add(out, "--\r\n");
    if (!ok || out->failed) {
        if (places)
            mem_free(places);
        return false;
    }
    // A boundary that the data holds is counted up until it holds it no
    // more.
    std::memset(boundary, '0', BOUNDARY_LEN);
    boundary[BOUNDARY_LEN] = 0;
    for (int from = 0; from + BOUNDARY_LEN <= out->len;) {
        if (std::memcmp(out->s + from, boundary, BOUNDARY_LEN)) {
            from++;
            continue;
        }
        bool placeholder = false;
        for (int k = 0; k < np; k++)
            placeholder |= places[k] == from;
        if (placeholder) {
            from += BOUNDARY_LEN;
            continue;
        }
        int d = BOUNDARY_LEN - 1;
        for (; d >= 0; d--) {
            if (boundary[d] != '9') {
                boundary[d]++;
                break;
            }
            boundary[d] = '0';
        }
        if (d < 0)
            break; // Every number occurs: no boundary is possible.
        from = 0;
    }
    for (int k = 0; k < np; k++)
        std::memcpy(out->s + places[k], boundary, BOUNDARY_LEN);
    if (places)
        mem_free(places);
    return true;
}

unsigned char *
submission_url(session *ses, frame_view *v, const form_item *fc)
{
    if (!fc || !v || !v->document || !v->vstate)
        return nullptr;
    if (fc->ctrl_type == CTRL_RESET) {
        reset_form_controls(v, fc->form_num);
        v->drawn_x = v->drawn_y = -1;
        return nullptr;
    }
    if (!fc->action)
        return nullptr;
    int n;
    submitted *a = collect_controls(v, fc, &n);
    if (n < 0)
        return nullptr;
    int cp = form_codepage(v->document, fc);
    text_buf data = {str_new(&data.len), 0, false};
    data.failed = !data.s;
    char boundary[BOUNDARY_LEN + 1] = {};
    bool ok = true;
    if (fc->method == METHOD_MULTIPART)
        ok = encode_multipart(ses, &data, a, n, cp, boundary);
    else
        encode_urlencoded(&data, a, n, cp);
    free_submitted(a, n);
    if (!ok || data.failed) {
        if (data.s)
            mem_free(data.s);
        return nullptr;
    }
    text_buf url = {str_new(&url.len), 0, false};
    url.failed = !url.s;
    const unsigned char *action = fc->action;
    if (fc->method == METHOD_GET) {
        // The form's data takes the place of the action's query; its
        // fragment stays at the end.
        const unsigned char *hash =
            as_bytes(std::strchr(as_chars(action), '#'));
        int alen = hash ? static_cast<int>(hash - action) : text_length(action);
        const void *q =
            std::memchr(action, '?', static_cast<std::size_t>(alen));
        int base =
            q ? static_cast<int>(static_cast<const unsigned char *>(q) - action)
              : alen;
        text_add_bytes(&url, action, base);
        text_add(&url, "?");
        text_add_bytes(&url, data.s, data.len);
        if (hash)
            text_add(&url, hash);
    } else {
        static constexpr char hex[] = "0123456789abcdef";
        text_add(&url, action);
        unsigned char mark = POST_MARK;
        text_add_bytes(&url, &mark, 1);
        if (fc->method == METHOD_MULTIPART) {
            text_add(&url, "multipart/form-data; boundary=");
            text_add(&url, boundary);
            text_add(&url, "\n");
        } else {
            text_add(&url, "application/x-www-form-urlencoded\n");
        }
        for (int i = 0; i < data.len; i++) {
            char e[2] = {hex[data.s[i] >> 4], hex[data.s[i] & 15]};
            text_add_bytes(&url, e, 2);
        }
    }
    mem_free(data.s);
    if (url.failed) {
        if (url.s)
            mem_free(url.s);
        return nullptr;
    }
    return url.s;
}
