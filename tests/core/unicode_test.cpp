// UTF-8 coding, display widths and compositions.
#include "core/cell.h"
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(unicode_test, utf8_round_trips_at_every_length_boundary)
{
    struct {
        std::uint32_t value;
        const char *bytes;
    } const cases[] = {
        {0x00, ""}, // The NUL byte itself, checked by length below.
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x65E5, "\xE6\x97\xA5"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        unsigned char out[UTF8_MAX_BYTES];
        int n = utf8_encode(tc.value, out);
        std::string want = tc.value ? tc.bytes : std::string(1, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out),
                              static_cast<std::size_t>(n)),
                  want);
        int used;
        EXPECT_EQ(utf8_decode(out, n, &used),
                  static_cast<std::int32_t>(tc.value));
        EXPECT_EQ(used, n);
    }
    // What is no scalar value goes out as the replacement character.
    for (std::uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
        unsigned char out[UTF8_MAX_BYTES];
        EXPECT_EQ(utf8_encode(bad, out), 3);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3),
                  "\xEF\xBF\xBD");
    }
}

TEST(unicode_test, bad_utf8_is_refused_one_byte_at_a_time)
{
    const char *const cases[] = {
        "\x80",             // A continuation byte alone.
        "\xC0\xAF",         // Overlong forms.
        "\xC1\xBF",         //
        "\xE0\x9F\xBF",     //
        "\xF0\x8F\xBF\xBF", //
        "\xED\xA0\x80",     // A surrogate.
        "\xF4\x90\x80\x80", // Beyond U+10FFFF.
        "\xF5\x80\x80\x80", //
        "\xFF",             //
        "\xC3",             // Cut short.
        "\xE6\x97",         //
        "\xE6\x41\xA5",     // An ASCII byte inside.
    };
    for (const char *bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        int used = -1;
        EXPECT_EQ(utf8_decode(reinterpret_cast<const unsigned char *>(bytes),
                              static_cast<int>(std::strlen(bytes)), &used),
                  -1);
        EXPECT_EQ(used, 1);
    }
    int used = -1;
    EXPECT_EQ(
        utf8_decode(reinterpret_cast<const unsigned char *>(""), 0, &used), -1);
    EXPECT_EQ(used, 0);
}

TEST(unicode_test, a_sequence_cut_by_the_end_is_found)
{
    struct {
        const char *bytes;
        int cut;
    } const cases[] = {
        {"abc", 0},
        {"ab\xC3", 1},
        {"a\xE6\x97", 2},
        {"\xF0\x9F\x98", 3},
        {"\xC3\xA9", 0},
        {"a\x80", 0},
        {"a\xE0\x80", 0}, // No character starts E0 80.
        {"\xE6\x97\xA5\xE6", 1},
        {"", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::PrintToString(tc.bytes));
        EXPECT_EQ(
            utf8_cut_at_end(reinterpret_cast<const unsigned char *>(tc.bytes),
                            static_cast<int>(std::strlen(tc.bytes))),
            tc.cut);
    }
}

TEST(unicode_test, widths_follow_the_unicode_data)
{
    struct {
        std::uint32_t value;
        int width;
    } const cases[] = {
        {'a', 1},      {0xE9, 1},    {0x0301, 0}, // Combining acute.
        {0x20DD, 0},                              // Enclosing circle.
        {0x200B, 0},   {0x200D, 0},  {0xFEFF, 0}, // Zero-width and BOM.
        {0x00AD, 1}, // The soft hyphen is shown where it is kept.
        {0x0600, 1}, // A prepended mark is shown.
        {0x1160, 0}, // A Hangul vowel joining its consonant.
        {0x1100, 2},   {0x3042, 2},  {0x65E5, 2},
        {0xAC00, 2},   {0xFF21, 2}, // Fullwidth A.
        {0xFF61, 1},                // Halfwidth ideographic full stop.
        {0x1F600, 2},  {0x20000, 2}, {0x0416, 1},
        {0x2500, 1},   {0x0E01, 1},  {0x0E31, 0}, // Thai letter and vowel sign.
        {0x10FFFF, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(unicode_width(tc.value), tc.width);
    }
}

TEST(unicode_test, marks_that_join_are_the_nonspacing_and_enclosing_ones)
{
    struct {
        std::uint32_t value;
        bool mark;
    } const cases[] = {
        {0x0301, true},  {0x20DD, true},   // Enclosing circle.
        {0x0E31, true},  {0x0E47, true},   // Thai vowel sign and tone.
        {0x094D, true},  {0x0BCD, true},   // Viramas.
        {0x1160, true},                    // A Hangul vowel.
        {0x093F, false},                   // A spacing mark takes a cell.
        {0x200D, false}, {0x200C, false},  // The joiners.
        {0xFE0F, false}, {0xE0100, false}, // Variation selectors.
        {0x00AD, false}, {'a', false},     {0x10FFFF, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(unicode_is_mark(tc.value), tc.mark);
        if (tc.mark) {
            EXPECT_EQ(unicode_width(tc.value), 0);
        }
    }
}

TEST(unicode_test, marks_compose_where_unicode_has_one_character)
{
    struct {
        std::uint32_t base, mark, result;
    } const cases[] = {
        {'e', 0x0301, 0xE9},      {'A', 0x030A, 0xC5},
        {0x0415, 0x0308, 0x0401}, // Cyrillic IO.
        {0x1EA0, 0x0302, 0x1EAC}, // A composed letter takes a second mark.
        {'q', 0x0301, 0},         // No such letter.
        {0x1100, 0x1161, 0xAC00}, // Hangul: consonant and vowel,
        {0xAC00, 0x11A8, 0xAC01}, // then a final consonant.
        {0xAC01, 0x11A8, 0},      // A syllable with one takes no other.
        {0x0F40, 0x0FB5, 0},      // Excluded from composition.
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.base);
        EXPECT_EQ(unicode_compose(tc.base, tc.mark), tc.result);
    }
}

TEST(unicode_test, cells_hold_every_scalar_value_and_the_wide_tail)
{
    for (cell_code ch : {cell_code{0}, cell_code{'x'}, cell_code{0x65E5},
                         cell_code{0x10FFFF}}) {
        cell c = make_cell(ch, make_attr(COLOR_RED, COLOR_BLUE, ATTR_BOLD));
        EXPECT_EQ(cell_char(c), ch);
        EXPECT_EQ(cell_attr(c), make_attr(COLOR_RED, COLOR_BLUE, ATTR_BOLD));
        EXPECT_FALSE(cell_is_wide_tail(c));
        EXPECT_NE(c, 0xFFFFFFFFu);
    }
    cell t = make_wide_tail(make_attr(COLOR_WHITE, COLOR_BLACK, ATTR_FRAME));
    EXPECT_TRUE(cell_is_wide_tail(t));
    EXPECT_EQ(cell_attr(t), make_attr(COLOR_WHITE, COLOR_BLACK));
    EXPECT_NE(make_cell(0xFF, 0xFF), 0xFFFFFFFFu);
}
