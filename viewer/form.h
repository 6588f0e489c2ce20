// viewer/form.h: what the reader does with the form controls of a page:
// their state, how they are drawn, editing inside text fields and text
// areas (also with an external editor), resetting and submitting a form.
//
// Every control of a formatted document (document/forms.h) is a link of
// the page; what the reader changed in it is a form_state in the view
// state (location_view) of the page, indexed by the control's
// doc_ctrl_num. A state remembers the identity of its control, so that it
// survives formatting the same page again and going back and forward,
// while a changed page starts its controls afresh.
//
// Rules that are easy to break:
// - A state's value is UTF-8, as the reader typed it, and its cursor is a
//   byte offset at a character boundary; maxlength counts characters. A
//   character with the marks after it is one cell, one column of a text
//   area and one step of the cursor, but the value keeps every mark as it
//   was typed (nothing is composed or dropped there). Only
//   the submission converts the text, to the form's code page, and a
//   character that page lacks is sent as a numeric character reference.
// - Names and the values the page itself gave (check boxes, hidden
//   controls, buttons, options) are sent as the page wrote them.
// - Everything that remembers a control across a wait (the option menu,
//   the external editor) keeps its identity, never a pointer: the page
//   may be formatted again or reloaded meanwhile.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

struct doc_link;
struct event;
struct form_item;
struct formatted_doc;
struct frame_view;
struct location_view;
struct session;
struct terminal;

struct form_state {
    // The identity of the control: copies of its fields.
    int form_num, ctrl_num, doc_ctrl_num, position, ctrl_type;
    unsigned char *value; // Owned or null: the text of the text kinds.
    // The cursor (text kinds), the checked flag (check boxes and radio
    // buttons) or the chosen option (selections).
    int state;
    int scroll_col;  // First character (with its marks) shown of a field
                     // or of a line.
    int scroll_line; // First line shown of a text area.
};

static_assert(std::is_trivially_copyable_v<form_state>);

// The state of control fc in v's view state, made or reset when it does
// not belong to fc; null when there is none (no view state, no memory).
form_state *control_state(frame_view *v, const form_item *fc);
// Puts the control's default back into its state.
void reset_control_state(const form_item *fc, form_state *fs);
// Resets every control of form form_num that has a state.
void reset_form_controls(frame_view *v, int form_num);

// The view state's form states: freed; copied into dest (0, or -1 when
// memory ran out and dest has none).
void form_states_free(location_view *vs);
int form_states_copy(location_view *dest, const location_view *src);

// Writes the controls' state over their placeholders: every control link
// on v's visible lines, or one link. Only characters change.
void draw_form_fields(terminal *term, frame_view *v);
void draw_control(terminal *term, frame_view *v, const doc_link *l);
// The index of the link's cell that the editing cursor is on (counted
// over its runs), for a text field or text area; -1 for other links.
int form_cursor_cell(frame_view *v, const doc_link *l);

// The lines of a text area's text: [start, end) byte offsets, `width`
// characters (each with its marks) at most when wrapping. A new array (of
// *count entries), or null when memory ran out.
struct text_line {
    int start, end;
};
[[nodiscard]] text_line *text_area_lines(const unsigned char *text, int width,
                                         int wrap, int *count);

// A key event for the selected text field or text area of v: 1 when the
// field used it. With repeat, Up and Down go on to the first or last line.
int edit_field_key(session *ses, frame_view *v, const event *ev, int repeat);
// Moves the cursor of the selected text area to its first line (KEY_UP)
// or its last (KEY_DOWN), when the selected link is one.
void textarea_to_edge(session *ses, frame_view *v, int key);

// Whether the form of fc has a submit or image button.
bool form_has_submit(const formatted_doc *d, const form_item *fc);
// The URL that submitting the form with control fc loads (a new string),
// or null: a reset button resets the form; no action, no data.
[[nodiscard]] unsigned char *submission_url(session *ses, frame_view *v,
                                            const form_item *fc);

// Enter on a control link: 1 when done here (a check box toggled, the
// option menu opened, the next link selected), 0 when the link's URL is to
// be followed.
int activate_form_control(session *ses, frame_view *v, doc_link *l);

// The identity of the text area being edited outside; whether an edit is
// in progress.
bool external_edit_running();
