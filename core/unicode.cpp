// core/unicode.cpp: UTF-8 coding, character widths and compositions.
#include "core/unicode.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Converts between code points and UTF-8, measures text in cells and joins a base character with a
// mark. The range and composition tables must be sorted, which is checked at compile time, because
// the lookups are binary searches. sequence_length holds the lead and second byte rules for both
// utf8_decode and utf8_cut_at_end. The width functions step through text with utf8_decode, so an
// undecodable byte takes one cell in each of them.
struct unicode_range {
    std::uint32_t first = 0, last = 0;
};

struct unicode_composition {
    std::uint32_t base = 0, mark = 0, result = 0;
};

#include "core/unicode_data.inc"

consteval bool
ranges_sorted(const unicode_range *r, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (r[i].first > r[i].last || (i > 0 && r[i - 1].last >= r[i].first))
            return false;
    return true;
}
static_assert(ranges_sorted(zero_width_ranges, std::size(zero_width_ranges)));
static_assert(ranges_sorted(wide_ranges, std::size(wide_ranges)));
static_assert(ranges_sorted(mark_ranges, std::size(mark_ranges)));

consteval bool
compositions_sorted()
{
    // Order is by base, then mark, and a repeated pair fails. Entries with one base are thus
    // adjacent, which unicode_compose relies on.
    for (std::size_t i = 1; i < std::size(composition_table); i++) {
        const unicode_composition &a = composition_table[i - 1];
        const unicode_composition &b = composition_table[i];
        if (a.base > b.base || (a.base == b.base && a.mark >= b.mark))
            return false;
    }
    return true;
}
static_assert(compositions_sorted());

template <std::size_t N>
bool
in_ranges(const unicode_range (&r)[N], std::uint32_t u)
{
    if (u < r[0].first || u > r[N - 1].last)
        return false;
    // Finds the first range that starts after u, so only the one before it can hold u. With ranges
    // 10-20 and 30-40, u = 25 stops at 30-40, and 20 < 25 gives false.
    const unicode_range *p =
        std::upper_bound(r, r + N, u, [](std::uint32_t v, const auto &e) {
            return v < e.first;
        });
    return p != r && u <= p[-1].last;
}

// The Hangul syllables are made by a formula: a leading consonant and a
// vowel, and that syllable and a trailing consonant.
inline constexpr std::uint32_t HANGUL_S = 0xAC00, HANGUL_L = 0x1100,
                               HANGUL_V = 0x1161, HANGUL_T = 0x11A7;
inline constexpr int HANGUL_LCOUNT = 19, HANGUL_VCOUNT = 21, HANGUL_TCOUNT = 28;
inline constexpr int HANGUL_NCOUNT = HANGUL_VCOUNT * HANGUL_TCOUNT;
inline constexpr int HANGUL_SCOUNT = HANGUL_LCOUNT * HANGUL_NCOUNT;

std::uint32_t
hangul_compose(std::uint32_t a, std::uint32_t b)
{
    // U+1112 and U+1161 give (18 * 21 + 0) * 28 = 10584, which is U+D558.
    if (a >= HANGUL_L && a < HANGUL_L + HANGUL_LCOUNT && b >= HANGUL_V &&
        b < HANGUL_V + HANGUL_VCOUNT)
        return HANGUL_S + ((a - HANGUL_L) * HANGUL_VCOUNT + (b - HANGUL_V)) *
                              HANGUL_TCOUNT;
    // A remainder of 0 means the syllable has no trailing consonant yet. Offset 0 from HANGUL_T
    // stands for none, hence the strict comparison. U+D558 and U+11AB give U+D55C.
    if (a >= HANGUL_S && a < HANGUL_S + HANGUL_SCOUNT &&
        (a - HANGUL_S) % HANGUL_TCOUNT == 0 && b > HANGUL_T &&
        b < HANGUL_T + HANGUL_TCOUNT)
        return a + (b - HANGUL_T);
    return 0;
}

} // namespace

// Writes one to four bytes without a terminator and returns their number, so out needs room for
// four.
int
utf8_encode(std::uint32_t u, unsigned char *out)
{
    if (!is_unicode_scalar(u))
        u = UNICODE_REPLACEMENT;
    if (u < 0x80) {
        out[0] = static_cast<unsigned char>(u);
        return 1;
    }
    int n = u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
    // Fills from the last byte back, six bits each, leaving the lead byte's bits in u.
    for (int i = n - 1; i > 0; i--) {
        out[i] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        u >>= 6;
    }
    // The cast keeps the low eight bits of the shifted marker: C0, E0 or F0 for 2, 3 or 4 bytes.
    // U+20AC becomes E2 82 AC.
    out[0] = static_cast<unsigned char>((0xF00 >> n) | u);
    return n;
}

// The bytes a sequence led by c has, 0 when c leads none; and the range
// its second byte must lie in, which rules out overlong forms, surrogates
// and values above U+10FFFF.
static int
sequence_length(unsigned char c, unsigned char *lo, unsigned char *hi)
{
    *lo = 0x80;
    *hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF) {
        if (c == 0xE0)
            *lo = 0xA0;
        else if (c == 0xED)
            *hi = 0x9F;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (c == 0xF0)
            *lo = 0x90;
        else if (c == 0xF4)
            *hi = 0x8F;
        return 4;
    }
    return 0;
}

// Returns -1 for a malformed or incomplete sequence with used at 1, so a caller resumes at the
// very next byte. Only empty input sets used to 0.
std::int32_t
utf8_decode(const unsigned char *s, int length, int *used)
{
    if (length <= 0) {
        *used = 0;
        return -1;
    }
    *used = 1;
    unsigned char c = s[0];
    if (c < 0x80)
        return c;
    unsigned char lo, hi;
    int n = sequence_length(c, &lo, &hi);
    // The length test must come before s[1] is read.
    if (n == 0 || length < n || s[1] < lo || s[1] > hi)
        return -1;
    // Keeps the lead byte's payload: five, four or three bits for n = 2, 3 or 4.
    std::uint32_t u = c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return -1;
        u = u << 6 | (s[i] & 0x3F);
    }
    *used = n;
    return static_cast<std::int32_t>(u);
}

// Returns how many bytes at the end begin a sequence that needs more input, or 0. E2 82 gives 2,
// while E0 80 gives 0 because 80 is below the A0 that E0 requires.
int
utf8_cut_at_end(const unsigned char *s, int length)
{
    // A sequence has at most four bytes: look at the last three.
    for (int start = std::max(0, length - 3); start < length; start++) {
        unsigned char lo, hi;
        int n = sequence_length(s[start], &lo, &hi);
        if (n == 0 || start + n <= length)
            continue;
        bool fits = true;
        for (int i = start + 1; i < length && fits; i++)
            fits = i == start + 1 ? s[i] >= lo && s[i] <= hi
                                  : (s[i] & 0xC0) == 0x80;
        if (fits)
            return length - start;
    }
    return 0;
}

int
unicode_width(std::uint32_t u)
{
    // No table is consulted down here, so control characters count as one cell too.
    if (u < 0x300)
        return 1;
    // Tested before the wide ranges, so zero width wins if both tables hold u.
    if (in_ranges(zero_width_ranges, u))
        return 0;
    return u >= 0x1100 && in_ranges(wide_ranges, u) ? 2 : 1;
}

bool
unicode_is_mark(std::uint32_t u)
{
    return u >= 0x300 && in_ranges(mark_ranges, u);
}

int
utf8_width(const unsigned char *s, int length)
{
    int width = 0;
    // The remaining length is positive here, so used is at least 1 and the loop advances.
    for (int i = 0, used; i < length; i += used) {
        std::int32_t u = utf8_decode(s + i, length - i, &used);
        width += u < 0 ? 1 : unicode_width(static_cast<std::uint32_t>(u));
    }
    return width;
}

// Returns 0 when the pair has no composition.
std::uint32_t
unicode_compose(std::uint32_t base, std::uint32_t mark)
{
    if (std::uint32_t h = hangul_compose(base, mark))
        return h;
    const unicode_composition *end = std::end(composition_table);
    const unicode_composition *p =
        std::lower_bound(std::begin(composition_table), end, base,
                         [](const unicode_composition &e, std::uint32_t b) {
                             return e.base < b;
                         });
    for (; p != end && p->base == base; p++)
        if (p->mark == mark)
            return p->result;
    return 0;
}

int
utf8_width(const unsigned char *s)
{
    return utf8_width(
        s, static_cast<int>(std::strlen(reinterpret_cast<const char *>(s))));
}

// Returns the byte length of the longest prefix that fits in cells, never splitting a valid
// sequence.
int
utf8_prefix_for_width(const unsigned char *s, int cells)
{
    int width = 0;
    int length =
        static_cast<int>(std::strlen(reinterpret_cast<const char *>(s)));
    int at = 0;
    while (at < length) {
        int used;
        std::int32_t u = utf8_decode(s + at, length - at, &used);
        int w = u < 0 ? 1 : unicode_width(static_cast<std::uint32_t>(u));
        // A wide character that would only half fit is left out: two of three bytes each with
        // cells = 3 give 3 bytes. Zero-width characters after a full line still pass, so marks
        // stay with their base.
        if (width + w > cells)
            break;
        width += w;
        at += used;
    }
    return at;
}
