// Sessions on a terminal in the test process, loading from scripted HTTP
// servers on 127.0.0.1: what the screen shows (golden screens of the
// title and status rows, the page indicator, scrolling, resizes), the
// history (back, forward, a typed URL, back during a load), reloads,
// redirect chains, pages that arrive in pieces and framesets; the
// bookmark keys.
#include "viewer/session.h"

#include "config/default.h"
#include "core/select.h"
#include "document/fdcache.h"
#include "document/html_r.h"
#include "net/auth.h"
#include "net/cache.h"
#include "net/dns.h"
#include "net/tls.h"
#include "support/net_harness.h"
#include "support/run_program.h"
#include "support/screen_harness.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "ui/bfu.h"
#include "ui/bookmarks.h"
#include "viewer/view.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::string
redirect_to(const std::string &where)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + where +
           "\r\nContent-Length: 0\r\n\r\n";
}

// A page of n numbered paragraphs titled `title`.
std::string
numbered_page(const std::string &title, int n)
{
    std::string body = "<title>" + title + "</title>";
    for (int i = 1; i <= n; i++)
        body += "line " + std::to_string(i) + "<br>";
    return body;
}

class session_test : public session_fixture {
  protected:
    // Nothing is loading any more, the page's extra files included.
    bool settled() const override
    {
        session *s = ses();
        if (!s || s->wtd)
            return false;
        location *l = cur_loc(s);
        if (l && l->stat.state >= 0)
            return false;
        for (extra_file *ef : list_range<extra_file>(&s->extra_files))
            if (ef->requested && ef->stat.state >= 0)
                return false;
        return true;
    }

    int top_line() const { return loc()->vstate.top_line; }

    std::string current_url() const { return as_chars(loc()->vstate.url); }
    int unhistory_length() const
    {
        int n = 0;
        for (location *l : list_range<location>(&ses()->unhistory)) {
            (void)l;
            n++;
        }
        return n;
    }
};

TEST_F(session_test, title_status_and_indicator_at_start_middle_and_end)
{
    test_server server({{{http_page(numbered_page("Numbers", 60))}}});
    ASSERT_TRUE(open(server.base() + "/n.html"));
    screen.expect_screen("session_start");
    screen.key(KEY_PAGE_DOWN);
    screen.expect_screen("session_middle");
    screen.key(KEY_END);
    screen.expect_screen("session_end");
    EXPECT_EQ(screen.attr_at(0, 24), make_attr(COLOR_BLACK, COLOR_WHITE));
}

TEST_F(session_test, page_indicator_counts_pages_of_the_view)
{
    test_server server(
        {{{http_page(numbered_page("Numbers", 120))}},
         {{http_page(numbered_page("Short", 45))}},
         {{http_page(numbered_page("A title far too long for the row", 120))}},
         {{http_page(numbered_page("Fits", 5))}}});
    // A view of 20 lines.
    ASSERT_TRUE(open(server.base() + "/a", 40, 22));
    loc()->vstate.top_line = 50;
    screen.redraw();
    EXPECT_EQ(screen.row(0), std::string(22, ' ') + "Numbers (p4 of 6) ");
    ASSERT_TRUE(act(
        [&] { open_url(ses(), as_bytes((server.base() + "/b").c_str())); }));
    // The last page, also where it does not start at a multiple of 20.
    screen.key(KEY_END);
    EXPECT_EQ(top_line(), 25);
    EXPECT_EQ(screen.row(0), std::string(24, ' ') + "Short (p3 of 3) ");
    // A long title is cut; the indicator never is.
    ASSERT_TRUE(act(
        [&] { open_url(ses(), as_bytes((server.base() + "/c").c_str())); }));
    EXPECT_EQ(screen.row(0), "A title far too long for the  (p1 of 6) ");
    // A page that fits has no indicator.
    ASSERT_TRUE(act(
        [&] { open_url(ses(), as_bytes((server.base() + "/d").c_str())); }));
    EXPECT_EQ(screen.row(0), "                                   Fits ");
}

TEST_F(session_test, scrolling_keys_stop_at_both_edges)
{
    // 60 lines in a view of 23: the last page starts at line 37.
    test_server server({{{http_page(numbered_page("Numbers", 60))}}});
    ASSERT_TRUE(open(server.base() + "/n.html"));
    const int last = 60 - 23;
    struct {
        const char *name;
        int from;
        int key;
        int to;
    } const cases[] = {
        {"page down at the top", 0, KEY_PAGE_DOWN, 23},
        {"page down near the end", 30, KEY_PAGE_DOWN, 53},
        {"page down on the last page", last, KEY_PAGE_DOWN, last},
        {"page up at the top", 0, KEY_PAGE_UP, 0},
        {"page up from the middle", 30, KEY_PAGE_UP, 7},
        {"scroll down", 0, KEY_DEL, 2},
        {"scroll down at the end", last, KEY_DEL, last},
        {"scroll down before the end", last - 1, KEY_DEL, last},
        {"scroll up", 10, KEY_INS, 8},
        {"scroll up at the top", 1, KEY_INS, 0},
        {"end", 5, KEY_END, last},
        {"end below the last page", 50, KEY_END, 50},
        {"home", 40, KEY_HOME, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        loc()->vstate.top_line = tc.from;
        screen.key(tc.key);
        EXPECT_EQ(top_line(), tc.to);
    }
    // A prefix repeats the command, and scrolls by single lines.
    loc()->vstate.top_line = 0;
    screen.type("3");
    screen.key(KEY_DEL);
    EXPECT_EQ(top_line(), 3);
    screen.type("2");
    screen.key(KEY_PAGE_DOWN);
    EXPECT_EQ(top_line(), 3 + 2 * 23);
    // "0" alone is no prefix.
    screen.type("0");
    EXPECT_FALSE(ses()->prefix_set);
}

TEST_F(session_test, wide_table_scrolls_sideways)
{
    std::string row = "<tr>";
    for (int i = 0; i < 12; i++)
        row += "<td>column" + std::to_string(i) + "</td>";
    test_server server({{{http_page("<title>Wide</title><table border=1>" +
                                    row + row + "</table>")}}});
    ASSERT_TRUE(open(server.base() + "/wide.html", 40, 10));
    ASSERT_GT(ses()->main_view->document->x, 40);
    screen.key(']');
    screen.key(']');
    EXPECT_EQ(loc()->vstate.left_col, 16);
    screen.expect_screen("session_wide_right");
    // Never further than the widest line; never left of the first column.
    for (int i = 0; i < 40; i++)
        screen.key(']');
    EXPECT_EQ(loc()->vstate.left_col, ses()->main_view->document->x - 1);
    for (int i = 0; i < 40; i++)
        screen.key('[');
    EXPECT_EQ(loc()->vstate.left_col, 0);
}

TEST_F(session_test, resize_keeps_the_place)
{
    test_server server({{{http_page(numbered_page("Numbers", 60))}}});
    ASSERT_TRUE(open(server.base() + "/n.html"));
    screen.key(KEY_PAGE_DOWN);
    ASSERT_EQ(top_line(), 23);
    screen.resize(40, 10);
    EXPECT_EQ(top_line(), 23);
    screen.expect_screen("session_resized_small");
    screen.resize(80, 25);
    EXPECT_EQ(top_line(), 23);
    EXPECT_EQ(screen.row(1).find("line 24"), 3u);
}

TEST_F(session_test, place_beyond_the_end_goes_back_by_whole_screens)
{
    test_server server({{{http_page(numbered_page("Short", 30))}}});
    ASSERT_TRUE(open(server.base() + "/s.html", 80, 12));
    // 30 lines in a view of 10: a place at line 47 goes back to 27.
    loc()->vstate.top_line = 47;
    screen.redraw();
    EXPECT_EQ(top_line(), 27);
}

TEST_F(session_test, two_row_terminal_does_not_hang)
{
    test_server server({{{http_page(numbered_page("Tiny", 20))}}});
    ASSERT_TRUE(open(server.base() + "/t.html", 30, 2));
    for (int key : {KEY_PAGE_DOWN, KEY_END, KEY_PAGE_UP, KEY_DEL, KEY_INS,
                    KEY_HOME, KEY_END})
        screen.key(key);
    loc()->vstate.top_line = 500;
    screen.redraw();
    EXPECT_LT(top_line(), 20);
    screen.resize(30, 1);
    screen.resize(30, 2);
    EXPECT_TRUE(screen.alive());

    // A frameset in no room at all.
    test_server frames(
        {{{http_page("<frameset rows=\"*,*\"><frame name=a src=t>"
                     "<frame name=b src=t></frameset>")},
          true},
         {{http_page(numbered_page("Tiny", 20))}, true}});
    ASSERT_TRUE(act(
        [&] { open_url(ses(), as_bytes((frames.base() + "/f").c_str())); }));
    for (int key : {KEY_TAB, KEY_PAGE_DOWN, KEY_END, KEY_TAB, KEY_DEL})
        screen.key(key);
    screen.resize(30, 1);
    EXPECT_TRUE(screen.alive());
}

TEST_F(session_test, back_forward_and_a_typed_url_walk_the_history)
{
    test_server server({{{http_page("<title>A</title>page a")}},
                        {{http_page("<title>B</title>page b")}},
                        {{http_page("<title>C</title>page c")}}});
    std::string a = server.base() + "/a.html", b = server.base() + "/b.html",
                c = server.base() + "/c.html";
    ASSERT_TRUE(open(a));
    ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(b.c_str())); }));
    EXPECT_EQ(current_url(), b);
    // Back and forward come from the cache: no more requests.
    ASSERT_TRUE(act([&] { screen.key(KEY_LEFT); }));
    EXPECT_EQ(current_url(), a);
    EXPECT_EQ(unhistory_length(), 1);
    EXPECT_NE(screen.row(1).find("page a"), std::string::npos);
    ASSERT_TRUE(act([&] { screen.key('u'); }));
    EXPECT_EQ(current_url(), b);
    EXPECT_EQ(unhistory_length(), 0);
    ASSERT_TRUE(act([&] { screen.key(KEY_LEFT); }));
    ASSERT_EQ(unhistory_length(), 1);
    // A new page forgets the way forward.
    ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(c.c_str())); }));
    EXPECT_EQ(current_url(), c);
    EXPECT_EQ(unhistory_length(), 0);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(session_test, back_during_a_load_cancels_it)
{
    // The second server never answers.
    test_server server({{{http_page("<title>A</title>page a")}}, {}});
    std::string a = server.base() + "/a.html";
    ASSERT_TRUE(open(a));
    std::string b = server.base() + "/slow.html";
    ASSERT_TRUE(run_loop_until([&] { open_url(ses(), as_bytes(b.c_str())); },
                               [&] { return server.requests().size() == 2; }));
    ASSERT_EQ(ses()->wtd, WTD_NEW_PAGE);
    screen.key(KEY_LEFT);
    EXPECT_EQ(ses()->wtd, WTD_NOTHING);
    EXPECT_EQ(current_url(), a);
    ASSERT_TRUE(act([] {}));
    EXPECT_NE(screen.row(1).find("page a"), std::string::npos);
}

TEST_F(session_test, reload_fetches_again_each_time_fresher)
{
    test_server server({{{http_page("<title>A</title>first")}},
                        {{http_page("<title>A</title>second")}}});
    ASSERT_TRUE(open(server.base() + "/a.html"));
    ASSERT_TRUE(act([&] { screen.key('R', KEY_MOD_CTRL); }));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(ses()->reload_mode, 2);
    EXPECT_NE(screen.row(1).find("second"), std::string::npos);
}

TEST_F(session_test, ten_redirects_are_followed_and_the_eleventh_shown)
{
    std::vector<server_reply> replies;
    for (int i = 1; i <= 11; i++)
        replies.push_back({{redirect_to("/r" + std::to_string(i))}});
    replies.push_back({{http_page("<title>End</title>the end")}});
    test_server server(replies);
    ASSERT_TRUE(open(server.base() + "/r0"));
    // Ten redirects are followed; the eleventh response is the page.
    EXPECT_EQ(current_url(), server.base() + "/r10");
    EXPECT_EQ(server.requests().size(), 11u);

    // A chain that ends within the limit shows its last page.
    test_server short_chain({{{redirect_to("/b")}},
                             {{redirect_to("/c")}},
                             {{http_page("<title>C</title>here")}}});
    ASSERT_TRUE(act([&] {
        open_url(ses(), as_bytes((short_chain.base() + "/a").c_str()));
    }));
    EXPECT_EQ(current_url(), short_chain.base() + "/c");
    EXPECT_NE(screen.row(1).find("here"), std::string::npos);
}

TEST_F(session_test, redirects_to_local_files_and_other_services_are_shown)
{
    for (const char *where : {"file:///etc/passwd", "http://127.0.0.1:25/"}) {
        SCOPED_TRACE(where);
        test_server server({{{redirect_to(where)}}});
        ASSERT_TRUE(open(server.base() + "/x"));
        EXPECT_EQ(current_url(), server.base() + "/x");
        screen.close();
    }
}

TEST_F(session_test, page_that_never_ends_stops_at_the_size_limit)
{
    int saved = max_document_size;
    max_document_size = 4096;
    std::string chunk(3000, 'x');
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 1000000\r\n\r\n",
                          chunk, chunk, chunk}}});
    ASSERT_TRUE(open(server.base() + "/flood"));
    EXPECT_LT(loc()->stat.state, 0);
    EXPECT_TRUE(on_screen("Document larger than 4k")) << screen.screen_text();
    EXPECT_TRUE(on_screen("xxxxxxxx"));
    max_document_size = saved;
}

TEST_F(session_test, page_arriving_in_pieces_is_drawn_before_it_ends)
{
    std::string first = "<title>Slow</title>";
    for (int i = 0; i < 50; i++)
        first += "early text<br>";
    std::string last = "late text";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                       "Content-Length: " +
                       std::to_string(first.size() + last.size()) + "\r\n\r\n";
    // The server sends the end only once the client asks for more: it
    // waits for a second request that never comes, so the test holds it
    // back until it has seen the first part on the screen.
    test_server server({{{head + first}}});
    int len = 0;
    std::string url = server.base() + "/slow";
    unsigned char *block =
        make_session_start_info(0, as_bytes(url.c_str()), &len);
    std::string data(reinterpret_cast<char *>(block),
                     static_cast<std::size_t>(len));
    mem_free(block);
    ASSERT_TRUE(run_loop_until(
        [&] {
            EXPECT_TRUE(
                screen.open(80, 25, session_window_handler, "xterm", data));
        },
        [&] { return screen.row(1).find("early text") != std::string::npos; }));
    ASSERT_TRUE(loc());
    EXPECT_GE(loc()->stat.state, 0);
    EXPECT_EQ(screen.row(1).find("late text"), std::string::npos);
    // The status row follows the transfer while the page is shown.
    EXPECT_TRUE(run_loop_until(
        [] {}, [&] { return screen.row(24).substr(0, 9) == "Received "; }));
}

TEST_F(session_test, frameset_shows_frames_side_by_side_and_tab_moves)
{
    test_server server(
        {{{http_page("<title>Frames</title><frameset cols=\"50%,50%\">"
                     "<frame name=left src=l.html>"
                     "<frame name=right src=r.html></frameset>")},
          true},
         // The server serves one connection at a time: each is closed so
         // that the other frame's connection is served too.
         {{http_page("side")}, true},
         {{http_page("side")}, true}});
    ASSERT_TRUE(open(server.base() + "/f.html"));
    screen.expect_screen("session_frames");
    ASSERT_EQ(loc()->vstate.selected_link, 0);
    frame_view *first = ses_focus_view(ses());
    screen.key(KEY_TAB);
    EXPECT_EQ(loc()->vstate.selected_link, 1);
    EXPECT_NE(ses_focus_view(ses()), first);
    screen.key(KEY_TAB);
    EXPECT_EQ(ses_focus_view(ses()), first);
    // A press in the other frame selects it.
    screen.click(60, 5);
    EXPECT_EQ(loc()->vstate.selected_link, 1);
    screen.click(10, 5);
    EXPECT_EQ(loc()->vstate.selected_link, 0);
    // A frame becomes a page of its own.
    std::string frame_url = as_chars(ses_focus_view(ses())->vstate->url);
    ASSERT_TRUE(act([&] { screen.key('f'); }));
    EXPECT_EQ(current_url(), frame_url);
    EXPECT_FALSE(ses()->main_view->document->frameset);
}

int
no_such_host(const char *, lookup_address *, int)
{
    return 0;
}

TEST_F(session_test, failed_loads_and_unknown_types_come_in_message_boxes)
{
    test_server server({{{http_page("<title>A</title>page a")}},
                        {{http_page("binary", "application/x-thing")}}});
    ASSERT_TRUE(open(server.base() + "/a.html"));
    // A port nobody listens on.
    int port = 0;
    int fd = listen_on_loopback(&port);
    close(fd);
    // A TLS server whose certificate names another host: the box says so.
    test_pki pki;
    ASSERT_TRUE(pki.ok);
    scoped_env env;
    env.set("SSL_CERT_FILE", pki.ca);
    env.set("SSL_CERT_DIR", pki.dir);
    tls_context_free();
    test_server wrong(std::vector<server_reply>(3, {{http_page("x")}}),
                      &pki.wrong_host);
    dns_resolver_test_hook(no_such_host);
    struct {
        const char *name;
        std::string url;
        const char *title;
        const char *text;
    } const cases[] = {
        {"unknown host", "http://nowhere.example/", "Error", "Host not found"},
        {"certificate of another host", wrong.base() + "/", "Error",
         "SSL error: certificate is for another host"},
        {"refused", "http://127.0.0.1:" + std::to_string(port) + "/", "Error",
         "Connection refused"},
        {"unknown type", server.base() + "/thing", "Unknown type",
         "Content type is application/x-thing."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(tc.url.c_str())); }));
        EXPECT_TRUE(on_screen(tc.title)) << screen.screen_text();
        EXPECT_TRUE(on_screen(tc.text)) << screen.screen_text();
        // The page stays; Escape closes the box.
        EXPECT_EQ(current_url(), server.base() + "/a.html");
        screen.key(KEY_ESC);
        EXPECT_EQ(windows_above(), 0);
        EXPECT_TRUE(on_screen("page a"));
    }
    // The next context trusts what the system trusts again.
    tls_context_free();
}

// A page that asks for Basic credentials opens the dialog for its realm;
// OK asks the page again with them (and keeps them for the server), and
// Cancel leaves the server's page.
TEST_F(session_test, a_page_that_asks_for_a_login_gets_it_from_the_dialog)
{
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
        "realm=\"Staff\"\r\nContent-Type: text/html\r\nContent-Length: "
        "12\r\n\r\nlogin needed";
    test_server server({{{challenge}},
                        {{http_page("<title>In</title>the inside")}},
                        {{challenge}}});
    ASSERT_TRUE(open(server.base() + "/in"));
    EXPECT_TRUE(on_screen("Enter username for Staff")) << screen.screen_text();
    EXPECT_TRUE(on_screen("User ID")) << screen.screen_text();
    EXPECT_TRUE(on_screen("Password"));
    screen.type("staff");
    screen.key(KEY_TAB);
    screen.type("pw");
    // The password is not shown as typed.
    EXPECT_FALSE(on_screen("pw"));
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_TRUE(on_screen("the inside")) << screen.screen_text();
    EXPECT_EQ(windows_above(), 0);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes.find("Authorization:"), std::string::npos);
    EXPECT_NE(got[1].bytes.find("\r\nAuthorization: Basic c3RhZmY6cHc=\r\n"),
              std::string::npos)
        << got[1].bytes;

    // Another page of the server that refuses: Cancel shows its page.
    ASSERT_TRUE(act([&] {
        open_url(ses(), as_bytes((server.base() + "/other").c_str()));
    }));
    EXPECT_TRUE(on_screen("Enter username for Staff"));
    screen.key(KEY_ESC);
    EXPECT_EQ(windows_above(), 0);
    EXPECT_TRUE(on_screen("login needed"));
}

// A proxy that asks for a login opens the login dialog, which says that
// the proxy asks and names it, with the user name of the proxy option
// proposed; a refused login asks again, and OK with the
// right one loads the page through the proxy. The login is kept for the
// proxy: the next page through it does not ask.
TEST_F(session_test, a_proxy_that_asks_for_a_login_gets_it_from_the_dialog)
{
    login_proxy proxy("staff:pw", "Office");
    // The option names the user, without a password: the dialog proposes
    // the name.
    std::string option = "staff@" + proxy.address();
    ASSERT_EQ(set_proxy_option(PROXY_HTTP, as_bytes(option.c_str())), nullptr);
    auto asking = [&] { return settled() && windows_above() == 1; };
    ASSERT_TRUE(open_until("http://site.test/in", 80, 25, asking));
    // The port differs from run to run; the golden screen has a fixed one.
    std::string text = screen.screen_text();
    std::string port = std::to_string(proxy.port());
    for (std::size_t at; (at = text.find(":" + port)) != std::string::npos;)
        text.replace(at + 1, port.size(), std::string(port.size(), '9'));
    EXPECT_EQ(golden("screens/proxy_login.txt", text), text);

    screen.key(KEY_TAB);
    screen.type("wrong");
    ASSERT_TRUE(run_loop_until(
        [&] { screen.key(KEY_ENTER); },
        [&] { return proxy.requests().size() == 2 && asking(); }));
    EXPECT_TRUE(on_screen("Enter username for Office"));
    screen.key(KEY_TAB);
    screen.type("pw");
    EXPECT_FALSE(on_screen("pw"));
    ASSERT_TRUE(run_loop_until(
        [&] { screen.key(KEY_ENTER); },
        [&] { return settled() && loc() && windows_above() == 0; }));
    EXPECT_TRUE(on_screen("via proxy: http://site.test/in"))
        << screen.screen_text();
    ASSERT_TRUE(
        act([&] { open_url(ses(), as_bytes("http://site.test/next")); }));
    EXPECT_TRUE(on_screen("via proxy: http://site.test/next"));
    EXPECT_EQ(windows_above(), 0);

    // Forgotten, the login is asked for again on a reload of the page
    // shown, which OK then reloads.
    auth_release();
    wipe_proxy_logins();
    ASSERT_TRUE(run_loop_until([&] { reload(ses(), 3); }, asking));
    EXPECT_TRUE(on_screen("via proxy: http://site.test/next"));
    screen.type("staff");
    screen.key(KEY_TAB);
    screen.type("pw");
    ASSERT_TRUE(run_loop_until(
        [&] { screen.key(KEY_ENTER); },
        [&] { return settled() && proxy.requests().size() == 6; }));
    EXPECT_EQ(windows_above(), 0);
    EXPECT_TRUE(on_screen("via proxy: http://site.test/next"));

    auto got = proxy.requests();
    ASSERT_EQ(got.size(), 6u);
    const char *line = "\r\nProxy-Authorization: Basic ";
    EXPECT_EQ(got[0].find(line), std::string::npos);
    EXPECT_NE(got[1].find(line), std::string::npos);
    EXPECT_EQ(got[4].find(line), std::string::npos);
    for (int i : {2, 3, 5})
        EXPECT_NE(got[i].find(std::string(line) + "c3RhZmY6cHc=\r\n"),
                  std::string::npos)
            << got[i];
}

TEST_F(session_test, form_data_is_sent_again_only_after_asking)
{
    test_server server({{{http_page("<title>S</title>start")}},
                        {{http_page("<title>R</title>result one")}},
                        {{http_page("<title>B</title>page b")}},
                        {{http_page("<title>R</title>result two")}},
                        {{http_page("<title>R</title>result three")}}});
    ASSERT_TRUE(open(server.base() + "/start"));
    std::string post = server.base() + "/post\001q=1";
    std::string b = server.base() + "/b";

    // A typed URL with form data asks too; Yes posts.
    open_url(ses(), as_bytes(post.c_str()));
    EXPECT_TRUE(on_screen("Do you want to post form data to url"));
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_TRUE(on_screen("result one"));
    ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(b.c_str())); }));

    // Back to a result the cache holds whole: shown without asking.
    ASSERT_TRUE(act([&] { screen.key(KEY_LEFT); }));
    EXPECT_EQ(windows_above(), 0);
    EXPECT_TRUE(on_screen("result one"));
    std::size_t requests = server.requests().size();

    // Reload asks before it posts again; No keeps the page as it is.
    screen.key('R', KEY_MOD_CTRL);
    EXPECT_TRUE(on_screen("Do you want to repost form data to url"));
    screen.key(KEY_ESC);
    EXPECT_EQ(server.requests().size(), requests);
    ASSERT_TRUE(act([&] { screen.key('R', KEY_MOD_CTRL); }));
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_TRUE(on_screen("result two"));
    EXPECT_EQ(server.requests().back().bytes.rfind("POST /post ", 0), 0u);

    // Forward to B, then Back to a result the cache no longer holds: asks.
    ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(b.c_str())); }));
    format_cache_trim(true);
    cache_entry_rec *e;
    ASSERT_EQ(cache_lookup(as_bytes(post.c_str()), &e), 0);
    cache_delete(e);
    screen.key(KEY_LEFT);
    EXPECT_TRUE(on_screen("Do you want to repost form data to url"));
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_TRUE(on_screen("result three"));
    EXPECT_EQ(server.requests().back().bytes.rfind("POST /post ", 0), 0u);
}

TEST_F(session_test, back_to_a_page_that_now_redirects_replaces_it)
{
    test_server server({{{http_page("<title>A</title>page a")}},
                        {{http_page("<title>B</title>page b")}},
                        {{redirect_to("/c")}},
                        {{http_page("<title>C</title>page c")}}});
    std::string a = server.base() + "/a", b = server.base() + "/b";
    ASSERT_TRUE(open(a));
    ASSERT_TRUE(act([&] { open_url(ses(), as_bytes(b.c_str())); }));
    format_cache_trim(true);
    cache_entry_rec *e;
    ASSERT_EQ(cache_lookup(as_bytes(a.c_str()), &e), 0);
    cache_delete(e);
    ASSERT_TRUE(act([&] { screen.key(KEY_LEFT); }));
    EXPECT_EQ(current_url(), server.base() + "/c");
    // C took A's place: nothing is before it, B is after it.
    EXPECT_EQ(ses()->history.next->next, &ses()->history);
    ASSERT_EQ(unhistory_length(), 1);
    EXPECT_STREQ(
        as_chars(list_entry<location>(ses()->unhistory.next)->vstate.url),
        b.c_str());
}

TEST_F(session_test, bookmark_keys_add_the_page_and_go_to_a_bookmark)
{
    test_server server({{{http_page("<title>A page</title>page a")}},
                        {{http_page("<title>B</title>page b")}}});
    bookmarks_set_session_ops(&session_bookmark_ops);
    ASSERT_TRUE(open(server.base() + "/a?x=1"));
    screen.key('a');
    auto *top = list_entry<window>(screen.term()->windows.next);
    ASSERT_EQ(top->handler, dialog_handler);
    auto *dd = static_cast<dialog_data *>(top->data);
    EXPECT_EQ(dd->dlg->title.number, T_ADD_BOOKMARK);
    EXPECT_STREQ(as_chars(dd->items[0].cdata), "A page");
    EXPECT_EQ(as_chars(dd->items[1].cdata), server.base() + "/a?x=1");
    screen.key(KEY_ESC);
    EXPECT_EQ(windows_above(), 0);

    std::string b = server.base() + "/b";
    ASSERT_GE(bookmark_add(as_bytes("B"), as_bytes(b.c_str())), 0);
    screen.key('s');
    EXPECT_TRUE(on_screen("Bookmark manager"));
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_EQ(windows_above(), 0);
    EXPECT_EQ(current_url(), b);
    EXPECT_TRUE(on_screen("page b"));

    // Restricted mode has no bookmarks.
    anonymous = 1;
    screen.key('a');
    screen.key('s');
    anonymous = 0;
    EXPECT_EQ(windows_above(), 0);
    bookmarks_save();
    bookmarks_set_session_ops(nullptr);
}

TEST_F(session_test, quit_asks_and_really_quit_does_not)
{
    test_server server({{{http_page("<title>A</title>page a")}}});
    ASSERT_TRUE(open(server.base() + "/a"));
    screen.key('q');
    screen.expect_screen("session_exit_question");
    screen.key(KEY_ESC); // No.
    EXPECT_TRUE(screen.alive());
    EXPECT_EQ(windows_above(), 0);
    screen.key('q');
    screen.key(KEY_ENTER); // Yes.
    EXPECT_FALSE(screen.alive());

    ASSERT_TRUE(open(server.base() + "/a"));
    screen.key('Q');
    EXPECT_FALSE(screen.alive());
}

TEST_F(session_test, fragment_toggle_plain_wheel_and_typed_url)
{
    std::string body = "<title>Anchors</title>";
    for (int i = 1; i <= 60; i++)
        body += i == 40 ? "<a name=Here>line 40</a><br>"
                        : "line " + std::to_string(i) + "<br>";
    test_server server({{{http_page(body)}}});
    // The URL is taken as typed: "+ab" is no code of the program's.
    ASSERT_TRUE(open(server.base() + "/p?q=c+abc#here"));
    EXPECT_EQ(server.requests()[0].bytes.rfind("GET /p?q=c+abc HTTP", 0), 0u);
    // The named position is found without regard to case.
    EXPECT_EQ(top_line(), 39);
    EXPECT_EQ(screen.row(1).find("line 40"), 3u);

    // The wheel scrolls by two lines, down no further than the last page.
    screen.mouse(10, 5, MOUSE_WHEEL_UP);
    screen.mouse(10, 5, MOUSE_WHEEL_UP);
    EXPECT_EQ(top_line(), 35);
    screen.mouse(10, 5, MOUSE_WHEEL_DOWN);
    screen.mouse(10, 5, MOUSE_WHEEL_DOWN);
    EXPECT_EQ(top_line(), 60 - 23);

    // The source as text, and back.
    screen.key('\\');
    EXPECT_EQ(loc()->vstate.plain, 1);
    screen.key(KEY_HOME);
    EXPECT_NE(screen.row(1).find("<title>Anchors</title>"), std::string::npos);
    screen.key('\\');
    EXPECT_EQ(loc()->vstate.plain, 0);
    EXPECT_EQ(screen.row(1).find("<title>"), std::string::npos);

    // The document options of the session change, and the page with them.
    int images = ses()->doc_prefs.images;
    screen.key('*');
    EXPECT_EQ(ses()->doc_prefs.images, !images);
    EXPECT_EQ(ses()->main_view->document->options.images, !images);

    // The interrupt quits without asking.
    screen.key(KEY_CTRL_C);
    EXPECT_FALSE(screen.alive());
}

// Memory runs out joining the source of a shown page as it is formatted
// again: the part that is held shows under an error box that says the rest
// is missing, once; the next formatting, with memory, shows all of it.
TEST_F(session_test, a_page_cut_short_for_memory_says_so)
{
    const char *url = "http://cached.example/cut";
    const std::string first = "<p>BEGIN</p><!--" + std::string(20000, 'x');
    const std::string rest = std::string(20000, 'y') + "--><p>END</p>";
    const int split = static_cast<int>(first.size());
    const int size = split + static_cast<int>(rest.size());
    cache_entry_rec *e = nullptr;
    ASSERT_EQ(cache_get_or_create(as_bytes(url), &e), 0);
    e->head = str_dup("\r\nContent-Type: text/html\r\n");
    cache_add_data(e, 0, as_bytes(first.data()), split);
    cache_add_data(e, split, as_bytes(rest.data()),
                   static_cast<int>(rest.size()));
    cache_finish(e, size);
    ASSERT_TRUE(open(url, 100, 25));
    EXPECT_TRUE(on_screen("END")) << screen.screen_text();
    // Its source in two fragments again, as a newer version of it.
    auto split_source = [&] {
        cache_truncate(e, split, true);
        cache_add_data(e, split, as_bytes(rest.data()),
                       static_cast<int>(rest.size()));
        e->incomplete = 0;
    };
    bool cut = false;
    // Some allocation before formatting is the join's.
    for (int n = 1; n <= 100 && !cut; n++) {
        SCOPED_TRACE(n);
        split_source();
        mem_fail_after(n);
        format_screen(ses());
        mem_fail_after(0);
        draw_session(ses());
        tell_cut_sources(ses());
        frame_view *v = ses()->main_view;
        cut = v && v->document && v->document->source_cut;
        if (!cut) {
            EXPECT_EQ(windows_above(), 0);
            continue;
        }
        EXPECT_TRUE(on_screen("Out of memory: only the beginning of the "
                              "document is shown"))
            << screen.screen_text();
        EXPECT_TRUE(on_screen("BEGIN")) << screen.screen_text();
        EXPECT_FALSE(on_screen("END")) << screen.screen_text();
    }
    ASSERT_TRUE(cut);
    screen.key(KEY_ESC);
    EXPECT_EQ(windows_above(), 0);
    // Told once for the document.
    tell_cut_sources(ses());
    EXPECT_EQ(windows_above(), 0);
    screen.resize(100, 24);
    EXPECT_TRUE(on_screen("END")) << screen.screen_text();
    EXPECT_EQ(windows_above(), 0);
}

TEST_F(session_test, every_allocation_of_browsing_may_fail)
{
    // The pages come from the cache, so the whole run happens at once.
    auto store = [](const char *url, const std::string &page) {
        cache_entry_rec *e = nullptr;
        ASSERT_EQ(cache_get_or_create(as_bytes(url), &e), 0);
        cache_add_data(e, 0, as_bytes(page.data()),
                       static_cast<int>(page.size()));
        cache_finish(e, static_cast<int>(page.size()));
        e->head = str_dup("\r\nContent-Type: text/html\r\n");
    };
    store("http://cached.example/a", numbered_page("A", 60));
    store("http://cached.example/b", numbered_page("B", 5));
    store("http://cached.example/f",
          "<frameset cols=\"*,*\"><frame name=x src=a><frame name=y src=b>"
          "</frameset>");
    int len = 0;
    unsigned char *block =
        make_session_start_info(0, as_bytes("http://cached.example/a"), &len);
    std::string data(reinterpret_cast<char *>(block),
                     static_cast<std::size_t>(len));
    mem_free(block);
    for_each_allocation_failure(
        [&] {
            if (screen.open(80, 25, session_window_handler, "xterm", data) &&
                ses()) {
                screen.key(KEY_PAGE_DOWN);
                screen.resize(40, 10);
                // The terminal itself may have gone for want of memory.
                if (ses())
                    open_url(ses(), as_bytes("http://cached.example/f"));
                screen.key(KEY_TAB);
                screen.key(KEY_DEL);
                screen.key(KEY_LEFT);
                screen.key('u');
                screen.key('q');
                screen.key(KEY_ENTER);
            }
            screen.close();
            conn_abort_all();
            run_deferred_calls();
            free_retired_referrers(true);
            format_cache_trim(true);
        },
        [] {});
}

TEST_F(session_test, start_info_refuses_lengths_it_does_not_hold)
{
    struct {
        const char *name;
        std::int32_t declared;
        std::string url;
        bool accepted;
    } const cases[] = {
        {"whole URL", 4, "x:/a", true},
        {"negative length", -1, "x:/a", false},
        {"longer than the data", 9, "x:/a", false},
        {"empty URL", 0, "", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string data(8, '\0');
        std::int32_t base = 0;
        std::memcpy(data.data(), &base, 4);
        std::memcpy(data.data() + 4, &tc.declared, 4);
        data += tc.url;
        ASSERT_TRUE(
            screen.open(40, 10, session_window_handler, "xterm", data) ||
            !tc.accepted);
        run_deferred_calls();
        EXPECT_EQ(screen.alive(), tc.accepted);
        screen.close();
    }
    // Fewer than 8 bytes: refused.
    screen.open(40, 10, session_window_handler, "xterm", "1234567");
    run_deferred_calls();
    EXPECT_FALSE(screen.alive());
}

TEST_F(session_test, status_text_shows_progress_or_the_state)
{
    struct {
        const char *name;
        int state;
        long long size, loaded, recent_bytes;
        int elapsed;
        const char *text;
    } const cases[] = {
        {"transfer just begun", ST_TRANSFERRING, -1, 10, 0, 50, "Transferring"},
        {"size unknown", ST_TRANSFERRING, -1, 1536, 0, 1000,
         "Received 1.5 kB, 1.5 kB/s"},
        {"size known", ST_TRANSFERRING, 10000, 1536, 0, 1000,
         "Received 1.5 kB of 10 kB, 1.5 kB/s"},
        {"after ten seconds", ST_TRANSFERRING, -1, 200000, 50000, 20000,
         "Received 200 kB, avg 10 kB/s, cur 10 kB/s"},
        {"past what 32 bits count", ST_TRANSFERRING, 4700000000, 2200000000,
         500000000, 20000,
         "Received 2200 MB of 4700 MB, avg 110 MB/s, cur 100 MB/s"},
        {"a state", ST_HOST_NOT_FOUND, -1, 0, 0, 0, "Host not found"},
        {"a system error", -ECONNREFUSED, -1, 0, 0, 0, "Connection refused"},
        {"an unknown state", -1234, -1, 0, 0, 0, "Unknown error"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        progress p = {};
        p.size = tc.size;
        p.loaded = p.pos = tc.loaded;
        p.recent_bytes = tc.recent_bytes;
        p.elapsed = tc.elapsed;
        load_status st = {};
        st.state = tc.state;
        st.progress = &p;
        unsigned char *text = status_text(&st, nullptr);
        ASSERT_TRUE(text);
        EXPECT_STREQ(as_chars(text), tc.text);
        mem_free(text);
    }
}

TEST_F(session_test, size_and_time_texts)
{
    struct {
        long long n;
        const char *size, *time;
    } const cases[] = {
        {0, "0 B", "0:00"},
        {999, "999 B", "0:00"},
        {1000, "1.0 kB", "0:01"},
        {1536, "1.5 kB", "0:01"},
        {9999, "9.9 kB", "0:09"},
        {12345, "12 kB", "0:12"},
        {59999, "59 kB", "0:59"},
        {65000, "65 kB", "1:05"},
        {999999, "999 kB", "16:39"},
        {1234567, "1.2 MB", "20:34"},
        {3600000, "3.6 MB", "1:00:00"},
        {3661000, "3.6 MB", "1:01:01"},
        {10000000, "10 MB", "2:46:40"},
        {90061000, "90 MB", "1d 1:01:01"},
        {2147487744, "2147 MB", "24d 20:31:27"},
        {4700000000, "4700 MB", "54d 9:33:20"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.n);
        int len;
        unsigned char *s = str_new(&len);
        size_text(&s, &len, tc.n);
        EXPECT_STREQ(as_chars(s), tc.size);
        mem_free(s);
        s = str_new(&len);
        time_text(&s, &len, tc.n);
        EXPECT_STREQ(as_chars(s), tc.time);
        mem_free(s);
    }
}

} // namespace
