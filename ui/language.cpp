// ui/language.cpp: the UI text tables and the current language.
#include "ui/language.h"

#include "core/zemta.h"
#include "document/charsets.h"

#include <array>

// One entry of a language table: entry n holds number n.
struct ui_text_entry {
    int number = 0;
    const char *text = nullptr;
};

using language_table = std::array<ui_text_entry, UI_TEXT_COUNT>;

static constexpr language_table
make_english_table()
{
    language_table t{};
#define UI_TEXT(number, name, text) t[number] = {number, text};
#include "ui/language_en.inc"
#undef UI_TEXT
    return t;
}

static constexpr language_table english_table = make_english_table();

// A table must number its entries 0 to UI_TEXT_COUNT - 1 in order.
static constexpr bool
is_numbered_in_order(const language_table &t)
{
    for (int i = 0; i < UI_TEXT_COUNT; i++)
        if (t[static_cast<std::size_t>(i)].number != i)
            return false;
    return true;
}

static constexpr bool
is_complete(const language_table &t)
{
    for (int i = 1; i < UI_TEXT_COUNT; i++)
        if (!t[static_cast<std::size_t>(i)].text)
            return false;
    return true;
}
static_assert(is_numbered_in_order(english_table) &&
              is_complete(english_table));

struct language_desc {
    const language_table *table;
};

static constexpr language_desc languages[] = {
    {&english_table},
};

int current_language;
int current_language_codepage;

const char *
english_text(int number)
{
    if (number <= 0 || number >= UI_TEXT_COUNT) {
        internal_error("english_text: bad text number %d", number);
        return "";
    }
    return english_table[static_cast<std::size_t>(number)].text;
}

const char *
english_text(text_ref ref)
{
    if (ref.string)
        return ref.string;
    return english_text(ref.number);
}

const char *
ui_text(terminal *, text_ref ref)
{
    if (ref.string)
        return ref.string;
    if (ref.number <= 0 || ref.number >= UI_TEXT_COUNT)
        return english_text(ref.number);
    const language_table &t = *languages[current_language].table;
    const char *text = t[static_cast<std::size_t>(ref.number)].text;
    return text ? text : english_text(ref.number);
}

int
language_count()
{
    return static_cast<int>(std::size(languages));
}

const char *
language_title(int index)
{
    if (index < 0 || index >= language_count())
        return "";
    const language_table &t = *languages[index].table;
    return t[T_LANGUAGE_NAME].text ? t[T_LANGUAGE_NAME].text
                                   : english_table[T_LANGUAGE_NAME].text;
}

void
language_select(int index)
{
    if (index < 0 || index >= language_count())
        return;
    if (!is_numbered_in_order(*languages[index].table)) {
        internal_error("Bad table for language %s. Run script synclang.",
                       language_title(index));
        return;
    }
    current_language = index;
    const char *charset = languages[index].table->at(T_CHARSET_NAME).text;
    current_language_codepage = cp_lookup(charset);
    if (current_language_codepage < 0) {
        current_language_codepage = 0;
        internal_error("Unknown charset for language %s.",
                       language_title(index));
    }
}
