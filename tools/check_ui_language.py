#!/usr/bin/env python3
"""Checks translated UI text tables against the English one.

Usage: tools/check_ui_language.py ui/language_fr.inc [...]

For every table: rows 1..379 in order with the English names; the printf
conversions of each English text kept in the same order; leading and
trailing spaces kept; every text representable in the table's own code
page; and the menu hot keys upper-case ASCII letters that occur in their
own entry's text and are distinct within each menu. Exits 1 on a fault.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ROW = re.compile(r'^UI_TEXT\((\d+), (T_[A-Z0-9_]+), "((?:[^"\\]|\\.)*)"\)$')
CONVERSION = re.compile(
    r"%[-+ #0']*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|L|z|j|t)?"
    r"[diouxXeEfFgGaAcspn%]")

# Python codec of each charset name a table may name.
CODECS = {"ISO-8859-1": "latin-1", "it-ascii": "ascii", "us-ascii": "ascii"}

# Hot-key text -> the entry text it belongs to.
HOT_KEY_ENTRY = {
    308: 268, 309: 267, 310: 80, 311: 81, 312: 82, 313: 83, 314: 84,
    315: 85, 316: 86, 317: 87, 318: 88, 319: 89, 320: 90, 321: 33,
    322: 42, 323: 106, 324: 91, 325: 264, 326: 92, 327: 93, 328: 94,
    329: 95, 330: 96, 331: 97, 332: 98, 333: 99, 334: 78, 335: 100,
    336: 11, 337: 14, 338: 16, 339: 289, 340: 101, 341: 102, 342: 103,
    343: 254, 344: 104, 345: 54, 346: 65, 347: 105, 348: 107, 349: 108,
    350: 109, 351: 110, 352: 111, 353: 112, 354: 113, 355: 114, 356: 115,
    357: 215, 358: 216, 359: 217, 360: 218, 361: 219, 362: 220, 363: 221,
    364: 222, 365: 223, 366: 224, 367: 255, 368: 256, 369: 257, 370: 258,
    371: 259, 372: 260, 373: 261,
}

# The hot keys that can be offered together, menu by menu. Plain strings
# are fixed hot keys of entries that have no UI text (tmux's "M").
MENUS = {
    "main bar": [351, 352, 353, 354, 355, 356],
    # The cache information box (321) is reached from no menu.
    "File": [310, 311, 312, 313, 314, 309, 308, 373, 315, 316, 317, 318,
             319, 320, 322, 324, 325, 326],
    "View": [327, 328, 329, 330, 331, 332, 333, 334, 335],
    "Setup": [343, 344, 345, 346, 347, 323, 348, 349, 350],
    "Help": [336, 337, 339, 338],
    "Associations / File extensions": [340, 341, 342],
    "link menu (link)": [357, 358, 359, 360, 365, 366],
    "link menu (form)": [361, 362, 363, 364, 365, 366],
    "New window": [367, 368, 369, 370, 371, 372, "M"],
}


def unescape(s):
    return re.sub(r'\\(.)', lambda m: {'n': '\n'}.get(m.group(1), m.group(1)),
                  s)


def read_table(path):
    rows, faults = [], []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("//") or not line.strip():
            continue
        m = ROW.match(line)
        if not m:
            faults.append(f"not a row: {line!r}")
            continue
        rows.append((int(m.group(1)), m.group(2), unescape(m.group(3))))
    return rows, faults


def check(path, english):
    rows, faults = read_table(path)
    numbers = [r[0] for r in rows]
    if numbers != list(range(1, 380)):
        faults.append("rows are not exactly 1..379 in order")
    text = {}
    for n, name, s in rows:
        text[n] = s
        if n in english and english[n][0] != name:
            faults.append(f"{n}: name {name}, English has {english[n][0]}")
    codec = CODECS.get(text.get(1))
    if not codec:
        faults.append(f"unknown charset {text.get(1)!r}")
    for n, s in text.items():
        if n not in english:
            continue
        e = english[n][1]
        if CONVERSION.findall(s) != CONVERSION.findall(e):
            faults.append(f"{n}: conversions {CONVERSION.findall(s)} "
                          f"!= {CONVERSION.findall(e)}")
        if re.findall(r"%.?", s) != re.findall(r"%.?", e) and \
                [c[:2] for c in re.findall(r"%.?", s)] != \
                [c[:2] for c in re.findall(r"%.?", e)]:
            faults.append(f"{n}: '%' signs differ from English")
        for side, strip in (("leading", str.lstrip), ("trailing", str.rstrip)):
            if (len(e) - len(strip(e))) != (len(s) - len(strip(s))):
                faults.append(f"{n}: {side} white space differs")
        if e.count("\n") != s.count("\n") and n not in (12, 15, 17):
            faults.append(f"{n}: line breaks differ")
        if codec:
            try:
                s.encode(codec)
            except UnicodeEncodeError as err:
                faults.append(f"{n}: {s[err.start:err.end]!r} not in {codec}")
        if not s:
            faults.append(f"{n}: empty")
    for n in (12, 17):
        if not text.get(n, "").startswith("Zemta 0.3\n"):
            faults.append(f"{n}: does not start with the name and version")
    for hk, entry in HOT_KEY_ENTRY.items():
        k = text.get(hk, "")
        if not re.fullmatch(r"[A-Z]", k):
            faults.append(f"{hk}: hot key {k!r} is not one upper-case letter")
        elif k.lower() not in text.get(entry, "").lower():
            faults.append(f"{hk}: hot key {k} not in {text.get(entry)!r}")
    for menu, keys in MENUS.items():
        seen = {}
        for hk in keys:
            k = hk if isinstance(hk, str) else text.get(hk, "")
            if k in seen:
                faults.append(f"{menu}: hot key {k} of {hk} also of {seen[k]}")
            seen[k] = hk
    return faults


def main():
    english_rows, faults = read_table(ROOT / "core/ui_text_en.inc")
    assert not faults, faults
    english = {n: (name, s) for n, name, s in english_rows}
    bad = 0
    for path in sys.argv[1:]:
        faults = check(path, english)
        for f in faults:
            print(f"{path}: {f}")
        bad |= bool(faults)
        if not faults:
            print(f"{path}: ok")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
