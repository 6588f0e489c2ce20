// Framesets in formatted documents: the sizes from "cols" and "rows", the
// grid recorded for nested framesets, and the link lines of frames that are
// not laid out, in-process and through the program's -dump.
#include "document/frames.h"

#include "document/formatted_source.h"
#include "document/html.h"
#include "support/leak_check.h"
#include "support/run_program.h"
#include "support/test_files.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::string
str(const unsigned char *s)
{
    return s ? std::string(as_chars(s)) : std::string("(none)");
}

std::vector<int>
widths(const std::string &text, int total, int pixels)
{
    int *sizes, count;
    if (parse_frame_widths(as_bytes(text.c_str()), total, pixels, &sizes,
                           &count) != 0) {
        ADD_FAILURE() << "out of memory";
        return {};
    }
    std::vector<int> v(sizes, sizes + count);
    mem_free(sizes);
    return v;
}

// The grid as text: one line per cell, nested framesets indented below
// their cell.
void
describe(frameset_layout *fs, int indent, std::string &out)
{
    out += std::string(static_cast<std::size_t>(indent), ' ') + "frameset " +
           std::to_string(fs->x) + "x" + std::to_string(fs->y) + " depth " +
           std::to_string(fs->depth) + "\n";
    for (int i = 0; i < fs->n; i++) {
        const frame_cell &c = frameset_cells(fs)[i];
        out += std::string(static_cast<std::size_t>(indent) + 1, ' ') +
               std::to_string(i % fs->x) + "," + std::to_string(i / fs->x) +
               " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        if (c.name)
            out += " frame \"" + str(c.name) + "\" <" + str(c.url) + ">";
        out += "\n";
        if (c.subframe)
            describe(c.subframe, indent + 2, out);
    }
}

std::string
describe(formatted_doc *d)
{
    std::string out;
    if (d->frameset)
        describe(d->frameset, 0, out);
    return out;
}

class frames_test : public leak_checked {
  protected:
    doc_options opt = test_doc_options();
};

} // namespace

TEST_F(frames_test, sizes_come_from_pixels_percentages_and_shares)
{
    struct {
        const char *text;
        int total, pixels;
        std::vector<int> sizes;
    } const cases[] = {
        // Too much for the width: scaled down, the rest to the first.
        {"50%,50%", 80, FRAME_COL_PIXELS, {40, 39}},
        {"60%,60%", 80, FRAME_COL_PIXELS, {40, 39}},
        // Too little and nothing relative: scaled up.
        {"25%,25%", 80, FRAME_COL_PIXELS, {40, 39}},
        // The spare cells go to the shares; what truncation leaves, to the
        // first shares in order.
        {"*,2*", 80, FRAME_COL_PIXELS, {27, 52}},
        {"0*, *", 80, FRAME_COL_PIXELS, {40, 39}},
        {"1*,1*,1*", 23, FRAME_ROW_PIXELS, {7, 7, 7}},
        // Pixels are rounded to cells of 10 by 16 pixels.
        {"100,*", 80, FRAME_COL_PIXELS, {10, 69}},
        {"160,*", 23, FRAME_ROW_PIXELS, {10, 12}},
        {"200, 30% ,*", 80, FRAME_COL_PIXELS, {20, 24, 34}},
        {"20%,*", 23, FRAME_ROW_PIXELS, {4, 18}},
        // What is no size takes the whole area.
        {"", 80, FRAME_COL_PIXELS, {80}},
        {"abc", 80, FRAME_COL_PIXELS, {80}},
        {"*", 0, FRAME_COL_PIXELS, {1}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.text) + " in " + std::to_string(tc.total));
        EXPECT_EQ(widths(tc.text, tc.total, tc.pixels), tc.sizes);
    }
}

TEST_F(frames_test, hostile_lists_fit_the_area_they_have)
{
    // Every list ends up filling its area exactly, one separator between
    // neighbours, every frame at least one cell, and never more frames than
    // fit side by side.
    std::string many = "1";
    for (int i = 1; i < 65536; i++)
        many += ",1";
    std::string shares = "*";
    for (int i = 1; i < 65536; i++)
        shares += ",2000000000*";
    struct {
        std::string text;
        int total;
    } const cases[] = {
        {many, 80},
        {many, 1},
        {shares, 25},
        {"2000000000%,2000000000*,2000000000", 80},
        {"99999999999999999999999,1", 80},
        {"1000,1,1,1", 10},
        {"-5,-7*,%", 80},
        {many, 100000000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text.substr(0, 40) + " in " + std::to_string(tc.total));
        std::vector<int> s = widths(tc.text, tc.total, FRAME_COL_PIXELS);
        int total = std::min(tc.total, 100000);
        ASSERT_FALSE(s.empty());
        EXPECT_LE(static_cast<int>(s.size()), (total + 1) / 2);
        long sum = std::accumulate(s.begin(), s.end(), 0L);
        EXPECT_EQ(sum + static_cast<long>(s.size()) - 1, total);
        for (int v : s)
            EXPECT_GE(v, 1);
    }
}

TEST_F(frames_test, frames_left_empty_in_the_widest_area_each_get_a_cell)
{
    // One frame takes the whole area and the rest round to nothing: every
    // empty frame gets a cell from the largest, which keeps the one cell
    // left over. (Filling them by searching the list once per empty frame
    // took seconds at this size.)
    std::string text = "99999999";
    for (int i = 1; i < 50000; i++)
        text += ",1";
    std::vector<int> s = widths(text, 100000, FRAME_COL_PIXELS);
    ASSERT_EQ(s.size(), 50000u);
    EXPECT_EQ(std::accumulate(s.begin(), s.end(), 0L) + 49999, 100000);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), 1);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[1], 1);
    EXPECT_EQ(s[49999], 1);
}

TEST_F(frames_test, nested_framesets_record_their_grid)
{
    formatted_source fs(
        "<base href=http://site.example/>"
        "<frameset rows=\"20%,*\">"
        "<frame src=top.html name=banner>"
        "<frameset cols=\"200,30%,*\">"
        "<frame src=menu.html name=menu><frame src=main.html>"
        "<frameset rows=\"2*,*\"><frame name=detail src=detail.html>"
        "<frame name=\"\" src=\"notes.html\"></frameset>"
        "</frameset></frameset>",
        opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_frameset);
    EXPECT_EQ(describe(d),
              "frameset 1x2 depth 0\n"
              " 0,0 80x4 frame \"banner\" <http://site.example/top.html>\n"
              " 0,1 80x18\n"
              "  frameset 3x1 depth 1\n"
              "   0,0 20x18 frame \"menu\" <http://site.example/menu.html>\n"
              "   1,0 24x18 frame \"http://site.example/main.html\" "
              "<http://site.example/main.html>\n"
              "   2,0 34x18\n"
              "    frameset 1x2 depth 2\n"
              "     0,0 34x11 frame \"detail\" "
              "<http://site.example/detail.html>\n"
              "     0,1 34x6 frame \"http://site.example/notes.html\" "
              "<http://site.example/notes.html>\n");
    EXPECT_EQ(d->y, 0);
    EXPECT_EQ(d->link_count, 0);
}

TEST_F(frames_test, a_grid_takes_the_frames_it_has_room_for)
{
    // A frame without src has an empty URL; extra frames are left out,
    // missing ones leave cells empty; a second frameset at the top is
    // dropped and its frames become lines.
    formatted_source fs("<frameset cols=*,*,*><frame name=a>"
                        "<frameset><frame name=b><frame name=lost></frameset>"
                        "</frameset>"
                        "<frameset><frame name=second src=s.html></frameset>",
                        opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    EXPECT_EQ(describe(d), "frameset 3x1 depth 0\n"
                           " 0,0 26x23 frame \"a\" <>\n"
                           " 1,0 26x23\n"
                           "  frameset 1x1 depth 1\n"
                           "   0,0 26x23 frame \"b\" <>\n"
                           " 2,0 26x23\n");
    EXPECT_EQ(fs.text(), "   Frame: second\n");
}

TEST_F(frames_test, nesting_ends_below_the_deepest_level_laid_out)
{
    // Seven levels: the seventh is not made, and its frames go nowhere.
    std::string src;
    for (int level = 0; level < 7; level++)
        src += "<frameset cols=*,*><frame name=f" + std::to_string(level) + ">";
    src += "<frame name=inner>";
    opt.width = 1000; // Room for two columns at every level.
    formatted_source fs(src, opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    frameset_layout *fs_at = d->frameset;
    int levels = 0;
    while (fs_at) {
        levels++;
        const frame_cell *c = frameset_cells(fs_at);
        EXPECT_EQ(str(c[0].name), "f" + std::to_string(fs_at->depth));
        fs_at = c[1].subframe;
        if (!fs_at) {
            EXPECT_EQ(c[1].name, nullptr);
        }
    }
    EXPECT_EQ(levels, MAX_FRAME_DEPTH + 1);
    EXPECT_EQ(describe(d).find("inner"), std::string::npos);
    EXPECT_EQ(d->y, 0);
}

TEST_F(frames_test, frames_not_laid_out_are_link_lines)
{
    struct {
        const char *html;
        int frames;
        const char *frame_name;
        std::string text, url, target;
    } const cases[] = {
        {"<frameset><frame src=a name=x></frameset>", 0, "", "   Frame: x\n",
         "http://example.com/dir/a", ""},
        {"<frame src=lone.html>", 1, "",
         "   Frame: "
         "http://example.com/dir/lone.html\n",
         "http://example.com/dir/lone.html", ""},
        {"<frame src=a name='a&amp;amp;b'>", 0, "", "   Frame: a&amp;b\n",
         "http://example.com/dir/a", ""},
        {"<iframe src=i.html name=in>", 1, "top", "   IFrame: in\n",
         "http://example.com/dir/i.html", "top"},
        {"<iframe src=i.html>", 1, "", "   IFrame\n",
         "http://example.com/dir/i.html", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.html);
        opt.frames = tc.frames;
        unsigned char name[8];
        std::strcpy(as_chars(name), tc.frame_name);
        opt.frame_name = name;
        formatted_source fs(tc.html, opt);
        formatted_doc *d = fs.doc();
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->is_frameset);
        EXPECT_EQ(fs.text(), tc.text);
        ASSERT_EQ(d->link_count, 1);
        EXPECT_EQ(d->links[0].type, LINK_HYPERTEXT);
        EXPECT_EQ(str(d->links[0].url), tc.url);
        EXPECT_EQ(str(d->links[0].target), tc.target);
    }
}

TEST_F(frames_test, noframes_shows_only_when_frames_are_off)
{
    const char *src = "<noframes>Get <a href=x>frames</a></noframes> end";
    struct {
        int frames;
        const char *text;
    } const cases[] = {{1, "   end\n"}, {0, "   Get frames end\n"}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.frames);
        opt.frames = tc.frames;
        formatted_source fs(src, opt);
        ASSERT_TRUE(fs.doc());
        EXPECT_EQ(fs.text(), tc.text);
    }
}

TEST_F(frames_test, a_frameset_of_65536_columns_stays_within_the_screen)
{
    std::string cols = "*";
    for (int i = 1; i < 65536; i++)
        cols += ",*";
    formatted_source fs("<frameset cols=\"" + cols + "\" rows=\"" + cols +
                            "\"><frame name=a></frameset>",
                        opt);
    ASSERT_TRUE(fs.doc());
    frameset_layout *f = fs.doc()->frameset;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->x, 40);
    EXPECT_EQ(f->y, 12);
    EXPECT_EQ(f->n, 40 * 12);
}

TEST_F(frames_test, running_out_of_memory_skips_frames_cleanly)
{
    const std::string src =
        "<frameset rows=*,*><frame name=a src=a.html>"
        "<frameset cols=50%,*><frame name=b src=b.html><frame src=c.html>"
        "</frameset></frameset><iframe src=i name=j>";
    for_each_allocation_failure(
        [&] {
            formatted_source fs(src, opt);
            if (fs.doc() && fs.doc()->frameset)
                (void)describe(fs.doc());
        },
        [] {});
}

// With frames on the documents are the grid of frames. The pages are the
// renderer's golden pages, which -dump shows with frames off; the files
// under tests/golden/frames/ hold the text and the grid.
TEST_F(frames_test, frame_pages_with_frames_on_match_their_golden_files)
{
    for (const char *name : {"frameset", "noframes"}) {
        SCOPED_TRACE(name);
        std::string html = file_bytes(std::string(ZEMTA_GOLDEN_DIR) +
                                      "/render/" + name + ".html");
        ASSERT_FALSE(html.empty());
        formatted_source fs(html, opt, "file:///golden/page.html");
        ASSERT_TRUE(fs.doc());
        std::string out = fs.text() + "--- frames\n" + describe(fs.doc());
        EXPECT_EQ(out, golden(std::string("frames/") + name + ".txt", out));
    }
}
