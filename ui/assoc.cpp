// ui/assoc.cpp: the association and extension managers.
#include "ui/assoc.h"

#include "document/types.h"
#include "ui/bfu.h"
#include "ui/language.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Runs the menus, edit dialogs and delete questions through which a user changes the two record
// lists, assoc_list and ext_list. A manager menu either opens an empty edit dialog or lists the
// records, and choosing a record passes its id through with_id to the edit dialog or the delete
// box. Each of these looks the record up again by id and stops if it is gone. An edit works on a
// copy inside the dialog's own block, which a refresh callback hands to assoc_update or
// ext_update. Both kinds of record share the same layout, allocation and question code, told apart
// by a layout table and callbacks.
inline constexpr int FIELD_SIZE = 1024;

// Returns null for an id that is no longer in the list. Callers copy what they need before opening
// a dialog or box and don't keep the pointer, since the record may be deleted meanwhile.
static type_assoc *
find_assoc(int id)
{
    for (type_assoc *a : list_range<type_assoc>(&assoc_list))
        if (a->id == id)
            return a;
    return nullptr;
}

static ext_map *
find_ext(int id)
{
    for (ext_map *e : list_range<ext_map>(&ext_list))
        if (e->id == id)
            return e;
    return nullptr;
}

// Copies text into a field buffer, cut to what the buffer holds.
static void
fill_buffer(unsigned char *buf, const unsigned char *text)
{
    // A null text leaves the buffer as it is. The buffers come from a zeroed block, so the field
    // then reads as an empty string.
    if (!text)
        return;
    // At most 1023 bytes are taken, so the terminator written at buf[n] still falls inside the
    // 1024-byte buffer.
    int n = text_cut(text, FIELD_SIZE - 1);
    std::memcpy(buf, text, static_cast<std::size_t>(n));
    buf[n] = 0;
}

// What the layout of an edit dialog needs: the field labels and the
// check-box labels.
struct edit_layout {
    // The counts must agree with the dialog's item array, which holds the fields first, then the
    // check boxes, then the two buttons. edit_layout_fn finds its items by these counts alone.
    int fields;
    text_ref field_labels[3];
    int checks;
    text_ref check_labels[3];
};

static const edit_layout assoc_layout_info = {
    3,
    {ui_ref(T_LABEL), ui_ref(T_CONTENT_TYPE_S), ui_ref(T_PROGRAM_FILE)},
    3,
    {ui_ref(T_RUN_ON_TERMINAL), ui_ref(T_RUN_IN_X_WINDOW),
     ui_ref(T_ASK_BEFORE_OPENING)},
};

static const edit_layout ext_layout_info = {
    2, {ui_ref(T_EXTENSION_S), ui_ref(T_CONTENT_TYPE)}, 0, {}};

// Works in two passes over the same parts in the same order. The first passes a null terminal and
// only measures, giving the width rw and height y for place_dialog; the second draws at the
// position chosen. A change to the spacing in one pass needs the same change in the other, or the
// frame no longer fits its contents.
static void
edit_layout_fn(dialog_data *dlg)
{
    terminal *t = dlg->win->term;
    auto *info = static_cast<const edit_layout *>(dlg->dlg->udata);
    int widest = 0, narrowest = 0;
    for (int i = 0; i < info->fields; i++) {
        const char *l = ui_text(t, info->field_labels[i]);
        widest = std::max(widest, text_width_max(l));
        narrowest = std::max(narrowest, text_width_min(l));
    }
    // For an association the check boxes start at item 3 and the buttons at item 6. For an
    // extension there are no check boxes, so both pointers are items + 2.
    dialog_item_data *checks = dlg->items + info->fields;
    dialog_item_data *buttons = checks + info->checks;
    if (info->checks) {
        int gw = 0;
        int gy = 0;
        // The huge width lets the group spread out without wrapping, so gw receives its natural
        // width. gy is a scratch row whose result is dropped.
        layout_group(nullptr, dlg, checks, info->checks, 0, &gy, 1 << 20, &gw,
                     info->check_labels);
        widest = std::max(widest, gw);
        narrowest = std::max(narrowest, 4);
    }
    widest = std::max(widest, buttons_width_max(t, buttons, 2));
    narrowest = std::max(narrowest, buttons_width_min(t, buttons, 2));
    int w = dialog_content_width(t, widest, narrowest);
    int rw = 0;
    int y = -1;
    for (int i = 0; i < info->fields; i++) {
        layout_text(nullptr, ui_text(t, info->field_labels[i]), 0, &y, w, &rw,
                    COLOR_DIALOG, ALIGN_LEFT);
        // Stands for the field's own row and the gap after it, which the drawing pass makes with
        // layout_field and y++.
        y += 2;
    }
    if (info->checks) {
        layout_group(nullptr, dlg, checks, info->checks, 0, &y, w, &rw,
                     info->check_labels);
        y++;
    }
    layout_buttons(nullptr, dlg, buttons, 2, 0, &y, w, &rw, ALIGN_CENTER);
    // Must come before dlg->x and dlg->y are read, because the drawing pass starts from them.
    place_dialog(dlg, rw, y);
    int x = dlg->x + 6;
    y = dlg->y + 2;
    for (int i = 0; i < info->fields; i++) {
        layout_text(t, ui_text(t, info->field_labels[i]), x, &y, w, nullptr,
                    COLOR_DIALOG, ALIGN_LEFT);
        layout_field(t, &dlg->items[i], x, &y, w);
        y++;
    }
    if (info->checks) {
        layout_group(t, dlg, checks, info->checks, x, &y, w, nullptr,
                     info->check_labels);
        y++;
    }
    layout_buttons(t, dlg, buttons, 2, x, &y, w, nullptr, ALIGN_CENTER);
}

// buf must hold FIELD_SIZE bytes, since dlen promises that much room to the dialog. Every field
// made here has to be non-empty to pass validation.
static void
field_item(dialog_item *it, unsigned char *buf)
{
    *it = {};
    it->type = ITEM_FIELD;
    it->fn = validate_nonempty;
    it->dlen = FIELD_SIZE;
    it->data = buf;
}

static void
check_item(dialog_item *it, int *flag)
{
    *it = {};
    it->type = ITEM_CHECKBOX;
    it->dlen = sizeof(int);
    it->data = flag;
}

// Fills three slots, not two: OK, Cancel and the empty item that ends the array. Callers must
// reserve all three.
static void
button_items(dialog_item *it)
{
    it[0] = {};
    it[0].type = ITEM_BUTTON;
    it[0].gid = BUTTON_ENTER;
    it[0].fn = dialog_ok;
    it[0].text = ui_ref(T_OK);
    it[1] = {};
    it[1].type = ITEM_BUTTON;
    it[1].gid = BUTTON_ESC;
    it[1].fn = dialog_cancel;
    it[1].text = ui_ref(T_CANCEL);
    it[2] = {};
}

// The working record's strings point into the dialog's block, so they are valid only as long as
// that block is.
static void
assoc_refresh(void *record)
{
    assoc_update(static_cast<type_assoc *>(record));
}

static void
ext_refresh(void *record)
{
    ext_update(static_cast<ext_map *>(record));
}

// One block on the dialog's memory list, zeroed: the dialog, its items, a
// working copy of the record (so that Cancel leaves the real one alone)
// and the buffers of its text fields.
struct edit_block {
    dialog *dlg;
    dialog_item *items;
    void *rec;
    unsigned char *bufs;
    ptr_list_word *ml;
};

static bool
alloc_edit_block(int n_items, std::size_t record_size, int n_fields,
                 edit_block *b)
{
    dialog_block db;
    // The state area holds the record followed by its text buffers; for an association that is
    // sizeof(type_assoc) + 3 * 1024 bytes. On failure b is left unset, so callers must return
    // without using it.
    if (!dialog_block_new(&db, n_items,
                          record_size +
                              static_cast<std::size_t>(n_fields) * FIELD_SIZE))
        return false;
    b->dlg = db.d;
    b->items = db.items;
    b->rec = db.state;
    b->bufs = static_cast<unsigned char *>(db.state) + record_size;
    b->ml = db.ml;
    return true;
}

static void
open_edit_block(terminal *term, const edit_block &b, int title,
                const edit_layout *layout, void (*refresh)(void *))
{
    *b.dlg = {};
    b.dlg->title = ui_ref(title);
    b.dlg->layout = edit_layout_fn;
    // The const_cast is needed only because udata is not const; edit_layout_fn casts it back to
    // const. The layouts are static and so outlive any dialog.
    b.dlg->udata = const_cast<edit_layout *>(layout);
    b.dlg->refresh = refresh;
    b.dlg->refresh_data = b.rec;
    b.dlg->items = b.items;
    dialog_open(term, b.dlg, b.ml);
}

void
assoc_edit_dialog(terminal *term, int id)
{
    // Id 0 skips the lookup, so a null record means "new" only when the id is 0 too.
    type_assoc *a = id ? find_assoc(id) : nullptr;
    if (id && !a)
        return;
    edit_block b;
    // Three fields, three check boxes, two buttons and the ending item: nine in all.
    if (!alloc_edit_block(3 + 3 + 2 + 1, sizeof(type_assoc), 3, &b))
        return;
    dialog_item *items = b.items;
    auto *rec = static_cast<type_assoc *>(b.rec);
    unsigned char *bufs = b.bufs;
    rec->label = bufs;
    rec->content_types = bufs + FIELD_SIZE;
    rec->program = bufs + 2 * FIELD_SIZE;
    if (a) {
        fill_buffer(rec->label, a->label);
        fill_buffer(rec->content_types, a->content_types);
        fill_buffer(rec->program, a->program);
        rec->cons = a->cons;
        rec->in_xwindow = a->in_xwindow;
        rec->block = a->block;
        rec->ask = a->ask;
        rec->system = a->system;
        rec->id = a->id;
    } else {
        // The id stays 0 from the zeroed block, which sets a new record apart from an edited one.
        // block has no check box, so it keeps this value.
        rec->cons = rec->in_xwindow = rec->block = rec->ask = 1;
        rec->system = HOST_SYSTEM;
    }
    // The order must match the label order in assoc_layout_info, since labels and items are paired
    // by index.
    field_item(&items[0], rec->label);
    field_item(&items[1], rec->content_types);
    field_item(&items[2], rec->program);
    check_item(&items[3], &rec->cons);
    check_item(&items[4], &rec->in_xwindow);
    check_item(&items[5], &rec->ask);
    button_items(&items[6]);
    open_edit_block(term, b, T_ASSOCIATION, &assoc_layout_info, assoc_refresh);
}

void
ext_edit_dialog(terminal *term, int id)
{
    ext_map *e = id ? find_ext(id) : nullptr;
    if (id && !e)
        return;
    edit_block b;
    // Two fields, two buttons and the ending item. A new record needs no else branch below, as the
    // zeroed block already gives it id 0 and empty buffers.
    if (!alloc_edit_block(2 + 2 + 1, sizeof(ext_map), 2, &b))
        return;
    dialog_item *items = b.items;
    auto *rec = static_cast<ext_map *>(b.rec);
    unsigned char *bufs = b.bufs;
    rec->extensions = bufs;
    rec->content_type = bufs + FIELD_SIZE;
    if (e) {
        fill_buffer(rec->extensions, e->extensions);
        fill_buffer(rec->content_type, e->content_type);
        rec->id = e->id;
    }
    field_item(&items[0], rec->extensions);
    field_item(&items[1], rec->content_type);
    button_items(&items[2]);
    open_edit_block(term, b, T_EXTENSION, &ext_layout_info, ext_refresh);
}

static menu_item no_assoc_menu[] = {
    {ui_ref(T_NO_ASSOCIATIONS), plain_ref(""), plain_ref(MENU_BAR), nullptr,
     nullptr, 0, 0},
    {{}, {}, {}, nullptr, nullptr, 0, 0},
};

static menu_item no_ext_menu[] = {
    {ui_ref(T_NO_EXTENSIONS), plain_ref(""), plain_ref(MENU_BAR), nullptr,
     nullptr, 0, 0},
    {{}, {}, {}, nullptr, nullptr, 0, 0},
};

// The texts are duplicated because the menu was made to free them, and because the record may go
// away while the menu is open. If either copy fails, the other is freed and the record is left out
// of the menu.
static void
add_record_item(menu_item **items, const unsigned char *text,
                const unsigned char *rtext, menu_func fn, int id)
{
    unsigned char *t = str_dup(text ? text : as_bytes(""));
    unsigned char *r = str_dup(rtext ? rtext : as_bytes(""));
    if (!t || !r) {
        if (t)
            mem_free(t);
        if (r)
            mem_free(r);
        return;
    }
    menu_add_item(items, plain_ref(as_chars(t)), plain_ref(as_chars(r)),
                  plain_ref(""), fn,
                  reinterpret_cast<void *>(static_cast<std::intptr_t>(id)), 0);
}

static int
item_count(const menu_item *items)
{
    // Only an item with neither a text number nor a string pointer ends the count. A record with
    // an empty label still counts, because its string is a non-null pointer to "".
    int n = 0;
    while (items[n].text.number || items[n].text.string)
        n++;
    return n;
}

void
assoc_list_menu(terminal *term, menu_func fn, void *data)
{
    menu_item *items =
        menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT | MENU_FREE_RTEXT);
    if (!items)
        return;
    // Walking the prev links from the anchor gives the oldest-first order. In an empty list prev
    // is the anchor itself, so the loop doesn't run.
    for (list_anchor *l = assoc_list.prev; l != &assoc_list; l = l->prev) {
        type_assoc *a = list_entry<type_assoc>(l);
        if (a->system == HOST_SYSTEM)
            add_record_item(&items, a->label, a->content_types, fn, a->id);
    }
    // Also true when records exist but all belong to other systems. The empty menu is freed here,
    // since the static one is opened in its place.
    if (!item_count(items)) {
        menu_free_items(items);
        menu_open(term, no_assoc_menu, data);
        return;
    }
    menu_open(term, items, data);
}

void
ext_list_menu(terminal *term, menu_func fn, void *data)
{
    menu_item *items =
        menu_new(MENU_FREE_ITEMS | MENU_FREE_TEXT | MENU_FREE_RTEXT);
    if (!items)
        return;
    for (list_anchor *l = ext_list.prev; l != &ext_list; l = l->prev) {
        ext_map *e = list_entry<ext_map>(l);
        add_record_item(&items, e->extensions, e->content_type, fn, e->id);
    }
    if (!item_count(items)) {
        menu_free_items(items);
        menu_open(term, no_ext_menu, data);
        return;
    }
    menu_open(term, items, data);
}

// The id a box or menu item carries.
static int
carried_id(void *p)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(p));
}

static void *
carry_id(int id)
{
    // The id itself is stored in the pointer's bits, to be read back by carried_id; the result
    // must never be dereferenced.
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(id));
}

static void
assoc_delete_yes(void *data)
{
    assoc_delete(carried_id(data));
}

static void
ext_delete_yes(void *data)
{
    ext_delete(carried_id(data));
}

// "a -> b" for a confirmation box, on its memory list.
static unsigned char *
arrow_text(const unsigned char *a, const unsigned char *b)
{
    // A null part is shown as empty, so null and "text/html" give " -> text/html".
    unsigned char *t = str_dup(a ? a : as_bytes(""));
    if (t) {
        str_concat(&t, " -> ");
        str_concat(&t, as_chars(b ? b : as_bytes("")));
    }
    return t;
}

// The question before a record goes: "title<sep>a -> b?", with `yes`
// deleting the record of `id`.
static void
delete_question(terminal *term, int id, const unsigned char *a,
                const unsigned char *b, int title, const char *sep,
                void (*yes)(void *))
{
    unsigned char *t = arrow_text(a, b);
    // Once the list is made it owns t and frees it along with the box. If making it fails, t is
    // still ours to free, and no question is asked.
    ptr_list_word *ml = t ? ptr_list_make(t, nullptr) : nullptr;
    if (!ml) {
        if (t)
            mem_free(t);
        return;
    }
    message_box(
        term, ml, ui_ref(title), ALIGN_CENTER | ALIGN_MULTI_TEXT,
        {ui_ref(title), plain_ref(sep), plain_ref(as_chars(t)), plain_ref("?")},
        carry_id(id),
        {{ui_ref(T_YES), yes, BUTTON_ENTER},
         {ui_ref(T_NO), nullptr, BUTTON_ESC}});
}

void
assoc_delete_box(terminal *term, int id)
{
    if (type_assoc *a = find_assoc(id))
        delete_question(term, id, a->content_types, a->program,
                        T_DELETE_ASSOCIATION, ": ", assoc_delete_yes);
}

void
ext_delete_box(terminal *term, int id)
{
    if (ext_map *e = find_ext(id))
        delete_question(term, id, e->extensions, e->content_type,
                        T_DELETE_EXTENSION, " ", ext_delete_yes);
}

// Menu items call these with the record's id as the item's data.
template <void (*action)(terminal *, int)>
static void
with_id(terminal *term, void *item, void *)
{
    // The menu's data slot already carries the id, so the action is a template argument instead.
    // Each instance is then a plain function that fits menu_func.
    action(term, carried_id(item));
}

static void
assoc_add(terminal *term, void *, void *)
{
    assoc_edit_dialog(term, 0);
}

static void
assoc_modify(terminal *term, void *, void *data)
{
    assoc_list_menu(term, with_id<assoc_edit_dialog>, data);
}

static void
assoc_remove(terminal *term, void *, void *data)
{
    assoc_list_menu(term, with_id<assoc_delete_box>, data);
}

static void
ext_add(terminal *term, void *, void *)
{
    ext_edit_dialog(term, 0);
}

static void
ext_modify(terminal *term, void *, void *data)
{
    ext_list_menu(term, with_id<ext_edit_dialog>, data);
}

static void
ext_remove(terminal *term, void *, void *data)
{
    ext_list_menu(term, with_id<ext_delete_box>, data);
}

// The table is static and its entries hold no record data, so it can be opened again and again.
// Modify and Delete lead to a list built afresh from the current records each time.
static menu_item assoc_menu[] = {
    {ui_ref(T_ADD), plain_ref(""), ui_ref(T_HOTKEY_340), assoc_add, nullptr, 0,
     0},
    {ui_ref(T_MODIFY), plain_ref(">"), ui_ref(T_HOTKEY_341), assoc_modify,
     nullptr, 1, 0},
    {ui_ref(T_DELETE), plain_ref(">"), ui_ref(T_HOTKEY_342), assoc_remove,
     nullptr, 1, 0},
    {{}, {}, {}, nullptr, nullptr, 0, 0},
};

static menu_item ext_menu[] = {
    {ui_ref(T_ADD), plain_ref(""), ui_ref(T_HOTKEY_340), ext_add, nullptr, 0,
     0},
    {ui_ref(T_MODIFY), plain_ref(">"), ui_ref(T_HOTKEY_341), ext_modify,
     nullptr, 1, 0},
    {ui_ref(T_DELETE), plain_ref(">"), ui_ref(T_HOTKEY_342), ext_remove,
     nullptr, 1, 0},
    {{}, {}, {}, nullptr, nullptr, 0, 0},
};

void
menu_assoc_manager(terminal *term, void *, void *data)
{
    // data is passed on unchanged through the submenu to the record lists.
    menu_open(term, assoc_menu, data);
}

void
menu_ext_manager(terminal *term, void *, void *data)
{
    menu_open(term, ext_menu, data);
}
