// document/html.cpp: the tokenizer, the element stack and the main loop of
// the HTML parser, the attribute and colour helpers, and the header scan
// that runs before a document is formatted.
#include "document/html.h"

#include "document/charsets.h"
#include "document/forms.h"
#include "document/html_tbl.h"
#include "net/header.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

parser_state html_state;
list_anchor format_stack = {&format_stack, &format_stack};
int table_depth;
int pass_margin;

static const doc_options no_options;
const doc_options *current_doc_options = &no_options;

// Open items of each element row. An end tag of an element with none open
// has nothing to close, and needs no walk down a deep stack.
static int open_count[ELEMENT_COUNT];

static bool
is_name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Bytes of attribute names; 128 and above count, so do quotes and '/'.
static bool
is_attr_char(unsigned char c)
{
    return c > ' ' && c != '=' && c != '<' && c != '>';
}

static bool
item_is(const stack_item *e, const char *name)
{
    return e->name && name_is(e->name, e->name_len, name);
}

// ---------------------------------------------------------------------------
// Tags, comments and attributes.

// Where tag scans over one source range are known to fail. A scan is a walk
// whose future depends only on the position and the kind of place it is at:
// the '<' it starts from, the start of an attribute, the start of a value.
// Once a scan failed, every later scan reaching one of the places it passed
// fails too, so a long broken tag ("<a b=<a b=<a b=...") is read once, not
// once for every '<' inside it. The bit maps are made only when a long scan
// fails; normal pages never need them.
struct scan_memo {
    const unsigned char *start = nullptr, *end = nullptr;
    unsigned char *bits = nullptr; // Three maps of one bit per byte.
    std::size_t stride = 0;        // Bytes of one map.
};

// The memo of the html_parse or head_scan running; nested passes put
// their own in place and restore the outer one.
static scan_memo *active_memo;

enum : int {
    PLACE_TAG = 0,
    PLACE_ATTR = 1,
    PLACE_VALUE = 2,
};

// Whether a failed scan has passed `at` as a place of this kind; with
// `mark`, records that this one did.
static bool
known_to_fail(scan_memo *m, bool mark, int kind, const unsigned char *at)
{
    if (!m || !m->bits || at < m->start || at >= m->end)
        return false;
    auto off = static_cast<std::size_t>(at - m->start);
    unsigned char *b =
        m->bits + static_cast<std::size_t>(kind) * m->stride + off / 8;
    auto bit = static_cast<unsigned char>(1u << (off % 8));
    if (*b & bit)
        return true;
    if (mark)
        *b |= bit;
    return false;
}

// The tag syntax. On failure *stop is where the walk gave up.
static int
walk_tag(const unsigned char *p, const unsigned char *end, scan_memo *m,
         bool mark, const unsigned char **stop, const unsigned char **name,
         int *name_len, const unsigned char **attrs,
         const unsigned char **after)
{
    *stop = p;
    if (m && m->end != end)
        m = nullptr;
    if (p >= end || *p != '<' || known_to_fail(m, mark, PLACE_TAG, p))
        return -1;
    p++;
    const unsigned char *n = p;
    if (p < end && *p == '/')
        p++;
    while (p < end && is_name_char(*p))
        p++;
    *stop = p;
    if (p >= end || (!html_space(*p) && *p != '>' && *p != '/' && *p != ':'))
        return -1;
    int n_len = static_cast<int>(p - n);
    while (p < end && (html_space(*p) || *p == '/' || *p == ':'))
        p++;
    *stop = p;
    if (p >= end || (!is_attr_char(*p) && *p != '>'))
        return -1;
    const unsigned char *a = p;
    for (;;) {
        while (p < end && html_space(*p))
            p++;
        *stop = p;
        if (p >= end || known_to_fail(m, mark, PLACE_ATTR, p))
            return -1;
        if (*p == '>')
            break;
        if (!is_attr_char(*p))
            return -1;
        while (p < end && is_attr_char(*p))
            p++;
        while (p < end && html_space(*p))
            p++;
        *stop = p;
        if (p >= end)
            return -1;
        if (*p != '=')
            continue;
        p++;
        while (p < end && html_space(*p))
            p++;
        *stop = p;
        if (p >= end || known_to_fail(m, mark, PLACE_VALUE, p))
            return -1;
        if (*p == '"' || *p == '\'') {
            unsigned char quote = *p++;
            // A doubled quote character belongs to the value. Values are
            // most of a tag's bytes (long URLs): the library searches them.
            for (;;) {
                auto left = static_cast<std::size_t>(end - p);
                if (const void *q = std::memchr(p, quote, left))
                    left = static_cast<std::size_t>(
                        static_cast<const unsigned char *>(q) - p);
                if (const void *nul = std::memchr(p, 0, left)) {
                    *stop = static_cast<const unsigned char *>(nul);
                    return -1;
                }
                p += left;
                *stop = p;
                if (p >= end)
                    return -1;
                p++;
                if (p < end && *p == quote) {
                    p++;
                    continue;
                }
                break;
            }
        } else {
            while (p < end && !html_space(*p) && *p != '>')
                p++;
        }
        while (p < end && html_space(*p))
            p++;
        *stop = p;
        if (p >= end)
            return -1;
        if (*p == '>')
            break;
    }
    if (name)
        *name = n;
    if (name_len)
        *name_len = n_len;
    if (attrs)
        *attrs = a;
    if (after)
        *after = p + 1;
    return 0;
}

int
scan_tag(const unsigned char *p, const unsigned char *end,
         const unsigned char **name, int *name_len, const unsigned char **attrs,
         const unsigned char **after)
{
    const unsigned char *stop;
    return walk_tag(p, end, nullptr, false, &stop, name, name_len, attrs,
                    after);
}

// scan_tag for the passes of this module, with the memo of the running
// pass.
static int
scan_tag_memo(const unsigned char *p, const unsigned char *end,
              const unsigned char **name, int *name_len,
              const unsigned char **attrs, const unsigned char **after)
{
    scan_memo *m = active_memo;
    const unsigned char *stop;
    if (walk_tag(p, end, m, false, &stop, name, name_len, attrs, after) == 0)
        return 0;
    if (!m || m->end != end || stop - p < 64)
        return -1;
    if (!m->bits && stop - p >= 256) {
        m->stride = static_cast<std::size_t>(m->end - m->start) / 8 + 1;
        m->bits = mem_calloc<unsigned char>(3 * m->stride);
    }
    if (m->bits) // Walk again, recording the places passed.
        walk_tag(p, end, m, true, &stop, nullptr, nullptr, nullptr, nullptr);
    return -1;
}

int
scan_tag_in_parse(const unsigned char *p, const unsigned char *end,
                  const unsigned char **name, int *name_len,
                  const unsigned char **attrs, const unsigned char **after)
{
    return scan_tag_memo(p, end, name, name_len, attrs, after);
}

static void
memo_begin(scan_memo *m, scan_memo **outer, const unsigned char *start,
           const unsigned char *end)
{
    m->start = start;
    m->end = end;
    *outer = active_memo;
    active_memo = m;
}

static void
memo_end(scan_memo *m, scan_memo *outer)
{
    if (m->bits)
        mem_free(m->bits);
    m->bits = nullptr;
    active_memo = outer;
}

scan_memo *
scan_memo_new(const unsigned char *start, const unsigned char *end)
{
    auto *m = mem_calloc<scan_memo>();
    if (m) {
        m->start = start;
        m->end = end;
    }
    return m;
}

void
scan_memo_free(scan_memo *m)
{
    if (!m)
        return;
    if (m->bits)
        mem_free(m->bits);
    mem_free(m);
}

int
scan_tag_with_memo(scan_memo *m, const unsigned char *p,
                   const unsigned char *end, const unsigned char **name,
                   int *name_len, const unsigned char **attrs,
                   const unsigned char **after)
{
    scan_memo *outer = active_memo;
    active_memo = m;
    int r = scan_tag_memo(p, end, name, name_len, attrs, after);
    active_memo = outer;
    return r;
}

const unsigned char *
skip_markup(const unsigned char *p, const unsigned char *end)
{
    if (end - p >= 4 && p[1] == '!' && p[2] == '-' && p[3] == '-') {
        // A comment ends at "--", more dashes, optional white space and '>';
        // a "--" followed by anything else is part of it.
        const unsigned char *q = p + 4;
        while (end - q >= 2) {
            if (q[0] != '-' || q[1] != '-') {
                q++;
                continue;
            }
            q += 2;
            while (q < end && *q == '-')
                q++;
            while (q < end && html_space(*q))
                q++;
            if (q < end && *q == '>')
                return q + 1;
        }
        return end;
    }
    const void *gt = std::memchr(p, '>', static_cast<std::size_t>(end - p));
    return gt ? static_cast<const unsigned char *>(gt) + 1 : end;
}

// Entity references of an attribute value, decoded without a code-page
// table: a new string of the decoded bytes, or nullptr.
static unsigned char *
decode_attr_entities(const unsigned char *value, int len)
{
    return convert_text(nullptr, value, len, current_doc_options->codepage,
                        true);
}

// Bytes of an attribute value that are not copied as they are: line ends
// and tabs, quotes (a doubled one is one character) and entities.
static constexpr auto value_special = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\n', '\t', '\r', '"', '\'', '&'})
        t[c] = true;
    return t;
}();

// The value of attribute `name`, with its entities decoded when `decode`
// is set.
static unsigned char *
attr_value(const unsigned char *attrs, const char *name, bool decode)
{
    const unsigned char *p = attrs;
    // The walk follows scan_tag, which accepted the text up to its '>'; a
    // NUL outside a value ends it too, for text that did not come from a
    // tag.
    for (;;) {
        while (html_space(*p))
            p++;
        if (!is_attr_char(*p))
            return nullptr;
        const unsigned char *n = p;
        while (is_attr_char(*p))
            p++;
        bool match = name_is(n, static_cast<int>(p - n), name);
        while (html_space(*p))
            p++;
        if (*p != '=') {
            if (match)
                return str_dup("");
            continue;
        }
        p++;
        while (html_space(*p))
            p++;
        const unsigned char *v = p;
        unsigned char quote = 0;
        if (*p == '"' || *p == '\'') {
            quote = *p++;
            v = p;
            for (;;) {
                // Values are skipped once for every name asked for: a
                // library search finds the closing quote fastest.
                p = as_bytes(std::strchr(as_chars(p), quote));
                if (!p)
                    return nullptr;
                p++;
                if (*p != quote)
                    break;
                p++;
            }
        } else {
            while (*p && !html_space(*p) && *p != '>')
                p++;
        }
        if (!match)
            continue;

        // p is past the value (and its closing quote); build the value.
        const unsigned char *v_end = quote ? p - 1 : p;
        auto *value = static_cast<unsigned char *>(
            mem_alloc(static_cast<std::size_t>(v_end - v) + 1));
        if (!value)
            return nullptr;
        int len = 0;
        bool has_amp = false;
        const unsigned char *q = v;
        // Most values hold nothing to change: copied at once.
        while (q < v_end && !value_special[*q])
            q++;
        len = static_cast<int>(q - v);
        std::memcpy(value, v, static_cast<std::size_t>(len));
        for (; q < v_end; q++) {
            unsigned char c = *q;
            if (quote) {
                if (c == '\n')
                    continue;
                if (c == '\t' || c == '\r')
                    c = ' ';
                else if (c == quote)
                    q++; // The second of a doubled quote.
            }
            has_amp |= c == '&';
            value[len++] = c;
        }
        value[len] = 0;
        if (has_amp && decode) {
            unsigned char *decoded = decode_attr_entities(value, len);
            mem_free(value);
            if (!decoded)
                return nullptr;
            value = decoded;
            len = static_cast<int>(std::strlen(as_chars(value)));
        }
        int start = 0;
        while (start < len && value[start] == ' ')
            start++;
        while (len > start && value[len - 1] == ' ')
            len--;
        std::memmove(value, value + start,
                     static_cast<std::size_t>(len - start));
        value[len - start] = 0;
        return value;
    }
}

unsigned char *
attr_get(const unsigned char *attrs, const char *name)
{
    return attr_value(attrs, name, true);
}

unsigned char *
attr_get_raw(const unsigned char *attrs, const char *name)
{
    return attr_value(attrs, name, false);
}

int
attr_present(const unsigned char *attrs, const char *name)
{
    unsigned char *v = attr_get(attrs, name);
    if (!v)
        return 0;
    mem_free(v);
    return 1;
}

unsigned char *
attr_get_url(const unsigned char *attrs, const char *name)
{
    unsigned char *v = attr_get(attrs, name);
    if (!v)
        return nullptr;
    // Spaces break a URL before its fragment; the fragment keeps them.
    unsigned char *w = v;
    const unsigned char *r = v;
    for (; *r && *r != '#'; r++)
        if (*r != ' ')
            *w++ = *r;
    std::memmove(w, r, std::strlen(as_chars(r)) + 1);
    return v;
}

int
attr_get_number(const unsigned char *attrs, const char *name)
{
    unsigned char *v = attr_get(attrs, name);
    if (!v)
        return -1;
    char *rest;
    errno = 0;
    long n = std::strtol(as_chars(v), &rest, 10);
    bool good =
        rest != as_chars(v) && !*rest && errno == 0 && n >= 0 && n <= INT_MAX;
    mem_free(v);
    return good ? static_cast<int>(n) : -1;
}

int
attr_get_width(const unsigned char *attrs, const char *name, int limit)
{
    unsigned char *v = attr_get(attrs, name);
    if (!v)
        return -1;
    // Only the part before a ',' counts ("50%,*" style lists).
    if (char *comma = std::strchr(as_chars(v), ','))
        *comma = 0;
    const char *p = as_chars(v);
    while (html_space(static_cast<unsigned char>(*p)))
        p++;
    char *rest;
    long n = std::strtol(p, &rest, 10);
    bool good = rest != p;
    // No page needs more; the bound keeps the arithmetic below in range.
    if (n > 10000000)
        n = 10000000;
    if (n < -10000000)
        n = -10000000;
    bool percent = good && *rest == '%';
    if (percent)
        rest++;
    while (html_space(static_cast<unsigned char>(*rest)))
        rest++;
    good = good && !*rest && (!percent || limit);
    mem_free(v);
    if (!good)
        return -1;

    const block_style &b = stack_top()->block;
    long long room =
        static_cast<long long>(b.width) - b.left_margin - b.right_margin;
    long long w = percent ? n * room / 100 : (n + 3LL) / 7;
    if (limit && w > room)
        w = room;
    if (w < 0)
        w = 0;
    return w > INT_MAX ? INT_MAX : static_cast<int>(w);
}

struct named_color {
    const char *name = nullptr;
    rgb color = {};
};

static constexpr named_color named_colors[] = {
#include "document/html_colors.inc"
};

consteval bool
named_colors_are_sorted()
{
    for (std::size_t i = 1; i < std::size(named_colors); i++) {
        const char *a = named_colors[i - 1].name;
        const char *b = named_colors[i].name;
        while (*a && *a == *b)
            a++, b++;
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b))
            return false;
    }
    return true;
}
static_assert(std::size(named_colors) == 140 && named_colors_are_sorted());

// Six hexadecimal digits and nothing after them.
static int
parse_hex_color(const unsigned char *p, rgb *dest)
{
    int v[6];
    for (int i = 0; i < 6; i++)
        if ((v[i] = hex_digit(p[i])) < 0)
            return -1;
    if (p[6])
        return -1;
    dest->r = static_cast<unsigned char>(v[0] * 16 + v[1]);
    dest->g = static_cast<unsigned char>(v[2] * 16 + v[3]);
    dest->b = static_cast<unsigned char>(v[4] * 16 + v[5]);
    return 0;
}

int
color_parse(const unsigned char *text, rgb *dest)
{
    if (text[0] == '#')
        return parse_hex_color(text + 1, dest);
    std::size_t lo = 0, hi = std::size(named_colors);
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        const unsigned char *a = text;
        const unsigned char *b = as_bytes(named_colors[mid].name);
        while (*b && (*a >= 'A' && *a <= 'Z' ? *a + 32 : *a) == *b)
            a++, b++;
        int ca = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
        if (ca == *b) {
            *dest = named_colors[mid].color;
            return 0;
        }
        if (ca < *b)
            hi = mid;
        else
            lo = mid + 1;
    }
    return parse_hex_color(text, dest);
}

int
attr_get_color(const unsigned char *attrs, const char *name, rgb *dest)
{
    const doc_options *o = current_doc_options;
    if (o->color_mode <= 0 || !o->use_document_colours)
        return -1;
    unsigned char *v = attr_get(attrs, name);
    if (!v)
        return -1;
    int r = color_parse(v, dest);
    mem_free(v);
    return r;
}

int
attr_get_bgcolor(const unsigned char *attrs, rgb *dest)
{
    if (current_doc_options->color_mode < 2)
        return -1;
    return attr_get_color(attrs, "bgcolor", dest);
}

// ---------------------------------------------------------------------------
// Output.

static bool
only_spaces(const unsigned char *bytes, int count)
{
    for (int i = 0; i < count; i++)
        if (bytes[i] != ' ')
            return false;
    return true;
}

void
emit_text(const unsigned char *bytes, int count)
{
    const stack_item *top = stack_top();
    bool pre = top->block.align == ALIGN_PRE;
    if (pre)
        html_state.pending_space = 0;
    if (count <= 0 || top->hidden)
        return;
    if (html_state.pending_space == 1) {
        if (html_state.put_text)
            html_state.put_text(html_state.context, as_bytes(" "), 1);
        if (html_state.line_pos < INT_MAX)
            html_state.line_pos++;
        html_state.pending_space = -1;
    }
    if (html_state.pending_space == -1) {
        if (bytes[0] == ' ')
            bytes++, count--;
        html_state.pending_space = 0;
    }
    if (count == 0) {
        html_state.pending_space = pre ? 0 : -1;
        return;
    }
    if (bytes[count - 1] == ' ' && !pre)
        html_state.pending_space = -1;
    html_state.after_br = 0;
    if (html_state.put_text)
        html_state.put_text(html_state.context, bytes, count);
    html_state.line_pos = count > INT_MAX - html_state.line_pos
                              ? INT_MAX
                              : html_state.line_pos + count;
    // Spaces alone are not text that a block must start below: the space
    // between "<li>" and "<p>" leaves the paragraph on the marker's line.
    if (pre || !only_spaces(bytes, count))
        html_state.breaks_done = 0;
}

void
emit_text(const char *text)
{
    emit_text(as_bytes(text), static_cast<int>(std::strlen(text)));
}

void
emit_breaks(int count)
{
    if (count <= 0 || stack_top()->hidden)
        return;
    while (html_state.breaks_done < count) {
        html_state.breaks_done++;
        if (html_state.break_line)
            html_state.break_line(html_state.context);
    }
    html_state.line_pos = 0;
    html_state.pending_space = -1;
}

void *
call_special(int code, void *argument)
{
    if (!html_state.special)
        return nullptr;
    return html_state.special(html_state.context, code, argument);
}

// ---------------------------------------------------------------------------
// The stack.

static unsigned
style_bit(style_string field)
{
    for (unsigned i = 0; i < std::size(style_strings); i++)
        if (style_strings[i] == field)
            return 1u << i;
    internal_error("not a style string");
}

// Item e stops using its string `field`. A string e frees may still be
// used by items pushed after e (a misnested end tag removes an item below
// others); the oldest of them frees it instead.
static void
style_release(stack_item *e, style_string field)
{
    unsigned bit = style_bit(field);
    unsigned char *s = e->text.*field;
    e->text.*field = nullptr;
    if (!(e->text.owned & bit) || !s)
        return;
    e->text.owned &= ~bit;
    for (list_anchor *a = e->link.prev; a != &format_stack; a = a->prev) {
        stack_item *newer = list_entry<stack_item>(a);
        if (newer->text.*field == s) {
            newer->text.owned |= bit;
            return;
        }
    }
    mem_free(s);
}

void
style_set(stack_item *e, style_string field, unsigned char *value)
{
    style_release(e, field);
    e->text.*field = value;
    if (value)
        e->text.owned |= style_bit(field);
}

void
style_append(stack_item *e, style_string field, const char *suffix)
{
    if (!(e->text.owned & style_bit(field))) {
        unsigned char *copy = str_dup(e->text.*field);
        if (!copy)
            return;
        style_set(e, field, copy);
    }
    str_concat(&(e->text.*field), suffix);
}

static void
release_text_strings(stack_item *e)
{
    // Most items only share their parent's strings: nothing to hand on.
    if (!e->text.owned)
        return;
    for (style_string field : style_strings)
        style_release(e, field);
}

int
stack_push_copy()
{
    if (list_is_empty(&format_stack))
        internal_error("html stack empty");
    stack_item *e = mem_calloc<stack_item>();
    if (!e)
        return -1;
    *e = *stack_top();
    e->text.owned = 0;
    e->name = nullptr;
    e->name_len = 0;
    e->attrs = nullptr;
    e->keep = 0;
    e->element = -1;
    list_add_first(&format_stack, &e->link);
    return 0;
}

void
stack_pop_item(stack_item *item)
{
    if (&item->link == &format_stack)
        internal_error("trying to free bad html element");
    if (item->keep == 2)
        internal_error("trying to kill unkillable element");
    release_text_strings(item);
    if (item->element >= 0 && item->element < ELEMENT_COUNT)
        open_count[item->element]--;
    list_remove(&item->link);
    mem_free(item);
}

stack_item *
stack_push_guard()
{
    if (stack_push_copy() != 0)
        return nullptr;
    stack_item *guard = stack_top();
    guard->keep = 2;
    return guard;
}

void
stack_pop_guard(stack_item *guard)
{
    while (format_stack.next != &guard->link) {
        if (list_is_empty(&format_stack))
            internal_error("html stack trashed");
        stack_pop_item(stack_top());
    }
    guard->keep = 0;
    stack_pop_item(guard);
}

int
stack_push_base(const doc_options *o, const unsigned char *url)
{
    stack_item *e = mem_calloc<stack_item>();
    if (!e)
        return -1;
    e->text.fg = o->text_colour;
    e->text.bg = o->page_colour;
    e->text.link_color = o->link_colour;
    e->text.vlink_color = o->visited_colour;
    e->text.base_url = str_dup(url ? url : as_bytes(""));
    if (o->frame_name)
        e->text.base_target = str_dup(o->frame_name);
    e->text.owned =
        style_bit(&text_style::base_url) | style_bit(&text_style::base_target);
    if (!e->text.base_url || (o->frame_name && !e->text.base_target)) {
        // Not on the stack yet: nothing shares these.
        for (unsigned char *s : {e->text.base_url, e->text.base_target})
            if (s)
                mem_free(s);
        mem_free(e);
        return -1;
    }
    e->block.align = o->plain ? ALIGN_PRE : ALIGN_LEFT;
    e->block.left_margin = e->block.right_margin = o->plain ? 0 : o->margin;
    e->block.width = o->width;
    e->block.definition_indent = o->margin;
    e->block.bg_color = o->page_colour;
    e->breaks = 1;
    e->keep = 1;
    e->element = -1;
    list_add_first(&format_stack, &e->link);
    return 0;
}

// Closes `from` (or, without include_from, only what is newer) up to the
// newest item, sparing stack_top when spare_top is set; returns the most
// line breaks a closed element asked for.
static int
close_range(stack_item *from, bool include_from, bool spare_top)
{
    list_anchor *keep_top = spare_top ? format_stack.next : nullptr;
    list_anchor *a = include_from ? &from->link : from->link.prev;
    int breaks = 0;
    while (a != &format_stack && a != keep_top) {
        list_anchor *newer = a->prev;
        stack_item *e = list_entry<stack_item>(a);
        if (e->breaks > breaks)
            breaks = e->breaks;
        stack_pop_item(e);
        a = newer;
    }
    return breaks;
}

void
close_until(int from_below, ...)
{
    const char *names[16];
    int count = 0;
    va_list ap;
    va_start(ap, from_below);
    bool any_open = false;
    while (const char *n = va_arg(ap, const char *)) {
        if (count < static_cast<int>(std::size(names)))
            names[count++] = n;
        const element_desc *el =
            element_lookup(as_bytes(n), static_cast<int>(std::strlen(n)));
        any_open |= el && open_count[el - element_table] > 0;
    }
    va_end(ap);
    // Only items pushed for an element have a name to match.
    if (!any_open)
        return;

    list_anchor *a = format_stack.next;
    if (from_below && a != &format_stack)
        a = a->next;
    for (; a != &format_stack; a = a->next) {
        stack_item *e = list_entry<stack_item>(a);
        int group = 0, found = -1;
        for (int i = 0; i < count && found < 0; i++) {
            if (!names[i][0])
                group++;
            else if (item_is(e, names[i]))
                found = group;
        }
        if (found == 0) {
            if (!e->keep)
                emit_breaks(close_range(e, true, from_below));
            return;
        }
        if (found == 1) {
            emit_breaks(close_range(e, false, from_below));
            return;
        }
        if (found >= 2 || e->keep || item_is(e, "TABLE") || item_is(e, "TD") ||
            item_is(e, "TH") || item_is(e, "TR"))
            return;
    }
}

// ---------------------------------------------------------------------------
// The main loop.

// A Refresh field with a URL becomes a link line before the document.
static void
put_refresh_line(const unsigned char *head)
{
    unsigned char *value = header_value(head, "Refresh");
    if (!value)
        return;
    unsigned char *url = header_param(value, "URL");
    mem_free(value);
    if (!url)
        return;
    // Pages often quote the URL inside the META content.
    std::size_t len = std::strlen(as_chars(url));
    if (len >= 2 && (url[0] == '\'' || url[0] == '"') &&
        url[len - 1] == url[0]) {
        std::memmove(url, url + 1, len - 2);
        url[len - 2] = 0;
    }
    if (*url)
        put_link_line("Refresh: ", url, url, current_doc_options->frame_name);
    mem_free(url);
}

// A character reference to a tab, line feed or carriage return ("&#10;",
// "&#x9;") is white space like the byte itself: it is collapsed with the
// white space around it, and preformatted text keeps it as it keeps the
// byte. The character, with *len the bytes of the reference up to and
// with its ";"; 0 for anything else. The name ends where the text
// callback's decoding ends it.
static unsigned char
space_reference(const unsigned char *p, const unsigned char *end, int *len)
{
    if (end - p < 3 || p[1] != '#' || current_doc_options->plain)
        return 0;
    // No numeric reference has a name longer than "#x000A" or "#00010".
    const unsigned char *q = p + 1;
    while (q < end && q - p <= 7 && *q != ';' && *q != '&' && *q >= '!')
        q++;
    if (q < end && *q != ';' && *q != '&' && *q >= '!')
        return 0;
    const unsigned char *s = decode_entity(p + 1, static_cast<int>(q - p - 1),
                                           current_doc_options->codepage);
    if (!s || (s[0] != '\t' && s[0] != '\n' && s[0] != '\r') || s[1])
        return 0;
    *len = static_cast<int>(q - p) + (q < end && *q == ';');
    return s[0];
}

// The white space at p (< end), raw or as a reference: the character, with
// *len its bytes; 0 when there is none.
static unsigned char
white_at(const unsigned char *p, const unsigned char *end, int *len)
{
    *len = 1;
    if (html_space(*p))
        return *p;
    return *p == '&' ? space_reference(p, end, len) : 0;
}

// Whether a space must go out before an opening tag because white space
// follows the run of tags it starts. Adjacent tags would make every tag of
// a long run scan the rest of it again, so the last scan is remembered.
struct tag_run_memo {
    const unsigned char *from = nullptr; // First tag of the run scanned.
    const unsigned char *stop = nullptr; // After its last tag.
    const unsigned char *last_end_tag = nullptr;
};

static bool
space_after_tag_run(tag_run_memo *m, const unsigned char *after,
                    const unsigned char *end)
{
    if (!(m->from && after >= m->from && after <= m->stop)) {
        m->from = after;
        m->last_end_tag = nullptr;
        const unsigned char *p = after, *name, *next;
        while (scan_tag_memo(p, end, &name, nullptr, nullptr, &next) == 0) {
            if (*name == '/')
                m->last_end_tag = p;
            p = next;
        }
        m->stop = p;
    }
    if (m->last_end_tag && m->last_end_tag >= after)
        return false;
    int len;
    return m->stop < end && white_at(m->stop, end, &len);
}

static void
put_run(const unsigned char *from, const unsigned char *to)
{
    if (to > from)
        emit_text(from, static_cast<int>(to - from));
}

// An end tag: closes the nearest open element of that name, unless an
// unclosable item lies between.
static void
end_tag(const element_desc *el)
{
    html_state.after_br = 0;
    if (el->pairing == PAIR_VOID || el->pairing == PAIR_LIST_ITEM)
        return;
    int row = static_cast<int>(el - element_table);
    if (open_count[row] <= 0)
        return;
    bool crossed_block = false;
    int breaks = 0;
    for (list_anchor *a = format_stack.next; a != &format_stack; a = a->next) {
        stack_item *e = list_entry<stack_item>(a);
        if (e->keep == 2)
            return;
        if (e->element == row) {
            if (crossed_block) {
                // </b> inside <b><p>: the paragraph stays open.
                stack_pop_item(e);
                return;
            }
            if (e->breaks > breaks)
                breaks = e->breaks;
            emit_breaks(breaks);
            (void)close_range(e, true, false);
            return;
        }
        if (e->keep)
            return;
        if (e->breaks > 0 && el->breaks == 0)
            crossed_block = true;
        if (e->breaks > breaks)
            breaks = e->breaks;
    }
}

// A new element of this row closes an open one before it is pushed: P
// closes P across inline elements, LI closes LI up to the enclosing list.
static void
close_same_before_push(const element_desc *el)
{
    int row = static_cast<int>(el - element_table);
    if (open_count[row] <= 0)
        return;
    stack_item *stop = nullptr;
    for (list_anchor *a = format_stack.next; a != &format_stack; a = a->next) {
        stack_item *e = list_entry<stack_item>(a);
        if (el->pairing == PAIR_NO_NEST) {
            if (e->keep || e->breaks > 0 || el->breaks == 0) {
                stop = e;
                break;
            }
        } else if ((e->breaks > 0 && el->breaks == 0) || e->keep ||
                   e->element == row) {
            stop = e;
            break;
        }
    }
    if (!stop || stop->element != row)
        return;
    while (format_stack.next != &stop->link)
        stack_pop_item(stack_top());
    if (stop->keep != 2)
        stack_pop_item(stop);
}

// A SELECT or TEXTAREA tag: the form module reads the element's content
// itself and gives the position after it; nullptr leaves a multiple
// selection to the ordinary handler.
static const unsigned char *
read_form_element(const element_desc *el, const unsigned char *attrs,
                  const unsigned char *after)
{
    if (!std::strcmp(el->name, "SELECT"))
        return parse_select(attrs, after, html_state.source_end);
    if (!std::strcmp(el->name, "TEXTAREA"))
        return parse_textarea(attrs, after, html_state.source_end);
    return nullptr;
}

// A TABLE tag in a pass of the renderer, while tables are on and not
// nested too deeply, is laid out by the table module: the position after
// the table, or nullptr when it is left to the ordinary handler.
static const unsigned char *
lay_out_table(const element_desc *el, const unsigned char *attrs,
              const unsigned char *after)
{
    if (std::strcmp(el->name, "TABLE") || !current_doc_options->tables ||
        table_depth >= MAX_TABLE_DEPTH || html_state.put_text != put_text_cells)
        return nullptr;
    const unsigned char *next;
    if (table_format(attrs, after, html_state.source_end, &next,
                     static_cast<format_pass *>(html_state.context)) != 0)
        return nullptr;
    html_state.after_br = 0;
    emit_breaks(2);
    return next;
}

// An opening tag; the position to go on from when the element consumed
// the source after it, else nullptr.
static const unsigned char *
start_tag(const element_desc *el, const unsigned char *name, int name_len,
          const unsigned char *attrs, const unsigned char *after)
{
    emit_breaks(el->breaks);
    if (unsigned char *id = attr_get(attrs, "id")) {
        call_special(SPECIAL_TAG, id);
        mem_free(id);
    }
    if (stack_top()->hidden)
        return nullptr;
    if (const unsigned char *next = read_form_element(el, attrs, after))
        return next;
    if (const unsigned char *next = lay_out_table(el, attrs, after))
        return next;
    bool was_pre = stack_top()->block.align == ALIGN_PRE;
    block_style saved = stack_top()->block;

    if (el->pairing == PAIR_NO_NEST || el->pairing == PAIR_LIST_ITEM)
        close_same_before_push(el);
    if (el->pairing != PAIR_VOID) {
        if (stack_push_copy())
            return nullptr;
        stack_item *e = stack_top();
        e->name = name;
        e->name_len = name_len;
        e->attrs = attrs;
        e->breaks = el->breaks;
        e->element = static_cast<int>(el - element_table);
        open_count[e->element]++;
    }
    if (el->handler)
        el->handler(attrs);
    if (std::strcmp(el->name, "BR"))
        html_state.after_br = 0;
    // Markup inside preformatted text cannot move its margins.
    if (was_pre)
        stack_top()->block = saved;
    return nullptr;
}

static void
reset_state()
{
    html_state = parser_state{};
    html_state.breaks_done = table_depth ? 2 : 1;
}

void
html_parse(const unsigned char *start, const unsigned char *end,
           put_text_fn put_text, break_line_fn break_line, special_fn special,
           void *context, const unsigned char *head)
{
    if (list_is_empty(&format_stack))
        internal_error("html stack empty");
    reset_state();
    html_state.put_text = put_text;
    html_state.break_line = break_line;
    html_state.special = special;
    html_state.context = context;
    html_state.source_end = end;
    if (head)
        put_refresh_line(head);

    const bool plain = current_doc_options->plain;
    scan_memo scans, *outer_scans;
    memo_begin(&scans, &outer_scans, start, end);
    tag_run_memo memo;
    const unsigned char *html = start; // The byte being looked at.
    const unsigned char *run = start;  // Start of the text not yet output.
    while (html < end) {
        unsigned char c = *html;
        bool pre = stack_top()->block.align == ALIGN_PRE;
        const unsigned char *tag = nullptr, *name, *attrs, *after;
        int name_len, w, k;
        unsigned char white = white_at(html, end, &w);
        if (pre)
            html_state.pending_space = 0;

        if (white && !pre) {
            const unsigned char *h = html;
            while (h < end && white_at(h, end, &k))
                h += k;
            // White space before an end tag is owed, not output: the space
            // then falls after the element ("x </b>y" gives "x y" with the
            // space outside the bold text).
            if (!plain && end - h >= 2 && h[0] == '<' && h[1] == '/' &&
                scan_tag_memo(h, end, &name, &name_len, &attrs, &after) == 0) {
                put_run(run, html);
                // Unless a space went out already (before the element
                // this tag ends) or the line is just starting.
                if (html_state.pending_space != -1)
                    html_state.pending_space = 1;
                run = tag = h;
            } else {
                html += w;
                if (html_state.line_pos == 0 && html - w == run) {
                    // Nothing before it on the line.
                } else if (c == ' ' && html < end && !white_at(html, end, &k)) {
                    continue; // A single space stays in the run.
                } else if (c == ' ') {
                    put_run(run, html);
                } else {
                    put_run(run, html - w);
                    emit_text(" ");
                }
                while (html < end && white_at(html, end, &k))
                    html += k;
                run = html;
                continue;
            }
        } else if (pre && (white == '\t' || white == '\n' || white == '\r')) {
            put_run(run, html);
            if (white == '\t') {
                int n = 8 - html_state.line_pos % 8;
                emit_text(as_bytes("        "), n);
                html += w;
            } else {
                for (;;) {
                    html += w;
                    if (white == '\r' && html < end &&
                        white_at(html, end, &k) == '\n')
                        html += k;
                    emit_breaks(1);
                    white = html < end ? white_at(html, end, &w) : 0;
                    if (white != '\r' && white != '\n')
                        break;
                    // Every further line end makes an empty line.
                    html_state.breaks_done = 0;
                }
            }
            run = html;
            continue;
        } else if (c < ' ') {
            put_run(run, html);
            emit_text(".");
            run = ++html;
            continue;
        } else if (c == '<' && !plain) {
            if (end - html >= 2 && (html[1] == '!' || html[1] == '?')) {
                put_run(run, html);
                run = html = skip_markup(html, end);
                continue;
            }
            if (scan_tag_memo(html, end, &name, &name_len, &attrs, &after) == 0)
                tag = html;
        }
        if (!tag) {
            html++;
            continue;
        }

        // An element: the text before it is in [run, tag).
        bool is_end = name_len > 0 && *name == '/';
        if (is_end)
            name++, name_len--;
        if (!is_end && html_state.pending_space == 1 && !stack_top()->hidden)
            emit_text(" ");
        put_run(run, tag);
        if (!is_end && html_state.pending_space == 0 &&
            stack_top()->block.align != ALIGN_PRE &&
            space_after_tag_run(&memo, after, end))
            emit_text(" ");
        html = run = after;
        if (const element_desc *el = element_lookup(name, name_len)) {
            if (is_end)
                end_tag(el);
            else if (const unsigned char *next =
                         start_tag(el, name, name_len, attrs, after))
                html = run = next;
        }
    }
    put_run(run, end);
    emit_breaks(1);
    memo_end(&scans, outer_scans);
    reset_state();
}

// ---------------------------------------------------------------------------
// Before formatting: the title and the header lines of META elements.

void
clean_spaces(unsigned char *text)
{
    unsigned char *w = text;
    bool space = true; // Drops leading spaces.
    for (const unsigned char *r = text; *r; r++) {
        unsigned char c = *r;
        if (c == 1 || c == 9 || c == 10 || c == 12 || c == 13)
            c = ' ';
        if (c == ' ') {
            if (space)
                continue;
            space = true;
        } else {
            space = false;
        }
        *w++ = c;
    }
    if (w > text && w[-1] == ' ')
        w--;
    *w = 0;
}

// A header value from the page must stay on its own line.
static void
add_header_value(unsigned char **head, int *head_len, const unsigned char *v)
{
    for (; *v; v++)
        str_add_char(head, head_len, *v < ' ' ? ' ' : *v);
}

static void
meta_lines(const unsigned char *attrs, unsigned char **head, int *head_len)
{
    if (unsigned char *charset = attr_get(attrs, "charset")) {
        str_add(head, head_len, "Charset: ");
        add_header_value(head, head_len, charset);
        str_add(head, head_len, "\r\n");
        mem_free(charset);
    }
    if (unsigned char *equiv = attr_get(attrs, "http-equiv")) {
        add_header_value(head, head_len, equiv);
        if (unsigned char *content = attr_get(attrs, "content")) {
            str_add(head, head_len, ": ");
            add_header_value(head, head_len, content);
            mem_free(content);
        }
        str_add(head, head_len, "\r\n");
        mem_free(equiv);
    }
}

// The text after a TITLE tag up to the next tag, comments left out;
// returns where that tag starts (or the end).
static const unsigned char *
collect_title(const unsigned char *p, const unsigned char *end,
              unsigned char **title, int *title_len)
{
    for (;;) {
        const unsigned char *lt = static_cast<const unsigned char *>(
            std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        const unsigned char *stop = lt ? lt : end;
        str_add_bytes(title, title_len, p, static_cast<int>(stop - p));
        if (!lt)
            return end;
        if (end - lt >= 2 && (lt[1] == '!' || lt[1] == '?')) {
            p = skip_markup(lt, end);
            continue;
        }
        if (scan_tag_memo(lt, end, nullptr, nullptr, nullptr, nullptr) == 0)
            return lt;
        str_add_char(title, title_len, '<');
        p = lt + 1;
    }
}

void
head_scan(const unsigned char *start, const unsigned char *end,
          unsigned char **head, int *head_len, unsigned char **title)
{
    str_add_char(head, head_len, '\n');
    int title_len;
    *title = str_new(&title_len);
    scan_memo scans, *outer_scans;
    memo_begin(&scans, &outer_scans, start, end);
    const unsigned char *p = start;
    while (p < end) {
        const unsigned char *lt = static_cast<const unsigned char *>(
            std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!lt)
            break;
        p = lt;
        if (end - p >= 2 && (p[1] == '!' || p[1] == '?')) {
            p = skip_markup(p, end);
            continue;
        }
        const unsigned char *name, *attrs, *after;
        int len;
        if (scan_tag_memo(p, end, &name, &len, &attrs, &after)) {
            p++;
            continue;
        }
        if (name_is(name, len, "/HEAD"))
            break;
        p = after;
        if (name_is(name, len, "TITLE") && *title && title_len == 0) {
            p = collect_title(p, end, title, &title_len);
            if (*title) {
                clean_spaces(*title);
                title_len = static_cast<int>(std::strlen(as_chars(*title)));
            }
        } else if (name_is(name, len, "META")) {
            meta_lines(attrs, head, head_len);
        }
    }
    memo_end(&scans, outer_scans);
}
