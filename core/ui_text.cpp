// core/ui_text.cpp: the English UI text table.
#include "core/ui_text.h"

#include "core/zemta.h"

// Builds the English table at compile time from core/ui_text_en.inc and looks texts up in it. Each
// entry is stored at its own number, so a number left out keeps 0 and stops compilation at the
// static_assert.
static constexpr language_table
make_english_table()
{
    language_table t{};
#define UI_TEXT(number, name, text) t[number] = {number, text};
#include "core/ui_text_en.inc"
#undef UI_TEXT
    return t;
}

constexpr language_table english_table = make_english_table();

static constexpr bool
is_numbered_and_complete(const language_table &t)
{
    // Entry 0 may lack a text, since english_text rejects number 0.
    for (int i = 0; i < UI_TEXT_COUNT; i++)
        if (t[static_cast<std::size_t>(i)].number != i ||
            (i > 0 && !t[static_cast<std::size_t>(i)].text))
            return false;
    return true;
}
static_assert(is_numbered_and_complete(english_table));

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
