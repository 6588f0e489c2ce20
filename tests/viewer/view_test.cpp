// The text output of a formatted document: what each cell becomes, line
// ends, the output buffer, and write errors.
#include "viewer/view.h"

#include "document/formatted_source.h"
#include "document/html_r.h"
#include "support/leak_check.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A document made of lines of cells, without a cache entry behind it.
class view_test : public leak_checked {
  protected:
    std::vector<std::vector<cell>> rows;
    std::vector<doc_line> lines;
    formatted_doc doc = {};

    formatted_doc *make()
    {
        lines.clear();
        for (auto &r : rows)
            lines.push_back({static_cast<int>(r.size()), 0, 0, r.data()});
        doc.lines = lines.data();
        doc.y = static_cast<int>(lines.size());
        return &doc;
    }

    static std::string output(formatted_doc *d)
    {
        std::string s;
        EXPECT_TRUE(written_text(d, &s));
        return s;
    }
};

std::vector<cell>
text_cells(const std::string &s, attr_byte attr = 7)
{
    std::vector<cell> v;
    for (unsigned char c : s)
        v.push_back(make_cell(c, attr));
    return v;
}

} // namespace

TEST_F(view_test, each_cell_becomes_one_byte)
{
    struct {
        unsigned char ch;
        attr_byte attr;
        char out;
    } const cases[] = {
        {'a', 7, 'a'},
        {' ', 0x38, ' '},
        // Blank cells: the padding of list numbers and no-break spaces.
        {0, 7, ' '},
        {1, 7, ' '},
        // Control bytes never reach the reader's terminal.
        {7, 7, '.'},
        {8, 7, '.'},
        {27, 7, '.'},
        {31, 7, '.'},
        {127, 7, '.'},
        // A byte of the output code page stays as it is.
        {233, 7, static_cast<char>(233)},
        // The same code is a frame character only with the frame flag.
        {196, 7, static_cast<char>(196)},
        {196, ATTR_FRAME | 7, '-'},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.ch));
        rows = {{make_cell(tc.ch, tc.attr)}};
        EXPECT_EQ(output(make()), std::string(1, tc.out) + "\n");
    }
}

TEST_F(view_test, frame_characters_become_ascii)
{
    // The replacement of every frame code 176-223.
    const std::string expected = "   ||||++||+++++"  // 176-191
                                 "+--|-+||++--|-+-"  // 192-207
                                 "---++++++++     "; // 208-223
    std::vector<cell> row;
    for (int c = 176; c <= 223; c++)
        row.push_back(make_cell(static_cast<unsigned char>(c), ATTR_FRAME));
    rows = {row};
    EXPECT_EQ(output(make()), expected + "\n");
}

TEST_F(view_test, lines_end_in_line_feeds)
{
    rows = {text_cells("first"), {}, text_cells("  third  ")};
    EXPECT_EQ(output(make()), "first\n\n  third  \n");
    rows = {};
    EXPECT_EQ(output(make()), "");

    // More than the output buffer holds: written in several pieces.
    std::string big;
    rows.clear();
    for (int i = 0; i < 4000; i++) {
        std::string line = std::to_string(i) + std::string(60, 'x');
        rows.push_back(text_cells(line));
        big += line + "\n";
    }
    ASSERT_GT(big.size(), 3u * 65536);
    EXPECT_EQ(output(make()), big);
}

TEST_F(view_test, write_errors_give_minus_one)
{
    rows = {text_cells("text")};
    formatted_doc *d = make();
    // A descriptor open only for reading.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_doc_text(d, fd), -1);
    EXPECT_EQ(errno, EBADF);
    close(fd);

    // A pipe whose reader is gone.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_doc_text(d, p[1]), -1);
    EXPECT_EQ(errno, EPIPE);
    std::signal(SIGPIPE, old);
    close(p[1]);
}
