// viewer/view.cpp: document views and the text output of a formatted
// document.
#include "viewer/view.h"

#include "core/unicode.h"
#include "document/charsets.h"
#include "document/html_r.h"

#include <algorithm>
#include <cerrno>

// The byte a cell becomes in text output in code page cp. Frame
// characters get the ASCII replacements the screen uses when it has no
// frame characters; control bytes become "." as on the screen, so a
// document cannot put a control sequence on the reader's terminal.
static unsigned char
text_byte(cell c, int cp)
{
    cell_code ch = cell_char(c);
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
// UTF8_MAX_BYTES); their number. Frame characters are box-drawing
// characters here. A wide character takes its tail's column too, so the
// tail is nothing; a half without the other (a frame drawn over it) is a
// space, so that the columns stay where they are. `wide_open` says whether
// the cell before was a wide character printed whole, and is set for the
// next cell.
static int
text_utf8(cell c, bool tail_follows, bool *wide_open, unsigned char *out)
{
    cell_code ch = cell_char(c);
    bool after_wide = *wide_open;
    *wide_open = false;
    if (ch >= ' ' && ch < 127) {
        out[0] = static_cast<unsigned char>(ch);
        return 1;
    }
    if (ch == CELL_WIDE_TAIL) {
        out[0] = ' ';
        return after_wide ? 0 : 1;
    }
    if (cell_attr(c) & ATTR_FRAME)
        return utf8_encode(frame_char_unicode(ch), out);
    if (is_blank_char(ch)) {
        out[0] = ' ';
        return 1;
    }
    if (ch < ' ' || (ch >= 127 && ch < 160)) {
        out[0] = '.';
        return 1;
    }
    int w = unicode_width(ch);
    if (w == 0 || (w == 2 && !tail_follows)) {
        out[0] = ' ';
        return 1;
    }
    *wide_open = w == 2;
    return utf8_encode(ch, out);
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
        // UTF-8 a cell may take up to four bytes.
        const int per_cell = utf8 ? UTF8_MAX_BYTES : 1;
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
