// document/frames.cpp: the frameset grid with its sizes, and the FRAMESET,
// FRAME, IFRAME and NOFRAMES elements.
#include "document/frames.h"

#include "document/html.h"
#include "document/html_r.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// The grid.

// No terminal has more cells in a row or a column; bounding the area keeps
// every sum of sizes far inside 64 bits.
static constexpr int MAX_FRAMESET_AREA = 100000;
// A relative share larger than this says nothing more.
static constexpr long long MAX_FRAME_SHARE = 1000000;

frameset_layout *
make_frameset(formatted_doc *doc, const frameset_request *rq)
{
    if (rq->x <= 0 || rq->y <= 0)
        internal_error("zero size of frameset");
    if (rq->parent ? frameset_full(rq->parent) : doc->frameset != nullptr)
        return nullptr;
    long long n = static_cast<long long>(rq->x) * rq->y;
    if (n > INT32_MAX / static_cast<long long>(sizeof(frame_cell)))
        return nullptr;
    std::size_t size = sizeof(frameset_layout) +
                       static_cast<std::size_t>(n) * sizeof(frame_cell);
    auto *fs = static_cast<frameset_layout *>(mem_alloc(size));
    if (!fs)
        return nullptr;
    std::memset(static_cast<void *>(fs), 0, size);
    fs->n = static_cast<int>(n);
    fs->x = rq->x;
    fs->y = rq->y;
    fs->depth = rq->parent ? rq->parent->depth + 1 : 0;
    frame_cell *cells = frameset_cells(fs);
    for (int i = 0; i < fs->n; i++) {
        cells[i].width = rq->widths[i % fs->x];
        cells[i].height = rq->heights[i / fs->x];
    }
    if (!rq->parent)
        doc->frameset = fs;
    else
        (void)add_frame_cell(rq->parent, fs, nullptr, nullptr);
    return fs;
}

bool
add_frame_cell(frameset_layout *fs, frameset_layout *sub,
               const unsigned char *name, const unsigned char *url)
{
    if (frameset_full(fs))
        return false;
    frame_cell &c = frameset_cells(fs)[fs->fill_y * fs->x + fs->fill_x];
    c.subframe = sub;
    if (name) {
        c.name = str_dup(name);
        c.url = str_dup(url ? url : as_bytes(""));
        if (!c.name || !c.url) {
            // The frame is skipped; the grid goes on at the next cell.
            if (c.name)
                mem_free(c.name);
            if (c.url)
                mem_free(c.url);
            c.name = c.url = nullptr;
        }
    }
    if (++fs->fill_x >= fs->x) {
        fs->fill_x = 0;
        fs->fill_y++;
    }
    return true;
}

void
free_frameset(frameset_layout *fs)
{
    if (!fs)
        return;
    frame_cell *cells = frameset_cells(fs);
    for (int i = 0; i < fs->n; i++) {
        free_frameset(cells[i].subframe); // At most MAX_FRAME_DEPTH deep.
        if (cells[i].name)
            mem_free(cells[i].name);
        if (cells[i].url)
            mem_free(cells[i].url);
    }
    mem_free(fs);
}

// ---------------------------------------------------------------------------
// Sizes.

// One entry of a list: a size in cells (positive, or 0), or a relative
// share as a negative number.
static long long
frame_size(const unsigned char *p, const unsigned char *stop, int total,
           int pixels)
{
    while (p < stop && html_space(*p))
        p++;
    long long n = 0;
    bool digits = false;
    for (; p < stop && *p >= '0' && *p <= '9'; p++) {
        digits = true;
        if (n < 1000000000)
            n = n * 10 + (*p - '0');
    }
    if (p < stop && *p == '%')
        return std::min<long long>(n * total / 100, total);
    if (p < stop && *p == '*')
        return -std::clamp<long long>(digits && n ? n : 1, 1, MAX_FRAME_SHARE);
    return std::min<long long>((n + (pixels - 1) / 2) / pixels, total);
}

// Hands out the spare cells of an area that the fixed sizes do not fill to
// the relative entries, by their shares.
static void
share_spare_cells(long long *s, int count, long long spare)
{
    long long weight = 0;
    for (int i = 0; i < count; i++)
        if (s[i] < 0)
            weight -= s[i];
    long long rest = spare;
    long long *grow =
        s + count; // The second half of the array: the shares' growth.
    for (int i = 0; i < count; i++) {
        grow[i] = 0;
        if (s[i] < 0) {
            grow[i] = -s[i] * spare / weight;
            rest -= grow[i];
        }
    }
    if (rest < 0)
        internal_error("parse_frame_widths: q < 0");
    for (int i = 0; i < count && rest > 0; i++)
        if (s[i] < 0) {
            grow[i]++;
            rest--;
        }
    if (rest > 0)
        internal_error("parse_frame_widths: q > 0");
    for (int i = 0; i < count; i++)
        s[i] = std::max<long long>(s[i], 1) + grow[i];
}

// Scales sizes that need `excess` cells more than the area has (less when
// negative) so that they fill it, each frame keeping at least one cell
// where the cells allow.
static void
scale_sizes(long long *s, int count, long long excess)
{
    long long d = 0;
    for (int i = 0; i < count; i++) {
        s[i] = std::max<long long>(s[i], 1);
        d += s[i];
    }
    long long q = excess;
    for (int i = 0; i < count; i++) {
        long long scaled = s[i] * (d - excess) / d;
        q -= s[i] - scaled;
        s[i] = scaled;
    }
    while (q != 0) {
        bool changed = false;
        for (int i = 0; i < count && q != 0; i++) {
            if (q < 0) {
                s[i]++;
                q++;
                changed = true;
            } else if (s[i] > 1) {
                s[i]--;
                q--;
                changed = true;
            }
        }
        if (!changed)
            break;
    }
}

// Cells the frames larger than `level` have above it.
static long long
cells_above(const long long *s, int count, long long level)
{
    long long sum = 0;
    for (int i = 0; i < count; i++)
        sum += std::max<long long>(s[i] - level, 0);
    return sum;
}

// Gives every frame that got nothing one cell, taken a cell at a time from
// the frame that is then the largest (the first of equals). Searching the
// list for the largest once per empty frame is quadratic, seconds for the
// thousands of frames a wide area holds; the result is the same when the
// largest frames come down to the level found by bisection and the cells
// still missing come from the first frames at that level. The sizes hold
// at least one cell per frame, so while a frame is empty the largest has
// two or more and none is emptied by giving.
static void
fill_empty_frames(long long *s, int count)
{
    long long empty = 0, largest = 0;
    for (int i = 0; i < count; i++) {
        empty += s[i] == 0;
        largest = std::max(largest, s[i]);
    }
    if (empty == 0)
        return;
    // The lowest level with no more cells above it than the empty frames
    // need.
    long long level = 1, high = std::max<long long>(largest, 1);
    while (level < high) {
        long long mid = level + (high - level) / 2;
        if (cells_above(s, count, mid) <= empty)
            high = mid;
        else
            level = mid + 1;
    }
    long long rest = level > 1 ? empty - cells_above(s, count, level) : 0;
    for (int i = 0; i < count; i++) {
        if (s[i] == 0) {
            s[i] = 1;
        } else if (s[i] >= level) {
            s[i] = level;
            if (rest > 0) {
                s[i]--;
                rest--;
            }
        }
    }
}

int
parse_frame_widths(const unsigned char *text, int total, int pixels,
                   int **sizes, int *count)
{
    *sizes = nullptr;
    *count = 0;
    total = std::clamp(total, 1, MAX_FRAMESET_AREA);
    pixels = std::max(pixels, 1);
    // As many frames as fit side by side with their separators.
    int limit = (total + 1) / 2, n = 1;
    for (const unsigned char *p = text; *p && n < limit; p++)
        if (*p == ',')
            n++;

    // The sizes, then room for the growth of each relative entry.
    auto *s = mem_calloc<long long>(2 * static_cast<std::size_t>(n));
    auto *out = mem_calloc<int>(static_cast<std::size_t>(n));
    if (!s || !out) {
        if (s)
            mem_free(s);
        if (out)
            mem_free(out);
        return -1;
    }
    const unsigned char *p = text;
    bool relative = false;
    long long needed = 2LL * n - 1; // One cell each and the separators.
    for (int i = 0; i < n; i++) {
        const unsigned char *stop = p;
        while (*stop && *stop != ',')
            stop++;
        s[i] = frame_size(p, stop, total, pixels);
        if (s[i] < 0)
            relative = true;
        else if (s[i] > 1)
            needed += s[i] - 1;
        p = *stop ? stop + 1 : stop;
    }
    if (needed < total && relative)
        share_spare_cells(s, n, total - needed);
    else
        scale_sizes(s, n, needed - total);

    fill_empty_frames(s, n);
    for (int i = 0; i < n; i++)
        out[i] = static_cast<int>(std::clamp<long long>(s[i], 0, total));
    mem_free(s);
    *sizes = out;
    *count = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Elements.

static bool
in_document()
{
    return call_special(SPECIAL_IN_DOCUMENT, nullptr) != nullptr;
}

void
frameset_handler(const unsigned char *attrs)
{
    const doc_options *o = current_doc_options;
    if (!o->frames || !in_document())
        return;
    stack_item *e = stack_top();
    frameset_layout *parent = e->frameset;
    int width = o->width, height = o->height;
    if (parent) {
        if (frameset_full(parent))
            return;
        if (parent->depth >= MAX_FRAME_DEPTH) {
            // Deeper than any layout goes: the cell stays empty and nothing
            // inside makes frames.
            (void)add_frame_cell(parent, nullptr, nullptr, nullptr);
            e->hidden = 1;
            e->keep = 1;
            return;
        }
        const frame_cell &c =
            frameset_cells(parent)[parent->fill_y * parent->x + parent->fill_x];
        width = c.width;
        height = c.height;
    }
    unsigned char *cols = attr_get(attrs, "cols");
    unsigned char *rows = attr_get(attrs, "rows");
    int *widths = nullptr, *heights = nullptr, nx = 0, ny = 0;
    if (parse_frame_widths(cols ? cols : as_bytes("100%"), width,
                           FRAME_COL_PIXELS, &widths, &nx) == 0 &&
        parse_frame_widths(rows ? rows : as_bytes("100%"), height,
                           FRAME_ROW_PIXELS, &heights, &ny) == 0 &&
        nx > 0 && ny > 0) {
        frameset_request rq = {parent, nx, ny, widths, heights};
        e->frameset =
            static_cast<frameset_layout *>(call_special(SPECIAL_FRAMESET, &rq));
    }
    unsigned char *owned[] = {cols, rows};
    for (unsigned char *s : owned)
        if (s)
            mem_free(s);
    int *arrays[] = {widths, heights};
    for (int *a : arrays)
        if (a)
            mem_free(a);
}

void
frame_handler(const unsigned char *attrs)
{
    text_style &t = stack_top()->text;
    unsigned char *url = nullptr;
    if (unsigned char *src = attr_get_url(attrs, "src")) {
        url = join_base_url(src, t.base_url);
        mem_free(src);
    }
    if (!url && !(url = str_dup("")))
        return;
    unsigned char *name = attr_get(attrs, "name");
    if (name && !*name) {
        mem_free(name);
        name = nullptr;
    }
    if (!name && !(name = str_dup(url))) {
        mem_free(url);
        return;
    }
    frameset_layout *fs = stack_top()->frameset;
    if (current_doc_options->frames && fs) {
        if (in_document()) {
            frame_request rq = {fs, name, url};
            call_special(SPECIAL_FRAME, &rq);
        }
    } else {
        put_link_line("Frame: ", name, url, as_bytes(""));
    }
    mem_free(name);
    mem_free(url);
}

void
iframe_handler(const unsigned char *attrs)
{
    unsigned char *src = attr_get_url(attrs, "src");
    if (!src)
        return;
    const unsigned char *self = current_doc_options->frame_name;
    unsigned char *name = attr_get(attrs, "name");
    if (name && *name)
        put_link_line("IFrame: ", name, src, self);
    else
        put_link_line("", as_bytes("IFrame"), src, self);
    if (name)
        mem_free(name);
    mem_free(src);
}

void
noframes_handler(const unsigned char *)
{
    // What a page offers readers without frames; with frames the frameset
    // is shown instead.
    if (current_doc_options->frames) {
        stack_top()->hidden = 1;
        stack_top()->keep = 1;
    }
}
