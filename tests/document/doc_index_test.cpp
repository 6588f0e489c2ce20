// The per-line indexes of a formatted document: links sorted by number with
// the first and last of every line, and the search index that reads the
// text as words divided by single spaces.
#include "document/doc_index.h"

#include "core/unicode.h"
#include "document/charsets.h"
#include "document/formatted_source.h"
#include "support/leak_check.h"

#include <string>

namespace {

class doc_index_test : public leak_checked {
  protected:
    void TearDown() override
    {
        cp_free_tables();
        leak_checked::TearDown();
    }

    // The index as text: each entry's character, a space as " ".
    static std::string index_text(formatted_doc *d)
    {
        std::string s;
        if (!make_search_index(d))
            return "(no index)";
        for (int i = 0; i < d->search_count; i++) {
            unsigned char buf[UTF8_MAX_BYTES];
            int n = utf8_encode(d->search[i].c, buf);
            s.append(reinterpret_cast<char *>(buf),
                     static_cast<std::size_t>(n));
        }
        return s;
    }
};

} // namespace

TEST_F(doc_index_test, search_index_reads_words_with_single_spaces)
{
    struct {
        const char *name;
        const char *html;
        const char *text;
    } const cases[] = {
        {"blanks inside and before a line", "<pre>  one   two\nthree</pre>",
         "one two three"},
        {"paragraphs with an empty line between", "<p>end.</p><p>Start</p>",
         "end. Start"},
        {"table borders are blanks",
         "<table border=1><tr><td>a b</td><td>c</td></tr></table>", "a b c"},
        {"no trailing space", "<p>word</p><br><br>", "word"},
    };
    doc_options o = test_doc_options();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        formatted_source src(tc.html, o);
        ASSERT_NE(src.doc(), nullptr);
        EXPECT_EQ(index_text(src.doc()), tc.text);
    }
}

TEST_F(doc_index_test, search_entries_keep_their_cells)
{
    doc_options o = test_doc_options();
    formatted_source src("<pre>ab   ef\ncd</pre>", o);
    formatted_doc *d = src.doc();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(make_search_index(d));
    // a b, one space of three cells, e f, the space ending the line (no
    // cells), c d.
    struct {
        int n, x;
    } const want[] = {{1, 0}, {1, 1}, {3, 2}, {1, 5},
                      {1, 6}, {0, 7}, {1, 0}, {1, 1}};
    ASSERT_EQ(d->search_count, static_cast<int>(std::size(want)));
    int y0 = d->search[0].y;
    for (int i = 0; i < d->search_count; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d->search[i].n, want[i].n);
        EXPECT_EQ(d->search[i].x - d->search[0].x, want[i].x);
        EXPECT_EQ(d->search[i].y, y0 + (i >= 6 ? 1 : 0));
    }
    // The first and last entries of each line.
    EXPECT_EQ(d->line_first_search[y0], 0);
    EXPECT_EQ(d->line_last_search[y0], 5);
    EXPECT_EQ(d->line_first_search[y0 + 1], 6);
    EXPECT_EQ(d->line_last_search[y0 + 1], 7);
}

TEST_F(doc_index_test, links_are_sorted_and_indexed_by_line)
{
    doc_options o = test_doc_options();
    o.width = 20;
    // Links in table cells, laid out cell by cell, and after the table
    // come in document order.
    formatted_source src("<table><tr><td><a href=a>a</a><br>x<br>"
                         "<a href=b>b</a></td><td><a href=c>c</a></td></tr>"
                         "</table><a href=d>a link too long for one line</a>",
                         o);
    formatted_doc *d = src.doc();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->link_count, 4);
    std::string order;
    for (int i = 0; i < d->link_count; i++) {
        order += as_chars(d->links[i].url) + std::string(" ");
        if (i) {
            EXPECT_LT(d->links[i - 1].number, d->links[i].number);
        }
    }
    EXPECT_EQ(order, "http://example.com/dir/a http://example.com/dir/b "
                     "http://example.com/dir/c http://example.com/dir/d ");
    // The long link covers two lines, and both know it.
    const doc_link &last = d->links[3];
    int top = link_runs(&last).front().y, bottom = link_runs(&last).back().y;
    EXPECT_GT(bottom, top);
    // Every link lies between the first and the last link of each line it
    // covers, and those two cover the line.
    for (int i = 0; i < d->link_count; i++)
        for (const doc_run &r : link_runs(&d->links[i])) {
            SCOPED_TRACE(i);
            int first = d->line_first_link[r.y], end = d->line_last_link[r.y];
            EXPECT_LE(first, i);
            EXPECT_GE(end, i);
            bool first_covers = false, last_covers = false;
            for (const doc_run &q : link_runs(&d->links[first]))
                first_covers |= q.y == r.y;
            for (const doc_run &q : link_runs(&d->links[end]))
                last_covers |= q.y == r.y;
            EXPECT_TRUE(first_covers && last_covers);
        }
}
