// The dialog toolkit on a terminal in the test process: message boxes,
// the text and button layouts, check boxes and radio buttons, fields with
// their editing keys, history and completion, validation, input boxes,
// list boxes, the clipboard keys, mouse clicks and resizes.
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

void
record_ok(void *data)
{
    calls.push_back(std::string("ok ") + static_cast<const char *>(data));
}

void
record_cancel(void *data)
{
    calls.push_back(std::string("cancel ") + static_cast<const char *>(data));
}

class bfu_test : public leak_checked {
  protected:
    screen_harness s;
    input_history hist = {0, {&hist.entries, &hist.entries}};

    void SetUp() override
    {
        leak_checked::SetUp();
        calls.clear();
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(s.open(60, 16));
    }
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
        auto *top = list_entry<window>(s.term()->windows.next);
        return top->handler == dialog_handler;
    }
    dialog_data *top_dialog() const
    {
        auto *top = list_entry<window>(s.term()->windows.next);
        return top->handler == dialog_handler
                   ? static_cast<dialog_data *>(top->data)
                   : nullptr;
    }
    std::string field_text(int item) const
    {
        return as_chars(top_dialog()->items[item].cdata);
    }
};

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
    s.key(KEY_ESC);
    ASSERT_FALSE(dialog_on_top());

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
        EXPECT_EQ(calls, std::vector<std::string>{tc.call});
        EXPECT_FALSE(dialog_on_top());
    }
    EXPECT_EQ(s.row(7), std::string(60, ' ')) << "the box is gone";
}

TEST_F(bfu_test, message_box_clicks_focus_on_press_and_press_on_release)
{
    ok_cancel_box(s.term(), "Sure?", ALIGN_LEFT);
    dialog_data *dd = top_dialog();
    ASSERT_TRUE(dd);
    int cx = dd->items[1].x, cy = dd->items[1].y;
    s.mouse(cx + 3, cy, MOUSE_LEFT | MOUSE_DOWN);
    EXPECT_EQ(dd->selected, 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(s.attr_at(cx, cy), COLOR_DIALOG_ACTIVE);
    s.mouse(cx - 1, cy, MOUSE_LEFT | MOUSE_UP); // Between the buttons.
    EXPECT_TRUE(calls.empty());
    s.mouse(cx + 3, cy, MOUSE_LEFT | MOUSE_UP);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel box"});
}

TEST_F(bfu_test, text_layout_wraps_at_words_and_cuts_long_words)
{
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
        layout_text(nullptr, tc.text, 0, &y, tc.w, &rw, COLOR_DIALOG,
                    ALIGN_LEFT);
        EXPECT_EQ(y, tc.rows);
        EXPECT_EQ(rw, tc.widest);
    }
    EXPECT_EQ(text_width_max("a bb\nccc dddd"), 8);
    EXPECT_EQ(text_width_min("a bb\nccc dddd"), 4);

    // Drawn: "a bb" then "ccc", each centred in 6 cells.
    int y = 2;
    layout_text(s.term(), "a bb ccc", 10, &y, 6, nullptr, COLOR_DIALOG,
                ALIGN_CENTER);
    EXPECT_EQ(y, 4);
    EXPECT_EQ(s.row(2).substr(10, 6), " a bb ");
    EXPECT_EQ(s.row(3).substr(10, 6), " ccc  ");
    EXPECT_EQ(s.attr_at(12, 3), COLOR_DIALOG);
}

// A dialog of the test's own, in one block on its memory list.
struct test_dialog {
    dialog d;
    dialog_item items[8];
    text_ref labels[8];
};

void
count_refresh(void *data)
{
    calls.push_back(std::string("refresh ") + static_cast<const char *>(data));
}

// Three radio buttons of one group, a plain check box, OK and Cancel.
struct check_values {
    int mode = 0;
    int flag = 1;
};

void
open_check_dialog(terminal *term, check_values *v)
{
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
    const char *labels[] = {"Never", "Sometimes", "Always", "Keep a log"};
    for (int i = 0; i < 3; i++)
        td->items[i] = {.type = ITEM_CHECKBOX,
                        .gid = 1,
                        .gnum = i,
                        .dlen = sizeof(int),
                        .data = &v->mode};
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
    dialog_open(term, &td->d, ptr_list_make(td, nullptr));
}

TEST_F(bfu_test, radio_buttons_and_check_boxes_reach_the_data_only_on_ok)
{
    check_values v;
    open_check_dialog(s.term(), &v);
    s.key(KEY_DOWN);
    s.key(KEY_DOWN);
    s.key(' '); // The third radio button.
    s.key(KEY_TAB);
    s.key(' '); // The check box off.
    s.expect_screen("check_dialog");
    EXPECT_EQ(v.mode, 0) << "the caller's data waits for OK";
    EXPECT_EQ(v.flag, 1);
    s.key(KEY_ENTER);
    EXPECT_EQ(v.mode, 2);
    EXPECT_EQ(v.flag, 0);
    EXPECT_EQ(calls, std::vector<std::string>{"refresh check"});
    EXPECT_FALSE(dialog_on_top());

    // Cancel leaves everything as it was, also after a click on a mark.
    open_check_dialog(s.term(), &v);
    dialog_data *dd = top_dialog();
    EXPECT_EQ(s.cells(dd->items[2].x, dd->items[2].y, 3), "(X)");
    s.click(dd->items[0].x + 1, dd->items[0].y);
    EXPECT_EQ(s.cells(dd->items[0].x, dd->items[0].y, 3), "(X)");
    EXPECT_EQ(s.cells(dd->items[2].x, dd->items[2].y, 3), "( )");
    s.key(KEY_ESC);
    EXPECT_EQ(v.mode, 2);
    EXPECT_FALSE(dialog_on_top());
}

// A group dialog holding the one number field of the connection limit.
void
open_number_dialog(terminal *term, char *buf, int dlen)
{
    auto *td = mem_calloc<test_dialog>();
    ASSERT_TRUE(td);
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
    dialog_open(term, &td->d, ptr_list_make(td, nullptr));
}

TEST_F(bfu_test, a_number_out_of_range_keeps_the_dialog_open_on_its_field)
{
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
        char buf[3] = "10";
        open_number_dialog(s.term(), buf, sizeof buf);
        s.key('U', KEY_MOD_CTRL); // Kill to the start.
        s.type(tc.typed);
        s.key(KEY_TAB); // OK takes the focus and the Enter.
        s.key(KEY_ENTER);
        if (!tc.message) {
            EXPECT_FALSE(dialog_on_top());
            EXPECT_STREQ(buf, tc.typed);
            continue;
        }
        ASSERT_TRUE(dialog_on_top()) << "the message box";
        dialog_data *box = top_dialog();
        EXPECT_EQ(box->dlg->items[0].text.number, T_CANCEL);
        if (std::string(tc.typed) == "17")
            s.expect_screen("number_out_of_range");
        bool found = false;
        for (int y = 0; y < s.term()->height; y++)
            found |= s.row(y).find(tc.message) != std::string::npos;
        EXPECT_TRUE(found);
        s.key(KEY_ENTER); // Enter closes the message box.
        ASSERT_TRUE(dialog_on_top());
        dialog_data *dd = top_dialog();
        EXPECT_EQ(dd->selected, 0) << "the field has the focus";
        EXPECT_EQ(s.term()->cy, dd->items[0].y);
        EXPECT_STREQ(buf, "10") << "nothing copied back";
        if (std::string(tc.typed) == "17")
            s.expect_screen("number_field_after_error");
        s.key(KEY_ESC);
        EXPECT_FALSE(dialog_on_top());
    }
}

} // namespace
