// ui/menu.cpp: popup menus and the main menu bar.
#include "ui/menu.h"

#include "terminal/kbdbind.h"
#include "ui/bfu.h"

#include <cstring>

// Shows popup menus and a menu bar as windows on a terminal and calls the function of the chosen
// item. Key and mouse events reach two handlers, which move the selection, redraw and pass a
// choice to menu_choose; that normally closes the open menus first and calls the function last. A
// popup is placed at the position the window below stored while drawing, and a closing popup can
// pass its event down to that window. After a choice the menu may already be gone, so the calling
// code must not touch it again.
const char MENU_BAR[] = "";

// The string pointer is tested, not its characters, so an item whose text is an empty string still
// counts as an item and does not end the array. Separators depend on this.
static bool
has_text(text_ref ref)
{
    return ref.string || ref.number;
}

static bool
is_bar_item(const menu_item *it)
{
    return it->hotkey.string == MENU_BAR;
}

static int
count_items(const menu_item *items)
{
    int n = 0;
    while (has_text(items[n].text))
        n++;
    return n;
}

static window *
window_under(window *win)
{
    list_anchor *next = win->link.next;
    return next == &win->term->windows ? nullptr : list_entry<window>(next);
}

static bool
is_menu_window(const window *w)
{
    return w->handler == menu_handler || w->handler == mainmenu_handler;
}

// Building arrays.

menu_item *
menu_new(int free_i)
{
    // The zeroed block is one item without text, which already is a valid empty array: count is 0,
    // and the end item carries the flags for menu_add_item and menu_free_items to find.
    auto *items = mem_calloc<menu_item>();
    if (items)
        items[0].free_i = free_i;
    return items;
}

static void
free_texts(const menu_item *it, int flags)
{
    if (flags & MENU_FREE_TEXT && it->text.string)
        mem_free(const_cast<char *>(it->text.string));
    if (flags & MENU_FREE_RTEXT && it->rtext.string)
        mem_free(const_cast<char *>(it->rtext.string));
}

// The items an array of n items and its end item has room for: arrays
// grow by doubling, since a selection of a page may have a great many
// options and growing item by item would copy the array each time.
static std::size_t
room_for(int n)
{
    // The room is the smallest power of two that holds n + 1 items: 1 for n = 0, which is what
    // menu_new allocates, 2 for n = 1, 4 for n = 2 and 3, 8 for n = 4. No capacity is stored, so
    // allocation and growth must both agree with this function.
    std::size_t room = 1;
    while (room < static_cast<std::size_t>(n) + 1)
        room *= 2;
    return room;
}

void
menu_add_item(menu_item **items, text_ref text, text_ref rtext, text_ref hotkey,
              menu_func func, void *data, int in_m)
{
    if (!*items)
        return;
    int n = (*items)[0].count;
    int flags = (*items)[n].free_i;
    menu_item item = {text, rtext, hotkey, func, data, in_m, flags};
    // An item without text would end the array early (a text that could
    // not be made, say): it is left out.
    if (!has_text(text)) {
        free_texts(&item, flags);
        return;
    }
    menu_item *grown = *items;
    // Going from 1 to 2 items raises the room from 2 to 4 and reallocates; going from 2 to 3
    // leaves it at 4. When the memory cannot be had, *items still points to the old array.
    if (room_for(n + 1) > room_for(n)) {
        grown = static_cast<menu_item *>(
            mem_realloc(*items, room_for(n + 1) * sizeof(menu_item)));
        if (!grown) {
            free_texts(&item, flags);
            return;
        }
    }
    // The old end item is overwritten and a new one written behind it. The count goes in last
    // because for n = 0 the copied item, whose count is 0, has just replaced the first one.
    grown[n] = item;
    grown[n + 1] = {};
    grown[n + 1].free_i = flags;
    grown[0].count = n + 1;
    *items = grown;
}

void
menu_free_items(menu_item *items)
{
    if (!items)
        return;
    // The flags come from the end item, which exists even when nothing was added. Without
    // MENU_FREE_ITEMS the text flags have no effect here. The texts go before the array because
    // their pointers live in it.
    int n = count_items(items);
    int flags = items[n].free_i;
    if (!(flags & MENU_FREE_ITEMS))
        return;
    for (int i = 0; i < n; i++)
        free_texts(&items[i], flags);
    mem_free(items);
}

// Choosing.

static void
menu_choose(terminal *term, menu_item *items, int ni, int index, void *data)
{
    if (index < 0 || index >= ni || is_bar_item(&items[index]))
        return;
    // The item and the menu go away with the windows: keep what the call
    // needs.
    menu_item it = items[index];
    // Menus are closed from the top down until a window that is neither a popup nor the bar
    // appears, so a dialog beneath stays. Closing a popup can free the array, which is why the
    // item was copied by value. With in_m set nothing is closed.
    if (!it.in_m)
        while (!list_is_empty(&term->windows)) {
            window *top = list_entry<window>(term->windows.next);
            if (!is_menu_window(top))
                break;
            window_delete(top);
        }
    if (it.func)
        it.func(term, it.data, data);
}

// Whether the hot-key letters hold the character (in upper case).
static bool
hotkey_has(terminal *term, const menu_item *it, int cp)
{
    if (is_bar_item(it) || !has_text(it->hotkey))
        return false;
    const unsigned char *k = as_bytes(ui_text(term, it->hotkey));
    int up = ui_char_upper(cp);
    for (int pos = 0; k[pos];) {
        int c;
        pos += text_char_at(k, pos, &c);
        if (ui_char_upper(c) == up)
            return true;
    }
    return false;
}

// Popup menus.

static bool
selectable(const menu *m, int i)
{
    return i >= 0 && i < m->ni && !is_bar_item(&m->items[i]);
}

// Moves the selection by d (-1, 0, +1) to a selectable item and keeps the
// view around it with up to two items of context.
static void
scroll_menu(menu *m, int d)
{
    // c is the context kept around the selection and v the number of lines inside the frame. A
    // menu of height 10 has v = 8 and c = (10 - 3) / 2 = 3, cut to 2; one of height 4 has v = 2
    // and c = 0.
    int c = (m->height - 3) / 2;
    c = c < 0 ? 0 : c > 2 ? 2 : c;
    int v = m->height - 2;
    if (v < 0)
        v = 0;
    m->selected += d;
    // Running into an end turns the search round, so that a separator at
    // the end never leaves the menu without a selection.
    for (int tries = 0; tries < 2 * (m->ni + 1); tries++) {
        // Take five items, the last a separator, with item 3 selected and d = 1: item 4 is
        // refused, 5 is pulled back to 4 while d becomes -1, and the search ends on item 3 again.
        // The loop bound leaves room for a run to one end and back.
        if (m->selected < 0) {
            m->selected = 0;
            d = d < 0 ? -d : d;
        }
        if (m->selected >= m->ni) {
            m->selected = m->ni - 1;
            d = d > 0 ? -d : d;
        }
        if (selectable(m, m->selected)) {
            // With v = 8, c = 2 and view 0, item 6 passes the limit 0 + 8 - 2 - 1 = 5, so view
            // becomes 6 - 8 + 2 + 1 = 1 and two lines stay visible below it. The clamps to the
            // last full page and then to 0 come afterwards and win over the context.
            if (m->selected < m->view + c)
                m->view = m->selected - c;
            if (m->selected >= m->view + v - c - 1)
                m->view = m->selected - v + c + 1;
            if (m->view > m->ni - v)
                m->view = m->ni - v;
            if (m->view < 0)
                m->view = 0;
            return;
        }
        if (!d)
            break;
        m->selected += d;
    }
    m->selected = -1;
    m->view = 0;
}

static void
menu_geometry(menu *m)
{
    terminal *term = m->win->term;
    window_get_parent_pos(m->win, &m->xp, &m->yp);
    int width = 4;
    for (int i = 0; i < m->ni; i++) {
        const menu_item *it = &m->items[i];
        int tl = text_cells(as_bytes(ui_text(term, it->text)));
        int rl = has_text(it->rtext)
                     ? text_cells(as_bytes(ui_text(term, it->rtext)))
                     : 0;
        // Frame and margins take four cells, and two more separate the texts. Texts of 10 and 3
        // cells give a width of 19: counted from the menu's edge, the left one fills columns 2 to
        // 11 and the right one 14 to 16. draw_menu uses the same margins.
        int w = rl ? tl + rl + 6 : tl + 4;
        if (w > width)
            width = w;
    }
    if (width > term->width)
        width = term->width;
    int height = m->ni + 2;
    if (height > term->height)
        height = term->height;
    m->width = width;
    m->height = height;
    m->x = m->xp < 0 ? 0 : m->xp;
    if (m->x + width > term->width)
        m->x = term->width - width;
    m->y = m->yp < 0 ? 0 : m->yp;
    if (m->y + height > term->height)
        m->y = term->height - height;
    // Stepping back one and scrolling forward one lands on the same item if it can be selected,
    // else on a selectable one near it. The view is fitted to the new height on the way.
    m->selected--;
    scroll_menu(m, 1);
}

static void
draw_separator(terminal *term, const menu *m, int row)
{
    attr_byte a = COLOR_MENU_FRAME | ATTR_FRAME;
    term_set_cell(term, m->x, row, make_cell(0xC3, a));
    for (int i = 1; i < m->width - 1; i++)
        term_set_cell(term, m->x + i, row, make_cell(0xC4, a));
    term_set_cell(term, m->x + m->width - 1, row, make_cell(0xB4, a));
}

// Draws the right text so that its last cell is in column `last`, keeping
// its end when it must be cut.
static void
draw_rtext(terminal *term, const unsigned char *s, int last, int row, int room,
           attr_byte attr)
{
    int pos = 0;
    while (s[pos] && text_cells(s + pos) > room)
        pos = text_next_char(s, pos);
    int n = text_cells(s + pos);
    draw_text(term, last - n + 1, row, n, s + pos, attr);
}

// The text from column x, with the first character that is a hot-key
// letter drawn in the hot-key attribute when hot is set.
static void
draw_item_text(terminal *term, const menu_item *it, int x, int row, int room,
               attr_byte attr, bool hot)
{
    const unsigned char *s = as_bytes(ui_text(term, it->text));
    int used = draw_text(term, x, row, room, s, attr);
    if (!hot)
        return;
    int col = 0;
    // The search ends at the cells draw_text filled, so a hot letter that was cut off is not
    // coloured outside the menu. The first match ends it too, so one letter is marked even if
    // several would fit.
    for (int pos = 0; s[pos] && col < used;) {
        int cp;
        pos += text_char_at(s, pos, &cp);
        if (hotkey_has(term, it, cp)) {
            term_set_color(term, x + col, row, COLOR_MENU_HOTKEY);
            return;
        }
        col += ui_char_width(cp);
    }
}

static void
draw_menu(menu *m)
{
    terminal *term = m->win->term;
    term_fill(term, m->x + 1, m->y + 1, m->width - 2, m->height - 2,
              make_cell(' ', COLOR_MENU));
    term_draw_frame(term, m->x, m->y, m->width, m->height, COLOR_MENU_FRAME, 1);
    int room = m->width - 4;
    for (int i = m->view; i < m->ni && i - m->view < m->height - 2; i++) {
        const menu_item *it = &m->items[i];
        int row = m->y + 1 + i - m->view;
        if (is_bar_item(it) && !*ui_text(term, it->text)) {
            draw_separator(term, m, row);
            continue;
        }
        bool sel = i == m->selected;
        attr_byte a = sel ? COLOR_MENU_SELECTED : COLOR_MENU;
        if (sel) {
            term_set_cursor(term, m->x + 1, row, term->width - 1,
                            term->height - 1);
            // The right edge of the selected row becomes this window's stored position, from which
            // menu_geometry places a popup opened by the item. A new selection must therefore be
            // drawn before it is chosen.
            window_set_pos(m->win, m->x + m->width, row);
            term_fill(term, m->x + 1, row, m->width - 2, 1, make_cell(' ', a));
        }
        if (has_text(it->rtext) && room > 0)
            draw_rtext(term, as_bytes(ui_text(term, it->rtext)),
                       m->x + m->width - 3, row, room, a);
        draw_item_text(term, it, m->x + 2, row, room, a,
                       !sel && !is_bar_item(it));
    }
    term_redraw_from(m->win);
}

// Takes over the items: if the record or the window cannot be made they are freed here by their
// flags, otherwise menu_handler frees them on EVENT_ABORT. A caller must not use an array with
// MENU_FREE_ITEMS after this call.
void
menu_open_at(terminal *term, menu_item *items, void *data, int index)
{
    if (!items)
        return;
    auto *m = mem_calloc<menu>();
    if (!m) {
        menu_free_items(items);
        return;
    }
    m->selected = index;
    m->ni = count_items(items);
    m->data = data;
    m->items = items;
    if (!window_add(term, menu_handler, m))
        menu_free_items(items);
}

void
menu_open(terminal *term, menu_item *items, void *data)
{
    menu_open_at(term, items, data, 0);
}

static bool
menu_contains(const menu *m, int x, int y)
{
    return x >= m->x && x < m->x + m->width && y >= m->y &&
           y < m->y + m->height;
}

static bool
menu_inside_contains(const menu *m, int x, int y)
{
    return x > m->x && x < m->x + m->width - 1 && y > m->y &&
           y < m->y + m->height - 1;
}

static void
menu_mouse(menu *m, event *ev)
{
    window *win = m->win;
    int action = static_cast<int>(ev->b) & MOUSE_ACTION_MASK;
    if (menu_contains(m, ev->x, ev->y)) {
        if (action == MOUSE_WHEEL) {
            scroll_menu(m, static_cast<int>(ev->b) == MOUSE_WHEEL_UP ? -1 : 1);
            draw_menu(m);
            return;
        }
        if (ev->y <= m->y || ev->y >= m->y + m->height - 1)
            return;
        // With the menu at row 3 and view 2, screen row 5 gives item 2 + 5 - 3 - 1 = 3. The
        // frame's rows were refused just before; selectable refuses separators.
        int i = m->view + ev->y - m->y - 1;
        if (!selectable(m, i))
            return;
        m->selected = i;
        draw_menu(m);
        // A press opens a submenu at once, so the button can stay held, while an ordinary item
        // waits for the release.
        if (action == MOUSE_UP || (action == MOUSE_DOWN && m->items[i].in_m))
            menu_choose(win->term, m->items, m->ni, i, m->data);
        return;
    }
    if (action == MOUSE_DOWN) {
        window_delete_ev(win, ev);
        return;
    }
    if (action == MOUSE_WHEEL)
        return;
    // A release or a drag outside: it belongs to the bar or to a menu
    // further down when it is over one of them.
    for (window *w = win; w; w = window_under(w)) {
        if (w->handler == mainmenu_handler) {
            if (ev->y == 0)
                window_delete_ev(win, ev);
            return;
        }
        if (w->handler != menu_handler)
            return;
        if (menu_inside_contains(static_cast<menu *>(w->data), ev->x, ev->y)) {
            window_delete_ev(win, ev);
            return;
        }
    }
}

static void
menu_key(menu *m, event *ev)
{
    window *win = m->win;
    window *below = window_under(win);
    // Above the bar, left, right and Esc close the popup and go on to the bar, which changes title
    // or closes. Elsewhere left and Esc close this popup alone, and right chooses the item.
    bool under_bar = below && below->handler == mainmenu_handler;
    int h = m->height;
    int action = key_to_action(KEYMAP_MENU, ev, nullptr);
    switch (action) {
    case ACT_DOWN:
        scroll_menu(m, 1);
        draw_menu(m);
        return;
    case ACT_UP:
        scroll_menu(m, -1);
        draw_menu(m);
        return;
    case ACT_HOME:
        m->selected = -1;
        scroll_menu(m, 1);
        draw_menu(m);
        return;
    case ACT_END:
        m->selected = m->ni;
        scroll_menu(m, -1);
        draw_menu(m);
        return;
    case ACT_PAGE_DOWN:
        // scroll_menu adds the last step, so the move is h - 2, the number of lines shown: with h
        // = 12, 9 + 1 = 10.
        m->selected += h - 3;
        if (m->selected > m->ni)
            m->selected = m->ni;
        m->view += h - 2;
        if (m->view > m->ni - h + 2)
            m->view = m->ni - h + 2;
        if (m->view < 0)
            m->view = 0;
        scroll_menu(m, 1);
        draw_menu(m);
        return;
    case ACT_PAGE_UP:
        m->selected -= h - 3;
        if (m->selected < -1)
            m->selected = -1;
        m->view -= h - 2;
        if (m->view < 0)
            m->view = 0;
        scroll_menu(m, -1);
        draw_menu(m);
        return;
    case ACT_LEFT:
    case ACT_RIGHT:
        if (under_bar) {
            window_delete_ev(win, ev);
            return;
        }
        if (action == ACT_RIGHT)
            menu_choose(win->term, m->items, m->ni, m->selected, m->data);
        else
            window_delete(win);
        return;
    case ACT_ENTER:
        menu_choose(win->term, m->items, m->ni, m->selected, m->data);
        return;
    default:
        break;
    }
    int key = ev->x;
    if ((key >= KEY_F1 && key <= KEY_F12) || ev->y == KEY_MOD_ALT) {
        window_delete_ev(win, ev);
        return;
    }
    if (key == KEY_ESC) {
        if (under_bar)
            window_delete_ev(win, ev);
        else
            window_delete(win);
        return;
    }
    int cp = typed_char(ev);
    if (cp > 32) {
        int found = -1;
        // The loop runs on after a match, so of two items sharing a letter the later one is
        // chosen.
        for (int i = 0; i < m->ni; i++)
            if (hotkey_has(win->term, &m->items[i], cp))
                found = i;
        if (found >= 0) {
            m->selected = found;
            draw_menu(m);
            menu_choose(win->term, m->items, m->ni, found, m->data);
        }
        return;
    }
    if (key == KEY_ENTER || key == ' ')
        menu_choose(win->term, m->items, m->ni, m->selected, m->data);
}

void
menu_handler(window *win, event *ev, int)
{
    auto *m = static_cast<menu *>(win->data);
    // The record is made before its window exists, so the window pointer is filled in here, ahead
    // of the functions that read it.
    m->win = win;
    switch (ev->kind) {
    case EVENT_INIT:
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        menu_geometry(m);
        draw_menu(m);
        return;
    case EVENT_KEY:
        menu_key(m, ev);
        return;
    case EVENT_MOUSE:
        menu_mouse(m, ev);
        return;
    case EVENT_ABORT:
        menu_free_items(m->items);
        return;
    default:
        return;
    }
}

// The main menu bar.

static int
title_cells(terminal *term, const menu_item *it)
{
    return text_cells(as_bytes(ui_text(term, it->text)));
}

static void
draw_mainmenu(mainmenu *mm)
{
    terminal *term = mm->win->term;
    term_fill(term, 0, 0, term->width, 1, make_cell(' ', COLOR_MAINMENU));
    // A title of tl cells owns tl + 4 columns, its text two columns in. Titles of 4 and 6 cells
    // have spans starting at 2 and 10 and texts at 4 and 12. mainmenu_mouse walks the same sums,
    // so the two must change together.
    int p = 2;
    for (int i = 0; i < mm->ni; i++) {
        const menu_item *it = &mm->items[i];
        int tl = title_cells(term, it);
        const unsigned char *s = as_bytes(ui_text(term, it->text));
        if (i == mm->selected) {
            term_fill(term, p, 0, tl + 4, 1,
                      make_cell(' ', COLOR_MAINMENU_SELECTED));
            draw_text(term, p + 2, 0, tl, s, COLOR_MAINMENU_SELECTED);
            term_set_cursor(term, p, 0, term->width - 1, term->height - 1);
            window_set_pos(mm->win, p, 1);
            mm->sp = p;
        } else {
            draw_text(term, p + 2, 0, tl, s, COLOR_MAINMENU);
        }
        p += tl + 4;
    }
    term_redraw_from(mm->win);
}

static void
mainmenu_choose(mainmenu *mm)
{
    menu_choose(mm->win->term, mm->items, mm->ni, mm->selected, mm->data);
}

static void
mainmenu_key(mainmenu *mm, event *ev, int fwd)
{
    window *win = mm->win;
    int action = key_to_action(KEYMAP_MENU, ev, nullptr);
    int key = ev->x;
    if (action == ACT_ENTER || action == ACT_DOWN || action == ACT_UP ||
        action == ACT_PAGE_DOWN || action == ACT_PAGE_UP || key == ' ' ||
        key == KEY_ENTER) {
        mainmenu_choose(mm);
        return;
    }
    if (action == ACT_LEFT || action == ACT_RIGHT) {
        // Going left adds ni - 1 instead of subtracting 1, which keeps the sum from turning
        // negative: with 5 titles, 0 becomes (0 + 4) % 5 = 4. The test keeps an empty bar from
        // dividing by 0.
        if (mm->ni) {
            int d = action == ACT_LEFT ? mm->ni - 1 : 1;
            mm->selected = (mm->selected + d) % mm->ni;
        }
        draw_mainmenu(mm);
        if (fwd)
            mainmenu_choose(mm);
        return;
    }
    if (key == KEY_ESC) {
        window_delete(win);
        return;
    }
    int cp = typed_char(ev);
    // Alt and a letter also arrives here from a closing pull-down.
    if (cp > 32) {
        int found = -1;
        for (int i = 0; i < mm->ni; i++)
            if (hotkey_has(win->term, &mm->items[i], cp))
                found = i;
        if (found >= 0)
            mm->selected = found;
        draw_mainmenu(mm);
        if (found >= 0)
            mainmenu_choose(mm);
        return;
    }
    window_delete_ev(win, ev);
}

static void
mainmenu_mouse(mainmenu *mm, event *ev)
{
    int action = static_cast<int>(ev->b) & MOUSE_ACTION_MASK;
    if (action == MOUSE_WHEEL)
        return;
    if (ev->y != 0) {
        if (action == MOUSE_DOWN)
            window_delete_ev(mm->win, ev);
        return;
    }
    terminal *term = mm->win->term;
    int p = 2;
    for (int i = 0; i < mm->ni; i++) {
        int span = title_cells(term, &mm->items[i]) + 4;
        if (ev->x >= p && ev->x < p + span) {
            mm->selected = i;
            draw_mainmenu(mm);
            if (action == MOUSE_UP || mm->items[i].in_m)
                mainmenu_choose(mm);
            return;
        }
        p += span;
    }
}

void
mainmenu_handler(window *win, event *ev, int fwd)
{
    auto *mm = static_cast<mainmenu *>(win->data);
    mm->win = win;
    switch (ev->kind) {
    case EVENT_INIT:
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        draw_mainmenu(mm);
        return;
    case EVENT_KEY:
        mainmenu_key(mm, ev, fwd);
        return;
    case EVENT_MOUSE:
        mainmenu_mouse(mm, ev);
        return;
    default:
        return;
    }
}

// The bar keeps the items pointer and does not free it, so the array must outlive the window. An
// index past the end is pulled back to the last title.
void
menubar_open(terminal *term, menu_item *items, void *data, int index)
{
    auto *mm = mem_calloc<mainmenu>();
    if (!mm)
        return;
    mm->selected = index < 0 ? 0 : index;
    mm->ni = count_items(items);
    if (mm->selected >= mm->ni)
        mm->selected = mm->ni ? mm->ni - 1 : 0;
    mm->data = data;
    mm->items = items;
    window *win = window_add(term, mainmenu_handler, mm);
    if (!win || index < 0)
        return;
    // Opening at a title is the bar pressing Enter on it.
    event ev = {EVENT_KEY, KEY_ENTER, 0, 0};
    mainmenu_handler(win, &ev, 0);
}
