#!/usr/bin/env python3
"""Writes document/charsets_data.inc: the byte tables of the single-byte code
pages, the entity table and the fallback table.

Everything comes from data that Debian ships; the output is committed, so the
build never needs these packages, only this script does:

  locales        glibc's charmaps in /usr/share/i18n/charmaps
  konwert-filters  the Kamenicky table in /usr/share/konwert/aux/charsets
  python3        Apple's MacRoman table (the stdlib codec built from
                 Apple's ROMAN.TXT) in /usr/lib/python3.*/encodings
  sgml-data      the ISO 8879 entity sets with Unicode values
  w3c-sgml-lib   the HTML 4.01 entity sets
  unicode-data   UnicodeData.txt for the fallback table

Choices where sources disagree:

  MacRoman: Apple's published ROMAN.TXT (Mac OS 8.5 and later, with the euro
  at 0xDB). glibc's MACINTOSH charmap differs from it on two bytes: 0xC6 is
  U+0394 there instead of U+2206 INCREMENT, and 0xF0 is U+E01E instead of the
  Apple logo U+F8FF. The script checks that these are the only differences.

  Kamenicky: konwert's table, which takes 0xAC-0xAF as one quarter, section
  sign and the two guillemets, and 0xB0-0xFF from CP437. Other published
  tables differ on a few of those bytes (cstocs swaps 0xAE and 0xAF, some
  keep CP437's inverted exclamation mark at 0xAD).

  TCVN-5712: glibc's TCVN5712-1 (the 1993 VN1 set, five combining accents at
  0xB0-0xB4). Its capital letters in the control range 0x01-0x17 are not
  listed because the tables describe bytes 128-255 only.

  Entities: HTML 4.01's value wins where it and the ISO sets disagree (asymp,
  circ, isin, lang, ni, rang). Nine names are in neither set and get the
  characters their names describe (EXTRA_ENTITIES below). The 2002 ISO files
  of sgml-data get 22 box-drawing names wrong (boxVH is a double cross
  by the sets' own rule that capitals are double lines, but the file gives
  the one with a single horizontal line) and map lozf to a star; these take
  the value of the 2010 ISO sets in w3c-sgml-lib, and the script checks the
  box names against that rule. The 2010 sets are not used otherwise: their
  b. Greek names lie above U+FFFF.

Run it as tools/gen_charsets.py; with --check it only verifies that the
committed output is what it would write.
"""

import ast
import glob
import gzip
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "document", "charsets_data.inc")

CHARMAPS = "/usr/share/i18n/charmaps"
KONWERT = "/usr/share/konwert/aux/charsets/kamenicky"
ISO_ENTITIES = "/usr/share/xml/entities/xml-iso-entities-8879.1986"
HTML_ENTITIES = "/usr/share/xml/w3c-sgml-lib/schema/dtd/REC-html401-19991224"
ISO_2010_ENTITIES = "/usr/share/xml/w3c-sgml-lib/schema/dtd/REC-MathML3-20101021"
UNICODE_DATA = "/usr/share/unicode/UnicodeData.txt"

# Code-page index, C++ array name, source. The order is the code-page list's.
PAGES = [
    (1, "cp_pairs_iso_8859_1", ("charmap", "ISO-8859-1")),
    (2, "cp_pairs_iso_8859_2", ("charmap", "ISO-8859-2")),
    (3, "cp_pairs_iso_8859_4", ("charmap", "ISO-8859-4")),
    (4, "cp_pairs_iso_8859_5", ("charmap", "ISO-8859-5")),
    (5, "cp_pairs_iso_8859_7", ("charmap", "ISO-8859-7")),
    (6, "cp_pairs_iso_8859_9", ("charmap", "ISO-8859-9")),
    (7, "cp_pairs_iso_8859_13", ("charmap", "ISO-8859-13")),
    (8, "cp_pairs_iso_8859_15", ("charmap", "ISO-8859-15")),
    (9, "cp_pairs_iso_8859_16", ("charmap", "ISO-8859-16")),
    (10, "cp_pairs_windows_1250", ("charmap", "CP1250")),
    (11, "cp_pairs_windows_1251", ("charmap", "CP1251")),
    (12, "cp_pairs_windows_1257", ("charmap", "CP1257")),
    (13, "cp_pairs_cp437", ("charmap", "IBM437")),
    (14, "cp_pairs_cp737", ("charmap", "CP737")),
    (15, "cp_pairs_cp850", ("charmap", "IBM850")),
    (16, "cp_pairs_cp852", ("charmap", "IBM852")),
    (17, "cp_pairs_cp866", ("charmap", "IBM866")),
    (18, "cp_pairs_cp1125", ("charmap", "CP1125")),
    (19, "cp_pairs_macroman", ("apple_roman", None)),
    (20, "cp_pairs_mac_latin2", ("charmap", "MAC-CENTRALEUROPE")),
    (21, "cp_pairs_kamenicky", ("konwert", KONWERT)),
    (22, "cp_pairs_koi8_r", ("charmap", "KOI8-R")),
    (23, "cp_pairs_koi8_u", ("charmap", "KOI8-U")),
    (24, "cp_pairs_tcvn_5712", ("charmap", "TCVN5712-1")),
    (25, "cp_pairs_viscii", ("charmap", "VISCII")),
]


def fail(message):
    sys.exit("gen_charsets: " + message)


def read_charmap(name):
    """Byte -> Unicode for the single-byte lines of a glibc charmap."""
    path = os.path.join(CHARMAPS, name + ".gz")
    table = {}
    with gzip.open(path, "rt", encoding="latin-1") as f:
        for line in f:
            # Lines of several code points or several bytes are composed
            # sequences; a single-byte page lists each byte alone once.
            m = re.match(r"<U([0-9A-Fa-f]{4,8})>\s+/x([0-9A-Fa-f]{2})\s", line)
            if m:
                table.setdefault(int(m.group(2), 16), int(m.group(1), 16))
    return table


def read_apple_roman():
    paths = sorted(glob.glob("/usr/lib/python3*/encodings/mac_roman.py"))
    if not paths:
        fail("no mac_roman.py from Debian's python3 found")
    text = open(paths[-1], encoding="utf-8").read()
    if "APPLE/ROMAN.TXT" not in text:
        fail(paths[-1] + " is not built from Apple's ROMAN.TXT")
    m = re.search(r"decoding_table = \((.*?)\n\)", text, re.S)
    if not m:
        fail("no decoding table in " + paths[-1])
    chars = ast.literal_eval("(" + m.group(1) + "\n)")
    if len(chars) != 256:
        fail("MacRoman table does not have 256 entries")
    table = {b: ord(c) for b, c in enumerate(chars) if c != "\ufffe"}
    glibc = read_charmap("MACINTOSH")
    differ = sorted(b for b in range(128, 256) if table.get(b) != glibc.get(b))
    if differ != [0xC6, 0xF0]:
        fail("MacRoman: unexpected differences from glibc: %r" % differ)
    return table


def read_konwert(path):
    table = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            if not line:
                continue
            fields = line.split(b"\t")
            if len(fields) != 3 or len(fields[1]) != 1:
                fail("bad line in %s: %r" % (path, line))
            char = fields[2].decode("utf-8")
            if len(char) != 1:
                fail("bad character in %s: %r" % (path, line))
            table[fields[1][0]] = ord(char)
    if sorted(table) != list(range(128, 256)):
        fail("the Kamenicky table does not cover 128-255")
    return table


def page_pairs(source):
    kind, arg = source
    if kind == "charmap":
        table = read_charmap(arg)
    elif kind == "apple_roman":
        table = read_apple_roman()
    else:
        table = read_konwert(arg)
    pairs = [(b, table[b]) for b in range(128, 256) if b in table]
    values = [u for _, u in pairs]
    if len(set(values)) != len(values):
        fail("%r maps two bytes to one character" % (source,))
    if any(u > 0xFFFF for u in values):
        fail("%r has a character above U+FFFF" % (source,))
    return pairs


# The entity names in table order (sorted by their bytes), five of them twice.
ENTITY_NAMES = """
AElig Aacgr Aacute Abreve Acirc Acy Agr Agrave Alpha Amacr Aogon Aring Atilde
Auml Barwed Bcy Beta Bgr CHcy Cacute Cap Ccaron Ccedil Ccirc Cdot Chi Cup DJcy
DScy DZcy Dagger Dcaron Dcy Delta Dgr Dot DotDot Dstrok EEacgr EEgr ENG ETH
Eacgr Eacute Ecaron Ecirc Ecy Edot Egr Egrave Emacr Eogon Epsilon Eta Euml Fcy
GJcy Gamma Gbreve Gcedil Gcirc Gcy Gdot Gg Ggr Gt HARDcy Hcirc Hstrok IEcy IJlig
IOcy Iacgr Iacute Icirc Icy Idigr Idot Igr Igrave Imacr Iogon Iota Itilde Iukcy
Iuml Jcirc Jcy Jsercy Jukcy KHcy KHgr KJcy Kappa Kcedil Kcy Kgr LJcy Lacute
Lambda Larr Lcaron Lcedil Lcy Lgr Ll Lmidot Lstrok Lt Mcy Mgr Mu NJcy Nacute
Ncaron Ncedil Ncy Ngr Ntilde Nu OElig OHacgr OHgr Oacgr Oacute Ocirc Ocy Odblac
Ogr Ograve Omacr Omega Omicron Oslash Otilde Ouml PHgr PSgr Pcy Pgr Phi Pi Prime
Psi Racute Rarr Rcaron Rcedil Rcy Rgr Rho SHCHcy SHcy SOFTcy Sacute Scaron
Scedil Scirc Scomma Scomma Scy Sgr Sigma Sub Sup THORN THgr TSHcy TScy Tau
Tcaron Tcedil Tcomma Tcomma Tcy Tgr Theta Tstrok Uacgr Uacute Ubrcy Ubreve Ucirc
Ucy Udblac Udigr Ugr Ugrave Umacr Uogon Upsi Upsilon Uring Utilde Uuml Vcy Vdash
Verbar Vvdash Wcirc Xgr Xi YAcy YIcy YUcy Yacute Ycirc Ycy Yuml ZHcy Zacute
Zcaron Zcy Zdot Zeta Zgr aacgr aacute abreve acirc acute acy aelig agr agrave
alefsym aleph alpha amacr amalg amp and ang ang90 angmsd angsph angst aogon ap
ape apos aring ast asymp atilde auml b.Delta b.Gamma b.Lambda b.Omega b.Phi b.Pi
b.Psi b.Sigma b.Theta b.Upsi b.Xi b.alpha b.beta b.chi b.delta b.epsi b.epsis
b.epsiv b.eta b.gamma b.gammad b.iota b.kappa b.kappav b.lambda b.mu b.nu
b.omega b.phis b.phiv b.pi b.piv b.psi b.rho b.rhov b.sigma b.sigmav b.tau
b.thetas b.thetav b.upsi b.xi b.zeta barwed bcong bcy bdquo becaus bepsi bernou
beta beth bgr blank blk12 blk14 blk34 block bottom bowtie boxDL boxDR boxDl
boxDr boxH boxHD boxHU boxHd boxHu boxUL boxUR boxUl boxUr boxV boxVH boxVL
boxVR boxVh boxVl boxVr boxdL boxdR boxdl boxdr boxh boxhD boxhU boxhd boxhu
boxuL boxuR boxul boxur boxv boxvH boxvL boxvR boxvh boxvl boxvr bprime breve
brkbar brvbar bsim bsime bsol bull bump bumpe cacute cap caret caron ccaron
ccedil ccirc cdot cedil cent chcy check chi cir circ cire clubs colon colone
comma commat comp compfn cong conint coprod copy copysr crarr cross cuepr cuesc
cularr cup cupre curarr curren cuvee cuwed dArr dagger daleth darr darr2 dash
dashv dblac dcaron dcy deg delta dgr dharl dharr diam diams die divide divonx
djcy dlarr dlcorn dlcrop dollar dot drarr drcorn drcrop dscy dstrok dtri dtrif
dzcy eDot eacgr eacute ecaron ecir ecirc ecolon ecy edot eeacgr eegr efDot egr
egrave egs ell els emacr emdash empty emsp emsp13 emsp14 endash eng ensp eogon
epsi epsilon epsis equals equiv erDot esdot eta eth euml excl exist fcy female
ffilig fflig ffllig filig flat fllig fnof forall fork frac12 frac13 frac14
frac15 frac16 frac18 frac23 frac25 frac34 frac35 frac38 frac45 frac56 frac58
frac78 frasl frown gE gacute gamma gammad gbreve gcedil gcirc gcy gdot ge gel
ges ggr gimel gjcy gl gnE gne gnsim grave gsdot gsim gt gvnE hArr hairsp half
hamilt hardcy harr harrw hcirc hearts hellip hibar horbar hstrok hybull hyphen
iacgr iacute icirc icy idiagr idigr iecy iexcl iff igr igrave ijlig imacr image
incare infin inodot int intcal iocy iogon iota iquest isin itilde iukcy iuml
jcirc jcy jsercy jukcy kappa kappav kcedil kcy kgr kgreen khcy khgr kjcy lAarr
lArr lE lacute lagran lambda lang laquo larr larr2 larrhk larrlp larrtl lcaron
lcedil lceil lcub lcy ldot ldquo ldquor le leg les lfloor lg lgr lhard lharu
lhblk ljcy lmidot lnE lne lnsim lowast lowbar loz loz lozf lpar lrarr2 lrhar2
lrm lsaquo lsh lsim lsqb lsquo lsquor lstrok lt lthree ltimes ltri ltrie ltrif
lvnE macr male malt map marker mcy mdash mgr micro mid middot minus minusb mldr
mnplus models mu mumap nVDash nVdash nabla nacute nap napos natur nbsp ncaron
ncedil ncong ncy ndash ne nearr nequiv nexist nge nges ngr ngt nhArr nharr ni
njcy nlArr nlarr nldr nle nles nlt nltri nltrie nmid not notin npar npr npre
nrArr nrarr nrtri nrtrie nsc nsce nsim nsime nspar nsub nsubE nsube nsup nsupE
nsupe ntilde nu num numero numsp nvDash nvdash nwarr oS oacgr oacute oast ocir
ocirc ocy odash odblac odot oelig ogon ogr ograve ohacgr ohgr ohm olarr oline
omacr omega omicron ominus oplus or orarr order ordf ordm oslash osol otilde
otimes ouml par para part pcy percnt period permil perp pgr phgr phi phis phiv
phmmat phone pi piv planck plus plusb plusdo plusmn pound pr pre prime prnsim
prod prop prsim psgr psi puncsp quest quot rAarr rArr racute radic rang raquo
rarr rarr2 rarrhk rarrlp rarrtl rarrw rcaron rcedil rceil rcub rcy rdquo rdquor
real rect reg rfloor rgr rhard rharu rho rhov ring rlarr2 rlhar2 rlm rpar rsaquo
rsh rsqb rsquo rsquor rthree rtimes rtri rtrie rtrif rx sacute samalg sbquo
sbsol sc scaron sccue sce scedil scirc scnsim scomma scomma scsim scy sdot sdotb
sect semi setmn sext sfgr sfrown sgr sharp shchcy shcy shy sigma sigmaf sigmav
sim sime smile softcy sol spades spar sqcap sqcup sqsub sqsube sqsup sqsupe squ
square squf ssetmn ssmile sstarf star starf sub subE sube subnE subne sum sung
sup sup1 sup2 sup3 supE supe supnE supne szlig target tau tcaron tcedil tcomma
tcomma tcy tdot telrec tgr there4 theta thetas thetasym thetav thgr thinsp thkap
thksim thorn tilde times timesb top tprime trade trie tscy tshcy tstrok twixt
uArr uacgr uacute uarr uarr2 ubrcy ubreve ucirc ucy udblac udiagr udigr ugr
ugrave uharl uharr uhblk ulcorn ulcrop umacr uml uogon uplus upsi upsih upsilon
urcorn urcrop uring utilde utri utrif uuml vArr vDash varr vcy vdash veebar
vellip verbar vltri vprime vprop vrtri vsubnE vsubne vsupnE vsupne wcirc wedgeq
weierp wreath xcirc xdtri xgr xhArr xharr xi xlArr xrArr xutri yacute yacy ycirc
ycy yen yicy yucy yuml zacute zcaron zcy zdot zeta zgr zhcy zwj zwnj
""".split()

# Names that no standard set has: the characters the names describe.
EXTRA_ENTITIES = {
    "Scomma": 0x0218, "Tcomma": 0x021A, "scomma": 0x0219, "tcomma": 0x021B,
    "brkbar": 0x00A6, "hibar": 0x00AF, "emdash": 0x2014, "endash": 0x2013,
    "gcedil": 0x0123,
}

# Where the ISO sets and HTML 4 disagree; HTML 4 holds.
EXPECTED_CONFLICTS = {"asymp", "circ", "isin", "lang", "ni", "rang"}

# Names the 2002 ISO files get plainly wrong, taken from the 2010 sets.
CORRECTED_ENTITIES = {
    "boxDL", "boxDR", "boxDl", "boxHD", "boxHU", "boxHd", "boxHu", "boxUL",
    "boxUR", "boxUr", "boxVH", "boxVL", "boxVR", "boxVh", "boxVl", "boxVr",
    "boxdL", "boxdR", "boxhD", "boxhU", "boxuL", "boxuR", "lozf",
}


def box_entity_name(name):
    """The Unicode name a box* entity stands for: each letter is a line from
    the centre (d down, u up, l left, r right, v both vertical, h both
    horizontal), doubled when the letter is a capital."""
    parts = {"d": "DOWN", "u": "UP", "v": "VERTICAL", "l": "LEFT",
             "r": "RIGHT", "h": "HORIZONTAL"}
    letters = name[3:]
    lines = [(parts[c.lower()], c.isupper()) for c in letters]
    if len(lines) == 1:
        word, double = lines[0]
        return "BOX DRAWINGS %s %s" % ("DOUBLE" if double else "LIGHT", word)
    # The vertical line is named first.
    lines.sort(key=lambda line: line[0] not in ("DOWN", "UP", "VERTICAL"))
    (a, da), (b, db) = lines
    if da == db:
        return "BOX DRAWINGS %s %s AND %s" % ("DOUBLE" if da else "LIGHT", a, b)
    weight = {False: "SINGLE", True: "DOUBLE"}
    return "BOX DRAWINGS %s %s AND %s %s" % (a, weight[da], b, weight[db])


def entity_value(text):
    """The one character an entity's replacement text stands for."""
    chars = []
    for h, d, c in re.findall(r"&#x([0-9A-Fa-f]+);|&#([0-9]+);|(.)", text,
                              re.S):
        chars.append(int(h, 16) if h else int(d) if d else ord(c))
    # The ISO sets write amp and lt doubly escaped ("&#38;#38;").
    if len(chars) > 1 and chars[0] == 38 and chars[1] == 35:
        return entity_value("".join(map(chr, chars)))
    return chars[0] if len(chars) == 1 else None


def read_entities():
    iso = {}
    for path in sorted(glob.glob(os.path.join(ISO_ENTITIES, "*.ent"))):
        for m in re.finditer(r'<!ENTITY\s+(\S+)\s+"([^"]*)"',
                             open(path, encoding="utf-8").read()):
            iso.setdefault(m.group(1), entity_value(m.group(2)))
    html = {}
    for path in sorted(glob.glob(os.path.join(HTML_ENTITIES, "HTML*.ent"))):
        for m in re.finditer(r'<!ENTITY\s+(\S+)\s+CDATA\s+"([^"]*)"',
                             open(path, encoding="latin-1").read()):
            html[m.group(1)] = entity_value(m.group(2))
    if len(iso) < 900 or len(html) != 252:
        fail("entity sets not found or incomplete (%d ISO, %d HTML)" %
             (len(iso), len(html)))
    if len(ENTITY_NAMES) != 1004:
        fail("the name list has %d names" % len(ENTITY_NAMES))
    if ENTITY_NAMES != sorted(ENTITY_NAMES, key=lambda s: s.encode()):
        fail("the name list is not sorted")
    iso_2010 = {}
    for path in sorted(glob.glob(os.path.join(ISO_2010_ENTITIES, "iso*.ent"))):
        for m in re.finditer(r'<!ENTITY\s+(\S+)\s+"([^"]*)"',
                             open(path, encoding="utf-8").read()):
            iso_2010.setdefault(m.group(1), entity_value(m.group(2)))
    unicode_names = {cp: fields[0] for cp, fields in read_unicode_data().items()}
    box_values = {}
    for name in ENTITY_NAMES:
        if name.startswith("box"):
            wanted = box_entity_name(name)
            found = [cp for cp, n in unicode_names.items() if n == wanted]
            if len(found) != 1:
                fail("no character " + wanted)
            box_values[name] = found[0]
            wrong = iso.get(name) != found[0]
            if wrong != (name in CORRECTED_ENTITIES):
                fail("box entity %s: the ISO file has U+%04X for %s" %
                     (name, iso.get(name), wanted))
            if iso_2010.get(name) != found[0]:
                fail("box entity %s differs in the 2010 sets" % name)
    rows = []
    conflicts = set()
    for name in ENTITY_NAMES:
        if name in CORRECTED_ENTITIES:
            value = box_values.get(name, iso_2010.get(name))
            if value is None or value == iso.get(name):
                fail("no correction for " + name)
        elif name in EXTRA_ENTITIES:
            if name in iso or name in html:
                fail(name + " is in a standard set after all")
            value = EXTRA_ENTITIES[name]
        elif name in html:
            value = html[name]
            if name in iso and iso[name] != value:
                conflicts.add(name)
        elif name in iso:
            value = iso[name]
        else:
            fail("entity %s is in no set" % name)
        if value is None or not 0 < value <= 0xFFFF:
            fail("entity %s has no single BMP character" % name)
        rows.append((name, value))
    if conflicts != EXPECTED_CONFLICTS:
        fail("unexpected ISO/HTML conflicts: %r" % sorted(conflicts))
    return rows


# Fallback rows the generated ones must not change.
FIXED_FALLBACKS = {
    0x00E9: "e", 0x0152: "OE", 0x2010: "-", 0x2013: "-", 0x2014: "-",
    0x2015: "-", 0x2016: "||", 0x2018: "`", 0x2019: "'", 0x201C: '"',
    0x201D: '"', 0x201E: '"', 0x201F: '"', 0x2020: "/-", 0x2021: "/=",
    0x2022: " o ", 0x2025: "..", 0x2026: "...", 0x20AC: "EUR", 0x202C: "",
}

# Characters without a usable decomposition, written by hand.
HAND_FALLBACKS = {
    # Latin-1 symbols and letters.
    0x00A1: "!", 0x00A2: "c", 0x00A3: "GBP", 0x00A5: "JPY", 0x00A6: "|",
    0x00A7: "S", 0x00A8: '"', 0x00A9: "(C)", 0x00AB: "<<", 0x00AC: "-",
    0x00AE: "(R)", 0x00AF: "-", 0x00B0: "o", 0x00B1: "+-", 0x00B4: "'",
    0x00B5: "u", 0x00B6: "P", 0x00B7: ".", 0x00B8: ",", 0x00BB: ">>",
    0x00BF: "?", 0x00C6: "AE", 0x00D0: "D", 0x00D7: "x", 0x00DE: "TH",
    0x00DF: "ss", 0x00E6: "ae", 0x00F0: "d", 0x00F7: "/", 0x00FE: "th",
    # Latin Extended-A and -B letters that are not "X WITH something".
    0x0131: "i", 0x0138: "k", 0x014A: "N", 0x014B: "n", 0x0153: "oe",
    0x0237: "j",
    # Spacing modifier letters.
    0x02B9: "'", 0x02BA: '"', 0x02BB: "`", 0x02BC: "'", 0x02BD: "`",
    0x02C6: "^", 0x02C8: "'", 0x02CB: "`", 0x02CC: ",", 0x02D0: ":",
    0x02DC: "~",
    # The slash that negates the sign before it.
    0x0338: "/",
    # General punctuation.
    0x200B: "", 0x200C: "", 0x200D: "", 0x200E: "", 0x200F: "",
    0x2017: "_", 0x201A: ",", 0x201B: "'", 0x2023: ">", 0x2027: "-",
    0x2028: " ", 0x2029: " ", 0x202A: "", 0x202B: "", 0x202D: "",
    0x202E: "", 0x2030: "%o", 0x2032: "'", 0x2035: "`", 0x2039: "<",
    0x203A: ">", 0x2043: "-", 0x2044: "/", 0x204E: "*", 0x2060: "",
    0x2061: "", 0x2062: "", 0x2063: "", 0x2064: "", 0x2066: "",
    0x2067: "", 0x2068: "", 0x2069: "", 0x206A: "", 0x206B: "",
    0x206C: "", 0x206D: "", 0x206E: "", 0x206F: "",
    # Currency.
    0x20A3: "F", 0x20A4: "L", 0x20A6: "N", 0x20A9: "W", 0x20AA: "NIS",
    0x20AB: "d",
    # Arrows.
    0x2190: "<-", 0x2191: "^", 0x2192: "->", 0x2193: "v", 0x2194: "<->",
    0x21D0: "<=", 0x21D2: "=>", 0x21D4: "<=>", 0x21B5: "<-'",
    # Mathematical operators.
    0x2212: "-", 0x2215: "/", 0x2216: "\\", 0x2217: "*", 0x2218: "o",
    0x2219: "*", 0x221E: "oo", 0x2223: "|", 0x2225: "||", 0x2236: ":",
    0x223C: "~", 0x2245: "~=", 0x2248: "~=", 0x2260: "!=", 0x2264: "<=",
    0x2265: ">=", 0x226A: "<<", 0x226B: ">>", 0x22C5: ".", 0x22EF: "...",
    # Angle brackets, shapes and marks.
    0x2329: "<", 0x232A: ">", 0x3008: "<", 0x3009: ">", 0x300A: "<<",
    0x300B: ">>", 0x27E8: "<", 0x27E9: ">", 0x25B2: "^", 0x25B6: ">",
    0x25BC: "v", 0x25C0: "<", 0x25CA: "<>", 0x25CB: "o", 0x25CF: "*",
    0x25E6: "o", 0x2605: "*", 0x2606: "*", 0x2610: "[ ]", 0x2612: "[x]",
    # Invisible characters and the replacement character.
    0xFE00: "", 0xFE01: "", 0xFE02: "", 0xFE03: "", 0xFE04: "", 0xFE05: "",
    0xFE06: "", 0xFE07: "", 0xFE08: "", 0xFE09: "", 0xFE0A: "", 0xFE0B: "",
    0xFE0C: "", 0xFE0D: "", 0xFE0E: "", 0xFE0F: "", 0xFEFF: "", 0xFFFD: "?",
}

# Greek and Cyrillic letters spelt in Latin letters, capitals first.
GREEK = [
    (0x0391, "A"), (0x0392, "B"), (0x0393, "G"), (0x0394, "D"), (0x0395, "E"),
    (0x0396, "Z"), (0x0397, "I"), (0x0398, "Th"), (0x0399, "I"),
    (0x039A, "K"), (0x039B, "L"), (0x039C, "M"), (0x039D, "N"), (0x039E, "X"),
    (0x039F, "O"), (0x03A0, "P"), (0x03A1, "R"), (0x03A3, "S"), (0x03A4, "T"),
    (0x03A5, "Y"), (0x03A6, "F"), (0x03A7, "Ch"), (0x03A8, "Ps"),
    (0x03A9, "O"),
]
CYRILLIC = [
    (0x0402, "Dj"), (0x0404, "Ye"), (0x0405, "Dz"), (0x0406, "I"),
    (0x0408, "J"), (0x0409, "Lj"), (0x040A, "Nj"), (0x040B, "C"),
    (0x040F, "Dz"), (0x0410, "A"), (0x0411, "B"), (0x0412, "V"),
    (0x0413, "G"), (0x0414, "D"), (0x0415, "E"), (0x0416, "Zh"),
    (0x0417, "Z"), (0x0418, "I"), (0x0419, "J"), (0x041A, "K"),
    (0x041B, "L"), (0x041C, "M"), (0x041D, "N"), (0x041E, "O"),
    (0x041F, "P"), (0x0420, "R"), (0x0421, "S"), (0x0422, "T"),
    (0x0423, "U"), (0x0424, "F"), (0x0425, "Kh"), (0x0426, "Ts"),
    (0x0427, "Ch"), (0x0428, "Sh"), (0x0429, "Shch"), (0x042A, '"'),
    (0x042B, "Y"), (0x042C, "'"), (0x042D, "E"), (0x042E, "Yu"),
    (0x042F, "Ya"), (0x0490, "G"),
]


def letter_fallbacks():
    rows = {}
    for capital, text in GREEK:
        rows[capital] = text
        rows[capital + 0x20] = text.lower()
    rows[0x03C2] = "s"  # Final sigma has no capital.
    for capital, text in CYRILLIC:
        rows[capital] = text
        small = capital + 0x20 if 0x0410 <= capital <= 0x042F else (
            capital + 0x50 if capital < 0x0410 else capital + 1)
        rows[small] = text.lower()
    return rows


def read_unicode_data():
    chars = {}
    with open(UNICODE_DATA, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp = int(fields[0], 16)
            if cp > 0xFFFF:
                break
            decomposition = fields[5].split()
            if decomposition and decomposition[0].startswith("<"):
                decomposition = decomposition[1:]
            chars[cp] = (fields[1], fields[2],
                         [int(d, 16) for d in decomposition])
    return chars


# Combining marks that accent Latin, Greek and Cyrillic letters: dropped, so
# that a decomposed letter shows as its base letter. Marks of other scripts
# keep no fallback, as their base letters have none either.
COMBINING_ACCENTS = [(0x0300, 0x036F), (0x0483, 0x0489), (0x1AB0, 0x1AFF),
                     (0x1DC0, 0x1DFF), (0x20D0, 0x20FF), (0xFE20, 0xFE2F)]


def is_accent(cp, category):
    return category == "Mn" and any(lo <= cp <= hi
                                    for lo, hi in COMBINING_ACCENTS)


LATIN_LETTER_WITH = re.compile(r"LATIN (CAPITAL|SMALL) LETTER ([A-Z]) WITH ")


def box_drawing(name):
    words = set(name.split())
    if "DIAGONAL" in words:
        if "CROSS" in words:
            return "X"
        return "/" if "UPPER RIGHT TO LOWER LEFT" in name else "\\"
    across = words & {"HORIZONTAL", "LEFT", "RIGHT"}
    down = words & {"VERTICAL", "UP", "DOWN"}
    if across and not down:
        return "=" if name == "BOX DRAWINGS DOUBLE HORIZONTAL" else "-"
    if down and not across:
        return "|"
    return "+"


def fallback_rows():
    chars = read_unicode_data()
    fixed = dict(letter_fallbacks())
    fixed.update(HAND_FALLBACKS)
    fixed.update(FIXED_FALLBACKS)
    memo = {}

    def resolve(cp):
        if cp < 0x80:
            return chr(cp) if 0x20 <= cp < 0x7F else None
        if cp in fixed:
            return fixed[cp]
        if cp in memo:
            return memo[cp]
        memo[cp] = None
        if cp not in chars:
            return None
        name, category, decomposition = chars[cp]
        result = None
        if is_accent(cp, category):
            result = ""
        elif decomposition:
            # A slash through a sign negates it; dropping the slash would
            # turn "not equal" into "equal".
            if 0x0338 not in decomposition:
                # In unit symbols (U+3382 and on) mu is the micro prefix.
                parts = ["u" if d == 0x03BC and not name.startswith("GREEK")
                         else resolve(d) for d in decomposition]
                if None not in parts:
                    result = "".join(parts)
                    if result.strip() == "" and category != "Zs":
                        result = None
        elif name.startswith("BOX DRAWINGS "):
            result = box_drawing(name)
        else:
            m = LATIN_LETTER_WITH.match(name)
            if m:
                letter = m.group(2)
                result = letter if m.group(1) == "CAPITAL" else letter.lower()
        memo[cp] = result
        return result

    rows = []
    for cp in sorted(set(chars) | set(fixed)):
        if cp < 0xA0 or cp in (0xA0, 0xAD):
            # Below 0xA0 the C1 remapping applies; no-break space and soft
            # hyphen have their own replacements.
            continue
        text = resolve(cp)
        if text is None or len(text) > 8:
            continue
        if cp not in fixed and text == "" and not is_accent(cp, chars[cp][1]):
            continue
        rows.append((cp, text))
    for cp, text in FIXED_FALLBACKS.items():
        if (cp, text) not in rows:
            fail("fixed fallback U+%04X lost" % cp)
    return rows


def c_string(text):
    out = '"'
    for ch in text:
        if ch in '"\\':
            out += "\\" + ch
        elif 0x20 <= ord(ch) < 0x7F:
            out += ch
        else:
            fail("non-ASCII fallback %r" % text)
    return out + '"'


def write_rows(out, items):
    line = "   "
    for item in items:
        if len(line) + 1 + len(item) > 79:
            out.append(line)
            line = "   "
        line += " " + item
    if line.strip():
        out.append(line)


def main():
    out = [
        "// Generated by tools/gen_charsets.py from Debian's charmaps, entity",
        "// sets and UnicodeData.txt. Do not edit; run the script instead.",
        "",
    ]
    for index, array, source in PAGES:
        pairs = page_pairs(source)
        kind, arg = source
        what = {"charmap": "glibc charmap " + str(arg),
                "apple_roman": "Apple ROMAN.TXT",
                "konwert": "konwert kamenicky"}[kind]
        out.append("// Code page %d: %s, %d bytes." % (index, what, len(pairs)))
        out.append("constexpr cp_pair %s[] = {" % array)
        write_rows(out, ["{0x%02X, 0x%04X}," % p for p in pairs])
        out.append("    {0, 0},")
        out.append("};")
        out.append("")

    entities = read_entities()
    out.append("constexpr entity_row entity_table[ENTITY_COUNT] = {")
    write_rows(out, ['{"%s", %d},' % e for e in entities])
    out.append("};")
    out.append("")

    fallbacks = fallback_rows()
    out.append("// %d rows." % len(fallbacks))
    out.append("constexpr fallback_row fallback_table[FALLBACK_COUNT] = {")
    write_rows(out,
               ["{0x%04X, %s}," % (cp, c_string(t)) for cp, t in fallbacks])
    out.append("};")
    text = "\n".join(out) + "\n"
    if "--check" in sys.argv[1:]:
        with open(OUTPUT, encoding="ascii") as f:
            if f.read() != text:
                fail(os.path.relpath(OUTPUT, ROOT) + " is out of date")
        return
    with open(OUTPUT, "w", encoding="ascii") as f:
        f.write(text)
    print("%s: %d entities, %d fallback rows" %
          (os.path.relpath(OUTPUT, ROOT), len(entities), len(fallbacks)))


if __name__ == "__main__":
    main()
