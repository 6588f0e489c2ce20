// ui/bfu.h: the dialog toolkit.
//
// A dialog is a window built from a static description (`dialog`): a
// title, an array of items (check boxes and radio buttons, text and
// password fields, buttons, list boxes) ended by an item of type 0, and a
// layout function that sizes the dialog, fills its area and places the
// items. The toolkit keeps a working copy of every item's data while the
// dialog is open; only dialog_ok copies them back into the caller's data,
// so a cancelled dialog leaves the caller's data untouched.
//
// Who frees what: dialog_open takes a memory list (a counted pointer array,
// possibly nullptr) holding the description and whatever else the dialog
// needs (texts, buffers); it is freed when the dialog window goes away,
// and also when the dialog could not be opened. A button function that
// closes the dialog (dialog_ok, dialog_cancel, window_delete) frees the
// dialog data: after it returns, nothing of the dialog may be touched.
//
// Texts inside the toolkit are UTF-8: field contents are UTF-8 in buffers
// of `dlen` bytes with their NUL, never cut inside a character; cursors
// move by characters and widths count display cells. Every label, title
// and message is a text_ref resolved for the dialog's terminal when it is
// measured or drawn.
//
// The input history of text fields is here too: a list of texts, newest
// first, at most HISTORY_MAX entries and no two alike. The "Go to URL"
// field's history is kept across runs in the configuration directory.
//
// Main thread only.
#pragma once

#include "core/cell.h"
#include "core/zemta.h"
#include "terminal/terminal.h"
#include "ui/language.h"

#include <initializer_list>

inline constexpr int HISTORY_MAX = 256;

struct history_entry {
    list_anchor link;
    unsigned char *text; // Owned.
};

struct input_history {
    int count;
    list_anchor entries; // Of history_entry, newest first.
};

// The history of the "Go to URL" field.
extern input_history goto_url_history;

void history_init(input_history *h);
// Moves or adds `text` to the head, dropping the oldest entries beyond
// HISTORY_MAX. A null history or an empty text is ignored; out of memory
// leaves the history as it was.
void history_add_line(input_history *h, const unsigned char *text);
void history_free(input_history *h);

// Item types.
enum : int {
    ITEM_CHECKBOX = 1,
    ITEM_FIELD = 2,
    ITEM_PASSWORD = 3,
    ITEM_BUTTON = 4,
    ITEM_BOX = 5,
};

// Button flags, in the gid of a button.
enum : int {
    BUTTON_ENTER = 1, // Activated by Enter anywhere in the dialog.
    BUTTON_ESC = 2,   // Activated by Escape anywhere in the dialog.
};

// Text alignment of the layout functions.
enum : int {
    ALIGN_LEFT = 0,
    ALIGN_CENTER = 1,
    ALIGN_MULTI_TEXT = 0x80, // A message box of several text pieces.
};

// What a dialog's own event function answers.
enum : int {
    EVENT_PROCESSED = 0,
    EVENT_NOT_PROCESSED = 1,
};

// The attributes of dialogs.
inline constexpr attr_byte COLOR_DIALOG = 0x38;        // Area, labels, frame.
inline constexpr attr_byte COLOR_DIALOG_TITLE = 0x07;  // Title.
inline constexpr attr_byte COLOR_DIALOG_FIELD = 0x07;  // Field, list box.
inline constexpr attr_byte COLOR_DIALOG_ACTIVE = 0x47; // Focused button.

struct dialog;
struct dialog_data;
struct dialog_item_data;

// A button's function, or the validation function of a field or check box
// (non-zero means the item is in error).
using dialog_item_fn = int (*)(dialog_data *dlg, dialog_item_data *di);

// One entry of a list box.
struct box_entry {
    list_anchor link;
    unsigned char *text; // UTF-8; owned by whoever made the list.
    void *data;
};

struct dialog_item {
    int type = 0; // ITEM_*; 0 ends the array.
    // Check box: 0, or the radio group. Button: BUTTON_* flags. Field: the
    // least number validate_number accepts. Box: its height in rows.
    int gid = 0;
    int gnum = 0; // Radio button: its value. Field: the greatest number.
    dialog_item_fn fn = nullptr;
    input_history *history = nullptr; // Field: its history, or nullptr.
    // Bytes of data the item edits: a field's buffer with its NUL,
    // sizeof(int) for a check box, 0 for a button or box.
    int dlen = 0;
    void *data = nullptr;  // The int of a check box, a field's buffer.
    void *udata = nullptr; // Box: its list of box_entry.
    // Button of a message box: the caller's function it runs.
    void (*udata_fn)(void *data) = nullptr;
    text_ref text = {}; // Button or check-box label.
};

struct dialog {
    text_ref title = {};
    void (*layout)(dialog_data *dlg) = nullptr;
    // Runs before the standard handling; EVENT_PROCESSED ends it.
    int (*handle_event)(dialog_data *dlg, event *ev) = nullptr;
    void (*abort)(dialog_data *dlg) = nullptr;
    void *udata = nullptr;
    void *udata2 = nullptr;
    int align = 0; // ALIGN_*.
    void (*refresh)(void *data) = nullptr;
    void *refresh_data = nullptr;
    dialog_item *items = nullptr; // Ended by an item of type 0.
};

// What a list box shows.
struct box_state {
    int sel;              // Selected entry, -1 for none.
    int box_top;          // First visible entry.
    list_anchor *entries; // The item's list, or `none`.
    list_anchor none;     // Stands for the list of a box that has none.
    int list_len;         // Entries, counted when drawn.
};

struct dialog_item_data {
    int x, y, l;    // Where the layout placed the item, and its width.
    int vpos, cpos; // Field: first visible byte and the cursor, in bytes.
    int checked;    // Check box: shown as checked.
    dialog_item *item;
    list_anchor history;   // Field: private copy of the history.
    list_anchor *cur_hist; // The entry shown; &history for none.
    unsigned char *cdata;  // Working copy: dlen bytes, or a box_state.
};

struct dialog_data {
    window *win;
    dialog *dlg;
    int x, y, width, height; // The whole dialog area.
    int n;                   // Items.
    int selected;            // The focused item.
    ptr_list_word *ml;       // Freed with the dialog.
    dialog_item_data *items; // n records in the same block.
};

// A dialog built in one zeroed block: the record, n_items items and the
// caller's own state after them, each part aligned for any record; the
// block is alone on a new memory list, so dialog_open frees it with the
// dialog.
struct dialog_block {
    dialog *d;
    dialog_item *items;
    void *state;
    ptr_list_word *ml;
};

// false when memory ran out; nothing is then left allocated.
[[nodiscard]] bool dialog_block_new(dialog_block *out, int n_items,
                                    std::size_t state_size);

// Opens the dialog in a new window. Out of memory: nothing is shown and the
// memory list is freed.
void dialog_open(terminal *term, dialog *dlg, ptr_list_word *ml);
// The window handler of every dialog.
void dialog_handler(window *win, event *ev, int fwd);
// Button functions: validate, copy the working copies back, refresh and
// close (1, with the dialog left open, when validation failed); close.
int dialog_ok(dialog_data *dlg, dialog_item_data *di);
int dialog_cancel(dialog_data *dlg, dialog_item_data *di);
// Runs the validation of every check box and field in order; the first
// that fails is focused and 1 returned.
int dialog_validate(dialog_data *dlg);
// Validation functions: a decimal integer in gid..gnum, a text holding
// more than blanks; each shows its message box on error and returns 1.
int validate_number(dialog_data *dlg, dialog_item_data *di);
int validate_nonempty(dialog_data *dlg, dialog_item_data *di);

// The geometry and background of a dialog.
void center_dialog(dialog_data *dlg);
void draw_dialog_area(dialog_data *dlg);
// Sizes the dialog for content of rw cells and `rows` rows (the frame and
// margins added), centres it and fills its area: the end of a layout.
void place_dialog(dialog_data *dlg, int rw, int rows);
// Frame, title and every item, the focused one marked; then the windows
// above the dialog are drawn again.
void draw_dialog(dialog_data *dlg);
// Draws one item, marked when it is the focused one.
void draw_dialog_item(dialog_data *dlg, dialog_item_data *di, bool focused);

// Layout functions. `term` is nullptr to measure only; labels are resolved
// for the dialog's terminal. y advances by the rows used; *rw (if given)
// is raised to the widest row. layout_text takes a text already resolved.
void layout_text(terminal *term, const char *text, int x, int *y, int w,
                 int *rw, attr_byte attr, int align);
int text_width_max(const char *text);
int text_width_min(const char *text);
void layout_buttons(terminal *term, dialog_data *dlg, dialog_item_data *items,
                    int n, int x, int *y, int w, int *rw, int align);
int buttons_width_max(terminal *term, dialog_item_data *items, int n);
int buttons_width_min(terminal *term, dialog_item_data *items, int n);
void layout_checkboxes(terminal *term, dialog_data *dlg,
                       dialog_item_data *items, int n, int x, int *y, int w,
                       int *rw, const text_ref *labels);
void layout_field(terminal *term, dialog_item_data *di, int x, int *y, int w);
void layout_box(terminal *term, dialog_item_data *di, int x, int *y, int w);
void layout_group(terminal *term, dialog_data *dlg, dialog_item_data *items,
                  int n, int x, int *y, int w, int *rw, const text_ref *labels);
// The content width of a dialog between these bounds on its terminal.
int dialog_content_width(terminal *term, int widest, int narrowest);

// Ready-made layouts: a check-box dialog and a group dialog lay out all
// items but the last two with the labels in dialog.udata (an array of
// text_ref), then the last two as a centred row of buttons.
void checkbox_list_layout(dialog_data *dlg);
void group_layout(dialog_data *dlg);

// One button of a message box: its label, what it runs (with udata2),
// BUTTON_* flags. A button with no text is left out.
struct msg_box_button {
    text_ref text;
    void (*fn)(void *data) = nullptr;
    int flags = 0;
};

// A message box: the text pieces joined into one text (several pieces go
// with ALIGN_MULTI_TEXT; plain pieces must live as long as the box, so put
// them on the memory list), wrapped and aligned, above a centred row of
// buttons. A button runs its function with udata2, then the box closes.
void message_box(terminal *term, ptr_list_word *ml, text_ref title, int align,
                 std::initializer_list<text_ref> text, void *udata2,
                 std::initializer_list<msg_box_button> buttons);

// An input box: a prompt above a field of `length` bytes (with its NUL)
// that starts with `def` and keeps `history`; check validates it (with
// min and max for validate_number). OK validates, adds the text to the
// history, runs ok_fn(data, text) and closes; Cancel runs cancel_fn(data)
// (if any) and closes.
void input_box(terminal *term, ptr_list_word *ml, text_ref title,
               text_ref prompt, text_ref ok_text, text_ref cancel_text,
               void *data, input_history *history, int length,
               const unsigned char *def, int min, int max, dialog_item_fn check,
               void (*ok_fn)(void *data, unsigned char *text),
               void (*cancel_fn)(void *data));

// List boxes: move the selection by d rows, keeping it visible; select the
// entry on visible row r.
void box_sel_move(dialog_item_data *di, int d);
void box_sel_set_visible(dialog_item_data *di, int r);

// UTF-8 text as the toolkit and the menus handle it. Positions are byte
// offsets on character boundaries; a malformed byte counts as one
// character.
int text_char_at(const unsigned char *s, int pos, int *cp);
int text_next_char(const unsigned char *s, int pos);
int text_prev_char(const unsigned char *s, int pos);
// A character with the marks after it is shown in one cell and moved over
// and deleted as one. Marks with no character before them (at the start
// of the text or of a line) stand alone, shown over LONE_MARK_BASE, the
// dotted circle, so that the reader sees them and can move over them. A
// line end takes no marks: they start the next line.
inline constexpr int LONE_MARK_BASE = 0x25CC;
// Whether the character at pos is a mark that joins the one before it.
bool text_mark_at(const unsigned char *s, int pos);
// The end of the character at pos with its marks.
int text_next_cluster(const unsigned char *s, int pos);
// The start of the character with marks that ends at pos.
int text_prev_cluster(const unsigned char *s, int pos);
// What the character with marks at pos stands on: its first character, or
// LONE_MARK_BASE under marks that stand alone.
int text_cluster_base(const unsigned char *s, int pos);
// Display cells of the first n bytes (n < 0: all of them).
int text_cells(const unsigned char *s, int n = -1);
// The display cells of one character: 0, 1 or 2.
int ui_char_width(int cp);
// Bytes of s that fit in `max` bytes without cutting a character.
int text_cut(const unsigned char *s, int max);
// Draws at most `cells` cells of s at (x, y); the cells used.
int draw_text(terminal *term, int x, int y, int cells, const unsigned char *s,
              attr_byte attr);
// The upper-case form of a character, for hot keys.
int ui_char_upper(int cp);
// The character typed by a key event without Ctrl, or -1.
int typed_char(const event *ev);
// The "Go to URL" history in the configuration directory (zemta.his).
void history_file_load();
void history_file_save();
