// Popup menus and the main menu bar on a terminal in the test process,
// with a bar and menus of the test's own: opening the bar, pulling down
// and moving between titles, separators, hot keys, scrolling with context,
// the mouse inside and outside, run-time item arrays and narrow terminals.
#include "support/leak_check.h"
#include "support/screen_harness.h"
#include "ui/bfu.h"
#include "ui/menu.h"

#include <string>
#include <vector>

namespace {

// What the items chosen in a test did.
std::vector<std::string> chosen;

void
choose(terminal *, void *item, void *)
{
    chosen.push_back(static_cast<const char *>(item));
}

menu_item file_menu[] = {
    {plain_ref("Go to URL"), plain_ref("g"), plain_ref("G"), choose,
     const_cast<char *>("goto"), 0, 0},
    {plain_ref("Go back"), plain_ref("z"), plain_ref("B"), choose,
     const_cast<char *>("back"), 0, 0},
    {plain_ref(""), plain_ref(""), plain_ref(MENU_BAR), nullptr, nullptr, 0, 0},
    {plain_ref("Exit"), plain_ref("q"), plain_ref("X"), choose,
     const_cast<char *>("exit"), 0, 0},
    {},
};

menu_item view_menu[] = {
    {plain_ref("Search"), plain_ref("/"), plain_ref("S"), choose,
     const_cast<char *>("search"), 0, 0},
    {},
};

menu_item help_menu[] = {
    {plain_ref("About"), plain_ref(""), plain_ref("A"), choose,
     const_cast<char *>("about"), 0, 0},
    {plain_ref("Manual"), plain_ref(""), plain_ref("M"), choose,
     const_cast<char *>("manual"), 0, 0},
    {},
};

void
pull_down(terminal *term, void *items, void *)
{
    menu_open(term, static_cast<menu_item *>(items), nullptr);
}

menu_item main_menu[] = {
    {plain_ref("File"), plain_ref(""), plain_ref("F"), pull_down, file_menu, 1,
     0},
    {plain_ref("View"), plain_ref(""), plain_ref("V"), pull_down, view_menu, 1,
     0},
    {plain_ref("Help"), plain_ref(""), plain_ref("H"), pull_down, help_menu, 1,
     0},
    {},
};

// The root window of these tests plays the document view: Escape and F9
// open the bar, F10 pulls down File; the rest is recorded.
void
menu_root(window *win, event *ev, int)
{
    terminal *term = win->term;
    switch (ev->kind) {
    case EVENT_INIT:
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        term_fill(term, 0, 0, term->width, term->height, make_cell('.', 0x07));
        return;
    case EVENT_KEY:
        if (ev->x == KEY_ESC || ev->x == KEY_F1 + 8) {
            menubar_open(term, main_menu, nullptr, -1);
            return;
        }
        if (ev->x == KEY_F1 + 9) {
            menubar_open(term, main_menu, nullptr, 0);
            return;
        }
        screen_harness::root_events.push_back(*ev);
        return;
    case EVENT_MOUSE:
        screen_harness::root_events.push_back(*ev);
        return;
    default:
        return;
    }
}

class menu_test : public leak_checked {
  protected:
    screen_harness s;

    void SetUp() override
    {
        leak_checked::SetUp();
        chosen.clear();
        ASSERT_TRUE(s.open(40, 12, menu_root));
    }
    void TearDown() override
    {
        s.close();
        leak_checked::TearDown();
    }

    // The windows from the top down: "menu", "bar", "root" or "other".
    std::vector<std::string> stack() const
    {
        std::vector<std::string> names;
        for (window *w : list_range<window>(&s.term()->windows))
            names.push_back(w->handler == menu_handler       ? "menu"
                            : w->handler == mainmenu_handler ? "bar"
                            : w->handler == menu_root        ? "root"
                                                             : "other");
        return names;
    }
    menu *top_menu() const
    {
        auto *top = list_entry<window>(s.term()->windows.next);
        return top->handler == menu_handler ? static_cast<menu *>(top->data)
                                            : nullptr;
    }
    mainmenu *bar() const
    {
        for (window *w : list_range<window>(&s.term()->windows))
            if (w->handler == mainmenu_handler)
                return static_cast<mainmenu *>(w->data);
        return nullptr;
    }
    // The text of the item shown selected in the top menu.
    std::string selected_text() const
    {
        menu *m = top_menu();
        if (!m || m->selected < 0)
            return "";
        return ui_text(s.term(), m->items[m->selected].text);
    }
};

using names = std::vector<std::string>;

TEST_F(menu_test, escape_and_f9_open_the_bar_and_f10_pulls_down_file)
{
    for (int key : {int{KEY_ESC}, KEY_F1 + 8}) {
        SCOPED_TRACE(key);
        s.key(key);
        EXPECT_EQ(stack(), (names{"bar", "root"}));
        EXPECT_EQ(bar()->selected, 0);
        s.expect_screen("menu_bar");
        s.key(KEY_ESC);
        EXPECT_EQ(stack(), names{"root"});
    }
    s.key(KEY_F1 + 9);
    EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));
    EXPECT_EQ(selected_text(), "Go to URL");
    s.expect_screen("menu_file");
    // Escape in a pull-down closes it and the bar.
    s.key(KEY_ESC);
    EXPECT_EQ(stack(), names{"root"});
    EXPECT_TRUE(screen_harness::root_events.empty());
}

TEST_F(menu_test, left_and_right_move_between_titles_and_wrap)
{
    s.key(KEY_F1 + 9);
    struct {
        int key;
        int title;
        const char *sel;
    } const steps[] = {
        {KEY_LEFT, 2, "About"},      // From File round to Help.
        {KEY_RIGHT, 0, "Go to URL"}, // And back.
        {KEY_RIGHT, 1, "Search"},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.sel);
        s.key(st.key);
        EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));
        EXPECT_EQ(bar()->selected, st.title);
        EXPECT_EQ(selected_text(), st.sel);
    }
    // On the bar alone, Left and Right move without pulling down; Down
    // pulls down.
    s.key(KEY_ESC);
    s.key(KEY_ESC);
    s.key(KEY_LEFT);
    EXPECT_EQ(stack(), (names{"bar", "root"}));
    EXPECT_EQ(bar()->selected, 2);
    s.key(KEY_DOWN);
    EXPECT_EQ(selected_text(), "About");
    // A title's hot key pulls it down.
    s.key(KEY_ESC);
    s.key(KEY_ESC);
    s.key('v');
    EXPECT_EQ(selected_text(), "Search");
    EXPECT_EQ(bar()->selected, 1);
}

TEST_F(menu_test, choosing_closes_the_menus_before_the_function_runs)
{
    struct {
        const char *name;
        std::vector<int> keys;
        const char *chosen;
    } const cases[] = {
        {"Enter", {KEY_ENTER}, "goto"},
        {"Down skips the separator", {KEY_DOWN, KEY_DOWN, KEY_ENTER}, "exit"},
        {"Up stops at the top", {KEY_UP, ' '}, "goto"},
        {"End", {KEY_END, KEY_ENTER}, "exit"},
        {"hot key", {'b'}, "back"},
        {"hot key in upper case", {'X'}, "exit"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        chosen.clear();
        s.key(KEY_F1 + 9);
        for (int k : tc.keys)
            s.key(k);
        EXPECT_EQ(chosen, names{tc.chosen});
        EXPECT_EQ(stack(), names{"root"});
    }
    // Alt and a title's letter in a pull-down moves to that title.
    s.key(KEY_F1 + 9);
    s.key('h', KEY_MOD_ALT);
    EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));
    EXPECT_EQ(bar()->selected, 2);
    EXPECT_EQ(selected_text(), "About");
    s.key(KEY_ESC);
    EXPECT_EQ(stack(), names{"root"});
    // A letter that no item has does nothing; Alt and a letter no title
    // has leaves the bar alone; a function key leaves both for the window
    // below.
    s.key(KEY_F1 + 9);
    s.key('w');
    EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));
    s.key('w', KEY_MOD_ALT);
    EXPECT_EQ(stack(), (names{"bar", "root"}));
    s.key(KEY_DOWN);
    s.key(KEY_F1 + 1);
    EXPECT_EQ(stack(), names{"root"});
    ASSERT_EQ(screen_harness::root_events.size(), 1u);
    EXPECT_EQ(screen_harness::root_events[0].x, KEY_F1 + 1);
}

menu_item separated[] = {
    {plain_ref(""), plain_ref(""), plain_ref(MENU_BAR), nullptr, nullptr, 0, 0},
    {plain_ref("First"), plain_ref(""), plain_ref("F"), choose,
     const_cast<char *>("first"), 0, 0},
    {plain_ref("Note"), plain_ref(""), plain_ref(MENU_BAR), choose,
     const_cast<char *>("note"), 0, 0},
    {plain_ref("Second"), plain_ref(""), plain_ref("S"), choose,
     const_cast<char *>("second"), 0, 0},
    {plain_ref("Same key"), plain_ref(""), plain_ref("SK"), choose,
     const_cast<char *>("same"), 0, 0},
    {plain_ref(""), plain_ref(""), plain_ref(MENU_BAR), nullptr, nullptr, 0, 0},
    {},
};

menu_item only_separators[] = {
    {plain_ref(""), plain_ref(""), plain_ref(MENU_BAR), nullptr, nullptr, 0, 0},
    {plain_ref("Text"), plain_ref(""), plain_ref(MENU_BAR), nullptr, nullptr, 0,
     0},
    {},
};

TEST_F(menu_test, separators_and_plain_lines_are_never_selected)
{
    menu_open(s.term(), separated, nullptr);
    EXPECT_EQ(selected_text(), "First") << "opening skips the separator";
    s.expect_screen("menu_separators");
    struct {
        int key;
        const char *sel;
    } const steps[] = {
        {KEY_END, "Same key"},  {KEY_HOME, "First"}, {KEY_DOWN, "Second"},
        {KEY_UP, "First"},      {KEY_UP, "First"},   {KEY_END, "Same key"},
        {KEY_DOWN, "Same key"}, // The separator at the end is no stop.
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.sel);
        s.key(st.key);
        EXPECT_EQ(selected_text(), st.sel);
    }
    // The hot key S belongs to two items: the later one is chosen.
    s.key('s');
    EXPECT_EQ(chosen, names{"same"});
    EXPECT_EQ(stack(), names{"root"});

    menu_open(s.term(), only_separators, nullptr);
    EXPECT_EQ(top_menu()->selected, -1);
    s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    EXPECT_EQ(top_menu()->selected, -1);
    EXPECT_TRUE(chosen == names{"same"}) << "nothing chosen";
    s.expect_screen("menu_only_separators");
    s.key(KEY_ESC);
    EXPECT_EQ(stack(), names{"root"}) << "Escape under no bar is not passed";
    EXPECT_TRUE(screen_harness::root_events.empty());
}

// 30 items, built at run time, their texts freed with the menu.
menu_item *
long_menu()
{
    menu_item *items = menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT);
    if (!items)
        return nullptr;
    for (int i = 0; i < 30; i++) {
        std::string t = "Item " + std::to_string(i);
        menu_add_item(&items, plain_ref(as_chars(str_dup(t.c_str()))),
                      plain_ref(""), plain_ref(""), choose,
                      const_cast<char *>("long"), 0);
    }
    return items;
}

TEST_F(menu_test, a_long_menu_fills_the_screen_and_scrolls_with_context)
{
    s.resize(40, 25);
    menu_open(s.term(), long_menu(), nullptr);
    menu *m = top_menu();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->height, 25);
    EXPECT_EQ(m->y, 0);
    struct {
        int key;
        int times;
        int sel;
        int view;
    } const steps[] = {
        {KEY_DOWN, 20, 20, 0}, // Row 21 of 23: two items below it still show.
        {KEY_DOWN, 1, 21, 1},  {KEY_DOWN, 7, 28, 7}, {KEY_DOWN, 5, 29, 7},
        {KEY_UP, 27, 2, 0},    {KEY_UP, 1, 1, 0},    {KEY_PAGE_DOWN, 1, 24, 7},
        {KEY_HOME, 1, 0, 0},   {KEY_END, 1, 29, 7},  {KEY_PAGE_UP, 1, 6, 0},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(std::to_string(st.sel));
        for (int i = 0; i < st.times; i++)
            s.key(st.key);
        EXPECT_EQ(m->selected, st.sel);
        EXPECT_EQ(m->view, st.view);
    }
    s.key(KEY_HOME);
    for (int i = 0; i < 21; i++)
        s.key(KEY_DOWN);
    s.expect_screen("menu_scrolled");
    s.key(KEY_ENTER);
    EXPECT_EQ(chosen, names{"long"});
}

// A selection of a page may have a hundred thousand options: its menu is
// built with a number of allocations that grows with the logarithm of the
// items, not with the items, and opens with every one in order.
TEST_F(menu_test,
       a_menu_of_very_many_items_is_built_without_regrowing_each_time)
{
    constexpr int count = 100000;
    static const char *const labels[] = {"even", "odd"};
    menu_item *items = menu_new(MENU_FREE_ITEMS);
    ASSERT_TRUE(items);
    long before = mem_alloc_count;
    for (int i = 0; i < count; i++)
        menu_add_item(&items, plain_ref(labels[i % 2]), plain_ref(""),
                      plain_ref(""), choose, const_cast<char *>(labels[i % 2]),
                      0);
    EXPECT_LT(mem_alloc_count - before, 40);
    int n = 0;
    while (items[n].text.string) {
        if (items[n].text.string != labels[n % 2])
            break;
        n++;
    }
    EXPECT_EQ(n, count);
    menu_open(s.term(), items, nullptr);
    menu *m = top_menu();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ni, count);
    s.key(KEY_END);
    s.key(KEY_ENTER);
    EXPECT_EQ(chosen, names{"odd"});
}

TEST_F(menu_test, the_mouse_selects_inside_and_a_click_outside_falls_through)
{
    s.key(KEY_F1 + 9);
    menu *m = top_menu();
    ASSERT_TRUE(m);
    int row_exit = m->y + 4;
    s.mouse(m->x + 3, m->y + 3, MOUSE_LEFT | MOUSE_DOWN); // The separator.
    EXPECT_EQ(selected_text(), "Go to URL");
    s.mouse(m->x + 3, row_exit, MOUSE_LEFT | MOUSE_DOWN);
    EXPECT_EQ(selected_text(), "Exit");
    EXPECT_TRUE(chosen.empty()) << "a press selects";
    s.mouse(m->x + 3, row_exit, MOUSE_LEFT | MOUSE_UP);
    EXPECT_EQ(chosen, names{"exit"});
    EXPECT_EQ(stack(), names{"root"});

    // A press outside every menu closes them and reaches the window below.
    s.key(KEY_F1 + 9);
    s.mouse(30, 8, MOUSE_LEFT | MOUSE_DOWN);
    EXPECT_EQ(stack(), names{"root"});
    ASSERT_EQ(screen_harness::root_events.size(), 1u);
    EXPECT_EQ(screen_harness::root_events[0].x, 30);
    EXPECT_EQ(screen_harness::root_events[0].y, 8);

    // A release outside, over the bar, goes to the bar, which picks the
    // title under it and pulls it down.
    s.key(KEY_F1 + 9);
    int help_x = 2 + 8 + 8 + 3;
    s.mouse(help_x, 0, MOUSE_LEFT | MOUSE_UP);
    EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));
    EXPECT_EQ(bar()->selected, 2);
    EXPECT_EQ(selected_text(), "About");
    // A drag elsewhere outside is dropped.
    s.mouse(30, 8, MOUSE_LEFT | MOUSE_DRAG);
    EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));

    // On the bar alone: a press below it closes it and passes the click.
    s.key(KEY_ESC);
    s.key(KEY_ESC);
    s.mouse(5, 5, MOUSE_LEFT | MOUSE_UP);
    EXPECT_EQ(stack(), (names{"bar", "root"})) << "a release below is ignored";
    s.mouse(5, 5, MOUSE_LEFT | MOUSE_DOWN);
    EXPECT_EQ(stack(), names{"root"});
    EXPECT_EQ(screen_harness::root_events.size(), 2u);
}

TEST_F(menu_test, a_narrow_terminal_draws_without_a_crash)
{
    s.resize(10, 6);
    s.key(KEY_F1 + 9);
    s.expect_screen("menu_narrow");
    s.key(KEY_LEFT);
    s.key(KEY_DOWN);
    EXPECT_EQ(selected_text(), "Manual");
    for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{10, 3}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        s.resize(w, h);
        EXPECT_EQ(stack(), (names{"menu", "bar", "root"}));
        menu *m = top_menu();
        EXPECT_LE(m->width, w);
        EXPECT_LE(m->height, h);
        s.key(KEY_DOWN);
        s.key(KEY_UP);
    }
    menu_open(s.term(), long_menu(), nullptr);
    s.key(KEY_PAGE_DOWN);
    s.key(KEY_PAGE_UP);
    s.key(KEY_END);
    s.key(KEY_ESC);
}

menu_item sub_menu[] = {
    {plain_ref("Deeper"), plain_ref(""), plain_ref("D"), choose,
     const_cast<char *>("deeper"), 0, 0},
    {},
};

menu_item with_sub[] = {
    {plain_ref("Plain"), plain_ref(""), plain_ref("P"), choose,
     const_cast<char *>("plain"), 0, 0},
    {plain_ref("More"), plain_ref(">"), plain_ref("M"), pull_down, sub_menu, 1,
     0},
    {},
};

TEST_F(menu_test, a_submenu_opens_beside_its_item_and_closes_with_the_rest)
{
    menu_open(s.term(), with_sub, nullptr);
    s.key(KEY_DOWN);
    s.key(KEY_RIGHT); // Chooses the item that opens a menu.
    EXPECT_EQ(stack(), (names{"menu", "menu", "root"}));
    menu *sub = top_menu();
    EXPECT_EQ(sub->x, 11) << "at the right of the parent";
    EXPECT_EQ(sub->y, 2) << "on the row of its item";
    s.expect_screen("menu_submenu");
    s.key(KEY_LEFT); // Closes the submenu only.
    EXPECT_EQ(stack(), (names{"menu", "root"}));
    s.key(KEY_ENTER);
    s.key(KEY_ENTER);
    EXPECT_EQ(chosen, names{"deeper"});
    EXPECT_EQ(stack(), names{"root"}) << "both menus closed";

    // A press on an item that opens a menu opens it at once.
    menu_open(s.term(), with_sub, nullptr);
    menu *m = top_menu();
    s.mouse(m->x + 2, m->y + 2, MOUSE_LEFT | MOUSE_DOWN);
    EXPECT_EQ(stack(), (names{"menu", "menu", "root"}));
    // A release over the parent's inside closes the submenu and lets the
    // parent take it: Plain is chosen.
    s.mouse(m->x + 2, m->y + 1, MOUSE_LEFT | MOUSE_UP);
    EXPECT_EQ(chosen, (names{"deeper", "plain"}));
    EXPECT_EQ(stack(), names{"root"});
}

TEST_F(menu_test, run_time_menus_survive_every_allocation_failure)
{
    for_each_allocation_failure(
        [&] {
            menu_open(s.term(), long_menu(), nullptr);
            if (top_menu())
                s.direct_key(KEY_ESC);
        },
        [&] { EXPECT_EQ(stack(), names{"root"}); });
}

} // namespace
