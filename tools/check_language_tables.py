#!/usr/bin/env python3
"""Checks translated UI text tables against the English one.

Usage: tools/check_language_tables.py ui/language_bg.inc [...]

For each table: rows 1..379 in order with the English names; text 1 a
known code page name; the printf conversions and the count of "%" of each
English text kept; every text held by the table's own code page; the menu
hot keys single letters of their own entry's text and distinct within each
menu; the first letters of the buttons of a dialog distinct (a typed letter
presses the button that starts with it); the main menu bar within 80
columns. Prints the faults and exits 1 if there are any.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ROW = re.compile(r'^UI_TEXT\((\d+), (T_[A-Z0-9_]+), "((?:[^"\\]|\\.)*)"\)$')
CONVERSION = re.compile(
    r"%(?:%|[-+#0]*\d*(?:\.\d*)?[hlLqjzt]*[diouxXeEfFgGaAcspn])")

CODECS = {"us-ascii": "ascii", "it-ascii": "ascii", "ISO-8859-1": "latin-1",
          "cp1251": "cp1251", "koi8-u": "koi8_u", "koi8-r": "koi8_r",
          "8859-9": "iso8859_9", "iso8859-2": "iso8859_2",
          "ISO-8859-2": "iso8859_2", "ISO-8859-7": "iso8859_7",
          "ISO-8859-16": "iso8859_16", "Windows-1257": "cp1257"}

# Every set of entries one menu can show at once: (hot-key text, entry
# text); a string stands for an entry that is no UI text.
MENUS = {
    "main menu bar": [(351, 110), (352, 111), (353, 112), (354, 113),
                      (355, 114), (356, 115)],
    "File": [(310, 80), (311, 81), (312, 82), (313, 83), (314, 84),
             (309, 267), (308, 268), (373, 261), (315, 85), (316, 86),
             (317, 87), (318, 88), (319, 89), (320, 90), (322, 42),
             (324, 91), (325, 264), (326, 92)],
    "Cache info": [(321, 33)],
    "View": [(327, 93), (328, 94), (329, 95), (330, 96), (331, 97),
             (332, 98), (333, 99), (334, 78), (335, 100)],
    "Setup": [(343, 254), (344, 104), (345, 54), (346, 65), (347, 105),
              (323, 106), (348, 107), (349, 108), (350, 109)],
    "Associations, File extensions": [(340, 101), (341, 102), (342, 103)],
    "Help": [(336, 11), (337, 14), (339, 289), (338, 16)],
    "Link, a link": [(358, 216), (359, 217), (360, 218), (365, 223),
                     (366, 224)],
    "Link, an image map": [(357, 215), (365, 223), (366, 224)],
    "Link, a reset button": [(361, 219), (365, 223), (366, 224)],
    "Link, a submit button": [(362, 220), (363, 221), (364, 222),
                              (365, 223), (366, 224)],
    "New window": [(367, 255), (368, 256), (369, 257), (370, 258),
                   (371, 259), (372, 260), ("M", "Tmux")],
}

DIALOGS = {
    "OK and Cancel": [13, 5], "a question": [170, 171, 5],
    "download progress": [168, 169],
    "type with an association": [184, 179, 180, 5],
    "Bookmark manager": [269, 270, 103, 101, 271],
    "Network options": [13, 281, 282, 5], "Html options": [13, 79, 5],
}


def upper(c):
    """The case folding the menus use (ui_char_upper)."""
    u = ord(c)
    if ord('a') <= u <= ord('z') or (0xE0 <= u <= 0xFE and u != 0xF7):
        return u - 32
    if u == 0xFF:
        return 0x178
    if u == 0x131:
        return ord('I')
    odd = u & 1
    if ((0x100 <= u <= 0x137 and odd) or (0x139 <= u <= 0x148 and not odd)
            or (0x14A <= u <= 0x177 and odd)
            or (0x179 <= u <= 0x17E and not odd)
            or (0x218 <= u <= 0x21B and odd) or u == 0x491):
        return u - 1
    if u == 0x3C2:
        return 0x3A3
    if 0x3B1 <= u <= 0x3CB or 0x430 <= u <= 0x44F:
        return u - 32
    if 0x450 <= u <= 0x45F:
        return u - 0x50
    return u


def unescape(s):
    return re.sub(r'\\(.)', lambda m: '\n' if m.group(1) == 'n'
                  else m.group(1), s)


def read_table(path, faults):
    rows = []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("//") or not line.strip():
            continue
        m = ROW.match(line)
        if not m:
            faults.append(f"not a row: {line!r}")
            continue
        rows.append((int(m.group(1)), m.group(2), unescape(m.group(3))))
    return rows


def check(path, english):
    faults = []
    rows = read_table(path, faults)
    if [r[0] for r in rows] != list(range(1, 380)):
        faults.append("rows are not exactly 1..379 in order")
    text = {n: s for n, _, s in rows}
    for n, name, s in rows:
        if n in english and english[n][0] != name:
            faults.append(f"{n}: name {name}, English has {english[n][0]}")
    codec = CODECS.get(text.get(1))
    if not codec:
        faults.append(f"unknown code page {text.get(1)!r}")
        return faults
    same = 0
    for n, s in text.items():
        en = english.get(n, ("", ""))[1]
        if CONVERSION.findall(s) != CONVERSION.findall(en):
            faults.append(f"{n}: conversions {CONVERSION.findall(s)}")
        if s.count('%') != en.count('%'):
            faults.append(f"{n}: {s.count('%')} '%', English has "
                          f"{en.count('%')}")
        try:
            s.encode(codec)
        except UnicodeEncodeError as e:
            faults.append(f"{n}: {s[e.start:e.end]!r} not in {text[1]}")
        if 3 <= n <= 307 or n >= 374:
            same += s == en
    if same >= 40:
        faults.append(f"{same} texts are the English ones")
    for menu, entries in MENUS.items():
        taken = {}
        for key_n, entry_n in entries:
            key = text.get(key_n, key_n) if isinstance(key_n, int) else key_n
            entry = (text.get(entry_n, "") if isinstance(entry_n, int)
                     else entry_n)
            if len(key) != 1:
                faults.append(f"{menu}: hot key {key_n} {key!r} is not one "
                              "letter")
                continue
            k = upper(key)
            if not (ord('A') <= k <= ord('Z') or k >= 0xC0):
                faults.append(f"{menu}: hot key {key_n} {key!r} no letter")
            if k not in {upper(c) for c in entry}:
                faults.append(f"{menu}: hot key {key_n} {key!r} not in "
                              f"{entry!r}")
            if k in taken:
                faults.append(f"{menu}: hot key {key!r} of {entry!r} also "
                              f"of {taken[k]!r}")
            taken[k] = entry
    for dialog, buttons in DIALOGS.items():
        firsts = [upper(text[b][0]) for b in buttons if text.get(b)]
        if len(set(firsts)) != len(firsts):
            faults.append(f"{dialog}: buttons "
                          f"{[text[b] for b in buttons]} share a first letter")
    bar = sum(len(text.get(n, "")) + 4 for _, n in MENUS["main menu bar"])
    if bar + 2 > 80:
        faults.append(f"main menu bar is {bar + 2} columns wide")
    return faults


def main():
    english = {n: (name, s) for n, name, s in
               read_table(ROOT / "core/ui_text_en.inc", [])}
    bad = 0
    for path in sys.argv[1:]:
        faults = check(path, english)
        for f in faults:
            print(f"{path}: {f}")
        bad += bool(faults)
        if not faults:
            print(f"{path}: ok")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
