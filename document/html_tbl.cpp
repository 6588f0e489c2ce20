// document/html_tbl.cpp: table layout: the grid read from the source, the
// cells measured, the width shared out among the columns, the rows made
// high enough, the cells formatted in place and the frame drawn around
// them.
#include "document/html_tbl.h"

#include "document/html.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

long table_cell_passes;

// table_layout.frame: the outer edges that get a border.
enum : int {
    FRAME_ABOVE = 1,
    FRAME_BELOW = 2,
    FRAME_LHS = 4,
    FRAME_RHS = 8,
    FRAME_BOX = 15,
};

// table_layout.rules: the inner lines that are drawn.
enum : int {
    RULES_NONE = 0,
    RULES_ROWS = 1,
    RULES_COLS = 2,
    RULES_ALL = 3,
    RULES_GROUPS = 4,
};

// table_cell.valign.
enum : int {
    VALIGN_TOP = 0,
    VALIGN_MIDDLE = 1,
    VALIGN_BOTTOM = 2,
};

// column_hint: no request; a relative request "n*" is stored as
// HINT_RELATIVE - n, an absolute one as the width itself.
inline constexpr int HINT_NONE = -1;
inline constexpr int HINT_RELATIVE = -2;

// What one cell needs, at most, in columns: a bound that keeps every sum of
// widths and every position of a table nested ten deep far inside an int.
inline constexpr int TABLE_MAX_CELL_WIDTH = 100000;

// One position of the grid. A position covered by another cell's span has
// covered_by_span set and names that cell in master_x, master_y.
struct table_cell {
    int used;
    int covered_by_span;
    int master_x, master_y;
    const unsigned char *start, *end; // The cell's source.
    int align;                        // ALIGN_LEFT to ALIGN_JUSTIFY.
    int valign;                       // VALIGN_*.
    int header;                       // A TH cell.
    rgb bg;
    int group; // The first row after THEAD, TBODY or TFOOT.
    // -1 while the grid is read: to the end of the table.
    int colspan, rowspan;
    int min_width, max_width;
    int width_at_size; // Formatted at the width it got.
    int height;
    int pos_x, pos_y, pos_w, pos_h; // Where it was drawn, in the pass.
    int next_link_number;           // Its first link number.
};

static_assert(std::is_trivially_copyable_v<table_cell>);

// A column from COL or COLGROUP.
struct column_desc {
    int group;         // Starts a column group.
    int align, valign; // -1 when not given.
    int width;         // A column_hint.
};

// Source outside every cell; shown above the table.
struct stray_range {
    const unsigned char *start, *end;
};

struct table_layout {
    format_pass *pass;
    int x, y;             // Columns and rows.
    int x_alloc, y_alloc; // Of `cells`, stored row by row.
    int border;           // 0 none, 1 single lines, 2 double lines.
    int cell_pad;         // A blank column on both sides of a cell's text.
    int cell_vpad;        // Blank rows between the rows' text.
    int cell_spacing;     // Thickness of the lines between cells.
    int frame;            // FRAME_* bits.
    int rules;            // RULES_*.
    int width;            // Columns available or asked for.
    int width_free;       // No usable "width" attribute.
    int *min_cols, *max_cols, *widths;
    int total_width;
    int min_width, max_width;
    table_cell *cells;
    int ncols_desc, cols_alloc;
    column_desc *col_desc;
    int nhints, hints_alloc;
    int *col_hints;
    int *row_heights;
    int total_height;
    int next_link_number;

    int align; // Where the table sits: ALIGN_LEFT, _CENTER or _RIGHT.
    rgb bg;
    stray_range *stray;
    int nstray, stray_alloc;
    // Line widths at every column and row boundary (index 0 to x, 0 to y).
    int *vlines, *hlines;
    int *row_group; // A row that starts a row group.
    // The cells that are not covered by a span: in row order, in column
    // order, and in column order sorted by colspan and in row order sorted
    // by rowspan (stably), as indexes into `cells`.
    int nmasters;
    int *by_row, *by_col, *by_colspan, *by_rowspan;
    // Scratch of share_out_widths and recheck_widths, x entries each.
    long long *weights, *offers;
    int *limits, *order, *new_widths;
};

static table_cell *
cell_at(table_layout *t, int x, int y)
{
    return &t->cells[static_cast<long>(y) * t->x_alloc + x];
}

static table_cell *
master(table_layout *t, int index)
{
    return &t->cells[index];
}

template <class T>
static T *
alloc_array(long n)
{
    return mem_calloc<T>(static_cast<std::size_t>(std::max<long>(n, 1)));
}

// ---------------------------------------------------------------------------
// What measuring passes found, kept while the outermost table is laid out.

struct measure_key {
    const unsigned char *start, *end;
    int align, margin, width, kind, link_number, depth;
};

struct measure_result {
    int x, x_max, y, next_link_number;
    // A table inside answered the pass in kind, so the result holds only
    // what was asked.
    int had_table;
};

struct measure_slot {
    measure_key key;
    measure_result result;
    int used;
};

// The end of a table whose end tag was found: the position after its TABLE
// tag, and after its /TABLE.
struct end_slot {
    const unsigned char *table, *end;
};

struct table_memo {
    measure_slot *measures;
    int measure_count, measure_size; // Size: a power of two, or 0.
    end_slot *ends;
    int end_count, end_size;
};

static table_memo memo;
static int memo_users; // Tables being laid out.

static std::uint64_t
mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 29);
}

static std::uint64_t
pointer_bits(const unsigned char *p)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

static std::uint64_t
hash_key(const measure_key &k)
{
    std::uint64_t h = mix(pointer_bits(k.start), pointer_bits(k.end));
    int fields[] = {k.align, k.margin, k.width, k.kind, k.link_number, k.depth};
    for (int f : fields)
        h = mix(h, static_cast<std::uint32_t>(f));
    return h;
}

static bool
same_key(const measure_key &a, const measure_key &b)
{
    return a.start == b.start && a.end == b.end && a.align == b.align &&
           a.margin == b.margin && a.width == b.width && a.kind == b.kind &&
           a.link_number == b.link_number && a.depth == b.depth;
}

static measure_slot *
find_measure(const measure_key &k)
{
    if (!memo.measure_size)
        return nullptr;
    auto mask = static_cast<std::uint64_t>(memo.measure_size - 1);
    for (std::uint64_t i = hash_key(k) & mask;; i = (i + 1) & mask) {
        measure_slot *s = &memo.measures[i];
        if (!s->used || same_key(s->key, k))
            return s;
    }
}

// Doubles an open-addressing table before one more entry would fill it
// past half, placing every used slot again with `place` (the table's find
// function). False when it cannot grow: the table then stays as it is.
template <class Slot, class Used, class Place>
static bool
make_room(Slot **slots, int *size, int count, long min_size, Used used,
          Place place)
{
    if (2L * (count + 1) <= *size)
        return true;
    long grown = std::max(min_size, 2L * *size);
    if (grown > INT_MAX / static_cast<long>(sizeof(Slot)))
        return false;
    auto *bigger = mem_calloc<Slot>(static_cast<std::size_t>(grown));
    if (!bigger)
        return false;
    Slot *old = *slots;
    int old_size = *size;
    *slots = bigger;
    *size = static_cast<int>(grown);
    for (int i = 0; i < old_size; i++)
        if (used(old[i]))
            *place(old[i]) = old[i];
    if (old)
        mem_free(old);
    return true;
}

// Keeps what a pass found; a memo that cannot grow just stays as it is.
static void
remember_measure(const measure_key &k, const measure_result &r)
{
    if (!make_room(
            &memo.measures, &memo.measure_size, memo.measure_count, 256L,
            [](const measure_slot &s) { return s.used != 0; },
            [](const measure_slot &s) { return find_measure(s.key); }))
        return;
    measure_slot *s = find_measure(k);
    if (!s->used)
        memo.measure_count++;
    *s = {k, r, 1};
}

static end_slot *
find_end(const unsigned char *table)
{
    if (!memo.end_size)
        return nullptr;
    auto mask = static_cast<std::uint64_t>(memo.end_size - 1);
    for (std::uint64_t i = mix(0, pointer_bits(table)) & mask;;
         i = (i + 1) & mask) {
        end_slot *s = &memo.ends[i];
        if (!s->table || s->table == table)
            return s;
    }
}

static void
remember_end(const unsigned char *table, const unsigned char *end)
{
    if (!make_room(
            &memo.ends, &memo.end_size, memo.end_count, 64L,
            [](const end_slot &s) { return s.table != nullptr; },
            [](const end_slot &s) { return find_end(s.table); }))
        return;
    end_slot *s = find_end(table);
    if (!s->table)
        memo.end_count++;
    *s = {table, end};
}

// The remembered end of the table whose source starts at `table`, when it
// lies before eof; else null.
static const unsigned char *
known_end(const unsigned char *table, const unsigned char *eof)
{
    const end_slot *s = find_end(table);
    return s && s->table && s->end <= eof ? s->end : nullptr;
}

static void
memo_enter()
{
    memo_users++;
}

static void
memo_leave()
{
    if (--memo_users > 0)
        return;
    if (memo.measures)
        mem_free(memo.measures);
    if (memo.ends)
        mem_free(memo.ends);
    memo = {};
}

// Tables started so far: a pass that starts none met no nested table.
static long tables_started;

// Formats [start, end) without a document, to measure it the given way;
// remembered passes are not run again.
static measure_result
measure_range(const unsigned char *start, const unsigned char *end, int align,
              int margin, int width, int kind, int link_number)
{
    measure_key k = {start, end,  align,       margin,
                     width, kind, link_number, table_depth};
    if (const measure_slot *s = find_measure(k); s && s->used)
        return s->result;
    if (kind == TABLE_MEASURE_HEIGHT) {
        // Without a document, alignment moves nothing, and only a nested
        // table tells the kinds apart: text measured at this width for its
        // width already has its height.
        measure_key w = k;
        w.align = ALIGN_LEFT;
        w.kind = TABLE_MEASURE_AT_WIDTH;
        if (const measure_slot *s = find_measure(w);
            s && s->used && !s->result.had_table)
            return s->result;
    }
    table_cell_passes++;
    long tables_before = tables_started;
    format_pass *p = format_html_part(
        start, end, align, margin, width, nullptr, kind,
        kind == TABLE_MEASURE_HEIGHT ? TABLE_MEASURE_HEIGHT : 0, nullptr,
        link_number);
    measure_result r = {0, 0, 0, link_number, 0};
    if (!p)
        return r; // Not remembered: memory may be back for the next pass.
    r = {p->x, p->x_max, p->y, p->next_link_number,
         tables_started != tables_before};
    mem_free(p);
    remember_measure(k, r);
    return r;
}

// ---------------------------------------------------------------------------
// Attributes.

// "align" of a cell or row into *align.
static void
get_align(const unsigned char *attrs, int *align)
{
    unsigned char *v = attr_get(attrs, "align");
    if (!v)
        return;
    if (text_is(v, "left"))
        *align = ALIGN_LEFT;
    else if (text_is(v, "center"))
        *align = ALIGN_CENTER;
    else if (text_is(v, "right") || text_is(v, "char"))
        *align = ALIGN_RIGHT;
    else if (text_is(v, "justify"))
        *align = ALIGN_JUSTIFY;
    mem_free(v);
}

static void
get_valign(const unsigned char *attrs, int *valign)
{
    unsigned char *v = attr_get(attrs, "valign");
    if (!v)
        return;
    if (text_is(v, "top") || text_is(v, "baseline"))
        *valign = VALIGN_TOP;
    else if (text_is(v, "middle"))
        *valign = VALIGN_MIDDLE;
    else if (text_is(v, "bottom"))
        *valign = VALIGN_BOTTOM;
    mem_free(v);
}

// "span", "colspan" or "rowspan": 1 when absent, -1 for 0 (to the end),
// at most TABLE_MAX_SPAN.
static int
get_span(const unsigned char *attrs, const char *name)
{
    int n = attr_get_number(attrs, name);
    if (n < 0)
        return 1;
    if (n == 0)
        return -1;
    return std::min(n, TABLE_MAX_SPAN);
}

// The column_hint of "width": "n*" is relative, anything else a width.
static int
get_hint(const unsigned char *attrs, int limit)
{
    unsigned char *v = attr_get(attrs, "width");
    if (!v)
        return HINT_NONE;
    std::size_t len = std::strlen(as_chars(v));
    int hint = HINT_NONE;
    if (len > 0 && v[len - 1] == '*') {
        long n = 0;
        std::size_t i = 0;
        for (; i + 1 < len && v[i] >= '0' && v[i] <= '9' && n < 10000; i++)
            n = n * 10 + (v[i] - '0');
        if (i + 1 == len && n < 10000)
            hint = HINT_RELATIVE - static_cast<int>(n);
        mem_free(v);
        return hint;
    }
    mem_free(v);
    int w = attr_get_width(attrs, "width", limit);
    return w >= 0 ? std::min(w, TABLE_MAX_CELL_WIDTH) : HINT_NONE;
}

// Widths asked for by cells and columns; false when memory ran out.
static bool
hints_cover(table_layout *t, int columns)
{
    if (columns <= t->nhints)
        return true;
    if (!array_reserve(&t->col_hints, &t->hints_alloc, columns))
        return false;
    for (int i = t->nhints; i < columns; i++)
        t->col_hints[i] = HINT_NONE;
    t->nhints = columns;
    return true;
}

// Combines a new request for a column with what it has.
static void
merge_column_hint(table_layout *t, int column, int value, int force)
{
    if (!hints_cover(t, column + 1))
        return;
    int &old = t->col_hints[column];
    if (old == HINT_NONE || force) {
        old = value;
    } else if (value == HINT_NONE) {
        // Nothing asked.
    } else if (value >= 0) {
        if (old >= 0)
            old = (old + value) / 2;
    } else {
        old = old >= 0 ? value : (old + value) / 2;
    }
}

static void
read_table_attributes(table_layout *t, const unsigned char *attrs,
                      const format_pass *p)
{
    const stack_item *top = stack_top();
    t->bg = top->block.bg_color;
    attr_get_bgcolor(attrs, &t->bg);

    int border = attr_get_number(attrs, "border");
    if (border < 0)
        border = attr_present(attrs, "border");
    t->border = std::min(border, 2);

    int spacing = attr_get_number(attrs, "cellspacing");
    if (spacing < 0)
        spacing = 1;
    if (!t->border)
        spacing = 0;
    else if (!spacing)
        spacing = 1;
    t->cell_spacing = std::min(spacing, 2);

    int padding = attr_get_number(attrs, "cellpadding");
    if (padding < 0) {
        t->cell_vpad = 0;
        t->cell_pad = t->border ? 1 : 0;
    } else {
        t->cell_pad = padding > 3;
        t->cell_vpad = padding > 6;
    }

    t->align = top->block.align;
    if (t->align == ALIGN_JUSTIFY || t->align == ALIGN_PRE)
        t->align = ALIGN_LEFT;
    if (unsigned char *v = attr_get(attrs, "align")) {
        if (text_is(v, "left"))
            t->align = ALIGN_LEFT;
        else if (text_is(v, "center"))
            t->align = ALIGN_CENTER;
        else if (text_is(v, "right"))
            t->align = ALIGN_RIGHT;
        mem_free(v);
    }

    struct named {
        const char *name;
        int value;
    };
    static constexpr named frames[] = {
        {"void", 0},        {"above", FRAME_ABOVE}, {"below", FRAME_BELOW},
        {"hsides", 3},      {"vsides", 12},         {"lhs", FRAME_LHS},
        {"rhs", FRAME_RHS}, {"box", FRAME_BOX},     {"border", FRAME_BOX},
    };
    static constexpr named rules[] = {
        {"none", RULES_NONE}, {"groups", RULES_GROUPS}, {"rows", RULES_ROWS},
        {"cols", RULES_COLS}, {"all", RULES_ALL},
    };
    t->frame = FRAME_BOX;
    if (unsigned char *v = attr_get(attrs, "frame")) {
        for (const named &f : frames)
            if (text_is(v, f.name))
                t->frame = f.value;
        mem_free(v);
    }
    if (!t->border)
        t->frame = 0;
    t->rules = RULES_ALL;
    if (unsigned char *v = attr_get(attrs, "rules")) {
        for (const named &r : rules)
            if (text_is(v, r.name))
                t->rules = r.value;
        mem_free(v);
    }

    int limit = p->doc || p->x_pos;
    t->width = attr_get_width(attrs, "width", limit);
    if (t->width < 0) {
        const block_style &b = top->block;
        t->width = std::max(0, b.width - b.left_margin - b.right_margin);
        t->width_free = 1;
    }
}

// ---------------------------------------------------------------------------
// The grid.

// Makes the grid cover (cx, cy): the arrays grow, and cells spanning to
// the end extend into new columns and rows. False when memory ran out or
// the grid would be too large.
static bool
grid_cover(table_layout *t, int cx, int cy)
{
    const long need_x = std::max(cx + 1, t->x);
    const long need_y = std::max(cy + 1, t->y);
    if (need_x > TABLE_MAX_COLUMNS || need_x * need_y > TABLE_MAX_AREA)
        return false;
    if (cx >= t->x_alloc || cy >= t->y_alloc) {
        long nx = t->x_alloc, ny = t->y_alloc;
        if (cx >= nx)
            nx = std::max({2L * nx, need_x, 2L});
        if (cy >= ny)
            ny = std::max({2L * ny, need_y, 2L});
        nx = std::min<long>(nx, TABLE_MAX_COLUMNS);
        // Near the bound the grid grows to what it needs.
        if (nx * ny > TABLE_MAX_AREA)
            ny = std::max(need_y, TABLE_MAX_AREA / nx);
        if (nx * ny > TABLE_MAX_AREA) {
            nx = need_x;
            ny = std::max(need_y, TABLE_MAX_AREA / nx);
        }
        auto *cells = alloc_array<table_cell>(nx * ny);
        if (!cells)
            return false;
        for (int j = 0; j < t->y; j++)
            std::memcpy(&cells[j * nx], cell_at(t, 0, j),
                        static_cast<std::size_t>(t->x) * sizeof(table_cell));
        if (t->cells)
            mem_free(t->cells);
        t->cells = cells;
        t->x_alloc = static_cast<int>(nx);
        t->y_alloc = static_cast<int>(ny);
    }
    if (cx >= t->x) {
        for (int j = 0; t->x > 0 && j < t->y; j++) {
            table_cell c = *cell_at(t, t->x - 1, j);
            if (!c.used || c.colspan != -1)
                continue;
            for (int i = t->x; i <= cx; i++) {
                table_cell *n = cell_at(t, i, j);
                *n = {};
                n->used = n->covered_by_span = 1;
                n->master_x = c.master_x;
                n->master_y = c.master_y;
                n->colspan = -1;
                n->rowspan = c.rowspan;
            }
        }
        t->x = cx + 1;
    }
    if (cy >= t->y) {
        // Rows below a cell are marked when they come: a rowspan larger
        // than the table costs nothing.
        for (int i = 0; t->y > 0 && i < t->x; i++) {
            table_cell c = *cell_at(t, i, t->y - 1);
            if (!c.used)
                continue;
            const table_cell *m = cell_at(t, c.master_x, c.master_y);
            long last =
                m->rowspan == -1 ? LONG_MAX : m->master_y + m->rowspan - 1L;
            for (int j = t->y; j <= cy && j <= last; j++) {
                table_cell *n = cell_at(t, i, j);
                *n = {};
                n->used = n->covered_by_span = 1;
                n->master_x = c.master_x;
                n->master_y = c.master_y;
                n->colspan = c.colspan;
                n->rowspan = m->rowspan;
            }
        }
        t->y = cy + 1;
    }
    return true;
}

// The '<' of the next tag from p before eof, comments and declarations
// skipped, with the outputs of scan_tag; nullptr when no tag is left.
static const unsigned char *
next_tag(const unsigned char *p, const unsigned char *eof,
         const unsigned char **name, int *len, const unsigned char **attrs,
         const unsigned char **after)
{
    while (p < eof) {
        const auto *lt = static_cast<const unsigned char *>(
            std::memchr(p, '<', static_cast<std::size_t>(eof - p)));
        if (!lt)
            return nullptr;
        if (eof - lt >= 2 && (lt[1] == '!' || lt[1] == '?'))
            p = skip_markup(lt, eof);
        else if (scan_tag_in_parse(lt, eof, name, len, attrs, after) == 0)
            return lt;
        else
            p = lt + 1;
    }
    return nullptr;
}

// Skips a nested table whose source starts at `from`: the position after
// its matching end tag, or eof. The ends of every table closed on the way
// are remembered, so that a table nested deeply is not read once for
// every table around it.
static const unsigned char *
skip_table(const unsigned char *from, const unsigned char *eof)
{
    if (const unsigned char *e = known_end(from, eof))
        return e;
    const unsigned char *open[64];
    int depth = 1;
    open[0] = from;
    const unsigned char *p = from, *name, *after;
    int len;
    while (next_tag(p, eof, &name, &len, nullptr, &after)) {
        p = after;
        if (name_is(name, len, "TABLE")) {
            if (const unsigned char *e = known_end(after, eof)) {
                p = e;
                continue;
            }
            if (depth < static_cast<int>(std::size(open)))
                open[depth] = after;
            depth++;
        } else if (name_is(name, len, "/TABLE")) {
            depth--;
            if (depth < static_cast<int>(std::size(open)))
                remember_end(open[depth], after);
            if (depth == 0)
                return after;
        }
    }
    return eof;
}

// The state of reading the grid.
struct grid_reader {
    table_layout *t;
    int limit; // Percentages count in widths.
    int row, col;
    int row_align, row_valign, row_group;
    rgb row_bg;
    int group_pending; // THEAD, TBODY or TFOOT: the next row starts a group.
    int in_cell, cell_x, cell_y;
    // A COLGROUP whose columns are not described yet.
    int c_span, c_align, c_valign, c_width;
    // Outside a cell: where text that belongs to no cell starts.
    const unsigned char *stray_from;
};

// Results of place_cell.
enum : int {
    CELL_PLACED = 0,
    CELL_DROPPED = 1, // The row is taken to its end: the text is stray.
    CELL_TOO_BIG = 2, // The grid cannot hold it.
};

static bool
add_columns(table_layout *t, int span, int width, int align, int valign,
            int group)
{
    if (span < 0)
        span = 1;
    span = std::min(span, TABLE_MAX_COLUMNS - t->ncols_desc);
    if (span <= 0)
        return true;
    if (!array_reserve(&t->col_desc, &t->cols_alloc, t->ncols_desc + span))
        return false;
    for (int i = 0; i < span; i++) {
        t->col_desc[t->ncols_desc++] = {group, align, valign, width};
        group = 0;
    }
    return true;
}

static bool
flush_columns(grid_reader *r)
{
    if (!r->c_span)
        return true;
    int span = r->c_span;
    r->c_span = 0;
    return add_columns(r->t, span, r->c_width, r->c_align, r->c_valign, 1);
}

static void
end_cell(grid_reader *r, const unsigned char *at)
{
    if (!r->in_cell)
        return;
    cell_at(r->t, r->cell_x, r->cell_y)->end = at;
    r->in_cell = 0;
}

static bool
end_stray(grid_reader *r, const unsigned char *at)
{
    const unsigned char *s = r->stray_from;
    r->stray_from = nullptr;
    if (!s)
        return true;
    while (s < at && html_space(*s))
        s++;
    while (at > s && html_space(at[-1]))
        at--;
    if (s == at)
        return true;
    table_layout *t = r->t;
    if (!array_reserve(&t->stray, &t->stray_alloc, t->nstray + 1L))
        return false;
    t->stray[t->nstray++] = {s, at};
    return true;
}

static void
start_row(grid_reader *r, const unsigned char *attrs)
{
    r->row++;
    r->col = 0;
    r->row_align = ALIGN_LEFT;
    r->row_valign = VALIGN_MIDDLE;
    r->row_bg = r->t->bg;
    if (attrs) {
        get_align(attrs, &r->row_align);
        get_valign(attrs, &r->row_valign);
        attr_get_bgcolor(attrs, &r->row_bg);
    }
    r->row_group = r->group_pending;
    r->group_pending = 0;
}

// Marks (x, y) as covered by the cell at (mx, my).
static void
cover(table_cell *c, int mx, int my, int colspan, int rowspan)
{
    *c = {};
    c->used = c->covered_by_span = 1;
    c->master_x = mx;
    c->master_y = my;
    c->colspan = colspan;
    c->rowspan = rowspan;
}

static int
place_cell(grid_reader *r, const unsigned char *attrs,
           const unsigned char *start, bool header)
{
    table_layout *t = r->t;
    int cx = r->col, cy = r->row;
    for (;;) {
        if (!grid_cover(t, cx, cy))
            return CELL_TOO_BIG;
        const table_cell *c = cell_at(t, cx, cy);
        if (!c->used)
            break;
        if (c->colspan == -1)
            return CELL_DROPPED;
        cx++;
    }
    r->col = cx;
    table_cell *c = cell_at(t, cx, cy);
    *c = {};
    c->used = 1;
    c->master_x = cx;
    c->master_y = cy;
    c->start = start;
    c->end = start;
    c->align = r->row_align;
    c->valign = r->row_valign;
    c->bg = r->row_bg;
    if (header) {
        c->header = 1;
        c->align = ALIGN_CENTER;
    }
    c->group = r->row_group;
    if (cx < t->ncols_desc) {
        const column_desc &d = t->col_desc[cx];
        if (d.align != -1)
            c->align = d.align;
        if (d.valign != -1)
            c->valign = d.valign;
    }
    get_align(attrs, &c->align);
    get_valign(attrs, &c->valign);
    attr_get_bgcolor(attrs, &c->bg);
    int colspan = get_span(attrs, "colspan");
    int rowspan = get_span(attrs, "rowspan");
    if (colspan == 1)
        merge_column_hint(t, cx, get_hint(attrs, r->limit), 0);
    c->colspan = colspan;
    c->rowspan = rowspan;

    // To the right: up to what is taken, or to the last column for now.
    int i = 1;
    for (; colspan != -1 ? i < colspan : cx + i < t->x; i++) {
        if (!grid_cover(t, cx + i, cy) || cell_at(t, cx + i, cy)->used) {
            colspan = i;
            for (int k = 0; k < i; k++)
                cell_at(t, cx + k, cy)->colspan = i;
            break;
        }
        cover(cell_at(t, cx + i, cy), cx, cy, colspan, rowspan);
    }
    const int columns = i;
    // Below, in the rows there are (grid_cover marks the others when they
    // come): a row that runs into a taken position is given up whole.
    for (int j = 1; (rowspan == -1 || j < rowspan) && cy + j < t->y; j++) {
        for (int k = 0; k < columns; k++) {
            table_cell *sc = cell_at(t, cx + k, cy + j);
            if (sc->used && sc->master_x == cx && sc->master_y == cy)
                continue;
            if (!sc->used) {
                cover(sc, cx, cy, colspan, rowspan);
                continue;
            }
            for (int l = 0; l < k; l++)
                *cell_at(t, cx + l, cy + j) = {};
            rowspan = j;
            for (int l = 0; l < columns; l++)
                for (int m = 0; m < j; m++)
                    cell_at(t, cx + l, cy + m)->rowspan = j;
            goto spanned;
        }
    }
spanned:
    c = cell_at(t, cx, cy);
    c->colspan = colspan;
    c->rowspan = rowspan;
    r->in_cell = 1;
    r->cell_x = cx;
    r->cell_y = cy;
    return CELL_PLACED;
}

// Reads the table's source into the grid, the column descriptions and the
// stray text. 0 and *end after the table, or -1 when memory ran out or the
// grid would be too large.
static int
table_parse(table_layout *t, const unsigned char *html,
            const unsigned char *eof, const unsigned char **end, int limit)
{
    grid_reader r = {};
    r.t = t;
    r.limit = limit;
    r.row = -1;
    r.stray_from = html;
    r.c_align = r.c_valign = -1;
    r.c_width = HINT_NONE;
    t->x_alloc = t->y_alloc = 0;
    const unsigned char *p = html;
    *end = eof;
    bool ok = true;
    const unsigned char *lt, *name, *attrs, *after;
    int len;
    while (ok && (lt = next_tag(p, eof, &name, &len, &attrs, &after))) {
        p = after;
        if (name_is(name, len, "TABLE")) {
            p = skip_table(after, eof);
            continue;
        }
        bool td = name_is(name, len, "TD"), th = name_is(name, len, "TH");
        bool closes = td || th || name_is(name, len, "TR") ||
                      name_is(name, len, "/TR") || name_is(name, len, "/TD") ||
                      name_is(name, len, "/TH") || name_is(name, len, "/TABLE");
        if (closes) {
            ok = flush_columns(&r) && end_stray(&r, lt);
            end_cell(&r, lt);
            if (name_is(name, len, "/TABLE")) {
                *end = after;
                p = nullptr;
                break;
            }
            if (name_is(name, len, "TR"))
                start_row(&r, attrs);
            if (td || th) {
                if (r.row < 0)
                    start_row(&r, nullptr);
                int placed = place_cell(&r, attrs, after, th);
                if (placed == CELL_TOO_BIG)
                    ok = false;
            }
        } else if (name_is(name, len, "THEAD") || name_is(name, len, "TBODY") ||
                   name_is(name, len, "TFOOT")) {
            ok = end_stray(&r, lt);
            r.group_pending = 1;
        } else if (name_is(name, len, "COLGROUP")) {
            ok = flush_columns(&r) && end_stray(&r, lt);
            r.c_align = r.c_valign = -1;
            r.c_width = HINT_NONE;
            get_align(attrs, &r.c_align);
            get_valign(attrs, &r.c_valign);
            r.c_width = get_hint(attrs, limit);
            r.c_span = get_span(attrs, "span");
            if (r.c_span < 0)
                r.c_span = 1;
        } else if (name_is(name, len, "/COLGROUP")) {
            ok = flush_columns(&r) && end_stray(&r, lt);
            r.c_span = 0;
            r.c_align = r.c_valign = -1;
            r.c_width = HINT_NONE;
        } else if (name_is(name, len, "COL")) {
            ok = end_stray(&r, lt);
            int align = r.c_align, valign = r.c_valign;
            get_align(attrs, &align);
            get_valign(attrs, &valign);
            int width = get_hint(attrs, limit);
            if (width == HINT_NONE)
                width = r.c_width;
            ok = ok && add_columns(t, get_span(attrs, "span"), width, align,
                                   valign, r.c_span != 0);
            r.c_span = 0;
        } else {
            continue; // Any other tag is part of a cell or of stray text.
        }
        if (!r.in_cell && !r.stray_from)
            r.stray_from = after;
    }
    if (p) {
        end_cell(&r, eof);
        ok = ok && end_stray(&r, eof) && flush_columns(&r);
    }
    return ok ? 0 : -1;
}

// After the grid is read: rows that only spans reached go, spans to the
// end become lengths, and the per-table arrays are made. False when memory
// ran out.
static bool
finish_grid(table_layout *t)
{
    int rows = 0;
    t->nmasters = 0;
    for (int j = 0; j < t->y; j++)
        for (int i = 0; i < t->x; i++) {
            const table_cell *c = cell_at(t, i, j);
            if (c->used && !c->covered_by_span) {
                rows = j + 1;
                t->nmasters++;
            }
        }
    t->y = rows;
    if (rows == 0)
        t->x = 0;
    for (int j = 0; j < t->y; j++)
        for (int i = 0; i < t->x; i++) {
            table_cell *c = cell_at(t, i, j);
            if (!c->used || c->covered_by_span)
                continue;
            if (c->colspan == -1 || c->colspan > t->x - i)
                c->colspan = t->x - i;
            if (c->rowspan == -1 || c->rowspan > t->y - j)
                c->rowspan = t->y - j;
        }

    for (int i = 0; i < t->ncols_desc; i++)
        if (t->col_desc[i].width != HINT_NONE)
            merge_column_hint(t, i, t->col_desc[i].width, 1);
    if (!hints_cover(t, t->x))
        return false;

    long x = t->x, y = t->y, n = t->nmasters;
    t->min_cols = alloc_array<int>(x);
    t->max_cols = alloc_array<int>(x);
    t->widths = alloc_array<int>(x);
    t->new_widths = alloc_array<int>(x);
    t->limits = alloc_array<int>(x);
    t->order = alloc_array<int>(x);
    t->weights = alloc_array<long long>(x);
    t->offers = alloc_array<long long>(x);
    t->vlines = alloc_array<int>(x + 1);
    t->hlines = alloc_array<int>(y + 1);
    t->row_group = alloc_array<int>(y);
    t->row_heights = alloc_array<int>(y);
    t->by_row = alloc_array<int>(n);
    t->by_col = alloc_array<int>(n);
    t->by_colspan = alloc_array<int>(n);
    t->by_rowspan = alloc_array<int>(n);
    void *all[] = {t->min_cols, t->max_cols, t->widths,     t->new_widths,
                   t->limits,   t->order,    t->weights,    t->offers,
                   t->vlines,   t->hlines,   t->row_group,  t->row_heights,
                   t->by_row,   t->by_col,   t->by_colspan, t->by_rowspan};
    for (void *a : all)
        if (!a)
            return false;

    int k = 0;
    for (int j = 0; j < t->y; j++)
        for (int i = 0; i < t->x; i++) {
            const table_cell *c = cell_at(t, i, j);
            if (c->used && !c->covered_by_span) {
                t->by_row[k++] = static_cast<int>(c - t->cells);
                if (c->group)
                    t->row_group[j] = 1;
            }
        }
    k = 0;
    for (int i = 0; i < t->x; i++)
        for (int j = 0; j < t->y; j++) {
            const table_cell *c = cell_at(t, i, j);
            if (c->used && !c->covered_by_span)
                t->by_col[k++] = static_cast<int>(c - t->cells);
        }
    // By span length: the wider a span, the later it is spread over what
    // the narrower ones left; equal spans keep column or row order.
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(int);
    std::memcpy(t->by_colspan, t->by_col, bytes);
    std::sort(t->by_colspan, t->by_colspan + n, [t](int a, int b) {
        const table_cell &p = t->cells[a], &q = t->cells[b];
        if (p.colspan != q.colspan)
            return p.colspan < q.colspan;
        return p.master_x != q.master_x ? p.master_x < q.master_x
                                        : p.master_y < q.master_y;
    });
    std::memcpy(t->by_rowspan, t->by_row, bytes);
    std::sort(t->by_rowspan, t->by_rowspan + n, [t](int a, int b) {
        const table_cell &p = t->cells[a], &q = t->cells[b];
        if (p.rowspan != q.rowspan)
            return p.rowspan < q.rowspan;
        return p.master_y != q.master_y ? p.master_y < q.master_y
                                        : p.master_x < q.master_x;
    });
    return true;
}

// ---------------------------------------------------------------------------
// Widths.

// The line before column c: -1 none, 0 a blank column, 1 or 2 a line.
static int
vline_width(const table_layout *t, int c)
{
    if (c == 0)
        return -1;
    int w = 0;
    if (t->rules == RULES_COLS || t->rules == RULES_ALL)
        w = t->cell_spacing;
    else if (t->rules == RULES_GROUPS)
        w = c < t->ncols_desc && t->col_desc[c].group;
    if (w == 0 && t->cell_pad)
        w = -1;
    return w;
}

// The line above row r.
static int
hline_width(const table_layout *t, int r)
{
    if (r == 0)
        return -1;
    bool ruled = t->rules == RULES_ROWS || t->rules == RULES_ALL ||
                 (t->rules == RULES_GROUPS && t->row_group[r]);
    if (ruled)
        return t->cell_spacing || t->cell_vpad ? t->cell_spacing : -1;
    return t->cell_vpad ? 0 : -1;
}

static void
compute_lines(table_layout *t)
{
    for (int c = 0; c <= t->x; c++)
        t->vlines[c] = c < t->x ? vline_width(t, c) : -1;
    for (int r = 0; r <= t->y; r++)
        t->hlines[r] = r < t->y ? hline_width(t, r) : -1;
}

// Lines inside a span of n columns from column i, or rows from row j.
static int
inner_vlines(const table_layout *t, int i, int n)
{
    int lines = 0;
    for (int k = 1; k < n; k++)
        lines += t->vlines[i + k] >= 0;
    return lines;
}

static int
inner_hlines(const table_layout *t, int j, int n)
{
    int lines = 0;
    for (int k = 1; k < n; k++)
        lines += t->hlines[j + k] >= 0;
    return lines;
}

// The width a cell gets: its columns and the lines between them.
static int
cell_width(const table_layout *t, const table_cell *c)
{
    int w = inner_vlines(t, c->master_x, c->colspan);
    for (int k = 0; k < c->colspan; k++)
        w += t->widths[c->master_x + k];
    return w;
}

static int
cell_height(const table_layout *t, const table_cell *c)
{
    int h = inner_hlines(t, c->master_y, c->rowspan);
    for (int k = 0; k < c->rowspan; k++)
        h += t->row_heights[c->master_y + k];
    return h;
}

// Raises `count` values to sum to at least `total`, evenly; with caps, a
// value is cut back to its cap and what was cut is spread again without.
static void
spread_width(int *values, int count, long total, const int *caps)
{
    long sum = 0;
    for (int i = 0; i < count; i++)
        sum += values[i];
    if (sum >= total)
        return;
    long rest = total - sum;
    for (;;) {
        long d = rest / count, r = rest % count;
        rest = 0;
        for (int i = 0; i < count; i++) {
            values[i] += static_cast<int>(d + (i < r));
            if (caps && values[i] > caps[i]) {
                rest += values[i] - caps[i];
                values[i] = caps[i];
            }
        }
        if (!rest)
            return;
        if (!caps)
            internal_error("bug in dst_width");
        caps = nullptr;
    }
}

// Measures every cell at width 0, numbering links in row order or, with
// table_order, in column order.
static void
measure_cells(table_layout *t)
{
    const int *order = current_doc_options->table_order ? t->by_col : t->by_row;
    int link = t->pass->next_link_number;
    for (int k = 0; k < t->nmasters; k++) {
        table_cell *c = master(t, order[k]);
        c->next_link_number = link;
        measure_result m =
            measure_range(c->start, c->end, ALIGN_LEFT, t->cell_pad, 0,
                          TABLE_MEASURE_MIN_MAX, link);
        c->min_width = std::min(m.x, TABLE_MAX_CELL_WIDTH);
        c->max_width = std::min(std::max(m.x_max, m.x), TABLE_MAX_CELL_WIDTH);
        link = m.next_link_number;
    }
    t->next_link_number = link;
}

static void
column_extremes(table_layout *t)
{
    std::fill_n(t->min_cols, t->x, 0);
    std::fill_n(t->max_cols, t->x, 0);
    for (int k = 0; k < t->nmasters; k++) {
        const table_cell *c = master(t, t->by_colspan[k]);
        int i = c->master_x, s = c->colspan;
        if (i + s > t->x)
            internal_error("colspan out of table");
        int lines = inner_vlines(t, i, s);
        spread_width(t->min_cols + i, s, c->min_width - lines, t->max_cols + i);
        spread_width(t->max_cols + i, s, c->max_width - lines, nullptr);
        for (int j = i; j < i + s; j++)
            t->max_cols[j] = std::max(t->max_cols[j], t->min_cols[j]);
    }
}

// Columns the frame takes at the left and right edge.
static int
frame_columns(const table_layout *t)
{
    return t->border ? !!(t->frame & FRAME_LHS) + !!(t->frame & FRAME_RHS) : 0;
}

static int
frame_rows(const table_layout *t)
{
    return t->border ? !!(t->frame & FRAME_ABOVE) + !!(t->frame & FRAME_BELOW)
                     : 0;
}

static void
table_extremes(table_layout *t)
{
    long min = frame_columns(t), max = min;
    for (int i = 0; i < t->x; i++) {
        int line = t->vlines[i] >= 0;
        min += t->min_cols[i] + line;
        max += t->max_cols[i] + line;
        if (t->col_hints[i] > t->max_cols[i])
            max += t->col_hints[i];
    }
    t->min_width = static_cast<int>(min);
    t->max_width = static_cast<int>(max);
    if (t->min_width > t->max_width)
        internal_error("min(%d) > max(%d)", t->min_width, t->max_width);
}

// The widths that make the table w columns wide: every column starts at
// its minimum and the rest goes out in phases, to columns that asked for
// width first and to all of them last.
static void
share_out_widths(table_layout *t, int w)
{
    long d = static_cast<long>(w) - t->min_width;
    if (d < 0)
        internal_error("too small width %d, required %d", w, t->min_width);
    std::copy_n(t->min_cols, t->x, t->widths);
    if (t->x == 0)
        return;
    int largest = *std::max_element(t->max_cols, t->max_cols + t->x);
    int phase = 0;
    while (d > 0) {
        if (phase > 6)
            internal_error("could not expand table");
        long long sum = 0;
        for (int i = 0; i < t->x; i++) {
            const int hint = t->col_hints[i], cur = t->widths[i];
            const int max = t->max_cols[i];
            long long weight = 0;
            long limit = 0;
            switch (phase) {
            case 0:
                if (hint > cur) {
                    weight = 1;
                    limit = std::min(hint, max) - cur;
                }
                break;
            case 1:
                if (hint < HINT_RELATIVE) {
                    weight = HINT_RELATIVE - hint;
                    limit = max - cur;
                }
                break;
            case 2:
            case 3:
                if (cur < max && (phase == 3 || hint == HINT_NONE)) {
                    weight = largest ? max * 10L / largest + 5 : 1;
                    limit = max - cur;
                }
                break;
            case 4:
                if (hint >= 0) {
                    weight = 1;
                    limit = hint - cur;
                }
                break;
            case 5:
                if (hint < 0) {
                    weight = hint == HINT_NONE ? 1 : HINT_RELATIVE - hint;
                    limit = INT_MAX;
                }
                break;
            default:
                weight = 1;
                limit = INT_MAX;
                break;
            }
            if (limit <= 0)
                weight = 0;
            t->weights[i] = weight;
            t->limits[i] = static_cast<int>(std::min<long>(limit, INT_MAX));
            sum += weight;
        }
        if (sum == 0) {
            phase++;
            continue;
        }
        // One round: every column offers its share of the spare width at
        // the start of the round; the largest offers are served first.
        const long d0 = d;
        int n = 0;
        for (int i = 0; i < t->x; i++) {
            if (!t->weights[i])
                continue;
            long long offer = std::max(1LL, d0 * t->weights[i] / sum);
            t->offers[i] = std::min<long long>(offer, t->limits[i]);
            t->order[n++] = i;
        }
        std::sort(t->order, t->order + n, [t](int a, int b) {
            return t->offers[a] != t->offers[b] ? t->offers[a] > t->offers[b]
                                                : a < b;
        });
        bool given = false;
        for (int k = 0; k < n && d > 0; k++) {
            int i = t->order[k];
            long take = static_cast<long>(std::min<long long>(t->offers[i], d));
            t->widths[i] += static_cast<int>(take);
            d -= take;
            given |= take > 0;
        }
        if (!given)
            phase++;
    }
}

// Sum of the widths and the lines: what the table takes.
static int
table_width_now(const table_layout *t)
{
    long w = frame_columns(t);
    for (int i = 0; i < t->x; i++)
        w += t->widths[i] + (t->vlines[i] >= 0);
    return static_cast<int>(w);
}

// Formats every cell at the width it got; columns that need less give
// their width to the column that can use the most.
static void
recheck_widths(table_layout *t)
{
    for (int k = 0; k < t->nmasters; k++) {
        table_cell *c = master(t, t->by_row[k]);
        int w = cell_width(t, c);
        measure_result m =
            measure_range(c->start, c->end, ALIGN_LEFT, t->cell_pad, w,
                          TABLE_MEASURE_AT_WIDTH, c->next_link_number);
        // A cell may not fit what it measured before (text that only
        // breaks at some widths); it keeps the width it has.
        c->width_at_size = std::min(m.x, w);
    }
    std::fill_n(t->new_widths, t->x, 0);
    for (int k = 0; k < t->nmasters; k++) {
        const table_cell *c = master(t, t->by_colspan[k]);
        int i = c->master_x, s = c->colspan;
        spread_width(t->new_widths + i, s,
                     c->width_at_size - inner_vlines(t, i, s), t->max_cols + i);
    }
    long old_sum = 0, new_sum = 0;
    for (int i = 0; i < t->x; i++) {
        old_sum += t->widths[i];
        new_sum += t->new_widths[i];
    }
    if (new_sum > old_sum || t->x == 0)
        return;
    int widest = static_cast<int>(
        std::max_element(t->max_cols, t->max_cols + t->x) - t->max_cols);
    t->new_widths[widest] += static_cast<int>(old_sum - new_sum);
    if (t->new_widths[widest] <= t->max_cols[widest])
        std::copy_n(t->new_widths, t->x, t->widths);
}

// ---------------------------------------------------------------------------
// Heights.

static void
row_heights(table_layout *t)
{
    for (int k = 0; k < t->nmasters; k++) {
        table_cell *c = master(t, t->by_row[k]);
        measure_result m = measure_range(
            c->start, c->end, c->align, t->cell_pad, cell_width(t, c),
            TABLE_MEASURE_HEIGHT, c->next_link_number);
        c->height = m.y;
    }
    std::fill_n(t->row_heights, t->y, 0);
    for (int k = 0; k < t->nmasters; k++) {
        const table_cell *c = master(t, t->by_rowspan[k]);
        int j = c->master_y, s = c->rowspan;
        spread_width(t->row_heights + j, s, c->height - inner_hlines(t, j, s),
                     nullptr);
    }
    long h = frame_rows(t);
    for (int j = 0; j < t->y; j++)
        h += t->row_heights[j] + (t->hlines[j] >= 0);
    t->total_height = static_cast<int>(std::min<long>(h, INT_MAX / 4));
}

// ---------------------------------------------------------------------------
// Drawing.

// The box-drawing character where four lines meet, by the thickness of the
// lines up + 3 * right + 9 * left + 27 * down (0 none or blank, 1 single,
// 2 double).
static constexpr unsigned char junction_chars[81] = {
    0x00, 0xb3, 0xba, 0xc4, 0xc0, 0xd3, 0xcd, 0xd4, 0xc8, 0xc4, 0xd9, 0xbd,
    0xc4, 0xc1, 0xd0, 0xcd, 0xd4, 0xc8, 0xcd, 0xbe, 0xbc, 0xcd, 0xbe, 0xbc,
    0xcd, 0xcf, 0xca, 0xb3, 0xb3, 0xba, 0xda, 0xc3, 0xd3, 0xd5, 0xc6, 0xc8,
    0xbf, 0xb4, 0xbd, 0xc2, 0xc5, 0xd0, 0xd5, 0xc6, 0xc8, 0xb8, 0xb5, 0xbc,
    0xb8, 0xb5, 0xbc, 0xd1, 0xd8, 0xca, 0xba, 0xba, 0xba, 0xd6, 0xd6, 0xc7,
    0xc9, 0xc9, 0xcc, 0xb7, 0xb7, 0xb6, 0xd2, 0xd2, 0xd7, 0xc9, 0xc9, 0xcc,
    0xbb, 0xbb, 0xb9, 0xbb, 0xbb, 0xb9, 0xcb, 0xcb, 0xce,
};
static constexpr unsigned char hline_chars[3] = {' ', 0xc4, 0xcd};
static constexpr unsigned char vline_chars[3] = {' ', 0xb3, 0xba};

consteval bool
frame_codes_are_mapped()
{
    for (unsigned char c : junction_chars)
        if (c && (c < FRAME_FIRST || c >= FRAME_FIRST + FRAME_COUNT))
            return false;
    for (int i = 1; i < 3; i++)
        if (hline_chars[i] < FRAME_FIRST || vline_chars[i] < FRAME_FIRST)
            return false;
    return true;
}
static_assert(frame_codes_are_mapped() &&
              junction_chars[1 + 3 + 9 + 27] == 0xc5);

// The thickness of every segment of the frame: fh for the horizontal ones
// (column -1 to x, boundary row 0 to y), fv for the vertical ones
// (boundary column 0 to x, row -1 to y). -1 means no segment.
struct frame_grid {
    table_layout *t;
    signed char *fh, *fv;
    int xs, ys; // Drawing origin in the document.
    int bg_index;
};

static signed char &
seg_h(frame_grid *g, int i, int j)
{
    return g->fh[(i + 1) + static_cast<long>(g->t->x + 2) * j];
}

static signed char &
seg_v(frame_grid *g, int i, int j)
{
    return g->fv[(j + 1) + static_cast<long>(g->t->y + 2) * i];
}

static int
arm(signed char s)
{
    return s < 0 ? 0 : s;
}

// Lines are frame characters on their own attribute; a blank segment is
// an ordinary blank on the table's background, so that the gaps between
// the cells of a table without border do not stripe a coloured page.
static void
frame_cell(frame_grid *g, int x, int y, unsigned char ch)
{
    cell c = is_blank_char(ch) ? make_cell(' ', make_attr(0, g->bg_index))
                               : make_cell(ch, ATTR_FRAME);
    (void)doc_put_cell(g->t->pass->doc, g->xs + x, g->ys + y, c, g->bg_index);
}

static void
frame_point(frame_grid *g, int x, int y, int i, int j)
{
    signed char up = seg_v(g, i, j - 1), down = seg_v(g, i, j);
    signed char left = seg_h(g, i - 1, j), right = seg_h(g, i, j);
    if (up < 0 && down < 0 && left < 0 && right < 0)
        return;
    frame_cell(g, x, y,
               junction_chars[arm(up) + 3 * arm(right) + 9 * arm(left) +
                              27 * arm(down)]);
}

static void
frame_hline(frame_grid *g, int x, int y, int length, int i, int j)
{
    signed char s = seg_h(g, i, j);
    if (s >= 0)
        for (int k = 0; k < length; k++)
            frame_cell(g, x + k, y, hline_chars[s]);
}

static void
frame_vline(frame_grid *g, int x, int y, int length, int i, int j)
{
    signed char s = seg_v(g, i, j);
    if (s >= 0)
        for (int k = 0; k < length; k++)
            frame_cell(g, x, y + k, vline_chars[s]);
}

static void
draw_frame(table_layout *t, int left, int top)
{
    frame_grid g = {t,
                    nullptr,
                    nullptr,
                    t->pass->x_pos,
                    t->pass->y_pos,
                    nearest_color(t->bg, 8)};
    long nh = (t->x + 2L) * (t->y + 1L), nv = (t->x + 1L) * (t->y + 2L);
    g.fh = alloc_array<signed char>(nh);
    g.fv = alloc_array<signed char>(nv);
    if (!g.fh || !g.fv) {
        if (g.fh)
            mem_free(g.fh);
        if (g.fv)
            mem_free(g.fv);
        return;
    }
    std::memset(g.fh, -1, static_cast<std::size_t>(nh));
    std::memset(g.fv, -1, static_cast<std::size_t>(nv));
    const auto spacing = static_cast<signed char>(t->cell_spacing);
    for (int k = 0; k < t->nmasters; k++) {
        const table_cell *c = master(t, t->by_row[k]);
        int i = c->master_x, j = c->master_y;
        if (t->rules != RULES_NONE && t->rules != RULES_COLS)
            for (int s = 0; s < c->colspan; s++)
                seg_h(&g, i + s, j) = seg_h(&g, i + s, j + c->rowspan) =
                    spacing;
        if (t->rules != RULES_NONE && t->rules != RULES_ROWS)
            for (int s = 0; s < c->rowspan; s++)
                seg_v(&g, i, j + s) = seg_v(&g, i + c->colspan, j + s) =
                    spacing;
    }
    if (t->rules == RULES_GROUPS) {
        // Only the lines at the start of a column or row group are drawn.
        for (int i = 1; i < t->x; i++)
            if (!(i < t->ncols_desc && t->col_desc[i].group))
                for (int j = 0; j < t->y; j++)
                    seg_v(&g, i, j) = 0;
        for (int j = 1; j < t->y; j++)
            if (!t->row_group[j])
                for (int i = 0; i < t->x; i++)
                    seg_h(&g, i, j) = 0;
    }
    auto edge = [t](int side) {
        return static_cast<signed char>(t->frame & side ? t->border : 0);
    };
    for (int i = 0; i < t->x; i++) {
        seg_h(&g, i, 0) = edge(FRAME_ABOVE);
        seg_h(&g, i, t->y) = edge(FRAME_BELOW);
    }
    for (int j = 0; j < t->y; j++) {
        seg_v(&g, 0, j) = edge(FRAME_LHS);
        seg_v(&g, t->x, j) = edge(FRAME_RHS);
    }

    const bool lhs = t->border && (t->frame & FRAME_LHS);
    const bool rhs = t->border && (t->frame & FRAME_RHS);
    int cy = top;
    for (int j = 0; j <= t->y; j++) {
        int cx = left;
        bool line = j == 0      ? t->border && (t->frame & FRAME_ABOVE)
                    : j == t->y ? t->border && (t->frame & FRAME_BELOW)
                                : t->hlines[j] >= 0;
        int rows = j < t->y ? t->row_heights[j] : 0;
        if (line) {
            for (int i = 0; i < t->x; i++) {
                if (i > 0 ? t->vlines[i] >= 0 : lhs) {
                    frame_point(&g, cx, cy, i, j);
                    if (j < t->y)
                        frame_vline(&g, cx, cy + 1, rows, i, j);
                    cx++;
                }
                frame_hline(&g, cx, cy, t->widths[i], i, j);
                cx += t->widths[i];
            }
            if (rhs) {
                frame_point(&g, cx, cy, t->x, j);
                if (j < t->y)
                    frame_vline(&g, cx, cy + 1, rows, t->x, j);
            }
            cy++;
        } else if (j < t->y) {
            for (int i = 0; i <= t->x; i++) {
                bool v = i == 0 ? lhs : i == t->x ? rhs : t->vlines[i] >= 0;
                if (v) {
                    frame_vline(&g, cx, cy, rows, i, j);
                    cx++;
                }
                if (i < t->x)
                    cx += t->widths[i];
            }
        }
        cy += rows;
    }
    mem_free(g.fh);
    mem_free(g.fv);
}

// Formats every cell into the document at its place; the positions of the
// columns and rows are those the frame uses. Cells go column by column:
// a line is aligned within its cell by its length, so nothing to the right
// of a cell may be on its lines yet (a cell spanning rows would be).
static int
draw_cells(table_layout *t, int left, int top)
{
    format_pass *p = t->pass;
    int *col_x = alloc_array<int>(t->x + 1L);
    int *row_y = alloc_array<int>(t->y + 1L);
    int bottom = top + t->total_height;
    if (col_x && row_y) {
        col_x[0] = left + (t->border && (t->frame & FRAME_LHS));
        for (int i = 0; i < t->x; i++)
            col_x[i + 1] = col_x[i] + t->widths[i] + (t->vlines[i + 1] >= 0);
        row_y[0] = top + (t->border && (t->frame & FRAME_ABOVE));
        for (int j = 0; j < t->y; j++)
            row_y[j + 1] =
                row_y[j] + t->row_heights[j] + (t->hlines[j + 1] >= 0);
        bottom = row_y[t->y] + (t->border && (t->frame & FRAME_BELOW));
        for (int k = 0; k < t->nmasters; k++) {
            table_cell *c = master(t, t->by_col[k]);
            int w = cell_width(t, c), h = cell_height(t, c);
            int xp = col_x[c->master_x], yp = row_y[c->master_y];
            c->pos_x = xp;
            c->pos_y = yp;
            c->pos_w = w;
            c->pos_h = h;
            int offset = 0;
            if (c->valign == VALIGN_MIDDLE)
                offset = std::max(0, (h - c->height) / 2);
            else if (c->valign == VALIGN_BOTTOM)
                offset = std::max(0, h - c->height);
            if (stack_push_copy() != 0)
                continue;
            stack_item *e = stack_top();
            e->keep = 1;
            if (c->header)
                e->text.attr |= ATTR_BIT_BOLD;
            e->text.bg = e->block.bg_color = c->bg;
            table_cell_passes++;
            format_pass *cp =
                format_html_part(c->start, c->end, c->align, t->cell_pad, w,
                                 p->doc, p->x_pos + xp, p->y_pos + yp + offset,
                                 nullptr, c->next_link_number);
            if (cp) {
                // The cell's lines reach the end of its first column in its
                // own background, not in that of the cell after it.
                int bg = nearest_color(c->bg, 8);
                for (int l = 0; l < cp->y; l++)
                    (void)doc_extend_line(
                        p->doc, p->y_pos + yp + offset + l,
                        p->x_pos + xp + t->widths[c->master_x], bg);
                mem_free(cp);
            }
            stack_pop_item(stack_top());
        }
    }
    if (col_x)
        mem_free(col_x);
    if (row_y)
        mem_free(row_y);
    return bottom - top;
}

// ---------------------------------------------------------------------------
// The table.

static void
free_layout(table_layout *t)
{
    void *all[] = {t->min_cols, t->max_cols, t->widths,     t->new_widths,
                   t->limits,   t->order,    t->weights,    t->offers,
                   t->vlines,   t->hlines,   t->row_group,  t->row_heights,
                   t->by_row,   t->by_col,   t->by_colspan, t->by_rowspan,
                   t->cells,    t->col_desc, t->col_hints,  t->stray};
    for (void *a : all)
        if (a)
            mem_free(a);
    mem_free(t);
}

// Text of the table that is in no cell, formatted into the pass before the
// table, each range inside a base item of its own so that its markup ends
// with it.
static void
format_stray_text(table_layout *t, int align)
{
    for (int k = 0; k < t->nstray; k++) {
        parser_state saved = html_state;
        stack_item *guard = stack_push_guard();
        if (!guard)
            return;
        guard->block.align = align;
        html_parse(t->stray[k].start, t->stray[k].end, put_text_cells, end_line,
                   html_special, t->pass, nullptr);
        stack_pop_guard(guard);
        html_state = saved;
    }
}

// Lays the grid out in the pass: widths, then (unless only widths are
// measured) heights and, with a document, the cells and the frame.
static void
lay_out(table_layout *t)
{
    format_pass *p = t->pass;
    const block_style &b = stack_top()->block;
    for (;;) {
        compute_lines(t);
        measure_cells(t);
        column_extremes(t);
        table_extremes(t);
        if (!p->doc && p->x_pos == TABLE_MEASURE_MIN_MAX) {
            int max = t->max_width;
            if (!t->width_free && max > t->width)
                max = t->width;
            max = std::max(max, t->min_width);
            p->x_max = std::max(p->x_max, b.left_margin + max + b.right_margin);
            p->x =
                std::max(p->x, b.left_margin + t->min_width + b.right_margin);
            return;
        }
        if (t->min_width <= t->width || !t->cell_pad)
            break;
        // Too wide with padding: try without.
        t->cell_pad = 0;
    }
    int w = t->min_width;
    if (t->min_width < t->width)
        w = t->width_free && t->max_width < t->width ? t->max_width : t->width;
    share_out_widths(t, w);
    if (!p->doc && p->x_pos == TABLE_MEASURE_AT_WIDTH) {
        int tw = table_width_now(t);
        int ww = std::min(b.left_margin + tw + b.right_margin, b.width);
        p->x = std::max(p->x, std::max(ww, tw));
        return;
    }
    recheck_widths(t);
    int tw = t->total_width = table_width_now(t);
    int left = b.left_margin;
    if (t->align == ALIGN_CENTER)
        left = (b.width + b.left_margin - b.right_margin - tw) / 2;
    else if (t->align == ALIGN_RIGHT)
        left = b.width - b.right_margin - tw;
    if (left + tw > b.width)
        left = b.width - tw;
    left = std::max(left, 0);
    row_heights(t);

    if (p->cursor_x >= 0)
        end_line(p);
    int top = p->cursor_y;
    if (p->doc) {
        settle_waiting_tags(p, top);
        int outer = p->node;
        if (outer >= 0)
            p->doc->nodes[outer].height =
                p->y_pos + top - p->doc->nodes[outer].y;
        int drawn = draw_cells(t, left, top);
        draw_frame(t, left, top);
        if (drawn != t->total_height)
            internal_error("size does not match; 1:%d, 2:%d", drawn,
                           t->total_height);
        p->node = outer >= 0 ? doc_add_node(p->doc, p->doc->nodes[outer].x,
                                            p->y_pos + top + t->total_height,
                                            p->doc->nodes[outer].width)
                             : -1;
    }
    p->x = std::max(p->x, left + tw + b.right_margin);
    p->cursor_y = top + t->total_height;
    p->cursor_x = -1;
    p->run_len = 0;
    p->y = std::max(p->y, p->cursor_y);
    // The table ended a line; the break the parser asks for after it
    // leaves one empty line, as before it.
    html_state.breaks_done = 1;
}

int
table_format(const unsigned char *attrs, const unsigned char *html,
             const unsigned char *eof, const unsigned char **end,
             format_pass *p)
{
    auto *t = mem_calloc<table_layout>();
    if (!t)
        return -1;
    t->pass = p;
    memo_enter();
    table_depth++;
    tables_started++;
    const int context_align = stack_top()->block.align;
    read_table_attributes(t, attrs, p);
    bool ok = table_parse(t, html, eof, end, p->doc || p->x_pos) == 0 &&
              finish_grid(t) && stack_push_copy() == 0;
    if (ok) {
        stack_item *e = stack_top();
        e->keep = 1;
        e->block.align = ALIGN_LEFT;
        format_stray_text(t, context_align);
        t->next_link_number = p->next_link_number;
        if (t->x > 0)
            lay_out(t);
        p->next_link_number = t->next_link_number;
        stack_pop_item(e);
    }
    free_layout(t);
    table_depth--;
    memo_leave();
    return ok ? 0 : -1;
}
