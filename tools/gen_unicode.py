#!/usr/bin/env python3
"""Writes core/unicode_data.inc: the display width of characters, the marks
that join the character before them, and the canonical compositions of a
character and a combining mark.

Everything comes from Debian's unicode-data package (/usr/share/unicode);
the output is committed, so the build never needs the package, only this
script does.

Widths:

  2  East Asian Wide (W) and Fullwidth (F) in EastAsianWidth.txt, which
     includes the emoji shown as pictures by default.
  0  nonspacing and enclosing marks (Mn, Me), format characters (Cf) other
     than the soft hyphen and the prepended concatenation marks (which are
     shown), the line and paragraph separators (Zl, Zp: a terminal would
     take them for line ends), the Hangul medial vowels and final
     consonants U+1160-U+11FF (which join the leading consonant before
     them) and U+200B.
  1  everything else, including unassigned code points.

Marks that join the character before them into one cell: the nonspacing
and enclosing marks (Mn, Me) but the variation selectors (which some
terminals take to widen an emoji), and the Hangul medial vowels and final
consonants. Every one of them takes no cell. Format characters (the
joiners among them) and the spacing marks (Mc, which take a cell) do not
join.

Compositions: every canonical decomposition into two characters whose
result is not excluded from composition (Full_Composition_Exclusion in
DerivedNormalizationProps.txt). Hangul syllables are composed by their
formula in the code and are not listed.

Run it as tools/gen_unicode.py; with --check it only verifies that the
committed output is what it would write.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "core", "unicode_data.inc")
DATA = "/usr/share/unicode"


def fail(message):
    sys.exit("gen_unicode: " + message)


def data_lines(name):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        fail("%s missing: install the unicode-data package" % path)
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_range(text):
    if ".." in text:
        lo, hi = text.split("..")
        return int(lo, 16), int(hi, 16)
    return int(text, 16), int(text, 16)


def unicode_data():
    """(code, category, combining class, decomposition) of every
    character, with the ranges of UnicodeData.txt spelt out."""
    rows = []
    first = None
    for f in data_lines("UnicodeData.txt"):
        code = int(f[0], 16)
        if f[1].endswith(", First>"):
            first = code
            continue
        if f[1].endswith(", Last>"):
            for c in range(first, code + 1):
                rows.append((c, f[2], int(f[3]), ""))
            continue
        rows.append((code, f[2], int(f[3]), f[5]))
    return rows


def widths(rows):
    width = {}
    for code, category, _, _ in rows:
        if category in ("Mn", "Me", "Cf", "Zl", "Zp"):
            width[code] = 0
    prepended = set()
    for f in data_lines("PropList.txt"):
        if f[1] == "Prepended_Concatenation_Mark":
            lo, hi = code_range(f[0])
            prepended.update(range(lo, hi + 1))
    for c in prepended | {0xAD}:
        width.pop(c, None)
    for c in list(range(0x1160, 0x1200)) + [0x200B]:
        width[c] = 0
    for f in data_lines("EastAsianWidth.txt"):
        if f[1] in ("W", "F"):
            lo, hi = code_range(f[0])
            for c in range(lo, hi + 1):
                if width.get(c) != 0:
                    width[c] = 2
    return width


def joining_marks(rows, width):
    selectors = set()
    for f in data_lines("PropList.txt"):
        if f[1] == "Variation_Selector":
            lo, hi = code_range(f[0])
            selectors.update(range(lo, hi + 1))
    marks = {code for code, category, _, _ in rows
             if category in ("Mn", "Me") and code not in selectors}
    marks.update(range(0x1160, 0x1200))
    for c in marks:
        if width.get(c) != 0:
            fail("joining mark U+%04X takes a cell" % c)
    return marks


def ranges_of(width, value):
    codes = sorted(c for c, w in width.items() if w == value)
    return code_ranges(codes)


def code_ranges(codes):
    out = []
    for c in codes:
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def compositions(rows):
    excluded = set()
    for f in data_lines("DerivedNormalizationProps.txt"):
        if f[1] == "Full_Composition_Exclusion":
            lo, hi = code_range(f[0])
            excluded.update(range(lo, hi + 1))
    pairs = []
    for code, _, _, decomposition in rows:
        if not decomposition or decomposition.startswith("<"):
            continue
        parts = [int(p, 16) for p in decomposition.split()]
        if len(parts) == 2 and code not in excluded:
            pairs.append((parts[0], parts[1], code))
    pairs.sort()
    return pairs


def write_rows(out, items, per_line):
    for i in range(0, len(items), per_line):
        out.append("    " + " ".join(items[i:i + per_line]))


def main():
    rows = unicode_data()
    width = widths(rows)
    zero = ranges_of(width, 0)
    wide = ranges_of(width, 2)
    marks = code_ranges(sorted(joining_marks(rows, width)))
    pairs = compositions(rows)
    out = [
        "// Generated by tools/gen_unicode.py from Debian's unicode-data.",
        "// Do not edit; run the script instead.",
        "",
        "// Characters that take no cell, %d ranges." % len(zero),
        "constexpr unicode_range zero_width_ranges[] = {",
    ]
    write_rows(out, ["{0x%04X, 0x%04X}," % (lo, hi) for lo, hi in zero], 3)
    out += ["};", "",
            "// Characters that take two cells, %d ranges." % len(wide),
            "constexpr unicode_range wide_ranges[] = {"]
    write_rows(out, ["{0x%04X, 0x%04X}," % (lo, hi) for lo, hi in wide], 3)
    out += ["};", "",
            "// Marks that join the character before them, %d ranges." %
            len(marks),
            "constexpr unicode_range mark_ranges[] = {"]
    write_rows(out, ["{0x%04X, 0x%04X}," % (lo, hi) for lo, hi in marks], 3)
    out += ["};", "",
            "// A character and a mark, and the character they make; sorted.",
            "constexpr unicode_composition composition_table[] = {"]
    write_rows(out, ["{0x%04X, 0x%04X, 0x%04X}," % p for p in pairs], 2)
    out.append("};")
    text = "\n".join(out) + "\n"
    if "--check" in sys.argv[1:]:
        with open(OUTPUT, encoding="ascii") as f:
            if f.read() != text:
                fail(os.path.relpath(OUTPUT, ROOT) + " is out of date")
        return
    with open(OUTPUT, "w", encoding="ascii") as f:
        f.write(text)
    print("%s: %d zero-width ranges, %d wide ranges, %d mark ranges, "
          "%d compositions" % (os.path.relpath(OUTPUT, ROOT), len(zero),
                               len(wide), len(marks), len(pairs)))


if __name__ == "__main__":
    main()
