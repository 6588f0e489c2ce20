// document/html_r.cpp: the renderer: text placed into lines of cells,
// lines broken at spaces and aligned, links and named positions recorded.
#include "document/html_r.h"

#include "core/unicode.h"
#include "document/charsets.h"
#include "document/doc_index.h"
#include "document/forms.h"
#include "document/frames.h"
#include "document/html.h"
#include "net/cache.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

// ---------------------------------------------------------------------------
// Options.

// Frame names are matched ignoring case; no name is the empty one.
static bool
same_frame_name(const unsigned char *a, const unsigned char *b)
{
    return text_is(a ? a : as_bytes(""), b ? as_chars(b) : "");
}

static bool
same_rgb(rgb a, rgb b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

bool
doc_options_equal(const doc_options *a, const doc_options *b)
{
    return a->width == b->width && a->height == b->height &&
           a->x_pos == b->x_pos && a->y_pos == b->y_pos &&
           a->color_mode == b->color_mode && a->codepage == b->codepage &&
           a->assume_codepage == b->assume_codepage &&
           a->hard_assume == b->hard_assume &&
           a->use_document_colours == b->use_document_colours &&
           a->avoid_dark_on_black == b->avoid_dark_on_black &&
           a->tables == b->tables && a->frames == b->frames &&
           a->images == b->images && a->margin == b->margin &&
           a->plain == b->plain && a->numbered_links == b->numbered_links &&
           a->text_only == b->text_only && a->table_order == b->table_order &&
           a->source_limit == b->source_limit &&
           same_rgb(a->text_colour, b->text_colour) &&
           same_rgb(a->page_colour, b->page_colour) &&
           same_rgb(a->link_colour, b->link_colour) &&
           same_rgb(a->visited_colour, b->visited_colour) &&
           same_frame_name(a->frame_name, b->frame_name);
}

int
doc_options_copy(doc_options *dest, const doc_options *src)
{
    *dest = *src;
    dest->frame_name =
        str_dup(src->frame_name ? src->frame_name : as_bytes(""));
    return dest->frame_name ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Colours.

static constexpr rgb palette16[16] = {
    {0, 0, 0},     {128, 0, 0},    {0, 128, 0},    {170, 85, 0},
    {0, 0, 128},   {128, 0, 128},  {0, 128, 128},  {170, 170, 170},
    {85, 85, 85},  {255, 85, 85},  {85, 255, 85},  {255, 255, 85},
    {85, 85, 255}, {255, 85, 255}, {85, 255, 255}, {255, 255, 255},
};

// The search for one colour. Pages use a few colours on every element, so
// nearest_color remembers recent answers, in a small table indexed by the
// colour and the palette size.
static int
search_nearest_color(rgb c, int n)
{
    int best = 0;
    long best_distance = LONG_MAX;
    for (int i = 0; i < n && i < 16; i++) {
        long dr = c.r - palette16[i].r;
        long dg = c.g - palette16[i].g;
        long db = c.b - palette16[i].b;
        long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

int
nearest_color(rgb c, int n)
{
    struct answer {
        bool valid;
        int n;
        rgb c;
        int index;
    };
    static answer recent[64];
    answer &a = recent[(c.r * 3 + c.g * 5 + c.b * 7 + n) % 64];
    if (!a.valid || a.n != n || a.c.r != c.r || a.c.g != c.g || a.c.b != c.b)
        a = {
            .valid = true, .n = n, .c = c, .index = search_nearest_color(c, n)};
    return a.index;
}

// Pairs of palette indexes (lower first) that cannot be told apart.
struct color_pair {
    int low = 0, high = 0;
};

static constexpr color_pair similar_colors[] = {
    {.low = 0, .high = 8},  {.low = 1, .high = 3},  {.low = 1, .high = 5},
    {.low = 1, .high = 8},  {.low = 1, .high = 12}, {.low = 2, .high = 6},
    {.low = 3, .high = 5},  {.low = 3, .high = 12}, {.low = 4, .high = 8},
    {.low = 4, .high = 12}, {.low = 5, .high = 8},  {.low = 5, .high = 12},
};

// Too dark on black when the reader asks to avoid that.
static constexpr color_pair dark_on_black[] = {
    {.low = 0, .high = 4},
    {.low = 0, .high = 12},
};

consteval bool
pairs_are_ordered_palette_indexes()
{
    for (const color_pair &c : similar_colors)
        if (c.low >= c.high || c.high > 15)
            return false;
    for (const color_pair &c : dark_on_black)
        if (c.low >= c.high || c.high > 15)
            return false;
    return true;
}
static_assert(pairs_are_ordered_palette_indexes());

static bool
pair_listed(const color_pair *list, std::size_t n, int l, int h)
{
    for (std::size_t i = 0; i < n; i++)
        if (list[i].low == l && list[i].high == h)
            return true;
    return false;
}

int
fix_contrast(int f, int b)
{
    int l = std::min(f, b), h = std::max(f, b);
    bool similar =
        l == h ||
        pair_listed(similar_colors, std::size(similar_colors), l, h) ||
        (current_doc_options->avoid_dark_on_black &&
         pair_listed(dark_on_black, std::size(dark_on_black), l, h));
    if (!similar)
        return f;
    if ((f == 4 || f == 12) && (b == 0 || b == 8))
        return 6;
    return b == 2 || b == 6 || b == 7 ? 0 : 7;
}

// The attribute byte of a foreground index 0-15 on a background 0-7.
static attr_byte
color_attr(int f, int b, attr_byte flags)
{
    return make_attr(f & 7, b,
                     static_cast<attr_byte>((f & 8 ? ATTR_BOLD : 0) | flags));
}

// The last style turned into an attribute byte: runs of text in the same
// style are common.
struct color_memo {
    bool valid;
    int attr;
    rgb fg, bg;
    attr_byte result;
};
static color_memo last_color;

static attr_byte
text_attr(const text_style &t)
{
    if (last_color.valid && last_color.attr == t.attr &&
        same_rgb(last_color.fg, t.fg) && same_rgb(last_color.bg, t.bg))
        return last_color.result;
    int b = nearest_color(t.bg, 8);
    int f = fix_contrast(nearest_color(t.fg, 16), b);
    if (t.attr & ATTR_BIT_ITALIC)
        f ^= 1;
    if (t.attr & ATTR_BIT_UNDERLINE)
        f = (f ^ 4) | 8;
    if (t.attr & ATTR_BIT_BOLD)
        f |= 8;
    f = fix_contrast(f, b);
    attr_byte a = color_attr(f, b, t.attr & ATTR_BIT_GRAPHICS ? ATTR_FRAME : 0);
    last_color = {true, t.attr, t.fg, t.bg, a};
    return a;
}

static cell
blank_cell(int bg_index)
{
    return make_cell(' ', make_attr(0, bg_index));
}

// ---------------------------------------------------------------------------
// Lines.

// A line that is still being written has a block of its own with room
// for line_room(length) cells: short lines grow 16 cells at a time, long
// ones by half, which keeps a long preformatted line linear to build.
// Once the pass has moved on, the line is packed into the document's
// chunks, back to back, and the block goes. Neither step costs a field of
// the line.
//
// Packed, each cell becomes the index of its value in the document's
// table of distinct cells, which even a page in many scripts and colours
// keeps to a few thousand, and a page in one script and a few styles to
// far fewer than 256: a line whose indexes all fit a byte takes a byte a
// cell, any other two. Runs of one cell (blanks, rules, the frames of
// tables) then take three bytes: RUN_MARK, the length less RUN_MIN and the
// index; such a line is read from its start. Only when that table is full
// does a line keep its cells as they are. A packed line is unpacked into a
// block of its own again when it is written, except for a line of whole cells
// written within its length.

// Bytes of one chunk, unless a line alone needs more.
inline constexpr int LINE_CHUNK_BYTES = 128 * 1024;
// Distinct cells a document's table holds: an index fits two bytes.
inline constexpr int CELL_TABLE_MAX = 65535;

// doc_line.packed.
enum : int {
    LINE_OWN = 0,          // A block of its own, or none.
    LINE_PACKED_CODES = 1, // Indexes into the cell table.
    LINE_PACKED_CELLS = 2, // Whole cells.
    LINE_PACKED_BYTES = 3, // Indexes below 256, a byte each.
    LINE_PACKED_RUNS = 4,  // Indexes below RUN_MARK, and runs.
};

inline constexpr unsigned RUN_MARK = 255;
// The shortest run kept as one; shorter ones take no more as they are.
inline constexpr int RUN_MIN = 4;
inline constexpr int RUN_MAX = RUN_MIN + 255;

// Cells x .. x + n - 1 of a line packed as runs, which must lie within it.
static void
runs_get(const cell *values, const unsigned char *b, int x, int n, cell *out)
{
    for (int at = 0; n > 0;) {
        int count = 1;
        unsigned code = *b++;
        if (code == RUN_MARK) {
            count = RUN_MIN + *b++;
            code = *b++;
        }
        for (int i = std::max(x - at, 0); i < count && n > 0; i++, n--)
            *out++ = values[code];
        at += count;
    }
}

// The bytes n indexes take as runs.
static int
runs_size(const cell *codes, int n)
{
    int size = 0;
    for (int i = 0; i < n;) {
        int k = 1;
        while (i + k < n && codes[i + k] == codes[i] && k < RUN_MAX)
            k++;
        size += k >= RUN_MIN ? 3 : k;
        i += k;
    }
    return size;
}

static void
runs_put(const cell *codes, int n, unsigned char *out)
{
    for (int i = 0; i < n;) {
        int k = 1;
        while (i + k < n && codes[i + k] == codes[i] && k < RUN_MAX)
            k++;
        if (k >= RUN_MIN) {
            *out++ = RUN_MARK;
            *out++ = static_cast<unsigned char>(k - RUN_MIN);
            *out++ = static_cast<unsigned char>(codes[i]);
        } else {
            for (int j = 0; j < k; j++)
                *out++ = static_cast<unsigned char>(codes[i]);
        }
        i += k;
    }
}

struct line_chunk {
    line_chunk *next; // Older chunk.
    int used, size;   // Bytes.
};

static unsigned char *
chunk_bytes(line_chunk *c)
{
    return reinterpret_cast<unsigned char *>(c + 1);
}

// The table of a document's distinct cells: `values` by index, and an
// open-addressed hash of index + 1 (0: free) to find a cell's index. The
// hash is needed only while the document is being made.
struct cell_table {
    cell *values;
    int count, allocated;
    std::uint32_t *slots;
    int slot_count; // A power of two, at least twice count; or 0.
    // Most cells are ASCII: their index + 1 (0: not known yet) by
    // attribute and character, in front of the hash.
    std::uint16_t *ascii;
};

inline constexpr int ASCII_CODES = 256 * 128;

static unsigned
cell_hash(cell c, int slot_count)
{
    return (c * 0x9E3779B1u) >> 7 & static_cast<unsigned>(slot_count - 1);
}

static void
free_cell_hash(cell_table *t)
{
    if (t->slots)
        mem_free(t->slots);
    if (t->ascii)
        mem_free(t->ascii);
    t->slots = nullptr;
    t->slot_count = 0;
    t->ascii = nullptr;
}

// Room for `need` entries, the hash made or rebuilt to match; false when
// memory ran out.
static bool
cell_table_reserve(cell_table *t, int need)
{
    if (need > t->allocated) {
        long want = std::min<long>(
            CELL_TABLE_MAX, std::max<long>({need, 2L * t->allocated, 256}));
        auto size = static_cast<std::size_t>(want) * sizeof(cell);
        void *v = t->values ? mem_realloc(t->values, size) : mem_alloc(size);
        if (!v)
            return false;
        t->values = static_cast<cell *>(v);
        t->allocated = static_cast<int>(want);
    }
    if (!t->ascii) {
        t->ascii = static_cast<std::uint16_t *>(
            mem_alloc(ASCII_CODES * sizeof(std::uint16_t)));
        if (!t->ascii)
            return false;
        std::memset(t->ascii, 0, ASCII_CODES * sizeof(std::uint16_t));
        for (int i = 0; i < t->count; i++)
            if (cell_char(t->values[i]) < 128)
                t->ascii[cell_attr(t->values[i]) << 7 |
                         cell_char(t->values[i])] =
                    static_cast<std::uint16_t>(i + 1);
    }
    if (t->slot_count >= 2 * need)
        return true;
    int n = 512;
    while (n < 2 * need)
        n *= 2;
    auto *slots = static_cast<std::uint32_t *>(
        mem_alloc(static_cast<std::size_t>(n) * sizeof(std::uint32_t)));
    if (!slots)
        return false;
    std::memset(slots, 0, static_cast<std::size_t>(n) * sizeof(std::uint32_t));
    for (int i = 0; i < t->count; i++) {
        unsigned h = cell_hash(t->values[i], n);
        while (slots[h])
            h = (h + 1) & static_cast<unsigned>(n - 1);
        slots[h] = static_cast<std::uint32_t>(i + 1);
    }
    if (t->slots)
        mem_free(t->slots);
    t->slots = slots;
    t->slot_count = n;
    return true;
}

// The index of cell c, entered if new; the table must have room for it.
static std::uint16_t
cell_index(cell_table *t, cell c)
{
    std::uint16_t *fast = nullptr;
    if (cell_char(c) < 128) {
        fast = &t->ascii[cell_attr(c) << 7 | cell_char(c)];
        if (*fast)
            return static_cast<std::uint16_t>(*fast - 1);
    }
    unsigned mask = static_cast<unsigned>(t->slot_count - 1);
    for (unsigned h = cell_hash(c, t->slot_count);; h = (h + 1) & mask) {
        std::uint32_t k = t->slots[h];
        if (!k) {
            t->values[t->count] = c;
            t->slots[h] = static_cast<std::uint32_t>(++t->count);
            if (fast)
                *fast = static_cast<std::uint16_t>(t->count);
            return static_cast<std::uint16_t>(t->count - 1);
        }
        if (t->values[k - 1] == c)
            return static_cast<std::uint16_t>(k - 1);
    }
}

// Whether the n cells would all find an index: those already in the
// table and room for the others (each counted as new, which errs on the
// safe side).
static bool
cells_fit_table(const cell_table *t, const cell *cells, int n)
{
    if (t->count + n <= CELL_TABLE_MAX)
        return true;
    if (!t->slots)
        return false;
    int fresh = 0;
    unsigned mask = static_cast<unsigned>(t->slot_count - 1);
    for (int i = 0; i < n; i++) {
        unsigned h = cell_hash(cells[i], t->slot_count);
        std::uint32_t k;
        while ((k = t->slots[h]) && t->values[k - 1] != cells[i])
            h = (h + 1) & mask;
        if (!k && t->count + ++fresh > CELL_TABLE_MAX)
            return false;
    }
    return true;
}

static cell_table *
doc_cell_table(const formatted_doc *d)
{
    return static_cast<cell_table *>(d->cell_table);
}

// The cell at x of a line, however it is kept.
static cell
line_cell(const formatted_doc *d, const doc_line *line, int x)
{
    switch (line->packed) {
    case LINE_PACKED_CODES:
        return doc_cell_table(d)->values[line->codes[x]];
    case LINE_PACKED_BYTES:
        return doc_cell_table(d)->values[line->bytes[x]];
    case LINE_PACKED_RUNS: {
        cell c;
        runs_get(doc_cell_table(d)->values, line->bytes, x, 1, &c);
        return c;
    }
    default:
        return line->cells[x];
    }
}

// Cells x .. x + n - 1 of a line, which must lie within it.
static void
line_cells(const formatted_doc *d, const doc_line *line, int x, int n,
           cell *out)
{
    if (n <= 0)
        return;
    const cell *values =
        line->packed == LINE_OWN || line->packed == LINE_PACKED_CELLS
            ? nullptr
            : doc_cell_table(d)->values;
    switch (line->packed) {
    case LINE_PACKED_CODES:
        for (int i = 0; i < n; i++)
            out[i] = values[line->codes[x + i]];
        break;
    case LINE_PACKED_BYTES:
        for (int i = 0; i < n; i++)
            out[i] = values[line->bytes[x + i]];
        break;
    case LINE_PACKED_RUNS:
        runs_get(values, line->bytes, x, n, out);
        break;
    default:
        std::memcpy(out, line->cells + x,
                    static_cast<std::size_t>(n) * sizeof(cell));
    }
}

// The room an unpacked line of `length` cells has: never less than its
// length, and growing with it.
static long
line_room(long length)
{
    if (length <= 256)
        return std::max(16L, (length + 15) / 16 * 16);
    long room = 256;
    while (room < length)
        room = (room + room / 2 + 15) / 16 * 16;
    return room;
}

// Makes the line writable with room for `need` cells; false when memory
// ran out (the line is as it was).
static bool
line_reserve(const formatted_doc *d, doc_line *line, int need)
{
    bool own = line->cells && line->packed == LINE_OWN;
    if (own && need <= line_room(line->length))
        return true;
    if (line->packed == LINE_PACKED_CELLS && need <= line->length)
        return true;
    long want = line_room(std::max(need, line->length));
    if (want > INT_MAX / static_cast<long>(sizeof(cell)))
        return false;
    auto size = static_cast<std::size_t>(want) * sizeof(cell);
    void *block = own ? mem_realloc(line->cells, size) : mem_alloc(size);
    if (!block)
        return false;
    auto *cells = static_cast<cell *>(block);
    if (line->packed == LINE_PACKED_CELLS)
        std::memcpy(cells, line->cells,
                    static_cast<std::size_t>(line->length) * sizeof(cell));
    else if (line->packed != LINE_OWN)
        line_cells(d, line, 0, line->length, cells);
    line->cells = cells;
    line->packed = LINE_OWN;
    return true;
}

// Frees the line's own block, if it has one.
static void
line_release(doc_line *line)
{
    if (line->cells && line->packed == LINE_OWN)
        mem_free(line->cells);
    line->cells = nullptr;
    line->packed = LINE_OWN;
}

// Room for n bytes at the end of the document's chunks, starting at a
// multiple of `align` (a power of two up to that of a cell), or null when
// memory ran out. A line too long to share a chunk gets one of its own,
// behind the newest so that the room left there is still used.
static unsigned char *
chunk_room(formatted_doc *d, int n, int align)
{
    line_chunk *c = d->line_chunks;
    if (c) {
        int at = (c->used + align - 1) & -align;
        if (c->size - at >= n) {
            c->used = at + n;
            return chunk_bytes(c) + at;
        }
    }
    int size = std::max(n, LINE_CHUNK_BYTES);
    if (size > INT_MAX - static_cast<int>(sizeof(line_chunk)))
        return nullptr;
    auto *fresh = static_cast<line_chunk *>(
        mem_alloc(sizeof(line_chunk) + static_cast<std::size_t>(size)));
    if (!fresh)
        return nullptr;
    fresh->used = n;
    fresh->size = size;
    if (c && n > LINE_CHUNK_BYTES / 8) {
        fresh->next = c->next;
        c->next = fresh;
    } else {
        fresh->next = c;
        d->line_chunks = fresh;
    }
    return chunk_bytes(fresh);
}

static_assert(sizeof(line_chunk) % alignof(cell) == 0);

// Moves the line's cells into the chunks, as indexes where the table
// takes them; when memory runs out it keeps its block, which is as good,
// only larger.
static void
line_pack(formatted_doc *d, doc_line *line)
{
    if (line->packed != LINE_OWN)
        return;
    if (line->length == 0) {
        line_release(line);
        return;
    }
    if (!d->cell_table)
        d->cell_table = mem_calloc<cell_table>();
    cell_table *t = doc_cell_table(d);
    int n = line->length;
    if (t && cells_fit_table(t, line->cells, n) &&
        cell_table_reserve(t, std::min(CELL_TABLE_MAX, t->count + n))) {
        // The indexes first, over the cells they stand for: the largest
        // tells how wide they are kept.
        cell *codes = line->cells;
        const std::uint16_t *ascii = t->ascii;
        unsigned top = 0;
        for (int i = 0; i < n; i++) {
            cell c = codes[i];
            // Most cells are ASCII and known already.
            std::uint16_t known = cell_char(c) < 128
                                      ? ascii[cell_attr(c) << 7 | cell_char(c)]
                                      : 0;
            codes[i] = known ? known - 1u : cell_index(t, c);
            top = std::max(top, codes[i]);
        }
        bool narrow = top < 256;
        int runs = top < RUN_MARK ? runs_size(codes, n) : n;
        if (!narrow && n > INT_MAX / 2)
            return;
        int size = runs < n ? runs : narrow ? n : 2 * n;
        unsigned char *room = chunk_room(d, size, narrow ? 1 : 2);
        if (!room) {
            for (int i = 0; i < n; i++)
                codes[i] = t->values[codes[i]];
            return;
        }
        if (runs < n) {
            runs_put(codes, n, room);
            line->bytes = room;
            line->packed = LINE_PACKED_RUNS;
        } else if (narrow) {
            for (int i = 0; i < n; i++)
                room[i] = static_cast<unsigned char>(codes[i]);
            line->bytes = room;
            line->packed = LINE_PACKED_BYTES;
        } else {
            auto *units = reinterpret_cast<std::uint16_t *>(room);
            for (int i = 0; i < n; i++)
                units[i] = static_cast<std::uint16_t>(codes[i]);
            line->codes = units;
            line->packed = LINE_PACKED_CODES;
        }
        mem_free(codes);
        return;
    }
    if (n > INT_MAX / static_cast<int>(sizeof(cell)))
        return;
    auto *room = reinterpret_cast<cell *>(
        chunk_room(d, n * static_cast<int>(sizeof(cell)), alignof(cell)));
    if (!room)
        return;
    std::memcpy(room, line->cells, static_cast<std::size_t>(n) * sizeof(cell));
    mem_free(line->cells);
    line->cells = room;
    line->packed = LINE_PACKED_CELLS;
}

// Lines before y are finished: nothing writes to them any more, or only
// rarely (which line_reserve handles).
static void
pack_lines_before(formatted_doc *d, int y)
{
    y = std::min(y, d->y);
    for (int i = d->lines_packed; i < y; i++)
        line_pack(d, &d->lines[i]);
    d->lines_packed = std::max(d->lines_packed, y);
}

static void
free_lines(formatted_doc *f)
{
    for (int i = 0; i < f->y; i++)
        line_release(&f->lines[i]);
    if (f->lines)
        mem_free(f->lines);
    while (line_chunk *c = f->line_chunks) {
        f->line_chunks = c->next;
        mem_free(c);
    }
    if (cell_table *t = doc_cell_table(f)) {
        free_cell_hash(t);
        if (t->values)
            mem_free(t->values);
        mem_free(t);
        f->cell_table = nullptr;
    }
}

// Line y of the document, made (with every line before it) when it does
// not exist; null when memory ran out.
static doc_line *
line_at(formatted_doc *d, int y)
{
    if (y < d->y)
        return &d->lines[y];
    if (y >= d->lines_allocated) {
        // By half, not doubling: the array is one record per row of a
        // document that may have a few hundred thousand.
        long want = std::max<long>(y + 1L, d->lines_allocated +
                                               d->lines_allocated / 2L);
        want = std::max<long>(want, 128);
        if (want > INT_MAX / static_cast<long>(sizeof(doc_line)))
            return nullptr;
        auto size = static_cast<std::size_t>(want) * sizeof(doc_line);
        void *lines = d->lines ? mem_realloc(d->lines, size) : mem_alloc(size);
        if (!lines)
            return nullptr;
        d->lines = static_cast<doc_line *>(lines);
        d->lines_allocated = static_cast<int>(want);
    }
    for (int i = d->y; i <= y; i++)
        d->lines[i] = doc_line{};
    d->y = y + 1;
    return &d->lines[y];
}

// Makes the line at least `length` cells long with blanks on the pass's
// background; false when memory ran out.
static bool
fill_line(const formatted_doc *d, doc_line *line, int length, int bg_index)
{
    if (line->length >= length)
        return true;
    if (!line_reserve(d, line, length))
        return false;
    cell blank = blank_cell(bg_index);
    for (int i = line->length; i < length; i++)
        line->cells[i] = blank;
    line->length = length;
    line->bg_index = static_cast<std::uint16_t>(bg_index);
    return true;
}

static bool
extend_line(const format_pass *p, doc_line *line, int length)
{
    return fill_line(p->doc, line, length, p->bg_index);
}

bool
doc_extend_line(formatted_doc *d, int y, int length, int bg_index)
{
    doc_line *line = line_at(d, y);
    return line && fill_line(d, line, length, bg_index);
}

bool
doc_put_cell(formatted_doc *d, int x, int y, cell c, int bg_index)
{
    doc_line *line = line_at(d, y);
    if (!line || !fill_line(d, line, x, bg_index) ||
        !line_reserve(d, line, x + 1))
        return false;
    line->cells[x] = c;
    if (line->length <= x)
        line->length = x + 1;
    return true;
}

cell
doc_get_cell(const formatted_doc *d, int x, int y)
{
    return line_cell(d, &d->lines[y], x);
}

void
doc_get_cells(const formatted_doc *d, int y, int x, int n, cell *out)
{
    line_cells(d, &d->lines[y], x, n, out);
}

// ---------------------------------------------------------------------------
// Renderer state of the running pass. A nested pass saves it and starts
// afresh.

// The link being recorded: the style's link, target, image and control,
// and the doc_link that gets the cells (-1: none, or it could not be
// made). The strings are copies in one block (copy_strings) that the
// record owns until the doc_link takes it; from then on they are the
// doc_link's, which lives as long as the document, so a link's strings
// are kept once.
struct link_record {
    unsigned char *link, *target, *image;
    form_item *form;
    int index;
    bool owned;
};
static link_record recording = {nullptr, nullptr, nullptr, nullptr, -1, false};

// Named positions of the running pass, as tags of the document's list
// (newest first). Tags from the front of the list to newline_from were
// registered since the last text that was not only spaces: they move to
// the next line when the line ends. Tags from the front to line_from are
// the only ones that can be on the current line, so that splitting and
// aligning a line do not look at every tag of the document.
struct tag_record {
    doc_tag *newline_from;
    doc_tag *line_from;
};
static tag_record tag_marks;

// The conversion table of the document being formatted.
static const cp_convert_table *doc_table;
// What each byte of converted text is: converted text is in the target's
// code page, cells hold characters.
static cell_code byte_chars[256];
static int byte_chars_cp = -2; // The page byte_chars is for.

static void
set_byte_chars(int cp)
{
    if (cp == byte_chars_cp)
        return;
    for (int b = 0; b < 256; b++)
        byte_chars[b] = cp_char_of_byte(cp, static_cast<unsigned char>(b));
    byte_chars_cp = cp;
}

// Copies of the strings from[i] that are set (null: none) into one block,
// one after the other, so that the block starts at the first of them: one
// allocation for a link instead of three. False when memory ran out.
static bool
copy_strings(const unsigned char *const (&from)[3], unsigned char *(&to)[3])
{
    std::size_t size = 0;
    for (const unsigned char *f : from)
        if (f)
            size += std::strlen(as_chars(f)) + 1;
    to[0] = to[1] = to[2] = nullptr;
    if (!size)
        return true;
    auto *block = static_cast<unsigned char *>(mem_alloc(size));
    if (!block)
        return false;
    for (int i = 0; i < 3; i++)
        if (from[i]) {
            std::size_t n = std::strlen(as_chars(from[i])) + 1;
            std::memcpy(block, from[i], n);
            to[i] = block;
            block += n;
        }
    return true;
}

// The block that copy_strings made for a, b and c.
static unsigned char *
strings_block(unsigned char *a, unsigned char *b, unsigned char *c)
{
    return a ? a : b ? b : c;
}

static void
forget_link_record()
{
    if (recording.owned)
        if (unsigned char *block = strings_block(
                recording.link, recording.target, recording.image))
            mem_free(block);
    recording = {nullptr, nullptr, nullptr, nullptr, -1, false};
}

// ---------------------------------------------------------------------------
// Moving what lies on a line: link positions and named positions.

bool
link_covers(const doc_link *l, int x, int y)
{
    for (const doc_run &r : link_runs(l))
        if (r.y == y && x >= r.x && x - r.x < r.len)
            return true;
    return false;
}

// Room for `need` runs in the link; false when memory ran out (the link
// is as it was).
static bool
runs_reserve(doc_link &l, int need)
{
    int have = l.runs_allocated ? l.runs_allocated : LINK_INLINE_RUNS;
    if (need <= have)
        return true;
    long want = std::max<long>(need, have + have / 2L);
    if (want > INT_MAX / static_cast<long>(sizeof(doc_run)))
        return false;
    auto size = static_cast<std::size_t>(want) * sizeof(doc_run);
    void *runs = l.runs_allocated ? mem_realloc(l.many, size) : mem_alloc(size);
    if (!runs)
        return false;
    if (!l.runs_allocated)
        std::memcpy(runs, l.few,
                    static_cast<std::size_t>(l.run_count) * sizeof(doc_run));
    l.many = static_cast<doc_run *>(runs);
    l.runs_allocated = static_cast<int>(want);
    return true;
}

// Makes run k of the link two: the cells before column c and those from
// c on. When memory runs out the second part is dropped.
static void
cut_run(doc_link &l, int k, int c)
{
    doc_run r = link_runs(&l)[k];
    bool room = runs_reserve(l, l.run_count + 1);
    doc_run *runs = link_runs(&l).data();
    runs[k].len = c - r.x;
    if (!room)
        return;
    std::memmove(&runs[k + 2], &runs[k + 1],
                 static_cast<std::size_t>(l.run_count - k - 1) *
                     sizeof(doc_run));
    runs[k + 1] = {c, r.y, r.x + r.len - c};
    l.run_count++;
}

static void
remove_run(doc_link &l, int k)
{
    doc_run *runs = link_runs(&l).data();
    std::memmove(&runs[k], &runs[k + 1],
                 static_cast<std::size_t>(l.run_count - k - 1) *
                     sizeof(doc_run));
    l.run_count--;
}

// Index of the link's first run on line y or below: runs go down the
// document, so those on y are at the end.
static int
first_run_from(doc_link &l, int y)
{
    std::span<doc_run> runs = link_runs(&l);
    int k = l.run_count;
    while (k > 0 && runs[k - 1].y >= y)
        k--;
    return k;
}

// Calls fn(link, k) for the runs on line y of the links that may have
// cells on the current line or the one before it (a line is aligned right
// after it is split). fn may cut or remove run k, and returns the index
// of the run after the ones it handled.
template <class Fn>
static void
for_runs_on(format_pass *p, int y, Fn fn)
{
    formatted_doc *d = p->doc;
    for (int i = p->line_links_from; i < d->link_count; i++) {
        doc_link &l = d->links[i];
        for (int k = first_run_from(l, y); k < l.run_count;)
            k = link_runs(&l)[k].y == y ? fn(l, k) : k + 1;
    }
}

// Moves the cells of line y from column `from` on to column
// x - from + to_x of line to_y, in every link that may have cells there.
static void
move_runs(format_pass *p, int y, int from, int to_x, int to_y)
{
    for_runs_on(p, y, [from, to_x, to_y](doc_link &l, int k) {
        doc_run &r = link_runs(&l)[k];
        if (r.x >= from) {
            r.x = r.x - from + to_x;
            r.y = to_y;
        } else if (r.x + r.len > from) {
            // The part from `from` on is the next run, moved in its turn.
            cut_run(l, k, from);
        }
        return k + 1;
    });
}

// Takes the cells of line y from column `from` on out of the links.
static void
drop_runs_from(format_pass *p, int y, int from)
{
    for_runs_on(p, y, [from](doc_link &l, int k) {
        doc_run &r = link_runs(&l)[k];
        if (r.x >= from) {
            remove_run(l, k);
            return k;
        }
        if (r.x + r.len > from)
            r.len = from - r.x;
        return k + 1;
    });
}

// Tags that may lie on the current line.
template <class Fn>
static void
for_line_tags(format_pass *p, Fn fn)
{
    if (!tag_marks.line_from)
        return;
    for (list_anchor *a = p->doc->tags.next; a != &p->doc->tags; a = a->next) {
        fn(list_entry<doc_tag>(a));
        if (a == &tag_marks.line_from->link)
            break;
    }
}

// After the current line moved down: tags above it stay where they are.
static void
forget_passed_tags(format_pass *p)
{
    int y = p->y_pos + p->cursor_y;
    while (tag_marks.line_from && tag_marks.line_from->y < y) {
        list_anchor *newer = tag_marks.line_from->link.prev;
        tag_marks.line_from =
            newer == &p->doc->tags ? nullptr : list_entry<doc_tag>(newer);
    }
}

// Outside every table the document's own pass writes only its current
// line and the one before it (aligned after a break): the lines above are
// finished and can be packed.
static void
pack_passed_lines(format_pass *p)
{
    if (p->doc && table_depth == 0)
        pack_lines_before(p->doc, p->y_pos + p->cursor_y - 1);
}

// Takes cell (x, y) out of the links.
static void
drop_link_cell(format_pass *p, int x, int y)
{
    for_runs_on(p, y, [x](doc_link &l, int k) {
        doc_run &r = link_runs(&l)[k];
        if (x < r.x || x >= r.x + r.len)
            return k + 1;
        if (r.len == 1) {
            remove_run(l, k);
            return k;
        }
        if (x == r.x) {
            r.x++;
            r.len--;
        } else if (x == r.x + r.len - 1) {
            r.len--;
        } else {
            cut_run(l, k, x + 1);
            link_runs(&l)[k].len--;
        }
        return k + 1;
    });
}

// ---------------------------------------------------------------------------
// Breaking and aligning.

// Moves the cells of the pass's line y (relative) right for centred and
// right-aligned text, with everything recorded on them.
static void
line_align(format_pass *p, int y)
{
    const block_style &b = stack_top()->block;
    formatted_doc *d = p->doc;
    if (!d || (b.align != ALIGN_CENTER && b.align != ALIGN_RIGHT))
        return;
    int ly = p->y_pos + y;
    if (ly >= d->y)
        return;
    doc_line *line = &d->lines[ly];
    if (line->length <= p->x_pos)
        return;
    long shift = (static_cast<long>(b.width) - b.right_margin) -
                 (line->length - p->x_pos);
    if (b.align == ALIGN_CENTER)
        shift /= 2;
    if (shift <= 0 || shift > INT_MAX - line->length)
        return;
    int s = static_cast<int>(shift);
    if (!line_reserve(d, line, line->length + s))
        return;
    std::memmove(line->cells + p->x_pos + s, line->cells + p->x_pos,
                 static_cast<std::size_t>(line->length - p->x_pos) *
                     sizeof(cell));
    cell blank = blank_cell(p->bg_index);
    for (int i = 0; i < s; i++)
        line->cells[p->x_pos + i] = blank;
    line->length += s;
    int from = p->x_pos;
    move_runs(p, ly, from, from + s, ly);
    for_line_tags(p, [ly, from, s](doc_tag *t) {
        if (t->y == ly && t->x >= from)
            t->x += s;
    });
}

// Values of the spaces map.
enum : unsigned char {
    BREAK_NONE = 0,
    BREAK_SPACE = 1,  // A space that a break takes away.
    BREAK_BEFORE = 2, // A break may come before this cell.
};

// Whether the spaces map can say something about `len` columns.
static bool
spaces_reserve(format_pass *p, int len)
{
    if (len <= p->spaces_len)
        return true;
    long want = std::max<long>(len, 2L * p->spaces_len);
    want = std::max<long>(want, 128);
    if (want > INT_MAX)
        return false;
    void *s = p->spaces ? mem_realloc(p->spaces, static_cast<std::size_t>(want))
                        : mem_alloc(static_cast<std::size_t>(want));
    if (!s)
        return false;
    p->spaces = static_cast<unsigned char *>(s);
    std::memset(p->spaces + p->spaces_len, 0,
                static_cast<std::size_t>(want - p->spaces_len));
    p->spaces_len = static_cast<int>(want);
    return true;
}

// Results of line_split.
enum : int {
    SPLIT_NONE = 0,
    SPLIT_DONE = 1,
    SPLIT_EMPTY = 2, // Nothing is left after the break.
};

// Breaks the current line at a breakable space: the last one that fits,
// else the first one after the limit.
static int
line_split(format_pass *p)
{
    const block_style &b = stack_top()->block;
    int lm = b.left_margin, rm = b.right_margin;
    int s = -1;
    int from = std::min(b.width - rm, p->spaces_len - 1);
    // A break before the first cell of the line would gain nothing.
    auto breaks_at = [p, lm](int i) {
        return p->spaces[i] == BREAK_SPACE ||
               (p->spaces[i] == BREAK_BEFORE && i > lm);
    };
    for (int i = from; i >= lm && i >= 0; i--)
        if (breaks_at(i)) {
            s = i;
            break;
        }
    if (s < 0) {
        int i = std::max(lm, from + 1);
        if (p->scan_margin <= lm)
            i = std::max(i, p->scan_from);
        int stop = std::min(p->cursor_x, p->spaces_len);
        for (; i < stop; i++)
            if (breaks_at(i)) {
                s = i;
                break;
            }
    }
    if (s < 0) {
        p->scan_from = p->cursor_x;
        p->scan_margin = lm;
        p->x = std::max(p->x, p->cursor_x + rm);
        return SPLIT_NONE;
    }
    p->x = std::max(p->x, s + rm);
    // A space goes with the break; between ideographs nothing does.
    const int skip = p->spaces[s] == BREAK_SPACE ? 1 : 0;
    int moved = p->cursor_x - s - skip; // Columns after the break.
    // Whether the cells after the space reached the next line; without
    // memory for that they are lost, and so are their spaces.
    bool tail_moved = true;
    if (formatted_doc *d = p->doc) {
        int ly = p->y_pos + p->cursor_y;
        if (ly >= d->y)
            internal_error("line does not exist");
        int sx = p->x_pos + s;
        doc_line *line = &d->lines[ly];
        if (!line_reserve(d, line, line->length)) {
            p->x = std::max(p->x, p->cursor_x + rm);
            return SPLIT_NONE; // Out of memory: the line stays as it is.
        }
        if (sx >= line->length || (skip && cell_char(line->cells[sx]) != ' '))
            internal_error("bad split: %c",
                           sx < line->length
                               ? static_cast<int>(cell_char(line->cells[sx]))
                               : '?');
        // Only the pass's own cells move: a line may run on into the area
        // of another pass.
        int tail = std::min(moved, line->length - sx - skip);
        int to_x = p->x_pos + lm;
        if (skip)
            drop_link_cell(p, sx, ly);
        doc_line *next = tail > 0 ? line_at(d, ly + 1) : nullptr;
        line = &d->lines[ly]; // line_at may have moved the lines.
        if (next && extend_line(p, next, to_x) &&
            line_reserve(d, next, to_x + tail)) {
            std::memcpy(next->cells + to_x, line->cells + sx + skip,
                        static_cast<std::size_t>(tail) * sizeof(cell));
            next->length = std::max(next->length, to_x + tail);
        } else if (tail > 0) {
            tail_moved = false;
        }
        if (line->length <= sx + skip + tail) {
            line->length = sx;
        } else {
            cell blank = blank_cell(p->bg_index);
            for (int i = sx; i < sx + skip + tail; i++)
                line->cells[i] = blank;
        }
        if (tail_moved)
            move_runs(p, ly, sx + skip, to_x, ly + 1);
        else
            drop_runs_from(p, ly, sx + skip);
        for_line_tags(p, [sx, skip, to_x, ly](doc_tag *t) {
            if (t->y == ly && t->x >= sx + skip) {
                t->x = t->x - sx - skip + to_x;
                t->y = ly + 1;
            }
        });
        // From now on only this line and those below it are split or
        // aligned: links that lie wholly above it are left behind, or a
        // long paragraph full of links would walk all of them at every
        // break.
        while (p->line_links_from < d->link_count &&
               p->line_links_from != recording.index) {
            const doc_link &l = d->links[p->line_links_from];
            if (l.run_count && link_runs(&l)[l.run_count - 1].y >= ly)
                break;
            p->line_links_from++;
        }
    }
    // The map follows the cells.
    int keep =
        tail_moved ? std::max(0, std::min(moved, p->spaces_len - s - skip)) : 0;
    if (keep > 0 && spaces_reserve(p, lm + keep)) {
        std::memmove(p->spaces + lm, p->spaces + s + skip,
                     static_cast<std::size_t>(keep));
        if (p->spaces[lm] == BREAK_BEFORE)
            p->spaces[lm] = BREAK_NONE;
    } else {
        keep = 0;
    }
    int clear_from = std::max(lm + keep, 0);
    if (p->spaces_used > clear_from)
        std::memset(p->spaces + clear_from, 0,
                    static_cast<std::size_t>(p->spaces_used - clear_from));
    for (int i = 0; i < lm && i < p->spaces_len; i++)
        p->spaces[i] = 0;
    p->spaces_used = lm + keep;
    p->scan_from = 0;

    p->cursor_y++;
    p->cursor_x -= s - lm + skip;
    if (p->cursor_x <= lm) {
        p->cursor_x = -1;
        return SPLIT_EMPTY;
    }
    p->y = std::max(p->y, p->cursor_y + 1);
    return SPLIT_DONE;
}

// ---------------------------------------------------------------------------
// Placing text.

static bool
same_text(const unsigned char *a, const unsigned char *b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(as_chars(a), as_chars(b)) == 0;
}

static void place_text(format_pass *p, const unsigned char *s, int n,
                       bool track_links);

// Adds a link for the style now in force, taking the recording's copies
// of its strings; its index, or -1 when memory ran out (the recording
// then keeps them).
static int
add_link(format_pass *p, const text_style &t, int number)
{
    formatted_doc *d = p->doc;
    if (d->link_count == d->links_allocated) {
        // By half, not by doubling: the array is among the largest blocks
        // of a long page, and its peak is what counts.
        long want =
            std::max<long>(16, d->links_allocated + d->links_allocated / 2L);
        if (want > INT_MAX / static_cast<long>(sizeof(doc_link)))
            return -1;
        auto size = static_cast<std::size_t>(want) * sizeof(doc_link);
        void *links = d->links ? mem_realloc(d->links, size) : mem_alloc(size);
        if (!links)
            return -1;
        d->links = static_cast<doc_link *>(links);
        d->links_allocated = static_cast<int>(want);
    }
    doc_link l = {};
    l.type = static_cast<std::uint8_t>(t.form ? form_link_type(t.form)
                                              : LINK_HYPERTEXT);
    l.number = number;
    l.form = t.form;
    // A control opens its form's frame and goes to no URL of its own.
    if (t.form) {
        unsigned char *copies[3];
        if (!copy_strings({nullptr, t.form->target, recording.image}, copies))
            return -1;
        l.target = copies[1];
        l.image_url = copies[2];
    } else {
        l.url = recording.link;
        l.target = recording.target;
        l.image_url = recording.image;
        recording.owned = false;
    }
    // Selected fields show their own colours; other links are drawn in
    // reverse video in the link colour.
    int f, b;
    if (l.type == LINK_FIELD || l.type == LINK_AREA) {
        f = nearest_color(t.fg, 8);
        b = nearest_color(t.bg, 8);
    } else {
        f = nearest_color(t.bg, 8);
        b = nearest_color(t.link_color, 8);
    }
    l.selected_attr = color_attr(fix_contrast(f, b), b, 0);
    d->links[d->link_count] = l;
    return d->link_count++;
}

// Compares the style's link with the one being recorded and starts a new
// one when it changed. The doc_link that gets the run's cells, or -1.
static int
track_link(format_pass *p)
{
    const text_style &t = stack_top()->text;
    if (same_text(recording.link, t.link) &&
        same_text(recording.target, t.target) &&
        same_text(recording.image, t.image) && recording.form == t.form)
        return recording.link || recording.image || recording.form
                   ? recording.index
                   : -1;
    forget_link_record();
    if (!t.link && !t.image && !t.form)
        return -1;
    unsigned char *copies[3];
    if (!copy_strings({t.link, t.target, t.image}, copies))
        return -1; // The next run starts the link again.
    recording.link = copies[0];
    recording.target = copies[1];
    recording.image = copies[2];
    recording.owned = true;
    recording.form = t.form;
    int number = p->next_link_number;
    if (current_doc_options->numbered_links) {
        char text[16] = "[";
        format_decimal(text + 1, sizeof text - 2, number);
        std::strcat(text, "]");
        place_text(p, as_bytes(text), static_cast<int>(std::strlen(text)),
                   false);
        // A text area's box starts on the line after its number.
        if (t.form && t.form->ctrl_type == CTRL_TEXTAREA)
            end_line(p);
    }
    if (p->next_link_number < INT_MAX)
        p->next_link_number++;
    if (p->doc && !current_doc_options->text_only)
        recording.index = add_link(p, t, number);
    return recording.index;
}

// Adds the cells (x .. x + n - 1, y) to the link, as part of its last run
// when they continue it; when memory runs out the link keeps the cells it
// has.
static void
add_link_cells(doc_link &l, int x, int y, int n)
{
    if (l.run_count) {
        doc_run &last = link_runs(&l)[l.run_count - 1];
        if (last.y == y && last.x + last.len == x) {
            last.len += n;
            return;
        }
    }
    if (!runs_reserve(l, l.run_count + 1))
        return;
    link_runs(&l).data()[l.run_count++] = {x, y, n};
}

static bool
only_spaces(const cell_code *s, int n)
{
    for (int i = 0; i < n; i++)
        if (s[i] != ' ')
            return false;
    return true;
}

// Ideographs and kana are written without spaces: a line may break
// between any two of them, but not before the punctuation that closes a
// phrase or after the brackets that open one.
static bool
breaks_between_ideographs(cell_code u)
{
    return (u >= 0x2E80 && u <= 0x303F) || (u >= 0x3040 && u <= 0x31FF) ||
           (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
           (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFF60) ||
           (u >= 0x20000 && u <= 0x3FFFF);
}

static bool
no_break_before(cell_code u)
{
    switch (u) {
    case 0x3001: // 、
    case 0x3002: // 。
    case 0x3009: // 〉
    case 0x300B: // 》
    case 0x300D: // 」
    case 0x300F: // 』
    case 0x3011: // 】
    case 0x30FC: // ー
    case 0xFF01: // ！
    case 0xFF09: // ）
    case 0xFF0C: // ，
    case 0xFF0E: // ．
    case 0xFF1A: // ：
    case 0xFF1B: // ；
    case 0xFF1F: // ？
        return true;
    default:
        return false;
    }
}

static bool
no_break_after(cell_code u)
{
    return u == 0x3008 || u == 0x300A || u == 0x300C || u == 0x300E ||
           u == 0x3010 || u == 0xFF08;
}

// Whether a line may break between ideograph a and ideograph b.
static bool
ideograph_break(cell_code a, cell_code b)
{
    return breaks_between_ideographs(a) && breaks_between_ideographs(b) &&
           !no_break_after(a) && !no_break_before(b);
}

// Places n cell codes at the cursor. Without track_links the text is not
// part of any link (the number put before a link).
static void
place_piece(format_pass *p, const cell_code *s, int n, bool track_links)
{
    const stack_item *top = stack_top();
    const block_style &b = top->block;
    const bool pre = b.align == ALIGN_PRE;
    if (!pre && p->cursor_x == -1)
        while (n > 0 && *s == ' ')
            s++, n--;
    if (n <= 0)
        return;
    if (!only_spaces(s, n))
        tag_marks.newline_from = nullptr;
    if (p->cursor_x == -1)
        p->cursor_x = b.left_margin;
    int link = track_links ? track_link(p) : -1;
    if (p->cursor_x == -1) {
        // The number of a text area ended its line.
        if (!pre)
            while (n > 0 && *s == ' ')
                s++, n--;
        if (n <= 0)
            return;
        p->cursor_x = b.left_margin;
    }
    attr_byte attr = text_attr(top->text);
    if (!pre && p->cursor_x == b.left_margin && *s == ' ') {
        s++, n--;
        if (n <= 0)
            return;
    }
    if (n > INT_MAX / 2 - p->cursor_x)
        n = INT_MAX / 2 - p->cursor_x; // Far beyond any real line.
    if (n <= 0)
        return;

    p->y = std::max(p->y, p->cursor_y + 1);
    p->absorb_break = 0;
    const int col = p->cursor_x;
    const bool utf8 = current_doc_options->codepage == CP_UTF8;
    bool written = !p->doc;
    if (formatted_doc *d = p->doc) {
        int ly = p->y_pos + p->cursor_y;
        int lx = p->x_pos + col;
        doc_line *line = line_at(d, ly);
        if (line && extend_line(p, line, lx) && line_reserve(d, line, lx + n)) {
            cell *to = line->cells + lx;
            if (utf8)
                for (int i = 0; i < n; i++)
                    to[i] = s[i] == CELL_WIDE_TAIL ? make_wide_tail(attr)
                                                   : make_cell(s[i], attr);
            else
                for (int i = 0; i < n; i++)
                    to[i] = make_cell(s[i], attr);
            line->length = std::max(line->length, lx + n);
            written = true;
            if (link >= 0)
                add_link_cells(d->links[link], lx, ly, n);
        }
    }
    if (written && spaces_reserve(p, col + n)) {
        unsigned char *brk = p->spaces + col;
        if (!utf8) {
            for (int i = 0; i < n; i++)
                brk[i] = s[i] == ' ' ? BREAK_SPACE : BREAK_NONE;
        } else {
            // Only a UTF-8 target has ideographs.
            cell_code before = col > b.left_margin ? p->last_char : 0;
            for (int i = 0; i < n; i++) {
                brk[i] = BREAK_NONE;
                if (s[i] == CELL_WIDE_TAIL)
                    continue;
                // A character with marks breaks as its base does.
                cell_code ch = cell_code_base(s[i]);
                if (ch == ' ')
                    brk[i] = BREAK_SPACE;
                else if (ch >= 0x2E80 && before >= 0x2E80 &&
                         ideograph_break(before, ch))
                    brk[i] = BREAK_BEFORE;
                before = ch;
            }
        }
        p->spaces_used = std::max(p->spaces_used, col + n);
    }
    if (utf8)
        for (int i = n - 1; i >= 0; i--)
            if (s[i] != CELL_WIDE_TAIL) {
                p->last_char = cell_code_base(s[i]);
                break;
            }

    p->cursor_x += n;
    if (!pre) {
        int limit = std::max(0, b.width - b.right_margin);
        while (p->cursor_x > limit && p->cursor_x > b.left_margin) {
            int r = line_split(p);
            if (r == SPLIT_NONE)
                break;
            line_align(p, p->cursor_y - 1);
            if (p->doc) {
                forget_passed_tags(p);
                pack_passed_lines(p);
            }
            p->absorb_break = r == SPLIT_EMPTY;
        }
    }
    p->run_len = n > INT_MAX / 2 - p->run_len ? INT_MAX / 2 : p->run_len + n;
    int widest = p->run_len + b.left_margin + b.right_margin -
                 (!pre && s[n - 1] == ' ' ? 1 : 0);
    p->x_max = std::max(p->x_max, widest);
}

// Whether the code page or entities change anything in the run: most
// runs are plain ASCII words.
static bool
needs_conversion(const unsigned char *bytes, int count, bool entities)
{
    for (int i = 0; i < count; i++)
        if (bytes[i] >= 128 || (entities && bytes[i] == '&'))
            return true;
    return false;
}

// The cell codes of n bytes of converted text into out (room for n:
// no character takes more cells than bytes). Frame characters are codes
// of the terminal's own set. On a UTF-8 target a wide character is
// followed by CELL_WIDE_TAIL, and the marks after a character join it
// (cell_code_add_marks); the other characters that take no cell are
// dropped. Marks before the first character of the run go to lead (room
// for CELL_CLUSTER_MARKS), their number to *lead_count: they belong to
// what was placed before the run. The number of codes.
static int
decode_run(const unsigned char *s, int n, bool frame, cell_code *out,
           std::uint32_t *lead, int *lead_count)
{
    *lead_count = 0;
    if (frame) {
        for (int i = 0; i < n; i++)
            out[i] = s[i];
        return n;
    }
    if (current_doc_options->codepage != CP_UTF8) {
        set_byte_chars(current_doc_options->codepage);
        for (int i = 0; i < n; i++)
            out[i] = byte_chars[s[i]];
        return n;
    }
    // The marks after the last character wait for the next character, so
    // that a character with several marks is made one cluster at once.
    std::uint32_t marks[CELL_CLUSTER_MARKS];
    int mark_count = 0;
    int k = 0;
    auto join_marks = [&] {
        if (mark_count == 0)
            return;
        int head = k > 0 && out[k - 1] == CELL_WIDE_TAIL ? k - 2 : k - 1;
        if (head >= 0) {
            out[head] = cell_code_add_marks(out[head], marks, mark_count);
        } else {
            std::memcpy(lead, marks,
                        static_cast<std::size_t>(mark_count) * sizeof *marks);
            *lead_count = mark_count;
        }
        mark_count = 0;
    };
    for (int i = 0; i < n;) {
        if (s[i] < 128) {
            join_marks();
            out[k++] = s[i++];
            continue;
        }
        int used;
        std::int32_t v = utf8_decode(s + i, n - i, &used);
        i += used;
        auto u = static_cast<cell_code>(v < 0 ? UNICODE_REPLACEMENT : v);
        int w = unicode_width(u);
        if (w == 0) {
            // Marks past what a cluster keeps are dropped here already.
            if (unicode_is_mark(u) && mark_count < CELL_CLUSTER_MARKS)
                marks[mark_count++] = u;
            continue;
        }
        join_marks();
        out[k++] = u;
        if (w == 2)
            out[k++] = CELL_WIDE_TAIL;
    }
    join_marks();
    return k;
}

// Marks that begin a run join the character placed last on the line, in
// its cell: a mark in a run of its own, as `e<b>&#769;</b>` gives one.
// At the start of a line, after a blank, or when only measuring they
// are dropped; the widths stay the same either way.
static void
join_marks_before_cursor(format_pass *p, const std::uint32_t *marks, int n)
{
    formatted_doc *d = p->doc;
    if (!d || p->cursor_x <= stack_top()->block.left_margin)
        return;
    int ly = p->y_pos + p->cursor_y;
    int lx = p->x_pos + p->cursor_x - 1;
    if (ly >= d->y || lx < 0 || lx >= d->lines[ly].length)
        return;
    doc_line *line = &d->lines[ly];
    cell c = line_cell(d, line, lx);
    if (cell_is_wide_tail(c) && lx > 0)
        c = line_cell(d, line, --lx);
    if (cell_attr(c) & ATTR_FRAME)
        return;
    cell_code joined = cell_code_add_marks(cell_char(c), marks, n);
    if (joined != cell_char(c) && line_reserve(d, line, line->length))
        line->cells[lx] = make_cell(joined, cell_attr(c));
}

// Runs longer than this are placed in pieces of this size.
inline constexpr int PIECE_SIZE = 256;
// Runs up to this many bytes are decoded on the stack.
inline constexpr int RUN_STACK_CELLS = 1024;

static void
place_text(format_pass *p, const unsigned char *bytes, int count,
           bool track_links)
{
    cell_code stack_codes[RUN_STACK_CELLS];
    cell_code *codes = stack_codes;
    if (count > RUN_STACK_CELLS) {
        codes = static_cast<cell_code *>(
            mem_alloc(static_cast<std::size_t>(count) * sizeof(cell_code)));
        if (!codes)
            return;
    }
    bool frame = stack_top()->text.attr & ATTR_BIT_GRAPHICS;
    std::uint32_t lead[CELL_CLUSTER_MARKS];
    int lead_count;
    int n = decode_run(bytes, count, frame, codes, lead, &lead_count);
    if (lead_count > 0)
        join_marks_before_cursor(p, lead, lead_count);
    const cell_code *s = codes;
    // Breaking a line moves what follows the break to the next line. A
    // paragraph that arrives as one long run would be moved again at
    // every break, so it is placed a piece at a time: lines break at the
    // same spaces, since a break only looks at what lies before the end
    // of the line and at the first space after it. A piece never ends
    // between the halves of a wide character.
    if (stack_top()->block.align != ALIGN_PRE)
        while (n > 2 * PIECE_SIZE) {
            int piece =
                s[PIECE_SIZE] == CELL_WIDE_TAIL ? PIECE_SIZE + 1 : PIECE_SIZE;
            place_piece(p, s, piece, track_links);
            s += piece;
            n -= piece;
        }
    place_piece(p, s, n, track_links);
    if (codes != stack_codes)
        mem_free(codes);
}

void
put_text_cells(void *context, const unsigned char *bytes, int count)
{
    auto *p = static_cast<format_pass *>(context);
    if (count <= 0)
        return;
    const doc_options *o = current_doc_options;
    const bool entities = !o->plain;
    // Frame characters are codes of the terminal's own set, not text of
    // the document.
    if ((stack_top()->text.attr & ATTR_BIT_GRAPHICS) ||
        !needs_conversion(bytes, count, entities)) {
        place_text(p, bytes, count, true);
        return;
    }
    // Converted text ends at a NUL, so the padding cell of a list number
    // (code 0) is placed by itself.
    const unsigned char *s = bytes, *end = bytes + count;
    while (s < end) {
        if (*s == 0) {
            place_text(p, s, 1, true);
            s++;
            continue;
        }
        const auto *z = static_cast<const unsigned char *>(
            std::memchr(s, 0, static_cast<std::size_t>(end - s)));
        if (!z)
            z = end;
        unsigned char *t = convert_text(doc_table, s, static_cast<int>(z - s),
                                        o->codepage, entities);
        if (t) {
            place_text(p, t, static_cast<int>(std::strlen(as_chars(t))), true);
            mem_free(t);
        }
        s = z;
    }
}

void
end_line(void *context)
{
    auto *p = static_cast<format_pass *>(context);
    const block_style &b = stack_top()->block;
    p->x = std::max(p->x, p->cursor_x + b.right_margin);
    if (p->absorb_break) {
        p->absorb_break = 0;
        p->cursor_x = -1;
        p->run_len = 0;
        return;
    }
    if (formatted_doc *d = p->doc) {
        int ly = p->y_pos + p->cursor_y;
        line_at(d, ly + 1);
        if (ly < d->y) {
            doc_line *line = &d->lines[ly];
            int lx = p->x_pos + p->cursor_x - 1;
            if (p->cursor_x > b.left_margin && lx < line->length &&
                cell_char(line_cell(d, line, lx)) == ' ' &&
                line_reserve(d, line, line->length)) {
                if (lx == line->length - 1)
                    line->length--;
                else
                    line->cells[lx] = blank_cell(p->bg_index);
                drop_link_cell(p, lx, ly);
                p->cursor_x--;
            }
            line_align(p, p->cursor_y);
        }
        // Named positions that no text followed belong to the next line.
        if (doc_tag *last = tag_marks.newline_from) {
            for (list_anchor *a = d->tags.next; a != &d->tags; a = a->next) {
                doc_tag *t = list_entry<doc_tag>(a);
                t->x = p->x_pos;
                t->y = ly + 1;
                if (t == last)
                    break;
            }
        }
        tag_marks.line_from = tag_marks.newline_from;
        // Only the link being recorded and later ones reach the next line.
        p->line_links_from =
            recording.index >= 0 ? recording.index : d->link_count;
    }
    p->cursor_y++;
    pack_passed_lines(p);
    p->cursor_x = -1;
    p->run_len = 0;
    if (p->spaces_used > 0)
        std::memset(p->spaces, 0, static_cast<std::size_t>(p->spaces_used));
    p->spaces_used = 0;
    p->scan_from = 0;
}

void
settle_waiting_tags(format_pass *p, int y)
{
    formatted_doc *d = p->doc;
    if (!d)
        return;
    if (doc_tag *last = tag_marks.newline_from) {
        for (list_anchor *a = d->tags.next; a != &d->tags; a = a->next) {
            doc_tag *t = list_entry<doc_tag>(a);
            t->x = p->x_pos;
            t->y = p->y_pos + y;
            if (t == last)
                break;
        }
    }
    tag_marks = {};
}

// ---------------------------------------------------------------------------
// Special requests.

static void
add_tag(format_pass *p, const unsigned char *name)
{
    formatted_doc *d = p->doc;
    std::size_t len = std::strlen(as_chars(name));
    auto *t = static_cast<doc_tag *>(mem_alloc(sizeof(doc_tag) + len + 1));
    if (!t)
        return;
    t->x = p->x_pos + p->cursor_x;
    t->y = p->y_pos + p->cursor_y;
    std::memcpy(doc_tag_name(t), name, len + 1);
    list_add_first(&d->tags, &t->link);
    if (!tag_marks.newline_from)
        tag_marks.newline_from = t;
    if (!tag_marks.line_from)
        tag_marks.line_from = t;
}

void *
html_special(void *context, int code, void *argument)
{
    auto *p = static_cast<format_pass *>(context);
    switch (code) {
    case SPECIAL_TAG:
        if (p->doc)
            add_tag(p, static_cast<const unsigned char *>(argument));
        return nullptr;
    case SPECIAL_CONV_TABLE:
        return const_cast<cp_convert_table *>(doc_table);
    case SPECIAL_IN_DOCUMENT:
        return p->doc;
    case SPECIAL_CONTROL:
        form_place_control(static_cast<form_item *>(argument), p->doc,
                           &p->measured_forms, doc_table);
        return argument;
    case SPECIAL_FRAMESET:
        if (!p->doc)
            return nullptr;
        return make_frameset(p->doc,
                             static_cast<const frameset_request *>(argument));
    case SPECIAL_FRAME:
        if (p->doc) {
            const auto *rq = static_cast<const frame_request *>(argument);
            (void)add_frame_cell(rq->frameset, nullptr, rq->name, rq->url);
        }
        return nullptr;
    default:
        internal_error("html_special: unknown code %d", code);
    }
}

// ---------------------------------------------------------------------------
// Passes.

// What a pass inside another one would disturb.
struct renderer_state {
    link_record links;
    tag_record tags;
    int margin;
    parser_state parser;
};

format_pass *
format_html_part(const unsigned char *start, const unsigned char *end,
                 int align, int margin, int width, formatted_doc *doc,
                 int x_pos, int y_pos, const unsigned char *head,
                 int link_number)
{
    if (y_pos < 0)
        internal_error("format_html_part: ys == %d", y_pos);
    auto *p = mem_calloc<format_pass>();
    if (!p)
        return nullptr;
    const renderer_state saved = {recording, tag_marks, pass_margin,
                                  html_state};
    recording = {nullptr, nullptr, nullptr, nullptr, -1, false};
    tag_marks = {};

    // Text output has no use for the areas either.
    p->node =
        doc && !current_doc_options->text_only
            ? doc_add_node(doc, x_pos, y_pos, table_depth ? width : INT_MAX)
            : -1;
    pass_margin = margin;
    p->x_pos = x_pos;
    p->y_pos = y_pos;
    p->cursor_x = -1;
    p->doc = doc;
    p->next_link_number = link_number;
    p->line_links_from = doc ? doc->link_count : 0;
    p->bg_index = nearest_color(stack_top()->block.bg_color, 8);
    list_init(&p->measured_forms);

    if (stack_item *e = stack_push_guard()) {
        e->block.align = align;
        e->block.left_margin = e->block.right_margin = margin;
        e->block.width = width;
        e->block.nesting_level = 0;
        e->block.item_counter = 0;
        e->block.definition_indent = 0;
        html_parse(start, end, put_text_cells, end_line, html_special, p, head);
        stack_pop_guard(e);
    }
    if (p->node >= 0)
        doc->nodes[p->node].height = y_pos + p->y - doc->nodes[p->node].y;
    free_form_list(&p->measured_forms);

    forget_link_record();
    recording = saved.links;
    tag_marks = saved.tags;
    pass_margin = saved.margin;
    html_state = saved.parser;
    if (p->spaces)
        mem_free(p->spaces);
    p->spaces = nullptr;
    p->spaces_len = p->spaces_used = 0;
    return p;
}

// Gives back the room of *array beyond its first `used` entries (when
// there are any; keeps it when the system will not).
template <class T>
static void
fit_array(T **array, int *allocated, int used)
{
    if (!*array || used <= 0 || used >= *allocated)
        return;
    if (void *p =
            mem_realloc(*array, static_cast<std::size_t>(used) * sizeof(T))) {
        *array = static_cast<T *>(p);
        *allocated = used;
    }
}

void
format_document(cache_entry_rec *e, formatted_doc *f)
{
    if (!list_is_empty(&format_stack))
        internal_error("something on html stack");
    const doc_options *saved_options = current_doc_options;
    current_doc_options = &f->options;
    last_color.valid = false;
    f->use_tag = e->version;

    // A source that cannot be joined whole is formatted as far as it is
    // held in one block, and the document says that the rest is missing.
    f->source_cut = cache_merge_fragments(e) != 0;
    const unsigned char *start = as_bytes(""), *end = start;
    if (!list_is_empty(&e->fragments)) {
        fragment *fr = list_entry<fragment>(e->fragments.next);
        if (fr->offset == 0) {
            start = fragment_data(fr);
            end = start + fr->length;
        }
    }

    int head_len;
    unsigned char *head = str_new(&head_len);
    unsigned char *title = nullptr;
    if (head) {
        if (e->head)
            str_add(&head, &head_len, e->head);
        head_scan(start, end, &head, &head_len, &title);
    }
    doc_table =
        choose_doc_codepage(head ? head : as_bytes(""), f->options.codepage,
                            f->options.assume_codepage, &f->source_codepage,
                            &f->codepage_assumed, f->options.hard_assume);
    if (title) {
        // The title is shown among the program's own texts, which are
        // UTF-8, with what the terminal's page can show of it.
        if (unsigned char *t =
                convert_text(doc_table, title,
                             static_cast<int>(std::strlen(as_chars(title))),
                             f->options.codepage, true)) {
            f->title = cp_text_to_utf8(t, f->options.codepage);
            mem_free(t);
        }
        mem_free(title);
    }
    // Cut after the head was read, so the title and code page are those
    // of the whole document.
    if (f->options.source_limit > 0 && end - start > f->options.source_limit)
        end = start + f->options.source_limit;

    table_depth = 0;
    forms_begin_document(start, end);
    if (stack_push_base(&f->options, f->url) == 0) {
        const stack_item *base = stack_top();
        format_pass *p = format_html_part(start, end, base->block.align,
                                          base->block.left_margin,
                                          f->options.width, f, 0, 0, head, 1);
        if (p)
            mem_free(p);
        stack_pop_item(stack_top());
        if (!list_is_empty(&format_stack))
            internal_error("html stack not empty after operation");
    }
    if (head)
        mem_free(head);
    forms_end_document();
    f->is_frameset = f->frameset != nullptr;

    while (f->y > 0 && f->lines[f->y - 1].length == 0) {
        f->y--;
        line_release(&f->lines[f->y]);
    }
    // Lines that grew again after they were packed.
    f->lines_packed = 0;
    pack_lines_before(f, f->y);
    // Reading the lines needs only the values; a line packed later makes
    // the hash again.
    if (cell_table *t = doc_cell_table(f))
        free_cell_hash(t);
    // The arrays grew ahead of need; nothing is added to them any more.
    fit_array(&f->lines, &f->lines_allocated, f->y);
    fit_array(&f->nodes, &f->nodes_allocated, f->node_count);
    f->x = 0;
    for (int i = 0; i < f->y; i++)
        f->x = std::max(f->x, f->lines[i].length);
    f->bg_cell = make_cell(0, make_attr(COLOR_WHITE, COLOR_BLACK));
    index_links(f);
    doc_table = nullptr;
    current_doc_options = saved_options;
}

int
doc_add_node(formatted_doc *d, int x, int y, int width)
{
    if (!array_reserve(&d->nodes, &d->nodes_allocated, d->node_count + 1L))
        return -1;
    d->nodes[d->node_count] = {x, y, width, 0};
    return d->node_count++;
}

formatted_doc *
new_formatted_doc(const unsigned char *url, const doc_options *opt)
{
    auto *f = mem_calloc<formatted_doc>();
    if (!f)
        return nullptr;
    list_init(&f->forms);
    list_init(&f->tags);
    f->url = str_dup(url);
    if (!f->url || doc_options_copy(&f->options, opt) != 0) {
        if (f->url)
            mem_free(f->url);
        mem_free(f);
        return nullptr;
    }
    return f;
}

void
free_doc_link(doc_link *l)
{
    if (unsigned char *block = strings_block(l->url, l->target, l->image_url))
        mem_free(block);
    if (l->runs_allocated)
        mem_free(l->many);
    l->url = l->target = l->image_url = nullptr;
    l->runs_allocated = 0;
    l->run_count = 0;
}

void
free_formatted_doc(formatted_doc *f)
{
    if (f->refcount)
        internal_error("trying to free locked formatted data");
    cache_entry_rec *e;
    if (cache_peek(f->url, &e) != 0)
        internal_error("no cache entry for document");
    e->refcount--;
    free_form_list(&f->forms);
    free_frameset(f->frameset);
    mem_free(f->url);
    if (f->title)
        mem_free(f->title);
    for (int i = 0; i < f->link_count; i++)
        free_doc_link(&f->links[i]);
    if (f->links)
        mem_free(f->links);
    free_lines(f);
    int *indexes[] = {f->line_first_link, f->line_last_link,
                      f->line_first_search, f->line_last_search};
    for (int *a : indexes)
        if (a)
            mem_free(a);
    if (f->search)
        mem_free(f->search);
    if (f->options.frame_name)
        mem_free(f->options.frame_name);
    list_free_all(&f->tags);
    if (f->nodes)
        mem_free(f->nodes);
    mem_free(f);
}
