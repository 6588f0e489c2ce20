// document/charsets.h: code pages, entities and the conversion of text.
//
// Documents arrive in one of the code pages of codepage_list (or UTF-8) and
// are shown on a terminal that uses one code page. A code page is an index
// into that list; -1 means none. Each single-byte page lists the Unicode
// value of its bytes 128-255; text is converted through a cp_convert_table
// of 256 entries built for one (source, target) pair, and a UTF-8 source
// gets a tree of such tables keyed by the bytes of each sequence. On a
// UTF-8 target every character is shown as it is: a single-byte page's
// entries are the UTF-8 of its characters, and UTF-8 text is only checked.
// The fallbacks and "*" are for 8-bit targets.
//
// Rules that are easy to break:
// - The conversion table is module state: cp_get_convert_table and
//   choose_doc_codepage return the same table, rebuilt whenever another
//   pair is asked for. Use a table only until the next such call, and never
//   free it; cp_free_tables releases it at exit.
// - The strings from unicode_to_target, decode_entity and the table entries
//   are static: do not free them. For the UTF-8 page, the string that
//   unicode_to_target and decode_entity return is valid only until the
//   next call of either. convert_text returns a new block that the caller
//   frees.
// - HARD_SPACE (byte 1) in converted text is a no-break space.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

#include <cstdint>

// The number of code pages, and the one that is UTF-8.
inline constexpr int CP_COUNT = 27;
inline constexpr int CP_UTF8 = 26;

// Stands for a no-break space in converted text; never a break point.
inline constexpr unsigned char HARD_SPACE = 1;

// One byte of a single-byte code page and the character it stands for.
struct cp_pair {
    unsigned char byte = 0;
    unsigned short value = 0;
};

struct codepage_desc {
    const char *name = nullptr;           // Shown in menus and dialogs.
    const char *const *aliases = nullptr; // Ends with a null pointer.
    const cp_pair *table = nullptr; // Ends with byte 0; null only for UTF-8.
    // The name servers are told, when it is not the first alias.
    const char *wire_name = nullptr;
};

struct entity_row {
    const char *name = nullptr;
    int value = 0;
};

struct fallback_row {
    int value = 0;
    const char *text = nullptr; // 7-bit, possibly empty.
};

inline constexpr int ENTITY_COUNT = 1004;
inline constexpr int FALLBACK_COUNT = 2430;

// In the order of the configuration files and the menus; the first alias
// of a page is the name written to the files.
extern const codepage_desc codepage_list[CP_COUNT];
// Sorted by the bytes of the name; five names appear twice, each time with
// the same value.
extern const entity_row entity_table[ENTITY_COUNT];
// 7-bit replacements for characters a page lacks, sorted by value.
extern const fallback_row fallback_table[FALLBACK_COUNT];
// What the values 128-159 stand for (as documents use them: the Windows
// meanings); 0 for no character.
extern const int c1_remap[32];

struct cp_convert_table;

// With is_table clear, str is the replacement (static, possibly empty or
// several bytes); with it set, table is consulted for the next byte.
struct cp_convert_entry {
    bool is_table;
    union {
        const unsigned char *str;
        cp_convert_table *table;
    };
};

struct cp_convert_table {
    cp_convert_entry entry[256];
    // The source is UTF-8: the entries of the first bytes lead to trees.
    bool utf8;
    // UTF-8 to UTF-8: the entries are not used; convert_text checks each
    // character and copies it.
    bool same_utf8;
};

// The code page whose longest alias occurs in `name` (ignoring ASCII case),
// the first such page on equal length; -1 when none does or name is null.
// So "text/html; charset=ISO-8859-2" finds page 2.
[[nodiscard]] int cp_lookup(const unsigned char *name);
[[nodiscard]] inline int
cp_lookup(const char *name)
{
    return cp_lookup(as_bytes(name));
}

// Display name and first alias; "none" for -1 (or any other bad index).
const char *cp_name(int index);
const char *cp_mime_name(int index);
// The name a server knows the page by, for the Accept-Charset line: the
// first alias, but for the two pages whose first alias has always been
// written misspelt to configuration files (which go on reading it).
const char *cp_wire_name(int index);

// What the character `value` becomes on code page `target`: a static
// string, or null when the page has no byte and no replacement for it.
// Control characters (other than tab, line feed and carriage return) give
// ".", so a reference cannot put a raw control byte on the terminal.
const unsigned char *unicode_to_target(int value, int target);

// The replacement for the entity reference whose name (without "&" and
// ";") is the `length` bytes at `name`: "#" and 1-5 decimal digits, "#x"
// and 1-4 hexadecimal digits (up to U+FFFF; for the UTF-8 page up to 7 and
// 6 digits and U+10FFFF), or a name of entity_table. Null if unknown.
// A numeric reference to a character the page has no byte and no
// replacement for gives "*", as the character's bytes in a document do.
const unsigned char *decode_entity(const unsigned char *name, int length,
                                   int target);

// The character an entity reference (its name or number, as for
// decode_entity) stands for, or -1.
int entity_value(const unsigned char *name, int length);
// Page text in code page source_cp, its entity references decoded, as a
// new UTF-8 string (with every character the page sent); null when memory
// ran out.
[[nodiscard]] unsigned char *page_text_to_utf8(const unsigned char *text,
                                               int length, int source_cp);

// The table from `source` to `target`; null when either is -1 (or another
// bad index). When memory runs out some entries stay "*" and the next call
// builds the table again.
const cp_convert_table *cp_get_convert_table(int source, int target);

// Converts `length` bytes through `table` (null: bytes are copied) into a
// new NUL-terminated string; null when memory ran out. Each character the
// target lacks becomes one "*", also a UTF-8 sequence that is cut off (by
// the end or by a byte that cannot continue it). When `entities` is
// set, entity references are decoded for code page `entity_cp` (the
// terminal's); an unknown one keeps its "&".
[[nodiscard]] unsigned char *convert_text(const cp_convert_table *table,
                                          const unsigned char *text, int length,
                                          int entity_cp, bool entities);

// Finds the document's code page in `head` (the HTTP header and the META
// lines): the charset of a Content-Type field, else Content-Charset, else
// Charset. *source_cp is the page found, or assume_cp when none was found
// or hard_assume is set; *assumed is 1 when none was found, 2 when one was
// found but hard_assume overrode it, else 0. Returns the table from
// *source_cp to terminal_cp.
const cp_convert_table *choose_doc_codepage(const unsigned char *head,
                                            int terminal_cp, int assume_cp,
                                            int *source_cp, int *assumed,
                                            int hard_assume);

// The character that byte b stands for on single-byte page cp. Bytes
// below 128, and those the page leaves undefined, stand for the character
// of the same number.
std::uint32_t cp_char_of_byte(int cp, unsigned char b);
// The byte of page cp that shows character u, -1 when the page has none;
// the reverse of cp_char_of_byte.
int cp_byte_of_char(int cp, std::uint32_t u);
// Text in page cp (HARD_SPACE included) as a new UTF-8 string; null when
// memory ran out.
[[nodiscard]] unsigned char *cp_text_to_utf8(const unsigned char *text, int cp);

// A UTF-8 text (the program's own, or a title) as a terminal of page cp
// shows it: the page's characters, the 7-bit replacements and "*" for the
// others, no-break spaces and soft hyphens done; again in UTF-8, as texts
// are drawn. A new string, or null when memory ran out. Builds the
// conversion table for UTF-8 to cp.
[[nodiscard]] unsigned char *cp_utf8_for_page(const unsigned char *text,
                                              int cp);

// The code page of the user's locale (LC_ALL, LC_CTYPE, LANG): UTF-8 for
// a UTF-8 locale, the page the locale's code set names when the program
// knows it, else 7-bit ASCII.
int cp_from_locale();

// Releases the conversion table; at exit, and by tests.
void cp_free_tables();

// Hands the readers and writer of the codepage options to the option
// tables; called at start-up.
void cp_register_keywords();
