// ui/language.h: the languages of the user interface.
//
// The UI texts are numbered (core/ui_text.h) and resolved when shown; this
// module holds the table of each language and which one is current.
// english_text resolves a reference where no terminal exists.
//
// The English table is complete and every other language falls back to it.
// Only English is built in so far; the translated tables and the
// conversion of texts into a terminal's character set come with the
// terminal user interface.
#pragma once

#include "core/ui_text.h"

struct terminal;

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

// Hands the reader and writer of the "language" option to the option
// tables; called at start-up.
void language_register_keywords();
