// ui/language.cpp: the UI text tables and the current language.
#include "ui/language.h"

#include "config/default.h"
#include "core/zemta.h"
#include "document/charsets.h"

#include <strings.h>

// A table must number its entries 0 to UI_TEXT_COUNT - 1 in order.
static bool
is_numbered_in_order(const language_table &t)
{
    for (int i = 0; i < UI_TEXT_COUNT; i++)
        if (t[static_cast<std::size_t>(i)].number != i)
            return false;
    return true;
}

struct language_desc {
    const language_table *table;
};

static constexpr language_desc languages[] = {
    {&english_table},
};

int current_language;
int current_language_codepage;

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

static const char ERR_MISSING_ARGUMENT[] = "Missing argument";
static const char ERR_UNKNOWN_LANGUAGE[] = "Unknown language";

// "language NAME": the language whose own name is NAME, in any case.
static const char *
read_language(const option_desc *, const unsigned char *value)
{
    unsigned char *token = read_token(&value);
    if (!token)
        return ERR_MISSING_ARGUMENT;
    const char *error = ERR_UNKNOWN_LANGUAGE;
    for (int i = 0; i < language_count(); i++) {
        if (!strcasecmp(language_title(i), as_chars(token))) {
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
    write_quoted(s, len, language_title(current_language));
}

static constexpr config_keyword language_keyword = {
    .name = "language", .read = read_language, .write = write_language};

void
language_register_keywords()
{
    config_register_keyword(&language_keyword);
}
