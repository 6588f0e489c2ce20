// The main menu acting on a real session, against scripted HTTP servers on
// 127.0.0.1: the keys that open it, going several steps back and forward
// through the history submenus in one load, the Html options formatting
// the page again, and the Browser ID reaching the server.
#include "config/default.h"
#include "core/select.h"
#include "document/fdcache.h"
#include "net/cache.h"
#include "support/net_harness.h"
#include "support/screen_harness.h"
#include "ui/bfu.h"
#include "ui/bookmarks.h"
#include "ui/mainmenu.h"
#include "ui/menu.h"
#include "viewer/search.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <string>
#include <vector>

namespace {

// Joins net_test's event loop and scripted servers to a program screen held in memory. open()
// attaches a terminal that runs a session, keys then go to the top window, and the checks read the
// session's lists, its options and the drawn text. Keys that start a load go inside act(), which
// runs the loop until the session rests. Keys that just work menus or dialogs are sent bare and
// their effect is checked at once.
class session_menu_test : public net_test {
  protected:
    screen_harness screen;
    // The Browser ID test edits the global user_agent through a dialog, so the whole buffer is
    // kept here and put back in TearDown.
    char saved_agent[OPTION_STRING_SIZE];

    void SetUp() override
    {
        net_test::SetUp();
        std::memcpy(saved_agent, user_agent, sizeof saved_agent);
        main_menu_set_session_ops(&session_menu_ops);
    }
    // The order matters: the screen closes first, while the menu's session operations are still
    // set, and the connections are aborted next. Deferred calls run after both steps, so work put
    // off by either is done before the caches are trimmed and the base class tears down.
    void TearDown() override
    {
        screen.close();
        run_deferred_calls();
        conn_abort_all();
        run_deferred_calls();
        free_retired_referrers(true);
        format_cache_trim(true);
        main_menu_set_session_ops(nullptr);
        history_free(&goto_url_history);
        history_free(&search_history);
        std::memcpy(user_agent, saved_agent, sizeof saved_agent);
        net_test::TearDown();
    }

    // Looked up afresh at each call, so no pointer outlives its session; null before open() and
    // after the screen has closed.
    session *ses() const
    {
        return list_is_empty(&sessions) ? nullptr
                                        : list_entry<session>(sessions.next);
    }
    location *loc() const { return ses() ? cur_loc(ses()) : nullptr; }
    // A load is over when no request is pending in wtd and the location's state is below zero. A
    // session that has no location yet also counts as settled, which is why open() asks for loc()
    // as well.
    bool settled() const
    {
        session *s = ses();
        if (!s || s->wtd)
            return false;
        location *l = cur_loc(s);
        return !l || l->stat.state < 0;
    }
    bool open(const std::string &url)
    {
        int len = 0;
        unsigned char *block =
            make_session_start_info(0, as_bytes(url.c_str()), &len);
        // The block is binary data, so it is copied by its length and not as a C string, then
        // released with the allocator's own mem_free.
        std::string data(reinterpret_cast<char *>(block),
                         static_cast<std::size_t>(len));
        mem_free(block);
        return run_loop_until(
            [&] {
                EXPECT_TRUE(
                    screen.open(80, 25, session_window_handler, "xterm", data));
            },
            [&] { return settled() && loc(); });
    }
    // True means that nothing is pending, not that a page was loaded: an action that starts no
    // load passes too. Callers therefore check the address or the requests afterwards.
    bool act(const std::function<void()> &action)
    {
        return run_loop_until(action, [&] { return settled(); });
    }
    // Needs a current location, so call it after open() has succeeded.
    std::string current_url() const { return as_chars(loc()->vstate.url); }
    // Lists from the head: history begins with the page shown, unhistory with the nearest page
    // forward.
    static std::vector<std::string> urls(list_anchor *list)
    {
        std::vector<std::string> out;
        for (location *l : list_range<location>(list))
            out.push_back(as_chars(l->vstate.url));
        return out;
    }
    // The head of the terminal's list is the window that gets the keys. With no menu or dialog
    // open it is the root window, which the tests use to show that all has closed.
    window *top() const
    {
        return list_entry<window>(screen.term()->windows.next);
    }
    std::string dialog_title() const
    {
        // The data pointer is a dialog_data just for windows with this handler, so the check must
        // come before the cast. A menu on top gives an empty title.
        if (top()->handler != dialog_handler)
            return "";
        auto *d = static_cast<dialog_data *>(top()->data);
        return ui_text(screen.term(), d->dlg->title);
    }
    bool shows(const std::string &text) const
    {
        return screen.screen_text().find(text) != std::string::npos;
    }
    // Fields are reached by counting from the focused one, so the numbers in the tests depend on
    // the order of the items in the dialogs.
    void tabs(int n)
    {
        for (int i = 0; i < n; i++)
            screen.key(KEY_TAB);
    }
};

} // namespace

TEST_F(session_menu_test, history_submenus_go_several_steps_in_one_load)
{
    test_server server({{{http_page("<title>A</title>page a")}},
                        {{http_page("<title>B</title>page b")}},
                        {{http_page("<title>C</title>page c")}},
                        {{http_page("<title>D</title>page d")}}});
    std::string a = server.base() + "/a", b = server.base() + "/b",
                c = server.base() + "/c", d = server.base() + "/d";
    ASSERT_TRUE(open(a));
    // Each load settles before the next begins, leaving history as d, c, b, a.
    for (const std::string &u : {b, c, d})
        ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(u.c_str())); }));

    // The bar from its key, File, History: c, b, a; the third is a.
    ASSERT_TRUE(act([&] {
        screen.key(KEY_ESC);
        screen.key(KEY_ENTER);
        screen.key('h');
        EXPECT_TRUE(shows("│ " + c));
        screen.key(KEY_DOWN);
        screen.key(KEY_DOWN);
        screen.key(KEY_ENTER);
    }));
    // Going back three steps is as if d, then c, then b moved from the head of history to the head
    // of unhistory: b, c, d there, and a alone behind.
    EXPECT_EQ(current_url(), a);
    EXPECT_NE(screen.row(1).find("page a"), std::string::npos);
    // The pages passed over can be walked forward again in order.
    EXPECT_EQ(urls(&ses()->unhistory), (std::vector<std::string>{b, c, d}));
    EXPECT_EQ(urls(&ses()->history), (std::vector<std::string>{a}));

    ASSERT_TRUE(act([&] {
        screen.key(KEY_F1 + 9); // File
        screen.key('t');
        // The forward submenu starts at b, so one step down picks c, two pages ahead; b passes
        // into history on the way.
        screen.key(KEY_DOWN);
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(current_url(), c);
    EXPECT_EQ(urls(&ses()->unhistory), (std::vector<std::string>{d}));
    EXPECT_EQ(urls(&ses()->history), (std::vector<std::string>{c, b, a}));
    // All from the cache.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(session_menu_test, html_options_format_the_page_again)
{
    // One reply is scripted, so the new options have to be applied to the document already loaded.
    test_server server({{{http_page(
        "<table border=1><tr><td>left</td><td>right</td></tr></table>")}}});
    ASSERT_TRUE(open(server.base() + "/t"));
    ASSERT_TRUE(shows("│ left │ right │")) << screen.screen_text();
    // Alt with the View menu's letter pulls it down.
    screen.key('v', KEY_MOD_ALT);
    ASSERT_EQ(top()->handler, menu_handler);
    screen.key('o');
    ASSERT_EQ(dialog_title(), "Html options");
    screen.key(' '); // Display tables
    screen.key(KEY_ENTER);
    EXPECT_EQ(top(), term_root_window(screen.term()));
    // The option belongs to this session's preferences, and the page is drawn again while the key
    // is handled, with no turn of the loop in between.
    EXPECT_EQ(ses()->doc_prefs.tables, 0);
    EXPECT_FALSE(shows("│ left │ right │"));
    EXPECT_TRUE(shows("left")) << screen.screen_text();
    // A letter that names no menu leaves nothing open.
    screen.key('z', KEY_MOD_ALT);
    EXPECT_EQ(top(), term_root_window(screen.term()));
}

TEST_F(session_menu_test, browser_id_from_the_http_options_reaches_the_server)
{
    test_server server({{{http_page("first")}}, {{http_page("second")}}});
    ASSERT_TRUE(open(server.base() + "/p"));
    screen.key(KEY_ESC);
    screen.key('s');
    screen.key('n');
    ASSERT_EQ(dialog_title(), "Network options");
    tabs(9);
    screen.key(KEY_ENTER);
    ASSERT_EQ(dialog_title(), "HTTP bug workarounds");
    tabs(9);
    screen.key(KEY_END);
    // From the end of the field, one backspace per character empties it. The loop reads user_agent
    // itself, which keeps its old length until the dialog is accepted.
    for (std::size_t i = 0; i < std::strlen(user_agent); i++)
        screen.key(KEY_BS);
    screen.type("menu-agent/1");
    screen.key(KEY_ENTER);
    tabs(2);
    screen.key(KEY_ENTER);
    ASSERT_EQ(top(), term_root_window(screen.term()));
    // A reload must go past the cache, or no second request would carry the new header.
    ASSERT_TRUE(act([&] { screen.key('R', KEY_MOD_CTRL); }));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[1].bytes.find("User-Agent: menu-agent/1\r\n"),
              std::string::npos)
        << server.requests()[1].bytes;
}

TEST_F(session_menu_test, raised_max_connections_starts_a_waiting_request)
{
    // After the page, nothing is answered: the first request holds its
    // connection and the second waits in the queue.
    test_server server({{{http_page("page")}, true}, server_reply{}});
    ASSERT_TRUE(open(server.base() + "/p"));
    int saved_max = max_connections, saved_host = max_connections_to_host;
    max_connections = 1;
    // The limit per host is left wide, so the total of one is what holds the second request back.
    max_connections_to_host = 8;
    ASSERT_TRUE(run_loop_until(
        [&] {
            fetch(server.base() + "/one");
            fetch(server.base() + "/two");
        },
        [&] { return server.accepted() == 2; }));
    // Probes stand in the order of the fetch calls, so index 1 is "/two". The two connections
    // accepted so far were for the page and "/one".
    fetch_probe &second = probes[1];
    EXPECT_EQ(second.stat.state, ST_QUEUED);
    ASSERT_TRUE(run_loop_until(
        [&] {
            screen.key(KEY_ESC);
            screen.key('s');
            screen.key('n');
            tabs(2);
            // The field holds "1"; without the backspace the typed 3 would make it 13.
            screen.key(KEY_END);
            screen.key(KEY_BS);
            screen.type("3");
            screen.key(KEY_ENTER);
        },
        [&] { return second.stat.state != ST_QUEUED; }));
    // "/one" is still unanswered, so the second request left the queue because of the higher limit
    // and not because a connection came free.
    EXPECT_EQ(max_connections, 3);
    max_connections = saved_max;
    max_connections_to_host = saved_host;
}

TEST_F(session_menu_test, go_to_url_keys_and_a_click_on_the_top_row)
{
    test_server server({{{http_page("<title>A</title>page a")}},
                        {{http_page("<title>B</title>page b")}}});
    std::string a = server.base() + "/a", b = server.base() + "/b";
    ASSERT_TRUE(open(a));
    // G starts from the address shown.
    screen.key('G');
    ASSERT_EQ(dialog_title(), "Go to URL");
    EXPECT_NE(screen.screen_text().find(a), std::string::npos);
    screen.key(KEY_ESC);
    ASSERT_TRUE(act([&] {
        screen.key('g');
        screen.type(b);
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(current_url(), b);
    // The dialog closed with Escape added nothing; just the accepted address is kept.
    EXPECT_EQ(goto_url_history.count, 1);
    // A press on "View" in the top row pulls that menu down.
    screen.mouse(12, 0, MOUSE_LEFT | MOUSE_DOWN);
    ASSERT_EQ(top()->handler, menu_handler);
    EXPECT_NE(screen.screen_text().find("Html options"), std::string::npos);
    // Escape closes the menu and the bar together.
    screen.key(KEY_ESC);
    EXPECT_EQ(top(), term_root_window(screen.term()));
}

TEST_F(session_menu_test, view_menu_searches_and_shows_the_document_info)
{
    std::string body = "<title>Long</title>";
    // Sixty lines overfill the 25-row screen, so finding the word below them has to scroll, and
    // top_line rises above zero.
    for (int i = 1; i <= 60; i++)
        body += "line " + std::to_string(i) + "<br>";
    body += "needle<br>";
    test_server server({{{http_page(body)}}});
    ASSERT_TRUE(open(server.base() + "/long"));
    screen.key(KEY_ESC);
    screen.key('v');
    screen.key('s');
    ASSERT_EQ(dialog_title(), "Search");
    screen.type("needle");
    screen.key(KEY_ENTER);
    EXPECT_EQ(top(), term_root_window(screen.term()));
    EXPECT_GT(loc()->vstate.top_line, 0);
    EXPECT_TRUE(shows("needle"));
    screen.key(KEY_ESC);
    screen.key('v');
    screen.key('i');
    EXPECT_EQ(dialog_title(), "Info");
    EXPECT_TRUE(shows(server.base() + "/long"));
    screen.key(KEY_ENTER);
    EXPECT_EQ(top(), term_root_window(screen.term()));
}

TEST_F(session_menu_test, file_menu_opens_the_bookmark_dialogs)
{
    test_server server({{{http_page("<title>A</title>page a")}}});
    ASSERT_TRUE(open(server.base() + "/a"));
    // The fixture sets the main menu's operations but not the bookmarks' own, so this test sets
    // them and clears them at its end.
    bookmarks_set_session_ops(&session_bookmark_ops);
    screen.key(KEY_F1 + 9);
    screen.key('a');
    EXPECT_EQ(dialog_title(), "Add bookmark");
    // The dialog starts from the page shown.
    EXPECT_TRUE(shows(server.base() + "/a"));
    screen.key(KEY_ESC);
    screen.key(KEY_F1 + 9);
    screen.key('s');
    EXPECT_EQ(dialog_title(), "Bookmark manager");
    screen.key(KEY_ESC);
    EXPECT_EQ(top(), term_root_window(screen.term()));
    bookmarks_set_session_ops(nullptr);
}

TEST_F(session_menu_test, save_url_asks_for_the_file_and_downloads_are_listed)
{
    test_server server({{{http_page("<title>A</title>page a")}}});
    ASSERT_TRUE(open(server.base() + "/a"));
    screen.key(KEY_F1 + 9);
    screen.key('u');
    ASSERT_EQ(dialog_title(), "Save URL");
    screen.type(server.base() + "/file.txt");
    // The box appears before the loop runs again, so it does not wait for the server, which has no
    // reply scripted for this file.
    screen.key(KEY_ENTER);
    // The download's own box asks where to save it.
    EXPECT_EQ(dialog_title(), "Download");
    EXPECT_TRUE(shows("file.txt"));
    screen.key(KEY_ESC);
    EXPECT_EQ(top(), term_root_window(screen.term()));
    screen.key(KEY_ESC);
    screen.key('d');
    ASSERT_EQ(top()->handler, menu_handler);
    // Escape in the box dropped the download, so the list is empty.
    EXPECT_TRUE(shows("No downloads"));
    screen.key(KEY_ESC);
}
