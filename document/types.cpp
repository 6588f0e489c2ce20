// document/types.cpp: content types, associations, extensions and programs.
#include "document/types.h"

#include "config/default.h"
#include "net/header.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

// Turns configuration lines into lists of associations, extension mappings and programs, answers
// lookups from them, and writes them back out as lines. A reader splits a line into tokens and
// passes them on, as a temporary record or as a command, to an update function, which stores its
// own copy. content_type_of finds a type from the header or URL, and assoc_for_type then finds the
// entry that handles it. Each list is a ring whose empty state is an anchor linked to itself.
// Entries handed out belong to the lists, so they last only until they are deleted or types_free
// runs.
list_anchor assoc_list = {&assoc_list, &assoc_list};
list_anchor ext_list = {&ext_list, &ext_list};
list_anchor mailto_prog = {&mailto_prog, &mailto_prog};
list_anchor telnet_prog = {&telnet_prog, &telnet_prog};
list_anchor tn3270_prog = {&tn3270_prog, &tn3270_prog};

// Ids of associations and extensions; 0 means "new record" to the update
// functions, so the counter skips it.
static int next_id = 1;

static int
new_id()
{
    int id = next_id++;
    if (next_id <= 0)
        next_id = 1;
    return id;
}

// Counts every control byte as blank, along with the space. NUL is left out so that the scan in
// match_type_list stops at the end of the string.
static bool
is_item_blank(unsigned char c)
{
    return c >= 1 && c <= 32;
}

// Trims each item in place by moving two pointers, so the list is never modified. With the list
// "htm, html" and the name "html", the first item has length 3 and fails, and the second is
// trimmed to length 4 and matches. Empty items match nothing, because a len of 0 is turned away
// first.
int
match_type_list(const unsigned char *list, const unsigned char *name, int len)
{
    if (!list || len <= 0)
        return 0;
    const unsigned char *p = list;
    for (;;) {
        while (is_item_blank(*p))
            p++;
        const unsigned char *item = p;
        while (*p && *p != ',')
            p++;
        const unsigned char *end = p;
        while (end > item && is_item_blank(end[-1]))
            end--;
        // Comparing lengths first keeps "htm" from matching as a prefix of "html". It also means
        // name needs no terminator, so a slice of a URL can be passed.
        if (end - item == len && !strncasecmp(as_chars(item), as_chars(name),
                                              static_cast<std::size_t>(len)))
            return 1;
        if (!*p)
            return 0;
        p++;
    }
}

// The extension of the URL's last path segment: the bytes after its last
// ".", up to the start of POST data, "#", ";" or "?". Sets *len to 0 when
// there is none.
static const unsigned char *
url_extension(const unsigned char *url, int *len)
{
    const unsigned char *ext = nullptr;
    const unsigned char *p = url;
    // Byte 1 marks the start of POST data. Stopping here keeps dots in a query out of the result:
    // "/a.tar.gz?v=1.2" yields "gz".
    for (; *p && *p != 1 && *p != '#' && *p != ';' && *p != '?'; p++) {
        // A slash or backslash after a dot cancels it, so dots in the host or in a directory name
        // do not count once a later segment begins.
        if (*p == '.')
            ext = p + 1;
        else if (*p == '/' || *p == '\\')
            ext = nullptr;
    }
    *len = ext ? static_cast<int>(p - ext) : 0;
    return ext;
}

// Sources are tried in a fixed order: the header, the built-in HTML extensions, the user's
// extension list, a type made up from the extension, and last text/plain.
unsigned char *
content_type_of(const unsigned char *head, const unsigned char *url)
{
    if (unsigned char *type = header_value(head, "Content-Type")) {
        // Parameters are cut off, so "text/html; charset=utf-8" becomes "text/html". The loop
        // below then drops blanks left before the semicolon.
        auto *semicolon =
            reinterpret_cast<unsigned char *>(std::strchr(as_chars(type), ';'));
        if (semicolon)
            *semicolon = 0;
        std::size_t n = std::strlen(as_chars(type));
        while (n > 0 && type[n - 1] <= 32)
            type[--n] = 0;
        return type;
    }
    int len;
    const unsigned char *ext = url_extension(url, &len);
    // A "name.html.gz" whose bytes have been decoded (its header says how
    // they came) holds what "name.html" would.
    if (len == 2 && !strncasecmp(as_chars(ext), "gz", 2)) {
        // Only the presence of the field matters here, so its value is freed unread.
        if (unsigned char *coding = header_value(head, "Content-Encoding")) {
            mem_free(coding);
            const unsigned char *dot = ext - 1;
            const unsigned char *p = dot;
            // Walks back from the dot of ".gz" to the start of the part before it. For
            // "/name.html.gz" it stops after the first dot and gives "html", length 4. For
            // "/name.gz" it stops at the slash, so there is no inner extension and the result
            // falls through to text/plain.
            while (p > url && p[-1] != '.' && p[-1] != '/' && p[-1] != '\\')
                p--;
            bool inner = p > url && p[-1] == '.';
            ext = inner ? p : nullptr;
            len = inner ? static_cast<int>(dot - p) : 0;
        }
    }
    if (len > 0) {
        // Tested before the user's list, so an extension mapping cannot change the type of these
        // two.
        if (match_type_list(as_bytes("htm,html"), ext, len))
            return str_dup("text/html");
        for (ext_map *e : list_range<ext_map>(&ext_list))
            if (match_type_list(e->extensions, ext, len))
                return e->content_type ? str_dup(e->content_type) : nullptr;
        int n;
        unsigned char *type = str_new(&n);
        if (!type)
            return nullptr;
        str_add(&type, &n, "application/x-");
        str_add_bytes(&type, &n, ext, len);
        // The made-up type, such as "application/x-pdf" for ".pdf", is returned only if some
        // association lists it. Associations of other systems count here too, although
        // assoc_for_type skips them.
        for (type_assoc *a : list_range<type_assoc>(&assoc_list))
            if (match_type_list(a->content_types, type, n))
                return type;
        mem_free(type);
    }
    return str_dup("text/plain");
}

// The newest matching entry wins, since new ones are added at the front. The result points into
// the list and must not be freed by the caller.
type_assoc *
assoc_for_type(bool in_xwindow, const unsigned char *type)
{
    int len = static_cast<int>(std::strlen(as_chars(type)));
    for (type_assoc *a : list_range<type_assoc>(&assoc_list)) {
        if (a->system != HOST_SYSTEM)
            continue;
        if (!(in_xwindow ? a->in_xwindow : a->cons))
            continue;
        if (match_type_list(a->content_types, type, len))
            return a;
    }
    return nullptr;
}

static bool
is_empty(const unsigned char *s)
{
    return !s || !*s;
}

// Does not unlink the entry; callers take it off the list first.
static void
free_assoc(type_assoc *a)
{
    mem_free(a->label);
    mem_free(a->content_types);
    mem_free(a->program);
    mem_free(a);
}

static void
free_ext(ext_map *e)
{
    mem_free(e->extensions);
    mem_free(e->content_type);
    mem_free(e);
}

void
assoc_update(const type_assoc *record)
{
    if (is_empty(record->label) || is_empty(record->content_types) ||
        is_empty(record->program))
        return;
    type_assoc *a = nullptr;
    // An id that is no longer in the list makes the update a no-op instead of adding a new entry.
    if (record->id != 0) {
        for (type_assoc *x : list_range<type_assoc>(&assoc_list))
            if (x->id == record->id)
                a = x;
        if (!a)
            return;
    }
    // All copies first, so a failure changes nothing.
    unsigned char *label = str_dup(record->label);
    // Since the copies exist before the old strings are freed, the record may point at the strings
    // of the very entry being updated.
    unsigned char *types = str_dup(record->content_types);
    unsigned char *program = str_dup(record->program);
    type_assoc *fresh = a ? nullptr : mem_calloc<type_assoc>();
    if (!label || !types || !program || (!a && !fresh)) {
        for (unsigned char *s : {label, types, program})
            if (s)
                mem_free(s);
        if (fresh)
            mem_free(fresh);
        return;
    }
    // Only a new entry gets an id and a place at the front. An edited one keeps both, so its
    // priority in lookups does not change.
    if (fresh) {
        a = fresh;
        a->id = new_id();
        list_add_first(&assoc_list, &a->link);
    } else {
        mem_free(a->label);
        mem_free(a->content_types);
        mem_free(a->program);
    }
    a->label = label;
    a->content_types = types;
    a->program = program;
    a->cons = record->cons;
    a->in_xwindow = record->in_xwindow;
    a->block = record->block;
    a->ask = record->ask;
    a->system = record->system;
}

// Follows the rules of assoc_update, but copies the strings before looking up the id, so each
// later early return has to free both copies.
void
ext_update(const ext_map *record)
{
    if (is_empty(record->extensions) || is_empty(record->content_type))
        return;
    unsigned char *extensions = str_dup(record->extensions);
    unsigned char *type = str_dup(record->content_type);
    if (!extensions || !type) {
        if (extensions)
            mem_free(extensions);
        if (type)
            mem_free(type);
        return;
    }
    ext_map *e = nullptr;
    if (record->id != 0) {
        for (ext_map *x : list_range<ext_map>(&ext_list))
            if (x->id == record->id)
                e = x;
        if (!e) {
            mem_free(extensions);
            mem_free(type);
            return;
        }
        mem_free(e->extensions);
        mem_free(e->content_type);
    } else {
        e = mem_calloc<ext_map>();
        if (!e) {
            mem_free(extensions);
            mem_free(type);
            return;
        }
        e->id = new_id();
        list_add_first(&ext_list, &e->link);
    }
    e->extensions = extensions;
    e->content_type = type;
}

void
assoc_delete(int id)
{
    for (list_anchor *a = assoc_list.next; a != &assoc_list; a = a->next) {
        type_assoc *t = list_entry<type_assoc>(a);
        if (t->id != id)
            continue;
        // Steps back to the previous link before the entry is freed, so that the loop's a->next
        // does not read freed memory. For the first entry that link is the anchor itself.
        a = a->prev;
        list_remove(&t->link);
        free_assoc(t);
    }
}

void
ext_delete(int id)
{
    for (list_anchor *a = ext_list.next; a != &ext_list; a = a->next) {
        ext_map *e = list_entry<ext_map>(a);
        if (e->id != id)
            continue;
        // Steps back before freeing, for the same reason as in assoc_delete.
        a = a->prev;
        list_remove(&e->link);
        free_ext(e);
    }
}

// The entry of `system` in a program list, made empty when there is none;
// nullptr when memory ran out.
static prog_entry *
prog_entry_for(list_anchor *list, int system)
{
    for (prog_entry *p : list_range<prog_entry>(list))
        if (p->system == system)
            return p;
    // Zeroed memory makes the new entry's program the empty string.
    auto *entry = mem_calloc<prog_entry>();
    if (entry) {
        entry->system = system;
        list_add_first(list, &entry->link);
    }
    return entry;
}

void
prog_update(list_anchor *list, const char *command, int system)
{
    prog_entry *entry = prog_entry_for(list, system);
    if (!entry)
        return;
    // Commands longer than PROG_SIZE - 1 (1023) bytes are cut, leaving room for the terminator.
    std::size_t n = strnlen(command, PROG_SIZE - 1);
    std::memcpy(entry->program, command, n);
    entry->program[n] = 0;
}

// A lookup may add an empty entry to the list. write_programs leaves such entries out of the file.
const char *
prog_for_system(list_anchor *list)
{
    prog_entry *entry = prog_entry_for(list, HOST_SYSTEM);
    return entry ? entry->program : nullptr;
}

void
types_free()
{
    while (!list_is_empty(&assoc_list)) {
        type_assoc *a = list_entry<type_assoc>(assoc_list.next);
        list_remove(&a->link);
        free_assoc(a);
    }
    while (!list_is_empty(&ext_list)) {
        ext_map *e = list_entry<ext_map>(ext_list.next);
        list_remove(&e->link);
        free_ext(e);
    }
    // Program entries hold their text inline, so they own no strings that need freeing separately.
    list_free_all(&mailto_prog);
    list_free_all(&telnet_prog);
    list_free_all(&tn3270_prog);
}

// The "association", "extension" and program lines of the configuration
// files.

static const char ERR_ASSOCIATION[] = "Error reading association specification";
static const char ERR_EXTENSION[] = "Error reading extension specification";
static const char ERR_PROGRAM[] = "Error reading program specification";

// Bits of the flags number in an association line. Blocking has a bit for each answer, so that a
// line with neither can be told apart and given a default.
enum : int {
    ASSOC_CONS = 1,
    ASSOC_XWIN = 2,
    ASSOC_ASK = 4,
    ASSOC_NO_BLOCK = 8,
    ASSOC_BLOCK = 16,
};

static const char *
read_association(const option_desc *, const unsigned char *value)
{
    unsigned char *t[5];
    if (!read_tokens(value, t, 5))
        return ERR_ASSOCIATION;
    // 31 is the sum of all five flags.
    int flags = token_small_number(t[3], 31);
    int system = token_system_digit(t[4]);
    const char *error = nullptr;
    if (flags < 0 || system < 0) {
        error = ERR_ASSOCIATION;
    } else {
        // The id stays 0, so assoc_update adds a new entry. The record only borrows the tokens,
        // which are freed below once they have been copied.
        type_assoc a = {};
        a.label = t[0];
        a.content_types = t[1];
        a.program = t[2];
        a.cons = !!(flags & ASSOC_CONS);
        a.in_xwindow = !!(flags & ASSOC_XWIN);
        a.ask = !!(flags & ASSOC_ASK);
        // If both bits are set, ASSOC_BLOCK wins. With neither, flags of 2 (window only) give no
        // blocking, while 3 (console and window) give blocking.
        if (flags & ASSOC_BLOCK)
            a.block = 1;
        else if (flags & ASSOC_NO_BLOCK)
            a.block = 0;
        else // Blocks unless it has a window of its own.
            a.block = !(a.in_xwindow && !a.cons);
        a.system = system;
        assoc_update(&a);
    }
    free_tokens(t, 5);
    return error;
}

static const char *
read_extension(const option_desc *, const unsigned char *value)
{
    unsigned char *t[2];
    if (!read_tokens(value, t, 2))
        return ERR_EXTENSION;
    // As with associations, id 0 means a new entry, and the tokens are only borrowed.
    ext_map e = {};
    e.extensions = t[0];
    e.content_type = t[1];
    ext_update(&e);
    free_tokens(t, 2);
    return nullptr;
}

// "mailto", "telnet" and "tn3270" lines: the program for one system, on
// the list that the template names.
template <list_anchor *list>
static const char *
read_program(const option_desc *, const unsigned char *value)
{
    unsigned char *t[2];
    if (!read_tokens(value, t, 2))
        return ERR_PROGRAM;
    int system = token_system_digit(t[1]);
    // A bad system number leaves the list untouched; the tokens are freed either way before the
    // error is returned.
    if (system >= 0)
        prog_update(list, as_chars(t[0]), system);
    free_tokens(t, 2);
    return system >= 0 ? nullptr : ERR_PROGRAM;
}

// Oldest first, so that reading the file back, which adds each line at the
// front, restores the order.
static void
write_associations(const option_desc *row, unsigned char **s, int *len)
{
    for (list_anchor *l = assoc_list.prev; l != &assoc_list; l = l->prev) {
        type_assoc *a = list_entry<type_assoc>(l);
        // One of the two blocking bits is always written, so reading the line back never depends
        // on the default. A console entry that asks and blocks is saved as 1 + 4 + 16 = 21.
        int flags = (a->cons ? ASSOC_CONS : 0) |
                    (a->in_xwindow ? ASSOC_XWIN : 0) |
                    (a->ask ? ASSOC_ASK : 0) |
                    (a->block ? ASSOC_BLOCK : ASSOC_NO_BLOCK);
        start_config_line(row, s, len);
        write_quoted(s, len, as_chars(a->label));
        str_add_char(s, len, ' ');
        write_quoted(s, len, as_chars(a->content_types));
        str_add_char(s, len, ' ');
        write_quoted(s, len, as_chars(a->program));
        str_add_char(s, len, ' ');
        str_add_number(s, len, flags);
        str_add_char(s, len, ' ');
        str_add_number(s, len, a->system);
    }
}

// Runs from the oldest entry like write_associations. The order matters because content_type_of
// takes the first mapping that matches.
static void
write_extensions(const option_desc *row, unsigned char **s, int *len)
{
    for (list_anchor *l = ext_list.prev; l != &ext_list; l = l->prev) {
        ext_map *e = list_entry<ext_map>(l);
        start_config_line(row, s, len);
        write_quoted(s, len, as_chars(e->extensions));
        str_add_char(s, len, ' ');
        write_quoted(s, len, as_chars(e->content_type));
    }
}

template <list_anchor *list>
static void
write_programs(const option_desc *row, unsigned char **s, int *len)
{
    for (list_anchor *l = list->prev; l != list; l = l->prev) {
        prog_entry *p = list_entry<prog_entry>(l);
        // An empty program means none is set, so it gets no line.
        if (!p->program[0])
            continue;
        start_config_line(row, s, len);
        write_quoted(s, len, p->program);
        str_add_char(s, len, ' ');
        str_add_number(s, len, p->system);
    }
}

// Each program keyword uses its own instance of the reader and writer templates, which ties it to
// one list. The table is static, so the row addresses passed at registration stay valid for the
// whole run.
static constexpr config_keyword types_keywords[] = {
    {.name = "association",
     .read = read_association,
     .write = write_associations},
    {.name = "extension", .read = read_extension, .write = write_extensions},
    {.name = "mailto",
     .read = read_program<&mailto_prog>,
     .write = write_programs<&mailto_prog>},
    {.name = "telnet",
     .read = read_program<&telnet_prog>,
     .write = write_programs<&telnet_prog>},
    {.name = "tn3270",
     .read = read_program<&tn3270_prog>,
     .write = write_programs<&tn3270_prog>},
};

void
types_register_keywords()
{
    for (const config_keyword &k : types_keywords)
        config_register_keyword(&k);
}
