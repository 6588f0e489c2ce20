// document/forms.cpp: form controls: the search for a control's FORM, the
// control records, the INPUT, BUTTON and multiple-selection handlers, and
// the parsers that read a selection or a text area ahead of the parser.
#include "document/forms.h"

#include "core/unicode.h"

#include "document/charsets.h"
#include "document/html.h"
#include "document/html_r.h"
#include "net/url.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

// ---------------------------------------------------------------------------
// The form search.

// The FORM tags of the document source up to `scanned`, found by reading it
// once from the start: the governing FORM of a control is the last one
// before it, whichever pass asks and in whatever order.
struct form_search {
    const unsigned char *start, *end; // The document source.
    const unsigned char *scanned;     // Tags before it have been seen.
    int *forms;                       // Offsets of the FORM tags, ascending.
    int nforms, allocated;
    scan_memo *memo;   // Null when memory ran out.
    int next_ctrl_num; // The document's control counter.
};
static form_search search;

void
forms_begin_document(const unsigned char *start, const unsigned char *end)
{
    forms_end_document();
    search.start = search.scanned = start;
    search.end = end;
    search.memo = scan_memo_new(start, end);
}

void
forms_end_document()
{
    if (search.forms)
        mem_free(search.forms);
    scan_memo_free(search.memo);
    search = form_search{};
}

// Offset of p in the document source, or -1 outside it.
static int
source_offset(const unsigned char *p)
{
    if (!search.start || p < search.start || p >= search.end)
        return -1;
    return static_cast<int>(std::min<long>(p - search.start, INT_MAX - 1));
}

static bool
record_form(int offset)
{
    if (!array_reserve(&search.forms, &search.allocated, search.nforms + 1))
        return false;
    search.forms[search.nforms++] = offset;
    return true;
}

// Reads the source on up to `limit`, recording FORM tags; false when
// memory ran out (the scan resumes at that tag next time).
static bool
scan_forms_to(const unsigned char *limit)
{
    const unsigned char *p = search.scanned, *end = search.end;
    while (p < limit) {
        const auto *lt = static_cast<const unsigned char *>(
            std::memchr(p, '<', static_cast<std::size_t>(limit - p)));
        if (!lt) {
            p = limit;
            break;
        }
        p = lt;
        if (end - p >= 2 && (p[1] == '!' || p[1] == '?')) {
            p = skip_markup(p, end);
            continue;
        }
        const unsigned char *name, *after;
        int len;
        if (scan_tag_with_memo(search.memo, p, end, &name, &len, nullptr,
                               &after)) {
            p++;
            continue;
        }
        if (name_is(name, len, "FORM") && !record_form(source_offset(p))) {
            search.scanned = p;
            return false;
        }
        p = after;
    }
    search.scanned = std::max(search.scanned, p);
    return true;
}

void
form_info_clear(form_info *info)
{
    if (info->action)
        mem_free(info->action);
    if (info->target)
        mem_free(info->target);
    *info = form_info{nullptr, nullptr, METHOD_GET, FORM_NONE, -1};
}

// The first code page of the form's "accept-charset" list (names apart by
// blanks or commas) that this program knows; -1 for none.
static int
accept_charset(const unsigned char *fattrs)
{
    unsigned char *list = attr_get(fattrs, "accept-charset");
    if (!list)
        return -1;
    int cp = -1;
    for (unsigned char *p = list; *p && cp < 0;) {
        while (*p == ' ' || *p == ',' || *p == '\t')
            p++;
        unsigned char *q = p;
        while (*q && *q != ' ' && *q != ',' && *q != '\t')
            q++;
        unsigned char saved = *q;
        *q = 0;
        // Only a whole name counts: cp_lookup also finds a name inside
        // another.
        if (*p) {
            int found = cp_lookup(p);
            if (found >= 0)
                for (const char *const *a = codepage_list[found].aliases;
                     *a && cp < 0; a++)
                    if (text_is(p, *a))
                        cp = found;
        }
        *q = saved;
        p = q;
    }
    mem_free(list);
    return cp;
}

int
find_form(const unsigned char *attrs, form_info *info)
{
    *info = form_info{nullptr, nullptr, METHOD_GET, FORM_NONE, -1};
    int at = source_offset(attrs);
    if (at < 0)
        return 0;
    if (attrs > search.scanned && !scan_forms_to(attrs))
        return -1;
    // The last FORM tag before the control.
    const int *f =
        std::lower_bound(search.forms, search.forms + search.nforms, at);
    if (f == search.forms)
        return 0;
    int form_pos = f[-1];
    const unsigned char *fattrs;
    if (scan_tag_with_memo(search.memo, search.start + form_pos, search.end,
                           nullptr, nullptr, &fattrs, nullptr))
        internal_error("FORM tag lost");

    const text_style &t = stack_top()->text;
    info->form_pos = form_pos;
    if (unsigned char *action = attr_get_url(fattrs, "action")) {
        // A page's action that makes no URL submits nowhere.
        info->action = join_base_url(action, t.base_url);
        mem_free(action);
    } else {
        // The document's own URL, without the data it was posted with.
        if (!(info->action = str_dup(t.base_url))) {
            form_info_clear(info);
            return -1;
        }
        if (auto *mark = static_cast<unsigned char *>(std::memchr(
                info->action, POST_MARK, std::strlen(as_chars(info->action)))))
            *mark = 0;
    }
    info->target = select_target(fattrs);
    if (!info->target && t.base_target &&
        !(info->target = str_dup(t.base_target))) {
        form_info_clear(info);
        return -1;
    }
    if (unsigned char *method = attr_get(fattrs, "method")) {
        if (text_is(method, "post")) {
            info->method = METHOD_POST;
            if (unsigned char *enctype = attr_get(fattrs, "enctype")) {
                if (text_is(enctype, "multipart/form-data"))
                    info->method = METHOD_MULTIPART;
                mem_free(enctype);
            }
        }
        mem_free(method);
    }
    info->charset = accept_charset(fattrs);
    return 0;
}

// ---------------------------------------------------------------------------
// Control records.

static void
free_option_menu(option_menu_item *menu)
{
    if (!menu)
        return;
    for (option_menu_item *m = menu; m->text; m++) {
        mem_free(m->text);
        free_option_menu(m->submenu); // Groups do not nest.
    }
    mem_free(menu);
}

static void
free_strings(unsigned char **a, int n)
{
    if (!a)
        return;
    for (int i = 0; i < n; i++)
        if (a[i])
            mem_free(a[i]);
    mem_free(a);
}

void
free_form_item(form_item *fc)
{
    unsigned char *owned[] = {fc->action, fc->target,        fc->name,
                              fc->alt,    fc->default_value, fc->default_text};
    for (unsigned char *s : owned)
        if (s)
            mem_free(s);
    free_strings(fc->values, fc->nvalues);
    free_strings(fc->labels, fc->nvalues);
    free_option_menu(fc->menu);
    mem_free(fc);
}

void
free_form_list(list_anchor *forms)
{
    while (!list_is_empty(forms)) {
        form_item *fc = list_entry<form_item>(forms->next);
        list_remove(&fc->link);
        free_form_item(fc);
    }
}

// A control with the fields every kind has: its form, position, name and
// read-only state. Null when memory ran out.
static form_item *
new_control(const unsigned char *attrs, int type)
{
    form_info fi;
    if (find_form(attrs, &fi))
        return nullptr;
    auto *fc = mem_calloc<form_item>();
    if (!fc) {
        form_info_clear(&fi);
        return nullptr;
    }
    list_init(&fc->link);
    fc->position = source_offset(attrs);
    fc->form_num = fi.form_pos;
    fc->ctrl_num = fc->position - fc->form_num;
    fc->method = fi.method;
    fc->charset = fi.charset;
    // Every control carries the form's frame: a BUTTON submits into it as
    // much as an INPUT does.
    fc->action = fi.action;
    fc->target = fi.target;
    fc->ctrl_type = type;
    fc->name = attr_get(attrs, "name");
    fc->readonly = attr_present(attrs, "disabled")   ? CONTROL_DISABLED
                   : attr_present(attrs, "readonly") ? CONTROL_READONLY
                                                     : CONTROL_EDITABLE;
    fc->maxlength = MAXLENGTH_NONE;
    return fc;
}

// Sets the default value to `value` (taken), else a copy of `fallback`;
// false when memory ran out.
static bool
set_default_value(form_item *fc, unsigned char *value, const char *fallback)
{
    fc->default_value = value ? value : str_dup(fallback);
    return fc->default_value != nullptr;
}

// A number attribute as a size: below 1 gives `fallback`, above `max` is
// cut to max.
static int
size_attr(const unsigned char *attrs, const char *name, int fallback, int max)
{
    int n = attr_get_number(attrs, name);
    return n < 1 ? fallback : std::min(n, max);
}

int
form_link_type(const form_item *fc)
{
    switch (fc->ctrl_type) {
    case CTRL_TEXT:
    case CTRL_PASSWORD:
    case CTRL_FILE:
        return LINK_FIELD;
    case CTRL_TEXTAREA:
        return LINK_AREA;
    case CTRL_CHECKBOX:
    case CTRL_RADIO:
        return LINK_CHECKBOX;
    case CTRL_SELECT:
        return LINK_SELECT;
    default:
        return LINK_BUTTON;
    }
}

void
form_place_control(form_item *fc, formatted_doc *doc, list_anchor *pass_list,
                   const cp_convert_table *table)
{
    if (!doc) {
        list_add_first(pass_list, &fc->link);
        return;
    }
    fc->doc_ctrl_num = search.next_ctrl_num;
    if (search.next_ctrl_num < INT_MAX)
        search.next_ctrl_num++;
    if (fc->ctrl_type == CTRL_TEXT || fc->ctrl_type == CTRL_PASSWORD ||
        fc->ctrl_type == CTRL_TEXTAREA) {
        // The page's text, decoded once, in the terminal's code page. When
        // memory runs out the value stays as the page wrote it.
        unsigned char *v = fc->default_value;
        // The text the field starts with keeps every character of the
        // page, whatever the terminal can show.
        fc->default_text =
            page_text_to_utf8(v, static_cast<int>(std::strlen(as_chars(v))),
                              doc->source_codepage);
        if (unsigned char *c = convert_text(
                table, v, static_cast<int>(std::strlen(as_chars(v))),
                doc->options.codepage, true)) {
            mem_free(v);
            fc->default_value = c;
        }
    }
    list_add_first(&doc->forms, &fc->link);
}

// Gives the control to the renderer; false when nobody took it (a caller of
// the parser that keeps no controls), and then it is freed.
static bool
hand_control(form_item *fc)
{
    if (call_special(SPECIAL_CONTROL, fc))
        return true;
    free_form_item(fc);
    return false;
}

// ---------------------------------------------------------------------------
// Placeholders.

static void
emit_underscores(int n)
{
    static constexpr unsigned char line[] =
        "________________________________________________________________";
    while (n > 0) {
        int k = std::min<int>(n, sizeof line - 1);
        emit_text(line, k);
        n -= k;
    }
}

// Text as the page wrote it (the renderer decodes its entities); control
// bytes become spaces.
static void
emit_page_text(const unsigned char *text)
{
    unsigned char buf[128];
    int n = 0;
    for (const unsigned char *p = text; *p; p++) {
        buf[n++] = *p < ' ' ? ' ' : *p;
        if (n == static_cast<int>(sizeof buf)) {
            emit_text(buf, n);
            n = 0;
        }
    }
    if (n)
        emit_text(buf, n);
}

// "[ label ]" with no-break spaces; the label is the page's `attr` when it
// has one, else `fallback`.
static void
emit_bracketed(const unsigned char *attrs, const char *attr,
               const char *fallback)
{
    emit_text("[&nbsp;");
    unsigned char *raw = attrs && attr ? attr_get_raw(attrs, attr) : nullptr;
    if (raw) {
        emit_page_text(raw);
        mem_free(raw);
    } else {
        emit_text(fallback);
    }
    emit_text("&nbsp;]");
}

// A button that does nothing: its label as plain text.
static void
emit_plain_button(const unsigned char *attrs)
{
    emit_text(" ");
    emit_bracketed(attrs, "value", "BUTTON");
    emit_text(" ");
}

// Outputs what draw() outputs as the control's link, bold, with `image`
// (taken; may be null) as the link's image. Without memory for that the
// text is shown without a link.
template <class Draw>
static void
emit_control_text(form_item *fc, Draw draw, unsigned char *image = nullptr)
{
    if (stack_push_copy()) {
        if (image)
            mem_free(image);
        draw();
        return;
    }
    text_style &t = stack_top()->text;
    t.form = fc;
    t.attr |= ATTR_BIT_BOLD;
    if (image)
        style_set(stack_top(), &text_style::image, image);
    draw();
    stack_pop_item(stack_top());
}

// ---------------------------------------------------------------------------
// INPUT and BUTTON.

struct input_type {
    const char *name = nullptr;
    int type = 0; // 0: a button that does nothing.
};

static constexpr input_type input_types[] = {
    {.name = "text", .type = CTRL_TEXT},
    {.name = "password", .type = CTRL_PASSWORD},
    {.name = "checkbox", .type = CTRL_CHECKBOX},
    {.name = "radio", .type = CTRL_RADIO},
    {.name = "submit", .type = CTRL_SUBMIT},
    {.name = "reset", .type = CTRL_RESET},
    {.name = "file", .type = CTRL_FILE},
    {.name = "hidden", .type = CTRL_HIDDEN},
    {.name = "image", .type = CTRL_IMAGE},
    {.name = "button", .type = 0},
};

void
input_handler(const unsigned char *attrs)
{
    int type = CTRL_TEXT;
    if (unsigned char *t = attr_get(attrs, "type")) {
        for (const input_type &it : input_types)
            if (text_is(t, it.name))
                type = it.type;
        mem_free(t);
    }
    if (type == 0) {
        emit_plain_button(attrs);
        return;
    }
    form_item *fc = new_control(attrs, type);
    if (!fc)
        return;
    // Text that is shown and edited is decoded when the renderer takes the
    // control; the other values go out as attr_get decoded them.
    unsigned char *value = nullptr;
    if (type == CTRL_TEXT || type == CTRL_PASSWORD)
        value = attr_get_raw(attrs, "value");
    else if (type != CTRL_FILE)
        value = attr_get(attrs, "value");
    const char *fallback = type == CTRL_CHECKBOX ? "on"
                           : type == CTRL_SUBMIT ? "Submit"
                           : type == CTRL_RESET  ? "Reset"
                                                 : "";
    if (!set_default_value(fc, value, fallback)) {
        free_form_item(fc);
        return;
    }
    fc->size = size_attr(attrs, "size", 20, MAX_FIELD_WIDTH);
    int maxlength = attr_get_number(attrs, "maxlength");
    if (maxlength >= 0)
        fc->maxlength = maxlength;
    if (type == CTRL_CHECKBOX || type == CTRL_RADIO)
        fc->default_state = attr_present(attrs, "checked");
    if (type == CTRL_IMAGE)
        fc->alt = attr_get(attrs, "alt");
    if (type == CTRL_HIDDEN) {
        hand_control(fc);
        return;
    }

    unsigned char *image = nullptr;
    if (type == CTRL_IMAGE) {
        unsigned char *src = attr_get_url(attrs, "src");
        if (!src)
            src = attr_get_url(attrs, "dynsrc");
        if (src) {
            image = join_base_url(src, stack_top()->text.base_url);
            mem_free(src);
        }
    }
    emit_text(" ");
    emit_control_text(
        fc,
        [&] {
            switch (type) {
            case CTRL_TEXT:
            case CTRL_PASSWORD:
            case CTRL_FILE:
                emit_underscores(fc->size);
                break;
            case CTRL_CHECKBOX:
                emit_text("[&nbsp;]");
                break;
            case CTRL_RADIO:
                emit_text("(&nbsp;)");
                break;
            case CTRL_SUBMIT:
            case CTRL_RESET:
                emit_bracketed(attrs, "value", as_chars(fc->default_value));
                break;
            case CTRL_IMAGE:
                emit_bracketed(attrs, "alt", "Submit");
                break;
            default:
                internal_error("bad control type");
            }
        },
        image);
    emit_text(" ");
    hand_control(fc);
}

void
button_handler(const unsigned char *attrs)
{
    int type = CTRL_SUBMIT;
    if (unsigned char *t = attr_get(attrs, "type")) {
        if (text_is(t, "reset"))
            type = CTRL_RESET;
        else if (text_is(t, "button"))
            type = 0;
        else if (!text_is(t, "submit"))
            type = -1;
        mem_free(t);
    }
    if (type == 0)
        emit_plain_button(attrs);
    if (type <= 0)
        return;
    form_item *fc = new_control(attrs, type);
    if (!fc || !set_default_value(fc, attr_get(attrs, "value"),
                                  type == CTRL_SUBMIT ? "Submit" : "Reset")) {
        if (fc)
            free_form_item(fc);
        return;
    }
    // The element's content up to </BUTTON> is the button's text.
    if (hand_control(fc)) {
        text_style &t = stack_top()->text;
        t.form = fc;
        t.attr |= ATTR_BIT_BOLD;
    }
}

// ---------------------------------------------------------------------------
// Text areas.

// The raw text of a text area as a value: CR LF, LF CR and a lone CR each
// become one LF.
static unsigned char *
textarea_value(const unsigned char *from, const unsigned char *to)
{
    auto *v = static_cast<unsigned char *>(
        mem_alloc(static_cast<std::size_t>(to - from) + 1));
    if (!v)
        return nullptr;
    int n = 0;
    for (const unsigned char *p = from; p < to; p++) {
        if (*p == '\r') {
            if ((p + 1 < to && p[1] == '\n') || (p > from && p[-1] == '\n'))
                continue;
            v[n++] = '\n';
        } else {
            v[n++] = *p;
        }
    }
    v[n] = 0;
    return v;
}

const unsigned char *
parse_textarea(const unsigned char *attrs, const unsigned char *html,
               const unsigned char *end)
{
    const unsigned char *text = html;
    while (text < end && (*text == '\r' || *text == '\n'))
        text++;
    const unsigned char *close = nullptr, *after = end;
    for (const unsigned char *p = text; p < end;) {
        const auto *lt = static_cast<const unsigned char *>(
            std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!lt)
            break;
        const unsigned char *name;
        int len;
        if (scan_tag_in_parse(lt, end, &name, &len, nullptr, &after) == 0 &&
            name_is(name, len, "/TEXTAREA")) {
            close = lt;
            break;
        }
        p = lt + 1;
    }
    if (!close)
        return end;

    form_item *fc = new_control(attrs, CTRL_TEXTAREA);
    if (!fc)
        return after;
    fc->default_value = textarea_value(text, close);
    if (!fc->default_value) {
        free_form_item(fc);
        return after;
    }
    fc->cols = size_attr(attrs, "cols", 20, MAX_FIELD_WIDTH);
    fc->rows = size_attr(attrs, "rows", 1, MAX_TEXTAREA_CELLS / fc->cols);
    fc->wrap = attr_present(attrs, "wrap");
    int maxlength = attr_get_number(attrs, "maxlength");
    if (maxlength >= 0)
        fc->maxlength = maxlength;

    auto apart = [fc] {
        if (fc->rows == 1)
            emit_text(" ");
        else
            emit_breaks(1);
    };
    apart();
    emit_control_text(fc, [fc] {
        for (int r = 0; r < fc->rows; r++) {
            if (r)
                emit_breaks(1);
            emit_underscores(fc->cols);
        }
    });
    apart();
    hand_control(fc);
    return after;
}

void
textarea_handler(const unsigned char *)
{
    internal_error("This should be never called");
}

// ---------------------------------------------------------------------------
// Selections.

struct select_option {
    unsigned char *value; // Owned or null: from "value".
    unsigned char *label; // Owned or null: from "label".
    unsigned char *text;  // Owned growable string: the option's text.
    int text_len;
    int group; // Index into select_build.groups, or -1.
};

// A selection while it is read.
struct select_build {
    select_option *options;
    int count, allocated;
    unsigned char **groups; // Owned labels.
    int ngroups, groups_allocated;
    int open_option; // Index, or -1.
    int open_group;  // Index, or -1.
    int selected;    // The first option with "selected", or -1.
    bool failed;     // Memory ran out: no control is made.
};

static void
free_select_build(select_build *b)
{
    for (int i = 0; i < b->count; i++) {
        select_option &o = b->options[i];
        unsigned char *owned[] = {o.value, o.label, o.text};
        for (unsigned char *s : owned)
            if (s)
                mem_free(s);
    }
    if (b->options)
        mem_free(b->options);
    free_strings(b->groups, b->ngroups);
}

// Text between tags inside an option: trimmed, decoded and converted to the
// terminal's code page, with its white space made single spaces.
static void
add_option_text(select_build *b, const unsigned char *from,
                const unsigned char *to)
{
    if (b->open_option < 0 || b->failed)
        return;
    while (from < to && html_space(*from))
        from++;
    while (to > from && html_space(to[-1]))
        to--;
    if (from == to)
        return;
    auto *table = static_cast<const cp_convert_table *>(
        call_special(SPECIAL_CONV_TABLE, nullptr));
    unsigned char *t = convert_text(table, from, static_cast<int>(to - from),
                                    current_doc_options->codepage, true);
    if (!t) {
        b->failed = true;
        return;
    }
    clean_spaces(t);
    select_option &o = b->options[b->open_option];
    if (!str_add(&o.text, &o.text_len, t))
        b->failed = true;
    mem_free(t);
}

static void
close_option(select_build *b)
{
    if (b->open_option < 0)
        return;
    select_option &o = b->options[b->open_option];
    b->open_option = -1;
    if (!o.value && !(o.value = str_dup(o.text)))
        b->failed = true;
    if (!o.label && !(o.label = str_dup(o.text)))
        b->failed = true;
}

static void
open_option(select_build *b, const unsigned char *attrs)
{
    close_option(b);
    if (attr_present(attrs, "disabled") || b->failed)
        return;
    if (!array_reserve(&b->options, &b->allocated, b->count + 1)) {
        b->failed = true;
        return;
    }
    select_option &o = b->options[b->count];
    o = select_option{};
    o.group = b->open_group;
    o.text = str_new(&o.text_len);
    if (!o.text) {
        b->failed = true;
        return;
    }
    o.value = attr_get(attrs, "value");
    o.label = attr_get(attrs, "label");
    if (b->selected < 0 && attr_present(attrs, "selected"))
        b->selected = b->count;
    b->open_option = b->count++;
}

static void
open_group(select_build *b, const unsigned char *attrs)
{
    close_option(b);
    b->open_group = -1;
    if (b->failed)
        return;
    unsigned char *label = attr_get(attrs, "label");
    if (!label)
        label = str_dup("");
    if (!label ||
        !array_reserve(&b->groups, &b->groups_allocated, b->ngroups + 1)) {
        if (label)
            mem_free(label);
        b->failed = true;
        return;
    }
    b->groups[b->ngroups] = label;
    b->open_group = b->ngroups++;
}

// The menu of the options: options outside groups, and one submenu for
// each group that has options, in the order of the page.
static option_menu_item *
build_option_menu(const select_build *b)
{
    int top = 0;
    for (int i = 0; i < b->count; i++)
        if (b->options[i].group < 0 ||
            (i == 0 || b->options[i - 1].group != b->options[i].group))
            top++;
    auto *menu =
        mem_calloc<option_menu_item>(static_cast<std::size_t>(top) + 1);
    if (!menu)
        return nullptr;
    int k = 0;
    bool ok = true;
    for (int i = 0; i < b->count && ok;) {
        const select_option &o = b->options[i];
        if (o.group < 0) {
            menu[k].option = i;
            ok = (menu[k++].text = str_dup(o.label)) != nullptr;
            i++;
            continue;
        }
        int n = 0;
        while (i + n < b->count && b->options[i + n].group == o.group)
            n++;
        menu[k].option = -1;
        if (!(menu[k].text = str_dup(b->groups[o.group]))) {
            ok = false;
            break;
        }
        option_menu_item *sub =
            mem_calloc<option_menu_item>(static_cast<std::size_t>(n) + 1);
        menu[k++].submenu = sub;
        ok = sub != nullptr;
        for (int j = 0; j < n && ok; j++) {
            sub[j].option = i + j;
            ok = (sub[j].text = str_dup(b->options[i + j].label)) != nullptr;
        }
        i += n;
    }
    if (!ok) {
        free_option_menu(menu);
        return nullptr;
    }
    return menu;
}

// Makes the selection's control from what was read; null when there is
// nothing to choose or memory ran out.
static form_item *
make_select(const unsigned char *attrs, select_build *b)
{
    if (b->failed || b->count == 0)
        return nullptr;
    form_item *fc = new_control(attrs, CTRL_SELECT);
    if (!fc)
        return nullptr;
    fc->default_state = b->selected >= 0 ? b->selected : 0;
    fc->values =
        mem_calloc<unsigned char *>(static_cast<std::size_t>(b->count));
    fc->labels =
        mem_calloc<unsigned char *>(static_cast<std::size_t>(b->count));
    fc->nvalues = b->count;
    bool ok = fc->values && fc->labels &&
              (fc->default_value = str_dup("")) != nullptr &&
              (fc->menu = build_option_menu(b)) != nullptr;
    for (int i = 0; i < b->count && ok; i++) {
        select_option &o = b->options[i];
        fc->values[i] = o.value;
        o.value = nullptr;
        if (o.group < 0) {
            fc->labels[i] = o.label;
            o.label = nullptr;
            continue;
        }
        // The label shown in the field names its group first.
        int len;
        unsigned char *l = str_new(&len);
        ok = l && str_add(&l, &len, b->groups[o.group]) &&
             str_add(&l, &len, " ") && str_add(&l, &len, o.label);
        if (!ok && l)
            mem_free(l);
        fc->labels[i] = ok ? l : nullptr;
    }
    if (!ok) {
        if (!fc->values || !fc->labels)
            fc->nvalues = 0;
        free_form_item(fc);
        return nullptr;
    }
    return fc;
}

// Moves *p past the next tag before `end`, adding the text from *text up
// to it to the open option, without comments and declarations, and sets
// *text after the tag; false when no tag is left. The outputs are those of
// scan_tag.
static bool
next_option_tag(select_build *b, const unsigned char **p,
                const unsigned char **text, const unsigned char *end,
                const unsigned char **name, int *len,
                const unsigned char **attrs)
{
    while (*p < end) {
        const auto *lt = static_cast<const unsigned char *>(
            std::memchr(*p, '<', static_cast<std::size_t>(end - *p)));
        if (!lt)
            return false;
        *p = lt;
        if (end - lt >= 2 && (lt[1] == '!' || lt[1] == '?')) {
            add_option_text(b, *text, lt);
            *text = *p = skip_markup(lt, end);
            continue;
        }
        const unsigned char *after;
        if (scan_tag_in_parse(lt, end, name, len, attrs, &after)) {
            *p = lt + 1;
            continue;
        }
        add_option_text(b, *text, lt);
        *text = *p = after;
        return true;
    }
    return false;
}

const unsigned char *
parse_select(const unsigned char *attrs, const unsigned char *html,
             const unsigned char *end)
{
    if (attr_present(attrs, "multiple"))
        return nullptr;
    select_build b = {};
    b.open_option = b.open_group = b.selected = -1;
    const unsigned char *p = html, *text = html;
    const unsigned char *name, *tag_attrs;
    int len;
    bool closed = false;
    while (!closed &&
           next_option_tag(&b, &p, &text, end, &name, &len, &tag_attrs)) {
        if (name_is(name, len, "OPTION")) {
            open_option(&b, tag_attrs);
        } else if (name_is(name, len, "/OPTION")) {
            close_option(&b);
        } else if (name_is(name, len, "OPTGROUP")) {
            open_group(&b, tag_attrs);
        } else if (name_is(name, len, "/OPTGROUP")) {
            close_option(&b);
            b.open_group = -1;
        } else if (name_is(name, len, "/SELECT")) {
            closed = true;
        }
    }
    if (!closed) {
        // An unclosed selection ends with the source.
        add_option_text(&b, text, end);
        p = end;
    }
    close_option(&b);
    form_item *fc = make_select(attrs, &b);
    free_select_build(&b);
    if (!fc)
        return p;

    // As wide as the widest label, in cells: on a UTF-8 terminal a
    // character may take more bytes or more cells than one.
    int width = 1; // A selection of empty labels can still be chosen.
    for (int i = 0; i < fc->nvalues; i++) {
        const unsigned char *label = fc->labels[i];
        int n = static_cast<int>(std::strlen(as_chars(label)));
        if (current_doc_options->codepage == CP_UTF8)
            n = utf8_width(label, n);
        width = std::max(width, std::min(n, MAX_FIELD_WIDTH));
    }
    emit_text("[");
    emit_control_text(fc, [width] { emit_underscores(width); });
    emit_text("]");
    hand_control(fc);
    return p;
}

// A multiple selection: its OPTION elements become checkboxes of its name.
void
select_handler(const unsigned char *attrs)
{
    unsigned char *name = attr_get(attrs, "name");
    if (!name)
        return;
    stack_item *e = stack_top();
    e->keep = 1;
    style_set(e, &text_style::select_name, name);
    e->text.select_disabled =
        attr_present(attrs, "disabled") ? CONTROL_DISABLED : CONTROL_EDITABLE;
}

// The text of an option of a multiple selection: the text after its tag up
// to the next tag that starts or ends an option, group or selection, other
// tags left out, decoded and converted like the options of a selection.
static unsigned char *
option_text(const unsigned char *attrs)
{
    const unsigned char *end = html_state.source_end;
    // Before the attributes there are only the name, white space, '/' and
    // ':', so the tag starts at the nearest '<'.
    const unsigned char *tag = attrs;
    while (*tag != '<')
        tag--;
    const unsigned char *p;
    if (scan_tag_in_parse(tag, end, nullptr, nullptr, nullptr, &p))
        internal_error("parse element failed");
    select_build b = {};
    b.open_option = b.open_group = b.selected = -1;
    open_option(&b, as_bytes(">"));
    const unsigned char *text = p;
    const unsigned char *name;
    int len;
    bool stopped = false;
    while (!stopped &&
           next_option_tag(&b, &p, &text, end, &name, &len, nullptr)) {
        static constexpr const char *stops[] = {
            "OPTION", "/OPTION", "SELECT", "/SELECT", "OPTGROUP", "/OPTGROUP",
        };
        stopped =
            std::any_of(std::begin(stops), std::end(stops),
                        [&](const char *s) { return name_is(name, len, s); });
    }
    if (!stopped)
        add_option_text(&b, text, end);
    unsigned char *result = nullptr;
    if (!b.failed && b.count == 1) {
        result = b.options[0].text;
        b.options[0].text = nullptr;
    }
    free_select_build(&b);
    return result;
}

void
option_handler(const unsigned char *attrs)
{
    const text_style &t = stack_top()->text;
    if (!t.select_name)
        return;
    form_item *fc = new_control(attrs, CTRL_CHECKBOX);
    if (!fc)
        return;
    if (fc->name)
        mem_free(fc->name);
    fc->name = str_dup(t.select_name);
    unsigned char *value = attr_get(attrs, "value");
    if (!value)
        value = option_text(attrs);
    if (!fc->name || !value) {
        if (value)
            mem_free(value);
        free_form_item(fc);
        return;
    }
    fc->default_value = value;
    fc->default_state = attr_present(attrs, "selected");
    fc->readonly =
        attr_present(attrs, "disabled") ? CONTROL_DISABLED : t.select_disabled;
    emit_text(" ");
    emit_control_text(fc, [] { emit_text("[&nbsp;]"); });
    emit_text(" ");
    hand_control(fc);
}
