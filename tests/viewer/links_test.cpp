// Link navigation, search and the information boxes of a session on a
// terminal in the test process, with pages from scripted servers on
// 127.0.0.1: walking links across pages, links over two lines and beyond
// the right edge, the mouse, numbered links, the link menu and image maps;
// search in both directions with its wrap, a match across a line break and
// beyond the right edge; the document and header information boxes.
#include "viewer/links.h"

#include "config/default.h"
#include "core/select.h"
#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "net/tls.h"
#include "support/net_harness.h"
#include "support/screen_harness.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "support/vt_screen.h"
#include "terminal/os_dep.h"
#include "ui/bfu.h"
#include "viewer/search.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An HTML answer with header lines of its own before its length.
std::string
page_with_head(const std::string &body, const std::string &extra_head = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + extra_head +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// n numbered lines, each a paragraph of its own line.
std::string
filler(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += "line " + std::to_string(i) + "<br>";
    return s;
}

class links_test : public session_fixture {
  protected:
    void TearDown() override
    {
        close_screen();
        history_free(&search_history);
        http_proxy[0] = 0;
        net_test::TearDown();
    }

    int selected() const { return loc()->vstate.selected_link; }
    int top_line() const { return loc()->vstate.top_line; }
    int left_col() const { return loc()->vstate.left_col; }
    std::string current_url() const { return as_chars(loc()->vstate.url); }
    formatted_doc *doc() const { return ses()->main_view->document; }
    std::string selected_url() const
    {
        return as_chars(doc()->links[selected()].url);
    }
    std::string status_row() const
    {
        return screen.row(screen.term()->height - 1);
    }
};

// Links a1..a4 on the first page, b1 far down on the third page.
std::string
walking_page()
{
    return "<title>Walk</title>" + filler(1, 2) +
           "<a href=a1>a1</a> <a href=a2>a2</a><br>" + filler(3, 5) +
           "<a href=a3>a3</a><br><a href=a4>a4</a><br>" + filler(6, 50) +
           "<a href=b1>b1</a><br>" + filler(51, 55);
}

} // namespace

TEST_F(links_test, down_and_up_walk_links_across_pages)
{
    test_server server({{{page_with_head(walking_page())}}});
    ASSERT_TRUE(open(base(server) + "/w.html", 80, 12));
    // The first link of the page is selected when the page is shown.
    EXPECT_EQ(selected(), 0);
    EXPECT_NE(status_row().find("/a1"), std::string::npos) << status_row();
    screen.key(KEY_DOWN);
    EXPECT_EQ(selected_url(), base(server) + "/a2");
    screen.key(KEY_DOWN);
    screen.key(KEY_DOWN);
    EXPECT_EQ(selected_url(), base(server) + "/a4");
    EXPECT_EQ(top_line(), 0);
    // No link below on this page: a page further, where there is none, and
    // the next, which has b1.
    screen.key(KEY_DOWN);
    EXPECT_EQ(top_line(), 10);
    EXPECT_EQ(selected(), -1);
    screen.key(KEY_DOWN);
    EXPECT_EQ(top_line(), 20);
    screen.key(KEY_DOWN);
    screen.key(KEY_DOWN);
    screen.key(KEY_DOWN);
    EXPECT_EQ(selected_url(), base(server) + "/b1");
    int b1_page = top_line();
    // At the end Down stays on the last link.
    screen.key(KEY_DOWN);
    screen.key(KEY_DOWN);
    EXPECT_EQ(selected_url(), base(server) + "/b1");
    screen.expect_screen("links_last_link");
    // Up goes back page by page to a4; a prefix repeats it.
    for (int i = 0; i < 10 && top_line() > 0; i++)
        screen.key(KEY_UP);
    EXPECT_LT(top_line(), b1_page);
    EXPECT_EQ(selected_url(), base(server) + "/a4");
    screen.type("2");
    screen.key(KEY_UP);
    EXPECT_EQ(selected_url(), base(server) + "/a2");
}

TEST_F(links_test, a_terminal_without_room_for_a_line_does_not_hang)
{
    test_server server({{{page_with_head(walking_page())}}});
    ASSERT_TRUE(open(base(server) + "/w.html", 30, 2));
    for (int key : {KEY_DOWN, KEY_DOWN, KEY_UP, KEY_END, KEY_UP})
        screen.key(key);
    screen.type("/b1");
    screen.key(KEY_ENTER);
    screen.type("nN");
    screen.resize(30, 3);
    screen.type("n");
    EXPECT_TRUE(screen.alive());
}

TEST_F(links_test, link_over_two_lines_and_beyond_the_right_edge)
{
    std::string long_text(30, 'x');
    test_server server({{{page_with_head(
        "<title>Wrap</title>" + std::string(24, 'w') +
        " <a href=two>two lines of link text here</a> after<br>"
        "<pre>" +
        std::string(50, ' ') + "<a href=far>" + long_text + "</a></pre>")}}});
    ASSERT_TRUE(open(base(server) + "/wrap.html", 40, 10));
    ASSERT_EQ(selected_url(), base(server) + "/two");
    const doc_link &two = doc()->links[selected()];
    ASSERT_GE(two.run_count, 2);
    EXPECT_NE(two.few[0].y, two.few[1].y);
    // Both lines are drawn selected.
    attr_byte sel = two.selected_attr;
    EXPECT_EQ(screen.attr_at(3 + two.few[0].x, 1 + two.few[0].y), sel);
    EXPECT_EQ(screen.attr_at(3 + two.few[1].x, 1 + two.few[1].y), sel);
    screen.expect_screen("links_two_lines");
    // The link beyond the right edge is brought into view sideways.
    screen.key(KEY_DOWN);
    EXPECT_EQ(selected_url(), base(server) + "/far");
    EXPECT_GT(left_col(), 0);
    const doc_link &far = doc()->links[selected()];
    EXPECT_LE(far.few[0].x + far.few[0].len, left_col() + 40);
    // Scrolling back moves the selection off it: the link to the left is
    // no longer visible, so the first visible one is selected, or none.
    screen.key(KEY_HOME);
    EXPECT_EQ(left_col(), 0);
    EXPECT_EQ(selected_url(), base(server) + "/two");
}

TEST_F(links_test, mouse_follows_on_left_click_and_opens_the_menu_on_right)
{
    test_server server(
        {{{page_with_head("<title>Click</title><a href=one>one</a> "
                          "<a href=two.html>two</a>")}},
         {{page_with_head("<title>Two</title>second page")}}});
    ASSERT_TRUE(open(base(server) + "/c.html", 60, 12));
    const doc_link &two = doc()->links[1];
    int x = two.few[0].x, y = 1 + two.few[0].y;
    // A right click selects the link and opens its menu.
    screen.click(x, y, MOUSE_RIGHT);
    EXPECT_EQ(selected(), 1);
    screen.expect_screen("links_menu");
    screen.key(KEY_ESC);
    // A left click follows it.
    ASSERT_TRUE(act([&] { screen.click(x, y); }));
    EXPECT_EQ(current_url(), base(server) + "/two.html");
    EXPECT_NE(screen.row(0).find("Two"), std::string::npos);
}

TEST_F(links_test, numbered_links_are_chosen_by_number)
{
    std::string body = "<title>Numbers</title>";
    for (int i = 1; i <= 5; i++)
        body += "<a href=n" + std::to_string(i) + ">link</a><br>";
    test_server server({{{page_with_head(body)}},
                        {{page_with_head("<title>Three</title>third")}}});
    html_numbered_links = 1;
    bool opened = open(base(server) + "/n.html", 60, 14);
    html_numbered_links = 0;
    ASSERT_TRUE(opened);
    ASSERT_TRUE(doc()->options.numbered_links);
    // 7 of 5 links: the box says so and nothing changes.
    screen.type("7");
    screen.expect_screen("links_go_to_link");
    screen.key(KEY_ENTER);
    EXPECT_NE(screen.screen_text().find("Number"), std::string::npos);
    screen.key(KEY_ENTER);
    screen.key(KEY_ESC);
    EXPECT_EQ(current_url(), base(server) + "/n.html");
    // A digit with Alt is a prefix instead.
    screen.key('2', KEY_MOD_ALT);
    EXPECT_TRUE(ses()->prefix_set);
    screen.key(KEY_DOWN);
    EXPECT_EQ(selected(), 2);
    // 3 follows the third link.
    ASSERT_TRUE(act([&] {
        screen.type("3");
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(current_url(), base(server) + "/n3");
}

TEST_F(links_test, image_map_offers_its_areas_and_follows_the_chosen_one)
{
    std::string page =
        "<title>Map</title><img src=i.png usemap=#Places alt=Places>"
        "<map name=other><area href=wrong alt=Wrong></map>"
        "<map name=places><area href=a.html alt=Alpha>"
        "<area href=a.html><area href=b.html>"
        "<a href=c.html><b>Charlie</b></a></map>";
    test_server server(
        {{{page_with_head(page)}}, {{page_with_head("<title>B</title>bee")}}});
    ASSERT_TRUE(open(base(server) + "/map.html", 60, 12));
    EXPECT_NE(status_row().find("Usemap " + base(server) + "/map.html#Places"),
              std::string::npos)
        << status_row();
    screen.key(KEY_ENTER);
    ASSERT_TRUE(run_loop_until([] {}, [&] { return settled(); }));
    screen.expect_screen("links_image_map");
    ASSERT_TRUE(act([&] {
        screen.key(KEY_DOWN);
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(current_url(), base(server) + "/b.html");
}

TEST_F(links_test, status_row_describes_links_and_form_controls)
{
    test_server server({{{page_with_head(
        "<title>Form</title><img src=pic.png alt=Pic>"
        "<form action=/get><input name=q value=x>"
        "<input type=checkbox name=c value=v><input type=radio name=r>"
        "<select name=s><option>one</select><input type=submit value=Go>"
        "<input type=reset></form>"
        "<form method=post action=/post><input type=password name=p>"
        "<input type=submit></form>")}}});
    std::string site = base(server);
    html_images = 1;
    bool opened = open(site + "/form.html", 80, 12);
    html_images = 0;
    ASSERT_TRUE(opened);
    const std::string rows[] = {
        "Image " + site + "/pic.png",
        "Text field, name q",
        "Checkbox, name c, value v",
        "Radio button, name r",
        "Select field, name s",
        "Submit form to " + site + "/get",
        "Reset form",
        "Password field, name p",
        "Post form to " + site + "/post",
    };
    for (const std::string &want : rows) {
        SCOPED_TRACE(want);
        EXPECT_EQ(status_row().substr(0, want.size()), want);
        EXPECT_EQ(status_row().find_first_not_of(' ', want.size()),
                  std::string::npos);
        screen.key(KEY_DOWN);
    }
}

TEST_F(links_test, link_menu_offers_the_ways_to_a_new_window)
{
    test_server server(
        {{{page_with_head("<title>Ways</title>"
                          "<a href=one><img src=i.png alt=I></a>")}}});
    ASSERT_TRUE(open(base(server) + "/w.html", 60, 12));
    EXPECT_EQ(new_console_ways(screen.term()), 0);
    // Several ways: the entry opens a menu of them.
    screen.term()->environment = ENV_XWIN | ENV_TMUX;
    EXPECT_EQ(new_console_ways(screen.term()), 2);
    show_link_menu(screen.term(), nullptr, ses());
    run_deferred_calls();
    screen.key('w');
    screen.expect_screen("links_menu_ways");
    screen.key(KEY_ESC);
    screen.key(KEY_ESC);
}

// ---------------------------------------------------------------------------
// Search.

namespace {

// Three pages of 10 lines; "needle" on lines 5 and 25, "split" and "here"
// on either side of a line break on line 15.
std::string
search_page()
{
    std::string s = "<title>Find</title>";
    for (int i = 0; i < 30; i++) {
        if (i == 5)
            s += "a Needle in a line<br>";
        else if (i == 15)
            s += "words then split<br>here after<br>";
        else if (i == 25)
            s += "second NEEDLE <a href=in>needle link</a><br>";
        else
            s += "plain " + std::to_string(i) + "<br>";
    }
    return s;
}

} // namespace

TEST_F(links_test, search_walks_pages_in_both_directions_and_wraps)
{
    test_server server({{{page_with_head(search_page())}}});
    ASSERT_TRUE(open(base(server) + "/f.html", 60, 12));
    auto search = [&](const char *key, const char *text) {
        screen.type(key);
        screen.type(text);
        screen.key(KEY_ENTER);
    };
    // Forward, any case: the first page already holds it.
    search("/", "needle");
    EXPECT_EQ(top_line(), 0);
    int x = static_cast<int>(screen.row(6).find("Needle"));
    ASSERT_GT(x, 0);
    // The match is drawn with its colours exchanged.
    EXPECT_EQ(screen.attr_at(x, 6), make_attr(COLOR_BLACK, COLOR_WHITE));
    // n: the next page with a match, whose matched link is selected.
    screen.type("n");
    EXPECT_EQ(top_line(), 20);
    EXPECT_EQ(selected_url(), base(server) + "/in");
    screen.expect_screen("links_search_match");
    // n again wraps to the top; N goes back and wraps to the last page.
    screen.type("n");
    EXPECT_EQ(top_line(), 0);
    screen.type("N");
    EXPECT_EQ(top_line(), 20);
    // Backward search from the first page wraps to the last page.
    home(ses(), ses()->main_view);
    search("?", "plain 3");
    EXPECT_EQ(top_line(), 0);
    search("?", "plain 28");
    EXPECT_EQ(top_line(), 20);
    // Two words across a line break match as one space.
    search("/", "SPLIT HERE");
    EXPECT_EQ(top_line(), 10);
    // A text that is nowhere: the box, and the view does not move.
    search("/", "absent");
    EXPECT_NE(screen.screen_text().find("Search string not found"),
              std::string::npos);
    EXPECT_EQ(top_line(), 10);
}

TEST_F(links_test, find_next_without_search_and_a_match_beyond_the_edge)
{
    test_server server(
        {{{page_with_head("<title>Wide</title><pre>" + std::string(70, '.') +
                          " target</pre>")}},
         {{page_with_head("<title>Other</title><pre>other target</pre>")}}});
    ASSERT_TRUE(open(base(server) + "/wide.html", 40, 10));
    screen.type("n");
    EXPECT_NE(screen.screen_text().find("No previous search"),
              std::string::npos);
    screen.key(KEY_ESC);
    screen.type("/target");
    screen.key(KEY_ENTER);
    // The match's end is brought into view.
    EXPECT_GE(left_col(), 71 + 6 - 40);
    EXPECT_NE(screen.row(2).find("target"), std::string::npos)
        << screen.screen_text() << left_col();
    // A new page has no highlight, but n still searches the old text.
    ASSERT_TRUE(act([&] {
        open_url(ses(), as_bytes((base(server) + "/other.html").c_str()));
    }));
    EXPECT_EQ(ses()->search_text, nullptr);
    screen.type("n");
    EXPECT_NE(ses()->search_text, nullptr);
}

// ---------------------------------------------------------------------------
// Information boxes.

TEST_F(links_test, info_and_header_boxes_show_only_what_the_server_sent)
{
    test_server server({{{page_with_head(
        "<title>Plain</title>text",
        "Date: Tue, 01 Dec 2026 10:00:00 GMT\r\nX-Thing: 1\r\n")}}});
    ASSERT_TRUE(open(base(server) + "/p.html", 70, 20));
    screen.type("=");
    std::string info = screen.screen_text();
    EXPECT_NE(info.find("URL: " + base(server) + "/p.html"), std::string::npos);
    EXPECT_NE(info.find(" (assumed)"), std::string::npos) << info;
    EXPECT_NE(info.find("Date: Tue, 01 Dec 2026"), std::string::npos);
    // The Date stands in for Last-Modified inside the cache only.
    EXPECT_EQ(info.find("Last modified"), std::string::npos);
    EXPECT_EQ(info.find("Server"), std::string::npos);
    screen.key(KEY_ENTER);
    screen.type("|");
    screen.expect_screen("links_header_info");
}

TEST_F(links_test, nowhere_without_a_page)
{
    scoped_env env;
    env.set("WWW_HOME", std::nullopt);
    ASSERT_TRUE(screen.open(40, 10, session_window_handler, "xterm",
                            std::string(8, '\0')));
    run_deferred_calls();
    ASSERT_EQ(loc(), nullptr);
    screen.type("=");
    EXPECT_NE(screen.screen_text().find("You are nowhere!"), std::string::npos);
    screen.key(KEY_ENTER);
    screen.type("|");
    EXPECT_NE(screen.screen_text().find("You are nowhere!"), std::string::npos);
}

TEST_F(links_test, info_of_a_page_over_tls_names_the_cipher)
{
    test_pki pki;
    ASSERT_TRUE(pki.ok);
    scoped_env env;
    env.set("SSL_CERT_FILE", pki.ca);
    env.set("SSL_CERT_DIR", pki.dir);
    tls_context_free();
    test_server server(
        {{{page_with_head("<title>Safe</title>secret", "Server: test\r\n")}}},
        &pki.good);
    ASSERT_TRUE(open(server.base() + "/s.html", 78, 20));
    screen.type("=");
    std::string info = screen.screen_text();
    EXPECT_NE(info.find("SSL cipher: "), std::string::npos) << info;
    EXPECT_NE(info.find("Server: test"), std::string::npos);
    screen.key(KEY_ENTER);
    screen.close();
    tls_context_free();
}

// A UTF-8 terminal shows characters with marks that Unicode has no one
// character for (Thai, Indic scripts, decomposed Latin) whole, each in the
// cell of its base; the terminal gets them from the redraw as they are on
// the screen, and a search typed with its marks finds them.
TEST_F(links_test, a_utf8_terminal_shows_and_finds_characters_with_marks)
{
    test_server server({{{page_with_head(file_bytes(
        std::string(ZEMTA_GOLDEN_DIR) + "/render/utf8_clusters.html"))}}});
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    o->charset = CP_UTF8;
    ASSERT_TRUE(open(base(server) + "/m.html", 60, 20));
    screen.expect_screen("utf8_clusters");
    // What a full redraw sends, on a terminal that puts each mark in the
    // cell before it, is the screen.
    screen.take_output();
    screen.redraw();
    term_redraw_screen(screen.term());
    screen_model model;
    model.utf8 = true;
    model.resize(60, 20);
    model.feed(screen.take_output());
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < (y == 19 ? 59 : 60); x++)
            ASSERT_EQ(model.cell(x, y), screen.cells(x, y, 1))
                << "cell " << x << "," << y;
    // The Thai word with its vowel sign: three cells, the second the
    // consonant with the sign, after "   Thai: ".
    screen.type("/");
    screen.type("\u0E40\u0E01\u0E47\u0E1A");
    screen.key(KEY_ENTER);
    EXPECT_EQ(screen.cells(9, 2, 3), "\u0E40\u0E01\u0E47\u0E1A");
    for (int x = 9; x < 13; x++)
        EXPECT_EQ(screen.attr_at(x, 2) == make_attr(COLOR_BLACK, COLOR_WHITE),
                  x < 12)
            << x;
    // The consonant alone is another character: every one on the page has
    // a mark.
    screen.type("/");
    screen.type("\u0E01");
    screen.key(KEY_ENTER);
    EXPECT_NE(screen.screen_text().find("Search string not found"),
              std::string::npos);
}

TEST_F(links_test, every_allocation_of_links_search_and_boxes_may_fail)
{
    // The page comes from the cache, and every link leads back into it,
    // so the whole run happens at once.
    const char *url = "http://cached.example/a";
    std::string page =
        "<title>A</title><a href=a#1>bee</a> <a href=a#2>sea</a>" +
        filler(1, 40) +
        "a needle <a href=a#3>in a link</a><br>"
        "<img src=a usemap=#m alt=M>"
        "<map name=m><area href=a#4 alt=X><area href=a#5></map>";
    cache_entry_rec *e = nullptr;
    ASSERT_EQ(cache_get_or_create(as_bytes(url), &e), 0);
    cache_add_data(e, 0, as_bytes(page.data()), static_cast<int>(page.size()));
    cache_finish(e, static_cast<int>(page.size()));
    e->head = str_dup("\r\nContent-Type: text/html\r\nServer: s\r\n");
    int len = 0;
    unsigned char *block = make_session_start_info(0, as_bytes(url), &len);
    std::string data(reinterpret_cast<char *>(block),
                     static_cast<std::size_t>(len));
    mem_free(block);
    for_each_allocation_failure(
        [&] {
            if (screen.open(60, 12, session_window_handler, "xterm", data) &&
                ses()) {
                screen.key(KEY_DOWN);
                screen.click(12, 1, MOUSE_RIGHT);
                screen.key(KEY_ESC);
                screen.type("/needle");
                screen.key(KEY_ENTER);
                screen.type("nN");
                screen.type("=");
                screen.key(KEY_ENTER);
                screen.type("|");
                screen.key(KEY_ENTER);
                screen.key(KEY_END);
                screen.key(KEY_DOWN);
                screen.key(KEY_DOWN);
                screen.key(KEY_ENTER); // The map's menu.
                screen.key(KEY_ESC);
                screen.key(KEY_UP);
                screen.key('q');
                screen.key(KEY_ENTER);
            }
            screen.close();
            conn_abort_all();
            run_deferred_calls();
            free_retired_referrers(true);
            format_cache_trim(true);
            history_free(&search_history);
        },
        [] {});
}
