// Bookmarks: the file read and written back, the list operations, and the
// manager with its add, edit and delete dialogs on a terminal in the test
// process.
#include "config/default.h"
#include "support/leak_check.h"
#include "support/screen_harness.h"
#include "support/test_files.h"
#include "ui/bfu.h"
#include "ui/bookmarks.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// What the fake session was asked to open, and what it offers as its
// current document.
std::vector<std::string> opened;
// Both strings are reset by SetUp, so a test may change them without affecting the next one.
std::string current_title = "Current page";
std::string current_url = "http://example.org/current";

void
fake_go_to_url(void *, const unsigned char *url)
{
    opened.push_back(as_chars(url));
}

unsigned char *
fake_current_url(void *)
{
    // Every call hands out a new copy, so nothing done to the returned text can reach current_url.
    return str_dup(current_url.c_str());
}

unsigned char *
fake_current_title(void *)
{
    return str_dup(current_title.c_str());
}

// SetUp installs a pointer to this table and TearDown takes it back; being static, the table
// outlives every dialog that calls through it.
const bookmark_session_ops fake_ops = {
    .go_to_url = fake_go_to_url,
    .current_url = fake_current_url,
    .current_title = fake_current_title,
};

// Each test has its own configuration directory and starts with the list
// loaded from it.
class bookmarks_test : public leak_checked {
  protected:
    // Members are destroyed in reverse order of declaration, so the directory object goes last,
    // after the screen and the environment that refer to it.
    temp_dir made{"bookmarks"};
    scoped_env env;
    screen_harness s;
    std::string file;

    void SetUp() override
    {
        leak_checked::SetUp();
        ASSERT_NE(made.path, "");
        env.set("HOME", made.path);
        env.set("CONFIG_DIR", std::nullopt);
        get_config_home();
        ASSERT_NE(config_home, nullptr);
        // The name is appended without a separator, so the path is right only while config_home
        // ends in a slash.
        file = std::string(as_chars(config_home)) + "bookmarks";
        opened.clear();
        current_title = "Current page";
        current_url = "http://example.org/current";
        bookmarks_set_session_ops(&fake_ops);
        bookmarks_load();
        ASSERT_TRUE(s.open(80, 25));
    }
    void TearDown() override
    {
        // The order matters: the dialogs go while the list and the session operations still exist,
        // and the list is saved while config_home still names its directory.
        s.close();
        bookmarks_save();
        bookmarks_set_session_ops(nullptr);
        free_config_home();
        // The directory made here is no first run for the tests after.
        config_first_use = false;
        leak_checked::TearDown();
    }

    void write_file(const std::string &bytes) const
    {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::string read_file() const { return file_bytes(file); }
    // The list as it would be written, from a fresh load of the file.
    std::string reloaded()
    {
        // With nothing unsaved this must leave the file alone. The file test has just put its
        // bytes there with write_file, and a save that wrote the old list would replace them
        // before bookmarks_load reads them.
        bookmarks_save();
        bookmarks_load();
        // The explicit write puts the list in its own format even when nothing changed, so CR LF
        // line ends read from the file come back as plain line feeds.
        EXPECT_EQ(bookmarks_write(), 0);
        return read_file();
    }

    dialog_data *top_dialog() const
    {
        // The first window of the list is the topmost one. Its data is a dialog_data only if its
        // handler is dialog_handler, so the handler is compared before the cast, and any other
        // window, such as the root, gives null.
        auto *top = list_entry<window>(s.term()->windows.next);
        return top->handler == dialog_handler
                   ? static_cast<dialog_data *>(top->data)
                   : nullptr;
    }
    text_ref top_title() const
    {
        dialog_data *dd = top_dialog();
        return dd ? dd->dlg->title : text_ref{};
    }
    bool manager_on_top() const
    {
        // The dialog is tested first, so the empty text_ref that top_title() gives without one is
        // never compared with a text number.
        return top_dialog() && top_title().number == T_BOOKMARK_MANAGER;
    }
    // The manager's box: its selection and the titles it shows.
    box_state *box() const
    {
        // Items 0 to 4 are the manager's buttons and item 5 is the box. Call this, and the helpers
        // built on it, only with the manager on top, because the index means nothing in another
        // dialog.
        return reinterpret_cast<box_state *>(top_dialog()->items[5].cdata);
    }
    std::vector<std::string> shown() const
    {
        std::vector<std::string> titles;
        for (box_entry *e : list_range<box_entry>(box()->entries))
            titles.push_back(as_chars(e->text));
        return titles;
    }
    int selected_id() const
    {
        // Counts the entries up to the selected position and takes the bookmark id, which the
        // entry carries as an integer in its data pointer. With sel -1 no position matches and the
        // result is -1.
        int i = 0;
        for (box_entry *e : list_range<box_entry>(box()->entries))
            if (i++ == box()->sel)
                return static_cast<int>(
                    reinterpret_cast<std::intptr_t>(e->data));
        return -1;
    }
    std::string field(int item) const
    {
        return as_chars(top_dialog()->items[item].cdata);
    }
    // The three bookmarks most tests start from, oldest first.
    void add_three()
    {
        // An ASSERT in a helper returns only from the helper, so the calling test goes on even if
        // an add fails here.
        for (const char *t : {"Alpha", "Beta", "Gamma"}) {
            std::string url = std::string("http://") + t + ".example/";
            ASSERT_GE(bookmark_add(as_bytes(t), as_bytes(url.c_str())), 0);
        }
    }
};

} // namespace

TEST_F(bookmarks_test, file_lines_are_read_and_written_back)
{
    std::string long_url = "http://h.example/" + std::string(1500, 'x');
    // Each case gives the bytes put in the file and those expected after a load and a write. In
    // the control byte case the CR stands before "c", not before the line feed, so it belongs to
    // the URL and becomes %0D.
    struct {
        const char *name;
        std::string file;
        std::string written;
    } const cases[] = {
        {"only the first bar separates", "News|file:/x|y\n",
         "News|file:/x|y\n"},
        {"the order is kept", "A|http://a/\nB|http://b/\nC|http://c/\n",
         "A|http://a/\nB|http://b/\nC|http://c/\n"},
        {"CR LF line ends", "A|http://a/\r\nB|http://b/\r\n",
         "A|http://a/\nB|http://b/\n"},
        {"a line without a bar is no bookmark", "junk\n\nA|u\n", "A|u\n"},
        {"a last line without its line feed", "A|u\nB|v", "A|u\nB|v\n"},
        {"a URL longer than any buffer", "Long|" + long_url + "\nNext|n\n",
         "Long|" + long_url + "\nNext|n\n"},
        {"a tab in the title becomes a star", "a\tb|u\n", "a*b|u\n"},
        {"control bytes of a URL are encoded",
         std::string("t|http://h/a\tb\x7f\rc\n"), "t|http://h/a%09b%7F%0Dc\n"},
        {"an empty file", "", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        write_file(tc.file);
        EXPECT_EQ(reloaded(), tc.written);
        // The second pass loads what the first one wrote. An encoded "%09" must stay as it is and
        // not grow into "%2509" with every restart.
        EXPECT_EQ(reloaded(), tc.written) << "reading back changes nothing";
    }
}

TEST_F(bookmarks_test, list_operations_keep_the_file_format_safe)
{
    // The first bar of a line ends the title, so "A|b" written as it is would read back as the
    // title "A". The title's bar therefore becomes a star, while the bar in the URL can stay.
    int a = bookmark_add(as_bytes("A|b"), as_bytes("http://h/p|q\tr\ns"));
    ASSERT_GE(a, 0);
    EXPECT_STREQ(as_chars(bookmark_url(a)), "http://h/p|q%09r%0As")
        << "the URL in memory is what the file will hold";
    // Stricter than loading, where a tab in a title is turned into a star instead of the line
    // being refused.
    EXPECT_EQ(bookmark_add(as_bytes("tab\there"), as_bytes("u")), -1)
        << "a title may not hold control bytes";
    int b = bookmark_add(as_bytes("Second"), as_bytes("http://two/"));
    ASSERT_GT(b, a) << "ids are never reused";
    ASSERT_EQ(bookmarks_write(), 0);
    EXPECT_EQ(read_file(), "A*b|http://h/p|q%09r%0As\nSecond|http://two/\n");

    // A null part is left as it is, so only the URL changes here.
    EXPECT_EQ(bookmark_update(b, nullptr, as_bytes("http://2/")), 0);
    EXPECT_STREQ(as_chars(bookmark_title(b)), "Second");
    EXPECT_STREQ(as_chars(bookmark_url(b)), "http://2/");
    EXPECT_EQ(bookmark_update(b, as_bytes("bad\rtitle"), as_bytes("x")), -1);
    EXPECT_STREQ(as_chars(bookmark_url(b)), "http://2/")
        << "a refused update changes no part";
    EXPECT_EQ(bookmark_delete(a), 0);
    EXPECT_EQ(bookmark_title(a), nullptr);
    EXPECT_EQ(bookmark_url(a), nullptr);
    EXPECT_EQ(bookmark_delete(a), -1);
    EXPECT_EQ(bookmark_update(a, as_bytes("x"), nullptr), -1);

    // Going to a deleted id does nothing, so only the URL of b is opened.
    bookmark_goto(b, nullptr);
    bookmark_goto(a, nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{"http://2/"});
}

TEST_F(bookmarks_test, a_file_not_read_in_full_is_never_replaced)
{
    const std::string before = "A|http://a/\nB|http://b/\nC|http://c/\n";
    for_each_allocation_failure(
        [&] {
            // Settles the list left by SetUp or by the round before, so that no later save of it
            // can overwrite the file written next.
            bookmarks_save();
            write_file(before);
            bookmarks_load();
            // A list that lost bookmarks to a failing allocation must not
            // replace the file.
            if (bookmark_add(as_bytes("D"), as_bytes("http://d/")) >= 0)
                (void)bookmarks_write();
            bookmarks_save();
        },
        [&] {
            std::string now = read_file();
            // Only two results are allowed: the old file untouched, or the whole old list with D
            // at its end. Anything shorter means that a partly loaded list was written.
            EXPECT_TRUE(now == before || now == before + "D|http://d/\n")
                << now;
        });
}

TEST_F(bookmarks_test, manager_shows_oldest_first_and_goes_to_the_selection)
{
    add_three();
    bookmark_manager(s.term(), nullptr);
    ASSERT_TRUE(manager_on_top());
    EXPECT_EQ(shown(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    // The selection starts at the first entry, so one step down reaches Beta; the focus stays on
    // the first button, Goto, which Enter then presses.
    s.key(KEY_DOWN);
    s.expect_screen("bookmark_manager");
    s.key(KEY_ENTER);
    EXPECT_EQ(opened, std::vector<std::string>{"http://Beta.example/"});
    EXPECT_EQ(top_dialog(), nullptr) << "Goto closes the manager";

    bookmark_manager(s.term(), nullptr);
    s.key(KEY_ESC);
    EXPECT_EQ(top_dialog(), nullptr) << "Escape closes it";
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(bookmarks_test, manager_keys_move_focus_round_and_selection_in_steps)
{
    // Twenty entries are more than the 12 rows of the box, so the selection can only stay visible
    // if the box scrolls.
    for (int i = 0; i < 20; i++) {
        std::string t = "Mark " + std::to_string(i);
        ASSERT_GE(bookmark_add(as_bytes(t.c_str()), as_bytes("u")), 0);
    }
    bookmark_manager(s.term(), nullptr);
    dialog_data *dd = top_dialog();
    ASSERT_TRUE(dd);
    // Each step starts from the state the one before left. Focus runs round the five buttons, so
    // Left from 0 gives 4. A page is six entries, 1 to 7 to 13 to 19, and the selection stops at
    // the last entry, 19, instead of wrapping.
    struct {
        int key, modifiers;
        int focus, sel;
    } const steps[] = {
        {KEY_RIGHT, 0, 1, 0},         {KEY_TAB, 0, 2, 0},
        {KEY_LEFT, 0, 1, 0},          {KEY_LEFT, 0, 0, 0},
        {KEY_LEFT, 0, 4, 0},          {KEY_RIGHT, 0, 0, 0},
        {KEY_TAB, KEY_MOD_ALT, 4, 0}, {KEY_TAB, 0, 0, 0},
        {KEY_DOWN, 0, 0, 1},          {KEY_PAGE_DOWN, 0, 0, 7},
        {KEY_PAGE_DOWN, 0, 0, 13},    {KEY_PAGE_DOWN, 0, 0, 19},
        {KEY_PAGE_DOWN, 0, 0, 19},    {KEY_UP, 0, 0, 18},
        {KEY_PAGE_UP, 0, 0, 12},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(std::to_string(st.key) + " then focus " +
                     std::to_string(st.focus));
        s.key(st.key, st.modifiers);
        // Stops the test if a key opened or closed a dialog, since dd would then no longer be the
        // one on top and might be gone.
        ASSERT_EQ(top_dialog(), dd);
        EXPECT_EQ(dd->selected, st.focus);
        EXPECT_EQ(box()->sel, st.sel);
        EXPECT_LE(box()->box_top, box()->sel);
        EXPECT_GT(box()->box_top + 12, box()->sel) << "the selection shows";
    }
}

TEST_F(bookmarks_test, empty_manager_ignores_every_button_but_add_and_close)
{
    bookmark_manager(s.term(), nullptr);
    ASSERT_TRUE(manager_on_top());
    s.expect_screen("bookmark_manager_empty");
    for (int k : std::vector<int>{KEY_DOWN, KEY_PAGE_DOWN, KEY_UP, KEY_ENTER,
                                  'g', 'e', 'd'}) {
        SCOPED_TRACE(k);
        s.key(k);
        EXPECT_TRUE(manager_on_top()) << "no dialog opens, none closes";
        EXPECT_EQ(box()->sel, -1);
    }
    EXPECT_TRUE(opened.empty());
    s.key('a');
    ASSERT_EQ(top_title().number, T_ADD_BOOKMARK);
    s.key(KEY_ENTER);
    ASSERT_TRUE(manager_on_top());
    EXPECT_EQ(shown(), std::vector<std::string>{"Current page"});
    EXPECT_EQ(box()->sel, 0) << "the first bookmark is selected";
}

TEST_F(bookmarks_test, edit_changes_the_selected_bookmark_and_writes_it)
{
    add_three();
    bookmark_manager(s.term(), nullptr);
    s.key(KEY_DOWN);
    // Taken before the edit dialog opens, because selected_id() reads the box of the top dialog.
    int id = selected_id();
    s.key('e');
    ASSERT_EQ(top_title().number, T_EDIT_BOOKMARK);
    EXPECT_EQ(field(0), "Beta");
    EXPECT_EQ(field(1), "http://Beta.example/");
    s.expect_screen("bookmark_edit");
    // Typed text goes to the end of the title, the field that has the focus first.
    s.type(" two");
    s.key(KEY_ENTER);
    ASSERT_TRUE(manager_on_top());
    EXPECT_EQ(shown(),
              (std::vector<std::string>{"Alpha", "Beta two", "Gamma"}));
    EXPECT_STREQ(as_chars(bookmark_title(id)), "Beta two");
    EXPECT_EQ(read_file(), "Alpha|http://Alpha.example/\n"
                           "Beta two|http://Beta.example/\n"
                           "Gamma|http://Gamma.example/\n");

    s.key('e');
    s.key(KEY_TAB);
    // The URL has 20 characters, so 30 backspaces empty the field and the surplus ones must do
    // nothing.
    for (int i = 0; i < 30; i++)
        s.key(KEY_BS);
    s.key(KEY_ENTER);
    EXPECT_EQ(top_title().number, T_BAD_STRING) << "the URL may not be empty";
    // The first Escape closes the error box, the second cancels the edit dialog below it.
    s.key(KEY_ESC);
    s.key(KEY_ESC);
    ASSERT_TRUE(manager_on_top());
    EXPECT_STREQ(as_chars(bookmark_url(id)), "http://Beta.example/")
        << "Cancel changes nothing";
}

TEST_F(bookmarks_test, editing_keeps_what_the_fields_could_not_hold)
{
    std::string long_url = "http://h.example/" + std::string(1500, 'y');
    int id = bookmark_add(as_bytes("Long"), as_bytes(long_url.c_str()));
    ASSERT_GE(id, 0);
    bookmark_manager(s.term(), nullptr);
    s.key('e');
    // The URL is 1517 bytes long, so the field lacks its last 494. Storing the field's text on OK
    // would lose them, even though only the title was edited.
    EXPECT_EQ(field(1).size(), 1023u) << "the field shows the start";
    s.type("er");
    s.key(KEY_ENTER);
    EXPECT_STREQ(as_chars(bookmark_title(id)), "Longer");
    EXPECT_EQ(std::string(as_chars(bookmark_url(id))), long_url)
        << "an untouched URL is not cut";

    // Another terminal deletes the bookmark while it is being edited.
    s.key('e');
    ASSERT_EQ(bookmark_delete(id), 0);
    s.type("!");
    s.key(KEY_ENTER);
    ASSERT_TRUE(manager_on_top());
    EXPECT_EQ(bookmark_title(id), nullptr) << "it stays deleted";
}

TEST_F(bookmarks_test, delete_asks_first_and_keeps_a_selection)
{
    add_three();
    bookmark_manager(s.term(), nullptr);
    s.key(KEY_DOWN);
    s.key(KEY_DOWN);
    s.key('d');
    ASSERT_EQ(top_title().number, T_DELETE_BOOKMARK);
    s.expect_screen("bookmark_delete");
    s.key(KEY_ESC);
    ASSERT_TRUE(manager_on_top());
    EXPECT_EQ(shown().size(), 3u) << "No keeps it";

    // Gamma, at position 2, is deleted. Two entries remain, so the selection has to move back to
    // 1.
    s.key('d');
    s.key(KEY_ENTER);
    ASSERT_TRUE(manager_on_top());
    EXPECT_EQ(shown(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(box()->sel, 1) << "the new last entry is selected";
    EXPECT_EQ(read_file(),
              "Alpha|http://Alpha.example/\nBeta|http://Beta.example/\n");
    s.key('d');
    s.key('y');
    s.key('d');
    s.key('y');
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(box()->sel, -1);
    EXPECT_EQ(read_file(), "");
}

TEST_F(bookmarks_test, add_starts_with_the_current_document)
{
    add_three();
    // bookmark_add refuses a title with a control byte, so the dialog has to replace the tab
    // before it offers the title.
    current_title = "Tab\tin title";
    bookmark_add_dialog(s.term(), nullptr);
    ASSERT_EQ(top_title().number, T_ADD_BOOKMARK);
    EXPECT_EQ(field(0), "Tab in title");
    EXPECT_EQ(field(1), "http://example.org/current");
    s.expect_screen("bookmark_add");
    s.key(KEY_ENTER);
    EXPECT_EQ(top_dialog(), nullptr);
    EXPECT_EQ(read_file(), "Alpha|http://Alpha.example/\n"
                           "Beta|http://Beta.example/\n"
                           "Gamma|http://Gamma.example/\n"
                           "Tab in title|http://example.org/current\n");

    // Without a document the fields start empty and must be filled in.
    bookmarks_set_session_ops(nullptr);
    bookmark_add_dialog(s.term(), nullptr);
    EXPECT_EQ(field(0), "");
    s.key(KEY_ENTER);
    EXPECT_EQ(top_title().number, T_BAD_STRING);
}

TEST_F(bookmarks_test, every_open_manager_follows_the_list)
{
    add_three();
    bookmark_manager(s.term(), nullptr);
    // Kept to tell the two managers apart: the deletion is made in the second, and the first must
    // show it once it is on top again.
    dialog_data *first = top_dialog();
    bookmark_manager(s.term(), nullptr);
    s.key('d');
    s.key('y');
    s.key(KEY_ESC);
    ASSERT_EQ(top_dialog(), first);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Beta", "Gamma"}));
    // The entries could be right while the screen still shows the old row, so the drawn text is
    // checked separately.
    EXPECT_EQ(s.row(5).find("Alpha"), std::string::npos)
        << "drawn again as well";
}

TEST_F(bookmarks_test, a_failed_write_is_shown_and_tried_again_at_exit)
{
    // A directory where the file should be: no rename can replace it.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    bookmark_add_dialog(s.term(), nullptr);
    s.key(KEY_ENTER);
    ASSERT_EQ(top_title().number, T_SAVE_ERROR);
    EXPECT_NE(s.screen_text().find("Error writing to file"), std::string::npos);
    EXPECT_NE(s.screen_text().find("bookmarks: Is a directory"),
              std::string::npos)
        << s.screen_text();
    s.key(KEY_ENTER);
    EXPECT_EQ(top_dialog(), nullptr);
    ASSERT_EQ(rmdir(file.c_str()), 0);
    // The failed write left the list marked as unsaved, so this save writes it now that the
    // directory is out of the way.
    bookmarks_save();
    EXPECT_EQ(read_file(), "Current page|http://example.org/current\n");
}

TEST_F(bookmarks_test, order_survives_a_restart)
{
    add_three();
    ASSERT_EQ(bookmarks_write(), 0);
    bookmarks_save();
    bookmarks_load();
    bookmark_manager(s.term(), nullptr);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
}

TEST_F(bookmarks_test, every_allocation_of_the_dialogs_may_fail)
{
    auto close_dialogs = [&] {
        // The top dialog is looked up again after each deletion, and the loop ends when a window
        // that is no dialog, such as the root, is on top.
        while (dialog_data *dd = top_dialog())
            window_delete(dd->win);
    };
    for_each_allocation_failure(
        [&] {
            // A failed add is ignored and the keys are sent all the same. If a dialog could not
            // open, they go to whatever is on top, so the checks below look only at the state in
            // the end.
            for (const char *t : {"Alpha", "Beta", "Gamma"})
                (void)bookmark_add(as_bytes(t), as_bytes("http://h/"));
            bookmark_manager(s.term(), nullptr);
            s.direct_key(KEY_DOWN);
            s.direct_key('e');
            s.direct_key('x');
            s.direct_key(KEY_ENTER);
            s.direct_key('a');
            s.direct_key(KEY_ENTER);
            s.direct_key('d');
            s.direct_key('y');
            s.direct_key(KEY_ENTER);
            // Dialogs left open by a failure are closed here, so that each round ends without any
            // and the next starts from the same screen.
            close_dialogs();
            bookmarks_save();
        },
        [&] {
            EXPECT_EQ(top_dialog(), nullptr);
            // Whatever was written is a whole list, one line a bookmark.
            std::string now = read_file();
            EXPECT_TRUE(now.empty() || now.back() == '\n') << now;
        });
}
