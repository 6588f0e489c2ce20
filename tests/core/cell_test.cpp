// The clusters of a character and its marks: interning, composition, what
// joins and what does not, the limits.
#include "core/cell.h"
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using chars = std::vector<std::uint32_t>;

// The code that shows ch with the marks.
cell_code
joined(cell_code ch, const chars &marks)
{
    return cell_code_add_marks(ch, marks.data(),
                               static_cast<int>(marks.size()));
}

// The base and the marks a code stands for.
chars
spelled(cell_code ch)
{
    chars out{cell_code_base(ch)};
    std::uint32_t marks[CELL_CLUSTER_MARKS];
    for (int i = 0, n = cell_code_marks(ch, marks); i < n; i++)
        out.push_back(marks[i]);
    return out;
}

} // namespace

TEST(cell_test, marks_join_their_character_composed_or_as_a_cluster)
{
    const chars eight_acutes(8, 0x0301);
    struct {
        const char *what;
        cell_code ch;
        chars marks;
        chars shown;  // Base and marks of the result.
        bool cluster; // Whether that is a cluster code.
    } const cases[] = {
        {"composed", 'e', {0x0301}, {0xE9}, false},
        {"composed, then a cluster",
         'e',
         {0x0301, 0x0323},
         {0xE9, 0x0323},
         true},
        {"composed twice", 'e', {0x0323, 0x0302}, {0x1EC7}, false},
        {"no letter for it", 'q', {0x0301}, {'q', 0x0301}, true},
        {"Thai vowel sign", 0x0E01, {0x0E47}, {0x0E01, 0x0E47}, true},
        {"virama", 0x0928, {0x094D}, {0x0928, 0x094D}, true},
        {"Hangul syllable", 0x1100, {0x1161, 0x11A8}, {0xAC01}, false},
        {"after a wide character", 0x65E5, {0x0301}, {0x65E5, 0x0301}, true},
        {"no-break space", 1, {0x0301}, {1, 0x0301}, true},
        {"space", ' ', {0x0301}, {' '}, false},
        {"code 0", 0, {0x0301}, {0}, false},
        {"wide tail", CELL_WIDE_TAIL, {0x0301}, {CELL_WIDE_TAIL}, false},
        {"control", 7, {0x0301}, {7}, false},
        {"C1 control", 0x85, {0x0301}, {0x85}, false},
        {"joiner", 'a', {0x200D}, {'a'}, false},
        {"variation selector", 0x2764, {0xFE0F}, {0x2764}, false},
        {"spacing mark", 0x0939, {0x093F}, {0x0939}, false},
        {"no marks", 'a', {}, {'a'}, false},
        {"past the limit", 'q', chars(11, 0x0301), {}, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        cell_code c = joined(tc.ch, tc.marks);
        EXPECT_EQ(cell_code_is_cluster(c), tc.cluster);
        chars want = tc.shown;
        if (want.empty()) { // The limit: the first marks stay.
            want = {'q'};
            want.insert(want.end(), eight_acutes.begin(), eight_acutes.end());
        }
        EXPECT_EQ(spelled(c), want);
        // The same characters give the same code, however they came.
        EXPECT_EQ(joined(tc.ch, tc.marks), c);
    }
    // Marks one at a time make the cluster of all of them at once; the
    // cluster of fewer is another code.
    cell_code one = cell_code_add_mark('q', 0x0323);
    EXPECT_EQ(cell_code_add_mark(one, 0x0301), joined('q', {0x0323, 0x0301}));
    EXPECT_NE(one, joined('q', {0x0323, 0x0301}));
    EXPECT_NE(joined('q', {0x0323, 0x0301}), joined('q', {0x0301, 0x0323}));
    // A full cluster takes no more marks.
    cell_code full = joined('q', eight_acutes);
    EXPECT_EQ(cell_code_add_mark(full, 0x0323), full);
}

TEST(cell_test, a_cluster_has_the_width_and_the_utf8_of_its_characters)
{
    cell_code wide = cell_code_add_mark(0x65E5, 0x0301);
    EXPECT_EQ(cell_code_base(wide), 0x65E5u);
    EXPECT_EQ(unicode_width(cell_code_base(wide)), 2);
    cell_code thai = joined(0x0E19, {0x0E49});
    unsigned char out[CELL_MARKS_UTF8_MAX];
    int n = cell_code_marks_utf8(thai, out);
    EXPECT_EQ(
        std::string(reinterpret_cast<char *>(out), static_cast<std::size_t>(n)),
        "\xE0\xB9\x89");
    EXPECT_EQ(cell_code_marks_utf8('a', out), 0);
    // A code above the wide tail that no cluster was given shows U+FFFD
    // and has no marks; marks do not join it.
    cell_code unknown = CELL_CLUSTER_FIRST + CELL_CLUSTER_MAX - 1;
    EXPECT_EQ(cell_code_base(unknown), UNICODE_REPLACEMENT);
    EXPECT_EQ(cell_code_marks_utf8(unknown, out), 0);
    EXPECT_EQ(cell_code_add_mark(unknown, 0x0301), unknown);
    // Cells keep the code with its attribute.
    cell c = make_cell(thai, make_attr(COLOR_RED, COLOR_BLUE, ATTR_BOLD));
    EXPECT_EQ(cell_char(c), thai);
    EXPECT_FALSE(cell_is_wide_tail(c));
    EXPECT_FALSE(is_blank_char(cell_char(c)));
}

// The table is the process's own, so it is filled in a child process.
TEST(cell_test, a_full_table_drops_marks_and_keeps_what_it_has)
{
    EXPECT_EXIT(
        {
            cell_code first = cell_code_add_mark('q', 0x0301);
            // Distinct clusters until the table holds no more.
            std::uint32_t base = 0x4E00;
            while (cell_cluster_count() < CELL_CLUSTER_MAX)
                if (!cell_code_is_cluster(cell_code_add_mark(base++, 0x0301)))
                    std::_Exit(1);
            bool ok =
                // A new cluster (none of the other tests makes these):
                // the marks go, a composition stays.
                cell_code_add_mark(0x0E02, 0x0E48) == 0x0E02 &&
                joined('a', {0x0301, 0x0324}) == 0xE1 &&
                // The clusters made before are found as they were.
                cell_code_add_mark('q', 0x0301) == first &&
                cell_code_add_mark(0x4E00, 0x0301) != 0x4E00 &&
                cell_code_base(CELL_CLUSTER_FIRST + CELL_CLUSTER_MAX - 1) ==
                    base - 1;
            std::_Exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
