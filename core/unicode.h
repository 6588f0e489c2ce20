// core/unicode.h: UTF-8 and the display width of characters.
//
// Inside the program a character is a Unicode scalar value (below
// U+110000, no surrogates): cells hold one, typed character keys are one,
// and the program's own texts are UTF-8. This module encodes and decodes
// UTF-8, says how many cells a character takes on a terminal and which
// marks join the character before them, and puts a combining mark together
// with the character before it where Unicode has one character for the
// pair (core/cell.h keeps the other pairs). The tables come from Debian's
// Unicode data through tools/gen_unicode.py.
//
// Rules that are easy to break:
// - utf8_decode never reads past `length` and always consumes at least one
//   byte, so a loop over bad input ends.
// - A width of 0 is a mark or an invisible character: it never gets a cell
//   of its own.
//
// No state; any thread.
#pragma once

#include <cstdint>

// The largest scalar value.
inline constexpr std::uint32_t UNICODE_MAX = 0x10FFFF;
// What an undecodable byte stands for.
inline constexpr std::uint32_t UNICODE_REPLACEMENT = 0xFFFD;
// The most bytes utf8_encode writes.
inline constexpr int UTF8_MAX_BYTES = 4;

constexpr bool
is_unicode_scalar(std::uint32_t u)
{
    return u <= UNICODE_MAX && (u < 0xD800 || u > 0xDFFF);
}

// The UTF-8 of scalar value u into out (room for UTF8_MAX_BYTES); the
// number of bytes. A value that is no scalar is written as U+FFFD.
int utf8_encode(std::uint32_t u, unsigned char *out);

// The character at the start of the `length` bytes at s, its bytes in
// *used. Overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes and sequences cut short by the end give -1 with
// *used 1; length 0 gives -1 with *used 0.
std::int32_t utf8_decode(const unsigned char *s, int length, int *used);

// Whether the `length` bytes at s end inside a sequence that more bytes
// could complete: the number of bytes of that beginning, else 0.
int utf8_cut_at_end(const unsigned char *s, int length);

// Cells the character takes: 0, 1 or 2. Controls count 1 (they are never
// placed as they are).
int unicode_width(std::uint32_t u);

// The cells the `length` bytes of UTF-8 at s take; a byte that starts no
// character counts one.
int utf8_width(const unsigned char *s, int length);

// Whether u is a mark that joins the character before it in that
// character's cell: the nonspacing and enclosing marks and the Hangul
// vowels and finals that follow a leading consonant. Each takes no cell.
// The joiners, the other format characters and the variation selectors
// take no cell either but join nothing.
bool unicode_is_mark(std::uint32_t u);

// The one character that base followed by mark stands for, or 0 when
// Unicode has none.
std::uint32_t unicode_compose(std::uint32_t base, std::uint32_t mark);

// Cells the UTF-8 text up to its NUL takes on a terminal; a byte that
// decodes to nothing counts as one cell, as it is shown as one.
int utf8_width(const unsigned char *s);
// The number of bytes of the longest start of the UTF-8 text that takes
// at most `cells` cells, never cutting a character.
int utf8_prefix_for_width(const unsigned char *s, int cells);
