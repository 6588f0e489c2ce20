// document/doc_index.cpp: the link index by line and the search index.
#include "document/doc_index.h"

#include "document/html_r.h"

#include <algorithm>
#include <climits>

// ---------------------------------------------------------------------------
// Links.

// Two tables of n lines filled with -1; false (and neither kept) when
// memory ran out.
static bool
make_line_tables(int n, int **first, int **last)
{
    *first = mem_calloc<int>(static_cast<std::size_t>(n));
    *last = mem_calloc<int>(static_cast<std::size_t>(n));
    if (!*first || !*last) {
        if (*first)
            mem_free(*first);
        if (*last)
            mem_free(*last);
        *first = *last = nullptr;
        return false;
    }
    std::fill(*first, *first + n, -1);
    std::fill(*last, *last + n, -1);
    return true;
}

void
index_links(formatted_doc *d)
{
    if (d->line_first_link)
        mem_free(d->line_first_link);
    if (d->line_last_link)
        mem_free(d->line_last_link);
    d->line_first_link = d->line_last_link = nullptr;

    // Document order is the order of the numbers; the records were made in
    // the order their cells were placed, which tables change.
    std::sort(d->links, d->links + d->link_count,
              [](const doc_link &a, const doc_link &b) {
                  return a.number < b.number;
              });
    int kept = 0;
    for (int i = 0; i < d->link_count; i++) {
        doc_link &l = d->links[i];
        if (l.run_count == 0) {
            free_doc_link(&l);
            continue;
        }
        d->links[kept++] = l;
    }
    d->link_count = kept;
    // Without links the tables would say nothing, at a few bytes a line.
    if (d->y <= 0 || d->link_count == 0 ||
        !make_line_tables(d->y, &d->line_first_link, &d->line_last_link))
        return;
    for (int i = 0; i < d->link_count; i++) {
        int top = INT_MAX, bottom = INT_MIN;
        for (const doc_run &r : link_runs(&d->links[i])) {
            top = std::min(top, r.y);
            bottom = std::max(bottom, r.y);
        }
        // Lines the document does not have cannot be walked to; the cells
        // there are not shown either.
        for (int k = std::max(top, 0); k <= bottom && k < d->y; k++) {
            d->line_last_link[k] = i;
            if (d->line_first_link[k] == -1)
                d->line_first_link[k] = i;
        }
    }
}

// ---------------------------------------------------------------------------
// Search index.

namespace {

struct index_builder {
    formatted_doc *d;
    search_entry *entries = nullptr;
    int count = 0, allocated = 0;
    bool failed = false;
    // The cells of the line part being read.
    cell *row = nullptr;
    int row_allocated = 0;

    bool last_is_space() const
    {
        return count > 0 && entries[count - 1].c == ' ';
    }

    void add(cell_code c, int n, int x, int y)
    {
        if (failed || !array_reserve(&entries, &allocated, count + 1L)) {
            failed = true;
            return;
        }
        entries[count++] = {c, n, x, y};
    }
};

} // namespace

// Blanks, control codes and frame characters separate words; a mark on a
// no-break space leaves it a blank.
static bool
is_search_space(cell c)
{
    cell_code ch = cell_code_base(cell_char(c));
    return ch < 32 || ch == 127 || is_blank_char(ch) ||
           (cell_attr(c) & ATTR_FRAME);
}

// Cells [x0, x1) of line y as entries of the index.
static void
index_line_part(index_builder *b, int y, int x0, int x1)
{
    const doc_line &line = b->d->lines[y];
    x1 = std::min(x1, line.length);
    if (x1 > x0) {
        if (!array_reserve(&b->row, &b->row_allocated, x1 - x0)) {
            b->failed = true;
            return;
        }
        doc_get_cells(b->d, y, x0, x1 - x0, b->row);
    }
    bool started = false;
    for (int x = x0; x < x1 && !b->failed; x++) {
        cell c = b->row[x - x0];
        if (cell_is_wide_tail(c)) {
            if (started && !b->last_is_space())
                b->entries[b->count - 1].n++;
            continue;
        }
        if (is_search_space(c)) {
            if (!started)
                continue; // Indentation is no part of the text.
            if (b->last_is_space() && b->entries[b->count - 1].y == y &&
                b->entries[b->count - 1].n > 0)
                b->entries[b->count - 1].n++;
            else
                b->add(' ', 1, x, y);
            continue;
        }
        started = true;
        b->add(cell_char(c), 1, x, y);
    }
    // The end of the line reads as one space, like the blanks between
    // words: so a search for two words finds them across a line break.
    if (b->count > 0 && !b->last_is_space())
        b->add(' ', 0, x1 > x0 ? x1 : x0, y);
}

bool
make_search_index(formatted_doc *d)
{
    if (d->search || d->y <= 0)
        return d->search != nullptr;
    index_builder b{d};
    // The text runs in the order the areas were made.
    for (int i = 0; i < d->node_count && !b.failed; i++) {
        const doc_node *n = &d->nodes[i];
        int x1 = n->width >= INT_MAX - n->x ? INT_MAX : n->x + n->width;
        for (int y = std::max(n->y, 0); y < n->y + n->height && y < d->y; y++)
            index_line_part(&b, y, std::max(n->x, 0), x1);
    }
    if (b.row)
        mem_free(b.row);
    while (b.count > 0 && b.last_is_space())
        b.count--;
    if (b.failed || b.count == 0 ||
        !make_line_tables(d->y, &d->line_first_search, &d->line_last_search)) {
        if (b.entries)
            mem_free(b.entries);
        return false;
    }
    for (int i = 0; i < b.count; i++) {
        const search_entry &e = b.entries[i];
        int &first = d->line_first_search[e.y];
        int &last = d->line_last_search[e.y];
        if (first == -1 || e.x < b.entries[first].x)
            first = i;
        if (last == -1 || e.x + e.n >= b.entries[last].x + b.entries[last].n)
            last = i;
    }
    d->search = b.entries;
    d->search_count = b.count;
    return true;
}
