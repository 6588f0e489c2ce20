// document/forms.h: form controls in formatted documents.
//
// Every control of a page (INPUT of each type, BUTTON, TEXTAREA, SELECT
// with its OPTION and OPTGROUP elements) becomes a form_item, and its
// placeholder text (underscores, brackets, the button's own content) is
// output with stack_top's `form` pointing at it, so that the renderer turns
// the placeholder into a link of the control's kind. The viewer edits and
// submits forms from these records alone.
//
// The FORM a control belongs to is found in the document source, not in the
// parser's state: the last FORM tag before the control wins, wherever it
// stands (between table cells, inside hidden elements). So a control keeps
// its form when a table cell is parsed on its own.
//
// Rules that are easy to break:
// - A control is handed to the renderer with SPECIAL_CONTROL, which calls
//   form_place_control: in a document it is numbered and kept on
//   formatted_doc.forms (newest first); in a pass that only measures it
//   goes to the pass's own list and is freed with the pass. Either way the
//   list owns it, and stack items only point at it. A special callback
//   that takes a control returns it; one that returns null (a caller of
//   the parser that keeps no controls) leaves it to be freed here.
// - Until form_place_control converts it, the default value of a text,
//   password or text-area control is the page's own text, entities and all;
//   afterwards it is in the terminal's code page, and default_text holds
//   it as UTF-8 for the form fields. Every other default value
//   was decoded once by attr_get and is never converted again.
// - forms_begin_document and forms_end_document bracket the formatting of
//   one document: the form search and the control counter live between
//   them.
// - Sizes from the page are bounded (MAX_FIELD_WIDTH, MAX_TEXTAREA_CELLS),
//   so a hostile page cannot ask for more cells than a terminal shows.
//
// Main thread only, like everything that formats.
#pragma once

#include "core/zemta.h"

struct cp_convert_table;
struct formatted_doc;

// form_item.method.
enum : int {
    METHOD_GET = 0,
    METHOD_POST = 1,
    METHOD_MULTIPART = 2,
};

// form_item.ctrl_type.
enum : int {
    CTRL_TEXT = 1,
    CTRL_PASSWORD = 2,
    CTRL_FILE = 3,
    CTRL_TEXTAREA = 4,
    CTRL_CHECKBOX = 5,
    CTRL_RADIO = 6,
    CTRL_SELECT = 7,
    CTRL_SUBMIT = 8,
    CTRL_IMAGE = 9,
    CTRL_RESET = 10,
    CTRL_HIDDEN = 11,
};

// form_item.readonly.
enum : int {
    CONTROL_EDITABLE = 0,
    CONTROL_READONLY = 1,
    CONTROL_DISABLED = 2,
};

// form_num of the controls that no FORM tag precedes.
inline constexpr int FORM_NONE = -1;
// maxlength of a field that sets none.
inline constexpr int MAXLENGTH_NONE = 2147483647;
// The widest field (size, cols, a selection's placeholder) in cells: no
// terminal shows a wider one.
inline constexpr int MAX_FIELD_WIDTH = 512;
// The most cells of a text area's box; its rows are cut to fit.
inline constexpr int MAX_TEXTAREA_CELLS = 8192;

// One entry of a selection's option menu; an array of them ends with an
// entry whose text is null. A group has a submenu and no option; an option
// has the index of its value and label.
struct option_menu_item {
    unsigned char *text;       // Owned: the option's or group's own label.
    option_menu_item *submenu; // Owned or null: the options of a group.
    int option;                // Index into values and labels; -1 a group.
};

struct form_item {
    list_anchor link; // On formatted_doc.forms or a pass's list.
    // Offset of the governing FORM tag in the document source; FORM_NONE
    // when no FORM tag precedes the control.
    int form_num;
    int ctrl_num;     // Offset of the control's attributes from form_num.
    int doc_ctrl_num; // 0, 1, 2 ... in order of appearance in the document.
    int position;     // Offset of the control's attributes in the source.
    int method;       // METHOD_*.
    // The code page the form asks to be sent in ("accept-charset"), or -1
    // for the document's own.
    int charset;
    unsigned char *action;        // Owned or null: null submits nowhere.
    unsigned char *target;        // Owned or null.
    int ctrl_type;                // CTRL_*.
    unsigned char *name;          // Owned or null.
    unsigned char *alt;           // Owned or null; image buttons.
    int readonly;                 // CONTROL_*.
    unsigned char *default_value; // Owned, never null.
    // Owned or null: the default of a text, password or text-area control
    // in a document as UTF-8, with every character the page gave.
    unsigned char *default_text;
    // The checked flag, or the index of the option selected at first.
    int default_state;
    int size;       // Width of a text, password or file field.
    int cols, rows; // A text area's box.
    int wrap;       // A text area wraps its lines.
    int maxlength;  // Characters a field takes; MAXLENGTH_NONE.
    // A selection's options: values and labels (the labels of enclosing
    // groups first), and the menu to choose from.
    int nvalues;
    unsigned char **values;
    unsigned char **labels;
    option_menu_item *menu;
};

static_assert(std::is_trivially_copyable_v<form_item>);

// The governing form of a control, from its FORM tag.
struct form_info {
    unsigned char *action; // Owned or null.
    unsigned char *target; // Owned or null.
    int method;
    int form_pos; // Offset of the FORM tag, or FORM_NONE.
    int charset;  // Code page of "accept-charset", or -1.
};

// Starts the form search and the control counter for the document source
// [start, end); forms_end_document releases the search's memory.
void forms_begin_document(const unsigned char *start, const unsigned char *end);
void forms_end_document();

// The form governing the control whose attributes start at `attrs` (inside
// the document source): the last FORM tag before it. *info owns what it
// holds; free it with form_info_clear. 0, or -1 when memory ran out (then
// *info holds nothing).
[[nodiscard]] int find_form(const unsigned char *attrs, form_info *info);
void form_info_clear(form_info *info);

// The renderer's side of SPECIAL_CONTROL. With a document: the control gets
// the next doc_ctrl_num, the default value of a text, password or text-area
// control is decoded and converted through `table` to the terminal's code
// page, and the control goes to the front of doc->forms. Without one it
// goes to `pass_list`.
void form_place_control(form_item *fc, formatted_doc *doc,
                        list_anchor *pass_list, const cp_convert_table *table);

// The doc_link type (LINK_*) of a control's placeholder.
int form_link_type(const form_item *fc);

void free_form_item(form_item *fc);
// Frees every control on the list.
void free_form_list(list_anchor *forms);

// Element handlers of the element table.
void input_handler(const unsigned char *attrs);
void button_handler(const unsigned char *attrs);
void select_handler(const unsigned char *attrs);
void option_handler(const unsigned char *attrs);
void textarea_handler(const unsigned char *attrs);

// The parser's look-ahead for the elements whose content is read here.
// `attrs` is the tag's attribute text, `html` the position after the tag
// and `end` the end of the range being parsed. parse_select returns the
// position after the selection, or null for a multiple selection, which
// the parser then treats as an ordinary element. parse_textarea returns
// the position after the text area (the end when it is not closed).
const unsigned char *parse_select(const unsigned char *attrs,
                                  const unsigned char *html,
                                  const unsigned char *end);
const unsigned char *parse_textarea(const unsigned char *attrs,
                                    const unsigned char *html,
                                    const unsigned char *end);
