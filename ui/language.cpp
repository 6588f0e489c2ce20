// ui/language.cpp: the UI text tables, the current language and the texts
// converted for the terminals.
#include "ui/language.h"

#include "config/default.h"
#include "core/unicode.h"
#include "core/zemta.h"
#include "document/charsets.h"
#include "terminal/terminal.h"
#include "ui/menu.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <strings.h>

// Where the rows of a language file are not in order 0 to 380 with the
// English file's names: the first such position, else -1.
template <std::size_t N>
static consteval int
first_misplaced_row(const ui_text_entry (&rows)[N], const int (&names)[N])
{
    for (std::size_t i = 0; i < N; i++)
        if (rows[i].number != static_cast<int>(i) ||
            names[i] != static_cast<int>(i))
            return static_cast<int>(i);
    return -1;
}

template <std::size_t N>
static consteval language_table
make_table(const ui_text_entry (&rows)[N])
{
    language_table t{};
    for (std::size_t i = 0; i < N && i < t.size(); i++)
        t[i] = rows[i];
    return t;
}

#define LANGUAGE_CAT2(a, b) a##b
#define LANGUAGE_CAT(a, b) LANGUAGE_CAT2(a, b)

// Every language file the tree holds becomes a table; see
// ui/languages_built.inc.
#define LANGUAGE_CODE pt_BR
#define LANGUAGE_FILE "ui/language_pt_BR.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE bg
#define LANGUAGE_FILE "ui/language_bg.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE ca
#define LANGUAGE_FILE "ui/language_ca.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE cs
#define LANGUAGE_FILE "ui/language_cs.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE et
#define LANGUAGE_FILE "ui/language_et.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE fr
#define LANGUAGE_FILE "ui/language_fr.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE gl
#define LANGUAGE_FILE "ui/language_gl.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE de
#define LANGUAGE_FILE "ui/language_de.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE el
#define LANGUAGE_FILE "ui/language_el.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE hu
#define LANGUAGE_FILE "ui/language_hu.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE is
#define LANGUAGE_FILE "ui/language_is.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE it
#define LANGUAGE_FILE "ui/language_it.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE lt
#define LANGUAGE_FILE "ui/language_lt.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE pl
#define LANGUAGE_FILE "ui/language_pl.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE ro
#define LANGUAGE_FILE "ui/language_ro.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE ru
#define LANGUAGE_FILE "ui/language_ru.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE sk
#define LANGUAGE_FILE "ui/language_sk.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE es
#define LANGUAGE_FILE "ui/language_es.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE sv
#define LANGUAGE_FILE "ui/language_sv.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE tr
#define LANGUAGE_FILE "ui/language_tr.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE
#define LANGUAGE_CODE uk
#define LANGUAGE_FILE "ui/language_uk.inc"
#include "ui/languages_built.inc"
#undef LANGUAGE_CODE
#undef LANGUAGE_FILE

struct language_desc {
    const char *name = nullptr;            // In English.
    const char *charset = nullptr;         // Its text 1.
    const language_table *table = nullptr; // Null: not built in.
};

// In the fixed order of the language indices.
static constexpr language_desc languages[LANGUAGE_COUNT] = {
    {"English", "us-ascii", &english_table},
    {"Brazilian Portuguese", "ISO-8859-1", built_pt_BR},
    {"Bulgarian", "cp1251", built_bg},
    {"Catalan", "ISO-8859-1", built_ca},
    {"Czech", "iso8859-2", built_cs},
    {"Estonian", "ISO-8859-1", built_et},
    {"French", "ISO-8859-1", built_fr},
    {"Galician", "ISO-8859-1", built_gl},
    {"German", "ISO-8859-1", built_de},
    {"Greek", "ISO-8859-7", built_el},
    {"Hungarian", "ISO-8859-2", built_hu},
    {"Icelandic", "ISO-8859-1", built_is},
    {"Italian", "it-ascii", built_it},
    {"Lithuanian", "Windows-1257", built_lt},
    {"Polish", "ISO-8859-2", built_pl},
    {"Romanian", "ISO-8859-16", built_ro},
    {"Russian", "koi8-r", built_ru},
    {"Slovak", "iso8859-2", built_sk},
    {"Spanish", "ISO-8859-1", built_es},
    {"Swedish", "ISO-8859-1", built_sv},
    {"Turkish", "8859-9", built_tr},
    {"Ukrainian", "koi8-u", built_uk},
};

int current_language;
int current_language_codepage;

bool
language_table_in_order(const language_table &t)
{
    for (int i = 0; i < UI_TEXT_COUNT; i++)
        if (t[static_cast<std::size_t>(i)].number != i)
            return false;
    return true;
}

int
language_count()
{
    return LANGUAGE_COUNT;
}

bool
language_built(int index)
{
    return index >= 0 && index < LANGUAGE_COUNT && languages[index].table;
}

const language_table *
language_table_of(int index)
{
    return language_built(index) ? languages[index].table : nullptr;
}

const char *
language_title(int index)
{
    if (index < 0 || index >= LANGUAGE_COUNT)
        return "";
    const language_table *t = languages[index].table;
    if (t && (*t)[T_LANGUAGE_NAME].text)
        return (*t)[T_LANGUAGE_NAME].text;
    return languages[index].name;
}

const char *
language_name(int index)
{
    return index >= 0 && index < LANGUAGE_COUNT ? languages[index].name : "";
}

void
language_select(int index)
{
    if (!language_built(index))
        return;
    const language_table &t = *languages[index].table;
    if (!language_table_in_order(t)) {
        internal_error("Bad table for language %s. Run script synclang.",
                       language_title(index));
        return;
    }
    int cp = t[T_CHARSET_NAME].text ? cp_lookup(t[T_CHARSET_NAME].text) : -1;
    current_language = index;
    current_language_codepage = cp < 0 ? 0 : cp;
    if (cp < 0)
        internal_error("Unknown charset for language %s.",
                       language_title(index));
}

// The converted texts.

// One array of UI_TEXT_COUNT strings per (language, terminal code page),
// made when the pair first needs a text converted; every string in it is
// the module's own block.
static const char **translations[LANGUAGE_COUNT][CP_COUNT];

// Whether the texts of page `source` need converting for a terminal of
// page `target`. English and the other 7-bit tables suit every page; a
// UTF-8 terminal takes every text as it is.
static bool
needs_conversion(int source, int target)
{
    return source != 0 && target != source && target != CP_UTF8 &&
           target >= 0 && target < CP_COUNT;
}

// The 7-bit replacement of character u on page cp, or null when the page
// holds it (so it stays as it is).
static const char *
replacement_on_page(std::int32_t u, int cp)
{
    if (u < 0)
        return "*";
    if (u < 128)
        return nullptr;
    if (u == 0xA0)
        return " ";
    const unsigned char *r = unicode_to_target(u, cp);
    if (!r)
        return "*";
    // A single byte above 127 is the page's own character.
    if (r[0] >= 128 && !r[1] &&
        cp_char_of_byte(cp, r[0]) == static_cast<std::uint32_t>(u))
        return nullptr;
    for (const unsigned char *p = r; *p; p++)
        if (*p >= 128 || *p < 32)
            return "*";
    return as_chars(r);
}

// The UTF-8 text as a terminal of page cp shows it: each character the
// page holds stays, the others become their approximations. Writes into
// out when it is not null; returns the length either way.
static int
convert_for_page(const char *text, int cp, char *out)
{
    const auto *s = as_bytes(text);
    int n = static_cast<int>(std::strlen(text));
    int len = 0;
    for (int pos = 0; pos < n;) {
        int used;
        std::int32_t u = utf8_decode(s + pos, n - pos, &used);
        const char *r = replacement_on_page(u, cp);
        const char *from = r ? r : text + pos;
        int count = r ? static_cast<int>(std::strlen(r)) : used;
        if (out)
            std::memcpy(out + len, from, static_cast<std::size_t>(count));
        len += count;
        pos += used;
    }
    if (out)
        out[len] = 0;
    return len;
}

static const char *
converted_text(int language, int cp, int number, const char *text)
{
    const char **&cache = translations[language][cp];
    if (!cache) {
        cache = mem_calloc<const char *>(UI_TEXT_COUNT);
        if (!cache)
            return "";
    }
    if (cache[number])
        return cache[number];
    int len = convert_for_page(text, cp, nullptr);
    auto *s = static_cast<char *>(mem_alloc(static_cast<std::size_t>(len) + 1));
    if (!s)
        return "";
    convert_for_page(text, cp, s);
    cache[number] = s;
    return s;
}

const char *
ui_text(terminal *term, text_ref ref)
{
    if (ref.string)
        return ref.string;
    if (ref.number <= 0 || ref.number >= UI_TEXT_COUNT)
        return english_text(ref.number);
    const language_table &t = *languages[current_language].table;
    const char *text = t[static_cast<std::size_t>(ref.number)].text;
    // English is 7-bit: every terminal shows it as it is.
    if (!text)
        return english_text(ref.number);
    int target = term && term->spec ? term->spec->charset : CP_UTF8;
    if (!needs_conversion(current_language_codepage, target))
        return text;
    return converted_text(current_language, target, ref.number, text);
}

void
free_translations()
{
    for (auto &per_language : translations)
        for (const char **&cache : per_language) {
            if (!cache)
                continue;
            for (int i = 0; i < UI_TEXT_COUNT; i++)
                if (cache[i])
                    mem_free(const_cast<char *>(cache[i]));
            mem_free(cache);
            cache = nullptr;
        }
}

void
init_translations()
{
    free_translations();
    current_language = 0;
    current_language_codepage = 0;
}

// The Language menu.

// Chosen from the Language menu, whose item data is the language index.
static void
choose_language(terminal *, void *item_data, void *)
{
    language_select(
        static_cast<int>(reinterpret_cast<std::intptr_t>(item_data)));
    term_full_redraw_all();
}

// A language's own name as the terminal shows it, as a new block; null
// when memory ran out.
static char *
title_for_terminal(int index, const terminal *term)
{
    const char *title = language_title(index);
    int cp = term->spec ? term->spec->charset : CP_UTF8;
    bool as_is = cp == CP_UTF8 || cp < 0 || cp >= CP_COUNT;
    int len = as_is ? static_cast<int>(std::strlen(title))
                    : convert_for_page(title, cp, nullptr);
    auto *s = static_cast<char *>(mem_alloc(static_cast<std::size_t>(len) + 1));
    if (!s)
        return nullptr;
    if (as_is)
        std::memcpy(s, title, static_cast<std::size_t>(len) + 1);
    else
        convert_for_page(title, cp, s);
    return s;
}

void
menu_language_list(terminal *term, void *, void *menu_data)
{
    menu_item *items = menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT);
    if (!items)
        return;
    int count = 0;
    int selected = 0;
    for (int i = 0; i < LANGUAGE_COUNT; i++) {
        if (!language_built(i))
            continue;
        // Each name is written in its own language, not the current one.
        char *title = title_for_terminal(i, term);
        if (!title)
            continue;
        menu_add_item(&items, plain_ref(title), plain_ref(""), plain_ref(""),
                      choose_language,
                      reinterpret_cast<void *>(static_cast<std::intptr_t>(i)),
                      0);
        // An item memory could not hold is left out, its text freed.
        if (!items[count].text.string)
            continue;
        if (i == current_language)
            selected = count;
        count++;
    }
    menu_open_at(term, items, menu_data, selected);
}

// The "language" option.

static const char ERR_MISSING_ARGUMENT[] = "Missing argument";
static const char ERR_UNKNOWN_LANGUAGE[] = "Unknown language";

// "language NAME": the built language whose name, in English or its own,
// is NAME, in any case.
static const char *
read_language(const option_desc *, const unsigned char *value)
{
    unsigned char *token = read_token(&value);
    if (!token)
        return ERR_MISSING_ARGUMENT;
    const char *error = ERR_UNKNOWN_LANGUAGE;
    for (int i = 0; i < LANGUAGE_COUNT; i++) {
        if (language_built(i) &&
            (!strcasecmp(language_name(i), as_chars(token)) ||
             !strcasecmp(language_title(i), as_chars(token)))) {
            language_select(i);
            error = nullptr;
            break;
        }
    }
    mem_free(token);
    return error;
}

static void
write_language(const option_desc *row, unsigned char **s, int *len)
{
    start_config_line(row, s, len);
    write_quoted(s, len, language_name(current_language));
}

static constexpr config_keyword language_keyword = {
    .name = "language", .read = read_language, .write = write_language};

void
language_register_keywords()
{
    config_register_keyword(&language_keyword);
}
