// Forms in a session on a terminal in the test process, with pages from a
// scripted server on 127.0.0.1 that records every request: what a
// submitted form sends (compared byte for byte with golden requests), the
// editing of text fields and text areas, and the external editor.
#include "viewer/form.h"

#include "config/default.h"
#include "core/select.h"
#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/forms.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "support/net_harness.h"
#include "support/run_program.h"
#include "support/screen_harness.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "ui/bfu.h"
#include "viewer/links.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

const std::string done_page = http_page("<title>Done</title>done");

class form_test : public session_fixture {
  protected:
    frame_view *view() const { return ses()->main_view; }

    void select(int link)
    {
        loc()->vstate.selected_link = link;
        draw_session(ses());
    }

    // The text of the selected control's state.
    std::string value(int link)
    {
        doc_link *l = &view()->document->links[link];
        form_state *fs = control_state(view(), l->form);
        return fs && fs->value ? as_chars(fs->value) : "(none)";
    }

    std::string current_url() const { return as_chars(loc()->vstate.url); }

    // The last request the server read, compared with its golden file.
    void expect_request(test_server &server, const std::string &name)
    {
        auto rq = server.requests();
        ASSERT_GE(rq.size(), 2u);
        std::string actual = rq.back().bytes;
        EXPECT_EQ(golden("requests/" + name + ".txt", actual), actual);
    }
};

} // namespace

// Typed UTF-8 text, a value with a space and an ampersand, a text area's
// line ends, a checked and an unchecked box, a hidden control and a chosen
// option, posted URL-encoded.
TEST_F(form_test, urlencoded_post_sends_what_the_reader_set)
{
    test_server server(
        {{{http_page("<form method=post action=/post>"
                     "<input name=q value=\"a b&amp;c\">"
                     "<textarea name=t rows=2 cols=10>x\ny</textarea>"
                     "<input type=checkbox name=c1 value=1 checked>"
                     "<input type=checkbox name=c2 value=2>"
                     "<input type=hidden name=h value=secret>"
                     "<select name=s><option value=v1>one<option "
                     "value=v2>two</select>"
                     "<input type=submit name=go value=Send></form>",
                     "text/html; charset=utf-8")}},
         {{done_page}}});
    ASSERT_TRUE(open(base(server) + "/f.html"));
    select(0);
    screen.type("\xc3\xa9");
    EXPECT_EQ(value(0), "a b&c\xc3\xa9");
    select(4);
    screen.key(KEY_ENTER); // The option menu.
    screen.key(KEY_DOWN);
    screen.key(KEY_ENTER);
    select(5);
    // The first Enter asks whether to post, the second says yes.
    ASSERT_TRUE(act([&] {
        screen.key(KEY_ENTER);
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(current_url().substr(0, 22), "http://site.test/post\x01");
    expect_request(server, "urlencoded");
}

// The form's data takes the place of the action's query, the fragment
// stays; an ISO 8859-2 page gets its own bytes and a reference for a
// character it lacks; an image button sends its corner.
TEST_F(form_test, get_replaces_the_query_and_converts_to_the_page)
{
    test_server server(
        {{{http_page("<form action=\"/s?lang=en#top\"><input name=q>"
                     "<input type=image name=go alt=Go></form>",
                     "text/html; charset=iso-8859-2")}},
         {{done_page}}});
    ASSERT_TRUE(open(base(server) + "/g.html"));
    select(0);
    screen.type("\xc5\xbe\xe2\x82\xac a"); // z caron, the euro sign
    select(1);
    unsigned char *url =
        submission_url(ses(), view(), view()->document->links[1].form);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(as_chars(url),
                 "http://site.test/s?q=%BE%26%238364%3B+a&go.x=0&go.y=0#top");
    mem_free(url);
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    expect_request(server, "get_iso8859_2");
}

// A file goes with its name after the last slash; data that holds the
// first boundary moves the boundary on.
TEST_F(form_test, multipart_sends_a_file_and_avoids_the_data)
{
    temp_dir dir("form");
    std::string file = dir.path + "/upload.txt";
    std::ofstream(file) << "file data\n";
    test_server server(
        {{{http_page("<form method=post enctype=multipart/form-data "
                     "action=/up><input type=file name=f>"
                     "<input name=n value=00000000000000000000000000000000>"
                     "<input type=submit></form>")}},
         {{done_page}}});
    ASSERT_TRUE(open(base(server) + "/m.html"));
    select(0);
    screen.type(file);
    select(2);
    ASSERT_TRUE(act([&] {
        screen.key(KEY_ENTER);
        screen.key(KEY_ENTER);
    }));
    expect_request(server, "multipart");
}

// A file that cannot be read, and any file in anonymous mode, stops the
// submission with a box that names the file.
TEST_F(form_test, unreadable_or_forbidden_file_is_not_posted)
{
    temp_dir dir("form");
    std::string readable = dir.path + "/f.txt";
    std::ofstream(readable) << "x";
    struct {
        const char *name;
        std::string file;
        int anonymous;
        const char *why;
    } const cases[] = {
        {"missing", "/nonexistent/file", 0, "No such file"},
        {"anonymous", readable, 1, "Permission denied"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        test_server server(
            {{{http_page("<form method=post enctype=multipart/form-data "
                         "action=/up><input type=file name=f>"
                         "<input type=submit></form>")}}});
        ASSERT_TRUE(open(base(server) + "/" + tc.name + ".html", 100, 25));
        select(0);
        screen.type(tc.file);
        select(1);
        anonymous = tc.anonymous;
        ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
        anonymous = 0;
        EXPECT_EQ(server.requests().size(), 1u);
        std::string shown = screen.screen_text();
        EXPECT_NE(shown.find("Error while posting form"), std::string::npos);
        EXPECT_NE(shown.find("Could not get file " + tc.file + ":"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find(tc.why), std::string::npos);
        screen.close();
        run_deferred_calls();
        format_cache_trim(true);
    }
}

// The option menu of a selection with a group: the group opens a menu of
// its own, and the choice is shown in the placeholder.
TEST_F(form_test, selection_is_chosen_in_its_option_menu)
{
    test_server server(
        {{{http_page("<form action=/f><select name=s><optgroup label=G>"
                     "<option value=g1>one<option value=g2>two</optgroup>"
                     "<option value=x>three</select></form>")}}});
    ASSERT_TRUE(open(base(server) + "/s.html"));
    select(0);
    screen.key(KEY_ENTER);
    std::string menu = screen.screen_text();
    EXPECT_NE(menu.find("G"), std::string::npos);
    EXPECT_NE(menu.find("three"), std::string::npos);
    screen.key(KEY_ENTER); // The group.
    screen.key(KEY_DOWN);
    screen.key(KEY_ENTER); // "two"
    EXPECT_EQ(control_state(view(), view()->document->links[0].form)->state, 1);
    EXPECT_NE(screen.row(1).find("[G two]"), std::string::npos)
        << screen.row(1);
}

// maxlength, stars, a read-only field, and Enter in a form without a
// submit button, which submits it.
TEST_F(form_test, fields_keep_their_limits_and_enter_submits_a_lone_form)
{
    test_server server(
        {{{http_page("<form action=/f><input name=a size=5 maxlength=3><br>"
                     "<input type=password name=p size=4><br>"
                     "<input name=r value=fixed readonly></form>")}},
         {{done_page}}});
    ASSERT_TRUE(open(base(server) + "/e.html"));
    select(0);
    screen.type("abcd");
    EXPECT_EQ(value(0), "abc");
    EXPECT_EQ(loc()->vstate.top_line, 0); // The last key did not scroll.
    screen.key(KEY_LEFT);
    screen.key(KEY_BS);
    screen.type("X");
    EXPECT_EQ(value(0), "aXc");
    select(1);
    screen.type("xy");
    select(2);
    screen.type("z");
    screen.key(KEY_HOME);
    screen.key('K', KEY_MOD_CTRL);
    EXPECT_EQ(value(2), "fixed");
    draw_session(ses());
    EXPECT_EQ(screen.row(1).substr(3, 5), "aXc__");
    EXPECT_EQ(screen.row(2).substr(3, 4), "**__");
    EXPECT_EQ(screen.row(3).substr(3, 8), "fixed___");
    select(0);
    EXPECT_EQ(screen.row(24).substr(0, 61),
              "Text field, name a, hit ENTER to submit to http://site.test/f");
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_EQ(current_url(), "http://site.test/f?a=aXc&p=xy&r=fixed");
}

// A wide character takes two cells of a field and scrolls it as such; one
// that does not fit at the right edge waits there.
TEST_F(form_test, wide_characters_take_two_cells_of_a_field)
{
    test_server server({{{http_page("<form><input name=a size=5></form>")}}});
    ASSERT_TRUE(open(base(server) + "/w.html"));
    select(0);
    screen.type("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9ex"); // three wide, x
    EXPECT_EQ(screen.row(1).substr(3, 7), "\xe8\xaa\x9ex__ ");
    screen.key(KEY_HOME);
    EXPECT_EQ(screen.row(1).substr(3, 7), "\xe6\x97\xa5\xe6\x9c\xac_");
    EXPECT_EQ(screen.term()->cx, 3);
    screen.key(KEY_RIGHT);
    EXPECT_EQ(screen.term()->cx, 5);
}

// Enter in a field of a form with a submit button goes to the next link;
// a reset button brings the defaults back; a radio button clears its
// group.
TEST_F(form_test, enter_moves_on_reset_restores_and_radios_exclude)
{
    test_server server(
        {{{http_page("<form action=/f><input name=a value=d>"
                     "<input type=radio name=r value=1 checked>"
                     "<input type=radio name=r value=2>"
                     "<input type=submit><input type=reset></form>")}}});
    ASSERT_TRUE(open(base(server) + "/r.html"));
    select(0);
    screen.type("x");
    screen.key(KEY_ENTER);
    EXPECT_EQ(loc()->vstate.selected_link, 1);
    select(2);
    screen.key(KEY_ENTER);
    auto checked = [&](int link) {
        return control_state(view(), view()->document->links[link].form)->state;
    };
    EXPECT_EQ(checked(1), 0);
    EXPECT_EQ(checked(2), 1);
    EXPECT_NE(screen.screen_text().find("( ) (X)"), std::string::npos);
    select(4);
    screen.key(KEY_ENTER);
    EXPECT_EQ(value(0), "d");
    EXPECT_EQ(checked(1), 1);
    EXPECT_EQ(checked(2), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(text_area_lines, break_at_newlines_and_wrap_at_spaces)
{
    struct row {
        const char *text;
        int width, wrap;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {"", 5, 1, {""}},
        {"ab\ncd\n", 5, 0, {"ab", "cd", ""}},
        {"abcdefgh", 5, 0, {"abcdefgh"}},
        {"abcdefgh", 5, 1, {"abcde", "fgh"}},
        {"ab cd ef", 5, 1, {"ab cd", "ef"}},
        {"abc defgh", 5, 1, {"abc", "defgh"}},
        {"\xc3\xa9\xc3\xa9\xc3\xa9 x", 3, 1, {"\xc3\xa9\xc3\xa9\xc3\xa9", "x"}},
        // A character with its marks is one column; a space that carries
        // a mark is no place to break; marks after a line end start the
        // next line.
        {"\u0E01\u0E47\u0E01\u0E48e\u0301 x",
         3,
         1,
         {"\u0E01\u0E47\u0E01\u0E48e\u0301", "x"}},
        {"ab \u0301cd", 4, 1, {"ab \u0301c", "d"}},
        {"a\n\u0301b", 4, 1, {"a", "\u0301b"}},
    };
    for (const row &r : rows) {
        int n;
        text_line *lines =
            text_area_lines(as_bytes(r.text), r.width, r.wrap, &n);
        ASSERT_NE(lines, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++)
            got.emplace_back(r.text + lines[i].start, r.text + lines[i].end);
        EXPECT_EQ(got, r.lines) << r.text;
        mem_free(lines);
    }
}

// A wrapping text area: typing wraps, Up and Down move between its lines
// and leave it at both edges.
TEST_F(form_test, text_area_wraps_and_is_left_at_both_edges)
{
    test_server server({{{http_page(
        "<a href=a>before</a><form><textarea name=t rows=2 cols=5 wrap>"
        "</textarea></form><a href=b>after</a>")}}});
    ASSERT_TRUE(open(base(server) + "/t.html"));
    select(1);
    screen.type("ab cdefg");
    std::string shown = screen.screen_text();
    EXPECT_NE(shown.find("|   ab___"), std::string::npos) << shown;
    EXPECT_NE(shown.find("|   cdefg"), std::string::npos) << shown;
    screen.key(KEY_UP);
    EXPECT_EQ(loc()->vstate.selected_link, 1);
    screen.key(KEY_UP); // From the first line: to the link before.
    EXPECT_EQ(loc()->vstate.selected_link, 0);
    screen.key(KEY_DOWN); // Back onto the area, whose cursor goes up.
    EXPECT_EQ(loc()->vstate.selected_link, 1);
    screen.key(KEY_DOWN);
    EXPECT_EQ(loc()->vstate.selected_link, 1);
    screen.key(KEY_DOWN); // From the last line: to the link after.
    EXPECT_EQ(loc()->vstate.selected_link, 2);
}

// The editor is a script that VISUAL names: it replaces the text; an
// oversized result keeps its file and says so; a second edit key while
// the editor runs starts nothing.
TEST_F(form_test, external_editor_edits_a_text_area)
{
    temp_dir dir("editor");
    std::string script = dir.path + "/ed.sh";
    std::ofstream(script) << "#!/bin/sh\necho run >> " << dir.path
                          << "/log\nsleep 0.2\ncp " << dir.path
                          << "/new \"$1\"\n";
    chmod(script.c_str(), 0700);
    scoped_env env;
    env.set("VISUAL", script);
    env.set("TMPDIR", dir.path);
    test_server server({{{http_page(
        "<form><textarea name=t rows=2 cols=10 maxlength=8>old</textarea>"
        "</form>")}}});
    ASSERT_TRUE(open(base(server) + "/x.html"));
    screen.term()->master = 1; // Only the own console runs an editor.
    select(0);
    std::ofstream(dir.path + "/new") << "new text\n";
    ASSERT_TRUE(run_loop_until(
        [&] {
            screen.key(KEY_F1 + 3);
            screen.key(KEY_F1 + 3);
        },
        [&] { return !external_edit_running(); }));
    EXPECT_EQ(value(0), "new text");
    EXPECT_EQ(file_bytes(dir.path + "/log"), "run\n");

    std::ofstream(dir.path + "/new") << "far too long\n";
    ASSERT_TRUE(run_loop_until([&] { screen.key(KEY_F1 + 3); },
                               [&] { return !external_edit_running(); }));
    EXPECT_EQ(value(0), "new text");
    std::string shown = screen.screen_text();
    auto at = shown.find(dir.path + "/zemtaarea");
    ASSERT_NE(at, std::string::npos) << shown;
    std::string kept = shown.substr(at, dir.path.size() + 16);
    EXPECT_EQ(file_bytes(kept), "far too long\n");
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    screen.term()->master = 0;
}

// What the reader typed stays when the page is formatted again for another
// size and when the reader comes back to the page; another page's controls
// start afresh.
TEST_F(form_test, state_survives_reformatting_and_going_back)
{
    test_server server(
        {{{http_page("<form action=/f><input name=a value=\"caf&eacute;\">"
                     "<input type=checkbox name=c></form>",
                     "text/html; charset=utf-8")}},
         {{http_page("<form action=/g><input name=b></form>")}}});
    ASSERT_TRUE(open(base(server) + "/s.html"));
    EXPECT_EQ(value(0), "caf\xc3\xa9");
    select(0);
    screen.type("!");
    select(1);
    screen.key(KEY_ENTER);
    screen.resize(60, 20);
    EXPECT_EQ(value(0), "caf\xc3\xa9!");
    select(0);
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_EQ(current_url(), "http://site.test/f?a=caf%C3%A9%21&c=on");
    EXPECT_EQ(value(0), "");
    ASSERT_TRUE(act([&] { ses_go_back(ses()); }));
    EXPECT_EQ(value(0), "caf\xc3\xa9!");
    EXPECT_EQ(control_state(view(), view()->document->links[1].form)->state, 1);
}

namespace {

// A form whose text field, password field and text area hold Thai, whose
// vowel signs and tone marks go on their consonant, and decomposed Latin,
// of which q with an acute has no one character.
const std::string marks_form =
    "<form method=post action=/post>"
    "<input name=a size=10 value=\"\u0E40\u0E01\u0E47\u0E1A q\u0301e\u0301\">"
    "<br><input type=password name=p size=6 value=\"\u0E17\u0E35\u0E48x\">"
    "<br><textarea name=t rows=2 cols=6>\u0E17\u0E35\u0E48\u0E19\u0E35\u0E48"
    "\nq\u0301 \u0301e</textarea>"
    "<input type=submit name=go value=Send></form>";

} // namespace

// On a UTF-8 terminal a character with marks takes one cell of a field or
// of a text area, and a password shows one star for it; the form sends the
// values byte for byte as the page gave them and the reader typed them.
TEST_F(form_test, characters_with_marks_take_one_cell_and_are_sent_as_typed)
{
    test_server server(
        {{{http_page(marks_form, "text/html; charset=utf-8")}}, {{done_page}}});
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    o->charset = CP_UTF8;
    ASSERT_TRUE(open(base(server) + "/m.html", 40, 10));
    EXPECT_EQ(value(0), "\u0E40\u0E01\u0E47\u0E1A q\u0301e\u0301");
    select(1);
    screen.key(KEY_END);
    screen.type("\u0E19\u0E35\u0E48"); // A Thai syllable: three characters.
    select(2);
    screen.type("\u0323"); // A dot below joins the e at the end.
    // Up and Down keep the column, counted in characters with marks.
    screen.key(KEY_UP);
    EXPECT_EQ(screen.term()->cx, 5);
    screen.key(KEY_DOWN);
    EXPECT_EQ(screen.term()->cx, 5);
    EXPECT_EQ(screen.term()->cy, 4);
    select(0);
    screen.expect_screen("form_marks");
    // Each Thai syllable, a consonant with its vowel sign and tone mark,
    // is one star.
    EXPECT_EQ(screen.cells(3, 2, 6), "***___");
    ASSERT_TRUE(act([&] {
        select(3);
        screen.key(KEY_ENTER);
        screen.key(KEY_ENTER);
    }));
    expect_request(server, "marks");
}

// On a UTF-8 terminal the chosen label of a selection shows a character
// with its marks in one cell, in the cells the formatter counted for it.
TEST_F(form_test,
       a_selection_label_shows_a_character_with_its_marks_in_one_cell)
{
    test_server server({{{http_page(
        "<form><select name=s><option>q\u0301x<option>\u0E17\u0E35\u0E48ab"
        "</select></form>",
        "text/html; charset=utf-8")}}});
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    o->charset = CP_UTF8;
    ASSERT_TRUE(open(base(server) + "/s.html", 40, 10));
    EXPECT_EQ(screen.cells(3, 1, 5), "[q\u0301x_]");
    select(0);
    screen.key(KEY_ENTER);
    screen.key(KEY_DOWN);
    screen.key(KEY_ENTER);
    EXPECT_EQ(screen.cells(3, 1, 5), "[\u0E17\u0E35\u0E48ab]");
}

// Editing a field moves and deletes a character with its marks as one;
// Backspace takes back a whole accented Latin letter but only the last
// mark of a Thai one; a mark typed after a character joins it, one typed
// at the start stands on a dotted circle.
TEST_F(form_test, editing_moves_over_a_character_with_its_marks)
{
    struct row {
        const char *start;
        std::vector<int> keys; // Negative: the code point typed.
        const char *value;
        int cursor; // The cursor's cell in the field.
    };
    const row rows[] = {
        {"q\u0301x", {KEY_LEFT}, "q\u0301x", 4},
        {"q\u0301x", {KEY_LEFT, KEY_LEFT}, "q\u0301x", 3},
        {"q\u0301x", {KEY_LEFT, KEY_BS}, "x", 3},
        {"q\u0301x", {KEY_HOME, KEY_DEL}, "x", 3},
        {"q\u0301x", {KEY_HOME, KEY_RIGHT, -'y'}, "q\u0301yx", 5},
        {"\u0E40\u0E01\u0E47\u0E1A",
         {KEY_LEFT, KEY_BS},
         "\u0E40\u0E01\u0E1A",
         5},
        {"\u0E40\u0E01\u0E47\u0E1A",
         {KEY_LEFT, KEY_BS, KEY_BS},
         "\u0E40\u0E1A",
         4},
        {"\u0E40\u0E01\u0E47\u0E1A", {KEY_HOME, KEY_DEL, KEY_DEL}, "\u0E1A", 3},
        {"ab", {KEY_LEFT, -0x301}, "a\u0301b", 4},
        {"ab", {KEY_LEFT, -0x301, -0x323, KEY_BS}, "b", 3},
        {"ab", {KEY_HOME, -0xE48}, "\u0E48ab", 4},
        {"ab", {KEY_HOME, -0xE48, KEY_LEFT, KEY_DEL}, "ab", 3},
        {"ab", {KEY_HOME, -0xE48, -0xE49, KEY_BS}, "\u0E48ab", 4},
    };
    test_server server({{{http_page("<form><input name=a size=8></form>",
                                    "text/html; charset=utf-8")}}});
    terminal_options *o = terminal_options_new("xterm");
    ASSERT_NE(o, nullptr);
    o->charset = CP_UTF8;
    ASSERT_TRUE(open(base(server) + "/e.html", 40, 10));
    select(0);
    for (const row &r : rows) {
        screen.key(KEY_HOME);
        screen.key('K', KEY_MOD_CTRL);
        screen.type(r.start);
        for (int k : r.keys)
            if (k < 0)
                screen.key(KEY_UNICODE + -k);
            else
                screen.key(k);
        EXPECT_EQ(value(0), r.value) << r.start;
        EXPECT_EQ(screen.term()->cx, r.cursor) << r.start;
    }
    // The field of eight cells scrolls by whole characters: seven before
    // the cursor's cell.
    screen.key(KEY_HOME);
    screen.key('K', KEY_MOD_CTRL);
    screen.type(
        "\u0E01\u0E47\u0E01\u0E48\u0E01\u0E49q\u0301e\u0323\u0301abcde");
    EXPECT_EQ(screen.cells(3, 1, 8), "q\u0301\u1EB9\u0301abcde_");
    EXPECT_EQ(screen.term()->cx, 10);
    screen.key(KEY_HOME);
    EXPECT_EQ(screen.cells(3, 1, 8),
              "\u0E01\u0E47\u0E01\u0E48\u0E01\u0E49q\u0301\u1EB9\u0301abc");
}
