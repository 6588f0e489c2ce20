// viewer/links.cpp: link navigation, following links, the link menu, new
// windows and the status-row description of a link.
#include "viewer/links.h"

#include "config/default.h"
#include "core/main.h"
#include "core/process.h"
#include "document/forms.h"
#include "document/html_r.h"
#include "net/url.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "ui/menu.h"
#include "viewer/download.h"
#include "viewer/form.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <algorithm>
#include <climits>
#include <cstring>

// ---------------------------------------------------------------------------
// Visibility.

static bool
has_links(const frame_view *v)
{
    // Both per-line tables are required here because the functions below index them without a test
    // of their own.
    const formatted_doc *d = v->document;
    return d && v->vstate && d->link_count > 0 && d->line_first_link &&
           d->line_last_link;
}

bool
link_visible_y(const frame_view *v, const doc_link *l)
{
    int top = v->vstate->top_line;
    for (const doc_run &r : link_runs(l))
        if (r.y >= top && r.y < top + v->height)
            return true;
    return false;
}

bool
link_visible_x(const frame_view *v, const doc_link *l)
{
    // Tests for overlap, so a partly shown run counts: with left 0 and width 80, a run of 5 cells
    // at column 78 is visible and one at column 80 is not.
    int left = v->vstate->left_col;
    for (const doc_run &r : link_runs(l))
        if (r.x < left + v->width && r.x + r.len > left)
            return true;
    return false;
}

bool
link_visible(const frame_view *v, const doc_link *l)
{
    return link_visible_y(v, l) && link_visible_x(v, l);
}

// The visible lines of v that the document has: [*from, *to).
static void
visible_lines(const frame_view *v, int *from, int *to)
{
    *from = std::max(v->vstate->top_line, 0);
    *to = std::min(v->vstate->top_line + v->height, v->document->y);
}

int
get_first_link(const frame_view *v)
{
    if (!has_links(v))
        return -1;
    // Takes the smallest index over all visible lines instead of stopping at the first line with a
    // link, so the result does not rely on link numbers growing down the page. A line without
    // links holds -1 and is skipped.
    int from, to, best = -1;
    visible_lines(v, &from, &to);
    for (int y = from; y < to; y++) {
        int l = v->document->line_first_link[y];
        if (l != -1 && (best == -1 || l < best))
            best = l;
    }
    return best;
}

int
get_last_link(const frame_view *v)
{
    if (!has_links(v))
        return -1;
    int from, to, best = -1;
    visible_lines(v, &from, &to);
    // Lines without links hold -1, which never beats the maximum, so no test is needed and -1
    // comes out when no visible line has a link.
    for (int y = from; y < to; y++)
        best = std::max(best, v->document->line_last_link[y]);
    return best;
}

// Walks from link p in steps of d through the links of the visible lines and selects the first
// that passes the test; the after hook then runs with the selection already set. The result 0
// means that nothing was selected, which link_down and link_up take as the sign to scroll.
int
step_to_link(frame_view *v, int p, int d, link_test_fn test,
             link_after_fn after)
{
    if (!has_links(v)) {
        if (v->vstate)
            v->vstate->selected_link = -1;
        return 0;
    }
    int lo = get_first_link(v), hi = get_last_link(v);
    if (lo != -1)
        for (; p >= lo && p <= hi; p += d) {
            doc_link *l = &v->document->links[p];
            if (!test(v, l))
                continue;
            v->vstate->selected_link = p;
            if (after)
                after(v, l);
            return 1;
        }
    // Also reached when p starts outside the range: with links 5 to 9 on the visible lines, a step
    // to 10 drops the selection.
    v->vstate->selected_link = -1;
    return 0;
}

// Looks for a link on the current page after the view has moved: from the top line when d is 1,
// from the bottom line when d is -1. With select the link found is taken as it is; otherwise it
// has to be fully within reach of the view's columns too.
void
pick_visible_link(frame_view *v, int d, int select)
{
    if (!v->vstate)
        return;
    if (!has_links(v)) {
        v->vstate->selected_link = -1;
        return;
    }
    const formatted_doc *doc = v->document;
    int top = v->vstate->top_line;
    int start = d > 0 ? top : std::min(top + v->height - 1, doc->y - 1);
    const int *table = d > 0 ? doc->line_first_link : doc->line_last_link;
    int page = std::max(doc->options.height, 1);
    int candidate = -1;
    for (int y = start; y >= 0 && y >= top && y < top + page && y < doc->y;
         y += d) {
        int l = table[y];
        // The whole page is scanned and the lowest index kept going down, the highest going up, as
        // a later line may hold a link that comes earlier in the order.
        if (l != -1 &&
            (candidate == -1 || (d > 0 ? l < candidate : l > candidate)))
            candidate = l;
    }
    if (candidate == -1) {
        v->vstate->selected_link = -1;
        return;
    }
    // Here the view stays where it is, so a candidate outside the shown columns is passed over for
    // the next link in direction d.
    if (!select) {
        step_to_link(v, candidate, d, link_visible, nullptr);
        return;
    }
    v->vstate->selected_link = candidate;
    reveal_link_x(v, &v->document->links[candidate]);
}

void
reveal_link_x(frame_view *v, const doc_link *l)
{
    // Only runs on the visible lines are measured. A link that wraps may have parts off screen,
    // and their columns should not move the view.
    int top = v->vstate->top_line;
    int smallest = INT_MAX, largest = INT_MIN;
    for (const doc_run &r : link_runs(l))
        if (r.y >= top && r.y < top + v->height) {
            smallest = std::min(smallest, r.x);
            largest = std::max(largest, r.x + r.len);
        }
    if (smallest == INT_MAX)
        return;
    int &left = v->vstate->left_col;
    // The right edge is handled before the left, so the start of a link wider than the view wins.
    // With width 80 and left 0, a link over columns 70 to 100 moves left to 20; one over 30 to 130
    // moves it to 50 and then back to 30.
    if (largest > left + v->width)
        left = largest - v->width;
    if (smallest < left)
        left = smallest;
    left = std::max(left, 0);
}

void
reveal_link_y(frame_view *v, const doc_link *l)
{
    int n = v->document->y;
    int smallest = n, largest = 0;
    for (const doc_run &r : link_runs(l)) {
        smallest = std::min(smallest, r.y);
        largest = std::max(largest, r.y + 1);
    }
    int page = std::max(v->document->options.height, 1);
    int &top = v->vstate->top_line;
    top = (largest + smallest) / 2 - page / 2;
    top = std::min(top, n - page);
    top = std::max(top, 0);
}

// ---------------------------------------------------------------------------
// Down and up.

static void
reveal_x_after(frame_view *v, const doc_link *l)
{
    reveal_link_x(v, l);
}

void
link_down(session *ses, frame_view *v)
{
    if (!v->vstate || !v->document)
        return;
    int l = v->vstate->selected_link;
    // With no selection the page scrolls at once. When the step fails, step_to_link has already
    // cleared the selection before the scroll.
    if (l == -1 || !step_to_link(v, l + 1, 1, link_visible_y, reveal_x_after))
        scroll_page_down(ses, v, 1);
    // Coming onto a text area from above, its cursor goes to the first line.
    if (v->vstate && v->vstate->selected_link != l)
        textarea_to_edge(ses, v, KEY_UP);
}

void
link_up(session *ses, frame_view *v)
{
    if (!v->vstate || !v->document)
        return;
    int l = v->vstate->selected_link;
    if (l == -1 || !step_to_link(v, l - 1, -1, link_visible_y, reveal_x_after))
        scroll_page_up(ses, v, 1);
    // The mirror of link_down: a text area entered from below starts on its last line. The
    // comparison comes after the scroll, which may itself have changed the selection.
    if (v->vstate && v->vstate->selected_link != l)
        textarea_to_edge(ses, v, KEY_DOWN);
}

// ---------------------------------------------------------------------------
// Following links.

static doc_link *
selected_link(const frame_view *v)
{
    if (!v || !v->vstate || !v->document)
        return nullptr;
    // The index lives in the view state, apart from the document, so it is checked against this
    // document's link count before use. Callers get null for a missing view as well and need no
    // test of their own.
    int l = v->vstate->selected_link;
    if (l < 0 || l >= v->document->link_count)
        return nullptr;
    return &v->document->links[l];
}

// The map's URL after an image-map link's prefix, or nullptr.
static const unsigned char *
image_map_url(const unsigned char *url)
{
    // The result points into url and is valid only as long as that string.
    return url && starts_with_nocase(url, "MAP@") ? url + 4 : nullptr;
}

// Gives a new string that the caller frees, or null when the link leads nowhere. For buttons and
// fields this goes through submission_url, so asking for the target of a reset button also resets
// its form.
unsigned char *
link_target_url(session *ses, frame_view *v, const doc_link *l)
{
    if (l->type == LINK_BUTTON || l->type == LINK_FIELD)
        return submission_url(ses, v, l->form);
    if (l->type != LINK_HYPERTEXT)
        return nullptr;
    if (l->url)
        return str_dup(l->url);
    return l->image_url ? str_dup(l->image_url) : nullptr;
}

// Returns 2 when the link had a URL to follow and 1 when everything was settled here, so that
// callers know whether the view still needs drawing.
int
activate_link(session *ses, frame_view *v)
{
    doc_link *l = selected_link(v);
    if (!l)
        return 1;
    if (l->type > LINK_AREA)
        internal_error("bad link type %d", l->type);
    // The comparison relies on the order of the link types: the form controls start at
    // LINK_CHECKBOX. A control that is not finished here goes on to have its URL followed like a
    // link.
    if (l->type >= LINK_CHECKBOX && activate_form_control(ses, v, l))
        return 1;
    unsigned char *url = link_target_url(ses, v, l);
    if (!url)
        return 1;
    if (const unsigned char *map = image_map_url(url)) {
        unsigned char *base = str_dup(map);
        unsigned char *target = l->target ? str_dup(l->target) : nullptr;
        // A null target is right for a link without one but means failed memory for a link with
        // one, hence the test of both. Once goto_image_map is called, base and target are no
        // longer freed here; in the other branch whichever copy exists is.
        if (base && (target || !l->target))
            goto_image_map(ses, map, base, target);
        else {
            if (base)
                mem_free(base);
            if (target)
                mem_free(target);
        }
    } else {
        open_url_target(ses, url, l->target);
    }
    // Freed last because map points into this string.
    mem_free(url);
    return 2;
}

void
view_image(session *ses, frame_view *v)
{
    doc_link *l = selected_link(v);
    if (!l || !l->image_url)
        return;
    // The link goes with the document when the image arrives.
    if (unsigned char *u = str_dup(l->image_url)) {
        open_url(ses, u);
        mem_free(u);
    }
}

// The document's own URL: the referrer of what is saved from it.
static const unsigned char *
document_url(session *ses, const frame_view *v)
{
    // A view's own URL comes first, since in a frame it differs from that of the whole location.
    if (v && v->vstate && v->vstate->url)
        return v->vstate->url;
    location *loc = cur_loc(ses);
    return loc ? loc->vstate.url : nullptr;
}

// Opens the file-name dialog for the link's target; `maps` lets an image
// map's URL through.
static void
download_link(session *ses, frame_view *v, bool maps)
{
    doc_link *l = selected_link(v);
    if (!l || (l->type != LINK_HYPERTEXT && l->type != LINK_BUTTON))
        return;
    unsigned char *u = link_target_url(ses, v, l);
    if (!u)
        return;
    // Without maps an image map is refused, as its URL names a list of areas and not something to
    // save. The string is freed either way.
    if (maps || !image_map_url(u))
        download_url_dialog(ses, u, document_url(ses, v));
    mem_free(u);
}

void
download_selected_link(session *ses, frame_view *v)
{
    download_link(ses, v, false);
}

void
download_selected_image(session *ses, frame_view *v)
{
    doc_link *l = selected_link(v);
    // Goes by the image alone, whatever the link's type, so a linked picture gives the picture and
    // not the link's target.
    if (l && l->image_url)
        download_url_dialog(ses, l->image_url, document_url(ses, v));
}

// ---------------------------------------------------------------------------
// The mouse.

doc_link *
link_at_point(const frame_view *v, const event *ev)
{
    if (!has_links(v))
        return nullptr;
    int x = ev->x, y = ev->y;
    // Points outside the view are refused first: after the scroll offsets are added they could
    // match links that are not on the screen.
    if (x < 0 || y < 0 || x >= v->width || y >= v->height)
        return nullptr;
    int lo = get_first_link(v), hi = get_last_link(v);
    if (lo == -1)
        return nullptr;
    // Turns view coordinates into document ones: column 5 in a view scrolled right by 10 is
    // document column 15.
    int dx = x + v->vstate->left_col, dy = y + v->vstate->top_line;
    // Links in this range may still have no run at the point, so each is tested. The lowest index
    // wins if two cover it.
    for (int i = lo; i <= hi; i++)
        if (link_covers(&v->document->links[i], dx, dy))
            return &v->document->links[i];
    return nullptr;
}

// Any mouse action on a link selects it, but only releasing a button acts on it. The result is 2
// only when a link was followed, as in activate_link.
int
link_mouse_event(session *ses, frame_view *v, const event *ev)
{
    doc_link *l = link_at_point(v, ev);
    if (!l)
        return 1;
    v->vstate->selected_link = static_cast<int>(l - v->document->links);
    int action = static_cast<int>(ev->b) & MOUSE_ACTION_MASK;
    // Text fields and areas are only selected: their editing starts with
    // the keys.
    if (l->type > LINK_SELECT || action != MOUSE_UP)
        return 1;
    // Draws the new selection before acting, so the chosen link is marked while a menu or box is
    // open. A left release activates the link and any other button opens its menu.
    draw_view(ses->term, v, true);
    draw_status_rows(ses);
    if ((static_cast<int>(ev->b) & MOUSE_BUTTON_MASK) == MOUSE_LEFT)
        return activate_link(ses, v);
    show_link_menu(ses->term, nullptr, ses);
    return 1;
}

// ---------------------------------------------------------------------------
// Numbered links.

static void
link_number_entered(void *data, unsigned char *text)
{
    select_link_by_number(static_cast<session *>(data), text);
}

void
go_to_link_box(session *ses, int digit)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || v->document->link_count <= 0)
        return;
    int count = v->document->link_count;
    int digits = 1;
    // Counts the decimal digits of the link count: 250 links give 3, and so a field size of 5
    // below.
    for (int n = count; n >= 10; n /= 10)
        digits++;
    // The digit that was typed to open the box becomes the start of its text. It has to be 0 to 9
    // to make a single character.
    unsigned char def[2] = {static_cast<unsigned char>('0' + digit), 0};
    // One digit more than the count has lets the check, not the field,
    // say that a number is too large.
    input_box(ses->term, nullptr, ui_ref(T_GO_TO_LINK),
              ui_ref(T_ENTER_LINK_NUMBER), ui_ref(T_OK), ui_ref(T_CANCEL), ses,
              nullptr, digits + 2, def, 1, count, validate_number,
              link_number_entered, nullptr);
}

void
select_link_by_number(session *ses, const unsigned char *text)
{
    // The view is looked up again because the page may have changed while the box was open; for
    // the same reason the number is checked once more against the current count.
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !v->vstate)
        return;
    char *end;
    long n = std::strtol(as_chars(text), &end, 10);
    // Refuses text without a leading number. A number too large for long comes back as LONG_MAX
    // and fails the upper bound.
    if (end == as_chars(text) || n < 1 || n > v->document->link_count)
        return;
    // Numbers on the screen start at 1, indexes at 0. The link is fetched only after
    // fix_selection, so it reflects whatever selection that leaves.
    v->vstate->selected_link = static_cast<int>(n - 1);
    fix_selection(v);
    doc_link *l = selected_link(v);
    // Text fields and areas are only selected, ready for typing. Other links are activated, and a
    // result of 1 means that this page stays and has to be drawn again.
    if (l && l->type != LINK_FIELD && l->type != LINK_AREA &&
        activate_link(ses, v) == 2)
        return;
    draw_view(ses->term, v, true);
    draw_status_rows(ses);
}

// ---------------------------------------------------------------------------
// The link menu.

static void
follow_from_menu(terminal *, void *, void *menu_data)
{
    // As if Enter was pressed on the link.
    event ev = {EVENT_KEY, KEY_ENTER, 0, 0};
    ses_input_event(static_cast<session *>(menu_data), &ev);
}

static void
link_in_new_window(terminal *term, void *, void *menu_data)
{
    open_new_console(term, link_window_starter,
                     static_cast<session *>(menu_data));
}

static void
download_from_menu(terminal *, void *, void *menu_data)
{
    auto *ses = static_cast<session *>(menu_data);
    // The menu keeps no link: the target is whatever is selected in the focused view when the item
    // is chosen.
    download_link(ses, ses_focus_view(ses), true);
}

static void
image_download_from_menu(terminal *, void *, void *menu_data)
{
    auto *ses = static_cast<session *>(menu_data);
    download_selected_image(ses, ses_focus_view(ses));
}

static void
image_from_menu(terminal *, void *, void *menu_data)
{
    auto *ses = static_cast<session *>(menu_data);
    view_image(ses, ses_focus_view(ses));
}

void
show_link_menu(terminal *term, void *, session *ses)
{
    menu_item *items = menu_new(MENU_FREE_ITEMS);
    if (!items)
        return;
    doc_link *l = selected_link(ses_focus_view(ses));
    if (l && l->type == LINK_HYPERTEXT && l->url) {
        // An image map gets only the item that opens its list of areas; it has no single target
        // for a new window or a download.
        if (image_map_url(l->url)) {
            menu_add_item(&items, ui_ref(T_DISPLAY_USEMAP), plain_ref(">"),
                          ui_ref(T_HOTKEY_357), follow_from_menu, nullptr, 0);
        } else {
            menu_add_item(&items, ui_ref(T_FOLLOW_LINK), plain_ref(""),
                          ui_ref(T_HOTKEY_358), follow_from_menu, nullptr, 0);
            // With one way the item starts it directly. With more it is marked with ">" and leads
            // to the menu that open_new_console builds.
            if (int ways = new_console_ways(term))
                menu_add_item(&items, ui_ref(T_OPEN_IN_NEW_WINDOW),
                              plain_ref(ways > 1 ? ">" : ""),
                              ui_ref(T_HOTKEY_359), link_in_new_window, nullptr,
                              ways > 1);
            if (!anonymous)
                menu_add_item(&items, ui_ref(T_DOWNLOAD_LINK), plain_ref("d"),
                              ui_ref(T_HOTKEY_360), download_from_menu, nullptr,
                              0);
        }
    }
    if (l && l->type == LINK_BUTTON && l->form) {
        // Both kinds of button go through the simulated Enter, which resets or submits according
        // to the control. Only a submission has a URL to offer elsewhere.
        if (l->form->ctrl_type == CTRL_RESET) {
            menu_add_item(&items, ui_ref(T_RESET_FORM), plain_ref(""),
                          ui_ref(T_HOTKEY_361), follow_from_menu, nullptr, 0);
        } else {
            menu_add_item(&items, ui_ref(T_SUBMIT_FORM), plain_ref(""),
                          ui_ref(T_HOTKEY_362), follow_from_menu, nullptr, 0);
            int ways = new_console_ways(term);
            // A new window gets its URL as a command-line word, from which add_url_word cuts the
            // POST data, so only a GET form arrives there complete.
            if (ways && l->form->method == METHOD_GET)
                menu_add_item(&items, ui_ref(T_SUBMIT_FORM_AND_OPEN_IN),
                              plain_ref(ways > 1 ? ">" : ""),
                              ui_ref(T_HOTKEY_363), link_in_new_window, nullptr,
                              ways > 1);
            if (!anonymous)
                menu_add_item(&items, ui_ref(T_SUBMIT_FORM_AND_DOWNLOAD),
                              plain_ref("d"), ui_ref(T_HOTKEY_364),
                              download_from_menu, nullptr, 0);
        }
    }
    // Independent of the sections above: a linked picture has items for both its link and its
    // image.
    if (l && l->image_url) {
        menu_add_item(&items, ui_ref(T_VIEW_IMAGE), plain_ref(""),
                      ui_ref(T_HOTKEY_365), image_from_menu, nullptr, 0);
        if (!anonymous)
            menu_add_item(&items, ui_ref(T_DOWNLOAD_IMAGE), plain_ref(""),
                          ui_ref(T_HOTKEY_366), image_download_from_menu,
                          nullptr, 0);
    }
    // An empty first entry means that no section added anything. The menu then shows one line that
    // has no function.
    if (!items[0].text.number && !items[0].text.string)
        menu_add_item(&items, ui_ref(T_NO_LINK_SELECTED), plain_ref(""),
                      plain_ref(MENU_BAR), nullptr, nullptr, 0);
    // The session given here reaches the handlers as menu_data, which is why the items carry no
    // data of their own.
    menu_open(term, items, ses);
}

// ---------------------------------------------------------------------------
// The status-row description.

static void
add_text(unsigned char **s, int *len, session *ses, int number)
{
    str_add(s, len, ui_text(ses->term, ui_ref(number)));
}

static int
control_kind_text(int ctrl_type)
{
    switch (ctrl_type) {
    case CTRL_TEXT:
        return T_TEXT_FIELD;
    case CTRL_PASSWORD:
        return T_PASSWORD_FIELD;
    case CTRL_FILE:
        return T_FILE_UPLOAD;
    case CTRL_TEXTAREA:
        return T_TEXT_AREA;
    case CTRL_CHECKBOX:
        return T_CHECKBOX;
    case CTRL_RADIO:
        return T_RADIO_BUTTON;
    case CTRL_SELECT:
        return T_SELECT_FIELD;
    default:
        // 0 marks a control with no wording here, and control_description then gives no text at
        // all.
        return 0;
    }
}

// The description of a form control's link, or nullptr.
static unsigned char *
control_description(session *ses, const frame_view *v, const doc_link *l)
{
    const form_item *fc = l->form;
    if (!fc)
        return nullptr;
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return nullptr;
    if (l->type == LINK_BUTTON) {
        if (fc->ctrl_type == CTRL_RESET) {
            add_text(&s, &len, ses, T_RESET_FORM);
            return s;
        }
        // Without an action there is nowhere to submit to, so the status row stays empty for this
        // button.
        if (!fc->action) {
            mem_free(s);
            return nullptr;
        }
        add_text(&s, &len, ses,
                 fc->method == METHOD_GET ? T_SUBMIT_FORM_TO : T_POST_FORM_TO);
        str_add_char(&s, &len, ' ');
        str_add(&s, &len, fc->action);
        return s;
    }
    int kind = control_kind_text(fc->ctrl_type);
    if (!kind) {
        mem_free(s);
        return nullptr;
    }
    add_text(&s, &len, ses, kind);
    if (fc->name && *fc->name) {
        str_add(&s, &len, ", ");
        add_text(&s, &len, ses, T_NAME);
        str_add_char(&s, &len, ' ');
        str_add(&s, &len, fc->name);
    }
    // Boxes and buttons of one group share a name, so the value tells which one is selected.
    if ((fc->ctrl_type == CTRL_CHECKBOX || fc->ctrl_type == CTRL_RADIO) &&
        fc->default_value && *fc->default_value) {
        str_add(&s, &len, ", ");
        add_text(&s, &len, ses, T_VALUE);
        str_add_char(&s, &len, ' ');
        str_add(&s, &len, fc->default_value);
    }
    // The hint appears only when the form has no button for submitting, where Enter in the field
    // is the way to send it.
    if (l->type == LINK_FIELD && fc->action && v &&
        !form_has_submit(v->document, fc)) {
        str_add(&s, &len, ", ");
        add_text(&s, &len, ses, T_HIT_ENTER_TO);
        str_add_char(&s, &len, ' ');
        add_text(&s, &len, ses,
                 fc->method == METHOD_GET ? T_SUBMIT_TO : T_POST_TO);
        str_add_char(&s, &len, ' ');
        str_add(&s, &len, fc->action);
    }
    return s;
}

unsigned char *
link_description_of(session *ses, frame_view *v)
{
    const doc_link *l = selected_link(v);
    // The test of l comes first: selected_link gives null for a missing view or document, so v may
    // be used after it.
    if (!l || v->document->frameset)
        return nullptr;
    if (l->type != LINK_HYPERTEXT)
        return control_description(ses, v, l);
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return nullptr;
    // The image is described only when the link has no target. With both, the target is shown, in
    // line with what link_target_url would load.
    if (!l->url && l->image_url) {
        add_text(&s, &len, ses, T_IMAGE);
        str_add_char(&s, &len, ' ');
        str_add(&s, &len, l->image_url);
    } else if (const unsigned char *map = image_map_url(l->url)) {
        add_text(&s, &len, ses, T_USEMAP);
        str_add_char(&s, &len, ' ');
        str_add(&s, &len, map);
    } else if (l->url) {
        str_add(&s, &len, l->url);
    } else {
        mem_free(s);
        return nullptr;
    }
    return s;
}

unsigned char *
link_description(session *ses)
{
    return link_description_of(ses, ses_focus_view(ses));
}

// ---------------------------------------------------------------------------
// New windows.

int
new_console_ways(terminal *term)
{
    const new_window_way **ways = list_new_window_ways(term->environment);
    if (!ways)
        return 0;
    int n = 0;
    while (ways[n])
        n++;
    // Only the array is ours to free; its entries are not.
    mem_free(ways);
    // Callers need to tell apart just none, one and several, so 5 ways also give 2.
    return std::min(n, 2);
}

static void
link_way_chosen(terminal *term, void *way, void *ses)
{
    link_window_starter(term, static_cast<const new_window_way *>(way),
                        static_cast<session *>(ses));
}

static void
page_way_chosen(terminal *term, void *way, void *ses)
{
    page_window_starter(term, static_cast<const new_window_way *>(way),
                        static_cast<session *>(ses));
}

void
open_new_console(terminal *term, window_starter_fn starter, session *ses)
{
    const new_window_way **ways = list_new_window_ways(term->environment);
    if (!ways)
        return;
    // The list ends with a null entry, so an empty second slot means there is a single way and no
    // menu is needed.
    if (!ways[1]) {
        starter(term, ways[0], ses);
        mem_free(ways);
        return;
    }
    // Menu handlers receive untyped pointers, so each starter has a small function that casts them
    // back. Any starter other than the link's is taken for the page's, so a third one would need
    // its own case here.
    menu_func chosen =
        starter == link_window_starter ? link_way_chosen : page_way_chosen;
    menu_item *items = menu_new(MENU_FREE_ITEMS);
    if (items) {
        // The ways are rows of a static table: they outlive the menu.
        for (int i = 0; ways[i]; i++)
            menu_add_item(&items, ways[i]->text, plain_ref(""),
                          ways[i]->hot_key, chosen,
                          const_cast<new_window_way *>(ways[i]), 0);
        menu_open(term, items, ses);
    }
    mem_free(ways);
}

// text as one word of a shell command: in single quotes, a quote inside
// closed, escaped and opened again.
static void
add_shell_word(unsigned char **s, int *len, const char *text)
{
    // The text it's becomes 'it'\''s', which the shell reads back as the same four characters.
    // Within single quotes nothing else is special, so no other character is changed.
    str_add_char(s, len, '\'');
    for (const char *p = text; *p; p++)
        if (*p == '\'')
            str_add(s, len, "'\\''");
        else
            str_add_char(s, len, static_cast<unsigned char>(*p));
    str_add_char(s, len, '\'');
}

// This program's executable as a shell word, or nullptr.
static unsigned char *
own_program()
{
    unsigned char *path = executable_path();
    // When the system cannot tell the path of the executable, the path known to the program itself
    // is used.
    const char *p = path ? as_chars(path) : program_path;
    unsigned char *s = nullptr;
    int len;
    if (p && (s = str_new(&len)))
        add_shell_word(&s, &len, p);
    if (path)
        mem_free(path);
    return s;
}

// Runs the way with this program and the parameters made of the words.
static void
start_new_window(terminal *term, const new_window_way *way,
                 const unsigned char *parameters)
{
    unsigned char *program = own_program();
    if (!program)
        return;
    // Both strings are already shell words when they get here; callers quote every URL they put in
    // the parameters.
    way->open(term, as_chars(program), as_chars(parameters));
    mem_free(program);
}

// The URL without its POST data, as a shell word.
static void
add_url_word(unsigned char **s, int *len, const unsigned char *url)
{
    int cut_len;
    unsigned char *cut = str_new(&cut_len);
    if (!cut)
        return;
    int n = 0;
    while (url[n] && url[n] != POST_MARK)
        n++;
    // The cut part is copied first because add_shell_word reads up to a terminator. When that copy
    // cannot be made, no word is added.
    str_add_bytes(&cut, &cut_len, url, n);
    add_shell_word(s, len, as_chars(cut));
    mem_free(cut);
}

void
link_window_starter(terminal *term, const new_window_way *way, session *ses)
{
    frame_view *v = ses_focus_view(ses);
    doc_link *l = selected_link(v);
    if (!l)
        return;
    // For a button this builds the submission's URL from the current state of the form, so the new
    // window gets what the reader has entered.
    unsigned char *url = link_target_url(ses, v, l);
    if (!url)
        return;
    int len;
    unsigned char *p = str_new(&len);
    if (p) {
        add_url_word(&p, &len, url);
        start_new_window(term, way, p);
        mem_free(p);
    }
    mem_free(url);
}

void
page_window_starter(terminal *term, const new_window_way *way, session *ses)
{
    int len;
    unsigned char *p = str_new(&len);
    if (!p)
        return;
    // The base session names the instance to join: this one's, so that
    // the new window shares its cache and opens the page from it. One
    // that runs on its own fetches the page itself.
    str_add(&p, &len, "-base-session ");
    str_add_number(&p, &len, base_session);
    // With no current location the new window gets only the base session and no URL.
    if (location *loc = cur_loc(ses)) {
        str_add_char(&p, &len, ' ');
        add_url_word(&p, &len, loc->vstate.url);
    }
    start_new_window(term, way, p);
    mem_free(p);
}
