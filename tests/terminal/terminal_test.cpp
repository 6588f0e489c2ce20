// Drawing operations, terminal types, and terminals driven through their
// event streams: the initial block, Ctrl-L, Ctrl-C under a dialog, the
// invisible window, malformed events, titles and commands; the output of a
// terminal on a socket that does not take it all at once.
#include "document/charsets.h"
#include "support/leak_check.h"
#include "support/vt_screen.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "terminal_harness.h"

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace std::string_literals;

namespace {

// What the windows of a test were told, in order: "root INIT 80x25 fwd0"
// and the like.
std::vector<std::string> received;
// Filled by root_handler when an initial event brings a data block. SetUp clears it and start()
// does not, so it holds the last block since the test began.
std::string init_data_seen;

// Turns an event into one line of the log, so that a whole sequence can be compared as strings. A
// key puts its code and modifiers where other events have a size: a plain 'x' logs as "KEY 120x0".
std::string
describe(const char *who, const event *ev, int fwd)
{
    // Indexed by the event's kind, so the order must follow the EVENT_ values. There is no range
    // check: the log relies on the terminal refusing kinds such as 6 and -1 before a window is
    // told of them.
    static const char *const kinds[] = {"INIT",   "KEY",    "MOUSE",
                                        "REDRAW", "RESIZE", "ABORT"};
    std::string s = std::string(who) + " " + kinds[ev->kind];
    if (ev->kind != EVENT_ABORT)
        s += " " + std::to_string(ev->x) + "x" + std::to_string(ev->y);
    if (ev->kind == EVENT_MOUSE)
        s += " b" + std::to_string(ev->b);
    return s + " fwd" + std::to_string(fwd);
}

// Logs first, then keeps the data block of an initial event. A non-zero b is the sign that there
// is a block to read; without it event_init_data is not called.
void
root_handler(window *, event *ev, int fwd)
{
    received.push_back(describe("root", ev, fwd));
    if (ev->kind == EVENT_INIT && ev->b) {
        const unsigned char *p = event_init_data(ev);
        std::int32_t n;
        // The block starts with its length as a 32-bit integer in the machine's own byte order, as
        // append_int32 wrote it, and the data follows 4 bytes in. Copying the length out makes no
        // demand on the alignment of p.
        std::memcpy(&n, p, sizeof n);
        init_data_seen.assign(reinterpret_cast<const char *>(p + 4),
                              static_cast<std::size_t>(n));
    }
}

void
dialog_handler(window *, event *ev, int fwd)
{
    received.push_back(describe("dialog", ev, fwd));
}

// Each test begins with a terminal that is open but has had no initial event, so that the tests of
// the initial block can send their own. The others call start() first.
class terminal_test : public leak_checked {
  protected:
    terminal_pipes pipes;

    void SetUp() override
    {
        leak_checked::SetUp();
        received.clear();
        init_data_seen.clear();
        ASSERT_TRUE(pipes.open(root_handler));
    }
    void TearDown() override
    {
        // The terminal goes first, while the option record its spec may point to still exists;
        // then the records go. The leak check comes last because both hold allocated memory until
        // then.
        pipes.close();
        terminal_options_free_all();
        leak_checked::TearDown();
    }

    // A terminal that has had its initial event, with the log cleared.
    void start(int w = 20, int h = 5)
    {
        received.clear();
        pipes.send(init_stream(w, h));
        // Exactly one event, the root's INIT, must have come of the block. The output it caused is
        // then thrown away, so a test that takes output sees just the bytes of its own actions.
        ASSERT_EQ(received.size(), 1u);
        received.clear();
        pipes.take_output();
    }
    terminal *term() { return pipes.term; }
};

} // namespace

TEST_F(terminal_test, get_cell_clamps_and_an_empty_screen_gives_a_blank)
{
    // No initial event has come yet, so there is no screen to clamp into and a cell of zeros is
    // returned.
    EXPECT_EQ(term_get_cell(term(), 0, 0), make_cell(0, 0));
    EXPECT_EQ(term_get_cell(term(), -1, -1), make_cell(0, 0));
    start(80, 25);
    term_set_cell(term(), 0, 24, make_cell('z', 0x07));
    term_set_cell(term(), 79, 0, make_cell('r', 0x07));
    // The two coordinates are clamped apart: (-5, 1000) on an 80x25 screen becomes (0, 24) and
    // (1000, -5) becomes (79, 0). Opposite corners with different letters would show a swap of x
    // and y.
    EXPECT_EQ(term_get_cell(term(), -5, 1000), make_cell('z', 0x07));
    EXPECT_EQ(term_get_cell(term(), 1000, -5), make_cell('r', 0x07));
}

TEST_F(terminal_test, set_color_and_set_char_keep_their_halves)
{
    start();
    // A frame character, yellow on blue.
    term_set_cell(term(), 1, 1, make_cell(0xC4, make_attr(3, 4, ATTR_FRAME)));
    // The new colours and the bold flag come from the argument, but the frame flag stays with the
    // cell, because it belongs to the character 0xC4 and not to the colour.
    term_set_color(term(), 1, 1, make_attr(2, 1, ATTR_BOLD));
    EXPECT_EQ(term_get_cell(term(), 1, 1),
              make_cell(0xC4, make_attr(2, 1, ATTR_BOLD | ATTR_FRAME)));
    // A colour's own frame flag does not count.
    term_set_color(term(), 1, 1, make_attr(5, 6, ATTR_FRAME));
    EXPECT_EQ(term_get_cell(term(), 1, 1),
              make_cell(0xC4, make_attr(5, 6, ATTR_FRAME)));

    // The reverse of set_color: character and frame flag come from the argument and the colours
    // from the cell. Writing a plain 'a' therefore drops the frame flag, and writing 0xB3 with the
    // flag brings it back, both times in colours 5 on 6.
    term_set_char(term(), 1, 1, make_cell('a', make_attr(7, 7)));
    EXPECT_EQ(term_get_cell(term(), 1, 1), make_cell('a', make_attr(5, 6)));
    term_set_char(term(), 1, 1, make_cell(0xB3, make_attr(0, 0, ATTR_FRAME)));
    EXPECT_EQ(term_get_cell(term(), 1, 1),
              make_cell(0xB3, make_attr(5, 6, ATTR_FRAME)));
}

TEST_F(terminal_test, drawing_is_clipped_on_every_side)
{
    start(6, 4);
    const cell x = make_cell('x', 0x07);
    term_fill(term(), -2, -2, 4, 4, x);           // Reaches (0..1, 0..1).
    term_fill(term(), 5, 3, 1000000, 1000000, x); // Only (5, 3).
    term_fill(term(), 2, 2, 2147483647, -5, x);   // Nothing.
    cell line[4] = {make_cell('a', 7), make_cell('b', 7), make_cell('c', 7),
                    make_cell('d', 7)};
    term_put_line(term(), -2, 2, 4, line); // c d at columns 0 and 1.
    term_put_line(term(), 4, 3, 4, line);  // a b at 4 and 5.
    term_put_line(term(), 0, 9, 4, line);  // A row off the screen: nothing.
    // Adding the width 5 to this column would overflow an int, so clipping has to work without
    // that sum. The row must stay as it was.
    term_print(term(), 2147483646, 0, 5, as_bytes("zzzzz"), 0x07);
    term_print(term(), 3, 1, 10, as_bytes("pq\0r"), 0x07); // Stops at NUL.
    // The x filled at (5, 3) is missing here because the later put_line at column 4 wrote its b
    // over it. In row 1 the text starts at column 3 and ends after q, although 10 columns were
    // allowed.
    const char *expect[] = {"xx    ", "xx pq ", "cd    ", "    ab"};
    for (int y = 0; y < 4; y++) {
        std::string row;
        for (int xx = 0; xx < 6; xx++)
            row += static_cast<char>(cell_char(term_get_cell(term(), xx, y)));
        EXPECT_EQ(row, expect[y]) << "row " << y;
    }
}

// Texts are UTF-8: a wide character takes its cell and a tail and is never
// cut, marks join the character before them, composed or as a cluster.
TEST_F(terminal_test, print_places_utf8_text_in_cells)
{
    start(8, 6);
    const attr_byte a = make_attr(COLOR_WHITE, COLOR_BLUE);
    term_print(term(), 0, 0, 8, as_bytes("\xE6\x97\xA5x\xC3\xA9"), a);
    term_print(term(), 0, 1, 3, as_bytes("ab\xE6\x97\xA5"),
               a);                                             // Cut: left out.
    term_print(term(), 6, 2, 5, as_bytes("c\xE6\x97\xA5"), a); // The edge.
    term_print(term(), -1, 3, 5, as_bytes("\xE6\x97\xA5z"), a); // Half off.
    term_print(term(), 0, 4, 8, as_bytes("e\xCC\x81q\xCC\x81\xFF!"), a);
    // Marks after a space show on a blank; a joiner alone leaves it be.
    term_print(term(), 0, 5, 8,
               as_bytes("a \xCC\x81"
                        "b \xE2\x80\x8D"),
               a);
    // Untouched cells are the spaces of the cleared screen, in attribute 0.
    auto row = [&](int y) {
        // Makes one number of each cell: 1 for the tail of a wide character, '_' for a space in
        // another attribute, thus one the print did not touch, and '?' for anything else in a
        // wrong attribute. The attribute test comes last and overrides the others.
        std::vector<std::uint32_t> v;
        for (int x = 0; x < 8; x++) {
            cell c = term_get_cell(term(), x, y);
            v.push_back(cell_is_wide_tail(c) ? 1 : cell_char(c));
            if (cell_attr(c) != a)
                v.back() = cell_char(c) == ' ' ? '_' : '?';
        }
        return v;
    };
    using v = std::vector<std::uint32_t>;
    EXPECT_EQ(row(0), (v{0x65E5, 1, 'x', 0xE9, '_', '_', '_', '_'}));
    // With a width of 3, one column is left after "ab" and the wide character needs two. It is
    // left out and column 2 is not touched at all.
    EXPECT_EQ(row(1), (v{'a', 'b', '_', '_', '_', '_', '_', '_'}));
    // Here the screen's edge does the cutting: the wide character would take columns 7 and 8 of an
    // 8-column screen. Unlike the cut by width, the visible half is painted as a blank in the
    // text's attribute.
    EXPECT_EQ(row(2), (v{'_', '_', '_', '_', '_', '_', 'c', ' '}));
    // The wide character covers columns -1 and 0. Its visible half becomes a blank, and z still
    // lands in column 1, where it would be if nothing had been clipped.
    EXPECT_EQ(row(3), (v{' ', 'z', '_', '_', '_', '_', '_', '_'}));
    // Unicode has no single character for q with an acute accent, so the cell needs a cluster
    // code. The e before it does have one and becomes 0xE9.
    const std::uint32_t q_acute = cell_code_add_mark('q', 0x301);
    EXPECT_TRUE(cell_code_is_cluster(q_acute));
    // The stray byte 0xFF is not valid UTF-8 and takes one cell as the replacement character
    // 0xFFFD; the text goes on after it.
    EXPECT_EQ(row(4), (v{0xE9, q_acute, 0xFFFD, '!', '_', '_', '_', '_'}));
    // The base of the cluster is the blank code 1 and not the space that was in the text.
    const std::uint32_t blank_acute = cell_code_add_mark(1, 0x301);
    EXPECT_TRUE(cell_code_is_cluster(blank_acute));
    EXPECT_EQ(row(5), (v{'a', blank_acute, 'b', ' ', '_', '_', '_', '_'}));
}

TEST_F(terminal_test, frames_put_corners_and_lines_where_they_belong)
{
    start(8, 5);
    term_draw_frame(term(), 1, 0, 4, 3, make_attr(7, 1), 1);
    term_draw_frame(term(), 5, 2, 3, 5, make_attr(7, 1), 7); // Double.
    // The second frame starts at row 2 and is 5 high, so its bottom edge would be row 6 of a 5-row
    // screen. Its sides run down to the last row and no lower corners appear. The insides stay the
    // spaces of the cleared screen.
    const char *expect[] = {" ZDDY   ", " 3  3   ", " @DDYIMW",
                            "     : :", "     : :"};
    // Single: DA C4 BF / B3 / C0 D9; double: C9 CD BB / BA.
    auto letter = [](unsigned char c) {
        switch (c) {
        case 0xDA:
            return 'Z';
        case 0xC4:
            return 'D';
        case 0xBF:
        case 0xD9:
            return 'Y';
        case 0xB3:
            return '3';
        case 0xC0:
            return '@';
        case 0xC9:
            return 'I';
        case 0xCD:
            return 'M';
        case 0xBB:
            return 'W';
        case 0xBA:
            return ':';
        default:
            return c == ' ' ? ' ' : '?';
        }
    };
    for (int y = 0; y < 5; y++) {
        std::string row;
        for (int x = 0; x < 8; x++) {
            cell c = term_get_cell(term(), x, y);
            row += letter(cell_char(c));
            if (cell_char(c) != ' ') {
                // The attribute was passed without the frame flag, so term_draw_frame must have
                // added it to each cell it drew.
                EXPECT_EQ(cell_attr(c), make_attr(7, 1, ATTR_FRAME));
            }
        }
        EXPECT_EQ(row, expect[y]) << "row " << y;
    }
}

TEST_F(terminal_test, block_cursor_takes_the_alternative_position)
{
    start(10, 4);
    term_set_cursor(term(), 3, 2, 7, 1);
    EXPECT_EQ(term()->cx, 3);
    EXPECT_EQ(term()->cy, 2);
    // A new record with the terminal's own type name becomes its spec, so setting block_cursor on
    // it takes effect on this terminal at once. The name must match the "xterm" that init_stream
    // sends by default.
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(term()->spec, o);
    o->block_cursor = 1;
    term_set_cursor(term(), 3, 2, 7, 1);
    EXPECT_EQ(term()->cx, 7);
    EXPECT_EQ(term()->cy, 1);
    // The alternative position is clamped like any other: (-4, 40) on a 10x4 screen gives (0, 3).
    term_set_cursor(term(), 3, 2, -4, 40);
    EXPECT_EQ(term()->cx, 0);
    EXPECT_EQ(term()->cy, 3);
}

TEST_F(terminal_test, alloc_screen_refuses_bad_sizes_and_keeps_its_buffers)
{
    start(10, 4);
    term_set_cell(term(), 2, 2, make_cell('k', 7));
    // The limit is 4096 a side. The last pairs are sizes whose product does not fit: 65536 times
    // 65536 is 0 in 32 bits, so a check of the product alone could let it through.
    for (auto [w, h] : {std::pair{0, 0},
                        {-1, 5},
                        {5, 0},
                        {4097, 1},
                        {1, 4097},
                        {65536, 65536},
                        {2147483647, 2}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        EXPECT_EQ(term_alloc_screen(term(), w, h), -1);
        EXPECT_EQ(term()->width, 10);
        EXPECT_EQ(term()->height, 4);
        EXPECT_EQ(term_get_cell(term(), 2, 2), make_cell('k', 7));
    }
    // The first of the new buffers has been allocated by then. It must be freed again and the old
    // pair kept in use, otherwise the terminal would have buffers of two sizes. Passing 0
    // afterwards turns the failures off.
    mem_fail_after(2); // The second buffer fails.
    EXPECT_EQ(term_alloc_screen(term(), 30, 30), -1);
    mem_fail_after(0);
    EXPECT_EQ(term()->width, 10);
    EXPECT_EQ(term_get_cell(term(), 2, 2), make_cell('k', 7));
    // The largest size allowed. The new screen starts as cells of zeros, and reading (5000, 5000)
    // clamps to its last cell.
    EXPECT_EQ(term_alloc_screen(term(), 4096, 4096), 0);
    EXPECT_EQ(term_get_cell(term(), 5000, 5000), make_cell(0, 0));
}

TEST_F(terminal_test, terminal_options_are_found_ignoring_case_and_cut_to_15)
{
    start();
    EXPECT_EQ(terminal_options_get("xterm"), &default_terminal_options);
    terminal_options *o = terminal_options_new("XTerm");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(terminal_options_get("xTERM"), o);
    EXPECT_EQ(terminal_options_new("xterm"), o);
    EXPECT_EQ(term()->spec, o) << "a new record re-points the terminals";

    terminal_options *l = terminal_options_new("abcdefghijklmnopqrst");
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->name, "abcdefghijklmno");
    // The lookup cuts the name as the creation did, so asking twice with the long name gives one
    // record and not two.
    EXPECT_EQ(terminal_options_new("abcdefghijklmnopqrst"), l);
    EXPECT_EQ(terminal_options_get("abcdefghijklmno"), l);

    terminal_options_free_all();
    // Freeing the records must also move the terminals off them, or spec would point to freed
    // memory.
    EXPECT_EQ(term()->spec, &default_terminal_options);
}

TEST_F(terminal_test, init_in_pieces_is_handled_whole_and_then_the_key)
{
    std::string data = "session block";
    std::string stream =
        init_stream(80, 25, "Linux", "/tmp/here", ENV_XWIN | ENV_TMUX, data) +
        wire_event(EVENT_KEY, 'x', 0);
    // The pieces are 256 bytes and do not fall on the borders of the fields, so the terminal has
    // to keep a partial block between reads. Until the last byte of the data is in, no window may
    // hear of it.
    for (std::size_t at = 0; at < stream.size(); at += 256) {
        pipes.send(stream.substr(at, 256));
        if (at + 256 < INIT_HEADER_SIZE + data.size()) {
            ASSERT_TRUE(received.empty()) << "handled after " << at + 256;
        }
    }
    std::vector<std::string> want = {"root INIT 80x25 fwd0",
                                     "root KEY 120x0 fwd0"};
    EXPECT_EQ(received, want);
    EXPECT_EQ(init_data_seen, data);
    EXPECT_STREQ(term()->term_name, "Linux");
    EXPECT_STREQ(term()->cwd, "/tmp/here");
    EXPECT_EQ(term()->environment, ENV_XWIN | ENV_TMUX);
    EXPECT_EQ(term()->width, 80);
    EXPECT_EQ(term()->height, 25);
    // Erase the screen, then move the cursor to the top left: 4 and 6 bytes, the first 10 the
    // terminal writes.
    EXPECT_EQ(pipes.take_output().substr(0, 10), "\033[2J\033[1;1H");
}

TEST_F(terminal_test, init_fields_are_cut_and_ended)
{
    // Names this long fill their fields to the end and leave no room for a NUL. The terminal gives
    // up the last character of each, so 15 and 8191 remain.
    pipes.send(
        init_stream(10, 3, std::string(16, 'T'), std::string(8192, 'd')));
    EXPECT_EQ(std::string(term()->term_name), std::string(15, 'T'));
    EXPECT_EQ(std::string(term()->cwd), std::string(8191, 'd'));
}

TEST_F(terminal_test, ctrl_l_redraws_like_a_redraw_event)
{
    start(12, 3);
    term_print(term(), 0, 0, 3, as_bytes("abc"), 0x07);
    term_redraw_screen(term());
    pipes.take_output();

    pipes.send(wire_event(EVENT_REDRAW, 12, 3));
    term_redraw_screen(term());
    std::string by_event = pipes.take_output();
    // Both cases of the letter count, and so does a code with bits above the low byte: 0x100 | 'l'
    // is taken as l too. Each must give byte for byte the output of the REDRAW event.
    for (int key : {int{'l'}, int{'L'}, 0x100 | 'l'}) {
        SCOPED_TRACE(key);
        pipes.send(wire_event(EVENT_KEY, key, KEY_MOD_CTRL));
        term_redraw_screen(term());
        EXPECT_EQ(pipes.take_output(), by_event);
    }
    // One from the event and three from the keys. The root sees a redraw in place of the key,
    // which is not passed on as well.
    std::vector<std::string> want(4, "root REDRAW 12x3 fwd0");
    EXPECT_EQ(received, want);

    received.clear();
    // With Alt held as well, the key is no longer a redraw request and reaches the root as an
    // ordinary key, with modifiers 6. Without Ctrl it is a plain letter.
    pipes.send(wire_event(EVENT_KEY, 'l', KEY_MOD_CTRL | KEY_MOD_ALT));
    pipes.send(wire_event(EVENT_KEY, 'l', 0));
    EXPECT_EQ(received, (std::vector<std::string>{"root KEY 108x6 fwd0",
                                                  "root KEY 108x0 fwd0"}));
}

TEST_F(terminal_test, ctrl_c_reaches_the_root_under_a_dialog)
{
    start();
    window_add(term(), dialog_handler, nullptr);
    pipes.send(wire_event(EVENT_KEY, KEY_CTRL_C, 0) +
               wire_event(EVENT_KEY, 'a', 0) +
               wire_event(EVENT_MOUSE, 3, 4, MOUSE_LEFT | MOUSE_UP));
    // Ctrl-C alone goes past the dialog; the letter and the click sent with it go to the top
    // window. The dialog is not closed by it.
    std::vector<std::string> want = {
        "dialog INIT 20x5 fwd0",
        "root KEY " + std::to_string(KEY_CTRL_C) + "x0 fwd0",
        "dialog KEY 97x0 fwd0", "dialog MOUSE 3x4 b4 fwd0"};
    EXPECT_EQ(received, want);
}

TEST_F(terminal_test, window_delete_ev_passes_the_event_to_the_root)
{
    start();
    window *dialog =
        window_add(term(), dialog_handler, mem_alloc(32)); // Freed with it.
    ASSERT_NE(dialog, nullptr);
    int x, y;
    // A window's parent position is where the window below it stands, so the dialog reports the
    // root's 4 and 2, folded into 42. The root has nothing below it and reports 0, 0.
    window_set_pos(term_root_window(term()), 4, 2);
    window_get_parent_pos(dialog, &x, &y);
    EXPECT_EQ(x * 10 + y, 42);
    window_get_parent_pos(term_root_window(term()), &x, &y);
    EXPECT_EQ(x * 10 + y, 0);
    received.clear();
    event click = {EVENT_MOUSE, 7, 1, MOUSE_LEFT | MOUSE_DOWN};
    window_delete_ev(dialog, &click);
    // The order matters: the dialog ends first, the root then repaints what it covered, and only
    // after that does it get the click. The 1 after fwd marks the ABORT and the passed-on event,
    // while the redraw has 0.
    std::vector<std::string> want = {
        "dialog ABORT fwd1", "root REDRAW 20x5 fwd0", "root MOUSE 7x1 b0 fwd1"};
    EXPECT_EQ(received, want);
    EXPECT_EQ(term_root_window(term()),
              list_entry<window>(term()->windows.next));
}

namespace {
int empty_calls;
void
count_call(void *data)
{
    empty_calls++;
    // The callback owns its data. If it were not run the leak check would find the block, so the
    // freeing is tested along with the count.
    mem_free(data); // What an invisible window typically frees.
}
} // namespace

TEST_F(terminal_test, invisible_window_runs_once_and_lets_the_click_through)
{
    start();
    empty_calls = 0;
    window_add(term(), dialog_handler, nullptr);
    window_add_empty(term(), count_call, mem_alloc(8));
    received.clear();
    // The click first triggers the invisible window's action and removes it. The windows under it
    // are repainted from the bottom up, and the dialog then gets the click as its own, with fwd 0.
    pipes.send(wire_event(EVENT_MOUSE, 2, 3, MOUSE_RIGHT | MOUSE_DOWN));
    EXPECT_EQ(empty_calls, 1);
    std::vector<std::string> want = {"root REDRAW 20x5 fwd0",
                                     "dialog REDRAW 20x5 fwd0",
                                     "dialog MOUSE 2x3 b2 fwd0"};
    EXPECT_EQ(received, want);
    pipes.send(wire_event(EVENT_KEY, 'k', 0));
    EXPECT_EQ(empty_calls, 1);
    EXPECT_EQ(received.back(), "dialog KEY 107x0 fwd0");

    // Deleted before the user did anything, it still runs its action.
    window_add_empty(term(), count_call, mem_alloc(8));
    // Destroys the terminal with the window still waiting, which must run the action. TearDown
    // calls close() again and finds the pointer null and the descriptors at -1.
    pipes.close();
    EXPECT_EQ(empty_calls, 2);
}

TEST_F(terminal_test, malformed_events_are_refused)
{
    struct {
        const char *what;
        std::string bytes;
        const char *reaches; // What the root sees, or "" for nothing.
                             // A destroyed terminal's root sees ABORT.
        bool destroys;
    } const cases[] = {
        {"a key before the initial event", wire_event(EVENT_KEY, 'a', 0), "",
         false},
        {"a resize before the initial event", wire_event(EVENT_RESIZE, 9, 9),
         "", false},
        {"an unknown kind", wire_event(6, 1, 1), "", false},
        {"a negative kind", wire_event(-1, 1, 1), "", false},
        {"an initial event with a negative length",
         init_stream(10, 5, "x", "/", 0, "", -1) + wire_event(0, 0, 0),
         "root ABORT fwd1", true},
        {"an initial event with too much data",
         init_stream(10, 5, "x", "/", 0, "", INIT_DATA_MAX + 1),
         "root ABORT fwd1", true},
        {"an initial event of no size", init_stream(0, 0), "root ABORT fwd1",
         true},
        {"an initial event too wide", init_stream(4097, 10), "root ABORT fwd1",
         true},
        {"an abort before the initial event", wire_event(EVENT_ABORT, 0, 0),
         "root ABORT fwd1", true},
        {"the largest initial data",
         init_stream(10, 5, "x", "/", 0, std::string(INIT_DATA_MAX, 'd')),
         "root INIT 10x5 fwd0", false},
    };
    // Each case gets a fresh terminal. Two kinds of refusal are told apart: a bad record is
    // skipped and the terminal lives, while an initial event or abort that cannot be accepted
    // destroys it.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        pipes.close();
        ASSERT_TRUE(pipes.open(root_handler));
        // Must come after the close above: destroying the previous case's terminal logs an ABORT
        // of its own.
        received.clear();
        // In the case of too much data only the length is announced and no data follows, so the
        // refusal has to come from the header alone. Sending stops by itself once the terminal is
        // gone.
        pipes.send(tc.bytes);
        EXPECT_EQ(pipes.alive(), !tc.destroys);
        std::string seen = received.empty() ? "" : received[0];
        EXPECT_EQ(seen, tc.reaches);
        EXPECT_LE(received.size(), 1u);
        if (!tc.destroys) {
            // The stream is still in step: a proper start works.
            pipes.send(init_stream(20, 5) + wire_event(EVENT_KEY, 'z', 0));
            // Had a skipped record been read with the wrong length, the bytes that follow would be
            // taken for other events and the key 122 would not arrive. After the largest block the
            // new start is a second one, which is passed over, and the key still arrives.
            EXPECT_EQ(received.back(), "root KEY 122x0 fwd0");
        }
    }
}

TEST_F(terminal_test, bad_sizes_and_a_second_init_change_nothing)
{
    start(20, 5);
    struct {
        int kind, x, y;
    } const bad[] = {
        {EVENT_RESIZE, -1, 5},
        {EVENT_RESIZE, 5, -1},
        {EVENT_REDRAW, 0, 5},
        {EVENT_REDRAW, 5, 0},
        {EVENT_RESIZE, 4097, 5},
        {EVENT_RESIZE, 5, 4097},
        {EVENT_RESIZE, 1 << 30, 1 << 30},
    };
    // Each record is dropped before a window hears of it, and the size stays 20x5. The last one, 1
    // << 30 on both sides, has a product that does not fit in 64 bits' lower half of 32.
    for (const auto &b : bad) {
        SCOPED_TRACE(std::to_string(b.x) + "x" + std::to_string(b.y));
        pipes.send(wire_event(b.kind, b.x, b.y));
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(term()->width, 20);
        EXPECT_EQ(term()->height, 5);
    }
    // A second initial block is read past whole, so the key after it
    // still arrives; the windows are not started again.
    pipes.send(init_stream(30, 9, "vt100", "/elsewhere", 0, "again") +
               wire_event(EVENT_KEY, 'k', 0));
    EXPECT_EQ(received, std::vector<std::string>{"root KEY 107x0 fwd0"});
    EXPECT_STREQ(term()->term_name, "xterm");
    EXPECT_EQ(term()->width, 20);

    // The extremes that are allowed. The second follows the first in the same read, so the
    // terminal goes from 4096 columns down to one.
    pipes.send(wire_event(EVENT_RESIZE, 4096, 1) +
               wire_event(EVENT_RESIZE, 1, 1));
    EXPECT_EQ(received.back(), "root RESIZE 1x1 fwd0");
    EXPECT_EQ(term()->width, 1);
}

TEST_F(terminal_test, end_of_stream_and_abort_destroy_the_terminal)
{
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "end of stream");
        pipes.close();
        ASSERT_TRUE(pipes.open(root_handler));
        start();
        window_add(term(), dialog_handler, nullptr);
        received.clear();
        loop_terminate = false;
        if (abort) {
            pipes.send(wire_event(EVENT_ABORT, 0, 0));
        } else {
            // Closing the writing end makes the next read return end of stream. The harness's
            // pump() waits for pending bytes and would not read here, so the terminal is told to
            // read directly. The -1 keeps close() from closing the number twice.
            close(pipes.in[1]);
            pipes.in[1] = -1;
            term_read_input(term());
        }
        EXPECT_FALSE(pipes.alive());
        // Windows go from the top down. The root is still asked to redraw once the dialog is gone
        // and before its own ABORT, so its handler must cope with a redraw during destruction.
        std::vector<std::string> want = {
            "dialog ABORT fwd1", "root REDRAW 20x5 fwd0", "root ABORT fwd1"};
        EXPECT_EQ(received, want);
        EXPECT_TRUE(loop_terminate) << "the last terminal ends the loop";
    }
}

TEST_F(terminal_test, titles_are_sent_once_and_without_control_bytes)
{
    start();
    pipes.take_output();
    term_set_title(term(), as_bytes("Zemta - page"));
    term_set_title(term(), as_bytes("Zemta - page"));
    // Two zero bytes, an empty command with its NUL, then the code 1 and the title up to a NUL.
    // The s suffix keeps the zero bytes, at which a plain literal would end. The second, equal
    // title adds nothing.
    EXPECT_EQ(pipes.take_output(), "\0\0\0\1Zemta - page\0"s);
    // Every C0 and C1 control and DEL goes; the blank code 1 is a space.
    // Titles are UTF-8, shown as the terminal's page shows them.
    term_set_title(term(), as_bytes("a\033]2;x\007b\xC2\x9B"
                                    "c\x7f\x01"
                                    "d\xC2\x85\xC3\xA9"));
    // ESC, BEL and DEL vanish and code 1 turns into a space. U+009B comes out as ">", U+0085 as
    // three dots and the accented e as a plain one. The input literal is split where a hex escape
    // would otherwise swallow the c or d after it.
    EXPECT_EQ(pipes.take_output(), "\0\0\0\1a]2;xb>c d...e\0"s);
    // Its sanitised text equals the stored one: nothing is sent.
    term_set_title(term(), as_bytes("a]2;x\033b>c d...e"));
    EXPECT_EQ(pipes.take_output(), "");
    // A UTF-8 terminal gets the characters, without the controls.
    term()->spec->charset = CP_UTF8;
    term_set_title(term(), as_bytes("\xE6\x97\xA5\xC2\x9B\x1B\x01x"));
    // Here U+009B is dropped as a control instead of being shown as a likeness, and ESC goes too;
    // only the blank code leaves a space.
    EXPECT_EQ(pipes.take_output(), "\0\0\0\1\xE6\x97\xA5 x\0"s);
    // No record was made in this test, so spec is the shared default one, and a charset left in it
    // would carry over to later tests. The conversion tables are freed before TearDown checks for
    // leaks.
    term()->spec->charset = 0;
    cp_free_tables();
}

TEST_F(terminal_test, commands_go_on_the_stream_of_another_instance)
{
    start();
    pipes.take_output();
    term_exec(term(), as_bytes(""), as_bytes("/tmp/f"));
    EXPECT_EQ(pipes.take_output(), "") << "an empty command does nothing";
    term_exec(term(), as_bytes("mutt x@y"), nullptr);
    term_exec(term(), as_bytes("view"), as_bytes("/tmp/f"));
    term_function(term(), TERM_FN_RESIZE, as_bytes("100,40"));
    // A record is two zero bytes, the command, a NUL, the path and a NUL; a missing path is sent
    // as an empty one. A function has an empty command and puts its code before its text. That
    // literal is joined from two, since "\2" directly followed by "100" would be read as the octal
    // escape \210.
    EXPECT_EQ(pipes.take_output(), "\0\0mutt x@y\0\0"s + "\0\0view\0/tmp/f\0"s +
                                       "\0\0\0\2"s + "100,40\0"s);
}

TEST_F(terminal_test, redraw_levels_keep_redraws_from_nesting)
{
    start();
    window *a = window_add(term(), dialog_handler, nullptr);
    window_add(term(), dialog_handler, nullptr);
    received.clear();
    term_redraw_below(a);
    EXPECT_EQ(received, std::vector<std::string>{"root REDRAW 20x5 fwd0"});
    received.clear();
    term_redraw_from(a);
    EXPECT_EQ(received, std::vector<std::string>{"dialog REDRAW 20x5 fwd0"});
    received.clear();
    // Level 2 stops both functions. Level 1 stops term_redraw_from but still lets
    // term_redraw_below through, which is why just the last call logs an event.
    term()->redrawing = 2;
    term_redraw_below(a);
    term_redraw_from(a);
    term()->redrawing = 1;
    term_redraw_from(a);
    EXPECT_TRUE(received.empty());
    term_redraw_below(a);
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(term()->redrawing, 1) << "the level is restored";
    term()->redrawing = 0;
}

TEST_F(terminal_test, a_terminal_survives_running_out_of_memory)
{
    pipes.close();
    int terminals_before = 0;
    for ([[maybe_unused]] terminal *t : list_range<terminal>(&terminals))
        terminals_before++;
    // The first function is run with allocations failing and the second checks what is left after
    // it. The scenario must therefore accept failure at each step and always clean up.
    for_each_allocation_failure(
        [&] {
            received.clear();
            if (!pipes.open(root_handler)) {
                pipes.close();
                return;
            }
            pipes.send(init_stream(20, 5, "xterm", "/", 0, "data"));
            // A failed allocation while the initial block is read may make the terminal destroy
            // itself, so it is asked again before each further use of the pointer.
            if (pipes.alive()) {
                window_add(pipes.term, dialog_handler, mem_alloc(16));
                term_set_title(pipes.term, as_bytes("title"));
                pipes.send(wire_event(EVENT_KEY, 'a', 0));
            }
            if (pipes.alive())
                term_redraw_screen(pipes.term);
            pipes.close();
        },
        [&] {
            int n = 0;
            for ([[maybe_unused]] terminal *t :
                 list_range<terminal>(&terminals))
                n++;
            // Whatever failed, the global list of terminals must be as long as before, with no
            // half-made terminal left on it. Destroying the last one asks the loop to end, so that
            // flag is reset for the next round.
            EXPECT_EQ(n, terminals_before);
            loop_terminate = false;
        });
}

// A terminal of another instance, on a socket with little room, as the
// master holds one.

namespace {

// 200 by 50 is 10000 cells, well above the 4096 bytes of send buffer asked for in open(), so one
// full redraw does not fit and part of it has to queue.
constexpr int SOCKET_W = 200;
constexpr int SOCKET_H = 50;

void
quiet_root(window *, event *, int)
{
}

// Row y of turn k: a letter that moves up a row each turn, so that a
// redraw may also scroll.
char
letter(int y, int k)
{
    // Row 2 of turn 1 shows 'd', which row 3 showed in turn 0. Letters repeat after 26 rows, so
    // the screen has equal rows 26 apart.
    return static_cast<char>('a' + (y + k) % 26);
}

// The terminal reads and writes sv[0] and owns it once term_init succeeds; the test plays the peer
// on sv[1]. No event loop runs: settle() does its work by hand, and raw gathers the stream for
// shown().
struct socket_terminal {
    int sv[2] = {-1, -1};
    terminal *term = nullptr;
    std::string raw;    // Everything that came out of the socket.
    bool ended = false; // The terminal's side shut the stream.

    // False (with nothing left open) when the terminal could not be made.
    bool open()
    {
        // As in the program's loop: a peer gone is an error, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
            return false;
        int room = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        // The peer must not block, or take() would wait forever once the socket is empty.
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        term = term_init(sv[0], sv[0], quiet_root);
        if (!term) {
            ::close(sv[0]);
            ::close(sv[1]);
            return false;
        }
        std::string init = init_stream(SOCKET_W, SOCKET_H);
        if (write(sv[1], init.data(), init.size()) !=
            static_cast<ssize_t>(init.size()))
            return false;
        int pending = 0;
        while (alive() && ioctl(sv[0], FIONREAD, &pending) == 0 && pending > 0)
            term_read_input(term);
        return alive();
    }
    bool alive() const
    {
        // Asks the handler table and not the terminal, because term still holds the old address
        // after the terminal has destroyed itself.
        return term && get_handler(sv[0], HANDLER_READ) ==
                           reinterpret_cast<void *>(term_read_input);
    }
    void take()
    {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            raw.append(buf, static_cast<std::size_t>(n));
        // Zero means end of stream. A negative result just means that nothing waits now and leaves
        // the flag alone.
        if (n == 0)
            ended = true;
    }
    // The loop's work until nothing waits: the peer reads, the write
    // handler writes, the redraw hook redraws.
    void settle()
    {
        // The bound turns a terminal that makes no progress into a failed test instead of a hang.
        // Reading first in each turn gives the write handler room; queued bytes go before a
        // redraw, since a redraw waits while any are left.
        for (int turn = 0; turn < 100000 && alive(); turn++) {
            take();
            if (term->out_len)
                reinterpret_cast<handler_fn>(get_handler(sv[0], HANDLER_WRITE))(
                    term);
            else if (term->dirty)
                term_redraw_screen(term);
            else
                break;
        }
        take();
    }
    // Turn k drawn and redrawn.
    void draw(int k)
    {
        for (int y = 0; y < SOCKET_H; y++)
            term_fill(term, 0, y, SOCKET_W, 1, make_cell(letter(y, k), 0));
        term_set_cursor(term, 3, 2, 0, 0);
        term_redraw_screen(term);
    }
    // What a terminal shows after the screen bytes of `raw`, with the
    // commands on the stream taken out first.
    std::vector<std::string> shown(const std::vector<std::string> &commands)
    {
        std::string bytes = raw;
        // Commands share the stream with the screen bytes, and their text would spoil the model.
        // Each entry removes one occurrence, so a command sent several times must be listed as
        // often.
        for (const std::string &c : commands) {
            std::size_t at = bytes.find(c);
            EXPECT_NE(at, std::string::npos);
            if (at != std::string::npos)
                bytes.erase(at, c.size());
        }
        screen_model model;
        model.resize(SOCKET_W, SOCKET_H);
        model.feed(bytes);
        return model.rows;
    }
    void close()
    {
        if (alive())
            term_destroy(term);
        term = nullptr;
        if (sv[1] >= 0)
            ::close(sv[1]);
        sv[1] = -1;
        loop_terminate = false;
    }
    ~socket_terminal() { close(); }
};

// The screen of turn k; the bottom-right cell is never written.
std::vector<std::string>
turn_screen(int k)
{
    std::vector<std::string> rows;
    for (int y = 0; y < SOCKET_H; y++)
        rows.emplace_back(SOCKET_W, letter(y, k));
    rows.back().back() = ' ';
    return rows;
}

// A socket_terminal lives in the test's body and is destroyed before TearDown runs, so its memory
// is gone when leaks are checked.
class socket_terminal_test : public leak_checked {
  protected:
    void TearDown() override
    {
        terminal_options_free_all();
        leak_checked::TearDown();
    }
};

} // namespace

TEST_F(socket_terminal_test, redraws_wait_for_a_full_socket_and_arrive_whole)
{
    socket_terminal s;
    ASSERT_TRUE(s.open());
    s.settle();
    s.draw(0);
    ASSERT_GT(s.term->out_len, 0) << "the socket took only part of it";
    int queued = s.term->out_len;
    // These five turns change the cells and leave the terminal dirty, but add no bytes. Queuing
    // them all would let a slow peer grow the queue without need.
    for (int k = 1; k <= 5; k++)
        s.draw(k);
    EXPECT_EQ(s.term->out_len, queued) << "redraws wait while bytes do";
    EXPECT_TRUE(s.term->dirty);
    term_set_title(s.term, as_bytes("T"));
    EXPECT_GT(s.term->out_len, queued) << "a command queues behind";
    s.settle();
    EXPECT_EQ(s.term->out_len, 0);
    EXPECT_FALSE(s.term->dirty);
    std::string title = "\0\0\0\1T\0"s;
    // The first and last occurrence are the same, so the title went out once and in one piece. The
    // screen then shows turn 5: the turns between were skipped, not replayed.
    EXPECT_EQ(s.raw.find(title), s.raw.rfind(title));
    EXPECT_EQ(s.shown({title}), turn_screen(5));

    // Drawn more while the socket has room again: by difference, scrolls
    // and all, still the screen that was drawn.
    for (int k = 6; k <= 8; k++) {
        s.draw(k);
        s.settle();
    }
    EXPECT_EQ(s.shown({title}), turn_screen(8));
}

TEST_F(socket_terminal_test, commands_beyond_the_bound_are_dropped_whole)
{
    socket_terminal s;
    ASSERT_TRUE(s.open());
    s.settle();
    s.draw(0);
    ASSERT_GT(s.term->out_len, 0);
    std::string text(60000, '#');
    // 40 commands of 60004 bytes make about 2.4 million, more than the queue may hold, so the
    // later ones find no room.
    for (int i = 0; i < 40; i++)
        term_exec(s.term, as_bytes(text.c_str()), nullptr);
    EXPECT_LE(s.term->out_len, OUT_QUEUE_MAX);
    s.settle();
    std::string command = "\0\0"s + text + "\0\0"s;
    std::vector<std::string> sent;
    for (std::size_t at = 0;
         (at = s.raw.find(command, at)) != std::string::npos; at++)
        sent.push_back(command);
    EXPECT_GT(sent.size(), 1u);
    EXPECT_LT(sent.size(), 40u);
    // A command that was cut would leave # signs beyond the whole copies found. The screen's own
    // rows use only letters, so each # comes from a command.
    EXPECT_EQ(std::count(s.raw.begin(), s.raw.end(), '#'),
              static_cast<long>(sent.size() * text.size()))
        << "no command is cut";
    EXPECT_EQ(s.shown(sent), turn_screen(0));
}

TEST_F(socket_terminal_test, a_peer_that_went_away_ends_its_terminal)
{
    socket_terminal s;
    ASSERT_TRUE(s.open());
    s.settle();
    s.draw(0);
    ASSERT_GT(s.term->out_len, 0);
    ::close(s.sv[1]);
    s.sv[1] = -1;
    // The write fails because the peer is gone. The handler drops the queue and removes itself but
    // does not destroy the terminal, so the calls that follow still have a valid pointer. The end
    // comes with the next read.
    reinterpret_cast<handler_fn>(get_handler(s.sv[0], HANDLER_WRITE))(s.term);
    EXPECT_EQ(s.term->out_len, 0) << "nothing more is kept for it";
    EXPECT_EQ(get_handler(s.sv[0], HANDLER_WRITE), nullptr);
    s.draw(1);
    term_exec(s.term, as_bytes("cmd"), nullptr);
    EXPECT_EQ(s.term->out_len, 0);
    term_read_input(s.term);
    EXPECT_FALSE(s.alive());
}

TEST_F(socket_terminal_test, a_redraw_the_queue_cannot_keep_is_sent_again)
{
    struct {
        const char *name;
        bool full; // The socket takes nothing; else a part.
    } const cases[] = {
        {"nothing went out: drawn again in full", true},
        {"part went out: the stream is cut", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The queue's block is the last allocation of the redraw: counted
        // in a first run, failed in the second.
        long allocations = 0;
        for (int run = 0; run < 2; run++) {
            socket_terminal s;
            ASSERT_TRUE(s.open());
            s.settle();
            if (tc.full) {
                // Bytes the screen ignores fill the socket.
                std::string nuls(4096, '\0');
                // Large writes stop once a block no longer fits, and single bytes then take up
                // what room is left, so that the redraw cannot send even one byte.
                while (write(s.sv[0], nuls.data(), nuls.size()) > 0) {
                }
                while (write(s.sv[0], nuls.data(), 1) > 0) {
                }
            }
            long before = mem_alloc_count;
            // The first run counted the allocations of the same redraw, say n, and this one fails
            // number n. Both runs need the same state before draw(0) for the number to point at
            // the same allocation.
            if (run == 1)
                mem_fail_after(static_cast<int>(allocations));
            s.draw(0);
            mem_fail_after(0);
            allocations = mem_alloc_count - before;
            if (run == 0)
                continue;
            EXPECT_EQ(s.term->out_len, 0);
            s.draw(1);
            s.settle();
            // If nothing went out, the peer's screen is still known and a full redraw repairs it.
            // If a part went out, the rest is lost and may have ended inside an escape sequence,
            // so the stream is shut instead of continued.
            EXPECT_EQ(s.ended, !tc.full);
            if (tc.full) {
                EXPECT_EQ(s.shown({}), turn_screen(1));
            } else {
                term_read_input(s.term);
                EXPECT_FALSE(s.alive()) << "its input ended with it";
            }
        }
    }
}

TEST_F(socket_terminal_test, a_redraw_short_of_memory_sends_nothing_it_lost)
{
    // Turn 1 scrolls turn 0 and changes every row, so its redraw plans a
    // scroll and grows its output many times: each of its allocations is
    // failed in turn, and the terminal must still come to show turn 1.
    long allocations = 0;
    {
        socket_terminal s;
        ASSERT_TRUE(s.open());
        s.draw(0);
        s.settle();
        long before = mem_alloc_count;
        s.draw(1);
        allocations = mem_alloc_count - before;
    }
    ASSERT_GT(allocations, 2);
    for (long k = 1; k <= allocations; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                     std::to_string(allocations));
        socket_terminal s;
        ASSERT_TRUE(s.open());
        s.draw(0);
        s.settle();
        mem_fail_after(static_cast<int>(k));
        s.draw(1);
        mem_fail_after(0);
        // With failures off again, settle() redraws only while the terminal is dirty. A redraw
        // that failed must have left that flag set, or the peer would stay at turn 0.
        s.settle();
        ASSERT_EQ(s.shown({}), turn_screen(1));
    }
}
