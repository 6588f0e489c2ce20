// tests/support/screen_harness.cpp: the screen test harness.
#include "support/screen_harness.h"

#include "core/select.h"
#include "support/run_program.h"
#include "terminal/kbdbind.h"

#include <gtest/gtest.h>

// Feeds a terminal in the test process with encoded events and turns its cells back into text.
// Everything but direct_key passes through send, which writes the bytes, runs the deferred calls
// and then collects the output, so a check that follows sees the result of the whole event.
// Reading goes the other way: screen_text builds on row and attr_at, and both of these on cell_at.
// root_events is static, so all harnesses share it and each open empties it. The readers use
// term() unchecked and need an open that succeeded.
std::vector<event> screen_harness::root_events;

namespace {

void
default_root(window *win, event *ev, int)
{
    switch (ev->kind) {
    case EVENT_INIT:
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        term_fill(win->term, 0, 0, win->term->width, win->term->height,
                  make_cell(' ', 0));
        return;
    case EVENT_KEY:
    case EVENT_MOUSE:
        screen_harness::root_events.push_back(*ev);
        return;
    default:
        return;
    }
}

// The range of cp picks the length; the lead byte takes the top bits and each further byte six
// more. 0x2502 becomes E2 94 82.
void
add_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The frame codes as the PC character set draws them.
constexpr unsigned frame_glyphs[FRAME_COUNT] = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
};

// Indexed by attr_fg and attr_bg without a range check, so both must stay within 0 to 7.
const char *const color_names[8] = {"black", "red",     "green", "yellow",
                                    "blue",  "magenta", "cyan",  "white"};

// The letters that name attributes in a golden screen, in order of use.
constexpr char attr_letters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Pads to two columns so that the row bars line up: 7 gives " 7" and 12 stays "12". From row 100
// on the text is wider.
std::string
two_digits(int v)
{
    std::string s = std::to_string(v);
    return s.size() < 2 ? " " + s : s;
}

} // namespace

std::string
screen_cell_text(cell c)
{
    unsigned ch = cell_char(c);
    std::string out;
    if (cell_is_wide_tail(c))
        return out; // The wide character before it covers this cell.
    // The flag alone is not enough: a flagged code outside the frame range falls through and is
    // shown as an ordinary character.
    if (cell_attr(c) & ATTR_FRAME && ch >= FRAME_FIRST &&
        ch < FRAME_FIRST + FRAME_COUNT) {
        add_utf8(out, frame_glyphs[ch - FRAME_FIRST]);
        return out;
    }
    // A cluster is its base and then its marks.
    ch = cell_code_base(ch);
    // Blanks are tested before the control ranges, so a code that counts as blank shows as a space
    // and not as U+FFFD.
    if (is_blank_char(ch))
        out = " ";
    else if (ch < 32 || ch == 127 || (ch >= 0x80 && ch < 0xA0))
        add_utf8(out, 0xFFFD); // A control byte must never reach a cell.
    else
        add_utf8(out, ch);
    std::uint32_t marks[CELL_CLUSTER_MARKS];
    // The marks are read from the cell again because ch has been reduced to the base by now.
    for (int i = 0, n = cell_code_marks(cell_char(c), marks); i < n; i++)
        add_utf8(out, marks[i]);
    return out;
}

bool
screen_harness::open(int w, int h, window_handler_fn root,
                     const std::string &term_name, const std::string &init_data)
{
    root_events.clear();
    keymaps_init();
    // Set before the pipes are opened, so that close() frees the keymaps even when open() fails
    // halfway.
    keymaps_ready = true;
    if (!pipes.open(root ? root : default_root))
        return false;
    send(init_stream(w, h, term_name, "/home/user", 0, init_data));
    // The input buffer grew for the initial block; the next event shrinks
    // it to its steady size, so that tests counting memory around later
    // events see only what those events did.
    send(wire_event(EVENT_REDRAW, w, h));
    // alive() comes first, so the size is read only from a terminal that survived both events.
    return alive() && term()->width == w && term()->height == h;
}

void
screen_harness::close()
{
    pipes.close();
    // Calls deferred up to here run before the options and keymaps are freed, as they may still
    // use them.
    run_deferred_calls();
    terminal_options_free_all();
    if (keymaps_ready)
        keymaps_free();
    // Clearing the flag lets the destructor run close() again after an explicit call without
    // freeing the keymaps twice.
    keymaps_ready = false;
}

void
screen_harness::send(const std::string &bytes)
{
    pipes.send(bytes);
    run_deferred_calls();
    // Drained after the deferred calls so that their drawing is included, and appended so that
    // several events add up until take_output().
    written += pipes.take_output();
}

void
screen_harness::key(int code, int modifiers)
{
    send(wire_event(EVENT_KEY, code, modifiers));
}

void
screen_harness::direct_key(int code, int modifiers)
{
    event ev = {EVENT_KEY, code, modifiers, 0};
    // The top window is the first in the list, which must not be empty here.
    window *top = list_entry<window>(term()->windows.next);
    top->handler(top, &ev, 0);
    run_deferred_calls();
}

void
screen_harness::type(const std::string &utf8)
{
    for (std::size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone sets the length, so the text must be valid UTF-8. For C3 A9, n is 2,
        // cp starts as 3 and becomes 3 << 6 | 0x29 = 0xE9, sent as KEY_UNICODE + 0xE9.
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        unsigned cp = n == 1   ? b
                      : n == 2 ? b & 0x1F
                      : n == 3 ? b & 0x0F
                               : b & 0x07;
        // The second bound keeps a character cut off at the end of the text from reading past it.
        for (int k = 1; k < n && i + k < utf8.size(); k++)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(n);
        key(cp < 0x80 ? static_cast<int>(cp)
                      : KEY_UNICODE + static_cast<int>(cp));
    }
}

void
screen_harness::mouse(int x, int y, int b)
{
    send(wire_event(EVENT_MOUSE, x, y, b));
}

// These are two separate events: what the press deferred has run before the release is sent, so
// the release may reach another window.
void
screen_harness::click(int x, int y, int button)
{
    mouse(x, y, button | MOUSE_DOWN);
    mouse(x, y, button | MOUSE_UP);
}

void
screen_harness::resize(int w, int h)
{
    send(wire_event(EVENT_RESIZE, w, h));
}

void
screen_harness::redraw()
{
    key('L', KEY_MOD_CTRL);
}

cell
screen_harness::cell_at(int x, int y) const
{
    return term_get_cell(term(), x, y);
}

attr_byte
screen_harness::attr_at(int x, int y) const
{
    return static_cast<attr_byte>(cell_attr(cell_at(x, y)) & ~ATTR_FRAME);
}

std::string
screen_harness::row(int y) const
{
    std::string s;
    for (int x = 0; x < term()->width; x++)
        s += screen_cell_text(cell_at(x, y));
    return s;
}

// The result can hold fewer than n characters, since the second half of a wide character adds
// nothing.
std::string
screen_harness::cells(int x, int y, int n) const
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += screen_cell_text(cell_at(x + i, y));
    return s;
}

std::string
screen_harness::screen_text() const
{
    terminal *t = term();
    std::string s = "screen " + std::to_string(t->width) + "x" +
                    std::to_string(t->height) + ", cursor " +
                    std::to_string(t->cx) + "," + std::to_string(t->cy) + "\n";
    for (int y = 0; y < t->height; y++)
        s += two_digits(y) + "|" + row(y) + "|\n";

    // Maps an attribute byte to its letter index, -1 while unseen; order is the reverse map.
    // Attributes 07 07 70 07 come out as "aaba".
    int letter_of[256];
    for (int &l : letter_of)
        l = -1;
    int used = 0;
    attr_byte order[256];
    s += "attributes\n";
    for (int y = 0; y < t->height; y++) {
        s += two_digits(y) + "|";
        for (int x = 0; x < t->width; x++) {
            attr_byte a = attr_at(x, y);
            if (letter_of[a] < 0) {
                letter_of[a] = used;
                order[used++] = a;
            }
            int l = letter_of[a];
            // sizeof counts the closing null, hence the - 1. There are 62 letters; further
            // attributes all show as '?', but each still gets its own legend line.
            s += l < static_cast<int>(sizeof attr_letters) - 1 ? attr_letters[l]
                                                               : '?';
        }
        s += "|\n";
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < used; i++) {
        attr_byte a = order[i];
        s += i < static_cast<int>(sizeof attr_letters) - 1 ? attr_letters[i]
                                                           : '?';
        s += std::string(" ") + hex[a >> 4] + hex[a & 15] + " ";
        if (a & ATTR_BOLD)
            s += "bold ";
        s += std::string(color_names[attr_fg(a)]) + " on " +
             color_names[attr_bg(a)] + "\n";
    }
    return s;
}

void
screen_harness::expect_screen(const std::string &name) const
{
    std::string actual = screen_text();
    // A mismatch does not end the test, so later checks still run.
    EXPECT_EQ(golden("screens/" + name + ".txt", actual), actual)
        << "screen " << name << " differs from its golden file";
}
