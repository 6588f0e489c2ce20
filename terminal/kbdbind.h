// terminal/kbdbind.h: the key bindings.
//
// The document view, the text fields and the menus do not read keys
// themselves: each asks key_to_action what a key event means in its
// keymap. Every keymap starts with its default bindings; the configuration
// files add and remove bindings with the `bind` and `unbind` lines, which
// are never written back.
//
// A keystroke is at most one of the prefixes "Shift-", "Ctrl-", "Alt-"
// (in any case) and a key name ("Enter", "PageUp", "F1" ..., exactly as
// written) or a single character. Ctrl plus a letter arrives as the upper
// case letter, so a lower-case letter after "Ctrl-" is taken as upper
// case. Events never carry Shift: a "Shift-" binding is kept but never
// matches.
//
// The bindings are owned here: keymaps_init makes them, keymaps_free frees
// them. Main thread only.
#pragma once

#include "core/zemta.h"
#include "terminal/terminal.h"

#include <span>

struct option_desc;

enum : int {
    KEYMAP_MAIN = 0, // The document view.
    KEYMAP_EDIT = 1, // Text fields of dialogs and forms.
    KEYMAP_MENU = 2, // Popup menus.
    KEYMAP_COUNT = 3,
};

// Only bindings carry it: a key event never has Shift.
inline constexpr int KEY_MOD_SHIFT = 1;

// The actions, in the order of their numbers, with the names `bind` uses.
#define KEY_ACTIONS(X)                                                         \
    X(ADD_BOOKMARK, "add-bookmark")                                            \
    X(AUTO_COMPLETE, "auto-complete")                                          \
    X(BACK, "back")                                                            \
    X(BACKSPACE, "backspace")                                                  \
    X(BOOKMARK_MANAGER, "bookmark-manager")                                    \
    X(COOKIES_LOAD, "cookies-load")                                            \
    X(COPY_CLIPBOARD, "copy-clipboard")                                        \
    X(CUT_CLIPBOARD, "cut-clipboard")                                          \
    X(DELETE, "delete")                                                        \
    X(DOCUMENT_INFO, "document-info")                                          \
    X(DOWN, "down")                                                            \
    X(DOWNLOAD, "download")                                                    \
    X(EDIT, "edit")                                                            \
    X(END, "end")                                                              \
    X(ENTER, "enter")                                                          \
    X(FILE_MENU, "file-menu")                                                  \
    X(FIND_NEXT, "find-next")                                                  \
    X(FIND_NEXT_BACK, "find-next-back")                                        \
    X(GOTO_URL, "goto-url")                                                    \
    X(GOTO_URL_CURRENT, "goto-url-current")                                    \
    X(GOTO_URL_CURRENT_LINK, "goto-url-current-link")                          \
    X(HEADER_INFO, "header-info")                                              \
    X(HOME, "home")                                                            \
    X(KILL_TO_BOL, "kill-to-bol")                                              \
    X(KILL_TO_EOL, "kill-to-eol")                                              \
    X(LEFT, "left")                                                            \
    X(LUA_CONSOLE, "lua-console")                                              \
    X(LUA_FUNCTION, "*lua-function*")                                          \
    X(MENU, "menu")                                                            \
    X(NEXT_FRAME, "next-frame")                                                \
    X(OPEN_NEW_WINDOW, "open-new-window")                                      \
    X(OPEN_LINK_IN_NEW_WINDOW, "open-link-in-new-window")                      \
    X(PAGE_DOWN, "page-down")                                                  \
    X(PAGE_UP, "page-up")                                                      \
    X(PASTE_CLIPBOARD, "paste-clipboard")                                      \
    X(PREVIOUS_FRAME, "previous-frame")                                        \
    X(QUIT, "quit")                                                            \
    X(REALLY_QUIT, "really-quit")                                              \
    X(RELOAD, "reload")                                                        \
    X(RIGHT, "right")                                                          \
    X(SCROLL_DOWN, "scroll-down")                                              \
    X(SCROLL_LEFT, "scroll-left")                                              \
    X(SCROLL_RIGHT, "scroll-right")                                            \
    X(SCROLL_UP, "scroll-up")                                                  \
    X(SEARCH, "search")                                                        \
    X(SEARCH_BACK, "search-back")                                              \
    X(TOGGLE_DISPLAY_IMAGES, "toggle-display-images")                          \
    X(TOGGLE_DISPLAY_TABLES, "toggle-display-tables")                          \
    X(TOGGLE_HTML_PLAIN, "toggle-html-plain")                                  \
    X(UNBACK, "unback")                                                        \
    X(UP, "up")                                                                \
    X(VIEW_IMAGE, "view-image")                                                \
    X(ZOOM_FRAME, "zoom-frame")

enum : int {
#define KEY_ACTION_ENUM(name, text) ACT_##name,
    KEY_ACTIONS(KEY_ACTION_ENUM)
#undef KEY_ACTION_ENUM
        ACT_COUNT,
};

// One default binding; keymaps_init adds them in table order.
struct default_binding {
    int keymap = 0;
    int action = 0;
    int key = 0;
    int modifiers = 0;
};

// One binding on its keymap's list, newest first.
struct key_binding {
    list_anchor link;
    int action;    // ACT_*.
    int key;       // Key code of the event.
    int modifiers; // KEY_MOD_* bits.
    int ext_ref;   // Extension reference; 0 for every binding made here.
};

// Empties the keymaps and adds the default bindings.
void keymaps_init();
// The default bindings of every keymap, in the order keymaps_init adds
// them (the manual page lists them from here).
std::span<const default_binding> keymap_defaults();
void keymaps_free();

// The action the key event means in the keymap: the binding whose key and
// modifiers both equal the event's. -1 when none does or ev is no key; for
// ACT_LUA_FUNCTION *ext_ref (if given) gets the binding's reference.
int key_to_action(int keymap, const event *ev, int *ext_ref);
// Replaces any binding of the key with the new one; 0, or -1 when memory
// ran out (nothing changed then).
int keymap_bind(int keymap, int action, int key, int modifiers, int ext_ref);
void keymap_unbind(int keymap, int key, int modifiers);

// The keymap ("main", "edit", "menu") or action of a name, or -1.
int keymap_by_name(const unsigned char *name);
int action_by_name(const unsigned char *name);
// The name of an action or keymap, or nullptr for a bad number.
const char *action_name(int action);
const char *keymap_name(int keymap);
// Parses a keystroke; 0, or -1 when it is none.
int parse_keystroke(const unsigned char *text, int *key, int *modifiers);
// Writes the keystroke that parse_keystroke reads back as key and
// modifiers into buf; 0, or -1 when there is none or it does not fit.
int keystroke_name(int key, int modifiers, char *buf, int size);

// Readers of the configuration lines "bind keymap keystroke action" and
// "unbind keymap keystroke": nullptr, or the error text of the line.
const char *bind_config_entry(const option_desc *row,
                              const unsigned char *value);
const char *unbind_config_entry(const option_desc *row,
                                const unsigned char *value);
// Hands those two readers to the option tables; called at start-up.
void bind_register_keywords();
