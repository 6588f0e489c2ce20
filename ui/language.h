// ui/language.h: the numbered UI texts and the languages.
//
// Code never holds a display string for a UI text: it holds a text_ref, a
// UI text number or a plain string, and resolves it when the text is shown,
// so a change of language reaches every open dialog at its next redraw.
// english_text resolves a reference where no terminal exists (messages of
// the dump modes on standard error).
//
// The English table is complete and every other language falls back to it.
// Only English is built in so far; the translated tables and the
// conversion of texts into a terminal's character set come with the
// terminal user interface.
#pragma once

struct terminal;

// The names of the UI texts: T_OK is the number of "OK", and so on.
enum ui_text_number : int {
#define UI_TEXT(number, name, text) name = number,
#include "ui/language_en.inc"
#undef UI_TEXT
};

// Entries 0 to UI_TEXT_COUNT - 1; entry 0 is unused.
inline constexpr int UI_TEXT_COUNT = 380;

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

// The English text of the reference; a plain string unchanged. A number
// outside the table is an internal error and gives "".
const char *english_text(text_ref ref);
const char *english_text(int number);

// The text of the reference as the terminal shows it, in the current
// language, as UTF-8; a plain string unchanged. Every language built in
// writes its texts in ASCII, so no conversion is needed yet.
const char *ui_text(terminal *term, text_ref ref);

// The current UI language, an index below language_count(), and the code
// page its texts are written in.
extern int current_language;
extern int current_language_codepage;

int language_count();
// The language's own name (its text 2).
const char *language_title(int index);
// Checks the language's table and makes it current; a table that does not
// number its entries in order is refused and the language stays.
void language_select(int index);
