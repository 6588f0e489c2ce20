// ui/menu.h: popup menus and the main menu bar.
//
// Both are windows whose data points at an array of menu items ended by an
// item without text. Choosing an item closes the open menus (unless the
// item opens another menu) and then calls its function, so the function
// runs with the menus gone and may open dialogs or menus of its own. Keys
// are read through the menu keymap.
//
// Who frees what: an array built with menu_new and menu_add_item carries
// its free flags in every item; a popup frees such an array (and, by the
// flags, its texts) when it closes, and also when it could not be opened.
// Static arrays have flags 0 and are never freed. The bar frees nothing.
//
// Main thread only.
#pragma once

#include "core/cell.h"
#include "terminal/terminal.h"
#include "ui/language.h"

// The hot key of an item that can never be selected: a separator line
// when the item has no text, else a plain line. Compared by address.
extern const char MENU_BAR[];

// Flags of free_i.
enum : int {
    MENU_FREE_ITEMS = 1, // The array is freed with the menu.
    MENU_FREE_TEXT = 2,  // Every text string too.
    MENU_FREE_RTEXT = 4, // Every rtext string too.
};

// The attributes of menus.
inline constexpr attr_byte COLOR_MENU = 0x38;          // Area, frame, items.
inline constexpr attr_byte COLOR_MENU_SELECTED = 0x07; // Selected item.
inline constexpr attr_byte COLOR_MENU_HOTKEY = 0x07;   // Hot-key letter.
inline constexpr attr_byte COLOR_MAINMENU = 0x38;
inline constexpr attr_byte COLOR_MAINMENU_SELECTED = 0x07;
inline constexpr attr_byte COLOR_MENU_FRAME = 0x38;

using menu_func = void (*)(terminal *term, void *item_data, void *menu_data);

struct menu_item {
    text_ref text = {};   // Shown on the left; none ends the array.
    text_ref rtext = {};  // Shown right-aligned (a key, ">"), may be empty.
    text_ref hotkey = {}; // Upper-case hot-key letters, or MENU_BAR.
    menu_func func = nullptr;
    void *data = nullptr;
    int in_m = 0;   // The item opens another menu: the open menus stay.
    int free_i = 0; // MENU_FREE_* bits, the same in every item of an array.
    // In the first item of an array built by menu_new and menu_add_item:
    // the items before the end item, so that adding one needs no walk.
    int count = 0;
};

// An open popup menu.
struct menu {
    int selected; // -1 for none.
    int view;     // First visible item.
    int xp, yp;   // Reference position taken from the window below.
    int x, y, width, height;
    int ni; // Items.
    void *data;
    window *win;
    menu_item *items;
};

// The open main menu bar.
struct mainmenu {
    int selected;
    int sp; // Column where the selected title's span starts.
    int ni;
    void *data;
    window *win;
    menu_item *items;
};

// A popup at the reference position of the window below, with item
// `index` (or the first selectable one after it) selected.
void menu_open(terminal *term, menu_item *items, void *data);
void menu_open_at(terminal *term, menu_item *items, void *data, int index);
// The bar; index -1 selects the first title and opens nothing, another
// index selects that title and opens its menu at once.
void menubar_open(terminal *term, menu_item *items, void *data, int index);

// An array holding only the end item, with the free flags; nullptr when
// memory ran out.
[[nodiscard]] menu_item *menu_new(int free_i);
// Appends an item before the end item. Out of memory, or an item without
// text, leaves the array as it was and frees the texts the flags hand over.
// A null array (menu_new failed) is left alone, texts and all.
void menu_add_item(menu_item **items, text_ref text, text_ref rtext,
                   text_ref hotkey, menu_func func, void *data, int in_m);
// Frees an array according to its flags.
void menu_free_items(menu_item *items);

// The window handlers, for telling menus from other windows.
void menu_handler(window *win, event *ev, int fwd);
void mainmenu_handler(window *win, event *ev, int fwd);
