// terminal/kbdbind.cpp: the keymaps, their default bindings, keystrokes
// and the bind and unbind lines of the configuration files.
#include "terminal/kbdbind.h"

#include "core/unicode.h"

#include "config/default.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <strings.h>

// Turns keystrokes into action numbers through three separate binding lists, one per keymap.
// keymaps_init fills the lists from the built-in table, and bind and unbind lines then change them
// through the same keymap_bind and keymap_unbind that any other caller uses. A key event is looked
// up by key_to_action, which searches one list for an exact key and modifier match. The lists are
// shared static state, and each binding in them is heap memory owned by its list. Text and numbers
// are converted both ways by the name tables, which are indexed by keymap or action number.
static list_anchor keymaps[KEYMAP_COUNT] = {
    {&keymaps[0], &keymaps[0]},
    {&keymaps[1], &keymaps[1]},
    {&keymaps[2], &keymaps[2]},
};

// The position is the keymap number, so the order has to follow the KEYMAP_ constants.
// Configuration lines name a keymap by these texts.
static constexpr const char *keymap_names[KEYMAP_COUNT] = {"main", "edit",
                                                           "menu"};

// KEY_ACTIONS is expanded with a macro that keeps only the text of each entry, so a name's
// position is its place in that list. action_by_name and action_name rely on that position being
// the action number.
static constexpr const char *action_names[] = {
#define KEY_ACTION_NAME(name, text) text,
    KEY_ACTIONS(KEY_ACTION_NAME)
#undef KEY_ACTION_NAME
};
// Adding or removing an action stops the build here until the count is changed too.
static_assert(std::size(action_names) == ACT_COUNT && ACT_COUNT == 53);
// Pins the numbers of two actions, so an insertion or a reorder that shifts either one is caught
// at compile time.
static_assert(ACT_ZOOM_FRAME == 52 && ACT_LUA_FUNCTION == 27);

// The names of the keys that are not characters.
struct key_name {
    const char *name = nullptr;
    int key = 0;
};

// Read in both directions: parse_keystroke looks for the name, with case significant, and
// keystroke_name looks for the code.
static constexpr key_name key_names[] = {
    {.name = "Enter", .key = KEY_ENTER},
    {.name = "Backspace", .key = KEY_BS},
    {.name = "Tab", .key = KEY_TAB},
    {.name = "Escape", .key = KEY_ESC},
    {.name = "Left", .key = KEY_LEFT},
    {.name = "Right", .key = KEY_RIGHT},
    {.name = "Up", .key = KEY_UP},
    {.name = "Down", .key = KEY_DOWN},
    {.name = "Insert", .key = KEY_INS},
    {.name = "Delete", .key = KEY_DEL},
    {.name = "Home", .key = KEY_HOME},
    {.name = "End", .key = KEY_END},
    {.name = "PageUp", .key = KEY_PAGE_UP},
    {.name = "PageDown", .key = KEY_PAGE_DOWN},
    {.name = "F1", .key = KEY_F1},
    {.name = "F2", .key = KEY_F1 + 1},
    {.name = "F3", .key = KEY_F1 + 2},
    {.name = "F4", .key = KEY_F1 + 3},
    {.name = "F5", .key = KEY_F1 + 4},
    {.name = "F6", .key = KEY_F1 + 5},
    {.name = "F7", .key = KEY_F1 + 6},
    {.name = "F8", .key = KEY_F1 + 7},
    {.name = "F9", .key = KEY_F1 + 8},
    {.name = "F10", .key = KEY_F1 + 9},
    {.name = "F11", .key = KEY_F1 + 10},
    {.name = "F12", .key = KEY_F1 + 11},
};
// The function keys are written as offsets from KEY_F1, so F12 must land on KEY_F1 + 11.
static_assert(std::size(key_names) == 26 && KEY_F1 + 11 == KEY_F12);

// The text includes its dash, so it can be matched and printed as it stands. A keystroke carries
// at most one of these prefixes.
struct modifier_prefix {
    const char *text = nullptr;
    int bit = 0;
};

static constexpr modifier_prefix modifier_prefixes[] = {
    {.text = "Shift-", .bit = KEY_MOD_SHIFT},
    {.text = "Ctrl-", .bit = KEY_MOD_CTRL},
    {.text = "Alt-", .bit = KEY_MOD_ALT},
};

// Letters with Ctrl are given in upper case, the form parse_keystroke also produces, so a
// configuration line can replace or remove them. Plain letters are case-sensitive: 'b' and 'B'
// need a row each to do the same thing, while 'n' and 'N' search in opposite directions. Function
// keys are offsets, so KEY_F1 + 8 is F9.
static constexpr default_binding default_bindings[] = {
    {.keymap = KEYMAP_MAIN, .action = ACT_PAGE_DOWN, .key = KEY_PAGE_DOWN},
    {.keymap = KEYMAP_MAIN, .action = ACT_PAGE_DOWN, .key = ' '},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_PAGE_DOWN,
     .key = 'F',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_PAGE_UP, .key = KEY_PAGE_UP},
    {.keymap = KEYMAP_MAIN, .action = ACT_PAGE_UP, .key = 'b'},
    {.keymap = KEYMAP_MAIN, .action = ACT_PAGE_UP, .key = 'B'},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_PAGE_UP,
     .key = 'B',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_DOWN, .key = KEY_DOWN},
    {.keymap = KEYMAP_MAIN, .action = ACT_UP, .key = KEY_UP},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_COPY_CLIPBOARD,
     .key = KEY_INS,
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_COPY_CLIPBOARD,
     .key = 'C',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_SCROLL_UP, .key = KEY_INS},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_SCROLL_UP,
     .key = 'P',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_SCROLL_DOWN, .key = KEY_DEL},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_SCROLL_DOWN,
     .key = 'N',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_SCROLL_LEFT, .key = '['},
    {.keymap = KEYMAP_MAIN, .action = ACT_SCROLL_RIGHT, .key = ']'},
    {.keymap = KEYMAP_MAIN, .action = ACT_HOME, .key = KEY_HOME},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_HOME,
     .key = 'A',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_END, .key = KEY_END},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_END,
     .key = 'E',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_ENTER, .key = KEY_RIGHT},
    {.keymap = KEYMAP_MAIN, .action = ACT_ENTER, .key = KEY_ENTER},
    {.keymap = KEYMAP_MAIN, .action = ACT_BACK, .key = KEY_LEFT},
    {.keymap = KEYMAP_MAIN, .action = ACT_UNBACK, .key = 'u'},
    {.keymap = KEYMAP_MAIN, .action = ACT_UNBACK, .key = 'U'},
    {.keymap = KEYMAP_MAIN, .action = ACT_DOWNLOAD, .key = 'd'},
    {.keymap = KEYMAP_MAIN, .action = ACT_DOWNLOAD, .key = 'D'},
    {.keymap = KEYMAP_MAIN, .action = ACT_SEARCH, .key = '/'},
    {.keymap = KEYMAP_MAIN, .action = ACT_SEARCH_BACK, .key = '?'},
    {.keymap = KEYMAP_MAIN, .action = ACT_FIND_NEXT, .key = 'n'},
    {.keymap = KEYMAP_MAIN, .action = ACT_FIND_NEXT_BACK, .key = 'N'},
    {.keymap = KEYMAP_MAIN, .action = ACT_ZOOM_FRAME, .key = 'f'},
    {.keymap = KEYMAP_MAIN, .action = ACT_ZOOM_FRAME, .key = 'F'},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_RELOAD,
     .key = 'R',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_GOTO_URL, .key = 'g'},
    {.keymap = KEYMAP_MAIN, .action = ACT_GOTO_URL_CURRENT, .key = 'G'},
    {.keymap = KEYMAP_MAIN, .action = ACT_ADD_BOOKMARK, .key = 'a'},
    {.keymap = KEYMAP_MAIN, .action = ACT_ADD_BOOKMARK, .key = 'A'},
    {.keymap = KEYMAP_MAIN, .action = ACT_BOOKMARK_MANAGER, .key = 's'},
    {.keymap = KEYMAP_MAIN, .action = ACT_BOOKMARK_MANAGER, .key = 'S'},
    {.keymap = KEYMAP_MAIN,
     .action = ACT_COOKIES_LOAD,
     .key = 'K',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MAIN, .action = ACT_QUIT, .key = 'q'},
    {.keymap = KEYMAP_MAIN, .action = ACT_REALLY_QUIT, .key = 'Q'},
    {.keymap = KEYMAP_MAIN, .action = ACT_DOCUMENT_INFO, .key = '='},
    {.keymap = KEYMAP_MAIN, .action = ACT_HEADER_INFO, .key = '|'},
    {.keymap = KEYMAP_MAIN, .action = ACT_TOGGLE_HTML_PLAIN, .key = '\\'},
    {.keymap = KEYMAP_MAIN, .action = ACT_TOGGLE_DISPLAY_IMAGES, .key = '*'},
    {.keymap = KEYMAP_MAIN, .action = ACT_NEXT_FRAME, .key = KEY_TAB},
    {.keymap = KEYMAP_MAIN, .action = ACT_MENU, .key = KEY_ESC},
    {.keymap = KEYMAP_MAIN, .action = ACT_MENU, .key = KEY_F1 + 8},
    {.keymap = KEYMAP_MAIN, .action = ACT_FILE_MENU, .key = KEY_F1 + 9},
    {.keymap = KEYMAP_MAIN, .action = ACT_LUA_CONSOLE, .key = ','},
    {.keymap = KEYMAP_EDIT, .action = ACT_LEFT, .key = KEY_LEFT},
    {.keymap = KEYMAP_EDIT, .action = ACT_RIGHT, .key = KEY_RIGHT},
    {.keymap = KEYMAP_EDIT, .action = ACT_HOME, .key = KEY_HOME},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_HOME,
     .key = 'A',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT, .action = ACT_UP, .key = KEY_UP},
    {.keymap = KEYMAP_EDIT, .action = ACT_DOWN, .key = KEY_DOWN},
    {.keymap = KEYMAP_EDIT, .action = ACT_END, .key = KEY_END},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_END,
     .key = 'E',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT, .action = ACT_EDIT, .key = KEY_F1 + 3},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_EDIT,
     .key = 'T',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_COPY_CLIPBOARD,
     .key = KEY_INS,
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_COPY_CLIPBOARD,
     .key = 'B',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_CUT_CLIPBOARD,
     .key = 'X',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_PASTE_CLIPBOARD,
     .key = 'V',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT, .action = ACT_ENTER, .key = KEY_ENTER},
    {.keymap = KEYMAP_EDIT, .action = ACT_BACKSPACE, .key = KEY_BS},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_BACKSPACE,
     .key = 'H',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT, .action = ACT_DELETE, .key = KEY_DEL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_DELETE,
     .key = 'D',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_KILL_TO_BOL,
     .key = 'U',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_KILL_TO_EOL,
     .key = 'K',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_EDIT,
     .action = ACT_AUTO_COMPLETE,
     .key = 'W',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MENU, .action = ACT_LEFT, .key = KEY_LEFT},
    {.keymap = KEYMAP_MENU, .action = ACT_RIGHT, .key = KEY_RIGHT},
    {.keymap = KEYMAP_MENU, .action = ACT_HOME, .key = KEY_HOME},
    {.keymap = KEYMAP_MENU,
     .action = ACT_HOME,
     .key = 'A',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MENU, .action = ACT_UP, .key = KEY_UP},
    {.keymap = KEYMAP_MENU, .action = ACT_DOWN, .key = KEY_DOWN},
    {.keymap = KEYMAP_MENU, .action = ACT_END, .key = KEY_END},
    {.keymap = KEYMAP_MENU,
     .action = ACT_END,
     .key = 'E',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MENU, .action = ACT_ENTER, .key = KEY_ENTER},
    {.keymap = KEYMAP_MENU, .action = ACT_PAGE_DOWN, .key = KEY_PAGE_DOWN},
    {.keymap = KEYMAP_MENU,
     .action = ACT_PAGE_DOWN,
     .key = 'F',
     .modifiers = KEY_MOD_CTRL},
    {.keymap = KEYMAP_MENU, .action = ACT_PAGE_UP, .key = KEY_PAGE_UP},
    {.keymap = KEYMAP_MENU,
     .action = ACT_PAGE_UP,
     .key = 'B',
     .modifiers = KEY_MOD_CTRL},
};

// No key may be bound twice in one keymap, or the later row would take
// the earlier one's place.
consteval bool
defaults_are_unique()
{
    // Compares each pair of rows once, 88 * 87 / 2 = 3828 comparisons, all of them during
    // compilation.
    for (std::size_t i = 0; i < std::size(default_bindings); i++)
        for (std::size_t j = i + 1; j < std::size(default_bindings); j++) {
            const default_binding &a = default_bindings[i];
            const default_binding &b = default_bindings[j];
            // All three fields must agree to clash. Ctrl-B may page up in the main keymap and copy
            // in the edit keymap, and 'B' with and without Ctrl are two different keys.
            if (a.keymap == b.keymap && a.key == b.key &&
                a.modifiers == b.modifiers)
                return false;
        }
    return true;
}
// A new default row needs the 88 raised as well as a key not yet used in its keymap.
static_assert(std::size(default_bindings) == 88 && defaults_are_unique());

// A view of the built-in table, which lives as long as the program. It does not reflect what has
// been bound or unbound since.
std::span<const default_binding>
keymap_defaults()
{
    return default_bindings;
}

// The range test that has to come before a keymap number is used as an index.
static bool
is_keymap(int keymap)
{
    return keymap >= 0 && keymap < KEYMAP_COUNT;
}

// The caller must have checked the keymap number. Modifiers are compared whole, so a binding for
// plain Enter does not answer to Ctrl-Enter. The result stays owned by the list and is valid until
// that key is unbound or rebound.
static key_binding *
find_binding(int keymap, int key, int modifiers)
{
    for (key_binding *b : list_range<key_binding>(&keymaps[keymap]))
        if (b->key == key && b->modifiers == modifiers)
            return b;
    return nullptr;
}

// Discards every present binding first, including those from configuration lines, so it has to run
// before such lines are read.
void
keymaps_init()
{
    // The anchors start out pointing at themselves, which is an empty circular list, so this also
    // works on the very first call.
    keymaps_free();
    for (const default_binding &d : default_bindings)
        keymap_bind(d.keymap, d.action, d.key, d.modifiers, 0);
}

void
keymaps_free()
{
    for (list_anchor &keymap : keymaps)
        list_free_all(&keymap);
}

// Gives the action bound to a key event, or -1 for a bad keymap, another kind of event or an
// unbound key. The event's x holds the key and its y the modifiers.
int
key_to_action(int keymap, const event *ev, int *ext_ref)
{
    if (!is_keymap(keymap) || ev->kind != EVENT_KEY)
        return -1;
    key_binding *b = find_binding(keymap, ev->x, ev->y);
    if (!b)
        return -1;
    // ext_ref is written only for a Lua function and is otherwise left untouched, so the caller
    // may read it only after that action. Passing nullptr is allowed.
    if (b->action == ACT_LUA_FUNCTION && ext_ref)
        *ext_ref = b->ext_ref;
    return b->action;
}

// Binds a key, replacing what it did before in that keymap. A keymap or action out of range is a
// programming error here, so text from outside must be checked before the call. Returns 0, or -1
// when memory runs out.
int
keymap_bind(int keymap, int action, int key, int modifiers, int ext_ref)
{
    if (!is_keymap(keymap) || action < 0 || action >= ACT_COUNT)
        internal_error("keymap_bind: bad keymap %d or action %d", keymap,
                       action);
    // Allocated before the old binding is removed, so running out of memory leaves the key working
    // as it did.
    auto *b = mem_calloc<key_binding>();
    if (!b)
        return -1;
    // Keeps the rule that a key and modifier pair occurs at most once in a keymap, which lets
    // find_binding stop at its first match.
    keymap_unbind(keymap, key, modifiers);
    b->action = action;
    b->key = key;
    b->modifiers = modifiers;
    b->ext_ref = ext_ref;
    list_add_first(&keymaps[keymap], &b->link);
    return 0;
}

// Does nothing when the keymap is out of range or the key is not bound.
void
keymap_unbind(int keymap, int key, int modifiers)
{
    if (!is_keymap(keymap))
        return;
    if (key_binding *b = find_binding(keymap, key, modifiers)) {
        // Unlinked before it is freed, since the link lives inside the binding.
        list_remove(&b->link);
        mem_free(b);
    }
}

// Exact, case-sensitive match: "main" gives 0, "Main" gives -1.
int
keymap_by_name(const unsigned char *name)
{
    for (int i = 0; i < KEYMAP_COUNT; i++)
        if (!std::strcmp(as_chars(name), keymap_names[i]))
            return i;
    return -1;
}

// A linear search by exact name, with -1 for an unknown one. The index found is the action number
// itself.
int
action_by_name(const unsigned char *name)
{
    for (int i = 0; i < ACT_COUNT; i++)
        if (!std::strcmp(as_chars(name), action_names[i]))
            return i;
    return -1;
}

const char *
action_name(int action)
{
    return action >= 0 && action < ACT_COUNT ? action_names[action] : nullptr;
}

const char *
keymap_name(int keymap)
{
    return is_keymap(keymap) ? keymap_names[keymap] : nullptr;
}

// Reads an optional modifier prefix, then a key name or a single character. Returns 0, or -1 with
// key and modifiers left unwritten. Prefixes match in any case but key names do not: "ctrl-Enter"
// is accepted and "Ctrl-enter" is not.
int
parse_keystroke(const unsigned char *text, int *key, int *modifiers)
{
    const char *s = as_chars(text);
    int mods = 0;
    for (const modifier_prefix &p : modifier_prefixes) {
        std::size_t n = std::strlen(p.text);
        // A prefix needs a key after it: "Alt-" alone is no keystroke.
        if (!strncasecmp(s, p.text, n) && s[n]) {
            // Only one prefix is taken. "Ctrl-Alt-x" leaves "Alt-x", which is neither a key name
            // nor one character, and is refused. "Ctrl--" leaves "-", the dash key.
            mods = p.bit;
            s += n;
            break;
        }
    }
    int k = -1;
    for (const key_name &name : key_names)
        if (!std::strcmp(s, name.name))
            k = name.key;
    // Otherwise one character, which the files hold in UTF-8, as keys
    // arrive.
    if (k < 0 && s[0]) {
        int n = static_cast<int>(std::strlen(s));
        int used;
        std::int32_t u = utf8_decode(as_bytes(s), n, &used);
        // The character must use up all the remaining text, so "ab" is refused. When the decoder
        // reports a negative value for the whole rest, the first byte's own value becomes the key.
        if (used == n)
            k = u < 0 ? static_cast<unsigned char>(s[0]) : u;
    }
    if (k < 0)
        return -1;
    // Ctrl and a letter is typed as the upper-case letter.
    if (mods == KEY_MOD_CTRL && k >= 'a' && k <= 'z')
        k -= 'a' - 'A';
    *key = k;
    *modifiers = mods;
    return 0;
}

// The reverse of parse_keystroke: writes the text for a key into buf. Returns 0, or -1 when the
// key or modifiers have no text form or buf is too small.
int
keystroke_name(int key, int modifiers, char *buf, int size)
{
    // nullptr marks modifiers that cannot be written. It stays so for a combination such as Shift
    // with Ctrl, because the loop compares the whole value with each single bit.
    const char *prefix = modifiers ? nullptr : "";
    for (const modifier_prefix &p : modifier_prefixes)
        if (modifiers == p.bit)
            prefix = p.text;
    const char *name = nullptr;
    for (const key_name &k : key_names)
        if (k.key == key)
            name = k.name;
    // Any other byte parse_keystroke takes stands for itself.
    char single[2] = {static_cast<char>(key), 0};
    // Named keys go first, and only codes from 1 to 255 fit the one-byte text. A larger character
    // code has no name here.
    if (!name && key > 0 && key <= 0xFF)
        name = single;
    if (!prefix || !name)
        return -1;
    int n = std::snprintf(buf, static_cast<std::size_t>(size), "%s%s", prefix,
                          name);
    // snprintf returns the length it needed without the final NUL, so n equal to size already
    // means the text was cut. "Ctrl-A" gives 6 and needs a size of at least 7.
    return n < 0 || n >= size ? -1 : 0;
}

// The messages are static, so a reader can return one after freeing its tokens, and the caller has
// nothing to free.
static const char ERR_MISSING_ARGUMENTS[] = "Missing arguments";
static const char ERR_KEYMAP[] = "Unrecognised keymap";
static const char ERR_KEYSTROKE[] = "Error parsing keystroke";
static const char ERR_ACTION[] = "Unrecognised action";
static const char ERR_NO_MEMORY[] = "Out of memory";

// The keymap and keystroke of tokens[0] and [1]; nullptr, or the error.
static const char *
read_binding_key(unsigned char **tokens, int *keymap, int *key, int *modifiers)
{
    *keymap = keymap_by_name(tokens[0]);
    // The keymap is checked first, so a line with both parts wrong reports the keymap. In that
    // case key and modifiers are never set.
    if (*keymap < 0)
        return ERR_KEYMAP;
    if (parse_keystroke(tokens[1], key, modifiers) < 0)
        return ERR_KEYSTROKE;
    return nullptr;
}

// Reads the value of a bind line: keymap, keystroke and action, in that order. Returns nullptr on
// success or the message for the first thing found wrong.
const char *
bind_config_entry(const option_desc *, const unsigned char *value)
{
    unsigned char *t[3];
    if (!read_tokens(value, t, 3))
        return ERR_MISSING_ARGUMENTS;
    int keymap, key, modifiers;
    const char *error = read_binding_key(t, &keymap, &key, &modifiers);
    // Each step runs only while there is no error, which keeps unset key values and a negative
    // action from reaching keymap_bind.
    int action = error ? -1 : action_by_name(t[2]);
    if (!error && action < 0)
        error = ERR_ACTION;
    if (!error && keymap_bind(keymap, action, key, modifiers, 0) < 0)
        error = ERR_NO_MEMORY;
    // Errors found after the split also pass through here, so the tokens are freed whether or not
    // the binding was made.
    for (unsigned char *token : t)
        mem_free(token);
    return error;
}

// Takes a keymap and a keystroke. Unbinding a key that has no binding is not an error, so a line
// may name a default that is already gone.
const char *
unbind_config_entry(const option_desc *, const unsigned char *value)
{
    unsigned char *t[2];
    if (!read_tokens(value, t, 2))
        return ERR_MISSING_ARGUMENTS;
    int keymap, key, modifiers;
    const char *error = read_binding_key(t, &keymap, &key, &modifiers);
    if (!error)
        keymap_unbind(keymap, key, modifiers);
    for (unsigned char *token : t)
        mem_free(token);
    return error;
}

// Static because config_register_keyword is handed the address of each row.
static constexpr config_keyword bind_keywords[] = {
    {.name = "bind", .read = bind_config_entry},
    {.name = "unbind", .read = unbind_config_entry},
};

// Makes the two keywords known to the configuration reader. It touches no keymap, so the defaults
// still have to come from keymaps_init.
void
bind_register_keywords()
{
    for (const config_keyword &k : bind_keywords)
        config_register_keyword(&k);
}
