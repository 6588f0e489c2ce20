// Code pages, entities and text conversion, checked against the system's
// converter (iconv) where it knows the page.
#include "document/charsets.h"

#include "support/leak_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

// The conversion table is module state; every test releases it.
class charsets_test : public leak_checked {
  protected:
    void TearDown() override
    {
        cp_free_tables();
        leak_checked::TearDown();
    }
};

constexpr int ASCII = 0, LATIN1 = 1, LATIN2 = 2, LATIN4 = 3, ISO_CYRILLIC = 4,
              ISO_GREEK = 5, LATIN7 = 7, LATIN10 = 9, WIN1250 = 10,
              WIN1251 = 11, WIN1257 = 12, CP437 = 13, CP737 = 14, CP852 = 16,
              CP866 = 17, MACROMAN = 19, KAMENICKY = 21, KOI8R = 22, TCVN = 24,
              VISCII = 25;

std::string
convert(const cp_convert_table *table, const std::string &text,
        int entity_cp = LATIN1, bool entities = true)
{
    unsigned char *s = convert_text(
        table, reinterpret_cast<const unsigned char *>(text.data()),
        static_cast<int>(text.size()), entity_cp, entities);
    if (!s)
        return "(null)";
    std::string r(reinterpret_cast<char *>(s));
    mem_free(s);
    return r;
}

std::string
show(const unsigned char *s)
{
    return s ? std::string(reinterpret_cast<const char *>(s)) : "(none)";
}

// What iconv makes of `in`, or "(iconv failed)".
std::string
run_iconv(const char *to, const char *from, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "(iconv failed)";
    std::string inbuf = in;
    std::vector<char> outbuf(in.size() * 8 + 16);
    char *ip = inbuf.data();
    std::size_t il = inbuf.size();
    char *op = outbuf.data();
    std::size_t ol = outbuf.size();
    bool ok =
        iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) &&
        iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!ok)
        return "(iconv failed)";
    return std::string(outbuf.data(), op);
}

// UTF-8 of a character of the Basic Multilingual Plane.
std::string
utf8_of(int v)
{
    std::string s;
    if (v < 0x80) {
        s += static_cast<char>(v);
    } else if (v < 0x800) {
        s += static_cast<char>(0xC0 | v >> 6);
        s += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | v >> 12);
        s += static_cast<char>(0x80 | (v >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (v & 0x3F));
    }
    return s;
}

const cp_pair *
find_pair(int cp, int byte)
{
    for (const cp_pair *p = codepage_list[cp].table; p->byte; p++)
        if (p->byte == byte)
            return p;
    return nullptr;
}

TEST_F(charsets_test, every_alias_finds_its_own_page)
{
    ASSERT_EQ(std::size(codepage_list), static_cast<std::size_t>(CP_COUNT));
    for (int i = 0; i < CP_COUNT; i++) {
        SCOPED_TRACE(codepage_list[i].name);
        // What write_codepage writes, read_codepage must read back.
        EXPECT_EQ(cp_lookup(cp_mime_name(i)), i);
        for (const char *const *a = codepage_list[i].aliases; *a; a++) {
            SCOPED_TRACE(*a);
            EXPECT_EQ(cp_lookup(*a), i);
        }
    }
}

TEST_F(charsets_test, lookup_takes_the_longest_alias_anywhere_in_the_name)
{
    struct {
        const char *name;
        int index;
    } const cases[] = {
        {"text/html; charset=ISO-8859-2", LATIN2},
        {"iso-8859-15", 8},
        {"ISO-8859-5", ISO_CYRILLIC}, // Through "8859-5".
        {"ISO-8859-9", 6},
        {"iso-8859-13", LATIN7},
        {"ISO-8859-1", LATIN1},
        {"Latin10", LATIN10},
        {"WINDOWS-1250", WIN1250},
        {"cp1251", WIN1251},
        {"x-cp866-u", 18},
        {"KOI8-R", KOI8R},
        {"\"utf-8\"", CP_UTF8},
        {"x-mac-ce", 20},
        {"macintosh", MACROMAN},
        {"viscii1.1-1", VISCII},
        {"tcvn", TCVN},
        {"us-ascii", ASCII},
        {"windows-1252", -1},
        {"shift_jis", -1},
        {"", -1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(cp_lookup(tc.name), tc.index);
    }
    EXPECT_EQ(cp_lookup(static_cast<const char *>(nullptr)), -1);
}

TEST_F(charsets_test, names_and_first_aliases)
{
    struct {
        int index;
        const char *name;
        const char *mime;
        const char *wire; // What servers are told.
    } const cases[] = {
        {-1, "none", "none", "none"},
        {ASCII, "7-bit ASCII", "us-ascii", "us-ascii"},
        {ISO_CYRILLIC, "ISO 8859-5", "ISO-8895-5", "ISO-8859-5"},
        {6, "ISO 8859-9", "ISO-8895-9", "ISO-8859-9"},
        {WIN1250, "Window$ 1250", "windows-1250", "windows-1250"},
        {18, "CP 1125 (Ukrainian)", "x-cp866-u", "x-cp866-u"},
        {KAMENICKY, "Kamenicky Brothers", "x-kam-cs", "x-kam-cs"},
        {CP_UTF8, "Unicode UTF-8", "utf-8", "utf-8"},
        {CP_COUNT, "none", "none", "none"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.index);
        EXPECT_STREQ(cp_name(tc.index), tc.name);
        EXPECT_STREQ(cp_mime_name(tc.index), tc.mime);
        EXPECT_STREQ(cp_wire_name(tc.index), tc.wire);
        // Both names find the page again.
        EXPECT_EQ(cp_lookup(cp_wire_name(tc.index)),
                  tc.index >= 0 && tc.index < CP_COUNT ? tc.index : -1);
    }
}

// The edge cases of entity decoding and conversion, each on the terminal
// code page it names.
TEST_F(charsets_test, entities_and_references_on_a_terminal)
{
    struct {
        int terminal;
        const char *in;
        const char *out;
    } const cases[] = {
        {LATIN1, "&amp;", "&"},
        {LATIN1, "&AMP;", "&AMP;"},
        {LATIN1, "a &amp", "a &"},
        {LATIN1, "a & b", "a & b"},
        {LATIN1, "&amp&lt;", "&<"},
        {LATIN1, "&lt;;", "<;"},
        {LATIN1, "&amp b", "& b"},
        {LATIN1, "&ampx;", "&ampx;"},
        {LATIN1, "&euro;", "&euro;"},
        {LATIN1, "&;", "&;"},
        {LATIN1, "&#233;", "\xE9"},
        {CP437, "&#233;", "\x82"},
        {ASCII, "&#233;", "e"},
        {LATIN1, "&#233", "\xE9"},
        {LATIN1, "&#x41;", "A"},
        {LATIN1, "&#xe9;&#xE9;", "\xE9\xE9"},
        {LATIN1, "&#X41;", "&#X41;"},
        {LATIN1, "&#65536;", "&#65536;"},
        {LATIN1, "&#00065;", "A"},
        {LATIN1, "&#000065;", "&#000065;"},
        {LATIN1, "&#x10000;", "&#x10000;"},
        {LATIN1, "&#x;", "&#x;"},
        {LATIN1, "a&nbsp;b",
         "a\x01"
         "b"},
        {LATIN1, "a&shy;b", "ab"},
        {WIN1250, "&#150;", "\x96"},
        {LATIN1, "&#150;", "-"},
        {LATIN1, "&#128;", "EUR"},
        // Characters the terminal lacks show as their bytes would.
        {LATIN1, "&#129;", "*"},
        {ASCII, "&#9670;", "*"},
        {ASCII, "&#x25C6;&#x25c6;", "**"},
        {ASCII, "&#xD800;", "*"},
        {LATIN1, "&hellip;", "..."},
        {LATIN2, "&ccaron;", "\xE8"},
        {LATIN10, "&Scomma;&scomma;&Tcomma;", "\xAA\xBA\xDE"},
        {ASCII, "&loz;&lang;&circ;", "<><^"},
        {ASCII, "&mdash;&ndash;&emdash;", "---"},
        {ASCII, "&ldquo;x&rdquo;", "\"x\""},
        {KOI8R, "&Dcy;&acy;", "\xE4\xC1"},
        // A UTF-8 terminal shows every character a reference names.
        {CP_UTF8, "&#x1F600;&#128512;&eacute;&#x10FFFF;",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9\xF4\x8F\xBF\xBF"},
        // What no character stands for is shown as one the page lacks.
        {CP_UTF8, "&#x110000;&#xD800;&#x0001F600;&#12345678;",
         "&#x110000;*&#x0001F600;&#12345678;"},
        {CP_UTF8, "&nbsp;&shy;&#150;&#1;", "\x01\xE2\x80\x93."},
        {LATIN1, "&#x1F600;", "&#x1F600;"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(convert(nullptr, tc.in, tc.terminal), tc.out);
    }
}

// Control characters from references would reach the terminal raw (an
// escape sequence in a title, a bell in -dump output) and "&#0;" would cut
// the string; they show as "." like control bytes in text.
TEST_F(charsets_test, control_references_become_full_stops)
{
    struct {
        const char *in;
        const char *out;
    } const cases[] = {
        {"&#27;[2J", ".[2J"}, {"&#7;", "."},       {"a&#0;b", "a.b"},
        {"&#1;", "."},        {"&#x1f;", "."},     {"&#127;", "."},
        {"&#9;", "\t"},       {"a&#10;b", "a\nb"}, {"&#13;", "\r"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(convert(nullptr, tc.in, LATIN1), tc.out);
    }
    for (int v = 0; v < 128; v++) {
        SCOPED_TRACE(v);
        bool control = (v < 32 && v != 9 && v != 10 && v != 13) || v == 127;
        EXPECT_EQ(show(unicode_to_target(v, ASCII)),
                  control ? "." : std::string(1, static_cast<char>(v)));
    }
}

TEST_F(charsets_test, entity_table_values_come_from_the_right_set)
{
    struct {
        const char *name;
        int value;
    } const cases[] = {
        // HTML 4 wins over the ISO sets.
        {"asymp", 0x2248},
        {"circ", 0x02C6},
        {"isin", 0x2208},
        {"lang", 0x2329},
        {"ni", 0x220B},
        {"rang", 0x232A},
        // In no standard set.
        {"Scomma", 0x0218},
        {"Tcomma", 0x021A},
        {"scomma", 0x0219},
        {"tcomma", 0x021B},
        {"brkbar", 0x00A6},
        {"hibar", 0x00AF},
        {"emdash", 0x2014},
        {"endash", 0x2013},
        {"gcedil", 0x0123},
        // Plain ones from both kinds of set.
        {"amp", 38},
        {"lt", 60},
        {"nbsp", 160},
        {"shy", 173},
        {"hellip", 8230},
        {"b.alpha", 0x03B1},
        {"loz", 0x25CA},
        {"ohm", 0x2126},
        {"zwnj", 0x200C},
        // Capitals are double lines; the 2002 ISO files confuse some.
        {"boxVH", 0x256C},
        {"boxVh", 0x256B},
        {"boxDL", 0x2557},
        {"boxdL", 0x2555},
        {"boxh", 0x2500},
        {"lozf", 0x29EB},
    };
    auto less = [](const entity_row &a, const entity_row &b) {
        return std::strcmp(a.name, b.name) < 0;
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        entity_row key{.name = tc.name};
        auto [first, last] = std::equal_range(
            std::begin(entity_table), std::end(entity_table), key, less);
        ASSERT_NE(first, last);
        for (auto it = first; it != last; ++it)
            EXPECT_EQ(it->value, tc.value);
    }
    EXPECT_TRUE(
        std::is_sorted(std::begin(entity_table), std::end(entity_table), less));
}

TEST_F(charsets_test, fallback_rows_the_replacements_rely_on)
{
    struct {
        int value;
        const char *text;
    } const cases[] = {
        {0x00E9, "e"},     {0x0152, "OE"},   {0x2010, "-"},     {0x2013, "-"},
        {0x2014, "-"},     {0x2015, "-"},    {0x2016, "||"},    {0x2018, "`"},
        {0x2019, "'"},     {0x201C, "\""},   {0x201D, "\""},    {0x201E, "\""},
        {0x201F, "\""},    {0x2020, "/-"},   {0x2021, "/="},    {0x2022, " o "},
        {0x2025, ".."},    {0x2026, "..."},  {0x20AC, "EUR"},   {0x202C, ""},
        {0x00DF, "ss"},    {0x0110, "D"},    {0x0142, "l"},     {0x00BD, "1/2"},
        {0x0416, "Zh"},    {0x0449, "shch"}, {0x03A8, "Ps"},    {0x2260, "!="},
        {0x2270, nullptr}, {0x338D, "ug"},   {0x4E2D, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(show(unicode_to_target(tc.value, ASCII)),
                  tc.text ? tc.text : "(none)");
    }
}

// Every byte of every page iconv knows, against iconv. MacRoman follows
// Apple's published table where glibc's differs; Kamenicky, which iconv
// lacks, is checked against its published table below.
TEST_F(charsets_test, byte_tables_agree_with_iconv)
{
    struct {
        int cp;
        const char *iconv_name;
    } const pages[] = {
        {ASCII, "ANSI_X3.4-1968"},
        {LATIN1, "ISO-8859-1"},
        {LATIN2, "ISO-8859-2"},
        {LATIN4, "ISO-8859-4"},
        {ISO_CYRILLIC, "ISO-8859-5"},
        {ISO_GREEK, "ISO-8859-7"},
        {6, "ISO-8859-9"},
        {LATIN7, "ISO-8859-13"},
        {8, "ISO-8859-15"},
        {LATIN10, "ISO-8859-16"},
        {WIN1250, "CP1250"},
        {WIN1251, "CP1251"},
        {WIN1257, "CP1257"},
        {CP437, "IBM437"},
        {CP737, "CP737"},
        {15, "IBM850"},
        {CP852, "IBM852"},
        {CP866, "IBM866"},
        {18, "CP1125"},
        {MACROMAN, "MACINTOSH"},
        {20, "MAC-CENTRALEUROPE"},
        {KOI8R, "KOI8-R"},
        {23, "KOI8-U"},
        {TCVN, "TCVN5712-1"},
        {VISCII, "VISCII"},
    };
    // (page, byte) -> the value of the published table iconv departs from.
    struct {
        int cp, byte, value;
    } const exceptions[] = {
        {MACROMAN, 0xC6, 0x2206}, // INCREMENT; glibc has GREEK DELTA.
        {MACROMAN, 0xF0, 0xF8FF}, // The Apple logo; glibc a private code.
    };
    int checked = 0;
    for (const auto &page : pages) {
        SCOPED_TRACE(page.iconv_name);
        iconv_t cd = iconv_open("UTF-32LE", page.iconv_name);
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "iconv lacks it";
        for (int b = 128; b < 256; b++) {
            SCOPED_TRACE(b);
            char in = static_cast<char>(b);
            char *ip = &in;
            std::size_t il = 1;
            unsigned char out[16];
            char *op = reinterpret_cast<char *>(out);
            std::size_t ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            bool ok =
                iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) &&
                iconv(cd, nullptr, nullptr, &op, &ol) !=
                    static_cast<std::size_t>(-1);
            int expected = -1;
            if (ok && op - reinterpret_cast<char *>(out) == 4)
                expected = out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24;
            for (const auto &e : exceptions)
                if (e.cp == page.cp && e.byte == b)
                    expected = e.value;
            const cp_pair *p = find_pair(page.cp, b);
            EXPECT_EQ(p ? p->value : -1, expected);
            checked++;
        }
        iconv_close(cd);
    }
    EXPECT_EQ(checked, 25 * 128);
}

TEST_F(charsets_test, kamenicky_follows_its_published_table)
{
    // Czech and Slovak letters in 0x80-0xAB, then the four symbols the
    // published tables disagree on, then CP437 from 0xB0 on.
    const int letters[] = {
        0x010C, 0x00FC, 0x00E9, 0x010F, 0x00E4, 0x010E, 0x0164, 0x010D,
        0x011B, 0x011A, 0x0139, 0x00CD, 0x013E, 0x013A, 0x00C4, 0x00C1,
        0x00C9, 0x017E, 0x017D, 0x00F4, 0x00F6, 0x00D3, 0x016F, 0x00DA,
        0x00FD, 0x00D6, 0x00DC, 0x0160, 0x013D, 0x00DD, 0x0158, 0x0165,
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0148, 0x0147, 0x016E, 0x00D4,
        0x0161, 0x0159, 0x0155, 0x0154, 0x00BC, 0x00A7, 0x00AB, 0x00BB,
    };
    for (int b = 0x80; b < 0x100; b++) {
        SCOPED_TRACE(b);
        const cp_pair *p = find_pair(KAMENICKY, b);
        ASSERT_NE(p, nullptr);
        const cp_pair *q = find_pair(CP437, b);
        EXPECT_EQ(p->value, b < 0xB0 ? letters[b - 0x80] : q->value);
    }
}

TEST_F(charsets_test, single_byte_tables)
{
    struct {
        int source, target;
        const char *in;
        const char *out;
    } const cases[] = {
        {LATIN2, CP852, "\xE8\xA9", "\x9F\xE6"}, // č Š
        {CP852, LATIN2, "\x9F\xE6", "\xE8\xA9"},
        {KOI8R, CP866, "\xF0\xD2\xC9", "\x8F\xE0\xA8"}, // При
        {KOI8R, ASCII, "\xF0\xD2\xC9\xD7\xC5\xD4", "Privet"},
        {LATIN1, LATIN1, "caf\xE9", "caf\xE9"},
        {LATIN1, LATIN1,
         "a\xA0"
         "b\xAD"
         "c",
         "a\x01"
         "bc"},
        {LATIN1, LATIN1, "\x96\x85", "-..."}, // Windows bytes as Latin-1.
        {LATIN1, LATIN2, "\xE9\xE6",
         "\xE9"
         "ae"},
        {WIN1250, LATIN2, "\x81\x8A", "*\xA9"}, // 0x81 is undefined.
        {CP437, ASCII, "\xB3\xC4\xC5", "|-+"},
        {ASCII, LATIN1, "\xE9", "*"},
        {LATIN1, CP_UTF8, "\xE9\xE8\xA0\x80",
         "\xC3\xA9\xC3\xA8\x01\xE2\x82\xAC"},
        {KOI8R, CP_UTF8, "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {WIN1250, CP_UTF8, "\x81", "*"}, // Undefined in the source.
        {LATIN1, LATIN1, "x &amp; y", "x & y"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(cp_name(tc.source)) + " -> " +
                     cp_name(tc.target) + ": " + tc.in);
        EXPECT_EQ(convert(cp_get_convert_table(tc.source, tc.target), tc.in,
                          tc.target),
                  tc.out);
    }
    EXPECT_EQ(cp_get_convert_table(-1, LATIN1), nullptr);
    EXPECT_EQ(cp_get_convert_table(LATIN1, -1), nullptr);
    EXPECT_EQ(cp_get_convert_table(LATIN1, CP_COUNT), nullptr);
}

// Cells hold characters; an 8-bit terminal and the dump get back the very
// byte each came from.
TEST_F(charsets_test, page_bytes_and_characters_map_both_ways)
{
    struct {
        int cp;
        unsigned char byte;
        std::uint32_t value;
    } const cases[] = {
        {LATIN2, 0xE8, 0x010D}, {KOI8R, 0xF0, 0x041F}, {CP437, 0x82, 0xE9},
        {CP437, 0xC4, 0x2500},  {LATIN1, 0xE9, 0xE9},  {ASCII, 'a', 'a'},
        {ASCII, 0xE9, 0xE9},   // Undefined bytes stand for themselves,
        {WIN1250, 0x81, 0x81}, // on a page that defines others too.
        {CP_UTF8, 0xC3, 0xC3},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(cp_name(tc.cp)) + " " +
                     std::to_string(tc.byte));
        EXPECT_EQ(cp_char_of_byte(tc.cp, tc.byte), tc.value);
        EXPECT_EQ(cp_byte_of_char(tc.cp, tc.value), tc.byte);
    }
    // A character the page lacks has no byte, even below 256 when the page
    // uses that byte for something else.
    EXPECT_EQ(cp_byte_of_char(KOI8R, 0x65E5), -1);
    EXPECT_EQ(cp_byte_of_char(LATIN2, 0xC0), -1);
    EXPECT_EQ(cp_byte_of_char(LATIN1, 0x20AC), -1);
    // Every byte of every page comes back as itself, but for a character
    // listed twice, which goes out as the byte text is converted to.
    for (int cp = 0; cp < CP_COUNT; cp++)
        for (int b = 0; b < 256; b++) {
            std::uint32_t u =
                cp_char_of_byte(cp, static_cast<unsigned char>(b));
            int back = cp_byte_of_char(cp, u);
            if (back != b) {
                SCOPED_TRACE(std::string(cp_name(cp)) + " " +
                             std::to_string(b));
                ASSERT_GE(back, 0);
                EXPECT_EQ(cp_char_of_byte(cp, static_cast<unsigned char>(back)),
                          u);
                EXPECT_LT(back, b);
            }
        }
    unsigned char *t = cp_text_to_utf8(as_bytes("\xF0\xD2\x01!"), KOI8R);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(as_chars(t), "\xD0\x9F\xD1\x80\xC2\xA0!");
    mem_free(t);
}

// The program's own texts are UTF-8 and are drawn as the terminal shows
// them.
TEST_F(charsets_test, utf8_texts_as_a_page_shows_them)
{
    struct {
        int cp;
        const char *in;
        const char *out;
    } const cases[] = {
        {CP_UTF8, "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
        {LATIN1, "caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5", "caf\xC3\xA9 - *"},
        {ASCII, "caf\xC3\xA9 \xC2\xA0x", "cafe \xC2\xA0x"},
        {KOI8R, "\xD0\x96 &amp;", "\xD0\x96 &amp;"}, // No entities.
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        unsigned char *t = cp_utf8_for_page(as_bytes(tc.in), tc.cp);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(as_chars(t), tc.out);
        mem_free(t);
    }
}

TEST_F(charsets_test, utf8_sequences)
{
    struct {
        int target;
        const char *in;
        const char *out;
    } const cases[] = {
        {LATIN2, "\xC4\x8D", "\xE8"},
        {LATIN1, "\xC4\x8D", "c"},
        {ASCII, "caf\xC3\xA9", "cafe"},
        // A UTF-8 target takes the characters as they are, checked: what
        // the values 128-160 and the soft hyphen stand for, one "*" for a
        // sequence that is no character.
        {CP_UTF8, "caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {CP_UTF8,
         "a\xC2\xA0"
         "b\xC2\xAD"
         "c\xC2\x96",
         "a\x01"
         "bc\xE2\x80\x93"},
        {CP_UTF8, "\xC0\xAFx\xED\xA0\x80\xE6\x97", "*x**"},
        {CP_UTF8, "\xC2\x81\xC2\x85", "*\xE2\x80\xA6"}, // U+0081 is nothing.
        {CP_UTF8, "e\xCC\x81", "e\xCC\x81"}, // Marks are the renderer's.
        // A character the page lacks is one "*", whatever its length,
        // also when it is cut off by the end or by a byte that cannot go
        // on with it.
        {LATIN1, "\xE4\xB8\xAD", "*"},
        {ASCII, "\xE6\x97\xA5\xE6\x9C\xAC", "**"},
        {ASCII, "\xF0\x9F\x98\x80!", "*!"},
        {LATIN1, "a\xC4", "a*"},
        {LATIN1, "\xE2\x82", "*"},
        {ASCII, "\xE6\x97", "*"},
        {ASCII, "\xE2\x82 x", "* x"},
        {ASCII, "\xE6\x97x", "*x"},
        {ASCII, "\xE6\xE6\x97\xA5", "**"},
        {ASCII, "\xE2\x82\xAC\xAC", "EUR*"}, // One continuation too many.
        {ASCII, "\x82\x82", "**"},
        {LATIN1, "\xC3\xA9&eacute;", "\xE9\xE9"},
        {LATIN1, "e\xCC\x81", "e"}, // A combining accent is dropped.
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(
            convert(cp_get_convert_table(CP_UTF8, tc.target), tc.in, tc.target),
            tc.out);
    }
}

// A UTF-8 no-break space must not become a breakable byte, nor a UTF-8
// soft hyphen a visible one: every entry of the tree is what the same
// character gives as a reference.
TEST_F(charsets_test, utf8_tree_matches_references_for_every_character)
{
    struct {
        int target;
        const char *in;
        const char *out;
    } const cases[] = {
        {LATIN1,
         "a\xC2\xA0"
         "b",
         "a\x01"
         "b"},
        {LATIN1,
         "a\xC2\xAD"
         "b",
         "ab"},
        {CP437,
         "a\xC2\xA0"
         "b\xC2\xAD"
         "c",
         "a\x01"
         "bc"},
        {ASCII,
         "a\xC2\xA0"
         "b\xC2\xAD"
         "c",
         "a\x01"
         "bc"},
        {LATIN1, "\xC2\x96", "-"},
        {WIN1250, "\xC2\x96", "\x96"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(
            convert(cp_get_convert_table(CP_UTF8, tc.target), tc.in, tc.target),
            tc.out);
    }

    std::vector<int> values;
    for (int v = 128; v < 256; v++)
        values.push_back(v);
    for (const fallback_row &f : fallback_table)
        values.push_back(f.value);
    for (const codepage_desc &cp : codepage_list)
        if (cp.table)
            for (const cp_pair *p = cp.table; p->byte; p++)
                values.push_back(p->value);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (int target = 0; target < CP_COUNT; target++) {
        SCOPED_TRACE(cp_name(target));
        const cp_convert_table *t = cp_get_convert_table(CP_UTF8, target);
        int mismatches = 0;
        for (int v : values) {
            const unsigned char *want = unicode_to_target(v, target);
            if (!want)
                continue;
            std::string utf8 = utf8_of(v);
            if (convert(t, utf8, target) != show(want) && ++mismatches < 5)
                ADD_FAILURE() << "U+" << std::hex << v;
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// A numeric reference and the UTF-8 bytes of the same character give the
// same text, whether the terminal has it, has a replacement or neither.
TEST_F(charsets_test, references_and_utf8_bytes_agree_for_every_character)
{
    for (int target : {ASCII, LATIN2, CP437}) {
        SCOPED_TRACE(cp_name(target));
        int mismatches = 0;
        for (int v = 128; v <= 0xFFFF; v++) {
            std::string ref = "&#" + std::to_string(v) + ";";
            std::string bytes = convert(cp_get_convert_table(CP_UTF8, target),
                                        utf8_of(v), target);
            if (convert(nullptr, ref, target) != bytes && ++mismatches < 5)
                ADD_FAILURE() << "U+" << std::hex << v;
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// UTF-8 text in each script converts to the bytes iconv gives for a page
// of that script.
TEST_F(charsets_test, utf8_text_in_each_script)
{
    const std::string latin1 = "Gr\xC3\xB6\xC3\x9F"
                               "e, caf\xC3\xA9, "
                               "\xC3\xB1"
                               "and\xC3\xBA, \xC3\x85ngstr\xC3\xB6m";
    const std::string latin2 =
        "P\xC5\x99\xC3\xAD"
        "li\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD "
        "k\xC5\xAF\xC5\x88, \xC5\x81\xC3\xB3"
        "d\xC5\xBA, \xC5\x90r";
    const std::string romanian = "\xC8\x98tiin\xC8\x9B"
                                 "e, \xC8\x9B"
                                 "ar\xC4\x83, \xC3\xAEn \xC3\xA2n";
    const std::string cyrillic =
        "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 "
        "\xD0\xB5\xD1\x89\xD1\x91 \xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 "
        "\xD0\xAF\xD0\xAE"; // Съешь же ещё этих ЯЮ
    const std::string greek = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE"
                              "\xB9\xCE\xBA\xCE\xAC \xCF\x89\xCF\x82";
    const std::string baltic = "\xC4\x84\xC5\xBEuolas, \xC5\xAB"
                               "sai, "
                               "\xC4\x97jo, \xC4\xB7\xC4\x93ni\xC5\x86\xC5\xA1";
    const std::string vietnamese =
        "ti\xE1\xBA\xBFng vi\xE1\xBB\x87t c\xC3\xB3 d\xE1\xBA\xA5u \xC4\x91"
        "\xC6\xB0\xE1\xBB\xA3"
        "c";
    struct {
        const std::string *text;
        int cp;
        const char *iconv_name;
    } const cases[] = {
        {&latin1, LATIN1, "ISO-8859-1"},
        {&latin1, 15, "IBM850"},
        {&latin1, MACROMAN, "MACINTOSH"},
        {&latin2, LATIN2, "ISO-8859-2"},
        {&latin2, WIN1250, "CP1250"},
        {&latin2, CP852, "IBM852"},
        {&latin2, 20, "MAC-CENTRALEUROPE"},
        {&romanian, LATIN10, "ISO-8859-16"},
        {&cyrillic, KOI8R, "KOI8-R"},
        {&cyrillic, WIN1251, "CP1251"},
        {&cyrillic, CP866, "IBM866"},
        {&cyrillic, ISO_CYRILLIC, "ISO-8859-5"},
        {&greek, ISO_GREEK, "ISO-8859-7"},
        {&greek, CP737, "CP737"},
        {&baltic, LATIN7, "ISO-8859-13"},
        {&baltic, WIN1257, "CP1257"},
        {&baltic, LATIN4, "ISO-8859-4"},
        {&vietnamese, VISCII, "VISCII"},
        {&vietnamese, TCVN, "TCVN5712-1"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.iconv_name);
        std::string want = run_iconv(tc.iconv_name, "UTF-8", *tc.text);
        ASSERT_NE(want, "(iconv failed)");
        EXPECT_EQ(
            convert(cp_get_convert_table(CP_UTF8, tc.cp), *tc.text, tc.cp),
            want);
    }
    // Two spelled out, not taken from iconv.
    EXPECT_EQ(convert(cp_get_convert_table(CP_UTF8, LATIN2), latin2, LATIN2),
              "P\xF8\xEDli\xB9 \xBElu\xBBou\xE8k\xFD k\xF9\xF2, \xA3\xF3"
              "d"
              "\xBC, \xD5r");
    EXPECT_EQ(convert(cp_get_convert_table(CP_UTF8, KOI8R), cyrillic, KOI8R),
              "\xF3\xDF\xC5\xDB\xD8 \xD6\xC5 \xC5\xDD\xA3 \xDC\xD4\xC9\xC8 "
              "\xF1\xE0");
}

TEST_F(charsets_test, document_code_page_from_the_header)
{
    struct {
        const char *head;
        int hard_assume;
        int source;
        int assumed;
    } const cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html; "
         "charset=windows-1250\r\n",
         0, WIN1250, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html; "
         "charset=windows-1250\r\n",
         1, LATIN1, 2},
        {"HTTP/1.0 200 OK\r\n", 0, LATIN1, 1},
        {"HTTP/1.0 200 OK\r\n", 1, LATIN1, 1},
        {"", 0, LATIN1, 1},
        {"HTTP/1.0 200 OK\r\ncontent-type: text/html;CHARSET = \"koi8-r\"\r\n",
         0, KOI8R, 0},
        // The first known charset of several Content-Type fields.
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=bogus\r\n"
         "Content-Type: text/html; charset=ISO-8859-2\r\n"
         "Content-Type: text/html; charset=koi8-r\r\n",
         0, LATIN2, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
         "Content-Charset: cp866\r\nCharset: utf-8\r\n",
         0, CP866, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nCharset: utf-8\r\n", 0,
         CP_UTF8, 0},
        // A field name must be followed by the colon directly.
        {"HTTP/1.0 200 OK\r\nContent-Type : text/html; charset=koi8-r\r\n", 0,
         LATIN1, 1},
        // The first line is the status line, never a field.
        {"Content-Type: text/html; charset=koi8-r\r\n", 0, LATIN1, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.head);
        int source = -2, assumed = -2;
        const cp_convert_table *t = choose_doc_codepage(
            reinterpret_cast<const unsigned char *>(tc.head), LATIN2, LATIN1,
            &source, &assumed, tc.hard_assume);
        EXPECT_EQ(source, tc.source);
        EXPECT_EQ(assumed, tc.assumed);
        EXPECT_EQ(t, cp_get_convert_table(tc.source, LATIN2));
    }
    int source = -2, assumed = -2;
    EXPECT_EQ(choose_doc_codepage(nullptr, LATIN1, -1, &source, &assumed, 0),
              nullptr);
    EXPECT_EQ(source, -1);
    EXPECT_EQ(assumed, 1);
}

TEST_F(charsets_test, the_table_is_kept_for_the_same_pair)
{
    const cp_convert_table *a = cp_get_convert_table(CP_UTF8, LATIN2);
    long total = mem_total;
    EXPECT_EQ(cp_get_convert_table(CP_UTF8, LATIN2), a);
    EXPECT_EQ(mem_total, total); // Not rebuilt.
    EXPECT_EQ(convert(cp_get_convert_table(LATIN2, LATIN1), "\xE8", LATIN1),
              "c");
    EXPECT_LT(mem_total, total); // The tree went with the old pair.
}

// When memory runs out while the tree is built, the table is still usable
// (the missing entries give "*"), and the next request builds it again.
TEST_F(charsets_test, out_of_memory_leaves_a_usable_table)
{
    std::string result;
    for_each_allocation_failure(
        [&] {
            const cp_convert_table *t = cp_get_convert_table(CP_UTF8, LATIN2);
            result = convert(t, "x\xC4\x8D", LATIN2);
            cp_free_tables();
        },
        [&] {
            EXPECT_TRUE(result == "x\xE8" || result == "x**" ||
                        result == "(null)")
                << result;
        });

    mem_fail_after(1);
    cp_get_convert_table(CP_UTF8, LATIN2);
    mem_fail_after(0);
    EXPECT_EQ(
        convert(cp_get_convert_table(CP_UTF8, LATIN2), "\xC4\x8D", LATIN2),
        "\xE8");
}

TEST_F(charsets_test, entities_off_and_no_table)
{
    EXPECT_EQ(convert(nullptr, "\xE9&amp;", LATIN1), "\xE9&");
    EXPECT_EQ(convert(nullptr, "&amp;\xE9", LATIN1, false), "&amp;\xE9");
    EXPECT_EQ(convert(cp_get_convert_table(LATIN1, LATIN2), "&amp;\xE9", LATIN2,
                      false),
              "&amp;\xE9");
    EXPECT_EQ(convert(nullptr, "", LATIN1), "");
    EXPECT_EQ(decode_entity(nullptr, 3, LATIN1), nullptr);
    EXPECT_EQ(decode_entity(reinterpret_cast<const unsigned char *>("amp"), -1,
                            LATIN1),
              nullptr);
}

} // namespace
