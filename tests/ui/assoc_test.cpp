// The association and extension managers on a terminal in the test
// process: records added, modified and deleted through their dialogs,
// menus and confirmation boxes, the hidden fields passed through, records
// that went away meanwhile, and the lists saved and read back.
#include "ui/assoc.h"

#include "config/default.h"
#include "document/types.h"
#include "support/leak_check.h"
#include "support/screen_harness.h"
#include "ui/bfu.h"

#include <string>

namespace {

// Each test gets an 80 by 24 screen of its own, but the association and extension lists are
// global, so every test has to leave them empty for the next.
class assoc_test : public leak_checked {
  protected:
    screen_harness s;

    void SetUp() override
    {
        leak_checked::SetUp();
        ASSERT_TRUE(s.open(80, 24));
    }
    void TearDown() override
    {
        s.close();
        // Records added by a test stay in the global lists until freed here, which has to come
        // before the base class finishes its leak check.
        types_free();
        leak_checked::TearDown();
    }

    // Searches one row at a time, so text that wraps onto a second row is not found.
    bool on_screen(const std::string &text) const
    {
        for (int y = 0; y < s.term()->height; y++)
            if (s.row(y).find(text) != std::string::npos)
                return true;
        return false;
    }

    // Counting starts at -1 to leave out the bottom window: a list of two windows gives 1, and 0
    // means every menu and dialog has closed.
    int windows_above() const
    {
        int n = -1;
        for (window *w : list_range<window>(&s.term()->windows)) {
            (void)w;
            n++;
        }
        return n;
    }

    // Clears the focused field and types text into it.
    void replace_field(const std::string &text)
    {
        // Backspace removes what is left of the cursor, so the cursor goes to the end first. The
        // 1100 presses exceed the 1023 characters a field is seen to hold below.
        s.key(KEY_END);
        for (int i = 0; i < 1100; i++)
            s.key(KEY_BS);
        s.type(text);
    }

    // The strings die when this returns, so it relies on assoc_update copying them. The id stays 0
    // from the initializer, and each call makes a new record.
    static void add(const char *label, const char *types, const char *program,
                    int system = HOST_SYSTEM, int block = 1)
    {
        type_assoc a = {};
        std::string l = label, t = types, p = program;
        a.label = reinterpret_cast<unsigned char *>(l.data());
        a.content_types = reinterpret_cast<unsigned char *>(t.data());
        a.program = reinterpret_cast<unsigned char *>(p.data());
        a.cons = a.in_xwindow = a.ask = 1;
        a.block = block;
        a.system = system;
        assoc_update(&a);
    }

    // New records go in at the head of the list. The list must not be empty, or the result is no
    // real record.
    static type_assoc *newest()
    {
        return list_entry<type_assoc>(assoc_list.next);
    }

    static std::string text(const unsigned char *s) { return as_chars(s); }
};

TEST_F(assoc_test, add_modify_and_delete_an_association)
{
    add("Old", "a/old", "old %");
    menu_assoc_manager(s.term(), nullptr, nullptr);
    s.key(KEY_ENTER); // Add.
    EXPECT_TRUE(on_screen("Association")) << s.screen_text();
    EXPECT_TRUE(on_screen("Program ('%' is replaced with file name)"));
    // A blank field is refused and keeps the dialog.
    s.key(KEY_ENTER);
    EXPECT_TRUE(on_screen("Empty string not allowed")) << s.screen_text();
    // This Enter only dismisses the error box; typing then goes on in the first field of the
    // dialog underneath.
    s.key(KEY_ENTER);
    s.type("Viewer");
    s.key(KEY_TAB);
    s.type("image/png");
    s.key(KEY_TAB);
    s.type("see %");
    s.key(KEY_ENTER);
    EXPECT_EQ(windows_above(), 0);
    type_assoc *a = newest();
    EXPECT_EQ(text(a->label), "Viewer");
    EXPECT_EQ(text(a->program), "see %");
    EXPECT_EQ(a->cons + a->in_xwindow + a->block + a->ask, 4);
    EXPECT_EQ(a->system, HOST_SYSTEM);

    // The new one is listed last; modifying keeps the hidden block flag.
    a->block = 0;
    menu_assoc_manager(s.term(), nullptr, nullptr);
    // Down moves from Add to Modify, whose list shows the oldest record first, so End lands on
    // "Viewer".
    s.key(KEY_DOWN);
    s.key(KEY_ENTER); // Modify.
    EXPECT_TRUE(on_screen("Old")) << s.screen_text();
    s.key(KEY_END);
    s.key(KEY_ENTER);
    EXPECT_TRUE(on_screen("Viewer")) << s.screen_text();
    s.key(KEY_TAB);
    s.key(KEY_TAB);
    replace_field("look %");
    s.key(KEY_TAB);
    s.key(' '); // "Run on terminal" off.
    s.key(KEY_ENTER);
    EXPECT_EQ(windows_above(), 0);
    // Comparing addresses shows the record was changed in place, which also keeps the pointer
    // usable for the checks after it.
    EXPECT_EQ(newest(), a) << "a modified record keeps its place";
    EXPECT_EQ(text(a->program), "look %");
    EXPECT_EQ(a->cons, 0);
    EXPECT_EQ(a->block, 0);

    // Delete: the box names types and program; Yes deletes.
    int id = a->id;
    assoc_delete_box(s.term(), id);
    EXPECT_TRUE(on_screen("Delete association: image/png -> look %?"))
        << s.screen_text();
    // The record is freed here, so a must not be used afterwards; the saved id is compared
    // instead.
    s.key(KEY_ENTER);
    EXPECT_NE(newest()->id, id);
    // A box for a record deleted meanwhile changes nothing.
    int old = newest()->id;
    assoc_delete_box(s.term(), old);
    assoc_delete(old);
    // Added while the box still holds the old id. It must survive the Enter, and it keeps the list
    // from being empty when newest() is read.
    add("New", "a/new", "new %");
    s.key(KEY_ENTER);
    EXPECT_EQ(text(newest()->label), "New");
}

TEST_F(assoc_test, extensions_and_the_lines_that_cannot_be_chosen)
{
    // The record exists but belongs to another system, so the menu has nothing to offer.
    add("Elsewhere", "a/b", "x %", HOST_SYSTEM + 1);
    assoc_list_menu(s.term(), nullptr, nullptr);
    EXPECT_TRUE(on_screen("No associations")) << s.screen_text();
    s.key(KEY_ENTER);
    EXPECT_EQ(windows_above(), 1) << "the line cannot be chosen";
    s.key(KEY_ESC);
    ext_list_menu(s.term(), nullptr, nullptr);
    EXPECT_TRUE(on_screen("No extensions"));
    s.key(KEY_ESC);
    EXPECT_EQ(windows_above(), 0);

    menu_ext_manager(s.term(), nullptr, nullptr);
    s.key(KEY_ENTER);
    EXPECT_TRUE(on_screen("Extension(s)")) << s.screen_text();
    s.type("jpg, jpeg");
    s.key(KEY_TAB);
    // Of the 1500 characters typed, 1023 are kept and the last 477 dropped.
    s.type(std::string(1500, 'j'));
    s.key(KEY_ENTER);
    ext_map *e = list_entry<ext_map>(ext_list.next);
    EXPECT_EQ(text(e->extensions), "jpg, jpeg");
    EXPECT_EQ(text(e->content_type).size(), 1023u) << "cut to the field";
    ext_delete_box(s.term(), e->id);
    EXPECT_TRUE(on_screen("Delete extension jpg, jpeg ->")) << s.screen_text();
    s.key(KEY_ESC);
    EXPECT_FALSE(list_is_empty(&ext_list)) << "No keeps it";
}

TEST_F(assoc_test, records_are_saved_oldest_first_and_read_back)
{
    add("First", "a/one", "one %");
    add("Second", "a/two", "two %", HOST_SYSTEM, 0);
    ext_map e = {};
    std::string x = "zz", t = "a/zz";
    e.extensions = reinterpret_cast<unsigned char *>(x.data());
    e.content_type = reinterpret_cast<unsigned char *>(t.data());
    ext_update(&e);
    int len;
    unsigned char *saved = config_file_text(main_option_table, &len);
    ASSERT_NE(saved, nullptr);
    std::string text_saved = as_chars(saved);
    mem_free(saved);
    // Empties both lists, so whatever is found afterwards can only have come from the parsed text.
    types_free();
    // Each parsed record goes in at the head, so saving "First" before "Second" puts "Second" in
    // front again.
    parse_config_text("test.cfg", as_bytes(text_saved.c_str()),
                      static_cast<int>(text_saved.size()));
    // Newest first again, with the flags as they were.
    type_assoc *second = newest();
    EXPECT_EQ(text(second->label), "Second");
    EXPECT_EQ(second->block, 0);
    EXPECT_EQ(text(list_entry<type_assoc>(second->link.next)->label), "First");
    EXPECT_EQ(text(list_entry<ext_map>(ext_list.next)->content_type), "a/zz");
    // Both are offered on this system.
    EXPECT_EQ(assoc_for_type(false, as_bytes("a/two")), second);
}

} // namespace
