#!/usr/bin/env python3
"""Checks translated UI tables (ui/language_*.inc) against the English one.

Usage: tools/check_ui_tables.py ui/language_pl.inc [more tables...]

For each table: one row per text 1..380, in order, with the English
number and name; text 1 one of the known charset names; the printf
conversions and the count of '%' of every text as in English; every text
held by the table's own code page; the hot keys of every menu distinct and
each a letter of its own entry's text; the first letters of the buttons of
one dialog distinct; and not mostly English. Prints each fault and exits 1
if there was any.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ROW = re.compile(r'^UI_TEXT\((\d+), (T_\w+), "((?:[^"\\]|\\.)*)"\)$')
CONVERSION = re.compile(r'%(?:%|[-+#0]*[0-9]*(?:\.[0-9]*)?[hlLqjzt]*'
                        r'[diouxXeEfFgGaAcspn])')
ESCAPES = {'n': '\n', '\\': '\\', '"': '"', '?': '?', 't': '\t'}

# The charset names of the tables and the codec of each code page.
CODECS = {
    'us-ascii': 'ascii', 'it-ascii': 'ascii', 'ISO-8859-1': 'latin-1',
    'iso8859-2': 'iso8859_2', 'ISO-8859-2': 'iso8859_2',
    'ISO-8859-7': 'iso8859_7', 'ISO-8859-16': 'iso8859_16',
    '8859-9': 'iso8859_9', 'cp1251': 'cp1251', 'Windows-1257': 'cp1257',
    'koi8-r': 'koi8_r', 'koi8-u': 'koi8_u',
}

# The entries one menu can show at once: (hot-key text, entry text). A
# typed letter picks the entry whose hot key it is, so within a menu the
# letters must differ. None stands for the entry "Tmux" with hot key "M",
# which is no UI text. The resize entry of a console shares the File menu
# with all the others, so its letter is checked there too (the English
# table gives it the letter of "Unhistory"; a translation need not).
MENUS = {
    'main menu bar': [(351, 110), (352, 111), (353, 112), (354, 113),
                      (355, 114), (356, 115)],
    'File': [(310, 80), (311, 81), (312, 82), (313, 83), (314, 84),
             (309, 267), (308, 268), (373, 261), (315, 85), (316, 86),
             (317, 87), (318, 88), (319, 89), (320, 90), (322, 42),
             (324, 91), (326, 92)],
    'File on a console that can be resized': [
        (310, 80), (311, 81), (312, 82), (313, 83), (314, 84), (309, 267),
        (308, 268), (373, 261), (315, 85), (316, 86), (317, 87), (318, 88),
        (319, 89), (320, 90), (322, 42), (325, 264), (326, 92)],
    'Cache info': [(321, 33)],
    'View': [(327, 93), (328, 94), (329, 95), (330, 96), (331, 97),
             (332, 98), (333, 99), (334, 78), (335, 100)],
    'Setup': [(343, 254), (344, 104), (345, 54), (346, 65), (347, 105),
              (323, 106), (348, 107), (349, 108), (350, 109)],
    'Associations and File extensions': [(340, 101), (341, 102), (342, 103)],
    'Help': [(336, 11), (337, 14), (339, 289), (338, 16)],
    'Link, a link': [(358, 216), (359, 217), (360, 218), (365, 223),
                     (366, 224)],
    'Link, an image map': [(357, 215), (365, 223), (366, 224)],
    'Link, a reset button': [(361, 219), (365, 223), (366, 224)],
    'Link, a submit button': [(362, 220), (363, 221), (364, 222),
                              (365, 223), (366, 224)],
    'New window': [(367, 255), (368, 256), (369, 257), (370, 258),
                   (371, 259), (372, 260), None],
}

# The buttons of one dialog: a typed letter presses the first button whose
# text starts with it, so the first letters must differ.
DIALOGS = {
    'OK and Cancel': [13, 5],
    'a question': [170, 171],
    'a question that can be cancelled': [170, 171, 5],
    'download progress': [168, 169],
    'type with an association': [184, 179, 180, 5],
    'Bookmark manager': [269, 270, 103, 101, 271],
    'Network options': [13, 281, 282, 5],
    'Html options': [13, 79, 5],
}

HOT_KEYS = range(308, 374)


def unescape(s):
    out = []
    i = 0
    while i < len(s):
        if s[i] == '\\':
            out.append(ESCAPES.get(s[i + 1], '\0'))
            i += 2
        else:
            out.append(s[i])
            i += 1
    return ''.join(out)


def read_table(path, faults):
    rows = {}
    names = {}
    expected = 1
    for line in Path(path).read_text(encoding='utf-8').splitlines():
        if not line.startswith('UI_TEXT('):
            continue
        m = ROW.match(line)
        if not m:
            faults.append(f'{path}: unreadable row: {line}')
            continue
        n = int(m.group(1))
        if n != expected:
            faults.append(f'{path}: row {n} where {expected} belongs')
        expected = n + 1
        rows[n] = unescape(m.group(3))
        names[n] = m.group(2)
    return rows, names


def check(path, en, en_names):
    faults = []
    rows, names = read_table(path, faults)
    if sorted(rows) != list(range(1, 381)):
        faults.append(f'{path}: the rows are not exactly 1..380')
        return faults
    for n in rows:
        if names[n] != en_names[n]:
            faults.append(f'{path}: row {n} is {names[n]}, not {en_names[n]}')
    charset = rows[1]
    codec = CODECS.get(charset)
    if not codec:
        faults.append(f'{path}: unknown charset name "{charset}"')
        return faults
    english_like = 0
    for n in range(3, 381):
        text, base = rows[n], en[n]
        if CONVERSION.findall(text) != CONVERSION.findall(base):
            faults.append(f'{path}: text {n}: conversions differ: {text!r}')
        if text.count('%') != base.count('%'):
            faults.append(f'{path}: text {n}: count of % differs: {text!r}')
        try:
            text.encode(codec)
        except UnicodeEncodeError as e:
            faults.append(f'{path}: text {n}: {text[e.start]!r} is not in '
                          f'{charset}')
        if not text:
            faults.append(f'{path}: text {n} is empty')
        if n not in HOT_KEYS and text == base:
            english_like += 1
    if english_like >= 40:
        faults.append(f'{path}: {english_like} texts are the same as English')
    for menu, entries in MENUS.items():
        taken = {}
        for entry in entries:
            key, text = ('M', 'Tmux') if entry is None else (
                rows[entry[0]], rows[entry[1]])
            where = f'{path}: menu {menu}, "{text}"'
            if len(key) != 1 or not key.isalpha() or key != key.upper():
                faults.append(f'{where}: hot key {key!r} is no capital letter')
                continue
            if key.upper() not in text.upper():
                faults.append(f'{where}: hot key {key} is not in its text')
            if key.upper() in taken:
                faults.append(f'{where}: hot key {key} also for '
                              f'"{taken[key.upper()]}"')
            taken[key.upper()] = text
    for dialog, buttons in DIALOGS.items():
        firsts = [rows[b][:1].upper() for b in buttons]
        if len(set(firsts)) != len(firsts):
            faults.append(f'{path}: dialog {dialog}: buttons '
                          f'{[rows[b] for b in buttons]} share a first letter')
    return faults


def main():
    en_rows, en_names = read_table(ROOT / 'core/ui_text_en.inc', [])
    faults = []
    for path in sys.argv[1:]:
        faults += check(path, en_rows, en_names)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
