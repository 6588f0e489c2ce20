// document/html.h: the HTML tokenizer, the element-stack parser and the
// element handlers with the formatting state they keep.
//
// The parser reads a source range once, front to back, and builds no tree.
// It cuts the bytes into text runs and tags, collapses white space outside
// preformatted text, and keeps format_stack: one stack_item per open
// element, carrying the text_style and block_style in force inside it. Its
// output goes only through the three callbacks given to html_parse, so the
// same pass can fill a document, measure a table cell, or feed a test.
//
// Rules that are easy to break:
// - Text is passed on raw: the put_text callback converts the code page and
//   decodes entities. Only attribute values are decoded here (attr_get).
// - A pushed item shares its parent's style strings; set them only through
//   style_set and style_append, and free items only through stack_pop_item,
//   which also keeps the open-element counts and hands a shared string on
//   to an item that still uses it.
// - Whoever runs a pass pushes a base item first (stack_push_base, then
//   stack_push_guard) and afterwards pops what the source left open
//   (stack_pop_guard).
// - html_parse may be entered again for a sub-range (a table cell) while an
//   outer pass is in progress; the caller saves html_state around it.
// - Handlers output only through emit_text, emit_breaks and call_special.
//
// Main thread only, like everything that formats.
#pragma once

#include "config/default.h"
#include "core/zemta.h"
#include "document/html_r.h"

struct form_item;
struct frameset_layout;

// text_style.attr bits.
enum : int {
    ATTR_BIT_BOLD = 1,
    ATTR_BIT_ITALIC = 2,
    ATTR_BIT_UNDERLINE = 4,
    ATTR_BIT_FIXED = 8,
    // Frame-drawing characters: rules and table borders.
    ATTR_BIT_GRAPHICS = 16,
};

// block_style.align. Justified text is laid out like left-aligned text;
// preformatted text keeps its white space and line ends.
enum : int {
    ALIGN_LEFT = 0,
    ALIGN_CENTER = 1,
    ALIGN_RIGHT = 2,
    ALIGN_JUSTIFY = 3,
    ALIGN_PRE = 4,
};

// block_style.list_flags: the list style in bits 0-2 (1 "*" or decimal,
// 2 "o" or lower-case letters, 3 "+" or upper-case letters, 4 lower-case
// roman, 5 upper-case roman) and the compact flag of a definition list.
inline constexpr int LIST_STYLE_MASK = 7;
inline constexpr int LIST_COMPACT = 8;

// element_desc.pairing.
enum : int {
    PAIR_NORMAL = 0,    // Has an end tag.
    PAIR_VOID = 1,      // No content, no stack item; the end tag is ignored.
    PAIR_NO_NEST = 2,   // A later one closes an open one in the same block.
    PAIR_LIST_ITEM = 3, // A later one closes the nearest open one.
};

// Codes of the special callback.
enum : int {
    SPECIAL_TAG = 0,         // argument: a name; remember the position.
    SPECIAL_CONTROL = 1,     // argument: a form control.
    SPECIAL_CONV_TABLE = 2,  // returns the document's conversion table.
    SPECIAL_IN_DOCUMENT = 3, // returns non-null when output is not measured.
    SPECIAL_FRAMESET = 4,    // argument: a frameset request.
    SPECIAL_FRAME = 5,       // argument: a frame request.
};

// A TABLE tag is laid out as a table only while table_depth is below this.
inline constexpr int MAX_TABLE_DEPTH = 10;

// How characters look and what they link to.
// Its strings (style_strings) are shared between an item and the items
// pushed above it, and freed by the oldest item that has them.
struct text_style {
    int attr;              // ATTR_BIT_* set.
    rgb fg, bg;            // Text and background colour.
    unsigned char *link;   // Null or the URL text links to.
    unsigned char *target; // Null or the frame the link opens in.
    unsigned char *image;  // Null or the image of the placeholder text.
    form_item *form;       // Not owned: the control whose text this is.
    rgb link_color, vlink_color;
    unsigned char *base_url;    // Base of relative URLs.
    unsigned char *base_target; // Null or the default target frame.
    unsigned char *select_name; // Null, or inside a multiple SELECT.
    int select_disabled;        // 0 or 2.
    unsigned owned;             // Bits of the strings this item frees.
};

using style_string = unsigned char *text_style::*;
inline constexpr style_string style_strings[] = {
    &text_style::link,     &text_style::target,      &text_style::image,
    &text_style::base_url, &text_style::base_target, &text_style::select_name,
};

// Where lines start and end and how they are aligned.
struct block_style {
    int align;                     // ALIGN_*.
    int left_margin, right_margin; // Lines run from left_margin to
    int width;                     // width - right_margin.
    int nesting_level;             // Depth of lists.
    int item_counter;              // Number of the next item; 0: bullets.
    int definition_indent;         // Left margin of definition terms.
    int list_flags;                // LIST_STYLE_MASK and LIST_COMPACT.
    rgb bg_color;                  // Background of the block.
};

// One open element on format_stack.
struct stack_item {
    list_anchor link; // On format_stack, newest first.
    text_style text;
    block_style block;
    int hidden; // Content is not output.
    // The tag name in the source (no copy), without the '/' of an end tag;
    // null for items pushed by handlers and passes.
    const unsigned char *name;
    int name_len;
    const unsigned char *attrs; // First attribute, up to the closing '>'.
    int breaks;                 // The element's line breaks.
    // 0 closable; 1 an end-tag search stops here (lists, hidden elements);
    // 2 never closed (the base of a document or table cell).
    int keep;
    frameset_layout *frameset; // Not owned: what FRAME elements add to.
    int element;               // Row of element_table for named items, else -1.
};

static_assert(std::is_trivially_copyable_v<stack_item>);

using element_handler_fn = void (*)(const unsigned char *attrs);

// One row of element_table.
struct element_desc {
    const char *name = nullptr; // Upper case; matched ignoring ASCII case.
    element_handler_fn handler = nullptr;
    int breaks = 0; // 0 inline, 1 starts a line, 2 a paragraph.
    int pairing = PAIR_NORMAL;
};

inline constexpr int ELEMENT_COUNT = 61;
extern const element_desc element_table[ELEMENT_COUNT];
// The row of a tag name of `len` bytes, or nullptr for an unknown tag.
const element_desc *element_lookup(const unsigned char *name, int len);

// The parser's callbacks: text to place, the end of a line, and requests
// of the codes SPECIAL_* (whose answer is a pointer, or non-null for yes).
using put_text_fn = void (*)(void *context, const unsigned char *bytes,
                             int count);
using break_line_fn = void (*)(void *context);
using special_fn = void *(*)(void *context, int code, void *argument);

// What one html_parse call works with. It is reset when a parse starts and
// when it ends; a caller that parses a sub-range in the middle of a pass
// saves and restores it.
struct parser_state {
    // -1 at the start of a line and after text ending in a space (a leading
    // space of the next text is dropped); 0 normal; 1 a space is owed.
    int pending_space = -1;
    int breaks_done = 0; // Line breaks emitted since the last text (0-2).
    int line_pos = 0;    // Characters since the last line break.
    int after_br = 0;    // The last element was BR and no text followed.
    put_text_fn put_text = nullptr;
    break_line_fn break_line = nullptr;
    special_fn special = nullptr;
    void *context = nullptr;
    // End of the source: the form parser looks ahead for option texts.
    const unsigned char *source_end = nullptr;
};
extern parser_state html_state;

extern list_anchor format_stack;
// Nesting of laid-out tables; the table formatter raises it. Not reset by
// html_parse, so a cell pass sees the depth of its table.
extern int table_depth;
// The margin of the current formatting pass (document margin or the
// padding of a table cell).
extern int pass_margin;
// The options of the document being formatted; never null (a record of
// zeros until a formatter sets its own).
extern const doc_options *current_doc_options;

// The newest open item. The stack is never empty while a pass runs.
inline stack_item *
stack_top()
{
    return list_entry<stack_item>(format_stack.next);
}

// Parses [start, end): text goes to put_text, line ends to break_line,
// named positions and the rest to special. With a head text (the HTTP
// header plus the META lines of head_scan) a Refresh field with a URL
// becomes a "Refresh: " link line first. The stack must hold a base item.
void html_parse(const unsigned char *start, const unsigned char *end,
                put_text_fn put_text, break_line_fn break_line,
                special_fn special, void *context, const unsigned char *head);

// The white space of HTML source: space, tab, line feed, form feed and
// carriage return.
inline bool
html_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline unsigned char
ascii_upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// Whether the `len` bytes of a tag or attribute name are `word`, ignoring
// ASCII case.
inline bool
name_is(const unsigned char *name, int len, const char *word)
{
    for (int i = 0; i < len; i++)
        if (!word[i] || ascii_upper(name[i]) != ascii_upper(as_bytes(word)[i]))
            return false;
    return word[len] == 0;
}

// Whether text is `word`, ignoring ASCII case.
inline bool
text_is(const unsigned char *text, const char *word)
{
    for (; *text && *word; text++, word++)
        if (ascii_upper(*text) !=
            ascii_upper(static_cast<unsigned char>(*word)))
            return false;
    return !*text && !*word;
}

// Tag at p: 0 and the outputs (name with the '/' of an end tag, its length
// with that '/', the first attribute, the position after '>'), or -1 when p
// does not start a tag that ends before `end`. Outputs may be null.
int scan_tag(const unsigned char *p, const unsigned char *end,
             const unsigned char **name, int *name_len,
             const unsigned char **attrs, const unsigned char **after);

// scan_tag for a reader that scans the source of the running html_parse
// again (the table grid): tags that failed to scan before are known, so a
// long broken tag is read once, not once for every '<' inside it.
int scan_tag_in_parse(const unsigned char *p, const unsigned char *end,
                      const unsigned char **name, int *name_len,
                      const unsigned char **attrs, const unsigned char **after);

// p is at "<!" or "<?": the position after the comment or declaration, or
// end when it is not closed.
const unsigned char *skip_markup(const unsigned char *p,
                                 const unsigned char *end);

// Attribute helpers over the attribute text of a tag accepted by scan_tag.
// Values are new strings with entities decoded and outer spaces removed;
// nullptr means absent (also when memory ran out).
[[nodiscard]] unsigned char *attr_get(const unsigned char *attrs,
                                      const char *name);
// The value as the page wrote it: like attr_get, but entities stay, for
// text that the renderer decodes (and converts) once.
[[nodiscard]] unsigned char *attr_get_raw(const unsigned char *attrs,
                                          const char *name);
int attr_present(const unsigned char *attrs, const char *name);
// The value without spaces before the first '#'.
[[nodiscard]] unsigned char *attr_get_url(const unsigned char *attrs,
                                          const char *name);
// A non-negative decimal number, or -1.
int attr_get_number(const unsigned char *attrs, const char *name);
// Pixels (or, with `limit`, a percentage of the free width) as character
// columns, at most the free width with `limit`; -1 when absent or bad.
int attr_get_width(const unsigned char *attrs, const char *name, int limit);
// 0 and *dest set, or -1 and *dest untouched; only while the document
// options let documents choose colours.
int attr_get_color(const unsigned char *attrs, const char *name, rgb *dest);
int attr_get_bgcolor(const unsigned char *attrs, rgb *dest);
// "#rrggbb", "rrggbb" or one of the 140 colour names: 0, else -1.
int color_parse(const unsigned char *text, rgb *dest);

// The only ways handlers output: text (raw, decoded by put_text) and line
// breaks (at most `count` since the last text).
void emit_text(const unsigned char *bytes, int count);
void emit_text(const char *text);
void emit_breaks(int count);
// Sends a request to the special callback of the running pass; nullptr
// outside a pass.
void *call_special(int code, void *argument);

// Pushes a copy of stack_top, sharing its strings, with no name or keep.
// 0, or -1 when memory ran out (nothing pushed).
[[nodiscard]] int stack_push_copy();
void stack_pop_item(stack_item *item);
// Pushes a copy of stack_top that the source cannot close (keep 2), the
// base of one parse: the item, or nullptr when memory ran out.
[[nodiscard]] stack_item *stack_push_guard();
// Pops what a parse left open above `guard`, then the guard itself.
void stack_pop_guard(stack_item *guard);
// Gives item e's string `field` the value (taken; null clears it).
void style_set(stack_item *e, style_string field, unsigned char *value);
// Appends to e's string `field`, which must be set; when memory runs out
// the string stays as it was.
void style_append(stack_item *e, style_string field, const char *suffix);
// Closes items by name. The names end with nullptr; "" entries divide them
// into groups: a match of the first group closes that item and all newer
// ones, of the second all newer ones, of the third nothing. With from_below
// the walk starts below stack_top, which always survives.
[[gnu::sentinel]] void close_until(int from_below, ...);

// Pushes the base item of a document from its options: breaks 1, keep 1.
// 0, or -1 when memory ran out.
[[nodiscard]] int stack_push_base(const doc_options *options,
                                  const unsigned char *url);

// Appends to the growable header text a line feed and the header lines of
// META elements before the end of HEAD; *title becomes a new string (empty
// without TITLE), or nullptr when memory ran out.
void head_scan(const unsigned char *start, const unsigned char *end,
               unsigned char **head, int *head_len, unsigned char **title);
// Control bytes 1, 9, 10, 12, 13 become spaces, outer spaces go, runs of
// spaces become one; in place.
void clean_spaces(unsigned char *text);
// The URL that ref names in a document at base: a new string, or nullptr
// when it makes no URL (or memory ran out).
[[nodiscard]] unsigned char *join_base_url(const unsigned char *ref,
                                           const unsigned char *base);
// The frame a link or form opens in, from "target": "_self" is the frame
// of this document. nullptr when absent; callers then use base_target.
[[nodiscard]] unsigned char *select_target(const unsigned char *attrs);
// A line of its own: prefix, then text linked to url (joined with the base
// URL) in target.
void put_link_line(const char *prefix, const unsigned char *text,
                   const unsigned char *url, const unsigned char *target);

inline constexpr int ROMAN_NUMERAL_SIZE = 16;
// Lower-case roman numeral of number into buf: "o" for 0, "---" above 3999.
void roman_numeral(int number, char buf[ROMAN_NUMERAL_SIZE]);

// Where tag scans over one source range are known to fail, for a reader
// that scans a range of its own again and again (the form search over the
// whole document source). Null when memory ran out; scan_tag_with_memo
// then scans without one.
struct scan_memo;
[[nodiscard]] scan_memo *scan_memo_new(const unsigned char *start,
                                       const unsigned char *end);
void scan_memo_free(scan_memo *m);
// scan_tag over [start, end) of the memo's range.
int scan_tag_with_memo(scan_memo *m, const unsigned char *p,
                       const unsigned char *end, const unsigned char **name,
                       int *name_len, const unsigned char **attrs,
                       const unsigned char **after);
