// core/cell.cpp: the table of clusters, a character and its marks.
#include "core/cell.h"

#include "core/unicode.h"

#include <algorithm>
#include <cstring>

namespace {

// The characters of every cluster, one after the other; cluster i holds
// cluster_chars[cluster_start[i]] up to cluster_chars[cluster_start[i + 1]],
// its base first. The storage is static: the table is bounded anyway, it
// lives as long as the program, and a cell format that needed memory to
// be built could not be drawn when memory ran out. Pages never written
// cost nothing.
inline constexpr int CLUSTER_POOL = CELL_CLUSTER_MAX * 4;
std::uint32_t cluster_chars[CLUSTER_POOL];
std::uint32_t cluster_start[CELL_CLUSTER_MAX + 1];
int cluster_total;

// Open addressing on the characters: a cluster's index + 1, 0 when free.
// Twice as many slots as clusters keeps the probes short.
inline constexpr int CLUSTER_SLOTS = 2 * CELL_CLUSTER_MAX;
static_assert((CLUSTER_SLOTS & (CLUSTER_SLOTS - 1)) == 0);
static_assert(CELL_CLUSTER_MAX < 65536);
std::uint16_t cluster_slots[CLUSTER_SLOTS];

static_assert(UTF8_MAX_BYTES == 4, "CELL_UTF8_MAX counts four bytes each");

unsigned
chars_hash(const std::uint32_t *chars, int n)
{
    std::uint32_t h = 2166136261u;
    for (int i = 0; i < n; i++)
        h = (h ^ chars[i]) * 16777619u;
    return (h ^ h >> 15) & (CLUSTER_SLOTS - 1);
}

bool
is_cluster_of(int index, const std::uint32_t *chars, int n)
{
    std::uint32_t from = cluster_start[index];
    return static_cast<int>(cluster_start[index + 1] - from) == n &&
           std::equal(chars, chars + n, cluster_chars + from);
}

// The code of the cluster of the n characters (a base and at least one
// mark), made when it is new; 0 when the table is full.
cell_code
intern(const std::uint32_t *chars, int n)
{
    unsigned h = chars_hash(chars, n);
    for (;; h = (h + 1) & (CLUSTER_SLOTS - 1)) {
        int k = cluster_slots[h];
        if (!k)
            break;
        if (is_cluster_of(k - 1, chars, n))
            return CELL_CLUSTER_FIRST + static_cast<cell_code>(k - 1);
    }
    std::uint32_t at = cluster_start[cluster_total];
    if (cluster_total == CELL_CLUSTER_MAX ||
        at + static_cast<std::uint32_t>(n) > CLUSTER_POOL)
        return 0;
    std::memcpy(cluster_chars + at, chars,
                static_cast<std::size_t>(n) * sizeof *chars);
    cluster_start[cluster_total + 1] = at + static_cast<std::uint32_t>(n);
    cluster_slots[h] = static_cast<std::uint16_t>(++cluster_total);
    return CELL_CLUSTER_FIRST + static_cast<cell_code>(cluster_total - 1);
}

// The index of a cluster code, -1 for a code no cluster was given.
int
cluster_index(cell_code ch)
{
    if (!cell_code_is_cluster(ch))
        return -1;
    cell_code i = ch - CELL_CLUSTER_FIRST;
    return i < static_cast<cell_code>(cluster_total) ? static_cast<int>(i) : -1;
}

// Whether marks may join a character of this code: not a space, code 0,
// a wide tail or a control code, which show no character of their own to
// put them on.
bool
takes_marks(cell_code ch)
{
    return ch == 1 || (ch > ' ' && ch != 127 && !(ch >= 0x80 && ch < 0xA0) &&
                       ch != CELL_WIDE_TAIL && ch <= CELL_CODE_MASK);
}

} // namespace

cell_code
cluster_base(cell_code ch)
{
    int i = cluster_index(ch);
    return i < 0 ? UNICODE_REPLACEMENT : cluster_chars[cluster_start[i]];
}

cell_code
cell_code_add_marks(cell_code ch, const std::uint32_t *marks, int n)
{
    if (n <= 0 || !takes_marks(ch))
        return ch;
    std::uint32_t chars[1 + CELL_CLUSTER_MARKS];
    int count;
    if (int i = cluster_index(ch); i >= 0) {
        count = static_cast<int>(cluster_start[i + 1] - cluster_start[i]);
        std::memcpy(chars, cluster_chars + cluster_start[i],
                    static_cast<std::size_t>(count) * sizeof *chars);
    } else if (cell_code_is_cluster(ch)) {
        return ch;
    } else {
        chars[0] = ch;
        count = 1;
    }
    for (int k = 0; k < n; k++) {
        if (!unicode_is_mark(marks[k]))
            continue;
        // Composing stops at the first mark that makes a cluster: what
        // follows it sits on that mark, not on the base alone.
        if (count == 1)
            if (std::uint32_t c = unicode_compose(chars[0], marks[k])) {
                chars[0] = c;
                continue;
            }
        if (count <= CELL_CLUSTER_MARKS)
            chars[count++] = marks[k];
    }
    if (count == 1)
        return chars[0];
    if (cell_code c = intern(chars, count))
        return c;
    // The table is full: the marks go, what was composed stays.
    return cluster_index(ch) >= 0 ? ch : chars[0];
}

int
cell_code_marks(cell_code ch, std::uint32_t *marks)
{
    int i = cluster_index(ch);
    if (i < 0)
        return 0;
    int n = static_cast<int>(cluster_start[i + 1] - cluster_start[i]) - 1;
    std::memcpy(marks, cluster_chars + cluster_start[i] + 1,
                static_cast<std::size_t>(n) * sizeof *marks);
    return n;
}

int
cluster_marks_utf8(cell_code ch, unsigned char *out)
{
    std::uint32_t marks[CELL_CLUSTER_MARKS];
    int n = cell_code_marks(ch, marks);
    int len = 0;
    for (int i = 0; i < n; i++)
        len += utf8_encode(marks[i], out + len);
    return len;
}

int
cell_cluster_count()
{
    return cluster_total;
}
