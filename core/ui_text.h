// core/ui_text.h: the numbered UI texts and the references to them.
//
// Code never holds a display string for a UI text: it holds a text_ref, a
// UI text number or a plain string, and resolves it when the text is shown,
// so a change of language reaches every open dialog at its next redraw.
// Every layer names its texts, so the numbers and the English table live
// here, below all of them; the languages and the current one are the user
// interface's (ui/language.h).
//
// english_text resolves a reference where no terminal exists (messages of
// the dump modes on standard error). The English table is complete and
// every other language falls back to it.
#pragma once

#include <array>

// The names of the UI texts: T_OK is the number of "OK", and so on.
enum ui_text_number : int {
#define UI_TEXT(number, name, text) name = number,
#include "core/ui_text_en.inc"
#undef UI_TEXT
};

// Entries 0 to UI_TEXT_COUNT - 1; entry 0 is unused.
inline constexpr int UI_TEXT_COUNT = 381;

// A UI text number or a plain string; the string wins when both are set.
struct text_ref {
    int number = 0;
    const char *string = nullptr;
};

constexpr text_ref
ui_ref(int number)
{
    return {.number = number};
}

constexpr text_ref
plain_ref(const char *string)
{
    return {.string = string};
}

// One entry of a language table: entry n holds number n.
struct ui_text_entry {
    int number = 0;
    const char *text = nullptr;
};

using language_table = std::array<ui_text_entry, UI_TEXT_COUNT>;

// The English texts, numbered in order and complete.
extern const language_table english_table;

// The English text of the reference; a plain string unchanged. A number
// outside the table is an internal error and gives "".
const char *english_text(text_ref ref);
const char *english_text(int number);
