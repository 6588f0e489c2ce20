// ui/bfu.cpp: the dialog toolkit, its layouts, the message and input
// boxes, and the input history.
#include "ui/bfu.h"

#include "config/default.h"
#include "core/cell.h"
#include "core/unicode.h"
#include "terminal/kbdbind.h"
#include "terminal/os_dep.h"
#include "ui/menu.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Dialogs run from a zero-terminated item table: dialog_open puts a working copy of each item's
// data in one block and hands it to a window whose events all reach dialog_handler. On redraw the
// dialog's layout function measures with a null terminal, places the dialog, then runs again to
// set item positions and draw labels; draw_dialog adds frame, title and items. Edits touch just
// the working copies until dialog_ok validates them and copies them back. Text goes through
// helpers that count bytes for storage, cells for the screen and clusters for the cursor.
// Histories are rings with the newest entry first, and fields work on private copies.
input_history goto_url_history = {
    0, {&goto_url_history.entries, &goto_url_history.entries}};

// The anchor has to be linked to itself before use, as an empty list is one whose anchor points
// back at itself.
void
history_init(input_history *h)
{
    h->count = 0;
    list_init(&h->entries);
}

// The entry must have been counted in h, since the count drops with it. The private lists of
// dialog fields have no count and are freed by free_private_history instead.
static void
remove_entry(input_history *h, history_entry *e)
{
    list_remove(&e->link);
    mem_free(e->text);
    mem_free(e);
    h->count--;
}

// Puts a copy of the text at the front and drops an equal older entry, so a repeated line moves up
// rather than appearing twice. Null or empty text is ignored, which lets input_box_ok pass a
// field's content and its possibly null history unchecked.
void
history_add_line(input_history *h, const unsigned char *text)
{
    if (!h || !text || !*text)
        return;
    auto *e = static_cast<history_entry *>(mem_alloc(sizeof(history_entry)));
    if (!e)
        return;
    // The copy is made before any old entry is removed: if memory runs out the list stays as it
    // was, and text may even belong to an entry that is about to go.
    e->text = str_dup(text);
    if (!e->text) {
        mem_free(e);
        return;
    }
    for (list_anchor *a = h->entries.next; a != &h->entries; a = a->next) {
        auto *old = list_entry<history_entry>(a);
        if (std::strcmp(as_chars(old->text), as_chars(text)))
            continue;
        // Step back before the entry is freed, so that the loop's a->next reads a live link.
        a = a->prev;
        remove_entry(h, old);
    }
    list_add_first(&h->entries, &e->link);
    h->count++;
    // The oldest entries sit at the tail, so the limit is kept by removing from there.
    while (h->count > HISTORY_MAX)
        remove_entry(h, list_entry<history_entry>(h->entries.prev));
}

// Empties the list but leaves the anchor valid, so lines can be added again afterwards.
void
history_free(input_history *h)
{
    while (!list_is_empty(&h->entries))
        remove_entry(h, list_entry<history_entry>(h->entries.next));
}

// UTF-8 text. Every place that walks, measures or draws the text of a
// field, label or menu goes through these few functions.

int
text_char_at(const unsigned char *s, int pos, int *cp)
{
    // Count the bytes up to the terminator first, so that a sequence cut short by the end of the
    // text is not decoded past it.
    int n = 0;
    while (n < UTF8_MAX_BYTES && s[pos + n])
        n++;
    if (!n) {
        *cp = 0;
        return 0;
    }
    int used;
    std::int32_t u = utf8_decode(s + pos, n, &used);
    *cp = u < 0 ? static_cast<int>(UNICODE_REPLACEMENT) : u;
    return used;
}

int
text_next_char(const unsigned char *s, int pos)
{
    int cp;
    return pos + text_char_at(s, pos, &cp);
}

// Steps back over at most three continuation bytes, then decodes forward to check that the
// character found really ends at pos. For "é" (C3 A9) and pos 2 it goes to byte 0, decodes two
// bytes, lands on 2 and returns 0. If the check fails the bytes are malformed and the step is a
// single byte.
int
text_prev_char(const unsigned char *s, int pos)
{
    if (pos <= 0)
        return 0;
    int p = pos - 1;
    while (p > 0 && pos - p < 4 && (s[p] & 0xC0) == 0x80)
        p--;
    int cp;
    return p + text_char_at(s, p, &cp) == pos ? p : pos - 1;
}

// The test for s[pos] keeps the terminator from being decoded, so the end of a text never counts
// as a mark.
bool
text_mark_at(const unsigned char *s, int pos)
{
    int cp;
    return s[pos] && text_char_at(s, pos, &cp) &&
           unicode_is_mark(static_cast<std::uint32_t>(cp));
}

// Returns the byte after the character at pos and the combining marks that follow it. This is the
// unit the cursor moves by. At the end of the text it returns pos unchanged.
int
text_next_cluster(const unsigned char *s, int pos)
{
    if (!s[pos])
        return pos;
    int cp;
    pos += text_char_at(s, pos, &cp);
    // Marks after a line feed do not join it; they form a cluster of their own at the start of the
    // next line.
    if (cp == '\n')
        return pos;
    while (text_mark_at(s, pos))
        pos = text_next_char(s, pos);
    return pos;
}

// The counterpart of text_next_cluster: goes back over marks to the character that carries them.
// In "e" followed by U+0301 (bytes 65 CC 81), from pos 3 it first reaches 1, sees a mark, and goes
// on to 0.
int
text_prev_cluster(const unsigned char *s, int pos)
{
    int p = text_prev_char(s, pos);
    while (p > 0 && text_mark_at(s, p)) {
        int before = text_prev_char(s, p);
        // Stop at the first mark of a line, as text_next_cluster does not join marks to a line
        // feed; otherwise moving left and right would stop at different places.
        if (s[before] == '\n')
            break;
        p = before;
    }
    return p;
}

int
text_cluster_base(const unsigned char *s, int pos)
{
    int cp;
    text_char_at(s, pos, &cp);
    return unicode_is_mark(static_cast<std::uint32_t>(cp)) ? LONE_MARK_BASE
                                                           : cp;
}

int
ui_char_width(int cp)
{
    return unicode_width(static_cast<std::uint32_t>(cp));
}

// Measures the text up to its terminator or, when n is not negative, the characters that start
// within the first n bytes. A negative n means the whole text.
int
text_cells(const unsigned char *s, int n)
{
    int cells = 0;
    for (int pos = 0; s[pos] && (n < 0 || pos < n);) {
        int cp;
        pos += text_char_at(s, pos, &cp);
        cells += ui_char_width(cp);
    }
    return cells;
}

// The longest prefix of at most max bytes that ends between characters. For "aé" (three bytes) and
// max 2 the result is 1, since the second character would be split. Callers use it to fit text
// into byte buffers.
int
text_cut(const unsigned char *s, int max)
{
    int pos = 0;
    while (s[pos]) {
        int next = text_next_char(s, pos);
        if (next > max)
            break;
        pos = next;
    }
    return pos;
}

// The cells of the characters of s that fit in `cells` cells, as
// term_print places them.
static int
fitting_cells(const unsigned char *s, int cells)
{
    int used = 0;
    for (int pos = 0; s[pos];) {
        int cp;
        pos += text_char_at(s, pos, &cp);
        int w = ui_char_width(cp);
        // A wide character that would cross the limit ends the count, so the result can be one
        // less than the cells given: two wide characters in 3 cells use 2.
        if (used + w > cells)
            break;
        used += w;
    }
    return used;
}

// With a null terminal this just measures, which is how the layouts share code between their
// measuring and drawing passes. The result is the number of cells used, not the number offered.
int
draw_text(terminal *term, int x, int y, int cells, const unsigned char *s,
          attr_byte attr)
{
    if (cells <= 0)
        return 0;
    if (term)
        term_print(term, x, y, cells, s, attr);
    return fitting_cells(s, cells);
}

// Case pairs in the scripts the UI texts are written in: Latin-1 and
// Latin Extended-A, the comma-below letters of Romanian, Greek and
// Cyrillic.
int
ui_char_upper(int cp)
{
    if (cp >= 'a' && cp <= 'z')
        return cp - 32;
    // 0xF7 is the division sign, which sits among the lower-case letters but has no upper-case
    // partner.
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)
        return cp - 32;
    // The partner of this letter lies outside Latin-1, so the fixed distance of 32 does not work
    // for it.
    if (cp == 0xFF)
        return 0x178;
    // This must come before the parity test below, which would otherwise turn 0x131 into 0x130,
    // the dotted capital.
    if (cp == 0x131) // Dotless i.
        return 'I';
    // In these ranges upper and lower case are neighbours, but which of the two is odd changes
    // between ranges: 0x101 pairs with 0x100, while 0x13A pairs with 0x139. The gaps, such as
    // 0x138 and 0x149, are left unchanged.
    bool odd = cp & 1;
    if ((cp >= 0x100 && cp <= 0x137 && odd) ||
        (cp >= 0x139 && cp <= 0x148 && !odd) ||
        (cp >= 0x14A && cp <= 0x177 && odd) ||
        (cp >= 0x179 && cp <= 0x17E && !odd) ||
        (cp >= 0x218 && cp <= 0x21B && odd) || cp == 0x491)
        return cp - 1;
    // Subtracting 32 would give 0x3A2, which is not a letter, so final sigma is mapped to the
    // common capital before the Greek range is tried.
    if (cp == 0x3C2) // Final sigma.
        return 0x3A3;
    if ((cp >= 0x3B1 && cp <= 0x3CB) || (cp >= 0x430 && cp <= 0x44F))
        return cp - 32;
    if (cp >= 0x450 && cp <= 0x45F)
        return cp - 0x50;
    return cp;
}

// The character a key event types, or -1 when it types none. Ctrl combinations are refused but
// other modifiers pass, so a caller that wants plain typing must test ev->y itself, as field_key
// does.
int
typed_char(const event *ev)
{
    if (ev->kind != EVENT_KEY || ev->y & KEY_MOD_CTRL || !key_is_char(ev->x))
        return -1;
    int cp = ev->x;
    // Control characters never enter a text.
    if (cp < 32 || cp == 127 || (cp >= 0x80 && cp < 0xA0))
        return -1;
    return cp;
}

// The first character of a text, or 0.
static int
first_char(const char *text)
{
    int cp;
    text_char_at(as_bytes(text), 0, &cp);
    return cp;
}

static int
text_ref_cells(terminal *term, text_ref ref)
{
    return text_cells(as_bytes(ui_text(term, ref)));
}

// Dialog records.

static bool
is_field(const dialog_item_data *di)
{
    return di->item->type == ITEM_FIELD || di->item->type == ITEM_PASSWORD;
}

// The working copy is raw bytes, so the integer is copied out with memcpy rather than read through
// a cast pointer. The item's dlen must cover an int; callers check for at least 4.
static int
get_int(const dialog_item_data *di)
{
    int v = 0;
    std::memcpy(&v, di->cdata, sizeof v);
    return v;
}

static void
set_int(dialog_item_data *di, int v)
{
    std::memcpy(di->cdata, &v, sizeof v);
}

// Valid for ITEM_BOX items alone: cdata_size reserves a box_state for them, whereas the cdata of
// other items holds their value.
static box_state *
box_of(dialog_item_data *di)
{
    return reinterpret_cast<box_state *>(di->cdata);
}

// Working copies sit in the dialog data's own block, each on this
// boundary.
inline constexpr std::size_t CDATA_ALIGN = alignof(std::max_align_t);

// Rounds up to the boundary: with a boundary of 16, 20 becomes 32 and 32 stays 32.
static std::size_t
block_aligned(std::size_t n)
{
    return (n + CDATA_ALIGN - 1) / CDATA_ALIGN * CDATA_ALIGN;
}

// A box ignores dlen and needs room for its state. An item with no data, such as a button, takes
// no bytes at all, so its cdata points at whatever comes next and must not be written.
static std::size_t
cdata_size(const dialog_item *item)
{
    std::size_t n =
        item->type == ITEM_BOX
            ? sizeof(box_state)
            : static_cast<std::size_t>(item->dlen > 0 ? item->dlen : 0);
    return (n + CDATA_ALIGN - 1) / CDATA_ALIGN * CDATA_ALIGN;
}

// Takes over ml, the list of blocks that live as long as the dialog: it is freed here if opening
// fails, and by dialog_handler on EVENT_ABORT otherwise. dlg and its items are referenced, not
// copied, so they must outlive the window; putting them on ml does that.
void
dialog_open(terminal *term, dialog *dlg, ptr_list_word *ml)
{
    int n = 0;
    // The table ends at the first item whose type is 0, so a table without that closing record
    // would be read past its end.
    while (dlg->items[n].type)
        n++;
    std::size_t head = sizeof(dialog_data) +
                       static_cast<std::size_t>(n) * sizeof(dialog_item_data);
    // Round the records up so that the first working copy starts on the boundary too; cdata_size
    // keeps the later ones there.
    head = block_aligned(head);
    std::size_t size = head;
    for (int i = 0; i < n; i++)
        size += cdata_size(&dlg->items[i]);
    // One block holds the record, the item data and the working copies, so
    // that a window that cannot be made takes everything with it.
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    if (!block) {
        ptr_list_free(ml);
        return;
    }
    std::memset(block, 0, size);
    auto *dd = reinterpret_cast<dialog_data *>(block);
    dd->dlg = dlg;
    dd->n = n;
    dd->ml = ml;
    dd->items = reinterpret_cast<dialog_item_data *>(dd + 1);
    std::size_t at = head;
    for (int i = 0; i < n; i++) {
        dialog_item_data *di = &dd->items[i];
        di->item = &dlg->items[i];
        di->cdata = block + at;
        at += cdata_size(di->item);
        // A zeroed anchor is not an empty list, so it has to be linked to itself. cur_hist resting
        // on the anchor means that no history entry is being shown.
        list_init(&di->history);
        di->cur_hist = &di->history;
    }
    if (!window_add(term, dialog_handler, dd))
        ptr_list_free(ml);
}

// The private copy of a field's history; out of memory leaves it shorter.
static void
copy_history(dialog_item_data *di)
{
    input_history *h = di->item->history;
    if (!h)
        return;
    for (history_entry *e : list_range<history_entry>(&h->entries)) {
        auto *c = mem_calloc<history_entry>();
        if (!c)
            return;
        c->text = str_dup(e->text);
        if (!c->text) {
            mem_free(c);
            return;
        }
        // Appending keeps the source order, newest first, which the up and down keys in field_key
        // rely on.
        list_add_last(&di->history, &c->link);
    }
}

static void
free_private_history(dialog_item_data *di)
{
    while (!list_is_empty(&di->history)) {
        auto *e = list_entry<history_entry>(di->history.next);
        list_remove(&e->link);
        mem_free(e->text);
        mem_free(e);
    }
    // Return the position to the anchor, as the entry it pointed at may just have been freed.
    di->cur_hist = &di->history;
}

// Runs on EVENT_INIT and fills the working copies from the items' data. It expects the zeroed
// block from dialog_open: view positions and checked flags it does not set stay 0.
static void
init_items(dialog_data *dd)
{
    for (int i = 0; i < dd->n; i++) {
        dialog_item_data *di = &dd->items[i];
        const dialog_item *item = di->item;
        if (item->type == ITEM_BOX) {
            box_state *b = box_of(di);
            // No entry is selected at first; box_sel_move with +1 then lands on entry 0.
            b->sel = -1;
            b->box_top = 0;
            // A box without a list gets its own empty one, so the drawing and counting loops need
            // no null test. The anchor points into the box state itself, which therefore must not
            // be moved.
            list_init(&b->none);
            b->entries = item->udata ? static_cast<list_anchor *>(item->udata)
                                     : &b->none;
            continue;
        }
        if (item->dlen > 0 && item->data)
            std::memcpy(di->cdata, item->data,
                        static_cast<std::size_t>(item->dlen));
        // With gid 0 the item is an independent check box and its value is the integer itself.
        // Otherwise it is one choice of group gid, and is checked when the shared integer equals
        // its gnum.
        if (item->type == ITEM_CHECKBOX && item->dlen >= 4)
            di->checked = item->gid ? get_int(di) == item->gnum : get_int(di);
        if (is_field(di) && item->dlen > 0) {
            // The caller's data may fill the buffer without a terminator, so the last byte is
            // forced to 0 before strlen runs over it.
            di->cdata[item->dlen - 1] = 0;
            di->cpos = static_cast<int>(std::strlen(as_chars(di->cdata)));
            copy_history(di);
        }
    }
    dd->selected = 0;
}

// Drawing.

void
center_dialog(dialog_data *dlg)
{
    terminal *term = dlg->win->term;
    dlg->x = (term->width - dlg->width) / 2;
    dlg->y = (term->height - dlg->height) / 2;
}

void
draw_dialog_area(dialog_data *dlg)
{
    term_fill(dlg->win->term, dlg->x, dlg->y, dlg->width, dlg->height,
              make_cell(' ', COLOR_DIALOG));
}

// The focused item takes the cursor, and windows opened from the dialog
// (the completion menu) are placed at the item.
static void
set_focus_position(dialog_data *dd, const dialog_item_data *di, int cx)
{
    term_set_cursor(dd->win->term, cx, di->y, cx, di->y);
    window_set_pos(dd->win, di->x, di->y);
}

// Cells the character with marks at pos of a field takes: a password
// shows one star for it, marks that stand alone take the cell of the
// dotted circle they are shown over, and the rest take their character's
// cells (none for an invisible one).
static int
field_cluster_cells(const dialog_item_data *di, const unsigned char *s, int pos)
{
    if (di->item->type == ITEM_PASSWORD || text_mark_at(s, pos))
        return 1;
    return ui_char_width(text_cluster_base(s, pos));
}

// The cells the field shows for its bytes [from, to).
static int
field_cells(const dialog_item_data *di, int from, int to)
{
    // The walk goes by clusters, so from has to be the start of one; adjust_view keeps vpos that
    // way.
    const unsigned char *s = di->cdata;
    int cells = 0;
    for (int pos = from; pos < to && s[pos]; pos = text_next_cluster(s, pos))
        cells += field_cluster_cells(di, s, pos);
    return cells;
}

// Moves the field's view so that the cursor's cell is inside it. The view
// starts at a character with its marks, never between them.
static void
adjust_view(dialog_item_data *di)
{
    const unsigned char *s = di->cdata;
    if (di->cpos < di->vpos)
        di->vpos = di->cpos;
    // The test is >= rather than > because the cursor needs a cell of its own after the text. With
    // l = 10 and the cursor after ten one-cell characters, 10 >= 10 moves the view on by one,
    // leaving nine characters and a cell for the cursor.
    while (di->vpos < di->cpos && field_cells(di, di->vpos, di->cpos) >= di->l)
        di->vpos = text_next_cluster(s, di->vpos);
    if (di->vpos < 0)
        di->vpos = 0;
}

// The cell of marks that stand alone in the bytes [pos, end): over the
// dotted circle, as term_print would drop them with nothing before them.
static cell_code
lone_marks_code(const unsigned char *s, int pos, int end)
{
    std::uint32_t marks[CELL_CLUSTER_MARKS];
    int n = 0;
    // Marks beyond what one cell can hold are left out.
    while (pos < end && n < CELL_CLUSTER_MARKS) {
        int cp;
        pos += text_char_at(s, pos, &cp);
        marks[n++] = static_cast<std::uint32_t>(cp);
    }
    return cell_code_add_marks(static_cast<cell_code>(LONE_MARK_BASE), marks,
                               n);
}

static void
draw_field(terminal *term, dialog_item_data *di)
{
    term_fill(term, di->x, di->y, di->l, 1, make_cell(' ', COLOR_DIALOG_FIELD));
    const unsigned char *s = di->cdata;
    int pos = di->vpos;
    if (di->item->type == ITEM_PASSWORD) {
        // One star is drawn for a character with its marks, matching field_cluster_cells, so the
        // cursor lines up with the stars.
        for (int col = 0; s[pos] && col < di->l;
             pos = text_next_cluster(s, pos))
            term_set_cell(term, di->x + col++, di->y,
                          make_cell('*', COLOR_DIALOG_FIELD));
        return;
    }
    int x = di->x;
    // Only the start of the view needs this: marks further on are printed after some character and
    // join it. The cell used here is taken off the width of the text that follows.
    if (text_mark_at(s, pos)) {
        int end = text_next_cluster(s, pos);
        term_set_cell(
            term, x++, di->y,
            make_cell(lone_marks_code(s, pos, end), COLOR_DIALOG_FIELD));
        pos = end;
    }
    draw_text(term, x, di->y, di->l - (x - di->x), s + pos, COLOR_DIALOG_FIELD);
}

static int
count_entries(const box_state *b)
{
    int n = 0;
    for (const list_anchor *a = b->entries->next; a != b->entries; a = a->next)
        n++;
    return n;
}

static void
draw_box(terminal *term, dialog_item_data *di)
{
    box_state *b = box_of(di);
    // For a box, gid is the number of visible rows.
    int rows = di->item->gid;
    term_fill(term, di->x, di->y, di->l, rows,
              make_cell(' ', COLOR_DIALOG_FIELD));
    int i = 0;
    // The whole list is walked, not just the visible part, so that list_len ends up as the full
    // count.
    for (box_entry *e : list_range<box_entry>(b->entries)) {
        if (i >= b->box_top && i < b->box_top + rows)
            draw_text(term, di->x, di->y + i - b->box_top, di->l, e->text,
                      i == b->sel ? COLOR_DIALOG_ACTIVE : COLOR_DIALOG_FIELD);
        i++;
    }
    b->list_len = i;
}

void
draw_dialog_item(dialog_data *dlg, dialog_item_data *di, bool focused)
{
    terminal *term = dlg->win->term;
    switch (di->item->type) {
    case ITEM_CHECKBOX: {
        // Round brackets show one choice of a group (gid set), square ones an independent check
        // box.
        const char *mark = di->item->gid ? di->checked ? "(X)" : "( )"
                           : di->checked ? "[X]"
                                         : "[ ]";
        term_print(term, di->x, di->y, 3, as_bytes(mark), COLOR_DIALOG);
        if (focused)
            set_focus_position(dlg, di, di->x + 1);
        return;
    }
    case ITEM_BUTTON: {
        attr_byte a = focused ? COLOR_DIALOG_ACTIVE : COLOR_DIALOG;
        const char *label = ui_text(term, di->item->text);
        // The label is framed by two cells on each side, so "OK" becomes "[ OK ]" with 6 cells.
        // button_cells counts the same 4 extra cells, and both must change together.
        int w = text_cells(as_bytes(label));
        term_print(term, di->x, di->y, 2, as_bytes("[ "), a);
        draw_text(term, di->x + 2, di->y, w, as_bytes(label), a);
        term_print(term, di->x + 2 + w, di->y, 2, as_bytes(" ]"), a);
        if (focused)
            set_focus_position(dlg, di, di->x + 2);
        return;
    }
    case ITEM_FIELD:
    case ITEM_PASSWORD:
        adjust_view(di);
        draw_field(term, di);
        if (focused)
            set_focus_position(dlg, di,
                               di->x + field_cells(di, di->vpos, di->cpos));
        return;
    case ITEM_BOX:
        draw_box(term, di);
        // A box shows its selection by colour, so it sets the window position but leaves the
        // cursor alone.
        if (focused)
            window_set_pos(dlg->win, di->x, di->y);
        return;
    default:
        internal_error("Tried to draw unknown %d", di->item->type);
    }
}

// Draws frame, title and items at the positions the last layout gave them. It neither clears the
// background nor draws labels, so it can refresh a dialog after a change of focus or value, but a
// resize needs redraw_dialog.
void
draw_dialog(dialog_data *dlg)
{
    terminal *term = dlg->win->term;
    term_draw_frame(term, dlg->x + 3, dlg->y + 1, dlg->width - 6,
                    dlg->height - 2, COLOR_DIALOG, 2);
    const unsigned char *title = as_bytes(ui_text(term, dlg->dlg->title));
    // A title may come from outside (the realm of a login): it is cut to
    // fit between the frame's corners with its space on each side.
    int tl = std::max(0, std::min(text_cells(title), dlg->width - 10));
    int tx = dlg->x + (dlg->width - tl) / 2;
    term_set_cell(term, tx - 1, dlg->y + 1, make_cell(' ', COLOR_DIALOG_TITLE));
    draw_text(term, tx, dlg->y + 1, tl, title, COLOR_DIALOG_TITLE);
    term_set_cell(term, tx + tl, dlg->y + 1,
                  make_cell(' ', COLOR_DIALOG_TITLE));
    for (int i = 0; i < dlg->n; i++)
        draw_dialog_item(dlg, &dlg->items[i], i == dlg->selected);
    term_redraw_from(dlg->win);
}

// The layout, then the dialog on top of it.
static void
redraw_dialog(dialog_data *dd)
{
    // The layout must come first: it sets the positions that draw_dialog uses, and it paints the
    // background, which would wipe out the items.
    dd->dlg->layout(dd);
    draw_dialog(dd);
}

// Layouts.

int
text_width_max(const char *text)
{
    const unsigned char *s = as_bytes(text);
    int widest = 0;
    int line = 0;
    for (int pos = 0;; pos = text_next_char(s, pos)) {
        if (!s[pos] || s[pos] == '\n') {
            if (line > widest)
                widest = line;
            line = 0;
            if (!s[pos])
                return widest;
            continue;
        }
        int cp;
        text_char_at(s, pos, &cp);
        line += ui_char_width(cp);
    }
}

// The cells of the longest word, the narrowest width at which no word has to be cut. For "one
// two\nthree" this is 5.
int
text_width_min(const char *text)
{
    const unsigned char *s = as_bytes(text);
    int widest = 0;
    int word = 0;
    for (int pos = 0;; pos = text_next_char(s, pos)) {
        if (!s[pos] || s[pos] == '\n' || s[pos] == ' ') {
            if (word > widest)
                widest = word;
            word = 0;
            if (!s[pos])
                return widest;
            continue;
        }
        int cp;
        text_char_at(s, pos, &cp);
        word += ui_char_width(cp);
    }
}

// The end of the word that starts at pos, before `end`.
static int
word_end(const unsigned char *s, int pos, int end)
{
    // Going byte by byte is enough, since a space never occurs inside a multibyte UTF-8 character.
    while (pos < end && s[pos] != ' ')
        pos++;
    return pos;
}

static int
cells_between(const unsigned char *s, int from, int to)
{
    return text_cells(s + from, to - from);
}

// One row of layout_text: `cells` cells of text from byte `from` on.
static void
emit_text_row(terminal *term, const unsigned char *s, int from, int cells,
              int x, int *y, int w, attr_byte attr, int align)
{
    if (term) {
        // The indent is never negative: a row as wide as w or wider starts at x.
        int indent = (align & ALIGN_CENTER) && w > cells ? (w - cells) / 2 : 0;
        // The row ends where its cells do: a blank, a line break or the
        // rest of a cut word follows.
        draw_text(term, x + indent, *y, cells, s + from, attr);
    }
    (*y)++;
}

// Wraps text into rows of at most w cells, moving *y down one for each. A null term measures
// without drawing, and *rw is raised to the widest row but never lowered, so one variable can
// collect the width of several parts. Empty text still takes one row, and a final line feed adds
// an empty one.
void
layout_text(terminal *term, const char *text, int x, int *y, int w, int *rw,
            attr_byte attr, int align)
{
    const unsigned char *s = as_bytes(text);
    if (w < 1)
        w = 1;
    int widest = 0;
    int lp = 0;
    for (;;) {
        int le = lp;
        while (s[le] && s[le] != '\n')
            le++;
        if (lp == le)
            emit_text_row(term, s, lp, 0, x, y, w, attr, align);
        while (lp < le) {
            int we = word_end(s, lp, le);
            int cells = cells_between(s, lp, we);
            if (cells > w) {
                // A word wider than the row goes on over the next rows.
                int cut = lp;
                int c = 0;
                while (cut < we) {
                    int next = text_next_char(s, cut);
                    int cw = cells_between(s, cut, next);
                    // The second condition lets at least one character through even if it is wider
                    // than the row, as otherwise the loop would never advance. Marks take no cells
                    // and so stay with their character.
                    if (c + cw > w && cut > lp)
                        break;
                    c += cw;
                    cut = next;
                }
                emit_text_row(term, s, lp, c, x, y, w, attr, align);
                // A cut row counts as full width. The rest of the word goes through the normal
                // path: "abcdefgh ij" at w = 6 gives "abcdef" and then "gh ij".
                widest = w;
                lp = cut;
                continue;
            }
            int row_end = we;
            // Add whole words while they fit. For "the quick brown" at w = 9 the row grows to 3 +
            // 1 + 5 = 9 cells; "brown" would make it 15 and starts the next row.
            while (row_end < le && s[row_end] == ' ') {
                int next_end = word_end(s, row_end + 1, le);
                int nc = cells_between(s, row_end + 1, next_end);
                if (cells + 1 + nc > w)
                    break;
                cells += 1 + nc;
                row_end = next_end;
            }
            emit_text_row(term, s, lp, cells, x, y, w, attr, align);
            if (cells > widest)
                widest = cells;
            lp = row_end;
            // The blank at which the row was broken is dropped, so the next row starts with its
            // word.
            if (lp < le && s[lp] == ' ')
                lp++;
        }
        if (!s[le])
            break;
        // Skip the line feed itself. If nothing follows it, the next pass finds an empty line and
        // emits one blank row.
        lp = le + 1;
    }
    if (rw && widest > *rw)
        *rw = widest;
}

static int
button_cells(terminal *term, const dialog_item_data *di)
{
    return text_ref_cells(term, di->item->text) + 4;
}

int
buttons_width_max(terminal *term, dialog_item_data *items, int n)
{
    int w = 0;
    for (int i = 0; i < n; i++)
        w += button_cells(term, &items[i]) + 2;
    // Two blanks part neighbouring buttons; the pair counted after the last one is taken off
    // again. With n = 0 the result is -2, so callers must have at least one button.
    return w - 2;
}

int
buttons_width_min(terminal *term, dialog_item_data *items, int n)
{
    int w = 0;
    for (int i = 0; i < n; i++)
        if (button_cells(term, &items[i]) > w)
            w = button_cells(term, &items[i]);
    return w;
}

// Puts as many buttons on a row as fit and starts another for the rest. It sets positions but
// draws nothing, so after a measuring pass with x = 0 the coordinates are provisional until the
// second pass replaces them.
void
layout_buttons(terminal *term, dialog_data *dlg, dialog_item_data *items, int n,
               int x, int *y, int w, int *rw, int align)
{
    // The measuring pass hands in a null term, but the labels still need a terminal to be looked
    // up, so it comes from the window.
    terminal *tt = dlg->win->term;
    for (int i = 0; i < n;) {
        int row = button_cells(tt, &items[i]);
        int j = i + 1;
        // The first button of a row is taken without a test, so one wider than w still gets a row
        // of its own.
        while (j < n && row + 2 + button_cells(tt, &items[j]) <= w) {
            row += 2 + button_cells(tt, &items[j]);
            j++;
        }
        if (rw && row > *rw)
            *rw = row;
        // "[ OK ]" and "[ Cancel ]" make a row of 6 + 2 + 10 = 18 cells. Centred in w = 30 they
        // start at offsets 6 and 14.
        int p = x + ((align & ALIGN_CENTER) && w > row ? (w - row) / 2 : 0);
        for (int k = i; k < j; k++) {
            items[k].x = p;
            items[k].y = *y;
            items[k].l = button_cells(tt, &items[k]);
            p += items[k].l + 2;
        }
        (void)term;
        *y += 2;
        i = j;
    }
}

// Puts the three-cell mark at x and the wrapped label four cells in. layout_text moves y on by the
// rows the label took, so the next mark lands below a label of several rows.
void
layout_checkboxes(terminal *term, dialog_data *dlg, dialog_item_data *items,
                  int n, int x, int *y, int w, int *rw, const text_ref *labels)
{
    terminal *tt = dlg->win->term;
    for (int i = 0; i < n; i++) {
        items[i].x = x;
        items[i].y = *y;
        items[i].l = 3;
        int lw = 0;
        layout_text(term, ui_text(tt, labels[i]), x + 4, y, w - 4, &lw,
                    COLOR_DIALOG, ALIGN_LEFT);
        if (rw && lw + 4 > *rw)
            *rw = lw + 4;
    }
}

void
layout_field(terminal *, dialog_item_data *di, int x, int *y, int w)
{
    di->x = x;
    di->y = *y;
    di->l = w;
    (*y)++;
}

// The rows of the box come from gid, the same value draw_box uses for its height.
void
layout_box(terminal *, dialog_item_data *di, int x, int *y, int w)
{
    di->x = x;
    di->y = *y;
    di->l = w;
    *y += di->item->gid;
}

// The cells of a group widget without its label.
static int
group_widget_cells(terminal *tt, const dialog_item_data *di)
{
    switch (di->item->type) {
    case ITEM_CHECKBOX:
        return 4;
    case ITEM_BUTTON:
        return text_ref_cells(tt, di->item->text) + 5;
    default:
        return di->item->dlen + 1;
    }
}

// The cells of a label with the blank that parts it from its widget.
static int
group_label_cells(terminal *tt, text_ref label)
{
    int n = text_ref_cells(tt, label);
    return n ? n + 1 : 0;
}

// Sets labelled widgets side by side, going to a new row, with a blank one between, when the next
// would pass w. A check box has its label after it, other widgets before. A field labelled "Port"
// with dlen 4 takes 5 + 5 = 10 cells, so two of them fit in w = 20.
void
layout_group(terminal *term, dialog_data *dlg, dialog_item_data *items, int n,
             int x, int *y, int w, int *rw, const text_ref *labels)
{
    terminal *tt = dlg->win->term;
    int nx = 0;
    for (int i = 0; i < n; i++) {
        dialog_item_data *di = &items[i];
        int sl = group_label_cells(tt, labels[i]);
        int wx = group_widget_cells(tt, di);
        // The test for nx keeps a widget that is too wide for any row from leaving an empty row
        // before it.
        if (nx && nx + sl + wx > w) {
            nx = 0;
            *y += 2;
        }
        bool check = di->item->type == ITEM_CHECKBOX;
        const unsigned char *label = as_bytes(ui_text(tt, labels[i]));
        if (term)
            draw_text(term, x + nx + (check ? 4 : 0), *y, sl, label,
                      COLOR_DIALOG);
        di->x = x + nx + (check ? 0 : sl);
        di->y = *y;
        // dlen counts the terminator, so a field dlen cells wide shows its longest ASCII text and
        // still has a cell for the cursor.
        di->l = check                           ? 3
                : di->item->type == ITEM_BUTTON ? wx - 1
                                                : di->item->dlen;
        if (rw && nx + sl + wx > *rw)
            *rw = nx + sl + wx;
        nx += sl + wx;
    }
    (*y)++;
}

// Picks the text width: the widest wanted, but no more than nine tenths of the terminal less 12,
// then at least the narrowest that avoids cutting words, and in the end what the terminal can
// hold. With 80 columns the first limit is 80 * 9 / 10 - 12 = 60 and the last one 68.
int
dialog_content_width(terminal *term, int widest, int narrowest)
{
    int w = term->width * 9 / 10 - 12;
    if (w > widest)
        w = widest;
    if (w < narrowest)
        w = narrowest;
    // This comes after the lower limit on purpose: fitting on the terminal matters more than
    // keeping words whole.
    if (w > term->width - 12)
        w = term->width - 12;
    if (w < 1)
        w = 1;
    return w;
}

// Adds six columns of margin and frame on each side and four rows. It fills the background, so it
// has to run between the measuring pass and the drawing pass; labels drawn earlier would be
// erased.
void
place_dialog(dialog_data *dd, int rw, int rows)
{
    dd->width = rw + 12;
    dd->height = rows + 4;
    center_dialog(dd);
    draw_dialog_area(dd);
}

// Lays out a dialog whose last two items are buttons and whose others are check boxes. The
// dialog's udata must hold one label for each check box, in the same order.
void
checkbox_list_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *labels = static_cast<const text_ref *>(dlg->dlg->udata);
    int n = dlg->n - 2;
    dialog_item_data *buttons = dlg->items + n;
    int widest = buttons_width_max(t, buttons, 2);
    int narrowest = buttons_width_min(t, buttons, 2);
    if (narrowest < 5)
        narrowest = 5;
    for (int i = 0; i < n; i++) {
        const char *label = ui_text(t, labels[i]);
        if (text_width_max(label) + 4 > widest)
            widest = text_width_max(label) + 4;
        if (text_width_min(label) + 4 > narrowest)
            narrowest = text_width_min(label) + 4;
    }
    int w = dialog_content_width(t, widest, narrowest);
    // Four cells go to the mark and its blank, so 5 is the least width that leaves the label a
    // cell.
    if (w < 5)
        w = 5;
    int rw = 0;
    int y = 0;
    layout_checkboxes(nullptr, dlg, dlg->items, n, 0, &y, w, &rw, labels);
    y++;
    layout_buttons(nullptr, dlg, buttons, 2, 0, &y, w, &rw, ALIGN_CENTER);
    // Three one-row check boxes measure 3 + 1 + 2 = 6 rows, giving a height of 10: frame on rows 1
    // and 8, boxes on 3 to 5, buttons on 7.
    place_dialog(dlg, rw, y);
    y = dlg->y + 3;
    // The second pass wraps at rw, the widest row found, so the dialog is no wider than its
    // content. Rows that fitted w and are no wider than rw break at the same words again.
    layout_checkboxes(t, dlg, dlg->items, n, dlg->x + 6, &y, rw, nullptr,
                      labels);
    y++;
    layout_buttons(t, dlg, buttons, 2, dlg->x + 6, &y, rw, nullptr,
                   ALIGN_CENTER);
}

// The same two passes as checkbox_list_layout, for widgets that stand beside each other. Here too
// the last two items must be buttons, and udata must hold a label for every other item.
void
group_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *labels = static_cast<const text_ref *>(dlg->dlg->udata);
    int n = dlg->n - 2;
    dialog_item_data *buttons = dlg->items + n;
    int widest = 0;
    int narrowest = buttons_width_min(t, buttons, 2);
    for (int i = 0; i < n; i++) {
        int one = group_label_cells(t, labels[i]) +
                  group_widget_cells(t, &dlg->items[i]);
        // The widest form has all widgets on one row, while the narrowest still has room for the
        // largest single one.
        widest += one;
        if (one > narrowest)
            narrowest = one;
    }
    if (buttons_width_max(t, buttons, 2) > widest)
        widest = buttons_width_max(t, buttons, 2);
    int w = dialog_content_width(t, widest, narrowest);
    int rw = 0;
    int y = 0;
    layout_group(nullptr, dlg, dlg->items, n, 0, &y, w, &rw, labels);
    y++;
    layout_buttons(nullptr, dlg, buttons, 2, 0, &y, w, &rw, ALIGN_CENTER);
    place_dialog(dlg, rw, y);
    y = dlg->y + 3;
    layout_group(t, dlg, dlg->items, n, dlg->x + 6, &y, rw, nullptr, labels);
    y++;
    layout_buttons(t, dlg, buttons, 2, dlg->x + 6, &y, rw, nullptr,
                   ALIGN_CENTER);
}

// Focus, activation and keys.

static void
activate_item(dialog_data *dd, dialog_item_data *di)
{
    const dialog_item *item = di->item;
    switch (item->type) {
    case ITEM_CHECKBOX:
        if (item->dlen < 4)
            return;
        if (!item->gid) {
            // The value and the checked flag are two copies of one state: the first is stored by
            // dialog_ok, the second is what gets drawn, so both change together.
            set_int(di, !get_int(di));
            di->checked = !di->checked;
        } else {
            for (int i = 0; i < dd->n; i++) {
                dialog_item_data *o = &dd->items[i];
                if (o->item->type != ITEM_CHECKBOX ||
                    o->item->gid != item->gid || o->item->dlen < 4)
                    continue;
                // Every member of the group gets the chosen number, so dialog_ok writes the same
                // value whichever item it copies, even when several share one variable. The flags
                // are cleared here and the chosen one is set after the loop.
                set_int(o, item->gnum);
                o->checked = 0;
            }
            di->checked = 1;
        }
        draw_dialog(dd);
        return;
    case ITEM_BUTTON:
        // The function may close the dialog: nothing of it is touched
        // after this.
        if (item->fn)
            item->fn(dd, di);
        return;
    default:
        return;
    }
}

static void
focus_item(dialog_data *dd, int i)
{
    dd->selected = i;
    draw_dialog(dd);
}

// Focus comes first because activating a button may delete the dialog, after which nothing could
// be drawn. Callers likewise return at once.
static void
focus_and_activate(dialog_data *dd, int i)
{
    focus_item(dd, i);
    activate_item(dd, &dd->items[i]);
}

// Replaces a field's text, cut to its buffer, with the cursor at its end.
// The view starts again at the start, as the old one may fall between a
// character and its marks in the new text.
static void
set_field_text(dialog_item_data *di, const unsigned char *text)
{
    int max = di->item->dlen - 1;
    if (max < 0)
        return;
    // Cutting between characters keeps half a character out of the buffer, and max leaves a byte
    // for the terminator.
    int n = text_cut(text, max);
    std::memmove(di->cdata, text, static_cast<std::size_t>(n));
    di->cdata[n] = 0;
    di->cpos = n;
    di->vpos = 0;
}

static void
delete_bytes(dialog_item_data *di, int from, int to)
{
    unsigned char *s = di->cdata;
    // The one extra byte moves the terminator along with the tail.
    std::memmove(s + from, s + to, std::strlen(as_chars(s + to)) + 1);
}

// The clipboard's text without control characters: a pasted line feed or
// escape must not end up in a URL, a file name or a bookmark.
static void
paste_into_field(dialog_item_data *di)
{
    unsigned char *clip = clipboard_read();
    if (!clip)
        return;
    int out = 0;
    for (int pos = 0; clip[pos];) {
        int cp;
        int n = text_char_at(clip, pos, &cp);
        bool control = cp < 32 || cp == 127 || (cp >= 0x80 && cp < 0xA0);
        if (!control) {
            // The text is compacted in place. out never passes pos, so no byte is overwritten
            // before it has been read.
            std::memmove(clip + out, clip + pos, static_cast<std::size_t>(n));
            out += n;
        }
        pos += n;
    }
    clip[out] = 0;
    // If nothing but control characters was there, the field keeps its text.
    if (out)
        set_field_text(di, clip);
    mem_free(clip);
}

// Menu function of the completion popup; the menu data is the dialog.
static void
completion_chosen(terminal *, void *text, void *data)
{
    auto *dd = static_cast<dialog_data *>(data);
    // The field is the selected item at the time of the choice; the menu carries no other link to
    // it.
    dialog_item_data *di = &dd->items[dd->selected];
    set_field_text(di, static_cast<unsigned char *>(text));
    draw_dialog(dd);
}

// Completes the field from its private history: one match is taken at
// once, several are offered in a menu.
static void
complete_field(dialog_data *dd, dialog_item_data *di)
{
    // The whole content is the prefix to match, wherever the cursor is. An empty field therefore
    // matches every entry.
    std::size_t len = std::strlen(as_chars(di->cdata));
    int matches = 0;
    history_entry *match = nullptr;
    for (history_entry *e : list_range<history_entry>(&di->history))
        if (!std::strncmp(as_chars(e->text), as_chars(di->cdata), len)) {
            matches++;
            match = e;
        }
    if (!matches)
        return;
    if (matches == 1) {
        // A single match goes through the menu's own function, so both ways set the text and
        // redraw alike.
        completion_chosen(dd->win->term, match->text, dd);
        return;
    }
    menu_item *items = menu_new(1);
    if (!items)
        return;
    for (history_entry *e : list_range<history_entry>(&di->history))
        if (!std::strncmp(as_chars(e->text), as_chars(di->cdata), len))
            menu_add_item(&items, plain_ref(as_chars(e->text)), plain_ref(""),
                          plain_ref(""), completion_chosen, e->text, 0);
    menu_open(dd->win->term, items, dd);
}

enum : int {
    FIELD_UNHANDLED = 0,
    FIELD_HANDLED = 1,  // Changed: draw the field again.
    FIELD_CONSUMED = 2, // Nothing more to do.
};

// Tries the key as an editing action first, then as a character to insert. The result tells
// dialog_key whether to redraw the field, stop, or go on treating the key as one for the dialog.
static int
field_key(dialog_data *dd, dialog_item_data *di, event *ev)
{
    unsigned char *s = di->cdata;
    int len = static_cast<int>(std::strlen(as_chars(s)));
    bool secret = di->item->type == ITEM_PASSWORD;
    switch (key_to_action(KEYMAP_EDIT, ev, nullptr)) {
    case ACT_LEFT:
        di->cpos = text_prev_cluster(s, di->cpos);
        return FIELD_HANDLED;
    case ACT_RIGHT:
        if (di->cpos < len)
            di->cpos = text_next_cluster(s, di->cpos);
        return FIELD_HANDLED;
    case ACT_HOME:
        di->cpos = 0;
        return FIELD_HANDLED;
    case ACT_END:
        di->cpos = len;
        return FIELD_HANDLED;
    case ACT_BACKSPACE:
        if (di->cpos > 0) {
            int p = text_prev_cluster(s, di->cpos);
            // What backspace removes depends on the base character: either it goes with all its
            // marks, or just the last code point before the cursor does.
            if (!unicode_backspace_takes_cluster(
                    static_cast<std::uint32_t>(text_cluster_base(s, p))))
                p = text_prev_char(s, di->cpos);
            delete_bytes(di, p, di->cpos);
            di->cpos = p;
        }
        return FIELD_HANDLED;
    case ACT_DELETE:
        if (di->cpos < len)
            delete_bytes(di, di->cpos, text_next_cluster(s, di->cpos));
        return FIELD_HANDLED;
    case ACT_KILL_TO_BOL:
        delete_bytes(di, 0, di->cpos);
        di->cpos = 0;
        return FIELD_HANDLED;
    case ACT_KILL_TO_EOL:
        s[di->cpos] = 0;
        return FIELD_HANDLED;
    case ACT_UP:
        // next leads to older entries. At the oldest, or with no history, the key is left to
        // dialog_key, which then moves the focus if it is an arrow.
        if (di->cur_hist->next == &di->history)
            return FIELD_UNHANDLED;
        di->cur_hist = di->cur_hist->next;
        set_field_text(di, list_entry<history_entry>(di->cur_hist)->text);
        return FIELD_HANDLED;
    case ACT_DOWN:
        if (di->cur_hist == &di->history)
            return FIELD_UNHANDLED;
        di->cur_hist = di->cur_hist->prev;
        // Moving down past the newest entry reaches the anchor and empties the field; text typed
        // before browsing is not kept.
        if (di->cur_hist == &di->history)
            set_field_text(di, as_bytes(""));
        else
            set_field_text(di, list_entry<history_entry>(di->cur_hist)->text);
        return FIELD_HANDLED;
    case ACT_COPY_CLIPBOARD:
        // A password never leaves its field.
        if (!secret)
            clipboard_write(s);
        return FIELD_UNHANDLED;
    case ACT_CUT_CLIPBOARD:
        if (secret)
            return FIELD_CONSUMED;
        clipboard_write(s);
        s[0] = 0;
        di->cpos = 0;
        return FIELD_HANDLED;
    case ACT_PASTE_CLIPBOARD:
        paste_into_field(di);
        return FIELD_HANDLED;
    case ACT_AUTO_COMPLETE:
        complete_field(dd, di);
        return FIELD_CONSUMED;
    default:
        break;
    }
    int cp = typed_char(ev);
    // Characters with a modifier are left to dialog_key, which can take them as a button's hot key
    // even while a field has the focus.
    if (cp < 32 || ev->y)
        return FIELD_UNHANDLED;
    // A typed character belongs to the field even when it does not fit:
    // it must never act as a button's hot key instead.
    unsigned char buf[4];
    int n = utf8_encode(static_cast<std::uint32_t>(cp), buf);
    // The sizes are bytes, with one kept for the terminator. With dlen 10 and 8 bytes used, "a"
    // fits (9 <= 9) but "é" with its two bytes does not (10 > 9).
    if (len + n <= di->item->dlen - 1) {
        // Open a gap at the cursor first; the extra byte takes the terminator along.
        std::memmove(s + di->cpos + n, s + di->cpos,
                     static_cast<std::size_t>(len - di->cpos + 1));
        std::memcpy(s + di->cpos, buf, static_cast<std::size_t>(n));
        di->cpos += n;
        // A mark joins the character before it; a character typed before
        // marks that stood alone takes them, and the cursor goes after
        // them, never between a character and its marks.
        while (text_mark_at(s, di->cpos))
            di->cpos = text_next_char(s, di->cpos);
    }
    return FIELD_HANDLED;
}

// A focused field sees the key first. What it leaves is tried in order as activation of the
// focused item, a button's hot key, the default or escape button, and movement of the focus. Needs
// at least one item, which dialog_handler checks.
static void
dialog_key(dialog_data *dd, event *ev)
{
    dialog_item_data *di = &dd->items[dd->selected];
    if (is_field(di)) {
        int r = field_key(dd, di, ev);
        if (r == FIELD_HANDLED) {
            draw_dialog_item(dd, di, true);
            term_redraw_from(dd->win);
        }
        if (r != FIELD_UNHANDLED)
            return;
    }
    int key = ev->x;
    bool plain = ev->y == 0;
    // Enter on a button presses that button. On other items it falls through to the button flagged
    // BUTTON_ENTER further down.
    if ((key == KEY_ENTER && di->item->type == ITEM_BUTTON) ||
        (key == ' ' && plain)) {
        activate_item(dd, di);
        return;
    }
    int cp = typed_char(ev);
    // Space is left out, as it activates the focused item above. Case is folded on both sides, so
    // either case of a label's first letter works, and the first matching button wins.
    if (cp > 32) {
        for (int i = 0; i < dd->n; i++) {
            const dialog_item *item = dd->items[i].item;
            if (item->type == ITEM_BUTTON &&
                ui_char_upper(first_char(ui_text(dd->win->term, item->text))) ==
                    ui_char_upper(cp)) {
                focus_and_activate(dd, i);
                return;
            }
        }
    }
    if (key == KEY_ENTER || key == KEY_ESC) {
        int flag = key == KEY_ENTER ? BUTTON_ENTER : BUTTON_ESC;
        for (int i = 0; i < dd->n; i++) {
            const dialog_item *item = dd->items[i].item;
            if (item->type == ITEM_BUTTON && item->gid & flag) {
                focus_and_activate(dd, i);
                return;
            }
        }
        return;
    }
    if ((key == KEY_TAB && plain) || key == KEY_DOWN || key == KEY_RIGHT) {
        focus_item(dd, (dd->selected + 1) % dd->n);
        return;
    }
    // Plain Tab was handled above, so Tab gets here with a modifier and goes backwards. Adding n
    // before the subtraction keeps the index from going negative: from item 0 of 3 it is (0 + 3 -
    // 1) % 3 = 2.
    if (key == KEY_TAB || key == KEY_UP || key == KEY_LEFT) {
        focus_item(dd, (dd->selected + dd->n - 1) % dd->n);
        return;
    }
}

// Mouse.

static bool
on_row(const event *ev, const dialog_item_data *di, int cells)
{
    return ev->y == di->y && ev->x >= di->x && ev->x < di->x + cells;
}

// Whether the item takes the mouse event.
static bool
item_mouse(dialog_data *dd, int i, event *ev)
{
    dialog_item_data *di = &dd->items[i];
    int action = static_cast<int>(ev->b) & MOUSE_ACTION_MASK;
    if (action == MOUSE_WHEEL)
        return false;
    switch (di->item->type) {
    case ITEM_CHECKBOX:
    case ITEM_BUTTON: {
        int cells = di->item->type == ITEM_CHECKBOX
                        ? 3
                        : button_cells(dd->win->term, di);
        if (!on_row(ev, di, cells))
            return false;
        // Any button event on the item gives it the focus, but only the release activates it.
        // Activation comes last, since it may close the dialog.
        focus_item(dd, i);
        if (action == MOUSE_UP)
            activate_item(dd, di);
        return true;
    }
    case ITEM_FIELD:
    case ITEM_PASSWORD: {
        if (!on_row(ev, di, di->l))
            return false;
        int target = ev->x - di->x;
        int pos = di->vpos;
        int col = 0;
        while (di->cdata[pos]) {
            int w = field_cluster_cells(di, di->cdata, pos);
            // A click on the second cell of a wide character leaves the cursor before it: target
            // is 1 and 0 + 2 > 1 stops the walk. A click past the text puts the cursor at its end.
            if (col + w > target)
                break;
            col += w;
            pos = text_next_cluster(di->cdata, pos);
        }
        di->cpos = pos;
        focus_item(dd, i);
        return true;
    }
    case ITEM_BOX:
        if (action != MOUSE_UP || ev->y < di->y ||
            ev->y >= di->y + di->item->gid || ev->x < di->x ||
            ev->x >= di->x + di->l)
            return false;
        box_sel_set_visible(di, ev->y - di->y);
        draw_dialog(dd);
        return true;
    default:
        return false;
    }
}

// The window function of all dialogs made by dialog_open. It stores the window in the record
// first, as the hooks, layouts and drawing functions reach the terminal through dd->win.
void
dialog_handler(window *win, event *ev, int)
{
    auto *dd = static_cast<dialog_data *>(win->data);
    dd->win = win;
    // The dialog's own hook may swallow an event, including EVENT_INIT, but not EVENT_ABORT: the
    // cleanup below has to run whatever the hook returns.
    if (dd->dlg->handle_event &&
        dd->dlg->handle_event(dd, ev) == EVENT_PROCESSED &&
        ev->kind != EVENT_ABORT)
        return;
    switch (ev->kind) {
    case EVENT_INIT:
        init_items(dd);
        redraw_dialog(dd);
        return;
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        redraw_dialog(dd);
        return;
    case EVENT_MOUSE:
        for (int i = 0; i < dd->n; i++)
            if (item_mouse(dd, i, ev))
                return;
        return;
    case EVENT_KEY:
        if (dd->n)
            dialog_key(dd, ev);
        return;
    case EVENT_ABORT:
        // The order matters: the abort hook may still use the dialog and its data, and ml goes
        // last because the dialog and its items can themselves live in blocks on it.
        if (dd->dlg->abort)
            dd->dlg->abort(dd);
        for (int i = 0; i < dd->n; i++)
            free_private_history(&dd->items[i]);
        ptr_list_free(dd->ml);
        dd->ml = nullptr;
        return;
    default:
        return;
    }
}

// Buttons and validation.

int
dialog_validate(dialog_data *dlg)
{
    for (int i = 0; i < dlg->n; i++) {
        dialog_item_data *di = &dlg->items[i];
        int type = di->item->type;
        if ((type == ITEM_CHECKBOX || type == ITEM_FIELD ||
             type == ITEM_PASSWORD) &&
            di->item->fn && di->item->fn(dlg, di)) {
            focus_item(dlg, i);
            return 1;
        }
    }
    return 0;
}

// Nothing is stored unless all items pass, so the caller's data never gets half of a rejected
// dialog.
int
dialog_ok(dialog_data *dlg, dialog_item_data *)
{
    if (dialog_validate(dlg))
        return 1;
    for (int i = 0; i < dlg->n; i++) {
        dialog_item_data *di = &dlg->items[i];
        // A box's working copy is its view state, not a value, so it is not copied back.
        if (di->item->type != ITEM_BOX && di->item->dlen > 0 && di->item->data)
            std::memcpy(di->item->data, di->cdata,
                        static_cast<std::size_t>(di->item->dlen));
    }
    // Refresh runs after the values are stored and before the window goes, as deleting it may free
    // the dialog that holds the pointers.
    if (dlg->dlg->refresh)
        dlg->dlg->refresh(dlg->dlg->refresh_data);
    window_delete(dlg->win);
    return 0;
}

// The edits are dropped simply by never copying them back.
int
dialog_cancel(dialog_data *dlg, dialog_item_data *)
{
    window_delete(dlg->win);
    return 0;
}

// A validation error: a message box whose one button, Cancel, takes both
// Enter and Escape.
static void
validation_error(dialog_data *dd, int title, int text)
{
    message_box(dd->win->term, nullptr, ui_ref(title), ALIGN_CENTER,
                {ui_ref(text)}, nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// Accepts a whole decimal number between the item's gid and gnum, both included. With 1 and 65535,
// "12a" is reported as not a number and "70000" as out of range.
int
validate_number(dialog_data *dlg, dialog_item_data *di)
{
    const char *s = as_chars(di->cdata);
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an old value has to be
    // removed first.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end) {
        validation_error(dlg, T_BAD_NUMBER, T_NUMBER_EXPECTED_IN_FIELD);
        return 1;
    }
    if (errno == ERANGE || v < di->item->gid || v > di->item->gnum) {
        validation_error(dlg, T_BAD_NUMBER, T_NUMBER_OUT_OF_RANGE);
        return 1;
    }
    return 0;
}

// One byte above the space is enough to pass. The bytes are unsigned, so those of non-ASCII
// characters count as content.
int
validate_nonempty(dialog_data *dlg, dialog_item_data *di)
{
    for (const unsigned char *p = di->cdata; *p; p++)
        if (*p > ' ')
            return 0;
    validation_error(dlg, T_BAD_STRING, T_EMPTY_STRING_NOT_ALLOWED);
    return 1;
}

// List boxes.

void
box_sel_move(dialog_item_data *di, int d)
{
    box_state *b = box_of(di);
    int count = count_entries(b);
    b->list_len = count;
    if (!count) {
        b->sel = -1;
        return;
    }
    int n = b->sel + d;
    if (n > count - 1)
        n = count - 1;
    if (n < 0)
        n = 0;
    int height = di->item->gid;
    if (n >= b->box_top + height) {
        // Put the new selection on the last visible row: with 5 rows, box_top 0 and n = 7, box_top
        // becomes 3 and rows 3 to 7 show.
        b->box_top = n - height + 1;
        if (b->box_top < 0)
            internal_error("Newly calculated box_top is an extremely wrong "
                           "value (%d). It should not be below zero.",
                           b->box_top);
    } else if (n < b->box_top) {
        b->box_top = n;
    }
    b->sel = n;
}

// Selects the entry shown on row r of the box.
void
box_sel_set_visible(dialog_item_data *di, int r)
{
    box_state *b = box_of(di);
    // Only the rows the box shows: a click below it picks nothing hidden.
    if (r < 0 || r >= di->item->gid)
        return;
    int count = count_entries(b);
    b->list_len = count;
    int n = b->box_top + r;
    // Blank rows under a short list select its last entry; for an empty list this gives -1, no
    // selection.
    b->sel = n > count - 1 ? count - 1 : n;
}

// Memory lists.

bool
dialog_block_new(dialog_block *out, int n_items, std::size_t state_size)
{
    std::size_t items_at = block_aligned(sizeof(dialog));
    std::size_t state_at = block_aligned(
        items_at + static_cast<std::size_t>(n_items) * sizeof(dialog_item));
    std::size_t size = state_at + state_size;
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    if (!block)
        return false;
    std::memset(block, 0, size);
    out->ml = ptr_list_make(block, nullptr);
    if (!out->ml) {
        mem_free(block);
        return false;
    }
    out->d = reinterpret_cast<dialog *>(block);
    out->items = reinterpret_cast<dialog_item *>(block + items_at);
    out->state = block + state_at;
    return true;
}

// Puts the block on the list; false, with the block freed, when the list
// could not grow.
static bool
ml_add(ptr_list_word **ml, void *block)
{
    // ptr_list_add's outcome is read from the count. Starting from -1 for a missing list makes a
    // newly created one count as changed.
    std::intptr_t before = *ml ? (*ml)[0].count : -1;
    ptr_list_add(ml, block, nullptr);
    if (*ml && (*ml)[0].count != before)
        return true;
    mem_free(block);
    return false;
}

// Message boxes.

// The text pieces of a message box, in its own block.
struct msg_box_text {
    int count;
    text_ref pieces[1]; // count of them.
};

// Joins the pieces into one text on each layout, then measures and draws it with the buttons
// below. When memory for the text runs out the box appears without it, so its buttons can still be
// used.
static void
msg_box_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *texts = static_cast<const msg_box_text *>(dlg->dlg->udata);
    text_buf joined = {str_new(&joined.len), 0, false};
    joined.failed = !joined.s;
    for (int i = 0; i < texts->count; i++)
        text_add(&joined, ui_text(t, texts->pieces[i]));
    const char *text = joined.failed || !joined.s ? "" : as_chars(joined.s);
    // ALIGN_MULTI_TEXT says how the text was given, not how to place it, so it is masked out
    // before layout_text sees the value.
    int align = dlg->dlg->align & ~ALIGN_MULTI_TEXT;
    int nb = dlg->n;
    int widest = text_width_max(text);
    int narrowest = text_width_min(text);
    // A box may have no buttons; the width functions must not be asked then.
    if (nb && buttons_width_max(t, dlg->items, nb) > widest)
        widest = buttons_width_max(t, dlg->items, nb);
    if (nb && buttons_width_min(t, dlg->items, nb) > narrowest)
        narrowest = buttons_width_min(t, dlg->items, nb);
    int w = dialog_content_width(t, widest, narrowest);
    int rw = 0;
    int y = 0;
    layout_text(nullptr, text, 0, &y, w, &rw, COLOR_DIALOG, align);
    y++;
    layout_buttons(nullptr, dlg, dlg->items, nb, 0, &y, w, &rw, ALIGN_CENTER);
    place_dialog(dlg, rw, y);
    y = dlg->y + 3;
    layout_text(t, text, dlg->x + 6, &y, rw, nullptr, COLOR_DIALOG, align);
    y++;
    layout_buttons(t, dlg, dlg->items, nb, dlg->x + 6, &y, rw, nullptr,
                   ALIGN_CENTER);
    // text points into this buffer, so it can go only after the drawing pass.
    if (joined.s)
        mem_free(joined.s);
}

static int
msg_box_button_pressed(dialog_data *dlg, dialog_item_data *di)
{
    // The window is fetched before the callback runs, so that closing it needs nothing more from
    // the dialog record.
    window *win = dlg->win;
    if (di->item->udata_fn)
        di->item->udata_fn(dlg->dlg->udata2);
    window_delete(win);
    return 0;
}

static bool
has_text(text_ref ref)
{
    return ref.string || ref.number;
}

// Builds dialog, buttons and text pieces in one block on ml, so the caller's lists need not
// outlive the call. Takes over ml, freeing it if the box cannot be made. Buttons with no text are
// left out, which lets callers pass optional ones.
void
message_box(terminal *term, ptr_list_word *ml, text_ref title, int align,
            std::initializer_list<text_ref> text, void *udata2,
            std::initializer_list<msg_box_button> buttons)
{
    int nb = 0;
    for (const msg_box_button &b : buttons)
        if (has_text(b.text))
            nb++;
    std::size_t items_at = sizeof(dialog);
    // One item more than the buttons: zeroed, it is the closing record at which dialog_open stops
    // counting.
    std::size_t texts_at =
        items_at + static_cast<std::size_t>(nb + 1) * sizeof(dialog_item);
    std::size_t size =
        texts_at + sizeof(msg_box_text) + text.size() * sizeof(text_ref);
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    if (!block) {
        ptr_list_free(ml);
        return;
    }
    std::memset(block, 0, size);
    // From here the block belongs to ml and is released with it when the window closes.
    if (!ml_add(&ml, block)) {
        ptr_list_free(ml);
        return;
    }
    auto *d = reinterpret_cast<dialog *>(block);
    auto *items = reinterpret_cast<dialog_item *>(block + items_at);
    auto *texts = reinterpret_cast<msg_box_text *>(block + texts_at);
    texts->count = static_cast<int>(text.size());
    int i = 0;
    for (text_ref t : text)
        texts->pieces[i++] = t;
    i = 0;
    for (const msg_box_button &b : buttons) {
        if (!has_text(b.text))
            continue;
        items[i].type = ITEM_BUTTON;
        // The flags go into gid, where dialog_key looks for BUTTON_ENTER and BUTTON_ESC.
        items[i].gid = b.flags;
        items[i].fn = msg_box_button_pressed;
        items[i].udata_fn = b.fn;
        items[i].text = b.text;
        i++;
    }
    d->title = title;
    d->layout = msg_box_layout;
    d->udata = texts;
    d->udata2 = udata2;
    d->align = align;
    d->items = items;
    dialog_open(term, d, ml);
}

// Input boxes.

struct input_box_state {
    text_ref prompt;
    void *data;
    void (*ok_fn)(void *data, unsigned char *text);
    void (*cancel_fn)(void *data);
};

static void
input_box_layout(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *st = static_cast<const input_box_state *>(dlg->dlg->udata);
    const char *prompt = ui_text(t, st->prompt);
    dialog_item_data *field = &dlg->items[0];
    dialog_item_data *buttons = dlg->items + 1;
    int widest = text_width_max(prompt);
    // Ask for room for the whole buffer, so that the text scrolls only where the terminal is too
    // narrow.
    if (field->item->dlen > widest)
        widest = field->item->dlen;
    if (buttons_width_max(t, buttons, 2) > widest)
        widest = buttons_width_max(t, buttons, 2);
    int w = dialog_content_width(t, widest, text_width_min(prompt));
    int rw = 0;
    int y = 0;
    layout_text(nullptr, prompt, 0, &y, w, &rw, COLOR_DIALOG, ALIGN_LEFT);
    layout_field(nullptr, field, 0, &y, w);
    // The field fills the full width w, so the dialog must not shrink to a shorter prompt or
    // button row.
    if (w > rw)
        rw = w;
    y++;
    layout_buttons(nullptr, dlg, buttons, 2, 0, &y, w, &rw, ALIGN_CENTER);
    place_dialog(dlg, rw, y);
    y = dlg->y + 2;
    layout_text(t, prompt, dlg->x + 6, &y, rw, nullptr, COLOR_DIALOG,
                ALIGN_LEFT);
    layout_field(t, field, dlg->x + 6, &y, rw);
    y++;
    layout_buttons(t, dlg, buttons, 2, dlg->x + 6, &y, rw, nullptr,
                   ALIGN_CENTER);
}

// Records the text in the shared history and hands it to ok_fn, then lets dialog_ok store and
// close. dialog_ok validates again, so the check function runs twice for an accepted text.
static int
input_box_ok(dialog_data *dlg, dialog_item_data *di)
{
    if (dialog_validate(dlg))
        return 1;
    auto *st = static_cast<input_box_state *>(dlg->dlg->udata);
    dialog_item_data *field = &dlg->items[0];
    history_add_line(field->item->history, field->cdata);
    if (st->ok_fn)
        st->ok_fn(st->data, field->cdata);
    // This comes last: ok_fn is given the working copy itself, which must not be used once the
    // window is gone.
    return dialog_ok(dlg, di);
}

// Also runs for Escape, through BUTTON_ESC. The callback is called before the window is deleted
// because st lives in a block that goes with it.
static int
input_box_cancel(dialog_data *dlg, dialog_item_data *)
{
    auto *st = static_cast<input_box_state *>(dlg->dlg->udata);
    if (st->cancel_fn)
        st->cancel_fn(st->data);
    window_delete(dlg->win);
    return 0;
}

// length is the buffer size in bytes with its terminator, so the user can enter length - 1 bytes.
// Takes over ml, freeing it on failure, in which case neither callback is called.
void
input_box(terminal *term, ptr_list_word *ml, text_ref title, text_ref prompt,
          text_ref ok_text, text_ref cancel_text, void *data,
          input_history *history, int length, const unsigned char *def, int min,
          int max, dialog_item_fn check,
          void (*ok_fn)(void *data, unsigned char *text),
          void (*cancel_fn)(void *data))
{
    if (length < 1)
        length = 1;
    std::size_t items_at = sizeof(dialog);
    // Four records: the field, the two buttons and the zeroed one that closes the table.
    std::size_t state_at = items_at + 4 * sizeof(dialog_item);
    std::size_t buf_at = state_at + sizeof(input_box_state);
    std::size_t size = buf_at + static_cast<std::size_t>(length);
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    if (!block) {
        ptr_list_free(ml);
        return;
    }
    std::memset(block, 0, size);
    if (!ml_add(&ml, block)) {
        ptr_list_free(ml);
        return;
    }
    auto *d = reinterpret_cast<dialog *>(block);
    auto *items = reinterpret_cast<dialog_item *>(block + items_at);
    auto *st = reinterpret_cast<input_box_state *>(block + state_at);
    unsigned char *buf = block + buf_at;
    if (def) {
        // A default that is too long is cut between characters.
        int n = text_cut(def, length - 1);
        std::memcpy(buf, def, static_cast<std::size_t>(n));
        buf[n] = 0;
    }
    st->prompt = prompt;
    st->data = data;
    st->ok_fn = ok_fn;
    st->cancel_fn = cancel_fn;
    items[0].type = ITEM_FIELD;
    // The limits are put where validate_number looks for them; with another check function they
    // mean just what that function makes of them.
    items[0].gid = min;
    items[0].gnum = max;
    items[0].fn = check;
    items[0].history = history;
    items[0].dlen = length;
    // The buffer supplies the default when the dialog starts, and dialog_ok copies the accepted
    // text back into it.
    items[0].data = buf;
    items[1].type = ITEM_BUTTON;
    items[1].gid = BUTTON_ENTER;
    items[1].fn = input_box_ok;
    items[1].text = ok_text;
    items[2].type = ITEM_BUTTON;
    items[2].gid = BUTTON_ESC;
    items[2].fn = input_box_cancel;
    items[2].text = cancel_text;
    d->title = title;
    d->layout = input_box_layout;
    d->udata = st;
    d->items = items;
    dialog_open(term, d, ml);
}

// The history file.

static constexpr const char URL_HISTORY_FILE[] = "zemta.his";
static constexpr int HISTORY_LINE_MAX = 4095;

// Does nothing in anonymous mode or without a configuration directory; a missing file just leaves
// the history as it is.
void
history_file_load()
{
    if (anonymous || !config_home)
        return;
    unsigned char *path = config_file_path(URL_HISTORY_FILE);
    if (!path)
        return;
    FILE *f = std::fopen(as_chars(path), "rbe");
    mem_free(path);
    if (!f)
        return;
    char line[HISTORY_LINE_MAX + 1];
    while (std::fgets(line, sizeof line, f)) {
        // Drop the line feed; a last line without one keeps its last byte.
        std::size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = 0;
        // Lines are added to the front as they are read, so the last one in the file becomes the
        // newest entry. Empty lines are ignored by history_add_line.
        history_add_line(&goto_url_history, as_bytes(line));
    }
    std::fclose(f);
}

// Builds the whole file in memory first and then writes it in one call, so running out of memory
// at the start leaves the old file alone.
void
history_file_save()
{
    if (anonymous || !config_home)
        return;
    int len;
    unsigned char *text = str_new(&len);
    if (!text)
        return;
    // Oldest first, so that loading, which adds to the front, restores the
    // order.
    int lines = 0;
    // prev from the anchor is the tail, the oldest entry. Writing from there makes the newest the
    // last line, as loading expects.
    for (list_anchor *a = goto_url_history.entries.prev;
         a != &goto_url_history.entries && lines < HISTORY_MAX + 1;
         a = a->prev, lines++) {
        str_add(&text, &len, list_entry<history_entry>(a)->text);
        str_add_char(&text, &len, '\n');
    }
    unsigned char *path = config_file_path(URL_HISTORY_FILE);
    if (path) {
        // Mode 0600 lets only the file's owner read the visited addresses.
        write_file_atomically(as_chars(path), text, len, 0600);
        mem_free(path);
    }
    mem_free(text);
}
