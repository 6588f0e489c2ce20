// The renderer: golden pages dumped by the program, and the records of a
// formatted document (links, named positions, nodes, colours, measuring
// passes) checked in-process.
#include "core/unicode.h"
#include "document/html_r.h"

#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/formatted_source.h"
#include "document/html.h"
#include "net/cache.h"
#include "support/leak_check.h"
#include "support/run_program.h"
#include "support/screen_harness.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <climits>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// NAME.html (HTML) or NAME.text (plain text) in tests/golden/render,
// dumped at 80 columns, must give NAME.txt.
struct golden_page {
    const char *name;
    const char *input;
    std::vector<std::string> options;
    const char *locale = "C";
};

const golden_page golden_pages[] = {
    {"paragraphs", "paragraphs.html", {}},
    {"headings", "headings.html", {}},
    {"lists", "lists.html", {}},
    {"pre", "pre.html", {}},
    {"br_runs", "br_runs.html", {}},
    {"hr", "hr.html", {}},
    {"alignment", "alignment.html", {}},
    {"entities", "entities.html", {}},
    {"numbered_links", "numbered_links.html", {"-html-numbered-links", "1"}},
    {"long_words", "long_words.html", {}},
    {"plain", "plain.text", {}},
    {"controls", "controls.text", {}},
    {"form_controls", "form_controls.html", {}},
    {"form_select", "form_select.html", {}},
    {"form_textarea", "form_textarea.html", {}},
    {"frameset", "frameset.html", {}},
    {"iframe", "iframe.html", {}},
    {"noframes", "noframes.html", {}},
    // Shapes of generated documentation.
    {"list_item_blocks", "list_item_blocks.html", {}},
    {"signature_spaces", "signature_spaces.html", {}},
    {"reference_no_fallback", "reference_no_fallback.html", {}},
    {"space_references", "space_references.html", {}},
    {"utf8_unshown", "utf8_unshown.html", {}},
    {"utf8_cut_off", "utf8_cut_off.html", {}},
    // Tables.
    {"table_no_border", "table_no_border.html", {}},
    {"table_border1", "table_border1.html", {}},
    {"table_border5", "table_border5.html", {}},
    {"table_spans", "table_spans.html", {}},
    {"table_stray", "table_stray.html", {}},
    {"table_too_wide", "table_too_wide.html", {}},
    {"table_width50", "table_width50.html", {}},
    {"table_nested", "table_nested.html", {}},
    {"table_depth11", "table_depth11.html", {}},
    {"table_rules", "table_rules.html", {}},
    {"table_align", "table_align.html", {}},
    // Pages shown in UTF-8, from UTF-8 and from two 8-bit pages.
    {"utf8_scripts", "utf8_scripts.html", {"-dump-codepage", "UTF-8"}},
    {"utf8_cjk_table", "utf8_cjk_table.html", {"-dump-codepage", "utf8"}},
    {"utf8_combining", "utf8_combining.html", {"-dump-codepage", "utf-8"}},
    // Characters with marks that Unicode has no one character for: in a
    // UTF-8 locale with their marks; in the C locale as 7-bit text, as
    // they always were.
    {"utf8_clusters", "utf8_clusters.html", {}, "C.UTF-8"},
    {"utf8_clusters_ascii", "utf8_clusters.html", {}},
    {"utf8_emoji", "utf8_emoji.html", {"-dump-codepage", "utf-8"}},
    {"latin2", "latin2.html", {"-dump-codepage", "utf-8"}},
    {"koi8r", "koi8r.html", {"-dump-codepage", "utf-8"}},
    // The same page on a KOI8-R terminal: its bytes, and "*" or the 7-bit
    // replacements for the rest.
    {"koi8r_on_koi8r", "koi8r.html", {"-dump-codepage", "KOI8-R"}},
};

// The display width of a line of UTF-8 output, and whether it holds a
// line of a table's frame.
int
line_cells(const std::string &line, bool *frame)
{
    const auto *s = reinterpret_cast<const unsigned char *>(line.data());
    int n = static_cast<int>(line.size());
    *frame = false;
    for (int i = 0, used; i < n; i += used) {
        std::int32_t u = utf8_decode(s + i, n - i, &used);
        *frame = *frame || (u >= 0x2500 && u <= 0x257F);
    }
    return utf8_width(s, n);
}

// Lines fit the 80 columns counted in cells, and the lines of each table
// are equally wide, so that its frame is straight on the screen.
void
check_line_widths(const std::string &out)
{
    std::istringstream lines(out);
    std::string line;
    int table_width = -1, number = 0;
    while (std::getline(lines, line)) {
        number++;
        bool frame;
        int cells = line_cells(line, &frame);
        EXPECT_LE(cells, 80) << "line " << number << ": " << line;
        if (!frame) {
            table_width = -1;
        } else if (table_width < 0) {
            table_width = cells;
        } else {
            EXPECT_EQ(cells, table_width) << "line " << number << ": " << line;
        }
    }
}

} // namespace

TEST(render_golden, dump_prints_each_page_as_expected)
{
    const std::string dir = std::string(ZEMTA_GOLDEN_DIR) + "/render/";
    std::set<std::string> listed;
    for (const golden_page &g : golden_pages) {
        SCOPED_TRACE(g.input);
        listed.insert(g.input);
        std::vector<std::string> args = g.options;
        args.push_back("-dump");
        args.push_back(dir + g.input);
        program_result r = run_zemta(args, 30, "", "", g.locale);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out,
                  golden(std::string("render/") + g.name + ".txt", r.out));
        if ((g.options.size() == 2 && g.options[0] == "-dump-codepage" &&
             cp_lookup(g.options[1].c_str()) == CP_UTF8) ||
            std::string(g.locale) == "C.UTF-8")
            check_line_widths(r.out);
    }
    // A fixture nobody runs would be a test that silently does nothing.
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.ends_with(".html") || n.ends_with(".text")) {
            EXPECT_TRUE(listed.count(n)) << n << " is not in golden_pages";
        }
    }
    closedir(d);
}

namespace {

// Formats sources the way the dump does, through a cache entry and the
// formatted-document cache, and reads the result back.
class render_test : public leak_checked {
  protected:
    doc_options opt;
    location_view vs = {};
    frame_view view = {};
    unsigned char frame_name[1] = {0};
    static constexpr const char *url = "file:///render/page.html";

    void SetUp() override
    {
        leak_checked::SetUp();
        opt.width = 80;
        opt.height = 25;
        opt.y_pos = 1;
        opt.margin = 3;
        opt.assume_codepage = cp_lookup("ISO-8859-1");
        opt.use_document_colours = 1;
        opt.avoid_dark_on_black = 1;
        opt.text_colour = {191, 191, 191};
        opt.page_colour = {0, 0, 0};
        opt.link_colour = {0, 0, 255};
        opt.visited_colour = {255, 255, 0};
        opt.frame_name = frame_name;
    }

    void TearDown() override
    {
        release_formatted_doc(&view);
        location_view_destroy(&vs);
        format_cache_trim(true);
        cache_shrink(true);
        cp_free_tables();
        EXPECT_TRUE(list_is_empty(&format_cache));
        EXPECT_EQ(format_cache_entries, 0);
        leak_checked::TearDown();
    }

    // Puts src into the cache entry of u, replacing what it held.
    static void store(const std::string &src, const char *u = url,
                      const char *head = "\r\nContent-Type: text/html\r\n")
    {
        cache_entry_rec *e;
        ASSERT_EQ(cache_get_or_create(as_bytes(u), &e), 0);
        if (e->head)
            mem_free(e->head);
        e->head = str_dup(head);
        if (!src.empty())
            cache_add_data(e, 0, as_bytes(src.data()),
                           static_cast<int>(src.size()));
        cache_truncate(e, static_cast<int>(src.size()), true);
        e->incomplete = 0;
    }

    formatted_doc *format(const std::string &src,
                          const char *head = "\r\nContent-Type: text/html\r\n")
    {
        store(src, url, head);
        location_view_destroy(&vs);
        if (location_view_init(&vs, as_bytes(url)) != 0)
            return nullptr;
        get_formatted_doc(&vs, &view, &opt);
        return view.document;
    }

    // The document as -dump writes it.
    static std::string text(formatted_doc *d)
    {
        std::string s;
        EXPECT_TRUE(written_text(d, &s));
        return s;
    }

    // The runs of every link, "x,y+len" apart by spaces, links apart by
    // " | ".
    static std::string describe_runs(formatted_doc *d)
    {
        std::string s;
        for (int i = 0; i < d->link_count; i++) {
            s += i ? " |" : "";
            for (const doc_run &r : link_runs(&d->links[i]))
                s += " " + std::to_string(r.x) + "," + std::to_string(r.y) +
                     "+" + std::to_string(r.len);
        }
        return s.empty() ? s : s.substr(1);
    }

    static const doc_tag *find_tag(formatted_doc *d, const char *name)
    {
        for (doc_tag *t : list_range<doc_tag>(&d->tags))
            if (std::string(as_chars(doc_tag_name(t))) == name)
                return t;
        ADD_FAILURE() << "no tag " << name;
        return nullptr;
    }
};

} // namespace

TEST_F(render_test, empty_source_gives_no_lines)
{
    for (const char *src : {"", "\n\n  \n", "<p></p><br><br>"}) {
        SCOPED_TRACE(src);
        formatted_doc *d = format(src);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->y, 0);
        EXPECT_EQ(d->x, 0);
        EXPECT_EQ(text(d), "");
        EXPECT_EQ(d->bg_cell, make_cell(0, make_attr(COLOR_WHITE, 0)));
    }
}

TEST_F(render_test, lines_and_widths)
{
    // A word wider than the page stays whole and widens the document.
    formatted_doc *d = format(std::string(100, 'w') + " end");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d), "   " + std::string(100, 'w') + "\n   end\n");
    EXPECT_EQ(d->x, 103);
    EXPECT_EQ(d->y, 2);

    // Trailing empty lines are not part of the document; the one that
    // starts it is (the paragraph's break).
    d = format("<p>a</p><p></p><br><br><br>");
    EXPECT_EQ(text(d), "\n   a\n");

    // Centred outside tables: both margins 0, (80 - 3) / 2 columns.
    d = format("<center>abc</center>");
    EXPECT_EQ(text(d), std::string(38, ' ') + "abc\n");
    EXPECT_EQ(d->x, 41);
}

// A paragraph without line ends arrives as one long run of text; it must
// be broken exactly like the same words arriving one run per line.
TEST_F(render_test, one_long_run_breaks_like_many_short_ones)
{
    const char *words[] = {"a",      "bb",          "ccc",
                           "dddddd", "eeeeeeeeeee", "ffffffffffffffffffff"};
    std::string one_run = "<p>", many_runs = "<p>";
    for (int i = 0; i < 3000; i++) {
        const char *w = words[(i * 7 + i / 5) % 6];
        one_run += std::string(i ? " " : "") + w;
        many_runs += std::string(i ? "\n" : "") + w;
    }
    formatted_doc *d = format(one_run);
    ASSERT_NE(d, nullptr);
    std::string expected = text(d);
    int lines = d->y;
    d = format(many_runs);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d), expected);
    EXPECT_GT(lines, 100);
    for (int y = 0; y < d->y; y++)
        EXPECT_LE(d->lines[y].length, 77);
}

TEST_F(render_test, numbered_links_and_their_records)
{
    opt.numbered_links = 1;
    formatted_doc *d = format("<a href=x>a</a> <a href=y>b</a>");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d), "   [1]a [2]b\n");
    ASSERT_EQ(d->link_count, 2);
    EXPECT_EQ(d->links[0].number, 1);
    EXPECT_EQ(d->links[1].number, 2);
    EXPECT_STREQ(as_chars(d->links[0].url), "file:///render/x");
    EXPECT_STREQ(as_chars(d->links[1].url), "file:///render/y");
    // The number is not part of the link.
    EXPECT_EQ(link_text(d, d->links[0]), "a");
    EXPECT_EQ(link_text(d, d->links[1]), "b");
    EXPECT_EQ(d->links[0].type, LINK_HYPERTEXT);
    // Reverse video in the link colour; black on blue is too dark, so
    // white on blue.
    EXPECT_EQ(d->links[0].selected_attr, make_attr(COLOR_WHITE, COLOR_BLUE));

    // Many links: the array grows several times and keeps every record.
    std::string many;
    for (int i = 0; i < 200; i++)
        many +=
            "<a href=" + std::to_string(i) + ">w" + std::to_string(i) + "</a> ";
    d = format(many);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->link_count, 200);
    EXPECT_GE(d->links_allocated, 200);
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d->links[i].number, i + 1);
        EXPECT_EQ(std::string(as_chars(d->links[i].url)),
                  "file:///render/" + std::to_string(i));
        EXPECT_EQ(link_text(d, d->links[i]), "w" + std::to_string(i));
    }

    // Without numbers the links are numbered all the same.
    opt.numbered_links = 0;
    d = format("<a href=x>a</a> <a href=y>b</a>");
    EXPECT_EQ(text(d), "   a b\n");
    ASSERT_EQ(d->link_count, 2);
    EXPECT_EQ(d->links[1].number, 2);
}

TEST_F(render_test, link_records_keep_the_strings_of_their_style)
{
    struct {
        const char *src;
        // "text: url target image" per link; - for none, '' for empty.
        const char *links;
    } const cases[] = {
        // Elements inside one anchor continue its link.
        {"<a href=x target=t>a<b>b</b></a> c", "ab: x t -"},
        {"<a href=x>a</a> b", "a: x '' -"},
        // Another target is another link, also to the same URL.
        {"<a href=x>a</a><a href=x target=t>b</a> <a href=x>c</a>",
         "a: x '' - | b: x t - | c: x '' -"},
        {"<a href=x><img src=i.png alt=I></a>", "I: x '' i.png"},
        // A control goes to no URL of its own and opens its form's
        // frame, also inside an anchor; the anchor, left without a cell
        // of its own, is no link.
        {"<form action=f target=ft><a href=x target=t>"
         "<input type=submit value=Go></a></form>",
         "[\1Go\1]: - ft -"},
    };
    auto show = [](const unsigned char *s) {
        if (!s)
            return std::string("-");
        std::string v = as_chars(s);
        if (v.empty())
            return std::string("''");
        const std::string base = "file:///render/";
        return v.rfind(base, 0) == 0 ? v.substr(base.size()) : v;
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        formatted_doc *d = format(tc.src);
        ASSERT_NE(d, nullptr);
        std::string got;
        for (int i = 0; i < d->link_count; i++) {
            const doc_link &l = d->links[i];
            got += (i ? " | " : "") + link_text(d, l) + ": " + show(l.url) +
                   " " + show(l.target) + " " + show(l.image_url);
        }
        EXPECT_EQ(got, tc.links) << text(d);
    }
}

TEST_F(render_test, link_runs_follow_split_and_aligned_lines)
{
    struct {
        const char *src;
        const char *link; // The text of the first link, through its cells.
        const char *runs; // describe_runs.
    } const cases[] = {
        // Broken across lines: the space at the break is no cell of it.
        {"<p>"
         "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll "
         "mmmm <a href=l>nnnn oooo pppp qqqq</a> rrrr",
         "nnnn oooopppp qqqq", "68,1+9 3,2+9"},
        // The word that does not fit moves down whole.
        {"<p>"
         "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll "
         "mmmm nnnn <a href=l>oooooooo</a> rrrr",
         "oooooooo", "3,2+8"},
        // Moved right with a centred or right-aligned line.
        {"<center>x <a href=l>link text</a> y</center>", "link text", "35,0+9"},
        {"<div align=right><a href=l>right</a></div>", "right", "72,0+5"},
        // Broken, then both lines aligned: the second moves further.
        {"<center>aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk "
         "llll mmmm nnnn <a href=l>oooo pppp qqqq</a> rrrr</center>",
         "oooo ppppqqqq", "70,0+9 35,1+4"},
        {"<div align=right>aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii "
         "jjjj kkkk llll mmmm nnnn <a href=l>oooo pppp</a> qqqq</div>",
         "oooopppp", "73,0+4 68,1+4"},
        // A link that is the whole of three lines has more runs than
        // its record holds.
        {"<a href=l>"
         "0123456789 0123456789 0123456789 0123456789 0123456789 "
         "0123456789 0123456789 0123456789 0123456789 0123456789 "
         "0123456789 0123456789 0123456789 0123456789 0123456789 "
         "0123456789 0123456789</a> end",
         "0123456789 0123456789 0123456789 0123456789 0123456789 "
         "01234567890123456789 0123456789 0123456789 0123456789 "
         "0123456789 01234567890123456789 0123456789 0123456789 "
         "0123456789 0123456789",
         "3,0+65 3,1+65 3,2+54"},
        // Pieces of one link continue its run; the space that ends the
        // line is dropped from it; two anchors to the same place are one
        // link.
        {"x <a href=l>ab <b>cd</b> </a><br>y <a href=m>e</a><a href=m>f</a>",
         "ab cd", "5,0+5 | 5,1+2"},
        // Inside a table the runs are in document coordinates.
        {"<table border=1><tr><td><a href=l>cell link</a></td><td>"
         "<a href=m>b</a> <a href=n>long words in a cell</a></td></tr>"
         "</table>",
         "cell link", "5,2+9 | 17,2+1 | 19,2+20"},
    };
    opt.tables = 1;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        formatted_doc *d = format(tc.src);
        ASSERT_NE(d, nullptr);
        ASSERT_GE(d->link_count, 1);
        EXPECT_EQ(link_text(d, d->links[0]), tc.link) << text(d);
        EXPECT_EQ(describe_runs(d), tc.runs) << text(d);
        // link_covers answers for exactly the cells of the runs, also
        // next to their ends and beyond the lines.
        for (int i = 0; i < d->link_count; i++) {
            const doc_link &l = d->links[i];
            std::set<std::pair<int, int>> cells;
            for (const doc_run &r : link_runs(&l))
                for (int x = r.x; x < r.x + r.len; x++)
                    cells.insert({x, r.y});
            for (int y = -1; y <= d->y; y++)
                for (int x = -1; x <= d->x + 1; x++)
                    ASSERT_EQ(link_covers(&l, x, y), cells.count({x, y}) == 1)
                        << "link " << i << " cell " << x << "," << y;
        }
    }
}

// Formatted only for its text, a page makes no link records and no pass
// areas, and reads the same: numbers, controls and named positions are all
// there.
TEST_F(render_test, text_only_documents_have_no_links_or_areas)
{
    opt.numbered_links = 1;
    opt.tables = 1;
    const std::string src =
        "<p id=top>Some <a href=a>linked text</a> and more words to fill "
        "the line until it breaks <a href=b target=t>inside another "
        "link</a>.<center><a href=c>centred</a></center>"
        "<form action=f><input name=q size=4> <input type=submit value=Go>"
        "<textarea rows=2 cols=3>x</textarea></form>"
        "<table border=1><tr><td><a href=d>in a cell</a><a name=cell></a>"
        "</td></tr></table><a href=e><img src=i.png alt=I></a>";
    formatted_doc *d = format(src);
    ASSERT_NE(d, nullptr);
    const std::string full = text(d);
    const int links = d->link_count;
    std::vector<std::string> tags;
    for (doc_tag *t : list_range<doc_tag>(&d->tags))
        tags.push_back(std::string(as_chars(doc_tag_name(t))) + "@" +
                       std::to_string(t->x) + "," + std::to_string(t->y));
    EXPECT_GE(links, 8);
    EXPECT_GT(d->node_count, 0);

    opt.text_only = 1;
    d = format(src);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d), full);
    EXPECT_EQ(d->link_count, 0);
    EXPECT_EQ(d->links, nullptr);
    std::vector<std::string> text_tags;
    for (doc_tag *t : list_range<doc_tag>(&d->tags))
        text_tags.push_back(std::string(as_chars(doc_tag_name(t))) + "@" +
                            std::to_string(t->x) + "," + std::to_string(t->y));
    EXPECT_EQ(text_tags, tags);
    EXPECT_FALSE(list_is_empty(&d->forms));
    EXPECT_EQ(d->node_count, 0);
}

TEST_F(render_test, named_positions)
{
    formatted_doc *d = format(
        "<p><a name=top></a>First line of text.</p>"
        "<p>Some text <a name=end></a><br>Next line</p>"
        "<p>Words words words words words words words words words words words "
        "words <a name=mid>words</a> words words</p>"
        "<p>Last <a name=last></a></p><h2 id=head>Heading</h2>");
    ASSERT_NE(d, nullptr);
    // Lines 1 "First...", 3 "Some text", 4 "Next line", 6 and 7 "Words...",
    // 9 "Last", 11 "Heading".
    ASSERT_EQ(d->y, 12) << text(d);
    struct {
        const char *name;
        int x, y;
    } const cases[] = {
        // Registered before the text of its line.
        {"top", -1, 1},
        // At the very end of a line: the start of the next one.
        {"end", 0, 4},
        // Moved with the word that was broken onto the next line.
        {"mid", 3, 7},
        // With no text after it, it goes where the next text is.
        {"last", 0, 11},
        {"head", -1, 11},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const doc_tag *t = find_tag(d, tc.name);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->x, tc.x);
        EXPECT_EQ(t->y, tc.y);
    }
}

TEST_F(render_test, nodes_cover_the_pass)
{
    formatted_doc *d = format("<p>one</p><p>two</p>");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->node_count, 1); // One pass, one node.
    const doc_node *n = &d->nodes[0];
    EXPECT_EQ(n->x, 0);
    EXPECT_EQ(n->y, 0);
    EXPECT_EQ(n->width, INT_MAX);
    EXPECT_EQ(n->height, 4);
}

TEST_F(render_test, title_and_code_page)
{
    const int koi8r = cp_lookup("koi8-r");
    struct {
        const char *src;
        const char *head;
        int plain;
        const char *title;
        int assumed;
        const char *out;
        int codepage = 0;
    } const cases[] = {
        {"<title> A &amp;  B </title>x", "\r\nContent-Type: text/html\r\n", 0,
         "A & B", 1, "   x\n"},
        // Named by the page: UTF-8 on an ASCII terminal.
        {"<meta charset=utf-8><title>caf\xc3\xa9</title>\xc3\xa9t\xc3\xa9",
         "\r\n", 0, "cafe", 0, "   ete\n"},
        // Plain text: the title is still decoded, the text is not.
        {"<title>a&amp;b</title>\n&amp; <b>",
         "\r\nContent-Type: text/plain\r\n", 1, "a&b", 1,
         "<title>a&amp;b</title>\n&amp; <b>\n"},
        // The title is UTF-8 of what the terminal's page shows of it: a
        // character the page lacks is a "*".
        {"<title>\xF0\xD2\xC9&nbsp;&#x65E5;</title>x",
         "\r\nContent-Type: text/html; charset=koi8-r\r\n", 0,
         "\xD0\x9F\xD1\x80\xD0\xB8\xC2\xA0*", 0, "   x\n", koi8r},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        opt.plain = tc.plain;
        opt.codepage = tc.codepage;
        formatted_doc *d = format(tc.src, tc.head);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->title);
        EXPECT_STREQ(as_chars(d->title), tc.title);
        EXPECT_EQ(d->codepage_assumed, tc.assumed);
        EXPECT_EQ(text(d), tc.out);
    }
}

// On a UTF-8 target marks join the character placed before them in its
// cell, also from a run of their own; where nothing is there to take them
// they are dropped, and no mark ever takes a cell.
TEST_F(render_test, marks_join_the_character_placed_before_them)
{
    opt.codepage = CP_UTF8;
    using cells = std::vector<std::string>;
    struct {
        const char *src;
        int line;
        cells shown; // From the margin on, "" for a wide tail.
    } const cases[] = {
        {"e\u0301\u0323x", 0, {"\u00E9\u0323", "x"}},
        {"\u0E40\u0E01\u0E47\u0E1A", 0, {"\u0E40", "\u0E01\u0E47", "\u0E1A"}},
        {"\u0939\u093F\u0928\u094D", 0, {"\u0939", "\u093F", "\u0928\u094D"}},
        {"\u0301x", 0, {"x"}},      // At the start of a line.
        {"a<br>\u0301b", 1, {"b"}}, //
        {"\u65E5\u0301\u672C", 0, {"\u65E5\u0301", "", "\u672C", ""}},
        {"a \u0301b", 0, {"a", " ", "b"}}, // After a space.
        {"a&nbsp;&#x301;b", 0, {"a", " \u0301", "b"}},
        {"a\u200D\u0301", 0, {"\u00E1"}}, // Past a joiner.
        // From a run of their own.
        {"q<b>&#x301;</b>x", 0, {"q\u0301", "x"}},
        {"e<b>&#x301;</b>", 0, {"\u00E9"}},
        {"\u65E5<i>&#x301;</i>", 0, {"\u65E5\u0301", ""}},
        {"a <b>&#x301;</b>b", 0, {"a", " ", "b"}},
        {"a<br><b>&#x301;</b>b", 1, {"b"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        formatted_doc *d =
            format(tc.src, "\r\nContent-Type: text/html; charset=utf-8\r\n");
        ASSERT_NE(d, nullptr);
        ASSERT_GT(d->y, tc.line);
        int n = d->lines[tc.line].length;
        std::vector<cell> row(static_cast<std::size_t>(n));
        doc_get_cells(d, tc.line, 0, n, row.data());
        cells shown;
        for (int x = opt.margin; x < n; x++)
            shown.push_back(screen_cell_text(row[static_cast<std::size_t>(x)]));
        EXPECT_EQ(shown, tc.shown);
        // Measured as they were placed: marks take no room.
        EXPECT_EQ(d->x, opt.margin + static_cast<int>(tc.shown.size()));
    }
}

TEST_F(render_test, colours_of_the_cells)
{
    // Cell attributes in colour mode 2, where the page may set its
    // background.
    opt.color_mode = 2;
    struct {
        const char *src;
        attr_byte attr; // Of the first cell of "x".
    } const cases[] = {
        {"x", make_attr(COLOR_WHITE, COLOR_BLACK)},
        {"<b>x</b>", make_attr(COLOR_WHITE, COLOR_BLACK, ATTR_BOLD)},
        // Grey on grey is drawn in black.
        {"<body bgcolor=#aaaaaa>x", make_attr(COLOR_BLACK, COLOR_WHITE)},
        // Dark blue on black becomes cyan.
        {"<font color=#000080>x</font>", make_attr(COLOR_CYAN, COLOR_BLACK)},
        // The default link colour is dark blue: cyan on black too.
        {"<a href=u>x</a>", make_attr(COLOR_CYAN, COLOR_BLACK)},
        {"<hr width=7>x", make_attr(COLOR_WHITE, COLOR_BLACK, ATTR_FRAME)},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        formatted_doc *d = format(tc.src);
        ASSERT_NE(d, nullptr);
        int line = -1;
        int x = -1;
        for (int y = 0; y < d->y && x < 0; y++)
            for (int i = 0; i < d->lines[y].length && x < 0; i++) {
                cell_code c = cell_char(doc_get_cell(d, i, y));
                if (c == 'x' || c == 196 || c == 205) {
                    line = y;
                    x = i;
                }
            }
        ASSERT_GE(x, 0) << text(d);
        EXPECT_EQ(cell_attr(doc_get_cell(d, x, line)), tc.attr);
        // Blanks before the text are on the page background.
        if (x > 0) {
            EXPECT_EQ(cell_char(doc_get_cell(d, 0, line)), ' ');
        }
    }
}

// Finished lines give up their own blocks and are packed side by side.
// The table layout may still write into one of them afterwards: within
// its length or beyond it, without touching its neighbours.
TEST_F(render_test, packed_lines_can_still_be_written)
{
    std::string src = "<pre>";
    for (int i = 0; i < 300; i++)
        src += "line " + std::to_string(i) + "\n";
    formatted_doc *d = format(src + "</pre>");
    ASSERT_NE(d, nullptr);
    for (int y = 0; y < d->y; y++) {
        if (d->lines[y].length > 0) {
            // A few distinct cells: a byte each.
            EXPECT_EQ(d->lines[y].packed, 3) << "line " << y;
        }
    }

    std::vector<std::string> rows;
    std::string all = text(d);
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != all.npos;
         at = nl + 1)
        rows.push_back(all.substr(at, nl - at));
    ASSERT_EQ(static_cast<int>(rows.size()), d->y);
    const cell mark = make_cell('X', make_attr(COLOR_WHITE, COLOR_BLACK));
    struct {
        int y, x;
        int extend_to; // doc_extend_line first, when above 0.
    } const cases[] = {
        {100, 3, 0},    // In place.
        {100, 40, 0},   // Beyond the end: the line leaves its chunk.
        {101, 200, 0},  // The neighbour grows too.
        {100, 120, 90}, // And the moved line again.
        {0, 5, 0},      // The first line of the chunk.
        {d->y - 1, 30, 60},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.y << "," << tc.x);
        std::string &row = rows[static_cast<std::size_t>(tc.y)];
        if (tc.extend_to > 0) {
            ASSERT_TRUE(doc_extend_line(d, tc.y, tc.extend_to, 2));
            row.resize(std::max<std::size_t>(row.size(), tc.extend_to), ' ');
            EXPECT_EQ(d->lines[tc.y].bg_index, 2);
        }
        ASSERT_TRUE(doc_put_cell(d, tc.x, tc.y, mark, 1));
        if (row.size() <= static_cast<std::size_t>(tc.x))
            row.resize(static_cast<std::size_t>(tc.x) + 1, ' ');
        row[static_cast<std::size_t>(tc.x)] = 'X';
        std::string expected;
        for (const std::string &r : rows)
            expected += r + "\n";
        ASSERT_EQ(text(d), expected);
    }
}

// Packed lines keep a byte a cell through the document's table of
// distinct cells while their indexes fit one, then two; once a page has
// more distinct cells than the table holds, lines keep their cells whole,
// and every cell still reads back.
TEST_F(render_test, lines_pack_past_the_table_of_distinct_cells)
{
    opt.codepage = CP_UTF8;
    opt.color_mode = 1;
    const char *colours[] = {"#ff0000", "#00ff00", "#0000ff", "#ffff00"};
    std::string src = "<meta charset=utf-8><pre>";
    std::vector<std::uint32_t> want;
    for (const char *colour : colours) {
        src += std::string("<font color=") + colour + ">";
        for (std::uint32_t u = 0x4E00; u <= 0x9FFF; u++) {
            unsigned char b[UTF8_MAX_BYTES];
            src.append(reinterpret_cast<char *>(b),
                       static_cast<std::size_t>(utf8_encode(u, b)));
            want.push_back(u);
            if (u % 32 == 31)
                src += "\n";
        }
        src += "</font>";
    }
    formatted_doc *d = format(src + "</pre>");
    ASSERT_NE(d, nullptr);
    std::vector<std::uint32_t> got;
    int forms[4] = {};
    for (int y = 0; y < d->y; y++) {
        EXPECT_TRUE(d->lines[y].length == 0 || d->lines[y].packed) << y;
        forms[d->lines[y].packed]++;
        for (int x = 0; x < d->lines[y].length; x++) {
            cell c = doc_get_cell(d, x, y);
            cell_code ch = cell_char(c);
            if (!cell_is_wide_tail(c) && !is_blank_char(ch))
                got.push_back(ch);
        }
    }
    EXPECT_GT(forms[3], 0); // Bytes,
    EXPECT_GT(forms[1], 0); // two bytes,
    EXPECT_GT(forms[2], 0); // whole cells.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// Runs of one cell are packed as runs, however long, wherever they lie;
// every cell reads back alone and in any range, and the line can still
// be written.
TEST_F(render_test, runs_of_one_cell_read_back)
{
    const std::string lines[] = {
        "aaaab",                           // A run first,
        "abbbb",                           // last,
        "x" + std::string(600, '=') + "y", // longer than one run holds,
        "a    b    c",                     // between others,
        "aaab",                            // too short to be one.
        std::string(259, '-') + "+" + std::string(260, '-'),
    };
    std::string src = "<pre>", expected = "\n";
    for (const std::string &l : lines) {
        src += l + "\n";
        expected += " " + l + "\n";
    }
    formatted_doc *d = format(src + "</pre>");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(text(d), expected);
    for (int y = 1; y < d->y; y++) {
        const std::string row = " " + lines[y - 1];
        SCOPED_TRACE(row.substr(0, 20));
        ASSERT_EQ(d->lines[y].length, static_cast<int>(row.size()));
        EXPECT_EQ(d->lines[y].packed, y == 5 ? 3 : 4);
        std::vector<cell> all(row.size());
        for (int x = 0; x < static_cast<int>(row.size()); x += 7) {
            EXPECT_EQ(cell_char(doc_get_cell(d, x, y)),
                      static_cast<unsigned char>(row[x]))
                << x;
            int n = static_cast<int>(row.size()) - x;
            doc_get_cells(d, y, x, n, all.data());
            std::string got;
            for (int i = 0; i < n; i++)
                got += static_cast<char>(cell_char(all[i]));
            EXPECT_EQ(got, row.substr(x)) << x;
        }
    }
    const cell mark = make_cell('X', make_attr(COLOR_WHITE, COLOR_BLACK));
    ASSERT_TRUE(doc_put_cell(d, 300, 3, mark, 0));
    expected.replace(expected.find('=') + 298, 1, "X"); // " x" first.
    EXPECT_EQ(text(d), expected);
}

// Lines longer than a chunk of packed lines, or a good part of one, are
// packed by themselves; the short lines between them keep sharing.
TEST_F(render_test, very_long_lines)
{
    const int lengths[] = {40000, 12, 5000, 70, 4097, 4095, 33000, 1, 70000};
    std::string src = "<pre>", expected = "\n";
    for (std::size_t i = 0; i < std::size(lengths); i++) {
        std::string line;
        for (int k = 0; k < lengths[i]; k++)
            line += static_cast<char>('a' + (k + static_cast<int>(i)) % 26);
        src += line + "\n";
        expected += " " + line + "\n";
    }
    formatted_doc *d = format(src + "</pre>");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d), expected);
    EXPECT_EQ(d->x, 70001);
}

TEST(render_colors, nearest_color_and_contrast)
{
    struct {
        rgb c;
        int n, index;
    } const nearest[] = {
        {{0, 0, 0}, 16, 0},      {{255, 255, 255}, 16, 15},
        {{255, 255, 255}, 8, 7}, {{191, 191, 191}, 16, 7},
        {{0, 0, 255}, 16, 4},    {{85, 85, 250}, 16, 12},
        {{170, 85, 0}, 8, 3},    {{90, 90, 90}, 16, 8},
    };
    for (const auto &tc : nearest) {
        SCOPED_TRACE(tc.index);
        EXPECT_EQ(nearest_color(tc.c, tc.n), tc.index);
    }

    doc_options o;
    const doc_options *saved = current_doc_options;
    current_doc_options = &o;
    struct {
        int avoid, f, b, result;
    } const contrast[] = {
        {0, 7, 7, 0}, {0, 7, 0, 7}, {0, 0, 0, 7},  {0, 8, 0, 7},
        {0, 4, 0, 4}, {1, 4, 0, 6}, {1, 12, 0, 6}, {0, 12, 4, 7},
        {0, 3, 1, 7}, {0, 6, 2, 0}, {0, 5, 12, 7}, {0, 2, 7, 2},
        {1, 0, 4, 7}, {0, 4, 8, 6}, {0, 1, 1, 7},  {0, 6, 6, 0},
    };
    for (const auto &tc : contrast) {
        SCOPED_TRACE(testing::Message()
                     << tc.f << " on " << tc.b << " avoid " << tc.avoid);
        o.avoid_dark_on_black = tc.avoid;
        EXPECT_EQ(fix_contrast(tc.f, tc.b), tc.result);
    }
    current_doc_options = saved;
}

// A pass without a document measures: x is the widest part that cannot be
// broken, x_max the widest paragraph left unbroken. Tables ask this of
// their cells.
TEST_F(render_test, measuring_pass)
{
    struct {
        const char *src;
        int width, x, x_max, y;
    } const cases[] = {
        {"aaa bb cccc", 0, 4, 11, 3},
        {"aaa bb cccc", 80, 11, 11, 1},
        {"<p>one two</p><p>three</p>", 0, 5, 7, 5},
        {"<pre>a  b\nlonger line</pre>", 0, 11, 11, 3},
        {"", 0, 0, 0, 0},
    };
    const doc_options *saved = current_doc_options;
    current_doc_options = &opt;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        ASSERT_EQ(stack_push_base(&opt, as_bytes(url)), 0);
        const unsigned char *s = as_bytes(tc.src);
        format_pass *p =
            format_html_part(s, s + std::strlen(tc.src), ALIGN_LEFT, 0,
                             tc.width, nullptr, 0, 0, nullptr, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->x, tc.x);
        EXPECT_EQ(p->x_max, tc.x_max);
        EXPECT_EQ(p->y, tc.y);
        mem_free(p);
        stack_pop_item(stack_top());
        EXPECT_TRUE(list_is_empty(&format_stack));
    }
    current_doc_options = saved;
}

// Memory runs out joining a source held in two fragments: the document is
// made from the first of them, says so, and is not handed out again, so
// that the next view joins the source and shows all of it.
TEST_F(render_test, a_source_that_cannot_be_joined_is_cut_and_says_so)
{
    const std::string first = "<p>BEGIN</p><!--" + std::string(20000, 'x');
    const std::string rest = std::string(20000, 'y') + "--><p>END</p>";
    // The second fragment is written first, so that the first one cannot
    // take it in as it grows.
    auto store_in_two = [&] {
        release_formatted_doc(&view);
        format_cache_trim(true);
        cache_entry_rec *e;
        ASSERT_EQ(cache_get_or_create(as_bytes(url), &e), 0);
        cache_clear_entry(e);
        if (!e->head)
            e->head = str_dup("\r\nContent-Type: text/html\r\n");
        ASSERT_EQ(cache_add_data(e, static_cast<int>(first.size()),
                                 as_bytes(rest.data()),
                                 static_cast<int>(rest.size())),
                  1);
        ASSERT_EQ(cache_add_data(e, 0, as_bytes(first.data()),
                                 static_cast<int>(first.size())),
                  1);
        e->incomplete = 0;
    };
    ASSERT_EQ(location_view_init(&vs, as_bytes(url)), 0);
    bool cut = false;
    // Some allocation before formatting is the join's.
    for (int n = 1; n <= 100 && !cut; n++) {
        SCOPED_TRACE(n);
        store_in_two();
        mem_fail_after(n);
        get_formatted_doc(&vs, &view, &opt);
        mem_fail_after(0);
        if (!view.document || !view.document->source_cut)
            continue;
        cut = true;
        std::string t = text(view.document);
        EXPECT_NE(t.find("BEGIN"), std::string::npos) << t;
        EXPECT_EQ(t.find("END"), std::string::npos) << t;
    }
    ASSERT_TRUE(cut);
    get_formatted_doc(&vs, &view, &opt);
    ASSERT_TRUE(view.document);
    EXPECT_EQ(view.document->source_cut, 0);
    std::string t = text(view.document);
    EXPECT_NE(t.find("BEGIN"), std::string::npos) << t;
    EXPECT_NE(t.find("END"), std::string::npos) << t;
}

TEST_F(render_test, every_allocation_failure_leaves_things_consistent)
{
    opt.numbered_links = 1;
    const std::string src =
        "<title>T</title><h1 id=h>Head</h1><p>Some <a href=a>linked text</a> "
        "and more words to fill the line until it has to be broken at least "
        "once, <a name=n></a>then <center>centred <a href=b>x</a></center>"
        "<pre>pre\ttext</pre>caf&eacute;<hr><a href=c>a link of words over "
        "lines a link of words over lines a link of words over lines a link of "
        "words over lines a link of words over lines a link of words</a>";
    store(src);
    ASSERT_EQ(location_view_init(&vs, as_bytes(url)), 0);
    for_each_allocation_failure(
        [&] {
            get_formatted_doc(&vs, &view, &opt);
            if (formatted_doc *d = view.document) {
                // Links keep fewer cells, never cells outside the text.
                for (int i = 0; i < d->link_count; i++)
                    EXPECT_EQ(link_text(d, d->links[i]).find("outside"),
                              std::string::npos);
                std::FILE *f = std::tmpfile();
                ASSERT_TRUE(f);
                // May fail for want of its buffer; must not crash.
                (void)write_doc_text(view.document, fileno(f));
                std::fclose(f);
            }
            release_formatted_doc(&view);
            format_cache_trim(true);
            cp_free_tables();
        },
        [&] {
            EXPECT_TRUE(list_is_empty(&format_cache));
            EXPECT_TRUE(list_is_empty(&format_stack));
            cache_entry_rec *e;
            ASSERT_EQ(cache_lookup(as_bytes(url), &e), 0);
            EXPECT_EQ(e->refcount, 0);
        });
}
