// viewer/search.cpp: search forwards and backwards, the highlight of the
// matches and the links inside them.
#include "viewer/search.h"

#include "core/unicode.h"
#include "document/doc_index.h"
#include "document/html_r.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "viewer/links.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <algorithm>
#include <climits>
#include <cstring>

// Finds a text in a document's search index and maps matched entries back to cells and links. A
// search command keeps its text in the session, walks the document in blocks as high as the view,
// scrolls to a block that has a match and then selects a link there. The walk and the highlighting
// share one way of narrowing the index to some lines and comparing entries, and both need
// make_search_index to have succeeded first. Link selection starts from the highlighted cells, so
// it depends on the scroll position set before it.
input_history search_history = {
    0, {&search_history.entries, &search_history.entries}};

// ---------------------------------------------------------------------------
// Matching.

namespace {

// A search text as characters.
struct search_chars {
    cell_code *c = nullptr;
    int n = 0;

    search_chars() = default;
    // The destructor frees c, so a copy sharing the pointer would free it twice.
    search_chars(const search_chars &) = delete;
    search_chars &operator=(const search_chars &) = delete;
    ~search_chars()
    {
        if (c)
            mem_free(c);
    }

    // False when memory ran out or the text is empty. Marks join the
    // character before them as they do in the document, so that the
    // text reads as the same codes; a mark with nothing before it stays
    // a character of its own, which matches nothing.
    bool set(const unsigned char *text)
    {
        int len = static_cast<int>(std::strlen(as_chars(text)));
        if (len == 0)
            return false;
        // One cell per byte is enough: a character takes at least one byte, and joined marks only
        // shrink the result.
        c = mem_calloc<cell_code>(static_cast<std::size_t>(len));
        if (!c)
            return false;
        for (int i = 0; i < len;) {
            int used;
            std::int32_t u = utf8_decode(text + i, len - i, &used);
            // Advancing by at least one byte keeps the loop moving even when the decoder reports
            // nothing used.
            i += std::max(used, 1);
            if (u < 0) {
                c[n++] = text[i - 1];
                continue;
            }
            auto ch = static_cast<cell_code>(u);
            if (n > 0 && unicode_is_mark(ch)) {
                std::uint32_t marks[CELL_CLUSTER_MARKS];
                int k = 0;
                marks[k++] = ch;
                // The marks that follow, so that one cluster is looked up.
                for (int used_next; i < len; i += used_next) {
                    std::int32_t m = utf8_decode(text + i, len - i, &used_next);
                    if (m < 0 || !unicode_is_mark(static_cast<cell_code>(m)))
                        break;
                    // Marks beyond CELL_CLUSTER_MARKS are still consumed but dropped; otherwise
                    // they would come back in the outer loop as a second cluster on the same
                    // character.
                    if (k < CELL_CLUSTER_MARKS)
                        marks[k++] = static_cast<cell_code>(m);
                }
                c[n - 1] = cell_code_add_marks(c[n - 1], marks, k);
                continue;
            }
            c[n++] = ch;
        }
        return true;
    }
};

} // namespace

// Folds a to z and leaves other codes as they are, so letters outside ASCII must match exactly.
static cell_code
fold(cell_code c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Whether the text matches the index from entry s on.
static bool
matches_at(const formatted_doc *d, int s, const search_chars &t)
{
    // The whole text must fit in the index: with 10 entries and 3 characters, 7 is the last start
    // accepted.
    if (s < 0 || s + t.n > d->search_count)
        return false;
    for (int i = 0; i < t.n; i++)
        if (fold(d->search[s + i].c) != fold(t.c[i]))
            return false;
    return true;
}

// The entries where a match of l characters touching lines y .. y + h - 1
// may start: [*from, *to]; false when there is none.
static bool
search_entry_range(const formatted_doc *d, int y, int h, int l, int *from,
                   int *to)
{
    // The range reaches back l entries before the block, so matches that begin above it are tried
    // too. With entries 20 to 45 on the lines and l = 3, starts run from 17 to 45, or to
    // search_count - 3 if that is smaller. A start at 17 covers 17 to 19, and entry 20 after it is
    // the one block_has_match goes by.
    int lo = INT_MAX, hi = -1;
    for (int k = std::max(y, 0); k < y + h && k < d->y; k++) {
        // A line without entries holds -1, which would win the minimum and must be skipped there;
        // in the maximum below it does no harm.
        if (d->line_first_search[k] != -1)
            lo = std::min(lo, d->line_first_search[k]);
        hi = std::max(hi, d->line_last_search[k]);
    }
    if (hi == -1)
        return false;
    *from = std::max(lo - l, 0);
    *to = std::min(hi, d->search_count - l);
    // A text longer than the whole index makes *to negative, and the empty range is reported as no
    // match.
    return *from <= *to;
}

// Whether a match ends in lines y .. y + h - 1, and the columns its cells
// cover in *min and *max (when given).
static bool
block_has_match(const formatted_doc *d, int y, int h, const search_chars &t,
                int *min, int *max)
{
    int from, to;
    if (!search_entry_range(d, y, h, t.n, &from, &to))
        return false;
    // These starting values leave *max below *min when the matched entries cover no cells, which
    // the caller tests before it scrolls sideways.
    if (min) {
        *min = INT_MAX;
        *max = 0;
    }
    bool found = false;
    for (int s = from; s <= to; s++) {
        if (!matches_at(d, s, t))
            continue;
        // The line of the entry after the match decides, or at the end of
        // the text the line of its last character.
        int after = std::min(s + t.n, d->search_count - 1);
        int line = d->search[after].y;
        if (line < y || line >= y + h)
            continue;
        if (!min)
            return true;
        // With columns wanted the scan goes on, so *min and *max span every match counted for the
        // block, not just the first.
        found = true;
        for (int i = s; i < s + t.n; i++) {
            const search_entry &e = d->search[i];
            if (e.n <= 0)
                continue;
            *min = std::min(*min, e.x);
            *max = std::max(*max, e.x + e.n);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// Matches on the screen.

doc_point *
visible_match_cells(frame_view *v, int *count)
{
    *count = 0;
    formatted_doc *d = v->document;
    location_view *vs = v->vstate;
    // The view refers to the text through a pointer to its owner's pointer, so both levels and the
    // first byte are checked before the index is built.
    if (!d || !vs || !v->search_text_ref || !*v->search_text_ref ||
        !**v->search_text_ref || !make_search_index(d))
        return nullptr;
    search_chars t;
    if (!t.set(*v->search_text_ref))
        return nullptr;
    int from, to;
    if (!search_entry_range(d, vs->top_line, v->height, t.n, &from, &to))
        return nullptr;
    doc_point *points = nullptr;
    int allocated = 0;
    for (int s = from; s <= to; s++) {
        if (!matches_at(d, s, t))
            continue;
        for (int i = s; i < s + t.n; i++) {
            const search_entry &e = d->search[i];
            // An entry may cover several cells. They are clipped one by one, so a match cut by the
            // view's edge still yields its visible part.
            for (int k = 0; k < e.n; k++) {
                // Document to screen: with v->x = 5, left_col = 10 and e.x = 12, the first cell is
                // at screen column 7.
                int sx = v->x + e.x + k - vs->left_col;
                int sy = v->y + e.y - vs->top_line;
                if (sx < v->x || sx >= v->x + v->width || sy < v->y ||
                    sy >= v->y + v->height)
                    continue;
                if (!array_reserve(&points, &allocated, *count + 1L)) {
                    if (points)
                        mem_free(points);
                    *count = 0;
                    // When memory runs out the partial array is dropped and the count reset, so
                    // callers get a complete list or none.
                    return nullptr;
                }
                // Points are stored in document coordinates, which lets match_set compare them
                // directly with link runs.
                points[(*count)++] = {e.x + k, e.y};
            }
        }
    }
    return points;
}

void
highlight_matches(terminal *term, frame_view *v)
{
    int n;
    doc_point *points = visible_match_cells(v, &n);
    if (!points)
        return;
    for (int i = 0; i < n; i++) {
        // Undoes the document coordinates with the same offsets used for clipping, so the view
        // must not scroll between the two steps.
        int sx = v->x + points[i].x - v->vstate->left_col;
        int sy = v->y + points[i].y - v->vstate->top_line;
        attr_byte a = cell_attr(term_get_cell(term, sx, sy));
        // Foreground and background are swapped from what the cell holds now, so the view's
        // contents must already be on the terminal. ATTR_FRAME is passed on because the attribute
        // is built anew.
        term_set_color(term, sx, sy,
                       make_attr(attr_bg(a), attr_fg(a), a & ATTR_FRAME));
    }
    mem_free(points);
}

// ---------------------------------------------------------------------------
// Links inside matches.

namespace {

// The matched points with a table of flags by position, so that a link's
// cells are compared with the points only where a flag is set.
struct match_set {
    static constexpr int SLOTS = 4096;
    doc_point *points = nullptr;
    int count = 0;
    bool slot[SLOTS] = {};

    // Different points can share a slot: (3, 2) and (67, 1) both give 131. Unsigned arithmetic
    // keeps the index from going negative.
    static int slot_of(int x, int y)
    {
        return static_cast<int>(
            (static_cast<unsigned>(y) * 64u + static_cast<unsigned>(x)) %
            SLOTS);
    }

    explicit match_set(frame_view *v)
    {
        points = visible_match_cells(v, &count);
        for (int i = 0; i < count; i++)
            slot[slot_of(points[i].x, points[i].y)] = true;
    }
    match_set(const match_set &) = delete;
    match_set &operator=(const match_set &) = delete;
    ~match_set()
    {
        if (points)
            mem_free(points);
    }

    // A clear flag proves the point is absent; a set one may come from another point in the same
    // slot, so the list is then scanned.
    bool holds(int x, int y) const
    {
        if (!slot[slot_of(x, y)])
            return false;
        for (int i = 0; i < count; i++)
            if (points[i].x == x && points[i].y == y)
                return true;
        return false;
    }

    // One shared cell is enough, so a match that covers just part of a link's text selects it.
    bool overlaps(const doc_link *l) const
    {
        for (const doc_run &r : link_runs(l))
            for (int k = 0; k < r.len; k++)
                if (holds(r.x + k, r.y))
                    return true;
        return false;
    }
};

} // namespace

int
select_link_in_match(frame_view *v, int d)
{
    location_view *vs = v->vstate;
    formatted_doc *doc = v->document;
    if (!vs || !doc)
        return 1;
    if (d == 1 || d == -1) {
        // Continuing starts beyond the current link. With no selection or no further visible link,
        // an end link is picked and 1 returned without testing it, which tells the search to move
        // on to another block.
        if (vs->selected_link == -1 ||
            !step_to_link(v, vs->selected_link + d, d, link_visible, nullptr)) {
            pick_visible_link(v, d, 0);
            return 1;
        }
    } else {
        // Halving turns 2 and -2 into the step 1 or -1 used from here on.
        d /= 2;
        pick_visible_link(v, d, 0);
        if (vs->selected_link == -1)
            return 1;
    }
    match_set matches(v);
    while (vs->selected_link >= 0) {
        if (matches.overlaps(&doc->links[vs->selected_link]))
            return 0;
        // step_to_link moves the selection itself, which is what advances the loop. On failure it
        // clears the selection, and the pick after the loop sets one again.
        if (!step_to_link(v, vs->selected_link + d, d, link_visible, nullptr))
            break;
    }
    pick_visible_link(v, d, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// The commands.

static void
search_message(session *ses, int text)
{
    message_box(ses->term, nullptr, ui_ref(T_SEARCH), ALIGN_CENTER,
                {ui_ref(text)}, nullptr,
                {{ui_ref(T_CANCEL), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

static void
search_in_direction(session *ses, frame_view *v, int from_start, int dir)
{
    formatted_doc *d = v ? v->document : nullptr;
    location_view *vs = v ? v->vstate : nullptr;
    if (!d || !vs || d->frameset)
        return;
    // A view too small for a line still walks the document line by line.
    int h = std::max(v->height, 1);
    int n = d->y;
    int p = vs->top_line;
    // Find next first tries another matching link on the current page and leaves the scroll
    // position alone if there is one. Without one the walk starts a view height further, so the
    // page just seen is not found again at once. When the session has no search_text yet, the walk
    // starts at the current page instead.
    if (!from_start && ses->search_text) {
        if (select_link_in_match(v, dir) == 0)
            return;
        p += dir * h;
    }
    if (!ses->search_text) {
        if (!ses->last_search_text) {
            search_message(ses, T_NO_PREVIOUS_SEARCH);
            return;
        }
        // The session frees the two texts separately, so search_text needs its own copy.
        ses->search_text = str_dup(ses->last_search_text);
        if (!ses->search_text)
            return;
    }
    search_chars t;
    // The extra h lets the walk wrap round and cover the part before its start. With n = 100, h =
    // 30 and a start at 40, going forward, the blocks begin at 40, 70, 100, 0 and 30.
    if (make_search_index(d) && t.set(ses->search_text))
        for (long walked = 0; walked < static_cast<long>(n) + h; walked += h) {
            int min, max;
            if (block_has_match(d, p, h, t, &min, &max)) {
                vs->top_line = p;
                if (max >= min) {
                    // The right edge is handled first and the left edge second, so the start of
                    // the match wins when it is wider than the view. With width 80, left_col 0 and
                    // columns 90 to 100, left_col becomes 20.
                    if (max > vs->left_col + v->width)
                        vs->left_col = max - v->width;
                    if (min < vs->left_col)
                        vs->left_col = min;
                }
                ensure_visible_selection(v);
                // The doubled direction starts from the visible links of the new position rather
                // than the old selection, so the scrolling above must come first. The result is
                // ignored because a match without a link is still a hit.
                select_link_in_match(v, 2 * dir);
                return;
            }
            p += dir * h;
            if (p > n)
                p = 0;
            // With n = 100 and h = 30 this gives 90; an empty document gives 0.
            if (p < 0)
                p = (n - 1) / h * h; // The start of the last page.
        }
    search_message(ses, T_SEARCH_STRING_NOT_FOUND);
}

void
search_next(session *ses, frame_view *v, int from_start)
{
    search_in_direction(ses, v, from_start, ses->search_dir < 0 ? -1 : 1);
}

// Reverses the stored direction, so after a backward search this command goes forward.
void
search_previous(session *ses, frame_view *v, int from_start)
{
    search_in_direction(ses, v, from_start, ses->search_dir < 0 ? 1 : -1);
}

static void
begin_search(session *ses, const unsigned char *text, int dir)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document || !text || !*text)
        return;
    unsigned char *a = str_dup(text);
    unsigned char *b = str_dup(text);
    // Both copies are made before the old texts are freed, so a failure leaves the previous search
    // intact.
    if (!a || !b) {
        if (a)
            mem_free(a);
        if (b)
            mem_free(b);
        return;
    }
    if (ses->search_text)
        mem_free(ses->search_text);
    if (ses->last_search_text)
        mem_free(ses->last_search_text);
    ses->search_text = a;
    ses->last_search_text = b;
    ses->search_dir = dir;
    // The text and direction must be stored before this call, which reads them from the session.
    // Passing 1 makes the walk begin with the page now shown.
    search_next(ses, v, 1);
    draw_view(ses->term, v, true);
    draw_status_rows(ses);
}

void
start_search(session *ses, const unsigned char *text)
{
    begin_search(ses, text, 1);
}

void
start_search_back(session *ses, const unsigned char *text)
{
    begin_search(ses, text, -1);
}

static void
search_entered(void *data, unsigned char *text)
{
    start_search(static_cast<session *>(data), text);
}

static void
search_back_entered(void *data, unsigned char *text)
{
    start_search_back(static_cast<session *>(data), text);
}

// The longest search text, in bytes with its NUL.
inline constexpr int SEARCH_TEXT_SIZE = 256;

void
search_box(session *ses, int d)
{
    frame_view *v = ses_focus_view(ses);
    if (!v || !v->document)
        return;
    // The session travels as the box's data and comes back as the first argument of the chosen
    // callback. Both directions share one history.
    input_box(ses->term, nullptr, ui_ref(d > 0 ? T_SEARCH : T_SEARCH_BACKWARD),
              ui_ref(T_SEARCH_FOR_TEXT), ui_ref(T_OK), ui_ref(T_CANCEL), ses,
              &search_history, SEARCH_TEXT_SIZE, nullptr, 0, 0, nullptr,
              d > 0 ? search_entered : search_back_entered, nullptr);
}
