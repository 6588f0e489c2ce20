// tests/document/html_tbl_test.cpp: table layout. The frame codes, link
// numbers and named positions of formatted documents; the work that
// nesting costs; grids that hostile pages ask for; allocation failures;
// and every word of the tables of the documentation installed on this
// system. The -dump output of the edge cases (tests/golden/render/table_*)
// is checked with the renderer's golden pages.
#include "config/default.h"
#include "document/charsets.h"
#include "document/formatted_source.h"
#include "document/html.h"
#include "document/html_r.h"
#include "document/html_tbl.h"
#include "net/cache.h"
#include "support/leak_check.h"
#include "support/test_files.h"
#include "viewer/view.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const char *const doc_url = "file:///tables/test.html";

// Formats sources as -dump does: 80 columns, margins of 3, 7-bit text.
class table_test : public leak_checked {
  protected:
    doc_options opt{};
    unsigned char frame_name[1] = {0};

    void SetUp() override
    {
        cp_free_tables();
        leak_checked::SetUp();
        opt.width = 80;
        opt.height = 25;
        opt.y_pos = 1;
        opt.codepage = 0;
        opt.assume_codepage = html_assume_codepage;
        opt.tables = 1;
        opt.margin = 3;
        opt.frame_name = frame_name;
    }
    void TearDown() override
    {
        cp_free_tables();
        leak_checked::TearDown();
    }

    // A formatted document of src; free it with release().
    formatted_doc *format(const std::string &src)
    {
        cache_entry_rec *e;
        if (cache_get_or_create(as_bytes(doc_url), &e) != 0)
            return nullptr;
        cache_clear_entry(e);
        if (!src.empty() && cache_add_data(e, 0, as_bytes(src.c_str()),
                                           static_cast<int>(src.size())) < 0) {
            cache_delete(e);
            return nullptr;
        }
        e->incomplete = 0;
        formatted_doc *f = new_formatted_doc(as_bytes(doc_url), &opt);
        if (!f) {
            cache_delete(e);
            return nullptr;
        }
        e->refcount++; // The document's lock on its source.
        format_document(e, f);
        return f;
    }

    void release(formatted_doc *f)
    {
        free_formatted_doc(f);
        cache_entry_rec *e;
        if (cache_lookup(as_bytes(doc_url), &e) == 0)
            cache_delete(e);
    }

    // The text -dump writes for f.
    static std::string text_of(formatted_doc *f)
    {
        std::string out;
        EXPECT_TRUE(written_text(f, &out));
        return out;
    }

    std::string dump(const std::string &src)
    {
        formatted_doc *f = format(src);
        if (!f)
            return "";
        std::string out = text_of(f);
        release(f);
        return out;
    }
};

bool
is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

void
count_words(const std::string &s, std::map<std::string, long> &out)
{
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !is_alnum(static_cast<unsigned char>(s[i])))
            i++;
        std::size_t j = i;
        while (j < s.size() && is_alnum(static_cast<unsigned char>(s[j])))
            j++;
        if (j > i)
            out[s.substr(i, j - i)]++;
        i = j;
    }
}

// The words of the text inside tables: entities decoded and converted to
// the dump's code page as the renderer converts them, split at every tag.
// Text the renderer never shows (scripts, styles, titles, comments) and the
// contents of form controls, which their module lays out its own way, are
// left out.
std::map<std::string, long>
table_words(const std::string &src, int assume_cp)
{
    std::map<std::string, long> out;
    const unsigned char *p = as_bytes(src.c_str()), *end = p + src.size();
    int head_len;
    unsigned char *head = str_new(&head_len);
    unsigned char *title = nullptr;
    head_scan(p, end, &head, &head_len, &title);
    int source_cp, assumed;
    const cp_convert_table *table =
        choose_doc_codepage(head, 0, assume_cp, &source_cp, &assumed, 0);
    mem_free(head);
    if (title)
        mem_free(title);
    int depth = 0;
    const char *hidden_until = nullptr;
    const unsigned char *text = p;
    auto flush = [&](const unsigned char *to) {
        if (depth == 0 || hidden_until || to <= text)
            return;
        unsigned char *c =
            convert_text(table, text, static_cast<int>(to - text), 0, true);
        if (c) {
            count_words(as_chars(c), out);
            mem_free(c);
        }
    };
    static const struct {
        const char *open, *close;
    } hidden[] = {{"SCRIPT", "/SCRIPT"},     {"STYLE", "/STYLE"},
                  {"TITLE", "/TITLE"},       {"SELECT", "/SELECT"},
                  {"TEXTAREA", "/TEXTAREA"}, {"BUTTON", "/BUTTON"}};
    while (p < end) {
        if (*p != '<') {
            p++;
            continue;
        }
        if (end - p >= 2 && (p[1] == '!' || p[1] == '?')) {
            flush(p);
            text = p = skip_markup(p, end);
            continue;
        }
        const unsigned char *name, *after;
        int len;
        if (scan_tag(p, end, &name, &len, nullptr, &after) != 0) {
            p++;
            continue;
        }
        flush(p);
        text = p = after;
        if (hidden_until) {
            if (name_is(name, len, hidden_until))
                hidden_until = nullptr;
            continue;
        }
        if (name_is(name, len, "TABLE"))
            depth++;
        else if (name_is(name, len, "/TABLE") && depth > 0)
            depth--;
        for (const auto &h : hidden)
            if (name_is(name, len, h.open))
                hidden_until = h.close;
    }
    flush(end);
    return out;
}

// Words of `expected` that the output does not hold as often: a word may
// be part of a longer word there (text joined across inline markup).
std::vector<std::string>
missing_words(const std::map<std::string, long> &expected,
              const std::string &output)
{
    std::map<std::string, long> got;
    count_words(output, got);
    std::vector<std::string> missing;
    for (const auto &[word, count] : expected) {
        long have = 0;
        if (auto it = got.find(word); it != got.end())
            have = it->second;
        for (auto it = got.begin(); have < count && it != got.end(); ++it) {
            if (it->first.size() <= word.size())
                continue;
            for (std::size_t at = it->first.find(word); at != std::string::npos;
                 at = it->first.find(word, at + 1))
                have += it->second;
        }
        if (have < count)
            missing.push_back(word + " (" + std::to_string(count - have) +
                              " missing)");
    }
    return missing;
}

// ---------------------------------------------------------------------------
// Formatted documents.

// The frame's characters, read from the document: the top, middle and
// bottom line of a table of two by two cells holding one letter each.
TEST_F(table_test, frame_lines_are_box_drawing_codes_capped_at_double)
{
    struct {
        const char *attrs;
        std::vector<int> top, middle, bottom;
    } const cases[] = {
        {"border=1",
         {0xda, 0xc4, 0xc4, 0xc4, 0xc2, 0xc4, 0xc4, 0xc4, 0xbf},
         {0xc3, 0xc4, 0xc4, 0xc4, 0xc5, 0xc4, 0xc4, 0xc4, 0xb4},
         {0xc0, 0xc4, 0xc4, 0xc4, 0xc1, 0xc4, 0xc4, 0xc4, 0xd9}},
        {"border=5 cellspacing=9",
         {0xc9, 0xcd, 0xcd, 0xcd, 0xcb, 0xcd, 0xcd, 0xcd, 0xbb},
         {0xcc, 0xcd, 0xcd, 0xcd, 0xce, 0xcd, 0xcd, 0xcd, 0xb9},
         {0xc8, 0xcd, 0xcd, 0xcd, 0xca, 0xcd, 0xcd, 0xcd, 0xbc}},
        // A double frame around single inner lines.
        {"border=2",
         {0xc9, 0xcd, 0xcd, 0xcd, 0xd1, 0xcd, 0xcd, 0xcd, 0xbb},
         {0xc7, 0xc4, 0xc4, 0xc4, 0xc5, 0xc4, 0xc4, 0xc4, 0xb6},
         {0xc8, 0xcd, 0xcd, 0xcd, 0xcf, 0xcd, 0xcd, 0xcd, 0xbc}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.attrs);
        formatted_doc *f = format(std::string("<table ") + tc.attrs +
                                  "><tr><td>a<td>b<tr><td>c<td>d</table>");
        ASSERT_TRUE(f);
        int y0 = -1, x0 = -1;
        for (int y = 0; y < f->y && y0 < 0; y++)
            for (int x = 0; x < f->lines[y].length; x++)
                if (cell_attr(doc_get_cell(f, x, y)) & ATTR_FRAME) {
                    y0 = y;
                    x0 = x;
                    break;
                }
        ASSERT_GE(y0, 0);
        ASSERT_EQ(x0, 3); // At the left margin.
        auto row = [&](int y) {
            std::vector<int> chars;
            const doc_line &l = f->lines[y];
            for (int x = x0; x < x0 + 9 && x < l.length; x++) {
                cell c = doc_get_cell(f, x, y);
                EXPECT_EQ(cell_attr(c), ATTR_FRAME) << "at " << x << "," << y;
                chars.push_back(cell_char(c));
            }
            return chars;
        };
        ASSERT_GE(f->y, y0 + 5);
        EXPECT_EQ(row(y0), tc.top);
        EXPECT_EQ(row(y0 + 2), tc.middle);
        EXPECT_EQ(row(y0 + 4), tc.bottom);
        EXPECT_EQ(cell_char(doc_get_cell(f, x0 + 2, y0 + 1)), 'a');
        EXPECT_EQ(cell_char(doc_get_cell(f, x0 + 6, y0 + 3)), 'd');
        release(f);
    }
}

// Links are numbered from cell to cell in row order, or in column order
// with table_order, and the text after the table goes on from the last.
TEST_F(table_test, links_are_numbered_across_cells_in_row_or_column_order)
{
    const std::string src =
        "<a href=before>x</a>"
        "<table><tr><td><a href=a>A</a><td><a href=b>B</a>"
        "<tr><td><a href=c>C</a><td><table><tr><td><a href=d>D</a>"
        "<td><a href=e>E</a></table></table><a href=after>y</a>";
    struct {
        int table_order;
        const char *order; // The links' URLs by number.
    } const cases[] = {{0, "before a b c d e after"},
                       {1, "before a c b d e after"}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.table_order);
        opt.table_order = tc.table_order;
        formatted_doc *f = format(src);
        ASSERT_TRUE(f);
        std::map<int, std::string> by_number;
        for (int i = 0; i < f->link_count; i++) {
            std::string url = as_chars(f->links[i].url);
            by_number[f->links[i].number] = url.substr(url.rfind('/') + 1);
        }
        std::string order;
        for (const auto &[number, name] : by_number)
            order += (order.empty() ? "" : " ") + name;
        EXPECT_EQ(order, tc.order);
        ASSERT_EQ(by_number.size(), 7u);
        EXPECT_EQ(by_number.begin()->first, 1);
        EXPECT_EQ(by_number.rbegin()->first, 7);
        release(f);
    }
    opt.table_order = 0;
    opt.numbered_links = 1;
    std::string out = dump(src);
    EXPECT_NE(out.find("[2]A [3]B"), std::string::npos) << out;
    EXPECT_NE(out.find("[4]C [5]D [6]E"), std::string::npos) << out;
    EXPECT_NE(out.find("[7]y"), std::string::npos) << out;
}

// A named position just before a table names the table's first line, not
// the line after it.
TEST_F(table_test, named_position_before_a_table_is_at_its_top)
{
    formatted_doc *f =
        format("<p>text</p><a name=here></a><table border=1><tr><td>cell"
               "</table><a name=after></a>more");
    ASSERT_TRUE(f);
    std::map<std::string, std::pair<int, int>> at;
    for (list_anchor *a = f->tags.next; a != &f->tags; a = a->next) {
        doc_tag *t = list_entry<doc_tag>(a);
        at[as_chars(doc_tag_name(t))] = {t->x, t->y};
    }
    ASSERT_EQ(at.count("here"), 1u);
    int top = at["here"].second;
    ASSERT_LT(top, f->y);
    EXPECT_EQ(cell_char(doc_get_cell(f, 3, top)), 0xda);
    ASSERT_EQ(at.count("after"), 1u);
    int after = at["after"].second;
    ASSERT_LT(after, f->y);
    EXPECT_EQ(cell_char(doc_get_cell(f, 3, after)), 'm');
    release(f);
}

// Each nested table is measured a fixed number of times whatever the
// depth: the passes grow with the number of tables, not exponentially.
TEST_F(table_test, nesting_costs_a_fixed_number_of_passes_per_table)
{
    std::vector<long> passes;
    std::string src = "deep";
    for (int depth = 1; depth <= MAX_TABLE_DEPTH; depth++) {
        src = "<table border=1><tr><td>level " + std::to_string(depth) + " " +
              src + "<td>side<tr><td colspan=2>below</table>";
        table_cell_passes = 0;
        formatted_doc *f = format(src);
        ASSERT_TRUE(f);
        release(f);
        passes.push_back(table_cell_passes);
    }
    for (std::size_t i = 1; i < passes.size(); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_LE(passes[i], passes[0] * static_cast<long>(i + 1) * 2);
    }
}

// Grids that a page can ask for but no page needs: nothing may crash or
// leak, and the text is shown, as a table or, when the grid is too large
// for one, as text.
TEST_F(table_test, hostile_grids_keep_their_text)
{
    std::string many_columns = "<table border=1><tr>";
    for (int i = 0; i < TABLE_MAX_COLUMNS + 5; i++)
        many_columns += "<td>c" + std::to_string(i);
    many_columns += "</table>";
    std::string wide_rows = "<table>";
    for (int i = 0; i < 200; i++)
        wide_rows += "<tr><td colspan=1000>row" + std::to_string(i);
    wide_rows += "</table>";
    std::string unclosed;
    for (int i = 0; i < 40; i++)
        unclosed += "<table><tr><td>level" + std::to_string(i) + " ";
    std::string spans;
    for (int i = 0; i < 50; i++)
        spans += "<td colspan=0 rowspan=0>s" + std::to_string(i) +
                 "<td rowspan=99999 colspan=99999>t" + std::to_string(i) +
                 "<tr>";
    const std::string cases[] = {
        "<table><tr><td colspan=99999 rowspan=99999>big<td>next</table>",
        "<table><td><td rowspan=5><tr><tr><tr>x</table>",
        "<table><colgroup span=99999><col span=99999><tr><td width=99999*>a"
        "<td width=9999999>b</table>",
        "<table border=1 width=9999999><tr><td width=9999999>a<td "
        "width=99999%>b</table>",
        "<table><tr><td><pre>" + std::string(30000, 'w') +
            "</pre><td>z</table>",
        many_columns,
        wide_rows,
        unclosed,
        "<table>" + spans + "</table>",
        "<table border=1 cellpadding=100 cellspacing=-3 frame=lhs "
        "rules=groups><tr><td>a<tbody><td>b</table>",
        "<table><caption><table><tr><td>in caption</table></caption><tr>"
        "<td>cell</table>",
        "<table></table><table><tr></tr></table><table><td></table>",
        "<table>" + std::string(2000, '<') + "a b=" + "</table>",
    };
    for (const std::string &src : cases) {
        SCOPED_TRACE(src.substr(0, 80));
        std::string out = dump(src);
        std::vector<std::string> missing =
            missing_words(table_words(src, opt.assume_codepage), out);
        EXPECT_TRUE(missing.empty())
            << missing.size() << " words missing, first " << missing[0];
        EXPECT_TRUE(list_is_empty(&format_stack));
        EXPECT_EQ(table_depth, 0);
    }
}

// Every allocation of a document with nested tables, stray text and
// spans may fail: the document is still made, nothing leaks, and the
// stack and the table depth are as before.
TEST_F(table_test, allocation_failures_leave_nothing_behind)
{
    const std::string src =
        "<p>start<table border=1><caption>cap</caption><tr><th>h1<th>h2"
        "<tr><td rowspan=2>a<td><table><tr><td><a href=x>x</a><td>y</table>"
        "<tr><td colspan=0>b</table>end";
    for_each_allocation_failure(
        [&] {
            formatted_doc *f = format(src);
            if (f)
                release(f);
            cache_entry_rec *e;
            if (cache_lookup(as_bytes(doc_url), &e) == 0)
                cache_delete(e);
            cp_free_tables();
        },
        [&] {
            EXPECT_TRUE(list_is_empty(&format_stack));
            EXPECT_EQ(table_depth, 0);
        });
}

// ---------------------------------------------------------------------------
// The documentation installed on this system.

inline constexpr int CORPUS_SHARDS = 6;

class table_corpus : public table_test,
                     public ::testing::WithParamInterface<int> {};

// A sixth of the pages with tables, formatted as -dump formats them: no
// internal error, no sanitizer report, no leak, and every word of every
// table in the output.
TEST_P(table_corpus, every_word_of_every_table_is_shown)
{
    static const std::vector<std::string> files = html_files("/usr/share/doc");
    if (files.empty())
        GTEST_SKIP() << "no HTML documentation installed under /usr/share/doc "
                        "(scripts/test installs python3-doc and "
                        "postgresql-doc)";
    int pages = 0;
    for (std::size_t i = GetParam(); i < files.size(); i += CORPUS_SHARDS) {
        std::string src = file_bytes(files[i]);
        bool has_table = false;
        for (std::size_t at = src.find('<');
             at != std::string::npos && !has_table; at = src.find('<', at + 1))
            has_table = src.size() - at > 6 &&
                        name_is(as_bytes(src.c_str() + at + 1), 5, "TABLE");
        if (!has_table)
            continue;
        SCOPED_TRACE(files[i]);
        pages++;
        std::string out = dump(src);
        std::vector<std::string> missing =
            missing_words(table_words(src, opt.assume_codepage), out);
        EXPECT_TRUE(missing.empty())
            << missing.size() << " words missing, first " << missing[0];
        cp_free_tables();
        ASSERT_EQ(mem_total, start_total);
    }
    RecordProperty("pages", pages);
}

INSTANTIATE_TEST_SUITE_P(shards, table_corpus,
                         ::testing::Range(0, CORPUS_SHARDS));

} // namespace

// A cell of text is formatted three times: measured for its extremes and
// at its width (which gives its height too), then drawn. A cell holding a
// table still needs its own height pass: four for the outer cell, three
// for the inner one.
TEST_F(table_test, text_cells_are_not_measured_again_for_their_height)
{
    struct case_ {
        const char *src;
        long passes;
    };
    for (case_ c :
         {case_{"<table><tr><td>a b<td>c</table>", 6},
          case_{"<table><tr><td>a<tr><td>b<tr><td>c</table>", 9},
          case_{"<table><tr><td><table><tr><td>x</table></table>", 7}}) {
        table_cell_passes = 0;
        formatted_doc *f = format(c.src);
        ASSERT_TRUE(f);
        release(f);
        EXPECT_EQ(table_cell_passes, c.passes) << c.src;
    }
}
