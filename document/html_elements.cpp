// document/html_elements.cpp: the element table and the handlers that
// change the formatting state of the item pushed for their element.
//
// A handler gets the attribute text of its tag. Elements with an end tag
// have their own stack item when the handler runs, so what the handler
// changes lasts until the element closes; void elements (BR, BASE, DT, DD,
// IMG) change the item of the enclosing element.
#include "document/html.h"

#include "document/forms.h"
#include "document/frames.h"
#include "net/url.h"

#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

// Frees the string in *slot, if there is one, and leaves null behind. link_handler and img_handler
// rely on that null: after an empty attribute is cleared, the next "if there is no string" test
// moves on to the fallback.
static void
clear_string(unsigned char **slot)
{
    if (*slot)
        mem_free(*slot);
    *slot = nullptr;
}

// Returns a new string that the caller must free or hand to style_set, or null when there is no
// usable base. Callers take null as "no link" and leave the text unlinked.
unsigned char *
join_base_url(const unsigned char *ref, const unsigned char *base)
{
    // A base that is no URL (a pass without a document) makes no links.
    if (!base || url_split(base) != 0)
        return nullptr;
    return url_join(base, ref);
}

// Text from an attribute on the page: control bytes that entities produced
// become spaces, so that only the terminal's own characters reach a line.
static void
emit_attr_text(const unsigned char *text)
{
    // The text callback decodes entities, and attribute values were
    // decoded when they were read: "&" goes out as "&amp;" so that it stays
    // "&". A reference is never split between two pieces.
    unsigned char buf[128];
    // n counts the bytes waiting in buf. They go out when the next character might not fit, and
    // once more after the loop for the remainder, so an empty text emits nothing.
    int n = 0;
    for (const unsigned char *p = text; *p; p++) {
        // One input byte adds at most the five bytes of "&amp;". With n at 123 those still fill
        // buf to exactly 128; with n at 124 the piece is sent first. This check before each byte
        // is also what keeps a reference whole.
        if (n > static_cast<int>(sizeof buf) - 5) {
            emit_text(buf, n);
            n = 0;
        }
        if (*p == '&') {
            std::memcpy(buf + n, "&amp;", 5);
            n += 5;
        } else {
            // Byte 1 is let through while the other bytes below the space turn into spaces. Bytes
            // from 128 up are kept, since the comparison is unsigned.
            buf[n++] = *p < ' ' && *p != 1 ? ' ' : *p;
        }
    }
    if (n)
        emit_text(buf, n);
}

// Gives the target as a new string the caller owns, or null for none. "_self" is replaced by the
// name of the frame being formatted, because a link keeps only the name and could not tell later
// which frame was meant; a frame without a name gives null.
unsigned char *
select_target(const unsigned char *attrs)
{
    unsigned char *t = attr_get(attrs, "target");
    if (!t || !text_is(t, "_self"))
        return t;
    mem_free(t);
    const unsigned char *self = current_doc_options->frame_name;
    return self && *self ? str_dup(self) : nullptr;
}

// "align" of the tag; "center" outside tables also frees the margins.
static void
apply_align(const unsigned char *attrs, bool justify_is_center = false)
{
    unsigned char *v = attr_get(attrs, "align");
    if (!v)
        return;
    // A value other than the four known ones leaves the inherited alignment in place. Only
    // hr_handler passes justify_is_center, since a rule has no words to spread.
    block_style &b = stack_top()->block;
    if (text_is(v, "left")) {
        b.align = ALIGN_LEFT;
    } else if (text_is(v, "right")) {
        b.align = ALIGN_RIGHT;
    } else if (text_is(v, "center")) {
        b.align = ALIGN_CENTER;
        // This overwrites both margins, so a handler that sets margins of its own has to choose
        // the order: p_handler and table_handler set theirs before apply_align and let "center"
        // clear them, while hr_handler sets them afterwards and keeps them.
        if (table_depth == 0)
            b.left_margin = b.right_margin = 0;
    } else if (text_is(v, "justify")) {
        b.align = justify_is_center ? ALIGN_CENTER : ALIGN_JUSTIFY;
    }
    mem_free(v);
}

// Writes a line of its own, such as "Link: next", where only the text after the prefix is the
// link. All style changes are made on a pushed copy, so popping it restores the surrounding style;
// if the push fails, nothing is written.
void
put_link_line(const char *prefix, const unsigned char *text,
              const unsigned char *url, const unsigned char *target)
{
    if (stack_push_copy())
        return;
    emit_breaks(1);
    stack_item *e = stack_top();
    text_style &t = e->text;
    // The link, target and control of the surrounding text are taken off before the prefix is
    // emitted. Otherwise the prefix would be recorded as part of whatever link the element stands
    // in.
    style_set(e, &text_style::link, nullptr);
    style_set(e, &text_style::target, nullptr);
    t.form = nullptr;
    emit_text(prefix);
    style_set(e, &text_style::link, join_base_url(url, t.base_url));
    style_set(e, &text_style::target, target ? str_dup(target) : nullptr);
    t.fg = t.link_color;
    emit_attr_text(text);
    // The line is ended while the copy is still on the stack, because end_line reads margins and
    // alignment from the top item.
    emit_breaks(1);
    stack_pop_item(stack_top());
}

// Writes the number in lower-case letters; li_handler raises them for the upper-case style. Zero
// and negative numbers give "o" and numbers above 3999 give "---", as there is no letter here for
// 5000.
void
roman_numeral(int number, char buf[ROMAN_NUMERAL_SIZE])
{
    // The values must stay in falling order with the subtractive pairs among them, because the
    // loop always takes the largest that still fits. 1994 takes 1000, 900, 90 and 4, which gives
    // "mcmxciv".
    static constexpr struct {
        int value;
        const char *letters;
    } steps[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                 {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                 {5, "v"},    {4, "iv"},   {1, "i"}};
    if (number <= 0) {
        std::strcpy(buf, "o");
        return;
    }
    if (number > 3999) {
        std::strcpy(buf, "---");
        return;
    }
    int len = 0;
    for (const auto &s : steps)
        while (number >= s.value) {
            for (const char *l = s.letters; *l; l++)
                buf[len++] = *l;
            number -= s.value;
        }
    // The last step has the value 1, so the loop can only end with number at 0. This check guards
    // the table against a change that loses that step.
    if (number)
        internal_error("BUG in roman number convertor");
    buf[len] = 0;
}

// ---------------------------------------------------------------------------
// Character styles.

static void
bold_handler(const unsigned char *)
{
    stack_top()->text.attr |= ATTR_BIT_BOLD;
}

static void
italic_handler(const unsigned char *)
{
    stack_top()->text.attr |= ATTR_BIT_ITALIC;
}

static void
underline_handler(const unsigned char *)
{
    stack_top()->text.attr |= ATTR_BIT_UNDERLINE;
}

static void
fixed_handler(const unsigned char *)
{
    stack_top()->text.attr |= ATTR_BIT_FIXED;
}

static void
font_handler(const unsigned char *attrs)
{
    attr_get_color(attrs, "color", &stack_top()->text.fg);
}

static void
body_handler(const unsigned char *attrs)
{
    stack_item *e = stack_top();
    attr_get_color(attrs, "text", &e->text.fg);
    attr_get_color(attrs, "link", &e->text.link_color);
    attr_get_color(attrs, "vlink", &e->text.vlink_color);
    rgb bg;
    // Both backgrounds have to change together. The renderer colours text cells from text.bg, but
    // takes the blanks that fill and align lines from block.bg_color when a pass starts. bg is
    // only read when the attribute gave a colour, as it is not initialised.
    if (attr_get_bgcolor(attrs, &bg) == 0)
        e->text.bg = e->block.bg_color = bg;
}

// ---------------------------------------------------------------------------
// Links, anchors and the document's relations.

static void
named_position(const unsigned char *attrs)
{
    if (unsigned char *name = attr_get(attrs, "name")) {
        // The tag is recorded at the cursor's position at this moment. html_special copies the
        // name into the tag, so it can be freed right after the call.
        call_special(SPECIAL_TAG, name);
        mem_free(name);
    }
}

static void
a_handler(const unsigned char *attrs)
{
    unsigned char *href = attr_get_url(attrs, "href");
    if (!href) {
        // An anchor only: the element changes no style and its end tag
        // finds nothing to close.
        stack_pop_item(stack_top());
        named_position(attrs);
        return;
    }
    text_style &t = stack_top()->text;
    unsigned char *url = join_base_url(href, t.base_url);
    mem_free(href);
    // When the address cannot be joined, the element keeps its stack item but the text stays in
    // the normal colour and is no link. A name on the same tag is still recorded below.
    if (url) {
        unsigned char *target = select_target(attrs);
        // The tag's own target comes first and BASE supplies one only when the tag gave none. The
        // copy is needed because the link's style and base_target each hold their own string.
        if (!target && t.base_target)
            target = str_dup(t.base_target);
        style_set(stack_top(), &text_style::link, url);
        style_set(stack_top(), &text_style::target, target);
        t.fg = t.link_color;
    }
    named_position(attrs);
}

static void
base_handler(const unsigned char *attrs)
{
    if (unsigned char *href = attr_get_url(attrs, "href")) {
        // Relative to the document's own URL, not to an earlier BASE.
        const stack_item *oldest = list_entry<stack_item>(format_stack.prev);
        // New items go to the front of the stack, so the last one in the list is the base item
        // that was pushed with the document's URL. An address that cannot be joined leaves the
        // current base as it was.
        if (unsigned char *url = join_base_url(href, oldest->text.base_url))
            style_set(stack_top(), &text_style::base_url, url);
        mem_free(href);
    }
    if (unsigned char *target = select_target(attrs))
        style_set(stack_top(), &text_style::base_target, target);
}

// Relations the reader has no use for: style sheets, the author's address
// and the site icon.
static bool
relation_is_hidden(const unsigned char *rel, const unsigned char *attrs)
{
    if (text_is(rel, "STYLESHEET") || text_is(rel, "made") ||
        text_is(rel, "SHORTCUT ICON"))
        return true;
    // A typed link is shown unless it is a style sheet ("text/css",
    // possibly with parameters).
    unsigned char *type = attr_get(attrs, "type");
    if (!type)
        return false;
    // Cuts the parameters off, so that "text/css; charset=utf-8" is compared as "text/css". type
    // is this function's own copy, which makes writing into it possible.
    if (char *semi = std::strchr(as_chars(type), ';'))
        *semi = 0;
    clean_spaces(type);
    bool css = text_is(type, "text/css");
    mem_free(type);
    return css;
}

// Shows a document relation as a link line. The label is "rel", else "rev", else the address
// itself, and an empty attribute counts as missing. The hidden relations are checked against
// whichever label was chosen.
static void
link_handler(const unsigned char *attrs)
{
    unsigned char *href = attr_get_url(attrs, "href");
    if (!href)
        return;
    unsigned char *rel = attr_get(attrs, "rel");
    if (rel && !*rel)
        clear_string(&rel);
    if (!rel && (rel = attr_get(attrs, "rev")) && !*rel)
        clear_string(&rel);
    if (!rel)
        rel = str_dup(href);
    if (rel && !relation_is_hidden(rel, attrs))
        put_link_line("Link: ", rel, href, stack_top()->text.base_target);
    if (rel)
        mem_free(rel);
    mem_free(href);
}

// ---------------------------------------------------------------------------
// Images.

static void
img_handler(const unsigned char *attrs)
{
    // "usemap" wins over "ismap": an image with both is treated as a client-side map only. The two
    // flags record which pushes succeeded, and every way out of the handler must pop exactly
    // those.
    const bool usemap = attr_present(attrs, "usemap");
    bool usemap_pushed = false, map_pushed = false;
    if (usemap && stack_push_copy() == 0) {
        // A client-side map: following the link shows the map's menu.
        usemap_pushed = true;
        text_style &t = stack_top()->text;
        unsigned char *map = attr_get(attrs, "usemap");
        unsigned char *url = map ? join_base_url(map, t.base_url) : nullptr;
        if (url) {
            int len;
            unsigned char *link = str_new(&len);
            if (link) {
                // The "MAP@" prefix marks the address as that of a map. The finished string goes
                // to style_set and is not freed here, unlike url, which was only copied into it.
                str_add(&link, &len, "MAP@");
                str_add(&link, &len, url);
                style_set(stack_top(), &text_style::link, link);
            }
            mem_free(url);
        }
        if (map)
            mem_free(map);
        t.form = nullptr;
        t.attr |= ATTR_BIT_BOLD;
    }
    const bool ismap =
        stack_top()->text.link && attr_present(attrs, "ismap") && !usemap;

    // The label is the first of "alt", "title" and a bracketed placeholder that is not empty. An
    // image without either attribute is left out when images are off, unless it lies in a link:
    // then the placeholder stays, so that the link has text to select.
    unsigned char *label = attr_get(attrs, "alt");
    if (label && !*label)
        clear_string(&label);
    if (!label && (label = attr_get(attrs, "title")) && !*label)
        clear_string(&label);
    if (!label) {
        if (!current_doc_options->images && !stack_top()->text.link) {
            if (usemap_pushed)
                stack_pop_item(stack_top());
            return;
        }
        label = str_dup(usemap ? "[USEMAP]" : ismap ? "[ISMAP]" : "[IMG]");
        if (!label) {
            if (usemap_pushed)
                stack_pop_item(stack_top());
            return;
        }
    }
    if (ismap && stack_push_copy() == 0) {
        // A server-side map gets the coordinates of a click in the middle
        // of nowhere: the text has no pixels to point at.
        map_pushed = true;
        // The coordinates are added to a copy of the style. On the item itself they would stay in
        // the address of the enclosing link for all the text after the image.
        style_append(stack_top(), &text_style::link, "?0,0");
    }
    // The reference is taken again here because a push above may have put a new item on top.
    text_style &t = stack_top()->text;
    unsigned char *src = attr_get_url(attrs, "src");
    if (!src)
        src = attr_get_url(attrs, "dynsrc");
    if (src) {
        if (unsigned char *image = join_base_url(src, t.base_url))
            style_set(stack_top(), &text_style::image, image);
        mem_free(src);
    }
    emit_attr_text(label);
    mem_free(label);
    if (map_pushed)
        stack_pop_item(stack_top());
    // Without a pushed copy the image address was set on the enclosing item, so it has to be
    // cleared by hand. The renderer compares the image when it tracks links, and the text that
    // follows would otherwise count as part of the image.
    style_set(stack_top(), &text_style::image, nullptr);
    if (usemap_pushed)
        stack_pop_item(stack_top());
}

// ---------------------------------------------------------------------------
// Blocks.

static void
br_handler(const unsigned char *attrs)
{
    apply_align(attrs);
    // A BR while after_br is still set asks for two breaks instead of one, which turns a second BR
    // in a row into an empty line.
    if (html_state.after_br)
        emit_breaks(2);
    html_state.after_br = 1;
}

static void
div_handler(const unsigned char *attrs)
{
    apply_align(attrs);
}

static void
center_handler(const unsigned char *)
{
    block_style &b = stack_top()->block;
    b.align = ALIGN_CENTER;
    if (table_depth == 0)
        b.left_margin = b.right_margin = 0;
}

static void
p_handler(const unsigned char *attrs)
{
    // Margins are only raised to the margin of the pass: a paragraph in a list keeps the list's
    // deeper indent. This comes before apply_align so that a centred paragraph can still drop them
    // to 0.
    block_style &b = stack_top()->block;
    if (b.left_margin < pass_margin)
        b.left_margin = pass_margin;
    if (b.right_margin < pass_margin)
        b.right_margin = pass_margin;
    apply_align(attrs);
}

// Lays out H2 to H6; H1 uses center_handler. The alignment starts from left rather than from the
// enclosing element, and the indent goes on the side the text is aligned to.
static void
heading(const unsigned char *attrs, int level)
{
    block_style &b = stack_top()->block;
    b.align = ALIGN_LEFT;
    apply_align(attrs);
    // Two columns for each level below H2: 0 for H2, 2 for H3, up to 8 for H6.
    int indent = 2 * level - 4;
    switch (b.align) {
    case ALIGN_CENTER:
        b.left_margin = b.right_margin = 0;
        break;
    case ALIGN_RIGHT:
        b.left_margin = 0;
        b.right_margin = indent;
        break;
    case ALIGN_JUSTIFY:
        b.left_margin = b.right_margin = indent;
        break;
    default:
        b.left_margin = indent;
        b.right_margin = 0;
        break;
    }
}

static void
h2_handler(const unsigned char *attrs)
{
    heading(attrs, 2);
}

static void
h3_handler(const unsigned char *attrs)
{
    heading(attrs, 3);
}

static void
h4_handler(const unsigned char *attrs)
{
    heading(attrs, 4);
}

static void
h5_handler(const unsigned char *attrs)
{
    heading(attrs, 5);
}

static void
h6_handler(const unsigned char *attrs)
{
    heading(attrs, 6);
}

static void
blockquote_handler(const unsigned char *)
{
    block_style &b = stack_top()->block;
    b.left_margin += 2;
    b.align = ALIGN_LEFT;
}

static void
address_handler(const unsigned char *)
{
    block_style &b = stack_top()->block;
    b.left_margin += 1;
    b.align = ALIGN_LEFT;
}

static void
pre_handler(const unsigned char *)
{
    block_style &b = stack_top()->block;
    // With ALIGN_PRE the renderer keeps leading spaces and does not wrap lines at the width, so
    // most of the indent is given up: a left margin of 2 or more becomes 1, a smaller one 0.
    b.align = ALIGN_PRE;
    b.left_margin = b.left_margin > 1 ? 1 : 0;
    b.right_margin = 0;
}

static void
hr_handler(const unsigned char *attrs)
{
    int size = attr_get_number(attrs, "size");
    unsigned char rule = size == 0 || size == 1 ? 196 : 205;
    if (stack_push_copy())
        return;
    stack_item *e = stack_top();
    e->block.align = ALIGN_CENTER;
    // A rule inside a link or a control must not become part of it, so both are taken off the
    // copy.
    style_set(e, &text_style::link, nullptr);
    e->text.form = nullptr;
    apply_align(attrs, true);
    // Set after apply_align, which clears the margins for "center" outside tables; before it, a
    // centred rule would lose them.
    e->block.left_margin = e->block.right_margin = pass_margin;
    long long len = attr_get_width(attrs, "width", 1);
    // Without a usable width the rule is four columns shorter than the space between the margins:
    // width 80 and margin 3 give 70. In a narrow cell the result can be 0 or less, and then the
    // loop draws nothing.
    if (len < 0)
        len = e->block.width - 2LL * pass_margin - 4;
    // Replaces every other attribute. With the graphics bit the renderer takes the bytes as codes
    // of the terminal's own set and skips the conversion from the document's code page.
    e->text.attr = ATTR_BIT_GRAPHICS;
    unsigned char line[64];
    std::memset(line, rule, sizeof line);
    // The rule goes out in pieces of at most 64 bytes; a length of 70 is sent as 64 and 6.
    while (len > 0) {
        int n = len < static_cast<long long>(sizeof line)
                    ? static_cast<int>(len)
                    : static_cast<int>(sizeof line);
        emit_text(line, n);
        len -= n;
    }
    // The breaks come before the pop because end_line aligns the finished line by the top item,
    // which must still be the rule's own.
    emit_breaks(2);
    stack_pop_item(stack_top());
}

// TITLE, SCRIPT and STYLE: nothing inside is shown, and only their own end
// tag closes them.
static void
hide_handler(const unsigned char *)
{
    stack_top()->hidden = 1;
    stack_top()->keep = 1;
}

// ---------------------------------------------------------------------------
// Lists.

static void
limit_list_margin(block_style &b)
{
    // Deeply nested lists stop moving right at half the width, column 40 of 80, so that some room
    // for text is left. Inside tables the margin is not limited.
    if (table_depth == 0 && b.left_margin > b.width / 2)
        b.left_margin = b.width / 2;
}

static void
set_list_style(block_style &b, int style)
{
    // Only the style bits are replaced; other flags, such as LIST_COMPACT, survive.
    b.list_flags = (b.list_flags & ~LIST_STYLE_MASK) | style;
}

static void
ul_handler(const unsigned char *attrs)
{
    stack_item *e = stack_top();
    block_style &b = e->block;
    b.nesting_level++;
    // A counter of 0 tells li_handler to write a bullet. The style then picks the sign: 1 is "*",
    // 2 is "o", 3 is "+".
    b.item_counter = 0;
    int style = 1;
    if (unsigned char *type = attr_get(attrs, "type")) {
        if (text_is(type, "disc") || text_is(type, "circle"))
            style = 2;
        else if (text_is(type, "square"))
            style = 3;
        mem_free(type);
    }
    set_list_style(b, style);
    b.left_margin += b.nesting_level > 1 ? 3 : 2;
    limit_list_margin(b);
    b.align = ALIGN_LEFT;
    e->keep = 1;
}

static void
ol_handler(const unsigned char *attrs)
{
    stack_item *e = stack_top();
    block_style &b = e->block;
    b.nesting_level++;
    int start = attr_get_number(attrs, "start");
    b.item_counter = start >= 0 ? start : 1;
    // The same style bits as for UL, read differently by li_handler because the counter is not 0:
    // 1 is decimal, 2 and 3 are lower and upper letters, 4 and 5 lower and upper roman. An unknown
    // type stays decimal.
    int style = 1;
    if (unsigned char *type = attr_get(attrs, "type")) {
        // Case matters: "a" and "A", "i" and "I" are different styles.
        static constexpr struct {
            const char *type;
            int style;
        } types[] = {{"1", 1}, {"a", 2}, {"A", 3}, {"r", 4},
                     {"i", 4}, {"R", 5}, {"I", 5}};
        for (const auto &t : types)
            if (!std::strcmp(as_chars(type), t.type))
                style = t.style;
        mem_free(type);
    }
    set_list_style(b, style);
    if (b.nesting_level > 1)
        b.left_margin++;
    limit_list_margin(b);
    b.align = ALIGN_LEFT;
    e->keep = 1;
}

static void
li_handler(const unsigned char *attrs)
{
    stack_item *e = stack_top();
    block_style &b = e->block;
    int style = b.list_flags & LIST_STYLE_MASK;
    // The item's copy of the list's counter decides between a bullet and a number. In both cases
    // left_margin then grows by the marker's width, so wrapped lines start under the text and not
    // under the marker.
    if (b.item_counter == 0) {
        char marker[] = "*&nbsp;";
        if (style == 2)
            marker[0] = 'o';
        else if (style == 3)
            marker[0] = '+';
        emit_text(marker);
        b.left_margin += 2;
        b.align = ALIGN_LEFT;
    } else {
        int value = attr_get_number(attrs, "value");
        if (value >= 0)
            b.item_counter = value;
        int n = b.item_counter;
        bool roman = style == 4 || style == 5;
        bool letters = style == 2 || style == 3;
        // One- and two-digit numbers line up: the padding cell is one
        // column wide and never a break point.
        int pad = (!roman && n < 10) || letters ? 1 : 0;
        // The cell's code is 0, not a space, so the renderer neither strips it at the start of the
        // line nor breaks there. It needs the call with a length, since as a string it would be
        // empty.
        static constexpr unsigned char pad_cell[1] = {0};
        if (pad)
            emit_text(pad_cell, 1);
        char number[ROMAN_NUMERAL_SIZE];
        if (letters) {
            number[0] = 0;
            if (n > 0) {
                // The letters start again after 26: item 26 is "z" and item 27 is "a" once more.
                number[0] =
                    static_cast<char>((style == 2 ? 'a' : 'A') + (n - 1) % 26);
                number[1] = 0;
            }
        } else if (roman) {
            roman_numeral(n, number);
            if (style == 5)
                for (char *c = number; *c; c++)
                    if (*c >= 'a' && *c <= 'z')
                        *c = static_cast<char>(*c - 32);
        } else {
            format_decimal(number, sizeof number, n);
        }
        emit_text(number);
        emit_text(".&nbsp;");
        // The 2 stands for the full stop and the space after it. "4" with padding and "12" without
        // both come to 4 columns, which is what lines their texts up.
        b.left_margin += static_cast<int>(std::strlen(number)) + pad + 2;
        b.align = ALIGN_LEFT;
        // Clears only this item's own copy, so an LI nested in it without a list of its own gets a
        // bullet instead of repeating the number.
        b.item_counter = 0;
        // The list counts on from its own number, so "value" moves only
        // this item.
        if (e->link.next != &format_stack) {
            // For a list standing at 3, an item with value 10 prints "10." while the enclosing
            // item moves to 4, which the next LI prints. The count stops at INT_MAX instead of
            // overflowing.
            block_style &list = list_entry<stack_item>(e->link.next)->block;
            if (list.item_counter < INT_MAX)
                list.item_counter++;
        }
    }
    // A paragraph right inside the item adds no empty line after the
    // marker.
    html_state.breaks_done = 2;
}

static void
dl_handler(const unsigned char *attrs)
{
    stack_item *e = stack_top();
    block_style &b = e->block;
    // Cleared first because the flag is inherited with the stack item: a DL inside a compact one
    // is compact only if its own tag says so.
    b.list_flags &= ~LIST_COMPACT;
    if (attr_present(attrs, "compact"))
        b.list_flags |= LIST_COMPACT;
    if (b.nesting_level)
        b.left_margin += 5;
    b.nesting_level++;
    b.item_counter = 0;
    b.align = ALIGN_LEFT;
    // DT and DD have no stack item of their own and move the margin of the enclosing one. This
    // saved column gives both a fixed point to count from, so repeated DDs do not drift to the
    // right.
    b.definition_indent = b.left_margin;
    e->keep = 1;
    if (!(b.list_flags & LIST_COMPACT)) {
        emit_breaks(2);
        e->breaks = 2;
    }
}

static void
dt_handler(const unsigned char *attrs)
{
    close_until(0, "", "DL", nullptr);
    block_style &b = stack_top()->block;
    b.align = ALIGN_LEFT;
    b.left_margin = b.definition_indent;
    if (!(b.list_flags & LIST_COMPACT) && !attr_present(attrs, "compact"))
        emit_breaks(2);
}

static void
dd_handler(const unsigned char *)
{
    close_until(0, "", "DL", nullptr);
    block_style &b = stack_top()->block;
    // Counted from the saved indent, not from the current margin, which an earlier DD may already
    // have moved. With an indent of 3 the text starts at column 11 outside tables and at 6 inside.
    b.left_margin = b.definition_indent + (table_depth ? 3 : 8);
    if (table_depth == 0 && b.left_margin > b.width / 2)
        b.left_margin = b.width / 2;
    b.align = ALIGN_LEFT;
}

// ---------------------------------------------------------------------------
// Table elements when tables are not laid out: rows become lines and cells
// are separated by a space.

static void
table_handler(const unsigned char *attrs)
{
    stack_item *e = stack_top();
    e->block.left_margin = e->block.right_margin = pass_margin;
    e->block.align = ALIGN_LEFT;
    apply_align(attrs);
    // Text in the table starts without the bold, italic or other bits set around it; popping the
    // item restores them.
    e->text.attr = 0;
}

static void
tr_handler(const unsigned char *attrs)
{
    apply_align(attrs);
}

static void
cell_start()
{
    close_until(1, "TD", "TH", "", "TR", "TABLE", nullptr);
}

static void
td_handler(const unsigned char *)
{
    cell_start();
    // A data cell inside a bold element is written plain, so that bold marks the header cells. The
    // space emitted next separates the cell from the one before it.
    stack_top()->text.attr &= ~ATTR_BIT_BOLD;
    emit_text(" ");
}

static void
th_handler(const unsigned char *)
{
    cell_start();
    stack_top()->text.attr |= ATTR_BIT_BOLD;
    emit_text(" ");
}

// ---------------------------------------------------------------------------
// The table. Form, frame and table-layout elements have their rows here;
// their handlers belong to the form (document/forms.h), frame
// (document/frames.h) and table modules.

constexpr element_desc element_table[] = {
    {.name = "SPAN"},
    {.name = "B", .handler = bold_handler},
    {.name = "STRONG", .handler = bold_handler},
    {.name = "DFN", .handler = bold_handler},
    {.name = "I", .handler = italic_handler},
    {.name = "Q", .handler = italic_handler},
    {.name = "EM", .handler = italic_handler},
    {.name = "ABBR", .handler = italic_handler},
    {.name = "U", .handler = underline_handler},
    {.name = "S", .handler = underline_handler},
    {.name = "STRIKE", .handler = underline_handler},
    {.name = "FIXED", .handler = fixed_handler},
    {.name = "CODE", .handler = fixed_handler},
    {.name = "FONT", .handler = font_handler},
    {.name = "A", .handler = a_handler, .pairing = PAIR_NO_NEST},
    {.name = "IMG", .handler = img_handler, .pairing = PAIR_VOID},
    {.name = "BASE", .handler = base_handler, .pairing = PAIR_VOID},
    {.name = "BASEFONT", .handler = font_handler, .pairing = PAIR_VOID},
    {.name = "BODY", .handler = body_handler},
    {.name = "TITLE", .handler = hide_handler},
    {.name = "SCRIPT", .handler = hide_handler},
    {.name = "STYLE", .handler = hide_handler},
    {.name = "BR", .handler = br_handler, .breaks = 1, .pairing = PAIR_VOID},
    {.name = "DIV", .handler = div_handler, .breaks = 1},
    {.name = "CENTER", .handler = center_handler, .breaks = 1},
    {.name = "CAPTION", .handler = center_handler, .breaks = 1},
    {.name = "P", .handler = p_handler, .breaks = 2, .pairing = PAIR_NO_NEST},
    {.name = "HR", .handler = hr_handler, .breaks = 2, .pairing = PAIR_VOID},
    {.name = "H1",
     .handler = center_handler,
     .breaks = 2,
     .pairing = PAIR_NO_NEST},
    {.name = "H2", .handler = h2_handler, .breaks = 2, .pairing = PAIR_NO_NEST},
    {.name = "H3", .handler = h3_handler, .breaks = 2, .pairing = PAIR_NO_NEST},
    {.name = "H4", .handler = h4_handler, .breaks = 2, .pairing = PAIR_NO_NEST},
    {.name = "H5", .handler = h5_handler, .breaks = 2, .pairing = PAIR_NO_NEST},
    {.name = "H6", .handler = h6_handler, .breaks = 2, .pairing = PAIR_NO_NEST},
    {.name = "BLOCKQUOTE", .handler = blockquote_handler, .breaks = 2},
    {.name = "ADDRESS", .handler = address_handler, .breaks = 2},
    {.name = "PRE", .handler = pre_handler, .breaks = 2},
    {.name = "LISTING", .handler = pre_handler, .breaks = 2},
    {.name = "UL", .handler = ul_handler, .breaks = 1},
    {.name = "DIR", .handler = ul_handler, .breaks = 1},
    {.name = "MENU", .handler = ul_handler, .breaks = 1},
    {.name = "OL", .handler = ol_handler, .breaks = 1},
    {.name = "LI",
     .handler = li_handler,
     .breaks = 1,
     .pairing = PAIR_LIST_ITEM},
    {.name = "DL", .handler = dl_handler, .breaks = 1},
    {.name = "DT", .handler = dt_handler, .breaks = 1, .pairing = PAIR_VOID},
    {.name = "DD", .handler = dd_handler, .breaks = 1, .pairing = PAIR_VOID},
    {.name = "TABLE", .handler = table_handler, .breaks = 2},
    {.name = "TR", .handler = tr_handler, .breaks = 1},
    {.name = "TD", .handler = td_handler},
    {.name = "TH", .handler = th_handler},
    // FORM only starts a line: controls find their form in the source.
    {.name = "FORM", .breaks = 1},
    {.name = "INPUT", .handler = input_handler, .pairing = PAIR_VOID},
    {.name = "TEXTAREA", .handler = textarea_handler, .pairing = PAIR_VOID},
    {.name = "SELECT", .handler = select_handler},
    {.name = "OPTION",
     .handler = option_handler,
     .breaks = 1,
     .pairing = PAIR_VOID},
    {.name = "BUTTON", .handler = button_handler},
    {.name = "LINK",
     .handler = link_handler,
     .breaks = 1,
     .pairing = PAIR_VOID},
    {.name = "IFRAME",
     .handler = iframe_handler,
     .breaks = 1,
     .pairing = PAIR_VOID},
    {.name = "FRAME",
     .handler = frame_handler,
     .breaks = 1,
     .pairing = PAIR_VOID},
    {.name = "FRAMESET", .handler = frameset_handler, .breaks = 1},
    {.name = "NOFRAMES", .handler = noframes_handler},
};

// Checks at compile time what element_lookup depends on. It compares against an upper-cased name,
// so a lower-case letter in the table could never match, and of two equal names only the first
// would ever be found.
consteval bool
element_names_are_unique_upper_case()
{
    for (std::size_t i = 0; i < std::size(element_table); i++) {
        for (const char *c = element_table[i].name; *c; c++)
            if (*c >= 'a' && *c <= 'z')
                return false;
        for (std::size_t j = i + 1; j < std::size(element_table); j++)
            if (std::string_view(element_table[i].name) ==
                element_table[j].name)
                return false;
    }
    return true;
}
static_assert(std::size(element_table) == ELEMENT_COUNT &&
              element_names_are_unique_upper_case());

// Element names are looked up for every tag, so they are found by a hash
// of the upper-case name in an open-addressed table of indexes into
// element_table, built when the program is compiled.
inline constexpr int ELEMENT_SLOTS = 256; // A power of two, above 2 * 61.

// One step of the hash, used both to build the slots and to look names up; the two must agree or
// elements would not be found. Overflow simply wraps, as the type is unsigned.
static constexpr unsigned
name_hash_step(unsigned h, unsigned char upper)
{
    return h * 31 + upper;
}

// Each slot holds an index into element_table, or -1 when free. A signed char reaches 127, which
// limits how many elements the table can have.
struct element_slots {
    signed char index[ELEMENT_SLOTS];
};

consteval element_slots
make_element_slots()
{
    element_slots s{};
    // Free slots need a value of their own, because 0 is a valid index, that of SPAN.
    for (signed char &i : s.index)
        i = -1;
    for (std::size_t i = 0; i < std::size(element_table); i++) {
        unsigned h = 0;
        for (const char *c = element_table[i].name; *c; c++)
            h = name_hash_step(h, static_cast<unsigned char>(*c));
        // "H1" hashes to 72 * 31 + 49 = 2281, which is slot 233. If that slot is taken, the entry
        // goes to the next free one, wrapping at the end; the search ends because there are far
        // more slots than elements.
        h %= ELEMENT_SLOTS;
        while (s.index[h] >= 0)
            h = (h + 1) % ELEMENT_SLOTS;
        s.index[h] = static_cast<signed char>(i);
    }
    return s;
}

static constexpr element_slots element_index = make_element_slots();

// Finds the description of an element by its name in any case of letters; name needs no
// terminating NUL. Returns a pointer into the constant table, which must not be freed, or null for
// an unknown element.
const element_desc *
element_lookup(const unsigned char *name, int len)
{
    // Ten is the length of BLOCKQUOTE, the longest name in the table. A longer element name needs
    // both this limit and the size of upper raised, or it would never be found.
    if (len <= 0 || len > 10)
        return nullptr;
    char upper[11];
    unsigned h = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = name[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 32);
        upper[i] = static_cast<char>(c);
        h = name_hash_step(h, c);
    }
    upper[len] = 0;
    // Follows the same path as the insertion, so reaching a free slot proves that the name is not
    // in the table. Equal slots do not mean equal names, which is why each candidate is compared
    // in full.
    for (h %= ELEMENT_SLOTS; element_index.index[h] >= 0;
         h = (h + 1) % ELEMENT_SLOTS) {
        const element_desc &el = element_table[element_index.index[h]];
        if (std::strcmp(el.name, upper) == 0)
            return &el;
    }
    return nullptr;
}
