// ui/language.h: the languages of the user interface.
//
// The UI texts are numbered (core/ui_text.h) and resolved when shown; this
// module holds the table of each language, which one is current, and the
// texts converted for the terminals that show them. english_text resolves
// a reference where no terminal exists.
//
// Every table is written in UTF-8, in characters its language's code page
// (its text 1) holds, so one source serves every terminal: a UTF-8
// terminal takes the texts as they are, and an 8-bit terminal gets them
// with each character its page lacks replaced by an approximation. What
// ui_text returns is always UTF-8 made only of characters the terminal
// can show, so widths are measured on what is drawn.
//
// Languages keep their fixed index whether or not their table is built
// into this program (language_built); one that is not is offered nowhere.
// A missing entry of a table falls back to the English text.
//
// Rules that are easy to break:
// - ui_text's strings belong to this module: do not free or keep them past
//   free_translations. Converted texts stay cached until then, one array
//   per (language, terminal code page), so a later call is one lookup.
// - Out of memory while converting gives "" for that call only.
//
// Main thread only.
#pragma once

#include "core/ui_text.h"

struct terminal;

// The number of languages; indices are fixed, English is 0.
inline constexpr int LANGUAGE_COUNT = 22;

// The text of the reference as the terminal shows it, in the current
// language, as UTF-8; a plain string unchanged. A null terminal, or one
// without a type yet, gets the texts as they are written.
const char *ui_text(terminal *term, text_ref ref);

// The current UI language, an index below language_count(), and the code
// page its texts are written in.
extern int current_language;
extern int current_language_codepage;

int language_count();
// Whether the language's table is built into this program.
bool language_built(int index);
// The language's own name (its text 2, in UTF-8), as the Language menu
// shows it; "" outside the range.
const char *language_title(int index);
// The language's name in English ("German"), as the configuration file
// and the manual page name it: plain ASCII whatever the terminal. The
// option reads either name; "" outside the range.
const char *language_name(int index);
// Checks the language's table and makes it current; a table that does not
// number its entries in order is refused and the language stays, as does
// a language not built in.
void language_select(int index);
// The table of a built language, else null; for the checks of the tables.
const language_table *language_table_of(int index);
// Whether entry n of the table has number n for every n.
bool language_table_in_order(const language_table &t);

// The Language menu: one entry per built language, the current one
// selected; choosing one switches the language and draws every terminal
// again from scratch, open dialogs included. A menu function
// (ui/menu.h's menu_func) for the Setup menu; menu_data goes to the menu.
void menu_language_list(terminal *term, void *item_data, void *menu_data);

// Start-up: English is current and no text is converted yet (a second run
// in one process starts clean too).
void init_translations();
// Frees every converted text and its array; at exit.
void free_translations();

// Hands the reader and writer of the "language" option to the option
// tables; called at start-up.
void language_register_keywords();
