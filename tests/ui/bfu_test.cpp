// The dialog toolkit on a terminal in the test process: message boxes,
// the text and button layouts, check boxes and radio buttons, fields with
// their editing keys, history and completion, validation, input boxes,
// list boxes, the clipboard keys, mouse clicks and resizes.
#include "document/charsets.h"
#include "support/leak_check.h"
#include "support/screen_harness.h"
#include "terminal/os_dep.h"
#include "ui/bfu.h"
#include "ui/menu.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the buttons and callbacks of a test did, in order.
std::vector<std::string> calls;

// The callback data must be a non-null C string, the tag given when the box was opened. With the
// tag "box" the entry reads "ok box", so a comparison of the whole log shows which button ran, for
// which box and how often.
void
record_ok(void *data)
{
    calls.push_back(std::string("ok ") + static_cast<const char *>(data));
}

// Works like record_ok but with the prefix "cancel ", so the two buttons of a box can share one
// data pointer and still be told apart in the log.
void
record_cancel(void *data)
{
    calls.push_back(std::string("cancel ") + static_cast<const char *>(data));
}

// The fixture gives each test a terminal of 60 by 16 cells, an empty call log and an empty
// history. Tests reach an open dialog through the window list of the terminal, and the pointers
// they get that way hold only while that dialog is open.
class bfu_test : public leak_checked {
  protected:
    screen_harness s;
    // An empty history is a count of 0 and a circular list whose anchor points at itself in both
    // directions. Null links would not do, as the list code follows them without a test for the
    // end.
    input_history hist = {0, {&hist.entries, &hist.entries}};

    void SetUp() override
    {
        // The leak check starts before anything else is set up, so that it spans everything the
        // fixture and the test allocate.
        leak_checked::SetUp();
        calls.clear();
        // The clipboard test expects its text to go out as a terminal escape sequence. With no X
        // or Wayland display named in the environment, the result does not depend on the desktop
        // session the tests are started from.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // A fatal failure here skips the test body, which would otherwise use a terminal that did
        // not open. TearDown still runs.
        ASSERT_TRUE(s.open(60, 16));
    }
    // The order matters: the terminal goes first, since a dialog a failed test left open may still
    // refer to the history. The history and the clipboard buffer go next, and the leak check comes
    // last, when all of these have been given back.
    void TearDown() override
    {
        s.close();
        history_free(&hist);
        platform_release(); // The clipboard buffer.
        leak_checked::TearDown();
    }

    // Whether the top window is a dialog.
    bool dialog_on_top() const
    {
        // The first entry of the list is the top window. The list has to hold at least one window,
        // or the anchor itself would be read as one.
        auto *top = list_entry<window>(s.term()->windows.next);
        return top->handler == dialog_handler;
    }
    // The handler decides how the window's data is read: it is cast to dialog_data only for a
    // dialog's window, and a menu or the window underneath gives nullptr. Tests use the nullptr to
    // notice that no dialog is open.
    dialog_data *top_dialog() const
    {
        auto *top = list_entry<window>(s.term()->windows.next);
        return top->handler == dialog_handler
                   ? static_cast<dialog_data *>(top->data)
                   : nullptr;
    }
    // Reads the dialog's own working copy of the item, not the caller's buffer, which is written
    // only on OK. A dialog must be on top, since the result of top_dialog is used without a test.
    // The returned string is a copy and outlives the dialog.
    std::string field_text(int item) const
    {
        return as_chars(top_dialog()->items[item].cdata);
    }
};

// The two callbacks take an untyped pointer that is not const, hence the cast; they only read the
// string. Cancel is item 1, which the mouse test relies on.
void
ok_cancel_box(terminal *term, const char *text, int align)
{
    message_box(term, nullptr, plain_ref("Question"), align, {plain_ref(text)},
                const_cast<char *>("box"),
                {{ui_ref(T_OK), record_ok, BUTTON_ENTER},
                 {ui_ref(T_CANCEL), record_cancel, BUTTON_ESC}});
}

TEST_F(bfu_test, message_box_is_centred_and_its_buttons_close_it)
{
    ok_cancel_box(s.term(), "Delete the bookmark\n\"Example\"?", ALIGN_CENTER);
    s.expect_screen("message_box");
    // This Escape also logs "cancel box". The entry does no harm, because the loop below clears
    // the log before each box.
    s.key(KEY_ESC);
    ASSERT_FALSE(dialog_on_top());

    // Each case starts on a new box with the focus on OK. So Right then Enter gives "cancel box":
    // Enter presses the button that has the focus, and falls to OK only because OK is focused
    // first.
    struct {
        const char *name;
        std::vector<int> keys;
        const char *call;
    } const cases[] = {
        {"Enter", {KEY_ENTER}, "ok box"},
        {"Escape", {KEY_ESC}, "cancel box"},
        {"hot key in lower case", {'c'}, "cancel box"},
        {"hot key in upper case", {'O'}, "ok box"},
        {"Tab then space", {KEY_TAB, ' '}, "cancel box"},
        {"Right then Enter", {KEY_RIGHT, KEY_ENTER}, "cancel box"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        calls.clear();
        ok_cancel_box(s.term(), "Sure?", ALIGN_CENTER);
        ASSERT_TRUE(dialog_on_top());
        for (int k : tc.keys)
            s.key(k);
        // Comparing the whole log, not just its last entry, also fails if a key runs both buttons
        // or one button twice.
        EXPECT_EQ(calls, std::vector<std::string>{tc.call});
        EXPECT_FALSE(dialog_on_top());
    }
    // Row 7 lies in the middle of the 16 rows, where a centred box must have been drawn, so 60
    // blanks there show that closing it repainted what was below.
    EXPECT_EQ(s.row(7), std::string(60, ' ')) << "the box is gone";
}

TEST_F(bfu_test, message_box_clicks_focus_on_press_and_press_on_release)
{
    ok_cancel_box(s.term(), "Sure?", ALIGN_LEFT);
    dialog_data *dd = top_dialog();
    ASSERT_TRUE(dd);
    // The position is read from the laid out item, so the test does not depend on how wide the
    // labels make the buttons.
    int cx = dd->items[1].x, cy = dd->items[1].y;
    s.mouse(cx + 3, cy, MOUSE_LEFT | MOUSE_DOWN);
    EXPECT_EQ(dd->selected, 1);
    EXPECT_TRUE(calls.empty());
    // The press has moved the focus, which shows in the colour, but has not run the function yet.
    // This is what lets a user slide off a button before letting go.
    EXPECT_EQ(s.attr_at(cx, cy), COLOR_DIALOG_ACTIVE);
    s.mouse(cx - 1, cy, MOUSE_LEFT | MOUSE_UP); // Between the buttons.
    // A release outside the buttons runs nothing and leaves the box open, so the release on Cancel
    // below still has a dialog to act on.
    EXPECT_TRUE(calls.empty());
    s.mouse(cx + 3, cy, MOUSE_LEFT | MOUSE_UP);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel box"});
}

TEST_F(bfu_test, text_layout_wraps_at_words_and_cuts_long_words)
{
    // The width w and the result widest count cells, not bytes. "caf\xC3\xA9" is five bytes but
    // four cells, so it fits a width of 4 unbroken and "ok" goes to the second row.
    struct {
        const char *text;
        int w;
        int rows;
        int widest;
    } const cases[] = {
        {"a bb ccc", 6, 2, 4},      {"a bb ccc", 8, 1, 8},
        {"a bb ccc", 3, 3, 3},      {"abcdefghij", 4, 3, 4},
        {"x\n\ny", 5, 3, 1},        {"", 5, 1, 0},
        {"two  spaces", 20, 1, 11}, {"caf\xC3\xA9 ok", 4, 2, 4},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.text) + " in " + std::to_string(tc.w));
        int y = 0, rw = 0;
        // With a null terminal nothing is drawn: the call only advances y by the rows used and
        // reports the widest one. "a bb ccc" in 6 cells breaks into "a bb" and "ccc", so y becomes
        // 2 and rw 4; in 3 cells each word has its own row. An empty text still takes one row.
        layout_text(nullptr, tc.text, 0, &y, tc.w, &rw, COLOR_DIALOG,
                    ALIGN_LEFT);
        EXPECT_EQ(y, tc.rows);
        EXPECT_EQ(rw, tc.widest);
    }
    // The largest width is that of the longest line left unwrapped, "ccc dddd" with 8 cells. The
    // smallest is that of the longest word, "dddd" with 4, below which a word would have to be
    // cut.
    EXPECT_EQ(text_width_max("a bb\nccc dddd"), 8);
    EXPECT_EQ(text_width_min("a bb\nccc dddd"), 4);

    // Drawn: "a bb" then "ccc", each centred in 6 cells.
    int y = 2;
    layout_text(s.term(), "a bb ccc", 10, &y, 6, nullptr, COLOR_DIALOG,
                ALIGN_CENTER);
    EXPECT_EQ(y, 4);
    EXPECT_EQ(s.row(2).substr(10, 6), " a bb ");
    // "ccc" leaves 3 of the 6 cells free. They cannot be split evenly, so the odd cell goes to the
    // right: one blank before the word and two after it.
    EXPECT_EQ(s.row(3).substr(10, 6), " ccc  ");
    EXPECT_EQ(s.attr_at(12, 3), COLOR_DIALOG);
}

// A dialog of the test's own, in one block on its memory list.
struct test_dialog {
    // Its pointers lead to the two arrays below in the same block, so the block must not be moved
    // or copied once they are set, and a single free releases all three parts.
    dialog d;
    // No dialog here is given an item count. The block comes zeroed and the tests fill at most six
    // of the eight items, so a zeroed item follows the last one used.
    dialog_item items[8];
    // Label i belongs to item i. The layout functions find the array through the dialog's udata,
    // and buttons carry their text in the item instead.
    text_ref labels[8];
};

// Stands in the dialog's refresh slot and gets refresh_data as its argument, so the log tells
// whether and how often the dialog reported accepted values.
void
count_refresh(void *data)
{
    calls.push_back(std::string("refresh ") + static_cast<const char *>(data));
}

// Three radio buttons of one group, a plain check box, OK and Cancel.
struct check_values {
    // Holds the gnum of the chosen radio button, so 0 means the first of the three.
    int mode = 0;
    // Starts out checked, so that one press of the space bar has to turn it off.
    int flag = 1;
};

// The caller's values are wired straight into the items, so v must stay alive until the dialog has
// closed.
void
open_check_dialog(terminal *term, check_values *v)
{
    auto *td = mem_calloc<test_dialog>();
    // A fatal assertion only returns from the function it stands in. That is why this helper
    // returns void, and why the test itself carries on after such a failure.
    ASSERT_TRUE(td);
    const char *labels[] = {"Never", "Sometimes", "Always", "Keep a log"};
    // The three items share a gid and the same int, which makes them one group: choosing one
    // clears the others, and its gnum is the value stored. Choosing the third one stores 2.
    for (int i = 0; i < 3; i++)
        td->items[i] = {.type = ITEM_CHECKBOX,
                        .gid = 1,
                        .gnum = i,
                        .dlen = sizeof(int),
                        .data = &v->mode};
    // The gid stays 0, which makes this a check box on its own: it flips its int between 0 and 1
    // and leaves the radio group alone.
    td->items[3] = {
        .type = ITEM_CHECKBOX, .dlen = sizeof(int), .data = &v->flag};
    for (int i = 0; i < 4; i++)
        td->labels[i] = plain_ref(labels[i]);
    td->items[4] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ENTER,
                    .fn = dialog_ok,
                    .text = ui_ref(T_OK)};
    td->items[5] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ESC,
                    .fn = dialog_cancel,
                    .text = ui_ref(T_CANCEL)};
    td->d = {.title = plain_ref("Logging"),
             .layout = checkbox_list_layout,
             .udata = td->labels,
             .refresh = count_refresh,
             .refresh_data = const_cast<char *>("check"),
             .items = td->items};
    // The list of blocks ends with nullptr and passes td to the dialog, which frees it when it
    // closes. Nothing here may free td or use it afterwards.
    dialog_open(term, &td->d, ptr_list_make(td, nullptr));
}

TEST_F(bfu_test, radio_buttons_and_check_boxes_reach_the_data_only_on_ok)
{
    check_values v;
    open_check_dialog(s.term(), &v);
    // The focus starts on item 0, so two steps down reach item 2. Moving there does not choose it:
    // the mark changes only with the space.
    s.key(KEY_DOWN);
    s.key(KEY_DOWN);
    s.key(' '); // The third radio button.
    s.key(KEY_TAB);
    s.key(' '); // The check box off.
    s.expect_screen("check_dialog");
    EXPECT_EQ(v.mode, 0) << "the caller's data waits for OK";
    EXPECT_EQ(v.flag, 1);
    // The focus is on the check box, not on a button, so Enter goes to the button marked
    // BUTTON_ENTER, which copies the values back and closes the dialog.
    s.key(KEY_ENTER);
    EXPECT_EQ(v.mode, 2);
    EXPECT_EQ(v.flag, 0);
    // One entry in all: the refresh function runs once for the whole dialog, not once for each
    // changed item.
    EXPECT_EQ(calls, std::vector<std::string>{"refresh check"});
    EXPECT_FALSE(dialog_on_top());

    // Cancel leaves everything as it was, also after a click on a mark.
    open_check_dialog(s.term(), &v);
    dialog_data *dd = top_dialog();
    // The reopened dialog takes its marks from the caller's data, where mode is now 2, so the
    // third button is the marked one.
    EXPECT_EQ(s.cells(dd->items[2].x, dd->items[2].y, 3), "(X)");
    // The mark "(X)" is three cells wide, so one cell in from the item's x is its middle. The
    // click must set this mark and also clear the one that was set before.
    s.click(dd->items[0].x + 1, dd->items[0].y);
    EXPECT_EQ(s.cells(dd->items[0].x, dd->items[0].y, 3), "(X)");
    EXPECT_EQ(s.cells(dd->items[2].x, dd->items[2].y, 3), "( )");
    s.key(KEY_ESC);
    // The click changed only the working copy, so after Escape the value is still the 2 stored by
    // the earlier OK.
    EXPECT_EQ(v.mode, 2);
    EXPECT_FALSE(dialog_on_top());
}

// A group dialog holding the one number field of the connection limit.
void
open_number_dialog(terminal *term, char *buf, int dlen)
{
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
    // For validate_number gid and gnum are the lowest and highest value accepted, here 1 to 16.
    // dlen is the size of the buffer with its ending zero, so a size of 3 leaves room for two
    // digits.
    td->items[0] = {.type = ITEM_FIELD,
                    .gid = 1,
                    .gnum = 16,
                    .fn = validate_number,
                    .dlen = dlen,
                    .data = buf};
    td->labels[0] = ui_ref(T_MAX_CONNECTIONS);
    td->items[1] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ENTER,
                    .fn = dialog_ok,
                    .text = ui_ref(T_OK)};
    td->items[2] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ESC,
                    .fn = dialog_cancel,
                    .text = ui_ref(T_CANCEL)};
    td->d = {.title = plain_ref("Connections"),
             .layout = group_layout,
             .udata = td->labels,
             .items = td->items};
    // Only td belongs to the dialog. The number buffer stays the caller's and has to outlive it.
    dialog_open(term, &td->d, ptr_list_make(td, nullptr));
}

TEST_F(bfu_test, a_number_out_of_range_keeps_the_dialog_open_on_its_field)
{
    // The cases sit on both sides of each limit: 0 and 17 are just outside, 1 and 16 just inside.
    // "1a" and the empty text fail earlier, as no number at all, and get the other message.
    struct {
        const char *typed;
        const char *message; // nullptr: accepted.
    } const cases[] = {
        {"17", "Number out of range"},
        {"0", "Number out of range"},
        {"1a", "Number expected in field"},
        {"", "Number expected in field"},
        {"16", nullptr},
        {"1", nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.typed[0] ? tc.typed : "empty");
        // Exactly two digits and the ending zero. It is made anew for each case, so that "10" at
        // the end proves that a rejected value was not copied back.
        char buf[3] = "10";
        open_number_dialog(s.term(), buf, sizeof buf);
        // The cursor starts behind the "10", so killing to the start empties the field. Without
        // this the typed digits would find no room in the buffer.
        s.key('U', KEY_MOD_CTRL); // Kill to the start.
        s.type(tc.typed);
        s.key(KEY_TAB); // OK takes the focus and the Enter.
        s.key(KEY_ENTER);
        // An accepted number closes the dialog at once, so there is no message box to look for and
        // the typed text is already in the buffer.
        if (!tc.message) {
            EXPECT_FALSE(dialog_on_top());
            EXPECT_STREQ(buf, tc.typed);
            continue;
        }
        ASSERT_TRUE(dialog_on_top()) << "the message box";
        dialog_data *box = top_dialog();
        // The message box has Cancel as its first button, which tells it apart from the number
        // dialog, whose first item is the field.
        EXPECT_EQ(box->dlg->items[0].text.number, T_CANCEL);
        if (std::string(tc.typed) == "17")
            s.expect_screen("number_out_of_range");
        bool found = false;
        // The row of the message depends on how the box is laid out, so every row is searched. The
        // message has to stand on a single row to be found.
        for (int y = 0; y < s.term()->height; y++)
            found |= s.row(y).find(tc.message) != std::string::npos;
        EXPECT_TRUE(found);
        s.key(KEY_ENTER); // Enter closes the message box.
        ASSERT_TRUE(dialog_on_top());
        dialog_data *dd = top_dialog();
        // The focus had moved on to OK before the check failed. The dialog puts it back on the
        // rejected field, so the user can correct the text at once.
        EXPECT_EQ(dd->selected, 0) << "the field has the focus";
        EXPECT_EQ(s.term()->cy, dd->items[0].y);
        EXPECT_STREQ(buf, "10") << "nothing copied back";
        if (std::string(tc.typed) == "17")
            s.expect_screen("number_field_after_error");
        s.key(KEY_ESC);
        EXPECT_FALSE(dialog_on_top());
    }
}

// Here the tag comes first, as in "url ok text". The text is copied into the log entry, so the
// entry does not depend on the box's buffer staying alive.
void
input_ok(void *data, unsigned char *text)
{
    calls.push_back(std::string(static_cast<const char *>(data)) + " ok " +
                    as_chars(text));
}

// Gets no text, since a cancelled box has nothing to hand over. The entry is only the tag and "
// cancel".
void
input_cancel(void *data)
{
    calls.push_back(std::string(static_cast<const char *>(data)) + " cancel");
}

// The box has the field as item 0, OK as item 1 and Cancel as item 2. A null history switches
// history off, and length is the size of the text buffer with its ending zero. The nullptr before
// the two callbacks means no validation; another test passes validate_nonempty there.
void
open_input(terminal *term, input_history *h, int length, const char *def)
{
    input_box(term, nullptr, plain_ref("Go to URL"), plain_ref("Enter URL"),
              ui_ref(T_OK), ui_ref(T_CANCEL), const_cast<char *>("url"), h,
              length, as_bytes(def), 0, 0, nullptr, input_ok, input_cancel);
}

// One input of a test: typed text, or a key with its modifiers.
struct step {
    // When this is set the step is typed text, and key and mod are ignored.
    const char *text = nullptr;
    int key = 0;
    int mod = 0;
};

// Plays the steps in order. A step with neither text nor key would send key 0, so each step has to
// set one of the two.
void
run_steps(screen_harness &s, const std::vector<step> &steps)
{
    for (const step &st : steps) {
        if (st.text)
            s.type(st.text);
        else
            s.key(st.key, st.mod);
    }
}

TEST_F(bfu_test, field_editing_keys_work_by_characters_within_the_buffer)
{
    const step left{.key = KEY_LEFT}, right{.key = KEY_RIGHT},
        home{.key = KEY_HOME}, end{.key = KEY_END}, bs{.key = KEY_BS},
        del{.key = KEY_DEL};
    struct {
        const char *name;
        // The size of the buffer in bytes, ending zero included: 5 takes "abcd", or two accented
        // letters of two bytes each. A third accented letter would need six bytes and is refused
        // whole.
        int length;
        const char *def;
        std::vector<step> steps;
        const char *text;
        // The cursor as a byte offset into the text, not a count of characters or cells, so after
        // two accented letters it is 4.
        int cpos;
    } const cases[] = {
        {"dlen 5 takes four characters", 5, "", {{"abcde"}}, "abcd", 4},
        {"c is typed, not Cancel", 5, "", {{"c"}}, "c", 1},
        {"insert in the middle", 10, "ad", {left, {"bc"}}, "abcd", 3},
        {"backspace", 10, "abc", {left, bs}, "ac", 1},
        {"backspace at the start", 10, "abc", {home, bs}, "abc", 0},
        {"delete", 10, "abc", {home, del}, "bc", 0},
        {"delete at the end", 10, "abc", {del}, "abc", 3},
        {"home and end", 10, "abc", {home, end}, "abc", 3},
        {"kill to the start",
         10,
         "abcd",
         {left, {.key = 'U', .mod = KEY_MOD_CTRL}},
         "d",
         0},
        {"kill to the end",
         10,
         "abcd",
         {home, right, {.key = 'K', .mod = KEY_MOD_CTRL}},
         "a",
         1},
        {"right stops at the end", 10, "ab", {right}, "ab", 2},
        {"left stops at the start", 10, "ab", {left, left, left}, "ab", 0},
        {"a default is cut to the buffer", 4, "abcdef", {}, "abc", 3},
        {"an accent is one character of two bytes",
         5,
         "",
         {{"\xC3\xA9\xC3\xA9\xC3\xA9"}},
         "\xC3\xA9\xC3\xA9",
         4},
        {"backspace takes the whole character", 10, "a\xC3\xA9", {bs}, "a", 1},
        {"left steps over the whole character",
         10,
         "\xC3\xA9z",
         {left, left, del},
         "z",
         0},
        {"a default is never cut inside a character",
         3,
         "a\xC3\xA9",
         {},
         "a",
         1},
        {"Ctrl and a letter is no text",
         10,
         "",
         {{.key = 'Q', .mod = KEY_MOD_CTRL}},
         "",
         0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        open_input(s.term(), nullptr, tc.length, tc.def);
        run_steps(s, tc.steps);
        ASSERT_TRUE(dialog_on_top());
        dialog_data *dd = top_dialog();
        // The focus is still on the field, so none of the editing keys was passed on to the dialog
        // as a move to another item.
        EXPECT_EQ(dd->selected, 0);
        EXPECT_EQ(field_text(0), tc.text);
        EXPECT_EQ(dd->items[0].cpos, tc.cpos);
        s.key(KEY_ESC);
        EXPECT_FALSE(dialog_on_top());
    }
    // The log is not cleared between cases, so its size also shows that neither the "c" nor any
    // other typed character pressed a button.
    EXPECT_EQ(calls.size(), std::size(cases)) << "each box was cancelled";
}

TEST_F(bfu_test, input_box_enter_runs_ok_with_the_text_and_keeps_history)
{
    open_input(s.term(), &hist, 40, "http://example.org/");
    // The cursor starts behind the default text, so this is appended to it. The whole comes to 28
    // bytes, well within the buffer of 40.
    s.type("caf\xC3\xA9 \xE6\x97\xA5");
    s.expect_screen("input_box");
    s.key(KEY_ENTER);
    EXPECT_EQ(calls, std::vector<std::string>{
                         "url ok http://example.org/caf\xC3\xA9 \xE6\x97\xA5"});
    ASSERT_EQ(hist.count, 1);
    // New entries go in at the head of the list, so the entry after the anchor is the newest one.
    EXPECT_STREQ(as_chars(list_entry<history_entry>(hist.entries.next)->text),
                 "http://example.org/caf\xC3\xA9 \xE6\x97\xA5");

    calls.clear();
    open_input(s.term(), &hist, 40, "other");
    s.key(KEY_ESC);
    EXPECT_EQ(calls, std::vector<std::string>{"url cancel"});
    EXPECT_EQ(hist.count, 1) << "a cancelled text stays out of the history";
}

TEST_F(bfu_test, a_long_field_scrolls_to_keep_the_cursor_visible)
{
    s.resize(30, 10); // Content 15 cells wide.
    open_input(s.term(), nullptr, 100, "");
    s.type("0123456789abcdefghij");
    dialog_data *dd = top_dialog();
    // Taken once and used to the end of the test, which works because typing and clicking change
    // the item in place while the dialog stays open.
    dialog_item_data *f = &dd->items[0];
    ASSERT_EQ(f->l, 15);
    // The cursor stands behind 20 characters and needs a cell of its own. With 15 cells, 14
    // characters fit before it, so the view starts at 20 - 14 = 6.
    EXPECT_EQ(f->vpos, 6);
    EXPECT_EQ(s.cells(f->x, f->y, 15), "6789abcdefghij ");
    EXPECT_EQ(s.term()->cx, f->x + 14);
    s.key(KEY_HOME);
    EXPECT_EQ(f->vpos, 0);
    EXPECT_EQ(s.cells(f->x, f->y, 15), "0123456789abcde");
    s.click(f->x + 3, f->y);
    // A click sets the cursor to the view's start plus the distance in cells. The view starts at 0
    // after Home, so the fourth cell gives 3.
    EXPECT_EQ(f->cpos, 3);
    s.click(f->x + 14, f->y);
    EXPECT_EQ(f->cpos, 14);
    s.key(KEY_ESC);
}

// A field moves over, deletes and scrolls by a character with its marks,
// which is one cell on the screen. Backspace takes back a whole accented
// Latin letter but only the last mark of a Thai syllable; a mark typed
// after a character joins it, one at the start stands on a dotted circle.
// The text stays the bytes typed.
TEST_F(bfu_test, field_editing_moves_over_a_character_with_its_marks)
{
    struct row {
        const char *start;
        std::vector<int> keys; // Negative: the code point typed.
        // The expected text in its exact bytes: an accent typed after a letter stays a code point
        // of its own and is not merged with it.
        const char *value;
        int cursor; // The cursor's cell in the field.
    };
    // Take U+0E40 U+0E01 U+0E47 U+0E1A: four code points but three cells, since the third is a
    // mark on the second. Left then Backspace removes the mark alone and the cursor stays at cell
    // 2; a second Backspace removes the bare consonant and moves it to cell 1. Delete takes
    // consonant and mark in one go.
    const row rows[] = {
        {"q\u0301x", {}, "q\u0301x", 2},
        {"q\u0301x", {KEY_LEFT}, "q\u0301x", 1},
        {"q\u0301x", {KEY_LEFT, KEY_LEFT}, "q\u0301x", 0},
        {"q\u0301x", {KEY_LEFT, KEY_BS}, "x", 0},
        {"q\u0301x", {KEY_HOME, KEY_DEL}, "x", 0},
        {"q\u0301x", {KEY_HOME, KEY_RIGHT, -'y'}, "q\u0301yx", 2},
        {"q\u0301\u0323x", {KEY_HOME, KEY_RIGHT, KEY_END}, "q\u0301\u0323x", 2},
        {"\u0E40\u0E01\u0E47\u0E1A", {}, "\u0E40\u0E01\u0E47\u0E1A", 3},
        {"\u0E40\u0E01\u0E47\u0E1A",
         {KEY_LEFT, KEY_BS},
         "\u0E40\u0E01\u0E1A",
         2},
        {"\u0E40\u0E01\u0E47\u0E1A",
         {KEY_LEFT, KEY_BS, KEY_BS},
         "\u0E40\u0E1A",
         1},
        {"\u0E40\u0E01\u0E47\u0E1A", {KEY_HOME, KEY_DEL, KEY_DEL}, "\u0E1A", 0},
        {"ab", {KEY_LEFT, -0x301}, "a\u0301b", 1},
        {"ab", {KEY_LEFT, -0x301, -0x323, KEY_BS}, "b", 0},
        {"ab", {KEY_HOME, -0xE48}, "\u0E48ab", 1},
        {"ab", {KEY_HOME, -0xE48, KEY_LEFT, KEY_DEL}, "ab", 0},
        {"ab", {KEY_HOME, -0xE48, -0xE49, KEY_BS}, "\u0E48ab", 1},
        // A character typed before marks that stood alone takes them.
        {"\u0301", {KEY_HOME, -'e'}, "e\u0301", 1},
        // A wide character with a mark is two cells.
        {"\u65E5\u0301x", {KEY_LEFT}, "\u65E5\u0301x", 2},
    };
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    // Set before the box opens, so that the text is laid out, drawn and edited with UTF-8 as the
    // terminal's charset from the start.
    o->charset = CP_UTF8;
    open_input(s.term(), nullptr, 40, "");
    dialog_item_data *f = &top_dialog()->items[0];
    for (const row &r : rows) {
        SCOPED_TRACE(r.start);
        // One box serves all rows. Home and a kill to the end empty the field wherever the last
        // row left the cursor.
        s.key(KEY_HOME);
        s.key('K', KEY_MOD_CTRL);
        s.type(r.start);
        for (int k : r.keys)
            if (k < 0)
                s.key(KEY_UNICODE + -k);
            else
                s.key(k);
        EXPECT_EQ(field_text(0), r.value);
        // The distance is in cells, so a mark adds nothing to it and a wide character adds two.
        EXPECT_EQ(s.term()->cx - f->x, r.cursor);
    }
    // What the field shows: a character with its marks in one cell.
    s.key(KEY_HOME);
    s.key('K', KEY_MOD_CTRL);
    s.type("\u0301a\u0E01\u0E47b");
    // Five cells: the lone acute on a dotted circle, the a, the Thai consonant with its mark, the
    // b and a blank. The circle is only drawn and is not part of the text.
    EXPECT_EQ(s.cells(f->x, f->y, 5), "\u25CC\u0301a\u0E01\u0E47b ");
    // A click lands on a whole character: the cell of the Thai one puts
    // the cursor before it, the next cell after it.
    s.click(f->x + 2, f->y);
    // The lone acute takes two bytes and the a one, so the Thai consonant starts at byte 3.
    EXPECT_EQ(f->cpos, 3);
    s.click(f->x + 3, f->y);
    // The consonant and its mark take three bytes each, so the next character starts at 3 + 6 = 9.
    // Byte 6, between the two, must not be reachable by a click.
    EXPECT_EQ(f->cpos, 9);
    s.key(KEY_ESC);

    // A narrow field scrolls by whole characters, so that its view never
    // starts between a character and its marks.
    s.resize(30, 10); // Content 15 cells wide.
    open_input(s.term(), nullptr, 200, "");
    // The dialog of the earlier box is gone, so its item pointer must be fetched again.
    f = &top_dialog()->items[0];
    ASSERT_EQ(f->l, 15);
    // Four characters with marks and 13 plain letters make 17 cells. The cursor takes the last of
    // the 15 cells, so 14 characters are in view and the first three are scrolled out as whole
    // characters.
    s.type("\u0E01\u0E47\u0E01\u0E48q\u0301e\u0323\u0301abcdefghijklm");
    // The cell composes e and its dot below where Unicode has one
    // character for them; the text keeps them apart.
    EXPECT_EQ(s.cells(f->x, f->y, 15), "\u1EB9\u0301abcdefghijklm ");
    EXPECT_EQ(s.term()->cx, f->x + 14);
    s.key(KEY_HOME);
    // After Home the view starts at the first character: four characters with marks and the
    // letters a to k fill all 15 cells.
    EXPECT_EQ(s.cells(f->x, f->y, 15),
              "\u0E01\u0E47\u0E01\u0E48q\u0301\u1EB9\u0301abcdefghijk");
    EXPECT_EQ(field_text(0),
              "\u0E01\u0E47\u0E01\u0E48q\u0301e\u0323\u0301abcdefghijklm")
        << "nothing normalised";
    s.key(KEY_ESC);

    // A text from the history is shown from its start, not from where the
    // view of the old text began, which falls on its Thai mark here.
    history_add_line(&hist, as_bytes("ab\u0E01\u0E47cdefg"));
    open_input(s.term(), &hist, 200, "");
    f = &top_dialog()->items[0];
    s.type("0123456789abcdefghi");
    // 19 characters with the cursor in the last of 15 cells put the view at 19 - 14 = 5. In the
    // history text, byte 5 is just where the mark begins: two letters and a consonant of three
    // bytes come before it.
    ASSERT_EQ(f->vpos, 5);
    s.key(KEY_UP);
    EXPECT_EQ(s.cells(f->x, f->y, 9), "ab\u0E01\u0E47cdefg ");
    // Eight characters are in view, so the cursor stands in the ninth cell, behind the loaded
    // text.
    EXPECT_EQ(s.term()->cx, f->x + 8);
    s.key(KEY_ESC);
}

// A dialog with a Thai and a decomposed Latin text on a UTF-8 terminal,
// and a password field that shows one star for each character with its
// marks, its cursor after the last star.
TEST_F(bfu_test, a_dialog_shows_characters_with_marks_in_one_cell)
{
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    o->charset = CP_UTF8;
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
    // Both arrays have to outlive the dialog, which would copy its texts back to them on OK. Their
    // sizes must match the dlen values given below.
    char name[40] = "\u0E40\u0E01\u0E47\u0E1A q\u0301e\u0301";
    // Six code points, but three characters: a Thai consonant with a vowel sign and a tone mark,
    // an a with its acute, and a b. So three stars are expected.
    char secret[20] = "\u0E17\u0E35\u0E48a\u0301b";
    td->items[0] = {.type = ITEM_FIELD, .dlen = 40, .data = name};
    td->labels[0] = plain_ref("Name");
    td->items[1] = {.type = ITEM_PASSWORD, .dlen = 20, .data = secret};
    td->labels[1] = plain_ref("Password");
    td->items[2] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ENTER,
                    .fn = dialog_ok,
                    .text = ui_ref(T_OK)};
    td->items[3] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ESC,
                    .fn = dialog_cancel,
                    .text = ui_ref(T_CANCEL)};
    td->d = {.title = plain_ref("Login"),
             .layout = group_layout,
             .udata = td->labels,
             .items = td->items};
    dialog_open(s.term(), &td->d, ptr_list_make(td, nullptr));
    dialog_data *dd = top_dialog();
    ASSERT_TRUE(dd);
    s.expect_screen("dialog_marks");
    dialog_item_data *p = &dd->items[1];
    s.key(KEY_TAB);
    EXPECT_EQ(s.cells(p->x, p->y, 4), "*** ");
    EXPECT_EQ(s.term()->cx, p->x + 3);
    s.key(KEY_BS); // The b.
    s.key(KEY_BS); // The a with its acute, one letter.
    EXPECT_EQ(field_text(1), "\u0E17\u0E35\u0E48");
    s.key(KEY_BS); // Only the tone mark of the Thai syllable.
    EXPECT_EQ(field_text(1), "\u0E17\u0E35");
    // The consonant still has its vowel sign, so one character and therefore one star is left,
    // although three code points were removed from the text.
    EXPECT_EQ(s.cells(p->x, p->y, 2), "* ");
    EXPECT_EQ(s.term()->cx, p->x + 1);
    s.key(KEY_ESC);
}

TEST_F(bfu_test, history_up_and_down_walk_from_the_newest_entry)
{
    for (const char *t : {"http://a/1", "http://b/2", "http://a/3"})
        history_add_line(&hist, as_bytes(t));
    open_input(s.term(), &hist, 40, "typed");
    // The steps build on each other. Down from the newest entry leaves an empty field, not the
    // "typed" the box was opened with: Up replaced that text and it is not kept.
    struct {
        int key;
        const char *text;
        int focus;
    } const steps[] = {
        {KEY_UP, "http://a/3", 0},   {KEY_UP, "http://b/2", 0},
        {KEY_UP, "http://a/1", 0},   {KEY_DOWN, "http://b/2", 0},
        {KEY_DOWN, "http://a/3", 0}, {KEY_DOWN, "", 0},
        {KEY_DOWN, "", 1}, // At the head Down is no field key: next item.
    };
    dialog_data *dd = top_dialog();
    for (const auto &st : steps) {
        SCOPED_TRACE(st.text);
        s.key(st.key);
        EXPECT_EQ(field_text(0), st.text);
        EXPECT_EQ(dd->selected, st.focus);
        if (st.focus == 0) {
            // A loaded entry puts the cursor at its end, ready for more typing.
            EXPECT_EQ(dd->items[0].cpos, static_cast<int>(strlen(st.text)));
        }
    }
    s.key(KEY_ESC);

    // Up past the oldest entry leaves the field for the item before it.
    open_input(s.term(), &hist, 6, "");
    dd = top_dialog();
    // Three steps reach the oldest of the three entries, so the next Up has nothing left to load.
    for (int i = 0; i < 3; i++)
        s.key(KEY_UP);
    EXPECT_EQ(field_text(0), "http:") << "loaded entries are cut to the field";
    s.key(KEY_UP);
    // The field does not use this Up, so the dialog moves the focus back by one item. From item 0
    // this wraps round to the last one, Cancel.
    EXPECT_EQ(dd->selected, 2);
    s.key(KEY_ESC);
    // Walking the history and cancelling the box neither adds nor removes entries.
    EXPECT_EQ(hist.count, 3);
}

TEST_F(bfu_test, ctrl_w_completes_one_match_and_offers_several_in_a_menu)
{
    for (const char *t : {"http://a/1", "http://b/2", "http://a/3"})
        history_add_line(&hist, as_bytes(t));
    struct {
        const char *typed;
        const char *text;
    } const cases[] = {{"http://b", "http://b/2"}, {"x", "x"}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.typed);
        open_input(s.term(), &hist, 40, tc.typed);
        s.key('W', KEY_MOD_CTRL);
        ASSERT_TRUE(dialog_on_top()) << "no menu";
        EXPECT_EQ(field_text(0), tc.text);
        EXPECT_EQ(top_dialog()->items[0].cpos,
                  static_cast<int>(strlen(tc.text)));
        s.key(KEY_ESC);
    }

    open_input(s.term(), &hist, 40, "http://a");
    s.key('W', KEY_MOD_CTRL);
    // The menu is a window above the input box, so the top window is no longer a dialog.
    // top_dialog would return nullptr here, and field_text must not be called.
    ASSERT_FALSE(dialog_on_top()) << "a menu of the two matches";
    s.expect_screen("completion_menu");
    s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    ASSERT_TRUE(dialog_on_top());
    EXPECT_EQ(field_text(0), "http://a/1");
    s.key(KEY_BS);
    s.key(KEY_BS);
    s.key('W', KEY_MOD_CTRL);
    ASSERT_FALSE(dialog_on_top());
    s.key(KEY_ESC); // Closes the menu only.
    ASSERT_TRUE(dialog_on_top());
    EXPECT_EQ(field_text(0), "http://a");
    s.key(KEY_ESC);
    // Three boxes were opened and each ended with Escape. The Escape that closed the menu must not
    // have added a fourth entry.
    EXPECT_TRUE(calls == std::vector<std::string>(3, "url cancel"));
}

TEST_F(bfu_test, paste_drops_control_characters_and_passwords_stay_put)
{
    // Writing the clipboard also sends bytes to the standard output, so the call is captured to
    // keep them out of the test's own output.
    capture_stdout(
        [] { clipboard_write(as_bytes("ab\ncd\x1b[31m\tef\x7f\xC2\x9Bgh")); });
    open_input(s.term(), nullptr, 40, "old");
    s.key('V', KEY_MOD_CTRL);
    // The line feed, the escape, the tab, the delete character and U+009B are dropped. What
    // remains of the escape sequence, "[31m", is plain text and stays. The old text "old" is
    // replaced, not added to.
    EXPECT_EQ(field_text(0), "abcd[31mefgh");
    s.key(KEY_ESC);
    open_input(s.term(), nullptr, 6, "");
    s.key('V', KEY_MOD_CTRL);
    EXPECT_EQ(field_text(0), "abcd[") << "cut to the buffer";
    // Cut puts the text on the clipboard and empties the field.
    std::string sent = capture_stdout([&] { s.key('X', KEY_MOD_CTRL); });
    // This is how OSC 52 starts, the sequence that asks a terminal to set its clipboard.
    EXPECT_NE(sent.find("\033]52;c;"), std::string::npos);
    EXPECT_EQ(field_text(0), "");
    s.key(KEY_ESC);
    // The caller owns the returned buffer and frees it with mem_free, or the leak check at the end
    // would fail.
    unsigned char *clip = clipboard_read();
    ASSERT_TRUE(clip);
    EXPECT_STREQ(as_chars(clip), "abcd[");
    mem_free(clip);

    // A password field: copy and cut do not reach the clipboard.
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
    char secret[10] = "hunter2";
    td->items[0] = {.type = ITEM_PASSWORD, .dlen = 10, .data = secret};
    td->labels[0] = plain_ref("Password");
    td->items[1] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ENTER,
                    .fn = dialog_ok,
                    .text = ui_ref(T_OK)};
    td->items[2] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ESC,
                    .fn = dialog_cancel,
                    .text = ui_ref(T_CANCEL)};
    td->d = {.title = plain_ref("Login"),
             .layout = group_layout,
             .udata = td->labels,
             .items = td->items};
    dialog_open(s.term(), &td->d, ptr_list_make(td, nullptr));
    dialog_data *dd = top_dialog();
    // Seven stars for the seven characters and blanks behind them. The password itself never gets
    // onto the screen.
    EXPECT_EQ(s.cells(dd->items[0].x, dd->items[0].y, 9), "*******  ");
    // Ctrl with Ins is copy and Ctrl with X is cut. Empty output shows that no clipboard sequence
    // was sent for either.
    std::string out = capture_stdout([&] {
        s.key(KEY_INS, KEY_MOD_CTRL);
        s.key('X', KEY_MOD_CTRL);
    });
    EXPECT_EQ(out, "");
    // Cut must leave the field alone too. Emptying it without filling the clipboard would lose the
    // password.
    EXPECT_EQ(field_text(0), "hunter2");
    s.key(KEY_ESC);
    clip = clipboard_read();
    ASSERT_TRUE(clip);
    // Still the text cut from the earlier input box, so neither key changed the stored clipboard.
    EXPECT_STREQ(as_chars(clip), "abcd[");
    mem_free(clip);
}

TEST_F(bfu_test, a_dialog_larger_than_the_screen_is_clipped_then_centred)
{
    // The buttons have no functions, so pressing one only closes the box. The text and the long
    // label are chosen to need more room than the small screens below offer.
    message_box(s.term(), nullptr, plain_ref("Long"), ALIGN_LEFT,
                {plain_ref("one two three four five six seven eight nine ten "
                           "eleven twelve thirteen fourteen fifteen")},
                nullptr,
                {{plain_ref("A very long button label"), nullptr, BUTTON_ENTER},
                 {ui_ref(T_CANCEL), nullptr, BUTTON_ESC}});
    // Each size makes the open dialog lay itself out again. In a single cell there is no room for
    // the frame, the text or a button, yet the dialog must survive it and stay on top.
    for (auto [w, h] : {std::pair{20, 6}, std::pair{1, 1}, std::pair{13, 3}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        s.resize(w, h);
        ASSERT_TRUE(dialog_on_top());
        EXPECT_EQ(s.term()->width, w);
    }
    s.resize(20, 6);
    s.expect_screen("dialog_clipped");
    // Position and size are worked out anew from the terminal, so nothing of the clipped layout
    // may remain once there is room again.
    s.resize(60, 16);
    s.expect_screen("dialog_centred_again");
    s.key(KEY_ESC);
    EXPECT_FALSE(dialog_on_top());
}

// A title can come from a server (the realm of a login): one longer than
// the dialog is cut inside its frame, which keeps its corners, and leaves
// the screen around the dialog alone.
TEST_F(bfu_test, a_title_wider_than_the_dialog_stays_inside_its_frame)
{
    std::string title(200, 'r');
    message_box(s.term(), nullptr, plain_ref(title.c_str()), ALIGN_CENTER,
                {plain_ref("Sure?")}, nullptr,
                {{ui_ref(T_OK), nullptr, BUTTON_ENTER}});
    dialog_data *dd = top_dialog();
    ASSERT_TRUE(dd);
    // The dialog's area reaches beyond its frame by one row at the top and three columns at each
    // side. So the left corner is at x + 3, and the right one three columns before the last
    // column, x + width - 1, which is x + width - 4.
    int y = dd->y + 1, left = dd->x + 3, right = dd->x + dd->width - 4;
    EXPECT_EQ(s.cells(0, y, left),
              std::string(static_cast<std::size_t>(left), ' '));
    EXPECT_EQ(s.cells(left, y, 1), "\u2554");
    EXPECT_EQ(s.cells(right, y, 1), "\u2557");
    // The number of columns to the right of the corner. In 60 columns with the corner at 45, for
    // example, it is 60 - 45 - 1 = 14.
    int after = s.term()->width - right - 1;
    EXPECT_EQ(s.cells(right + 1, y, after),
              std::string(static_cast<std::size_t>(after), ' '));
    // The title must be cut, not left out, so a run of its letters has to appear between the
    // corners.
    EXPECT_NE(s.cells(left + 2, y, right - left - 3).find("rrrr"),
              std::string::npos);
    s.key(KEY_ESC);
}

// A list box of five entries, three rows high, above OK and Cancel.
void
box_layout(dialog_data *dlg)
{
    // The size has to be set before center_dialog, which works out the dialog's x and y from it.
    // The items are then placed relative to these.
    dlg->width = 30;
    dlg->height = 10;
    center_dialog(dlg);
    // The area is drawn before the items, which would otherwise be painted over. The 18 cells of
    // content leave 6 on each side of the 30.
    draw_dialog_area(dlg);
    int y = dlg->y + 3;
    // The row goes in by address, so the layout call can move it below the box. The increment
    // after it leaves one blank row above the buttons.
    layout_box(dlg->win->term, &dlg->items[0], dlg->x + 6, &y, 18);
    y++;
    layout_buttons(dlg->win->term, dlg, dlg->items + 1, 2, dlg->x + 6, &y, 18,
                   nullptr, ALIGN_CENTER);
}

// The anchor and the entries are linked by pointers into this object, so it must stay where it is
// for as long as the dialog is open.
struct box_fixture {
    list_anchor entries;
    box_entry e[5];
};

TEST_F(bfu_test, list_box_clicks_select_only_the_rows_it_shows)
{
    box_fixture bf;
    list_init(&bf.entries);
    const char *names[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
    for (int i = 0; i < 5; i++) {
        // The entry wants a pointer that is not const, but the names are literals, so nothing may
        // write through it or free it.
        bf.e[i].text = const_cast<unsigned char *>(as_bytes(names[i]));
        list_add_last(&bf.entries, &bf.e[i].link);
    }
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
    // For a list box gid is the number of rows shown, here 3 of the 5 entries, and udata is the
    // list itself.
    td->items[0] = {.type = ITEM_BOX, .gid = 3, .udata = &bf.entries};
    td->items[1] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ENTER,
                    .fn = dialog_ok,
                    .text = ui_ref(T_OK)};
    td->items[2] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ESC,
                    .fn = dialog_cancel,
                    .text = ui_ref(T_CANCEL)};
    td->d = {.title = plain_ref("Bookmarks"),
             .layout = box_layout,
             .items = td->items};
    dialog_open(s.term(), &td->d, ptr_list_make(td, nullptr));
    dialog_item_data *box = &top_dialog()->items[0];
    // A list box keeps its selection and its first visible row in cdata, where a field keeps its
    // text.
    auto *st = reinterpret_cast<box_state *>(box->cdata);
    // -1 means that nothing is selected yet. The move by 4 below therefore ends on 3, not on 4.
    EXPECT_EQ(st->sel, -1);

    box_sel_move(box, 4); // Below the rows shown: the view follows.
    EXPECT_EQ(st->sel, 3);
    // With three rows, entry 3 is visible at the bottom when the view starts at 3 - 3 + 1 = 1.
    EXPECT_EQ(st->box_top, 1);
    box_sel_move(box, 10);
    // A move past the end stops at the last entry, index 4, and the view stops at 5 - 3 = 2, so it
    // shows no empty rows.
    EXPECT_EQ(st->sel, 4);
    EXPECT_EQ(st->box_top, 2);
    box_sel_move(box, -4);
    EXPECT_EQ(st->sel, 0);
    EXPECT_EQ(st->box_top, 0);

    // The clicks follow on from each other, so a click that does nothing must leave the 2 set by
    // the first one. Entry 3 does exist below the box, which is why the click on row 3 matters.
    struct {
        int row; // Relative to the box.
        int action;
        int sel;
    } const clicks[] = {
        {2, MOUSE_UP, 2},   // The last row shown.
        {3, MOUSE_UP, 2},   // Below the box: the hidden entry stays hidden.
        {1, MOUSE_DOWN, 2}, // Only a release selects.
        {-1, MOUSE_UP, 2},  // Above the box.
        {0, MOUSE_UP, 0},
    };
    for (const auto &c : clicks) {
        SCOPED_TRACE(c.row);
        s.mouse(box->x + 2, box->y + c.row, MOUSE_LEFT | c.action);
        EXPECT_EQ(st->sel, c.sel);
    }
    box_sel_move(box, 2);
    // box_sel_move was called directly and not by a key, so the screen is redrawn before it is
    // compared.
    s.redraw();
    s.expect_screen("list_box");
    s.key(KEY_ESC);
}

TEST_F(bfu_test, hot_keys_compare_characters_in_upper_case)
{
    // The distance between the cases is not fixed: 0x436 goes down by 0x20, 0x457 by 0x50 and
    // 0x491 by one. 0xFF leaves Latin-1 for 0x178, and 0x3C2, the final sigma, shares its capital
    // with the ordinary one. 0xF7 and 0x65E5 have no case and stay as they are.
    struct {
        int lower;
        int upper;
    } const pairs[] = {
        {'a', 'A'},     {'A', 'A'},     {0xE4, 0xC4},   {0xF7, 0xF7},
        {0xFF, 0x178},  {0x105, 0x104}, {0x142, 0x141}, {0x17E, 0x17D},
        {0x131, 'I'},   {0x219, 0x218}, {0x3B1, 0x391}, {0x3C2, 0x3A3},
        {0x436, 0x416}, {0x457, 0x407}, {0x491, 0x490}, {0x65E5, 0x65E5},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.lower);
        EXPECT_EQ(ui_char_upper(p.lower), p.upper);
    }
    // A label that starts with a letter beyond ASCII answers to it typed in
    // either case; a byte compared as signed would never have matched.
    for (const char *typed : {"\xC3\xA4", "\xC3\x84"}) {
        SCOPED_TRACE(typed);
        message_box(s.term(), nullptr, plain_ref("Frage"), ALIGN_CENTER,
                    {plain_ref("Wirklich?")}, const_cast<char *>("box"),
                    {{plain_ref("OK"), record_ok, BUTTON_ENTER},
                     {plain_ref("\xC3\x84ndern"), record_cancel, BUTTON_ESC}});
        calls.clear();
        s.type(typed);
        // Both the small and the capital letter have to press the second button, whose label
        // starts with the capital.
        EXPECT_EQ(calls, std::vector<std::string>{"cancel box"});
        EXPECT_FALSE(dialog_on_top());
    }
}

TEST_F(bfu_test, validate_nonempty_wants_more_than_blanks)
{
    struct {
        const char *text;
        bool ok;
    } const cases[] = {
        {"", false},
        {"   ", false},
        {"a", true},
        {" \xC3\xA9 ", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        calls.clear();
        // The cancel function is null here, so closing the box with Escape must leave the log
        // empty.
        input_box(s.term(), nullptr, plain_ref("Bookmark"), plain_ref("Title"),
                  ui_ref(T_OK), ui_ref(T_CANCEL), const_cast<char *>("title"),
                  nullptr, 20, as_bytes(tc.text), 0, 0, validate_nonempty,
                  input_ok, nullptr);
        s.key(KEY_ENTER);
        if (tc.ok) {
            // The blanks around the accented letter come back unchanged: the check only looks at
            // the text and does not trim it.
            EXPECT_EQ(calls, std::vector<std::string>{std::string("title ok ") +
                                                      tc.text});
            EXPECT_FALSE(dialog_on_top());
            continue;
        }
        EXPECT_TRUE(calls.empty());
        ASSERT_TRUE(dialog_on_top());
        // The validator opened its own message box above the input box, which is still open below.
        // That is why two Escapes follow.
        EXPECT_EQ(top_dialog()->dlg->title.number, T_BAD_STRING);
        s.key(KEY_ESC); // The message box.
        s.key(KEY_ESC); // The input box, whose Cancel has no function.
        EXPECT_FALSE(dialog_on_top());
        EXPECT_TRUE(calls.empty());
    }
}

// The dialog's own event function takes "x" before the standard keys; its
// abort function runs once when the window goes.
int
take_x(dialog_data *, event *ev)
{
    // The order of the tests matters, as x is read as a key only for a key event. Anything that is
    // not processed here goes on to the dialog's standard handling, so Escape still closes it.
    if (ev->kind != EVENT_KEY || ev->x != 'x')
        return EVENT_NOT_PROCESSED;
    calls.push_back("x");
    return EVENT_PROCESSED;
}

// Only logs that it was called. The dialog is left to the toolkit, which is closing it.
void
note_abort(dialog_data *)
{
    calls.push_back("abort");
}

TEST_F(bfu_test, a_group_flows_onto_rows_and_the_hooks_run)
{
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
    // The buffers outlive the dialog, as items require. It is closed with Escape, so the values
    // are not written back.
    static char host[16] = "proxy", port[6] = "8080", user[12] = "";
    static int secure = 1;
    td->items[0] = {.type = ITEM_FIELD, .dlen = sizeof host, .data = host};
    td->items[1] = {.type = ITEM_FIELD, .dlen = sizeof port, .data = port};
    td->items[2] = {
        .type = ITEM_CHECKBOX, .dlen = sizeof secure, .data = &secure};
    td->items[3] = {.type = ITEM_FIELD, .dlen = sizeof user, .data = user};
    const char *labels[] = {"Host", "Port", "Secure", "User"};
    for (int i = 0; i < 4; i++)
        td->labels[i] = plain_ref(labels[i]);
    td->items[4] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ENTER,
                    .fn = dialog_ok,
                    .text = ui_ref(T_OK)};
    td->items[5] = {.type = ITEM_BUTTON,
                    .gid = BUTTON_ESC,
                    .fn = dialog_cancel,
                    .text = ui_ref(T_CANCEL)};
    td->d = {.title = plain_ref("Proxy"),
             .layout = group_layout,
             .handle_event = take_x,
             .abort = note_abort,
             .udata = td->labels,
             .items = td->items};
    s.resize(50, 14); // Content at most 33 cells: the group takes rows.
    dialog_open(s.term(), &td->d, ptr_list_make(td, nullptr));
    dialog_data *dd = top_dialog();
    ASSERT_TRUE(dd);
    dialog_item_data *it = dd->items;
    // Host takes 22 cells of 23: Port goes two rows down, Secure after it
    // (a check box, its label after it), User two rows further.
    EXPECT_EQ(it[1].y, it[0].y + 2);
    EXPECT_EQ(it[1].x, it[0].x) << "both after a label of 4 and a blank";
    EXPECT_EQ(it[2].y, it[1].y);
    // Taking 5 off Port's x goes back over its label and blank to the left edge of the row. Port
    // with its label spans 5 + 7 = 12 cells, and Secure starts right behind it.
    EXPECT_EQ(it[2].x, it[1].x - 5 + 7 + 5);
    EXPECT_EQ(it[3].y, it[2].y + 2);
    // "User" is as long as "Host", so both fields start in the same column although a row lies
    // between them.
    EXPECT_EQ(it[3].x, it[0].x);
    s.expect_screen("group_dialog");
    s.key('x');
    // The focus is on the Host field, which would have taken the x as text if the hook had not run
    // first.
    EXPECT_EQ(field_text(0), "proxy") << "the hook took it";
    s.key(KEY_ESC);
    // The hook logged only the x, since it passed Escape on, and the abort function ran once,
    // after it.
    EXPECT_EQ(calls, (std::vector<std::string>{"x", "abort"}));
    EXPECT_FALSE(dialog_on_top());
}

TEST_F(bfu_test, boxes_survive_every_allocation_failure)
{
    for (const char *def : {"", "http://a"}) {
        SCOPED_TRACE(def);
        // The history is filled again on each pass, because the end of the loop empties it. Both
        // entries start with either default text, so Ctrl+W has two matches to offer.
        history_add_line(&hist, as_bytes("http://a/1"));
        history_add_line(&hist, as_bytes("http://a/2"));
        // The first function is the work done while allocations fail, the second the check made
        // afterwards. Whatever failed, no dialog may be left open, or the next run would start on
        // top of it.
        for_each_allocation_failure(
            [&] {
                open_input(s.term(), &hist, 30, def);
                // Without the box, the keys below would go to the window underneath.
                if (!dialog_on_top())
                    return;
                s.direct_key('W', KEY_MOD_CTRL); // A menu, when there is room.
                // If the menu could not open, the blank lands in the field instead. In both cases
                // only the input box is left for Escape to close.
                s.direct_key(' ');               // Chosen, or typed.
                s.direct_key(KEY_ESC);
            },
            [&] { EXPECT_FALSE(dialog_on_top()); });
        // OK with a text the history holds: it moves to the head.
        for_each_allocation_failure(
            [&] {
                open_input(s.term(), &hist, 30, "http://a/1");
                s.direct_key(KEY_ENTER);
            },
            [&] {
                EXPECT_FALSE(dialog_on_top());
                // The count stays 2 whether or not the box could open: the accepted text replaces
                // its older entry instead of adding a second one, and a failure must not lose an
                // entry.
                EXPECT_EQ(hist.count, 2);
            });
        for_each_allocation_failure(
            [&] {
                ok_cancel_box(s.term(), "Sure?", ALIGN_CENTER);
                s.direct_key(KEY_ESC);
            },
            [&] { EXPECT_FALSE(dialog_on_top()); });
        // Puts the list back to empty so the next pass starts with just its own two entries.
        // TearDown frees the history again, which has to work on an empty one.
        history_free(&hist);
    }
}

} // namespace
