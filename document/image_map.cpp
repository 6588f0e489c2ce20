// document/image_map.cpp: the entries of a client-side image map.
#include "document/image_map.h"

#include "document/charsets.h"
#include "document/html.h"

#include <cstring>
#include <strings.h>

namespace {

// What a read builds until it is handed over or dropped.
struct map_reader {
    const cp_convert_table *table;
    int terminal_cp;
    const unsigned char *base;
    const unsigned char *target;
    image_map_entry *entries = nullptr;
    int count = 0, allocated = 0;
    ptr_list_word *ml = nullptr;

    void drop()
    {
        ptr_list_free(ml);
        if (entries)
            mem_free(entries);
    }
};

// A tag of the source: where its "<" is, its name, attributes and end.
struct tag_at {
    const unsigned char *start = nullptr;
    const unsigned char *name = nullptr, *attrs = nullptr, *after = nullptr;
    int name_len = 0;
};

} // namespace

// The next tag at or after p, comments and declarations skipped; false at
// the end of the source.
static bool
next_tag(const unsigned char *p, const unsigned char *end, tag_at *t)
{
    while (p < end) {
        const auto *lt = static_cast<const unsigned char *>(
            std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!lt)
            return false;
        if (lt + 1 < end && (lt[1] == '!' || lt[1] == '?')) {
            p = skip_markup(lt, end);
            continue;
        }
        if (scan_tag(lt, end, &t->name, &t->name_len, &t->attrs, &t->after) ==
            0) {
            t->start = lt;
            return true;
        }
        p = lt + 1;
    }
    return false;
}

static bool
tag_is(const tag_at &t, const char *word)
{
    return name_is(t.name, t.name_len, word);
}

// Text of the page as UTF-8 for the menu: entities decoded, the page's
// code page converted, blanks cleaned; nullptr when it is empty.
static unsigned char *
menu_text(map_reader *r, const unsigned char *text, int len)
{
    unsigned char *t = convert_text(r->table, text, len, r->terminal_cp, true);
    if (!t)
        return nullptr;
    unsigned char *u = cp_text_to_utf8(t, r->terminal_cp);
    mem_free(t);
    if (!u)
        return nullptr;
    clean_spaces(u);
    if (!*u) {
        mem_free(u);
        return nullptr;
    }
    return u;
}

// The entry's target: its own (with "_self" meaning the link's frame),
// else the default, else "".
static unsigned char *
entry_target(map_reader *r, const unsigned char *attrs)
{
    unsigned char *t = attr_get(attrs, "target");
    if (t && text_is(t, "_self")) {
        mem_free(t);
        t = nullptr;
    }
    if (t)
        return t;
    return str_dup(r->target ? r->target : as_bytes(""));
}

static bool
same_entry(const image_map_entry &e, const unsigned char *url,
           const unsigned char *target)
{
    return !std::strcmp(as_chars(e.url), as_chars(url)) &&
           !std::strcmp(as_chars(e.target), as_chars(target));
}

// Makes an entry of the tag's attributes with the label (taken); an entry
// that cannot be made is dropped with everything made for it.
static void
add_entry(map_reader *r, const unsigned char *attrs, unsigned char *label)
{
    unsigned char *href = attr_get_url(attrs, "href");
    unsigned char *target = href ? entry_target(r, attrs) : nullptr;
    unsigned char *url = target ? join_base_url(href, r->base) : nullptr;
    if (href)
        mem_free(href);
    bool keep = url != nullptr;
    for (int i = 0; keep && i < r->count; i++)
        if (same_entry(r->entries[i], url, target))
            keep = false;
    if (keep && !label)
        label = str_dup(url);
    if (keep && label &&
        array_reserve(&r->entries, &r->allocated, r->count + 1L)) {
        long before = r->ml ? r->ml->count : 0;
        ptr_list_add(&r->ml, label, url, target, nullptr);
        if (r->ml && r->ml->count == before + 3) {
            r->entries[r->count++] = {label, url, target};
            return;
        }
    }
    for (unsigned char *s : {label, url, target})
        if (s)
            mem_free(s);
}

// The text after an A tag up to the tag that ends it, without the tags
// inside; *stop is that ending tag. False when the source ends first.
static bool
link_label(map_reader *r, const unsigned char *p, const unsigned char *end,
           unsigned char **label, tag_at *stop)
{
    *label = nullptr;
    int len;
    unsigned char *text = str_new(&len);
    for (;;) {
        tag_at t;
        if (!next_tag(p, end, &t)) {
            if (text)
                mem_free(text);
            return false;
        }
        // Text before the tag, comments left out.
        const unsigned char *q = p;
        while (q < t.start) {
            const auto *lt = static_cast<const unsigned char *>(
                std::memchr(q, '<', static_cast<std::size_t>(t.start - q)));
            const unsigned char *piece_end = lt ? lt : t.start;
            if (text)
                str_add_bytes(&text, &len, q, static_cast<int>(piece_end - q));
            if (!lt)
                break;
            q = lt + 1 < end && (lt[1] == '!' || lt[1] == '?')
                    ? skip_markup(lt, end)
                    : lt + 1;
        }
        for (const char *w : {"A", "/A", "MAP", "/MAP", "AREA", "/AREA"})
            if (tag_is(t, w)) {
                *stop = t;
                if (text) {
                    *label = menu_text(r, text, len);
                    mem_free(text);
                }
                return true;
            }
        p = t.after;
    }
}

int
read_image_map(const unsigned char *head, const unsigned char *start,
               const unsigned char *end, const unsigned char *name,
               image_map_entry **entries, int *count, ptr_list_word **ml,
               const unsigned char *base, const unsigned char *target,
               int terminal_cp, int assume_cp, int hard_assume)
{
    *entries = nullptr;
    *count = 0;
    *ml = nullptr;
    int head_len;
    unsigned char *full_head = str_new(&head_len);
    if (!full_head)
        return -1;
    if (head)
        str_add(&full_head, &head_len, head);
    unsigned char *title = nullptr;
    head_scan(start, end, &full_head, &head_len, &title);
    if (title)
        mem_free(title);
    int source_cp, assumed;
    map_reader r{};
    r.table = choose_doc_codepage(full_head, terminal_cp, assume_cp, &source_cp,
                                  &assumed, hard_assume);
    mem_free(full_head);
    r.terminal_cp = terminal_cp;
    r.base = base;
    r.target = target;

    // The map: the first MAP, or the first whose name is the one asked for.
    tag_at t;
    const unsigned char *p = start;
    for (;;) {
        if (!next_tag(p, end, &t))
            return -1;
        p = t.after;
        if (!tag_is(t, "MAP"))
            continue;
        if (!name || !*name)
            break;
        unsigned char *n = attr_get(t.attrs, "name");
        bool found = n && !strcasecmp(as_chars(n), as_chars(name));
        if (n)
            mem_free(n);
        if (found)
            break;
    }
    for (;;) {
        if (!next_tag(p, end, &t)) {
            r.drop();
            return -1;
        }
        if (tag_is(t, "/MAP"))
            break;
        if (tag_is(t, "AREA")) {
            unsigned char *label = nullptr;
            if (unsigned char *alt = attr_get_raw(t.attrs, "alt")) {
                label = menu_text(&r, alt,
                                  static_cast<int>(std::strlen(as_chars(alt))));
                mem_free(alt);
            }
            add_entry(&r, t.attrs, label);
            p = t.after;
        } else if (tag_is(t, "A")) {
            unsigned char *label;
            tag_at stop;
            if (!link_label(&r, t.after, end, &label, &stop)) {
                r.drop();
                return -1;
            }
            add_entry(&r, t.attrs, label);
            // The ending tag is seen again in its turn.
            p = stop.start;
        } else {
            p = t.after;
        }
    }
    if (r.entries) {
        long before = r.ml ? r.ml->count : 0;
        ptr_list_add(&r.ml, r.entries, nullptr);
        if (!r.ml || r.ml->count != before + 1) {
            r.drop();
            return -1;
        }
    }
    *entries = r.entries;
    *count = r.count;
    *ml = r.ml;
    return 0;
}
