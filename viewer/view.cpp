// viewer/view.cpp: document views, their drawing and scrolling, the
// frames on the screen, the viewer's keys and mouse events, and the text
// output of a formatted document.
#include "viewer/view.h"

#include "config/default.h"
#include "core/unicode.h"
#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/frames.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "net/cookies.h"
#include "net/url.h"
#include "terminal/kbdbind.h"
#include "terminal/os_dep.h"
#include "ui/bookmarks.h"
#include "ui/mainmenu.h"
#include "ui/menu.h"
#include "viewer/download.h"
#include "viewer/form.h"
#include "viewer/info.h"
#include "viewer/links.h"
#include "viewer/search.h"
#include "viewer/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

// The byte a cell becomes in text output in code page cp. Frame
// characters get the ASCII replacements the screen uses when it has no
// frame characters; control bytes become "." as on the screen, so a
// document cannot put a control sequence on the reader's terminal.
static unsigned char
text_byte(cell c, int cp)
{
    // A page has no marks to add to the base of a cluster.
    cell_code ch =
        cell_attr(c) & ATTR_FRAME ? cell_char(c) : cell_code_base(cell_char(c));
    if (ch >= ' ' && ch < 127)
        return static_cast<unsigned char>(ch); // Most of any page, and
                                               // never a frame character.
    if (is_blank_char(ch) || ch == CELL_WIDE_TAIL)
        return ' ';
    bool frame = cell_attr(c) & ATTR_FRAME;
    if (frame && ch >= FRAME_FIRST && ch < FRAME_FIRST + FRAME_COUNT)
        return frame_map_none[ch - FRAME_FIRST];
    if (ch < ' ' || ch == 127)
        return '.';
    if (frame)
        return static_cast<unsigned char>(ch);
    int b = cp_byte_of_char(cp, ch);
    return b >= 0 ? static_cast<unsigned char>(b) : '*';
}

inline constexpr int TEXT_BUFFER_SIZE = 65536;
// Cells taken from a line at a time.
inline constexpr int TEXT_CELLS_SIZE = 1024;

// Writes the n bytes of buf; false when a write failed.
static bool
flush_text(int fd, const unsigned char *buf, int n)
{
    if (n == 0)
        return true;
    return write_all(fd, buf, n) == n;
}

// The bytes a cell becomes in UTF-8 output, at out (room for
// CELL_UTF8_MAX); their number. Frame characters are box-drawing
// characters here. A wide character takes its tail's column too, so the
// tail is nothing; a half without the other (a frame drawn over it) is a
// space, so that the columns stay where they are. A cluster is its base
// and its marks. `wide_open` says whether the cell before was a wide
// character printed whole, and is set for the next cell.
static int
text_utf8(cell c, bool tail_follows, bool *wide_open, unsigned char *out)
{
    cell_code code = cell_char(c);
    bool frame = cell_attr(c) & ATTR_FRAME;
    cell_code ch = frame ? code : cell_code_base(code);
    bool after_wide = *wide_open;
    *wide_open = false;
    int n;
    if (ch >= ' ' && ch < 127) {
        out[0] = static_cast<unsigned char>(ch);
        n = 1;
    } else if (ch == CELL_WIDE_TAIL) {
        out[0] = ' ';
        return after_wide ? 0 : 1;
    } else if (frame) {
        return utf8_encode(frame_char_unicode(ch), out);
    } else if (is_blank_char(ch)) {
        out[0] = ' '; // The marks of a no-break space stay on it.
        n = 1;
    } else if (ch < ' ' || (ch >= 127 && ch < 160)) {
        out[0] = '.';
        return 1;
    } else {
        int w = unicode_width(ch);
        if (w == 0 || (w == 2 && !tail_follows)) {
            out[0] = ' ';
            return 1;
        }
        *wide_open = w == 2;
        n = utf8_encode(ch, out);
    }
    return n + cell_code_marks_utf8(code, out + n);
}

int
write_doc_text(formatted_doc *d, int fd)
{
    auto *buf = static_cast<unsigned char *>(mem_alloc(TEXT_BUFFER_SIZE));
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    int n = 0;
    bool ok = true;
    const int cp = d->options.codepage;
    const bool utf8 = cp == CP_UTF8;
    cell cells[TEXT_CELLS_SIZE];
    for (int y = 0; y < d->y && ok; y++) {
        const doc_line &line = d->lines[y];
        // The line and its line feed, in pieces the buffer can take; in
        // UTF-8 a cell may take a character and its marks.
        const int per_cell = utf8 ? CELL_UTF8_MAX : 1;
        bool wide_open = false;
        for (int x = 0; x <= line.length && ok;) {
            if (TEXT_BUFFER_SIZE - n < per_cell) {
                ok = flush_text(fd, buf, n);
                n = 0;
            }
            int k =
                std::min({line.length - x, (TEXT_BUFFER_SIZE - n) / per_cell,
                          TEXT_CELLS_SIZE});
            doc_get_cells(d, y, x, k, cells);
            if (utf8)
                for (int i = 0; i < k; i++) {
                    int next = x + i + 1;
                    cell after = i + 1 < k            ? cells[i + 1]
                                 : next < line.length ? doc_get_cell(d, next, y)
                                                      : make_cell(' ', 0);
                    n += text_utf8(cells[i], cell_is_wide_tail(after),
                                   &wide_open, buf + n);
                }
            else
                for (int i = 0; i < k; i++)
                    buf[n++] = text_byte(cells[i], cp);
            x += k;
            if (x == line.length && n < TEXT_BUFFER_SIZE) {
                buf[n++] = '\n';
                x++;
            }
        }
    }
    if (ok)
        ok = flush_text(fd, buf, n);
    int error = errno;
    mem_free(buf);
    errno = error;
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The selected link.

void
restore_saved_cells(terminal *term, frame_view *v)
{
    if (!v->saved_cells)
        return;
    for (int i = v->saved_cell_count; i-- > 0;) {
        const saved_cell &sc = v->saved_cells[i];
        if (sc.x >= 0)
            term_set_cell(term, sc.x, sc.y, sc.c);
    }
    drop_saved_cells(v);
}

// Which position of a link of this type puts the cursor on it, besides
// its first visible one: a check box its mark, a button its text; -1 for
// none. A text field's is its editing position, from its state.
static int
telling_position(const doc_link *l)
{
    switch (l->type) {
    case LINK_CHECKBOX:
        return 1;
    case LINK_BUTTON:
        return 2;
    default:
        return -1;
    }
}

void
highlight_selected_link(terminal *term, frame_view *v, int l)
{
    if (v->saved_cells) {
        drop_saved_cells(v);
        internal_error("link background not empty");
    }
    formatted_doc *d = v->document;
    location_view *vs = v->vstate;
    if (l < 0 || !d || !vs || l >= d->link_count)
        return;
    doc_link *link = &d->links[l];
    if (link->type > LINK_AREA)
        internal_error("bad link type");
    int count = 0;
    for (const doc_run &r : link_runs(link))
        count += r.len;
    if (count <= 0)
        return;
    v->saved_cells = mem_calloc<saved_cell>(static_cast<std::size_t>(count));
    if (!v->saved_cells)
        return;
    v->saved_cell_count = count;
    bool field = link->type == LINK_FIELD || link->type == LINK_AREA;
    int telling = field ? form_cursor_cell(v, link) : telling_position(link);
    bool first = true;
    int p = 0;
    for (const doc_run &r : link_runs(link))
        for (int k = 0; k < r.len; k++, p++) {
            int sx = v->x + r.x + k - vs->left_col;
            int sy = v->y + r.y - vs->top_line;
            saved_cell &sc = v->saved_cells[p];
            if (sx < v->x || sx >= v->x + v->width || sy < v->y ||
                sy >= v->y + v->height) {
                sc = {-1, -1, 0};
                continue;
            }
            cell c = term_get_cell(term, sx, sy);
            sc = {sx, sy, c};
            if (first || p == telling) {
                bool here = field || attr_bg(cell_attr(c)) ==
                                         attr_bg(link->selected_attr);
                term_set_cursor(term, sx, sy, here ? sx : v->x + v->width - 1,
                                here ? sy : v->y + v->height - 1);
                window_set_pos(term_root_window(term), sx, sy);
                first = false;
            }
            term_set_color(term, sx, sy, link->selected_attr);
        }
}

void
fix_selection(frame_view *v)
{
    location_view *vs = v->vstate;
    formatted_doc *d = v->document;
    if (!vs || !d || d->frameset)
        return;
    if (vs->selected_link >= d->link_count)
        vs->selected_link = d->link_count - 1;
    if (vs->selected_link >= 0) {
        const doc_link *l = &d->links[vs->selected_link];
        if (!link_visible(v, l)) {
            reveal_link_x(v, l);
            reveal_link_y(v, l);
        }
    }
    if (vs->selected_link < 0)
        pick_visible_link(v, 1, 0);
}

void
ensure_visible_selection(frame_view *v)
{
    location_view *vs = v->vstate;
    formatted_doc *d = v->document;
    if (!vs || !d || d->frameset)
        return;
    if (vs->selected_link < 0 || vs->selected_link >= d->link_count ||
        !link_visible(v, &d->links[vs->selected_link]))
        pick_visible_link(v, 1, 0);
}

// ---------------------------------------------------------------------------
// Drawing.

int
find_named_position(formatted_doc *d, const unsigned char *name)
{
    for (doc_tag *t : list_range<doc_tag>(&d->tags))
        if (!strcasecmp(as_chars(doc_tag_name(t)), as_chars(name)))
            return t->y;
    return -1;
}

static const cell FRAME_VERTICAL = make_cell(0xB3, ATTR_FRAME);
static const cell FRAME_HORIZONTAL = make_cell(0xC4, ATTR_FRAME);
static const cell FRAME_CROSSING = make_cell(0xC5, ATTR_FRAME);

// The lines between the frames of fs, whose top-left frame is at (fx, fy).
static void
draw_frame_borders(terminal *term, frameset_layout *fs, int fx, int fy)
{
    frame_cell *cells = frameset_cells(fs);
    int y = fy;
    for (int i = 0; i < fs->y; i++) {
        int row_height = cells[i * fs->x].height;
        int x = fx;
        for (int j = 0; j < fs->x; j++) {
            frame_cell &c = cells[i * fs->x + j];
            int column_width = cells[j].width;
            if (j > 0)
                term_fill(term, x - 1, y, 1, row_height, FRAME_VERTICAL);
            if (i > 0)
                term_fill(term, x, y - 1, column_width, 1, FRAME_HORIZONTAL);
            if (i > 0 && j > 0)
                term_set_cell(term, x - 1, y - 1, FRAME_CROSSING);
            if (c.subframe)
                draw_frame_borders(term, c.subframe, x, y);
            x += column_width + 1;
        }
        y += row_height + 1;
    }
}

void
draw_view(terminal *term, frame_view *v, bool active)
{
    int x = v->x, y = v->y, w = v->width, h = v->height;
    location_view *vs = v->vstate;
    formatted_doc *d = v->document;
    cell bg = d && d->y > 0 ? d->bg_cell : make_cell(' ', 0);
    if (active) {
        term_set_cursor(term, x + w - 1, y + h - 1, x + w - 1, y + h - 1);
        window_set_pos(term_root_window(term), x, y);
    }
    if (!vs || !d) {
        term_fill(term, x, y, w, h, bg);
        return;
    }
    if (d->frameset) {
        term_fill(term, x, y, w, h, bg);
        draw_frame_borders(term, d->frameset, x, y);
        if (vs->selected_link == -1)
            vs->selected_link = 0;
        return;
    }
    fix_selection(v);
    if (vs->pending_fragment) {
        int y0 = find_named_position(d, vs->pending_fragment);
        if (y0 >= 0) {
            if (y0 > d->y)
                y0 = d->y - 1;
            vs->top_line = std::max(y0, 0);
            ensure_visible_selection(v);
            mem_free(vs->pending_fragment);
            vs->pending_fragment = nullptr;
        }
    }
    bool searching =
        v->search_text_ref && *v->search_text_ref && **v->search_text_ref;
    if (vs->left_col == v->drawn_x && vs->top_line == v->drawn_y &&
        v->drawn_x != -1 && !searching) {
        // The text is on the screen already: only the highlight moves.
        restore_saved_cells(term, v);
        if (active)
            highlight_selected_link(term, v, vs->selected_link);
        return;
    }
    drop_saved_cells(v);
    v->drawn_x = vs->left_col;
    v->drawn_y = vs->top_line;
    term_fill(term, x, y, w, h, bg);
    if (d->y == 0)
        return;
    // A place left beyond the end (the document got shorter, the screen
    // smaller) goes back by whole screens, so the lines keep their places
    // on the pages.
    int step = std::max(h, 1);
    int before = vs->top_line;
    while (vs->top_line >= d->y)
        vs->top_line -= step;
    vs->top_line = std::max(vs->top_line, 0);
    if (vs->top_line != before)
        fix_selection(v);
    for (int i = vs->top_line; i < vs->top_line + h && i < d->y; i++) {
        const doc_line &line = d->lines[i];
        int row = y + i - vs->top_line;
        if (row < 0 || row >= term->height || vs->left_col >= line.length)
            continue;
        int n = std::min(vs->left_col + w, line.length) - vs->left_col;
        // The renderer keeps the cells its own way: they come out in
        // pieces of a buffer.
        cell piece[256];
        for (int done = 0; done < n;) {
            int k = std::min(n - done, static_cast<int>(std::size(piece)));
            doc_get_cells(d, i, vs->left_col + done, k, piece);
            term_put_line(term, x + done, row, k, piece);
            done += k;
        }
    }
    draw_form_fields(term, v);
    if (active) {
        highlight_selected_link(term, v, vs->selected_link);
        if (searching)
            highlight_matches(term, v);
    }
    if (searching)
        v->drawn_x = v->drawn_y = -1;
}

static bool
shows_frameset(const frame_view *v)
{
    return v && v->document && v->document->frameset;
}

void
draw_frame_views(session *ses)
{
    if (!shows_frameset(ses->main_view))
        return;
    int count = 0;
    int max_depth = 0;
    for (frame_view *v : list_range<frame_view>(&ses->frame_views)) {
        v->drawn_x = v->drawn_y = -1;
        count++;
        max_depth = std::max(max_depth, v->depth);
    }
    if (location *loc = cur_loc(ses)) {
        int &sel = loc->vstate.selected_link;
        sel = std::max(sel, 0) % std::max(count, 1);
    }
    frame_view *focus = ses_focus_view(ses);
    for (int depth = 0; depth <= max_depth; depth++)
        for (frame_view *v : list_range<frame_view>(&ses->frame_views))
            if (v->depth == depth)
                draw_view(ses->term, v, v == focus);
}

void
draw_session(session *ses)
{
    terminal *term = ses->term;
    frame_view *mv = ses->main_view;
    if (!mv || !mv->document) {
        term_fill(term, 0, 1, term->width, term->height - 2, make_cell(' ', 0));
        return;
    }
    location *loc = cur_loc(ses);
    if (!mv->vstate && loc)
        mv->vstate = &loc->vstate;
    mv->drawn_x = mv->drawn_y = -1;
    draw_view(term, mv, true);
    draw_frame_views(ses);
    draw_status_rows(ses);
    term_redraw_from(ses->win);
}

// ---------------------------------------------------------------------------
// Formatting for the screen.

// The session's preferences among the document options; the reverse is
// menu_set_doc_options, which must name the same fields.
static void
prefs_to_options(const session_doc_prefs &p, doc_options *o)
{
    o->assume_codepage = p.assume_codepage;
    o->hard_assume = p.hard_assume;
    o->use_document_colours = p.use_document_colours;
    o->avoid_dark_on_black = p.avoid_dark_on_black;
    o->tables = p.tables;
    o->frames = p.frames;
    o->images = p.images;
    o->margin = p.margin;
    o->numbered_links = p.numbered_links;
    o->table_order = p.table_order;
}

// The options of the session's documents at the terminal's size.
static void
screen_options(session *ses, doc_options *o, bool plain)
{
    static unsigned char top_level[] = "";
    terminal *term = ses->term;
    const session_doc_prefs &p = ses->doc_prefs;
    *o = doc_options{};
    o->width = term->width;
    o->height = std::max(term->height - 2, 0);
    o->x_pos = 0;
    o->y_pos = 1;
    o->color_mode = term->spec->color;
    o->codepage = term->spec->charset;
    prefs_to_options(p, o);
    o->plain = plain;
    o->text_colour = html_default_text;
    o->page_colour = html_default_page;
    o->link_colour = html_default_link;
    o->visited_colour = html_default_visited;
    o->frame_name = top_level;
}

// Gives v the document of vs formatted with o, or none when its source
// has left the cache.
static void
format_view(location_view *vs, frame_view *v, const doc_options *o)
{
    // A view that moves to another state leaves its old one without a
    // view: else that state would keep pointing at the view after it is
    // freed.
    if (v->vstate && v->vstate != vs && v->vstate->view == v)
        v->vstate->view = nullptr;
    v->vstate = vs;
    vs->view = v;
    cache_entry_rec *e;
    if (cache_lookup(vs->url, &e) != 0) {
        release_formatted_doc(v);
        drop_saved_cells(v);
        v->width = o->width;
        v->height = o->height;
        v->x = o->x_pos;
        v->y = o->y_pos;
        v->drawn_x = v->drawn_y = -1;
        return;
    }
    get_formatted_doc(vs, v, o);
}

// The view of frame `name` at depth d, made or taken again.
static frame_view *
frame_view_for(session *ses, const unsigned char *name, int depth,
               const doc_options *o)
{
    for (list_anchor *a = ses->frame_views.prev; a != &ses->frame_views;
         a = a->prev) {
        auto *v = list_entry<frame_view>(a);
        if (v->used || strcasecmp(as_chars(v->name), as_chars(name)))
            continue;
        v->used = 1;
        v->depth = depth;
        return v;
    }
    auto *v = mem_calloc<frame_view>();
    if (!v)
        return nullptr;
    v->name = str_dup(name);
    if (!v->name) {
        mem_free(v);
        return nullptr;
    }
    v->used = 1;
    v->depth = depth;
    v->x = o->x_pos;
    v->y = o->y_pos;
    v->drawn_x = v->drawn_y = -1;
    v->search_text_ref = &ses->search_text;
    list_anchor *before = &ses->frame_views;
    for (frame_view *w : list_range<frame_view>(&ses->frame_views))
        if (w->y > v->y || (w->y == v->y && w->x > v->x)) {
            before = &w->link;
            break;
        }
    list_add_after(before->prev, &v->link);
    return v;
}

// The frame named in o, at depth d: its view with its document, or null
// when the frame has no document yet.
static frame_view *
format_frame(session *ses, const doc_options *o, int depth)
{
    frame_entry *fe = ses_request_frame(ses, o->frame_name);
    if (!fe)
        return nullptr;
    // A frame follows the redirects of its document here, a few at most.
    for (;;) {
        cache_entry_rec *e;
        if (cache_lookup(fe->vstate.url, &e) != 0)
            return nullptr;
        if (!e->redirect || fe->redirect_count >= 10)
            break;
        unsigned char *u = url_join(fe->vstate.url, e->redirect);
        if (!u)
            break;
        fe->redirect_count++;
        fe = ses_change_frame_url(ses, o->frame_name, u);
        mem_free(u);
        if (!fe)
            return nullptr;
    }
    frame_view *v = frame_view_for(ses, o->frame_name, depth, o);
    if (v)
        format_view(&fe->vstate, v, o);
    return v;
}

void
layout_frames(session *ses, frameset_layout *fs, const doc_options *o,
              int depth)
{
    if (depth > MAX_FRAME_DEPTH)
        return;
    doc_options c = *o;
    if (c.margin)
        c.margin = 1;
    frame_cell *cells = frameset_cells(fs);
    int y = o->y_pos;
    for (int i = 0; i < fs->y; i++) {
        int x = o->x_pos;
        for (int j = 0; j < fs->x; j++) {
            frame_cell &fc = cells[i * fs->x + j];
            c.width = fc.width;
            c.height = fc.height;
            c.x_pos = x;
            c.y_pos = y;
            if (fc.subframe) {
                layout_frames(ses, fc.subframe, &c, depth + 1);
            } else if (fc.name) {
                c.frame_name = fc.name;
                frame_view *v = format_frame(ses, &c, depth);
                if (shows_frameset(v))
                    layout_frames(ses, v->document->frameset, &c, depth + 1);
            }
            x += fc.width + 1;
        }
        y += cells[i * fs->x].height + 1;
    }
}

void
format_screen(session *ses, int source_limit)
{
    location *loc = cur_loc(ses);
    if (!loc)
        return;
    if (!ses->main_view) {
        ses->main_view = mem_calloc<frame_view>();
        if (!ses->main_view)
            return;
        ses->main_view->drawn_x = ses->main_view->drawn_y = -1;
        ses->main_view->search_text_ref = &ses->search_text;
    }
    doc_options o;
    screen_options(ses, &o, loc->vstate.plain == 1);
    o.source_limit = source_limit;
    for (frame_view *v : list_range<frame_view>(&ses->frame_views))
        v->used = 0;
    format_view(&loc->vstate, ses->main_view, &o);
    if (shows_frameset(ses->main_view))
        layout_frames(ses, ses->main_view->document->frameset, &o, 0);
    int count = 0;
    for (list_anchor *a = ses->frame_views.next; a != &ses->frame_views;
         a = a->next) {
        auto *v = list_entry<frame_view>(a);
        if (v->used) {
            if (!shows_frameset(v))
                count++;
            continue;
        }
        a = a->prev;
        list_remove(&v->link);
        release_formatted_doc(v);
        drop_saved_cells(v);
        if (v->vstate && v->vstate->view == v)
            v->vstate->view = nullptr;
        mem_free(v->name);
        mem_free(v);
    }
    if (count && shows_frameset(ses->main_view))
        loc->vstate.selected_link =
            std::max(loc->vstate.selected_link, 0) % count;
}

// ---------------------------------------------------------------------------
// Scrolling.

// The height the document was formatted for; a view too small to show a
// line still moves by one.
static int
page_height(const frame_view *v)
{
    return std::max(v->document->options.height, 1);
}

static bool
can_scroll(const frame_view *v)
{
    return v && v->vstate && v->document;
}

void
scroll_page_down(session *, frame_view *v, int select)
{
    if (!can_scroll(v))
        return;
    int f = page_height(v);
    if (v->vstate->top_line + f < v->document->y) {
        v->vstate->top_line += f;
        pick_visible_link(v, 1, select);
    } else {
        pick_visible_link(v, -1, select);
    }
}

void
scroll_page_up(session *, frame_view *v, int select)
{
    if (!can_scroll(v))
        return;
    v->vstate->top_line -= std::max(v->height, 1);
    // The link is picked from where the page would start, so a first page
    // cut short still selects from its bottom.
    pick_visible_link(v, -1, select);
    v->vstate->top_line = std::max(v->vstate->top_line, 0);
}

// After scrolling: a selection that went out of view is replaced by the
// first visible link from the top (d = 1) or the bottom (d = -1).
static void
keep_selection_visible(frame_view *v, int d)
{
    location_view *vs = v->vstate;
    formatted_doc *doc = v->document;
    if (vs->selected_link < 0 || vs->selected_link >= doc->link_count ||
        !link_visible(v, &doc->links[vs->selected_link]))
        pick_visible_link(v, d, 0);
}

void
scroll_lines(session *, frame_view *v, int lines)
{
    if (!can_scroll(v))
        return;
    int f = page_height(v);
    int n = v->document->y;
    int &top = v->vstate->top_line;
    if (lines > 0 && top + f >= n)
        return;
    top += lines;
    if (lines > 0)
        top = std::min(top, n - f);
    top = std::max(top, 0);
    keep_selection_visible(v, lines > 0 ? 1 : -1);
}

void
scroll_columns(session *, frame_view *v, int columns)
{
    if (!can_scroll(v))
        return;
    int &left = v->vstate->left_col;
    left += columns;
    left = std::min(left, v->document->x - 1);
    left = std::max(left, 0);
    keep_selection_visible(v, 1);
}

void
home(session *, frame_view *v)
{
    if (!can_scroll(v))
        return;
    v->vstate->top_line = v->vstate->left_col = 0;
    pick_visible_link(v, 1, 0);
}

void
jump_to_end(session *, frame_view *v)
{
    if (!can_scroll(v))
        return;
    v->vstate->left_col = 0;
    v->vstate->top_line =
        std::max({v->vstate->top_line, v->document->y - page_height(v), 0});
    pick_visible_link(v, -1, 0);
}

// ---------------------------------------------------------------------------
// The title row and frames.

unsigned char *
view_title_text(session *ses)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !v->vstate)
        return nullptr;
    formatted_doc *d = v->document;
    int h = v->height, n = d->y, top = v->vstate->top_line;
    int len;
    unsigned char *indicator = str_new(&len);
    if (!indicator)
        return nullptr;
    const unsigned char *title = d->title && *d->title ? d->title : nullptr;
    if (n > h || (h <= 0 && n > 0)) {
        int page = 1, pages = 1;
        if (h > 0) {
            pages = (h + n - 1) / h;
            page = std::min((h / 2 + top) / h + 1, pages);
            if (top + h >= n)
                page = pages;
        }
        if (title)
            str_add_char(&indicator, &len, ' ');
        str_add(&indicator, &len, "(p");
        str_add_number(&indicator, &len, page);
        str_add(&indicator, &len, " of ");
        str_add_number(&indicator, &len, pages);
        str_add_char(&indicator, &len, ')');
    }
    if (!title)
        return indicator;
    int room = std::max(ses->term->width - 1 - utf8_width(indicator), 0);
    int tlen = utf8_prefix_for_width(title, room);
    int rlen;
    unsigned char *r = str_new(&rlen);
    if (r) {
        str_add_bytes(&r, &rlen, title, tlen);
        str_add(&r, &rlen, indicator);
    }
    mem_free(indicator);
    return r;
}

void
next_frame(session *ses, int step)
{
    location *loc = cur_loc(ses);
    if (!loc || !shows_frameset(ses->main_view))
        return;
    int count = 0;
    for (frame_view *v : list_range<frame_view>(&ses->frame_views))
        if (!shows_frameset(v))
            count++;
    count = std::max(count, 1);
    int sel = loc->vstate.selected_link + step;
    while (sel < 0)
        sel += count;
    loc->vstate.selected_link = sel % count;
    draw_session(ses);
}

// ---------------------------------------------------------------------------
// Keys and mouse events.

inline constexpr int PREFIX_MAX = 65536;

// Runs the command prefix_count times when a prefix was typed, else once.
template <class F>
static void
repeat_command(session *ses, F command)
{
    int n = ses->prefix_set ? ses->prefix_count : 1;
    for (int i = 0; i < n; i++)
        command();
}

static bool
is_prefix_digit(session *ses, frame_view *v, const event *ev)
{
    if (ev->x < '0' || ev->x > '9' || (!ses->prefix_set && ev->x == '0'))
        return false;
    return !v->document->options.numbered_links ||
           (ev->y & (KEY_MOD_CTRL | KEY_MOD_ALT));
}

static void
clear_prefix(session *ses)
{
    ses->prefix_set = 0;
    ses->prefix_count = 0;
}

// Shows the frame v as the whole page; false when v is no frame.
static bool
zoom_frame(session *ses, frame_view *v)
{
    if (v == ses->main_view || !v->vstate)
        return false;
    // The URL goes away with the frame's state when the page comes.
    unsigned char *u = str_dup(v->vstate->url);
    if (!u)
        return false;
    open_url(ses, u);
    mem_free(u);
    return true;
}

// 0: not used; 1: used, the view is to be drawn again; 2: used, and a new
// document is on its way; 3: used and drawn already.
static int
view_input_event(session *ses, frame_view *v, event *ev)
{
    if (!v->document || !v->vstate)
        return 0;
    if (ev->kind == EVENT_MOUSE) {
        clear_prefix(ses);
        int action = static_cast<int>(ev->b) & ~MOUSE_BUTTON_MASK;
        if (action != MOUSE_WHEEL)
            return link_mouse_event(ses, v, ev);
        scroll_lines(ses, v,
                     static_cast<int>(ev->b) == MOUSE_WHEEL_UP ? -2 : 2);
        return 1;
    }
    if (ev->kind != EVENT_KEY)
        return 0;
    // A text field or text area takes its keys first.
    if (edit_field_key(ses, v, ev, 0)) {
        clear_prefix(ses);
        return 3;
    }
    if (is_prefix_digit(ses, v, ev)) {
        int count = ses->prefix_set ? ses->prefix_count : 0;
        ses->prefix_count =
            std::min(count * 10 + static_cast<int>(ev->x - '0'), PREFIX_MAX);
        ses->prefix_set = 1;
        return 1;
    }
    int r = 1;
    int by_prefix = ses->prefix_set ? 1 : 0;
    switch (key_to_action(KEYMAP_MAIN, ev, nullptr)) {
    case ACT_DOWN:
        repeat_command(ses, [&] { link_down(ses, v); });
        break;
    case ACT_UP:
        repeat_command(ses, [&] { link_up(ses, v); });
        break;
    case ACT_ENTER:
        r = activate_link(ses, v);
        break;
    case ACT_VIEW_IMAGE:
        view_image(ses, v);
        break;
    case ACT_COPY_CLIPBOARD:
        if (unsigned char *text = link_description_of(ses, v)) {
            clipboard_write(text);
            mem_free(text);
        }
        break;
    case ACT_FIND_NEXT:
        search_next(ses, v, 0);
        break;
    case ACT_FIND_NEXT_BACK:
        search_previous(ses, v, 0);
        break;
    case ACT_SEARCH:
        search_box(ses, 1);
        break;
    case ACT_SEARCH_BACK:
        search_box(ses, -1);
        break;
    case ACT_PAGE_DOWN:
        repeat_command(ses, [&] { scroll_page_down(ses, v, 0); });
        break;
    case ACT_PAGE_UP:
        repeat_command(ses, [&] { scroll_page_up(ses, v, 0); });
        break;
    case ACT_HOME:
        repeat_command(ses, [&] { home(ses, v); });
        break;
    case ACT_END:
        repeat_command(ses, [&] { jump_to_end(ses, v); });
        break;
    case ACT_SCROLL_DOWN:
        repeat_command(ses, [&] { scroll_lines(ses, v, by_prefix ? 1 : 2); });
        break;
    case ACT_SCROLL_UP:
        repeat_command(ses, [&] { scroll_lines(ses, v, by_prefix ? -1 : -2); });
        break;
    case ACT_SCROLL_RIGHT:
        repeat_command(ses, [&] { scroll_columns(ses, v, by_prefix ? 1 : 8); });
        break;
    case ACT_SCROLL_LEFT:
        repeat_command(ses,
                       [&] { scroll_columns(ses, v, by_prefix ? -1 : -8); });
        break;
    case ACT_ZOOM_FRAME:
        r = zoom_frame(ses, v) ? 2 : 0;
        break;
    default:
        // With numbered links a digit asks for the number of a link.
        if (ev->x >= '1' && ev->x <= '9' &&
            !(ev->y & (KEY_MOD_CTRL | KEY_MOD_ALT)) &&
            v->document->options.numbered_links &&
            v->document->link_count > 0) {
            go_to_link_box(ses, static_cast<int>(ev->x - '0'));
            break;
        }
        r = 0;
    }
    clear_prefix(ses);
    return r;
}

static int
input_to_focus_view(session *ses, event *ev)
{
    frame_view *v = ses_focus_view(ses);
    if (!v)
        return 0;
    int r = view_input_event(ses, v, ev);
    if (r == 1) {
        draw_view(ses->term, v, true);
        draw_status_rows(ses);
        term_redraw_from(ses->win);
    }
    return r;
}

// Formats the session again after a change of its document options.
static void
reformat_session(session *ses)
{
    format_screen(ses);
    draw_session(ses);
    tell_cut_sources(ses);
    request_view_frames(ses, ses->main_view);
    start_extra_files(ses);
}

static void
toggle_html_plain(session *ses)
{
    frame_view *v = ses->main_view;
    if (!v || !v->vstate)
        return;
    v->vstate->plain = v->vstate->plain == 0 ? 1 : 0;
    reformat_session(ses);
}

static bool
contains(const frame_view *v, int x, int y)
{
    return v && x >= v->x && x < v->x + v->width && y >= v->y &&
           y < v->y + v->height;
}

// A mouse event goes to the frame under the pointer, which is selected
// first.
static void
mouse_to_frame(session *ses, event *ev)
{
    if (ev->y == 0 && (ev->b & MOUSE_ACTION_MASK) == MOUSE_DOWN) {
        // The press on the top row goes on to the bar, which picks the
        // title under it.
        terminal *term = ses->term;
        activate_main_menu(term, ses, -1);
        window *top = list_entry<window>(term->windows.next);
        if (top->handler == mainmenu_handler)
            top->handler(top, ev, 0);
        return;
    }
    frame_view *v = ses_focus_view(ses);
    if (!contains(v, ev->x, ev->y)) {
        int count = 0;
        for (frame_view *w : list_range<frame_view>(&ses->frame_views)) {
            (void)w;
            count++;
        }
        for (int i = 0; i < count && !contains(v, ev->x, ev->y); i++) {
            next_frame(ses, 1);
            v = ses_focus_view(ses);
        }
        if (!contains(v, ev->x, ev->y))
            return;
        draw_session(ses);
    }
    event rel = *ev;
    rel.x -= v->x;
    rel.y -= v->y;
    input_to_focus_view(ses, &rel);
}

// The Go to URL box, starting with the address of the page shown.
static void
goto_url_current(session *ses)
{
    location *loc = cur_loc(ses);
    unsigned char *url = nullptr;
    if (loc) {
        const unsigned char *u = loc->vstate.url;
        const char *post = std::strchr(as_chars(u), POST_MARK);
        url = mem_dup(u, post ? static_cast<int>(post - as_chars(u))
                              : static_cast<int>(std::strlen(as_chars(u))));
    }
    open_url_dialog(ses->term, ses, url);
    if (url)
        mem_free(url);
}

// Alt with a letter pulls down the menu whose title has that hot key; a
// letter that names no menu leaves the bar closed again.
static void
alt_key_to_menu(session *ses, event *ev)
{
    terminal *term = ses->term;
    activate_main_menu(term, ses, -1);
    window *top = list_entry<window>(term->windows.next);
    if (top->handler != mainmenu_handler)
        return;
    event plain = *ev;
    plain.y &= ~KEY_MOD_ALT;
    top->handler(top, &plain, 0);
    if (list_entry<window>(term->windows.next) == top)
        window_delete(top);
}

void
ses_input_event(session *ses, event *ev)
{
    if (ev->kind == EVENT_MOUSE) {
        mouse_to_frame(ses, ev);
        return;
    }
    if (ev->kind != EVENT_KEY)
        return;
    if (input_to_focus_view(ses, ev))
        return;
    switch (key_to_action(KEYMAP_MAIN, ev, nullptr)) {
    case ACT_BACK:
        ses_go_back(ses);
        break;
    case ACT_UNBACK:
        ses_go_unback(ses);
        break;
    case ACT_RELOAD:
        reload(ses, -1);
        break;
    case ACT_NEXT_FRAME:
        next_frame(ses, 1);
        break;
    case ACT_PREVIOUS_FRAME:
        next_frame(ses, -1);
        break;
    case ACT_DOCUMENT_INFO:
        document_info(ses);
        break;
    case ACT_HEADER_INFO:
        header_info(ses);
        break;
    case ACT_OPEN_NEW_WINDOW:
        open_new_console(ses->term, page_window_starter, ses);
        break;
    case ACT_OPEN_LINK_IN_NEW_WINDOW:
        open_new_console(ses->term, link_window_starter, ses);
        break;
    case ACT_DOWNLOAD:
        if (!anonymous)
            download_selected_link(ses, ses_focus_view(ses));
        break;
    case ACT_COOKIES_LOAD:
        if (!anonymous)
            cookies_load();
        break;
    case ACT_TOGGLE_HTML_PLAIN:
        toggle_html_plain(ses);
        break;
    case ACT_TOGGLE_DISPLAY_IMAGES:
        ses->doc_prefs.images = !ses->doc_prefs.images;
        reformat_session(ses);
        break;
    case ACT_TOGGLE_DISPLAY_TABLES:
        ses->doc_prefs.tables = !ses->doc_prefs.tables;
        reformat_session(ses);
        break;
    case ACT_MENU:
        activate_main_menu(ses->term, ses, -1);
        break;
    case ACT_FILE_MENU:
        activate_main_menu(ses->term, ses, 0);
        break;
    case ACT_GOTO_URL:
        open_url_dialog(ses->term, ses, nullptr);
        break;
    case ACT_GOTO_URL_CURRENT:
        goto_url_current(ses);
        break;
    case ACT_ADD_BOOKMARK:
        if (!anonymous)
            bookmark_add_dialog(ses->term, ses);
        break;
    case ACT_BOOKMARK_MANAGER:
        if (!anonymous)
            bookmark_manager(ses->term, ses);
        break;
    case ACT_QUIT:
        confirm_exit(ses, ev->x == KEY_CTRL_C);
        break;
    case ACT_REALLY_QUIT:
        confirm_exit(ses, 1);
        break;
    default:
        // The interrupt quits when no key is bound to it.
        if (ev->x == KEY_CTRL_C)
            confirm_exit(ses, 1);
        else if (ev->y & KEY_MOD_ALT)
            alt_key_to_menu(ses, ev);
        break;
    }
    clear_prefix(ses);
}

// What the bookmark dialogs may ask of a session.

static void
bookmark_go_to_url(void *ses, const unsigned char *url)
{
    open_url(static_cast<session *>(ses), url);
}

static unsigned char *
bookmark_current_url(void *ses)
{
    location *loc = cur_loc(static_cast<session *>(ses));
    if (!loc)
        return nullptr;
    const unsigned char *u = loc->vstate.url;
    const char *post = std::strchr(as_chars(u), POST_MARK);
    return mem_dup(u, post ? static_cast<int>(post - as_chars(u))
                           : static_cast<int>(std::strlen(as_chars(u))));
}

static unsigned char *
bookmark_current_title(void *ses)
{
    frame_view *v = ses_focus_view(static_cast<session *>(ses));
    if (!v || !v->document || !v->document->title)
        return nullptr;
    return str_dup(v->document->title);
}

const bookmark_session_ops session_bookmark_ops = {
    .go_to_url = bookmark_go_to_url,
    .current_url = bookmark_current_url,
    .current_title = bookmark_current_title,
};

// What the main menu may ask of a session.

static unsigned char *
menu_history_url(void *data, int forward, int n)
{
    auto *ses = static_cast<session *>(data);
    list_anchor *list = forward ? &ses->unhistory : &ses->history;
    list_anchor *a = list->next;
    for (int i = forward ? 1 : 0; i < n && a != list; i++)
        a = a->next;
    if (a == list)
        return nullptr;
    const unsigned char *u = list_entry<location>(a)->vstate.url;
    const char *post = std::strchr(as_chars(u), POST_MARK);
    return mem_dup(u, post ? static_cast<int>(post - as_chars(u))
                           : static_cast<int>(std::strlen(as_chars(u))));
}

static void
menu_go_history(void *ses, int forward, int steps)
{
    ses_go_history(static_cast<session *>(ses), forward, steps);
}

static void
menu_go_to_url(void *ses, const unsigned char *url)
{
    open_url(static_cast<session *>(ses), url);
}

static void
menu_reload(void *ses)
{
    reload(static_cast<session *>(ses), -1);
}

static void
menu_toggle_html_plain(void *ses)
{
    toggle_html_plain(static_cast<session *>(ses));
}

static void
menu_get_doc_options(void *data, doc_options *o)
{
    prefs_to_options(static_cast<session *>(data)->doc_prefs, o);
}

static void
menu_set_doc_options(void *data, const doc_options *o)
{
    auto *ses = static_cast<session *>(data);
    session_doc_prefs &p = ses->doc_prefs;
    p.assume_codepage = o->assume_codepage;
    p.hard_assume = o->hard_assume;
    p.use_document_colours = o->use_document_colours;
    p.avoid_dark_on_black = o->avoid_dark_on_black;
    p.tables = o->tables;
    p.frames = o->frames;
    p.images = o->images;
    p.margin = o->margin;
    p.numbered_links = o->numbered_links;
    p.table_order = o->table_order;
    reformat_session(ses);
}

static void
menu_search(void *ses, int d)
{
    search_box(static_cast<session *>(ses), d);
}

// Find next and previous act on the frame that has the keyboard, and draw
// it as the key would.
static void
menu_find_next(void *data, int d)
{
    auto *ses = static_cast<session *>(data);
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !v->vstate)
        return;
    if (d > 0)
        search_next(ses, v, 0);
    else
        search_previous(ses, v, 0);
    draw_view(ses->term, v, true);
    draw_status_rows(ses);
    term_redraw_from(ses->win);
}

static void
menu_document_info(void *ses)
{
    document_info(static_cast<session *>(ses));
}

static void
menu_zoom_frame(void *data)
{
    auto *ses = static_cast<session *>(data);
    if (frame_view *v = ses_focus_view(ses))
        zoom_frame(ses, v);
}

static void
menu_link_menu(terminal *term, void *ses)
{
    show_link_menu(term, nullptr, static_cast<session *>(ses));
}

static void
menu_new_window(terminal *term, void *ses)
{
    open_new_console(term, page_window_starter, static_cast<session *>(ses));
}

static void
menu_downloads_menu(terminal *term, void *ses)
{
    menu_downloads(term, nullptr, ses);
}

static void
menu_save_as(void *ses)
{
    save_document_as(static_cast<session *>(ses));
}

static void
menu_save_url_as(void *ses, const unsigned char *url)
{
    save_url_as(static_cast<session *>(ses), url);
}

static void
menu_save_formatted(void *ses)
{
    save_formatted_command(static_cast<session *>(ses));
}

static void
menu_confirm_exit(void *ses, int really)
{
    confirm_exit(static_cast<session *>(ses), really);
}

const menu_session_ops session_menu_ops = {
    .history_url = menu_history_url,
    .go_history = menu_go_history,
    .go_to_url = menu_go_to_url,
    .reload = menu_reload,
    .toggle_html_plain = menu_toggle_html_plain,
    .get_doc_options = menu_get_doc_options,
    .set_doc_options = menu_set_doc_options,
    .confirm_exit = menu_confirm_exit,
    .search = menu_search,
    .find_next = menu_find_next,
    .document_info = menu_document_info,
    .zoom_frame = menu_zoom_frame,
    .link_menu = menu_link_menu,
    .new_window_ways = new_console_ways,
    .new_window = menu_new_window,
    .downloads_menu = menu_downloads_menu,
    .save_as = menu_save_as,
    .save_url_as = menu_save_url_as,
    .save_formatted = menu_save_formatted,
};
