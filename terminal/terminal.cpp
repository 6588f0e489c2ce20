// terminal/terminal.cpp: screens and their redraw by difference, terminal
// types, terminals with their windows and event streams, commands on the
// user's side, and the master's own console.
#include "terminal/terminal.h"

#include "config/default.h"
#include "core/main.h"
#include "core/select.h"
#include "core/unicode.h"
#include "document/charsets.h"
#include "terminal/kbd.h"
#include "terminal/os_dep.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

list_anchor terminals = {&terminals, &terminals};
list_anchor terminal_options_list = {&terminal_options_list,
                                     &terminal_options_list};
terminal_options default_terminal_options;

// Plain ASCII for terminals that draw no lines.
const unsigned char frame_map_none[FRAME_COUNT] = {
    0x20, 0x20, 0x20, 0x7C, 0x7C, 0x7C, 0x7C, 0x2B, 0x2B, 0x7C, 0x7C, 0x2B,
    0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2D, 0x2D, 0x7C, 0x2D, 0x2B, 0x7C, 0x7C,
    0x2B, 0x2B, 0x2D, 0x2D, 0x7C, 0x2D, 0x2B, 0x2D, 0x2D, 0x2D, 0x2D, 0x2B,
    0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x20, 0x20, 0x20, 0x20, 0x20,
};

// Letters of the VT100 special graphics set, sent while shifted out.
const unsigned char frame_map_vt100[FRAME_COUNT] = {
    0x61, 0x61, 0x61, 0x78, 0x75, 0x75, 0x75, 0x6B, 0x6B, 0x75, 0x78, 0x6B,
    0x6A, 0x6A, 0x6A, 0x6B, 0x6D, 0x76, 0x77, 0x74, 0x71, 0x6E, 0x74, 0x74,
    0x6D, 0x6C, 0x76, 0x77, 0x74, 0x71, 0x6E, 0x76, 0x76, 0x77, 0x77, 0x6D,
    0x6D, 0x6C, 0x6C, 0x6E, 0x6E, 0x6A, 0x6C, 0x61, 0x20, 0x20, 0x20, 0x20,
};

// The pseudographics of KOI8-R.
const unsigned char frame_map_koi8r[FRAME_COUNT] = {
    0x90, 0x91, 0x92, 0x81, 0x87, 0xB2, 0xB4, 0xA7, 0xA6, 0xB5, 0xA1, 0xA8,
    0xAE, 0xAD, 0xAC, 0x83, 0x84, 0x89, 0x88, 0x86, 0x80, 0x8A, 0xAF, 0xB0,
    0xAB, 0xA5, 0xBB, 0xB8, 0xB1, 0xA0, 0xBE, 0xB9, 0xBA, 0xB6, 0xB7, 0xAA,
    0xA9, 0xA2, 0xA4, 0xBD, 0xBC, 0x85, 0x82, 0x8D, 0x8C, 0x8E, 0x8F, 0x8B,
};

// Replacements for the frames that cp850 and cp852 lack; 0 keeps the code.
const std::uint16_t frame_map_unicode[FRAME_COUNT] = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
};

const unsigned char frame_map_852[FRAME_COUNT] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0xB3, 0xBA, 0xBA, 0xCD, 0x00, 0x00, 0x00,
    0x00, 0xBA, 0xCD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB3, 0xBA,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xC4, 0xCD, 0xC4, 0xBA,
    0xCD, 0xCD, 0xBA, 0xBA, 0xB3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Box characters: upper-left, upper-right, lower-left, lower-right,
// vertical, horizontal.
static constexpr unsigned char frame_single[6] = {0xDA, 0xBF, 0xC0,
                                                  0xD9, 0xB3, 0xC4};
static constexpr unsigned char frame_double[6] = {0xC9, 0xBB, 0xC8,
                                                  0xBC, 0xBA, 0xCD};

int
write_all(int fd, const void *buf, int n)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    int done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = 0;
            return done ? done : -1;
        }
        done += static_cast<int>(w);
    }
    return done;
}

int
read_all(int fd, void *buf, int n)
{
    auto *p = static_cast<unsigned char *>(buf);
    int done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, static_cast<std::size_t>(n - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return done ? done : -1;
        done += static_cast<int>(r);
    }
    return done;
}

// Drawing.

// Coordinates are taken as long long so that x + i of a caller never
// overflows before it is clipped.
static bool
is_inside(const terminal *term, long long x, long long y)
{
    return x >= 0 && x < term->width && y >= 0 && y < term->height;
}

static screen_word &
word_at(terminal *term, long long x, long long y)
{
    return term->screen[x + y * term->width];
}

static cell
cell_of(screen_word w)
{
    return static_cast<cell>(w);
}

void
term_set_cell(terminal *term, int x, int y, cell c)
{
    term->dirty = 1;
    if (is_inside(term, x, y))
        word_at(term, x, y) = c;
}

cell
term_get_cell(terminal *term, int x, int y)
{
    if (term->width <= 0 || term->height <= 0 || !term->screen)
        return make_cell(0, 0);
    x = x < 0 ? 0 : x >= term->width ? term->width - 1 : x;
    y = y < 0 ? 0 : y >= term->height ? term->height - 1 : y;
    return cell_of(word_at(term, x, y));
}

// The stored cell with the colours and bold of attr.
static cell
recolor(cell stored, attr_byte attr)
{
    attr_byte a = static_cast<attr_byte>((cell_attr(stored) & ATTR_FRAME) |
                                         (attr & ~ATTR_FRAME));
    return make_cell(cell_char(stored), a);
}

void
term_set_color(terminal *term, int x, int y, attr_byte attr)
{
    term->dirty = 1;
    if (is_inside(term, x, y))
        word_at(term, x, y) = recolor(cell_of(word_at(term, x, y)), attr);
}

void
term_set_char(terminal *term, int x, int y, cell c)
{
    term->dirty = 1;
    if (!is_inside(term, x, y))
        return;
    cell stored = cell_of(word_at(term, x, y));
    attr_byte a = static_cast<attr_byte>((cell_attr(stored) & ~ATTR_FRAME) |
                                         (cell_attr(c) & ATTR_FRAME));
    word_at(term, x, y) = make_cell(cell_char(c), a);
}

void
term_put_line(terminal *term, int x, int y, int n, const cell *cells)
{
    term->dirty = 1;
    if (y < 0 || y >= term->height)
        return;
    for (int i = 0; i < n; i++)
        if (is_inside(term, static_cast<long long>(x) + i, y))
            word_at(term, static_cast<long long>(x) + i, y) = cells[i];
}

void
term_set_line_color(terminal *term, int x, int y, int n, attr_byte attr)
{
    term->dirty = 1;
    if (y < 0 || y >= term->height)
        return;
    for (int i = 0; i < n; i++) {
        long long cx = static_cast<long long>(x) + i;
        if (is_inside(term, cx, y))
            word_at(term, cx, y) = recolor(cell_of(word_at(term, cx, y)), attr);
    }
}

// [from, from + count) clipped to [0, limit).
static void
clip_span(long long from, long long count, int limit, long long *lo,
          long long *hi)
{
    *lo = from < 0 ? 0 : from;
    long long end = from + count;
    *hi = end > limit ? limit : end;
}

void
term_fill(terminal *term, int x, int y, int w, int h, cell c)
{
    term->dirty = 1;
    long long x0, x1, y0, y1;
    clip_span(x, w, term->width, &x0, &x1);
    clip_span(y, h, term->height, &y0, &y1);
    for (long long r = y0; r < y1; r++)
        for (long long col = x0; col < x1; col++)
            word_at(term, col, r) = c;
}

void
term_draw_frame(terminal *term, int x, int y, int w, int h, attr_byte attr,
                int style)
{
    const unsigned char *box = style > 1 ? frame_double : frame_single;
    attr_byte a = attr | ATTR_FRAME;
    long long right = static_cast<long long>(x) + w - 1;
    long long bottom = static_cast<long long>(y) + h - 1;
    term->dirty = 1;
    auto put = [&](long long px, long long py, unsigned char ch) {
        if (is_inside(term, px, py))
            word_at(term, px, py) = make_cell(ch, a);
    };
    put(x, y, box[0]);
    put(right, y, box[1]);
    put(x, bottom, box[2]);
    put(right, bottom, box[3]);
    long long lo, hi;
    clip_span(static_cast<long long>(y) + 1, h - 2LL, term->height, &lo, &hi);
    for (long long r = lo; r < hi; r++) {
        put(x, r, box[4]);
        put(right, r, box[4]);
    }
    clip_span(static_cast<long long>(x) + 1, w - 2LL, term->width, &lo, &hi);
    for (long long col = lo; col < hi; col++) {
        put(col, y, box[5]);
        put(col, bottom, box[5]);
    }
}

void
term_print(terminal *term, int x, int y, int n, const unsigned char *text,
           attr_byte attr)
{
    term->dirty = 1;
    int len = static_cast<int>(std::strlen(as_chars(text)));
    long long col = x;
    long long end = static_cast<long long>(x) + n;
    long long head = -1; // Where the last character went, for a mark.
    for (int i = 0; i < len;) {
        int used;
        std::int32_t u = utf8_decode(text + i, len - i, &used);
        i += used;
        if (u < 0)
            u = UNICODE_REPLACEMENT;
        int w = unicode_width(static_cast<std::uint32_t>(u));
        if (w == 0) {
            // The marks join the character before them in its cell, all
            // of them at once so that one cluster is made; the other
            // characters that take no cell are not shown.
            std::uint32_t marks[CELL_CLUSTER_MARKS];
            int n_marks = 0;
            for (;;) {
                if (unicode_is_mark(static_cast<std::uint32_t>(u)) &&
                    n_marks < CELL_CLUSTER_MARKS)
                    marks[n_marks++] = static_cast<std::uint32_t>(u);
                std::int32_t next = utf8_decode(text + i, len - i, &used);
                if (next < 0 ||
                    unicode_width(static_cast<std::uint32_t>(next)) != 0)
                    break;
                i += used;
                u = next;
            }
            if (head >= 0 && is_inside(term, head, y)) {
                screen_word &prev = word_at(term, head, y);
                cell c = cell_of(prev);
                cell_code base = cell_char(c);
                // A plain space takes no marks (it is where lines break);
                // the blank that does shows them, as a field shows marks
                // typed after a space.
                if (base == ' ' && n_marks > 0)
                    base = 1;
                if (!(cell_attr(c) & ATTR_FRAME))
                    prev = make_cell(cell_code_add_marks(base, marks, n_marks),
                                     cell_attr(c));
            }
            continue;
        }
        // A wide character is never cut by the end of the text.
        if (col + w > end)
            break;
        if (is_inside(term, col, y)) {
            bool fits = w == 1 || is_inside(term, col + 1, y);
            word_at(term, col, y) =
                fits ? make_cell(static_cast<cell_code>(u), attr)
                     : make_cell(' ', attr);
            if (w == 2 && fits)
                word_at(term, col + 1, y) = make_wide_tail(attr);
        } else if (w == 2 && is_inside(term, col + 1, y)) {
            word_at(term, col + 1, y) = make_cell(' ', attr);
        }
        head = col;
        col += w;
    }
}

static int
clamp_to(int v, int size)
{
    if (v >= size)
        v = size - 1;
    return v < 0 ? 0 : v;
}

void
term_set_cursor(terminal *term, int x, int y, int bx, int by)
{
    term->dirty = 1;
    if (term->spec->block_cursor) {
        x = bx;
        y = by;
    }
    term->cx = clamp_to(x, term->width);
    term->cy = clamp_to(y, term->height);
}

int
term_alloc_screen(terminal *term, int w, int h)
{
    if (w < 1 || w > TERM_SIZE_MAX || h < 1 || h > TERM_SIZE_MAX)
        return -1;
    std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    auto *screen =
        static_cast<screen_word *>(mem_alloc(n * sizeof(screen_word)));
    if (!screen)
        return -1;
    auto *last = static_cast<screen_word *>(mem_alloc(n * sizeof(screen_word)));
    if (!last) {
        mem_free(screen);
        return -1;
    }
    for (std::size_t i = 0; i < n; i++) {
        screen[i] = make_cell(0, 0);
        last[i] = SCREEN_UNKNOWN;
    }
    if (term->screen)
        mem_free(term->screen);
    if (term->last_screen)
        mem_free(term->last_screen);
    term->screen = screen;
    term->last_screen = last;
    term->width = w;
    term->height = h;
    term->dirty = 1;
    return 0;
}

void
term_clear(terminal *term)
{
    term_fill(term, 0, 0, term->width, term->height, make_cell(' ', 0));
    term_set_cursor(term, 0, 0, 0, 0);
}

// While an external program holds the master's own console, nothing may
// be written to it.
static bool
console_blocked(const terminal *term)
{
    return term->master && input_is_blocked();
}

// Output towards another instance's console.

static void input_failed(void *term);
static void output_ready(void *term);

// Watches fd_out for room while bytes wait; the socket of another
// instance is also the terminal's input.
static void
watch_output(terminal *term, bool waiting)
{
    handler_fn write = waiting ? output_ready : nullptr;
    if (term->fd_out == term->fd_in)
        set_handlers(term->fd_in, term_read_input, write, input_failed, term);
    else
        set_handlers(term->fd_out, nullptr, write, nullptr, term);
}

// The peer does not read any more: nothing more is written. Its terminal
// goes when the input side finds the peer gone, as it always has.
static void
output_failed(terminal *term)
{
    term->out_failed = 1;
    if (term->out_queue)
        mem_free(term->out_queue);
    term->out_queue = nullptr;
    if (term->out_len)
        watch_output(term, false);
    term->out_len = 0;
}

// Write handler of fd_out, installed while bytes wait.
static void
output_ready(void *data)
{
    auto *term = static_cast<terminal *>(data);
    ssize_t w = write(term->fd_out, term->out_queue,
                      static_cast<std::size_t>(term->out_len));
    if (w < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (w <= 0) {
        output_failed(term);
        return;
    }
    term->out_len -= static_cast<int>(w);
    if (term->out_len) {
        std::memmove(term->out_queue, term->out_queue + w,
                     static_cast<std::size_t>(term->out_len));
        return;
    }
    // Drained: the redraw put off meanwhile runs in the loop's next turn.
    mem_free(term->out_queue);
    term->out_queue = nullptr;
    watch_output(term, false);
}

// Writes what fd_out takes now and queues the rest. False when none of the
// bytes will be sent: memory ran out, or the queue is at its bound.
static bool
send_output(terminal *term, const unsigned char *bytes, int n)
{
    if (term->out_failed || n <= 0)
        return true;
    int done = 0;
    if (!term->out_len) {
        while (done < n) {
            ssize_t w = write(term->fd_out, bytes + done,
                              static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN)
                break;
            if (w <= 0) {
                output_failed(term);
                return true;
            }
            done += static_cast<int>(w);
        }
        if (done == n)
            return true;
    } else if (term->out_len > OUT_QUEUE_MAX - n) {
        return false;
    }
    int rest = n - done;
    std::size_t size = static_cast<std::size_t>(term->out_len) +
                       static_cast<std::size_t>(rest);
    void *grown =
        term->out_queue ? mem_realloc(term->out_queue, size) : mem_alloc(size);
    if (!grown) {
        if (!done)
            return false;
        // The console got part of a sequence: the stream cannot be
        // followed any more, and the peer is told so.
        output_failed(term);
        shutdown(term->fd_out, SHUT_RDWR);
        return true;
    }
    term->out_queue = static_cast<unsigned char *>(grown);
    std::memcpy(term->out_queue + term->out_len, bytes + done,
                static_cast<std::size_t>(rest));
    bool was_empty = !term->out_len;
    term->out_len += rest;
    if (was_empty)
        watch_output(term, true);
    return true;
}

// What the real terminal shows is not known: the next redraw sends every
// cell and moves the cursor.
static void
forget_real_screen(terminal *term)
{
    if (term->last_screen)
        for (int i = 0; i < term->width * term->height; i++)
            term->last_screen[i] = SCREEN_UNKNOWN;
    term->lcx = term->lcy = -1;
    term->dirty = 1;
}

// Writes screen bytes to the terminal; the console of this process gets
// them between the drawing hooks. False when the bytes are lost.
static bool
term_write(terminal *term, const void *bytes, int n)
{
    if (console_blocked(term))
        return true;
    if (!term->master)
        return send_output(term, static_cast<const unsigned char *>(bytes), n);
    draw_begin();
    write_all(term->fd_out, bytes, n);
    draw_end();
    return true;
}

void
term_erase(terminal *term)
{
    if (!term_write(term, "\033[2J\033[1;1H", 10))
        forget_real_screen(term);
}

// The redraw.

// What one redraw has sent so far.
struct redraw_state {
    unsigned char *out;
    int len;
    int ox, oy; // Where the terminal's cursor is now.
    int attr;   // Attribute last sent, -1 for none.
    int shift;  // Frame shift state last sent, -1 for none.
    const terminal_options *options;
    // A UTF-8 terminal that shows the frames the VT100 graphics set has
    // through it, one byte each instead of three.
    bool dec_frames;
    // A UTF-8 terminal: attributes change by what changes, not by a reset.
    bool lean;
};

static void
add_cursor_move(redraw_state *st, int x, int y)
{
    str_add(&st->out, &st->len, "\033[");
    str_add_number(&st->out, &st->len, y + 1);
    str_add_char(&st->out, &st->len, ';');
    str_add_number(&st->out, &st->len, x + 1);
    str_add_char(&st->out, &st->len, 'H');
}

// The shortest absolute move to (x, y): the column is left out when it is
// the first.
static void
add_short_cursor_move(redraw_state *st, int x, int y)
{
    if (x) {
        add_cursor_move(st, x, y);
        return;
    }
    str_add(&st->out, &st->len, "\033[");
    str_add_number(&st->out, &st->len, y + 1);
    str_add_char(&st->out, &st->len, 'H');
}

// Cursor forward by n columns, within the row.
static void
add_cursor_forward(redraw_state *st, int n)
{
    str_add(&st->out, &st->len, "\033[");
    str_add_number(&st->out, &st->len, n);
    str_add_char(&st->out, &st->len, 'C');
}

// Orders colours by how bright they look: green, red, blue.
static int
color_brightness(int c)
{
    return ((c << 1) | (c >> 2)) & 7;
}

static bool
is_frame_code(unsigned char ch)
{
    return ch >= FRAME_FIRST && ch < FRAME_FIRST + FRAME_COUNT;
}

// The byte that shows frame character ch in the current mode, after
// sending the shift sequence the mode needs.
static unsigned char
frame_byte(redraw_state *st, unsigned char ch, int frame)
{
    const terminal_options *o = st->options;
    switch (o->mode) {
    case FRAMES_LINUX:
        if (o->use_11m && frame != st->shift) {
            str_add(&st->out, &st->len, frame ? "\033[11m" : "\033[10m");
            st->shift = frame;
        }
        if (o->restrict_852 && frame && is_frame_code(ch) &&
            frame_map_852[ch - FRAME_FIRST])
            ch = frame_map_852[ch - FRAME_FIRST];
        return ch;
    case FRAMES_VT100:
        if (frame != st->shift) {
            str_add_char(&st->out, &st->len, frame ? 0x0E : 0x0F);
            st->shift = frame;
        }
        if (st->shift == 1 && is_frame_code(ch))
            ch = frame_map_vt100[ch - FRAME_FIRST];
        return ch;
    case FRAMES_KOI8R:
        if (frame && is_frame_code(ch))
            ch = frame_map_koi8r[ch - FRAME_FIRST];
        return ch;
    default:
        if (frame && is_frame_code(ch))
            ch = frame_map_none[ch - FRAME_FIRST];
        return ch;
    }
}

// The byte of the terminal's code page that shows character u: the text
// was made of what the page can show, so only a character that came from
// elsewhere has none ("*"). A wide tail shows as a space.
static unsigned char
page_byte(const redraw_state *st, cell_code u)
{
    u = cell_code_base(u); // A page has no marks to add to it.
    if (u < 128)
        return static_cast<unsigned char>(u);
    if (u == CELL_WIDE_TAIL)
        return ' ';
    int b = cp_byte_of_char(st->options->charset, u);
    return b >= 0 ? static_cast<unsigned char>(b) : '*';
}

// The foreground a cell is shown in: text never becomes invisible, so a
// foreground equal to the background becomes white, or black on the light
// backgrounds.
static int
shown_fg(attr_byte a)
{
    int fg = attr_fg(a);
    int bg = attr_bg(a);
    if (!(a & ATTR_BOLD) && fg == bg)
        fg = bg & 2 ? COLOR_BLACK : COLOR_WHITE;
    return fg;
}

// Whether erasing in the attribute of a cell shows what the cell does.
// Terminals erase in the background colour only, without reverse video;
// some erase in their own default background, which the colour mode
// takes to be black, as the scrolling does.
static bool
erases_alike(const redraw_state *st, attr_byte a)
{
    if (st->options->color)
        return attr_bg(a) == COLOR_BLACK;
    return color_brightness(shown_fg(a)) >= color_brightness(attr_bg(a));
}

static bool
reversed_in_monochrome(attr_byte shown)
{
    return color_brightness(attr_fg(shown)) < color_brightness(attr_bg(shown));
}

// Whether a shown attribute looks like the reset one on a monochrome
// terminal.
static bool
plain_in_monochrome(attr_byte shown)
{
    return !(shown & ATTR_BOLD) && !reversed_in_monochrome(shown);
}

// Sends what changes attribute `before` into `now` without a reset, when
// nothing has to be taken away; false when it does.
static bool
add_attr(redraw_state *st, int before, int now)
{
    auto b = static_cast<attr_byte>(before);
    auto n = static_cast<attr_byte>(now);
    bool bold = n & ATTR_BOLD;
    if ((b & ATTR_BOLD) && !bold)
        return false;
    char parts[16];
    int len = 0;
    auto part = [&](char c0, int digit) {
        if (len)
            parts[len++] = ';';
        parts[len++] = c0;
        if (digit >= 0)
            parts[len++] = static_cast<char>('0' + digit);
    };
    if (st->options->color) {
        if (attr_fg(b) != attr_fg(n))
            part('3', attr_fg(n));
        if (attr_bg(b) != attr_bg(n))
            part('4', attr_bg(n));
    } else {
        if (reversed_in_monochrome(b) && !reversed_in_monochrome(n))
            return false;
        if (reversed_in_monochrome(n) && !reversed_in_monochrome(b))
            part('7', -1);
    }
    if (bold && !(b & ATTR_BOLD))
        part('1', -1);
    if (len) {
        parts[len] = 0;
        str_add(&st->out, &st->len, "\033[");
        str_add(&st->out, &st->len, parts);
        str_add_char(&st->out, &st->len, 'm');
    }
    return true;
}

// Sends the attribute of a cell when it differs from the one in force.
static void
send_attr(redraw_state *st, attr_byte a)
{
    int fg = shown_fg(a);
    int bg = attr_bg(a);
    attr_byte bold = a & ATTR_BOLD;
    int shown = make_attr(fg, bg, bold);
    if (shown != st->attr) {
        int before = st->attr;
        st->attr = shown;
        if (st->lean && before >= 0 && add_attr(st, before, shown))
            return;
        str_add(&st->out, &st->len, "\033[0");
        if (st->options->color) {
            str_add(&st->out, &st->len, ";3");
            str_add_number(&st->out, &st->len, fg);
            str_add(&st->out, &st->len, ";4");
            str_add_number(&st->out, &st->len, bg);
        } else if (color_brightness(fg) < color_brightness(bg)) {
            str_add(&st->out, &st->len, ";7");
        }
        if (bold)
            str_add(&st->out, &st->len, ";1");
        str_add_char(&st->out, &st->len, 'm');
    }
}

static void
print_cell(redraw_state *st, cell c)
{
    attr_byte a = cell_attr(c);
    int frame = a & ATTR_FRAME ? 1 : 0;
    cell_code code = cell_char(c);
    // Frame codes are bytes for the frame maps, whatever the page.
    unsigned char ch = frame_byte(
        st, frame ? static_cast<unsigned char>(code) : page_byte(st, code),
        frame);
    send_attr(st, a);
    if (ch == 0 || ch == 1)
        ch = ' ';
    else if (ch < 32 || ch == 127)
        ch = '.';
    str_add_char(&st->out, &st->len, ch);
    st->ox++;
}

// The letter of the VT100 special graphics set that shows box-drawing
// character u as it is; 0 when the set has none (double lines, blocks and
// the lighter and darker shades fall back to UTF-8).
static constexpr unsigned char
dec_letter(cell_code u)
{
    switch (u) {
    case 0x2592:
        return 'a';
    case 0x2518:
        return 'j';
    case 0x2510:
        return 'k';
    case 0x250C:
        return 'l';
    case 0x2514:
        return 'm';
    case 0x253C:
        return 'n';
    case 0x2500:
        return 'q';
    case 0x251C:
        return 't';
    case 0x2524:
        return 'u';
    case 0x2534:
        return 'v';
    case 0x252C:
        return 'w';
    case 0x2502:
        return 'x';
    default:
        return 0;
    }
}

// Terminal types of the xterm family, by the start of their names: in
// UTF-8 mode they still take SO and SI to the VT100 graphics set that the
// start-up designates as G1. The Linux console and GNU screen ignore them
// there, so their names are not on it.
static constexpr const char *shift_out_terminals[] = {
    "xterm", "rxvt", "putty", "konsole", "vte", "gnome", "alacritty", "foot",
};

static bool
honours_shift_out_in_utf8(const char *term_name)
{
    for (const char *prefix : shift_out_terminals)
        if (!strncasecmp(term_name, prefix, std::strlen(prefix)))
            return true;
    return false;
}

// Whether a UTF-8 terminal gets its frames through the graphics set: in
// the modes that draw lines with it or with nothing ("No frames" is the
// default of every type; a UTF-8 terminal has always drawn lines there),
// on a type that takes it. The other modes keep box-drawing characters.
// Inside a multiplexer the type may name the terminal outside while the
// multiplexer reads the output: screen ignores the shifts in UTF-8, and
// the text tmux gives back (copy mode, captures) would hold the letters
// instead of the lines.
static bool
uses_dec_frames(const terminal *term)
{
    const terminal_options *o = term->spec;
    return o->charset == CP_UTF8 &&
           (o->mode == FRAMES_NONE || o->mode == FRAMES_VT100) &&
           !(term->environment & (ENV_SCREEN | ENV_TMUX | ENV_TWIN)) &&
           honours_shift_out_in_utf8(term->term_name);
}

// Whether character ch looks the same in the graphics set: the space,
// the digits and the capitals, which no graphics table in use replaces
// (some take "+,-.0" for arrows and a block).
static bool
alike_in_both_sets(cell_code ch)
{
    return ch == ' ' || (ch >= '1' && ch <= '9') || (ch >= 'A' && ch <= 'Z');
}

// Switches a UTF-8 terminal that draws frames through the graphics set to
// G1 (frame 1) or G0 (frame 0) when it is not there.
static void
shift_utf8(redraw_state *st, int frame)
{
    if (frame == st->shift)
        return;
    str_add_char(&st->out, &st->len, frame ? 0x0E : 0x0F);
    st->shift = frame;
}

// Prints the cell at (x, y) of a UTF-8 terminal, and its tail with it: a
// wide character takes both columns. Only cells before `limit` may be
// written. A half without the other, and a character that takes no cell,
// shows as a space. A cluster is its base and then its marks, which the
// terminal puts in the base's cell. The cells printed.
static int
print_cell_utf8(redraw_state *st, const screen_word *row, int x, int limit)
{
    cell c = static_cast<cell>(row[x]);
    attr_byte a = cell_attr(c);
    cell_code code = cell_char(c);
    cell_code ch = code;
    int cells = 1;
    // Whether the marks of a cluster go with what is printed: not when a
    // control, a space for half a character or a frame stands for it.
    bool marks = false;
    if (!(a & ATTR_FRAME) && cell_code_is_cluster(code)) {
        ch = cell_code_base(code);
        marks = true;
    }
    if (a & ATTR_FRAME) {
        ch = frame_char_unicode(ch);
        if (unsigned char letter = st->dec_frames ? dec_letter(ch) : 0) {
            send_attr(st, a);
            shift_utf8(st, 1);
            str_add_char(&st->out, &st->len, letter);
            st->ox++;
            return 1;
        }
    } else if (is_blank_char(ch) || ch == CELL_WIDE_TAIL) {
        ch = ' '; // The marks of a no-break space stay on it.
    } else if (ch < 32 || (ch >= 127 && ch < 160)) {
        ch = '.';
        marks = false;
    } else if (int w = unicode_width(ch); w != 1) {
        if (w == 2 && x + 1 < limit &&
            cell_is_wide_tail(static_cast<cell>(row[x + 1]))) {
            cells = 2;
        } else {
            ch = ' ';
            marks = false;
        }
    }
    send_attr(st, a);
    // The shift waits for a character that needs it; marks are no letters
    // of the graphics set either.
    if (st->dec_frames && st->shift != 0 && (!alike_in_both_sets(ch) || marks))
        shift_utf8(st, 0);
    unsigned char bytes[UTF8_MAX_BYTES + CELL_MARKS_UTF8_MAX];
    int n = utf8_encode(ch, bytes);
    if (marks)
        n += cell_code_marks_utf8(code, bytes + n);
    str_add_bytes(&st->out, &st->len, bytes, n);
    st->ox += cells;
    return cells;
}

// Whether the change from o to n can be left out: both blank on the same
// background look the same.
static bool
looks_the_same(screen_word n, screen_word o)
{
    if (n == o)
        return true;
    cell cn = cell_of(n);
    cell co = cell_of(o);
    return o != SCREEN_UNKNOWN &&
           attr_bg(cell_attr(cn)) == attr_bg(cell_attr(co)) &&
           is_blank_char(cell_char(cn)) && is_blank_char(cell_char(co));
}

static bool
word_is_tail(screen_word w)
{
    return w != SCREEN_UNKNOWN && cell_is_wide_tail(cell_of(w));
}

// Marks the cells of a row to send: those that changed, and on a UTF-8
// terminal the other half of every wide character that was there or is
// there now, since the terminal draws and erases both halves at once.
static void
mark_row(const screen_word *now, const screen_word *before, int limit,
         bool utf8, unsigned char *marks)
{
    for (int x = 0; x < limit; x++)
        marks[x] = !looks_the_same(now[x], before[x]);
    if (!utf8)
        return;
    auto tail_at = [&](int x) {
        return word_is_tail(now[x]) || word_is_tail(before[x]);
    };
    for (int x = limit - 1; x > 0; x--)
        if (marks[x] && tail_at(x))
            marks[x - 1] = 1;
    for (int x = 0; x + 1 < limit; x++)
        if (marks[x] && tail_at(x + 1))
            marks[x + 1] = 1;
}

// A gap of up to this many unchanged cells is sent again rather than
// skipped with a cursor move.
inline constexpr int BRIDGE_CELLS = 9;

// Erase to the end of the line.
inline constexpr int ERASE_LINE_BYTES = 3;

// A gap of up to this many cells may be sent again on a UTF-8 terminal, if
// that costs fewer bytes than a move; longer ones never do.
inline constexpr int BRIDGE_UTF8_CELLS = 12;
// Moves down to the start of a row go by "next line" when the row is at
// most this far.
inline constexpr int NEXT_LINE_ROWS = 2;

// What a redraw had sent at some point, to go back to.
struct redraw_mark {
    int len, ox, oy, attr, shift;
};

static redraw_mark
mark_of(const redraw_state *st)
{
    return {st->len, st->ox, st->oy, st->attr, st->shift};
}

static void
roll_back(redraw_state *st, const redraw_mark &m)
{
    st->len = m.len;
    st->out[m.len] = 0;
    st->ox = m.ox;
    st->oy = m.oy;
    st->attr = m.attr;
    st->shift = m.shift;
}

// Draws the marked cells of row y on a UTF-8 terminal, whose cells take
// one to four bytes: each gap between them is crossed the way that costs
// the fewest bytes (its cells sent again, a move forward, next line from
// a row above, a move to the cell), and blanks that run to the end of the
// row are erased in one go. Next line and the moves are escape sequences,
// which the output processing of the tty leaves alone.
static void
redraw_row_utf8(redraw_state *st, const screen_word *row, int y, int w,
                int limit, const unsigned char *marks)
{
    // The blanks that end the row, all on the background of the last.
    int tail = w;
    auto blank_at = [&](int x) {
        cell c = cell_of(row[x]);
        return !(cell_attr(c) & ATTR_FRAME) && is_blank_char(cell_char(c));
    };
    while (tail > 0 && blank_at(tail - 1) &&
           attr_bg(cell_attr(cell_of(row[tail - 1]))) ==
               attr_bg(cell_attr(cell_of(row[w - 1]))))
        tail--;
    int last = limit - 1;
    while (last >= 0 && !marks[last])
        last--;
    for (int x = 0; x <= last; x++) {
        if (!marks[x] || (st->oy == y && x < st->ox))
            continue;
        attr_byte a = cell_attr(cell_of(row[x]));
        bool erase =
            x >= tail && last - x + 1 > ERASE_LINE_BYTES && erases_alike(st, a);
        // The cell itself, or the erase from it on.
        auto target = [&] {
            if (erase) {
                send_attr(st, a);
                str_add(&st->out, &st->len, "\033[K");
            } else {
                print_cell_utf8(st, row, x, limit);
            }
        };
        if (st->ox == x && st->oy == y) {
            target();
        } else {
            // Each way there is tried with the cell, as what the cell
            // costs after it (its attribute, its shift) depends on the
            // way; the fewest bytes win.
            const redraw_mark start = mark_of(st);
            // Over the cells up to x; an erase may start at any blank of
            // the tail on the way.
            auto bridge = [&] {
                while (st->ox < x && !(erase && st->ox >= tail))
                    print_cell_utf8(st, row, st->ox, limit);
                return st->ox == x || (erase && st->ox >= tail);
            };
            auto way = [&](int kind) {
                int down = y - start.oy;
                bool row_known = start.oy >= 0 && down > 0;
                switch (kind) {
                case 0: // An absolute move.
                    add_short_cursor_move(st, x, y);
                    st->ox = x;
                    break;
                case 1: // Forward on the row: over the cells, or a move.
                case 2:
                    if (start.oy != y || x <= start.ox || start.ox >= w)
                        return false;
                    if (kind == 2) {
                        add_cursor_forward(st, x - start.ox);
                        st->ox = x;
                        break;
                    }
                    if (x - start.ox > BRIDGE_UTF8_CELLS || !bridge())
                        return false;
                    break;
                case 3: // The start of the next rows, then on.
                case 4:
                    if (!row_known || down > NEXT_LINE_ROWS)
                        return false;
                    for (int i = 0; i < down; i++)
                        str_add(&st->out, &st->len, "\033E");
                    st->ox = 0;
                    st->oy = y;
                    if (kind == 4 && x) {
                        add_cursor_forward(st, x);
                        st->ox = x;
                        break;
                    }
                    if (x > BRIDGE_UTF8_CELLS || !bridge())
                        return false;
                    break;
                default:
                    return false;
                }
                st->oy = y;
                target();
                return true;
            };
            int best = 0, best_len = -1;
            for (int kind = 0; kind < 5; kind++) {
                roll_back(st, start);
                if (way(kind) && (best_len < 0 || st->len < best_len)) {
                    best = kind;
                    best_len = st->len;
                }
            }
            roll_back(st, start);
            way(best);
        }
        if (erase)
            return;
    }
}

// Scrolling the terminal: when rows of the new screen are rows of the
// old one moved up or down (a view scrolled by whole lines), the terminal
// moves them itself inside a scrolling region and only the rows that came
// in are drawn. Every terminal this program drives speaks the VT100
// sequences it needs (scrolling region, index, reverse index).

// A scroll is worth its own bytes (region, moves, indexes, reset) only
// when it saves more cells than that.
inline constexpr int SCROLL_MIN_SAVED = 40;

// What the bytes of one more moved block (its region, the move to its
// edge, two bytes an index) are worth in cells.
inline constexpr int SCROLL_BLOCK_CELLS = 16;

static int
block_cells(int d)
{
    return d == 0 ? 0 : SCROLL_BLOCK_CELLS + 2 * (d < 0 ? -d : d);
}

// The planning compares rows at most this many rows apart, and no more
// pairs of cells than the budget.
inline constexpr int SCROLL_BAND_MAX = 255;
inline constexpr long long SCROLL_COMPARE_BUDGET = 1LL << 24;
// The states of the planning (a few ints each) are kept as few.
inline constexpr long long SCROLL_STATES_MAX = 1LL << 20;

// A run of rows first..last of the screen that the terminal shows d rows
// further down (d > 0: the text moved up) before the scroll.
struct scroll_block {
    int first, last, d;
};

static bool
row_is_blank(const screen_word *row, int w)
{
    for (int x = 0; x < w; x++)
        if (!is_blank_char(cell_char(cell_of(row[x]))))
            return false;
    return true;
}

// Cells of the screen row `now` that the difference redraw would send over
// `shown`.
static int
row_cost(const screen_word *now, const screen_word *shown, int w)
{
    int n = 0;
    for (int x = 0; x < w; x++)
        n += now[x] != shown[x] && !looks_the_same(now[x], shown[x]);
    return n;
}

// The same, roughly and fast, for planning: blanks that look the same
// count as changed.
static int
row_cost_estimate(const screen_word *now, const screen_word *shown, int w)
{
    int n = 0;
    for (int x = 0; x < w; x++)
        n += now[x] != shown[x];
    return n;
}

// Chooses for each row of the screen above the bottom one where it comes
// from: a row of the terminal (rows keep their order, as scrolling keeps
// it) or none (drawn over a blank row), so that the cells to send and the
// bytes of the moves are fewest. Runs of rows that come from the same
// distance are the blocks, put into `blocks` (room for n); their number.
// -1 when memory ran out.
static int
plan_scroll(const terminal *term, int n, int band, scroll_block *blocks)
{
    const int w = term->width;
    const int span = 2 * band + 1; // Offsets -band..band.
    const int fresh_span = span + 1;
    // For a fresh row, the last row of the terminal used so far, as an
    // offset from the row: -band - 1 stands for that or anything before.
    const std::size_t cells = static_cast<std::size_t>(n) *
                              static_cast<std::size_t>(span + fresh_span);
    auto *memory = static_cast<int *>(mem_alloc(
        3 * cells * sizeof(int) + static_cast<std::size_t>(n) * sizeof(int)));
    if (!memory)
        return -1;
    int *cost = memory;       // n * span, then n blank costs.
    int *best = cost + cells; // n * (span + fresh_span).
    int *from = best + cells; // Where each best came from.
    int *blank_cost = from + cells;
    constexpr int INF = 1 << 29;
    auto row_of = [&](const screen_word *b, int y) {
        return b + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    };
    auto blank = static_cast<screen_word>(
        make_cell(' ', make_attr(COLOR_WHITE, COLOR_BLACK)));
    for (int y = 0; y < n; y++) {
        const screen_word *now = row_of(term->screen, y);
        bool is_blank = row_is_blank(now, w);
        int bc = 0;
        for (int x = 0; x < w && !is_blank; x++)
            bc += !looks_the_same(now[x], blank);
        blank_cost[y] = bc;
        for (int o = -band; o <= band; o++) {
            int j = y + o;
            int &c = cost[static_cast<std::size_t>(y) * span + (o + band)];
            if (j < 0 || j >= n)
                c = INF;
            else if (is_blank)
                // Moving blank rows over others would only erase them.
                c = 0;
            else
                c = row_cost_estimate(now, row_of(term->last_screen, j), w);
        }
    }
    // best[y][s]: the least cost of rows 0..y with row y in state s.
    // s < span: row y comes from the terminal's row y + o, o = s - band.
    // Else fresh, the last row used so far being y + l, l = s - span -
    // band - 1, where l = -band - 1 also stands for any row before, or
    // none.
    const int states = span + fresh_span;
    auto at = [&](int y, int s) -> std::size_t {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(states) +
               static_cast<std::size_t>(s);
    };
    auto row_cost_at = [&](int y, int s) {
        return cost[static_cast<std::size_t>(y) *
                        static_cast<std::size_t>(span) +
                    static_cast<std::size_t>(s)];
    };
    for (int s = 0; s < states; s++) {
        best[at(0, s)] = INF;
        from[at(0, s)] = -1;
    }
    for (int s = 0; s < span; s++)
        if (row_cost_at(0, s) < INF)
            best[at(0, s)] = row_cost_at(0, s) + block_cells(s - band);
    best[at(0, span)] = blank_cost[0];
    for (int y = 1; y < n; y++) {
        const int *prev = best + at(y - 1, 0);
        int *cur = best + at(y, 0);
        int *cur_from = from + at(y, 0);
        // Taken rows: the block goes on from the same offset, or a new
        // one starts after any row taken from before it (a smaller
        // offset, or a fresh row whose last used row lies before).
        int before = INF, before_from = -1;
        int fresh_l = -band - 1; // Fresh states folded into `before`.
        for (int s = 0; s < span; s++) {
            int o = s - band;
            for (; fresh_l <= o; fresh_l++) {
                int f = span + fresh_l + band + 1;
                if (prev[f] < before) {
                    before = prev[f];
                    before_from = f;
                }
            }
            cur[s] = INF;
            cur_from[s] = -1;
            int c = row_cost_at(y, s);
            if (c < INF) {
                if (prev[s] < INF) {
                    cur[s] = prev[s] + c;
                    cur_from[s] = s;
                }
                if (before < INF && before + block_cells(o) + c < cur[s]) {
                    cur[s] = before + block_cells(o) + c;
                    cur_from[s] = before_from;
                }
            }
            if (prev[s] < before) {
                before = prev[s];
                before_from = s;
            }
        }
        // Fresh rows: the last used row is the previous row's, taken or
        // carried.
        for (int f = 0; f < fresh_span; f++) {
            int l = f - band - 1;
            int pick = INF, pick_from = -1;
            auto consider = [&](int p) {
                if (prev[p] < pick) {
                    pick = prev[p];
                    pick_from = p;
                }
            };
            if (l + 1 <= band)
                consider(l + 1 + band);
            if (l + 1 <= band)
                consider(span + (l + 1) + band + 1);
            if (l == -band - 1)
                consider(span);
            cur[span + f] = pick < INF ? pick + blank_cost[y] : INF;
            cur_from[span + f] = pick_from;
        }
    }
    int s = 0;
    for (int t = 1; t < states; t++)
        if (best[at(n - 1, t)] < best[at(n - 1, s)])
            s = t;
    // Back from the last row; offsets of the rows reuse `cost`.
    int *offset = cost;
    for (int y = n - 1; y >= 0; y--) {
        offset[y] = s < span ? s - band : INF;
        s = y ? from[at(y, s)] : s;
    }
    int count = 0;
    for (int y = 0; y < n; y++) {
        int o = offset[y];
        if (o == INF || o == 0)
            continue;
        if (count && blocks[count - 1].last == y - 1 &&
            blocks[count - 1].d == o)
            blocks[count - 1].last = y;
        else
            blocks[count++] = {y, y, o};
    }
    mem_free(memory);
    return count;
}

// Scrolls rows top..bottom of `screen` by d (up when d > 0) as the
// terminal does: the rows that come in are blank.
static void
scroll_rows(screen_word *screen, int w, int top, int bottom, int d,
            screen_word blank)
{
    std::size_t row = static_cast<std::size_t>(w);
    int n = d > 0 ? d : -d;
    std::size_t moved = static_cast<std::size_t>(bottom - top + 1 - n) * row;
    std::size_t first, last;
    if (d > 0) {
        std::memmove(screen + static_cast<std::size_t>(top) * row,
                     screen + static_cast<std::size_t>(top + n) * row,
                     moved * sizeof(screen_word));
        first = static_cast<std::size_t>(bottom + 1 - n) * row;
        last = static_cast<std::size_t>(bottom + 1) * row;
    } else {
        std::memmove(screen + static_cast<std::size_t>(top + n) * row,
                     screen + static_cast<std::size_t>(top) * row,
                     moved * sizeof(screen_word));
        first = static_cast<std::size_t>(top) * row;
        last = static_cast<std::size_t>(top + n) * row;
    }
    for (std::size_t i = first; i < last; i++)
        screen[i] = blank;
}

// The region of a block: the block and the rows on the side it moves
// from.
static void
block_region(const scroll_block &b, int *top, int *bottom)
{
    *top = b.d > 0 ? b.first : b.first + b.d;
    *bottom = b.d > 0 ? b.last + b.d : b.last;
}

// The index of the i-th block to move, in the order that keeps every
// block's rows until it moves: those moving up from the top down, then
// those moving down from the bottom up.
static int
block_in_order(const scroll_block *blocks, int count, int i)
{
    for (int k = 0; k < count; k++)
        if (blocks[k].d > 0 && i-- == 0)
            return k;
    for (int k = count - 1; k >= 0; k--)
        if (blocks[k].d < 0 && i-- == 0)
            return k;
    return 0;
}

// Moves the terminal's rows when that saves sending cells, and makes
// last_screen say what the terminal shows after it. Each block of rows
// moves inside a scrolling region of its own; the rows that come in are
// erased with the attribute in force, which is set to white on black
// first (the terminal's default in monochrome), so that only their text
// is sent. The bottom row never scrolls, as its last cell cannot be
// written back safely.
static void
scroll_by_difference(terminal *term, redraw_state *st)
{
    int w = term->width;
    int h = term->height - 1;
    if (w < 1 || h < 2)
        return;
    std::size_t area =
        static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (!std::memcmp(term->screen, term->last_screen,
                     area * sizeof(screen_word)))
        return;
    long long band = std::min(h - 1, SCROLL_BAND_MAX);
    long long fit = SCROLL_COMPARE_BUDGET / (static_cast<long long>(h) * w);
    band = std::min(band, (fit - 1) / 2);
    // A row has 4 * band + 3 states.
    band = std::min(band, (SCROLL_STATES_MAX / h - 3) / 4);
    if (band < 1)
        return;
    auto *blocks = static_cast<scroll_block *>(
        mem_alloc(static_cast<std::size_t>(h) * sizeof(scroll_block)));
    if (!blocks)
        return;
    int count = plan_scroll(term, h, static_cast<int>(band), blocks);
    auto *after =
        count > 0
            ? static_cast<screen_word *>(mem_alloc(area * sizeof(screen_word)))
            : nullptr;
    if (!after) {
        mem_free(blocks);
        return;
    }
    // What the terminal would show; the plan is kept only when that saves
    // more than its bytes.
    attr_byte blank_attr = make_attr(COLOR_WHITE, COLOR_BLACK);
    auto blank = static_cast<screen_word>(make_cell(' ', blank_attr));
    std::memcpy(after, term->last_screen, area * sizeof(screen_word));
    int spent = 0;
    for (int i = 0; i < count; i++) {
        const scroll_block &b = blocks[block_in_order(blocks, count, i)];
        int top, bottom;
        block_region(b, &top, &bottom);
        scroll_rows(after, w, top, bottom, b.d, blank);
        spent += block_cells(b.d);
    }
    int saved = 0;
    for (int y = 0; y < h; y++) {
        std::size_t r =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        if (row_is_blank(term->screen + r, w))
            continue;
        saved += row_cost(term->screen + r, term->last_screen + r, w) -
                 row_cost(term->screen + r, after + r, w);
    }
    if (saved <= SCROLL_MIN_SAVED || saved - spent <= 0) {
        mem_free(after);
        mem_free(blocks);
        return;
    }

    send_attr(st, blank_attr);
    for (int i = 0; i < count; i++) {
        const scroll_block &b = blocks[block_in_order(blocks, count, i)];
        int top, bottom;
        block_region(b, &top, &bottom);
        str_add(&st->out, &st->len, "\033[");
        str_add_number(&st->out, &st->len, top + 1);
        str_add_char(&st->out, &st->len, ';');
        str_add_number(&st->out, &st->len, bottom + 1);
        str_add_char(&st->out, &st->len, 'r');
        add_cursor_move(st, 0, b.d > 0 ? bottom : top);
        for (int k = 0; k < (b.d > 0 ? b.d : -b.d); k++)
            str_add(&st->out, &st->len, b.d > 0 ? "\033D" : "\033M");
    }
    // Resetting the region homes the cursor.
    str_add(&st->out, &st->len, "\033[r");
    st->ox = st->oy = -1;
    std::memcpy(term->last_screen, after, area * sizeof(screen_word));
    mem_free(after);
    mem_free(blocks);
}

void
term_redraw_screen(terminal *term)
{
    // Before its first size a terminal has nothing to show; a blocked
    // console is redrawn once it is given back, and one whose socket has
    // not taken the last redraw yet once it has, as `dirty` stays set.
    if (!term->dirty || !term->screen || console_blocked(term) || term->out_len)
        return;
    int w = term->width;
    int h = term->height;
    // The appends below are not checked one by one: a stream with a piece
    // missing would leave the terminal showing something else than what
    // is recorded as sent, so any refusal gives up the whole redraw.
    long failures_before = mem_failures;
    redraw_state st = {};
    st.out = str_new(&st.len);
    auto *marks =
        static_cast<unsigned char *>(mem_alloc(static_cast<std::size_t>(w)));
    if (!st.out || !marks) {
        if (st.out)
            mem_free(st.out);
        if (marks)
            mem_free(marks);
        return;
    }
    st.ox = st.oy = -1;
    st.attr = st.shift = -1;
    st.options = term->spec;
    const bool utf8 = st.options->charset == CP_UTF8;
    st.dec_frames = uses_dec_frames(term);
    st.lean = utf8;

    scroll_by_difference(term, &st);

    for (int y = 0; y < h; y++) {
        std::size_t at =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        const screen_word *row = term->screen + at;
        // Writing the bottom-right cell would scroll the terminal.
        int limit = y == h - 1 ? w - 1 : w;
        mark_row(row, term->last_screen + at, limit, utf8, marks);
        if (utf8) {
            redraw_row_utf8(&st, row, y, w, limit, marks);
            continue;
        }
        auto print_at = [&](int x) { print_cell(&st, cell_of(row[x])); };
        for (int x = 0; x < limit; x++) {
            if (!marks[x] || (st.oy == y && x < st.ox))
                continue;
            if (st.ox == x && st.oy == y) {
                print_at(x);
            } else if (st.oy == y && x >= st.ox && x - st.ox <= BRIDGE_CELLS) {
                while (st.ox <= x)
                    print_at(st.ox);
            } else {
                add_cursor_move(&st, x, y);
                st.ox = x;
                st.oy = y;
                print_at(x);
            }
        }
    }
    mem_free(marks);

    bool sent_cells = st.len > 0;
    if (sent_cells) {
        if (st.options->color)
            str_add(&st.out, &st.len, "\033[37;40m");
        // A monochrome UTF-8 terminal that shows neither bold nor reverse
        // video is in its plain attribute already.
        if (!(utf8 && !st.options->color && st.attr >= 0 &&
              plain_in_monochrome(static_cast<attr_byte>(st.attr))))
            str_add(&st.out, &st.len, "\033[0m");
        if (!utf8 && st.options->mode == FRAMES_LINUX && st.options->use_11m)
            str_add(&st.out, &st.len, "\033[10m");
        if (!utf8 && st.options->mode == FRAMES_VT100)
            str_add_char(&st.out, &st.len, 0x0F);
        if (st.dec_frames && st.shift == 1)
            str_add_char(&st.out, &st.len, 0x0F);
    }
    if (sent_cells || term->cx != term->lcx || term->cy != term->lcy) {
        term->lcx = term->cx;
        term->lcy = term->cy;
        add_cursor_move(&st, term->cx, term->cy);
    }
    if (mem_failures != failures_before) {
        // Nothing went out, but the scroll planning may have changed the
        // record of what is shown: the next redraw sends every cell.
        mem_free(st.out);
        forget_real_screen(term);
        return;
    }
    bool sent = !st.len || term_write(term, st.out, st.len);
    mem_free(st.out);
    if (!sent) {
        forget_real_screen(term);
        return;
    }
    if (w > 0 && h > 0)
        std::memcpy(term->last_screen, term->screen,
                    static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                        sizeof(screen_word));
    term->dirty = 0;
}

void
term_redraw_all()
{
    for (terminal *term : list_range<terminal>(&terminals))
        term_redraw_screen(term);
}

// The loop's redraw hook, installed with the first terminal.
static void
redraw_hook(void *)
{
    term_redraw_all();
}

// Terminal types.

terminal_options *
terminal_options_get(const char *name)
{
    for (terminal_options *o :
         list_range<terminal_options>(&terminal_options_list))
        if (!strcasecmp(o->name, name))
            return o;
    return &default_terminal_options;
}

terminal_options *
terminal_options_new(const char *name)
{
    // A name is known by its first 15 characters only, so the lookup must
    // use them too.
    char cut[TERM_OPTIONS_NAME_SIZE];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = 0;
    terminal_options *o = terminal_options_get(cut);
    if (o != &default_terminal_options)
        return o;
    o = mem_calloc<terminal_options>();
    if (!o)
        return nullptr;
    *o = default_terminal_options;
    std::memcpy(o->name, cut, sizeof cut);
    list_add_first(&terminal_options_list, &o->link);
    terminal_options_sync();
    return o;
}

void
terminal_options_sync()
{
    for (terminal *term : list_range<terminal>(&terminals))
        term->spec = terminal_options_get(term->term_name);
}

void
terminal_options_free_all()
{
    list_free_all(&terminal_options_list);
    terminal_options_sync();
}

// Windows.

static window *
window_below(window *win)
{
    list_anchor *next = win->link.next;
    return next == &win->term->windows ? nullptr : list_entry<window>(next);
}

// Sends ev to the windows from the root up to, not including, `stop`
// (nullptr: up to the top).
static void
send_upward(terminal *term, event *ev, window *stop)
{
    list_anchor *a = term->windows.prev;
    while (a != &term->windows && (!stop || a != &stop->link)) {
        window *win = list_entry<window>(a);
        a = a->prev;
        win->handler(win, ev, 0);
    }
}

window *
window_add_at(terminal *term, window_handler_fn handler, void *data,
              list_anchor *after)
{
    auto *win = mem_calloc<window>();
    if (!win) {
        if (data)
            mem_free(data);
        return nullptr;
    }
    win->handler = handler;
    win->data = data;
    win->term = term;
    list_add_after(after, &win->link);
    event ev = {EVENT_INIT, term->width, term->height, 0};
    handler(win, &ev, 0);
    return win;
}

window *
window_add(terminal *term, window_handler_fn handler, void *data)
{
    return window_add_at(term, handler, data, &term->windows);
}

void
window_delete(window *win)
{
    event ev = {EVENT_ABORT, 0, 0, 0};
    win->handler(win, &ev, 1);
    list_remove(&win->link);
    if (win->data)
        mem_free(win->data);
    term_redraw_windows(win->term);
    mem_free(win);
}

void
window_delete_ev(window *win, event *ev)
{
    window *below = window_below(win);
    window_delete(win);
    if (below)
        below->handler(below, ev, 1);
}

void
window_set_pos(window *win, int x, int y)
{
    win->xp = x;
    win->yp = y;
}

void
window_get_parent_pos(window *win, int *x, int *y)
{
    window *below = window_below(win);
    *x = below ? below->xp : 0;
    *y = below ? below->yp : 0;
}

window *
term_root_window(terminal *term)
{
    if (list_is_empty(&term->windows)) {
        internal_error("terminal has no windows");
        return nullptr;
    }
    return list_entry<window>(term->windows.prev);
}

// The data of an invisible window.
struct empty_window {
    handler_fn fn;
    void *data;
    int done;
};

static void
empty_window_handler(window *win, event *ev, int fwd)
{
    auto *ew = static_cast<empty_window *>(win->data);
    if (ew->done)
        return;
    switch (ev->kind) {
    case EVENT_INIT:
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        window_get_parent_pos(win, &win->xp, &win->yp);
        return;
    case EVENT_ABORT:
        ew->fn(ew->data);
        return;
    default: {
        // The user did something: run the action, then let the input act
        // on the window below as if this one had never been there.
        ew->done = 1;
        handler_fn fn = ew->fn;
        void *data = ew->data;
        window *below = window_below(win);
        window_delete(win);
        fn(data);
        if (below)
            below->handler(below, ev, fwd);
        return;
    }
    }
}

window *
window_add_empty(terminal *term, handler_fn fn, void *data)
{
    auto *ew = mem_calloc<empty_window>();
    if (!ew)
        return nullptr;
    ew->fn = fn;
    ew->data = data;
    return window_add(term, empty_window_handler, ew);
}

void
term_redraw_windows(terminal *term)
{
    event ev = {EVENT_REDRAW, term->width, term->height, 0};
    term_clear(term);
    term->redrawing = 2;
    send_upward(term, &ev, nullptr);
    term->redrawing = 0;
}

void
term_resize_windows(terminal *term)
{
    event ev = {EVENT_RESIZE, term->width, term->height, 0};
    term_clear(term);
    term->redrawing = 2;
    send_upward(term, &ev, nullptr);
    term->redrawing = 0;
}

void
term_redraw_below(window *win)
{
    terminal *term = win->term;
    if (term->redrawing > 1)
        return;
    int saved = term->redrawing;
    term->redrawing = 2;
    event ev = {EVENT_REDRAW, term->width, term->height, 0};
    send_upward(term, &ev, win);
    term->redrawing = saved;
}

void
term_redraw_from(window *win)
{
    terminal *term = win->term;
    if (term->redrawing)
        return;
    term->redrawing = 1;
    event ev = {EVENT_REDRAW, term->width, term->height, 0};
    list_anchor *a = win->link.prev;
    while (a != &term->windows) {
        window *w = list_entry<window>(a);
        a = a->prev;
        w->handler(w, &ev, 0);
    }
    term->redrawing = 0;
}

void
term_cls_redraw(terminal *term)
{
    term_erase(term);
    term_alloc_screen(term, term->width, term->height);
    term_resize_windows(term);
}

void
term_full_redraw_all()
{
    for (terminal *term : list_range<terminal>(&terminals))
        term_cls_redraw(term);
}

// Terminals.

// Error handler of fd_in.
static void
input_failed(void *term)
{
    term_destroy(static_cast<terminal *>(term));
}

terminal *
term_init(int fd_in, int fd_out, window_handler_fn root_handler)
{
    auto *term = mem_calloc<terminal>();
    if (!term) {
        term_check_none();
        return nullptr;
    }
    auto *root = mem_calloc<window>();
    if (!root) {
        mem_free(term);
        term_check_none();
        return nullptr;
    }
    term->master = fd_out == console_output_fd();
    // Another instance's console must never make this process wait.
    if (!term->master)
        set_nonblocking(fd_out);
    term->fd_in = fd_in;
    term->fd_out = fd_out;
    term->spec = &default_terminal_options;
    term->lcx = term->lcy = -1;
    term->dirty = 1;
    term->input_buf = static_cast<unsigned char *>(MEM_EMPTY);
    list_init(&term->windows);
    root->handler = root_handler;
    root->term = term;
    list_add_first(&term->windows, &root->link);
    list_add_first(&terminals, &term->link);
    set_handlers(fd_in, term_read_input, nullptr, input_failed, term);
    loop_redraw_hook = redraw_hook;
    return term;
}

void
term_destroy(terminal *term)
{
    while (!list_is_empty(&term->windows))
        window_delete(list_entry<window>(term->windows.next));
    if (term->title)
        mem_free(term->title);
    if (term->screen)
        mem_free(term->screen);
    if (term->last_screen)
        mem_free(term->last_screen);
    if (term->out_queue)
        mem_free(term->out_queue);
    set_handlers(term->fd_in, nullptr, nullptr, nullptr, nullptr);
    mem_free(term->input_buf);
    list_remove(&term->link);
    close(term->fd_in);
    if (term->fd_out == console_output_fd()) {
        signal_install(SIGHUP, nullptr, nullptr, false);
        signal_install(SIGINT, nullptr, nullptr, false);
        // The console goes back to the user with its terminal; the input
        // side closes its end of the event pipe.
        input_free_all();
    } else if (term->fd_out != term->fd_in) {
        set_handlers(term->fd_out, nullptr, nullptr, nullptr, nullptr);
        close(term->fd_out);
    }
    mem_free(term);
    term_check_none();
}

void
term_destroy_all()
{
    while (!list_is_empty(&terminals))
        term_destroy(list_entry<terminal>(terminals.next));
}

void
term_check_none()
{
    if (list_is_empty(&terminals))
        loop_terminate = true;
}

static bool
is_valid_size(int x, int y)
{
    return x >= 1 && x <= TERM_SIZE_MAX && y >= 1 && y <= TERM_SIZE_MAX;
}

// INIT, REDRAW and RESIZE: new buffers of the size, then every window from
// the root up draws itself again.
static void
size_event(terminal *term, event *ev)
{
    term_alloc_screen(term, ev->x, ev->y);
    term_clear(term);
    term_erase(term);
    term->redrawing = 1;
    send_upward(term, ev, nullptr);
    term->redrawing = 0;
}

// Copies a NUL-padded field of the initial block, ending it with a NUL.
static void
copy_field(char *to, const unsigned char *from, int size)
{
    std::memcpy(to, from, static_cast<std::size_t>(size));
    to[size - 1] = 0;
}

// A typed character reaches the windows as a Unicode value: the byte of
// an 8-bit console through the terminal's code page, a character of a
// UTF-8 console as it is. False for a key beyond Unicode (it is dropped).
static bool
typed_character(terminal *term, event *ev)
{
    if (ev->x >= KEY_UNICODE) {
        if (ev->x > KEY_UNICODE_LAST)
            return false;
        ev->x -= KEY_UNICODE;
    } else if (ev->x >= 128 && ev->x < 256) {
        ev->x = static_cast<int>(cp_char_of_byte(
            term->spec->charset, static_cast<unsigned char>(ev->x)));
    }
    return true;
}

// Handles the event at the front of the input buffer. The number of bytes
// it used; 0 when it needs more bytes; -1 when the terminal is gone.
static int
handle_event(terminal *term)
{
    const unsigned char *buf = term->input_buf;
    event_wire w;
    std::memcpy(&w, buf, sizeof w);
    event ev = {w.kind, w.x, w.y, w.b};
    int used = static_cast<int>(sizeof w);

    if (ev.kind < EVENT_INIT || ev.kind > EVENT_ABORT ||
        (!term->init_seen && ev.kind != EVENT_INIT && ev.kind != EVENT_ABORT)) {
        // Nothing but the initial event can come first: the windows do
        // not exist for the user before it.
        report_error("ERROR: error on terminal: bad event %d", ev.kind);
        return used;
    }

    if (ev.kind == EVENT_INIT) {
        if (term->input_len < INIT_HEADER_SIZE)
            return 0;
        const unsigned char *p = buf + sizeof w;
        std::int32_t n;
        std::memcpy(&n, p + INIT_LENGTH_AT, sizeof n);
        if (n < 0 || n > INIT_DATA_MAX) {
            // The stream cannot be followed past a length it cannot trust.
            report_error("ERROR: error on terminal: bad initial data length %d",
                         static_cast<int>(n));
            term_destroy(term);
            return -1;
        }
        if (term->input_len < INIT_HEADER_SIZE + n)
            return 0;
        used = INIT_HEADER_SIZE + n;
        if (term->init_seen) {
            report_error("ERROR: error on terminal: repeated initial event");
            return used;
        }
        if (!is_valid_size(ev.x, ev.y)) {
            report_error("ERROR: bad terminal size: %d, %d", ev.x, ev.y);
            term_destroy(term);
            return -1;
        }
        copy_field(term->term_name, p, TERM_NAME_SIZE);
        copy_field(term->cwd, p + INIT_CWD_AT, TERM_CWD_SIZE);
        std::int32_t env;
        std::memcpy(&env, p + INIT_ENV_AT, sizeof env);
        term->environment = env;
        term->init_seen = 1;
        ev.b = reinterpret_cast<std::intptr_t>(p + INIT_LENGTH_AT);
        terminal_options_sync();
        size_event(term, &ev);
        return used;
    }

    if (ev.kind == EVENT_KEY && !typed_character(term, &ev))
        return used;

    if (ev.kind == EVENT_KEY &&
        ((ev.x & 0xFF) == 'L' || (ev.x & 0xFF) == 'l') && ev.y == KEY_MOD_CTRL)
        ev = {EVENT_REDRAW, term->width, term->height, 0};

    switch (ev.kind) {
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        if (!is_valid_size(ev.x, ev.y)) {
            report_error("ERROR: bad terminal size: %d, %d", ev.x, ev.y);
            return used;
        }
        size_event(term, &ev);
        return used;
    case EVENT_KEY:
    case EVENT_MOUSE: {
        window *win = ev.kind == EVENT_KEY && ev.x == KEY_CTRL_C
                          ? term_root_window(term)
                          : list_entry<window>(term->windows.next);
        win->handler(win, &ev, 0);
        return used;
    }
    default: // EVENT_ABORT
        term_destroy(term);
        return -1;
    }
}

inline constexpr int INPUT_CHUNK = 256;

void
term_read_input(void *data)
{
    auto *term = static_cast<terminal *>(data);
    void *grown =
        mem_realloc(term->input_buf,
                    static_cast<std::size_t>(term->input_len) + INPUT_CHUNK);
    if (!grown) {
        term_destroy(term);
        return;
    }
    term->input_buf = static_cast<unsigned char *>(grown);
    ssize_t r =
        read(term->fd_in, term->input_buf + term->input_len, INPUT_CHUNK);
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (r <= 0) {
        if (r < 0 && errno != ECONNRESET)
            report_error("ERROR: error %d on terminal: could not read event",
                         errno);
        term_destroy(term);
        return;
    }
    term->input_len += static_cast<int>(r);

    while (term->input_len >= static_cast<int>(sizeof(event_wire))) {
        int used = handle_event(term);
        if (used < 0)
            return;
        if (used == 0)
            break;
        term->input_len -= used;
        std::memmove(term->input_buf, term->input_buf + used,
                     static_cast<std::size_t>(term->input_len));
    }
}

// Commands on the user's side.

void
term_exec(terminal *term, const unsigned char *command,
          const unsigned char *file)
{
    term_exec_flags(term, command, file, 0);
}

void
term_exec_flags(terminal *term, const unsigned char *command,
                const unsigned char *file, int foreground)
{
    if (command && !*command)
        return;
    const char *c = command ? as_chars(command) : "";
    const char *f = file ? as_chars(file) : "";
    if (term->master && !*c) {
        // The master's own console: its input side carries it out.
        input_special(as_bytes(f));
        return;
    }
    // NUL, the flag byte, the command, NUL, the file, NUL: the master's
    // worker gets it without the leading NUL.
    int len;
    unsigned char *block = str_new(&len);
    if (!block)
        return;
    str_add_char(&block, &len, 0);
    str_add_char(&block, &len, foreground ? 1 : 0);
    str_add(&block, &len, c);
    str_add_char(&block, &len, 0);
    str_add(&block, &len, f);
    str_add_char(&block, &len, 0);
    int expected =
        2 + static_cast<int>(std::strlen(c) + 1 + std::strlen(f) + 1);
    if (len != expected) {
        // Memory ran out halfway: a cut command must not run.
        mem_free(block);
        return;
    }
    // A command the queue has no room for is dropped, as one memory ran
    // out for.
    if (term->master)
        input_spawn_command(block + 1, len - 1);
    else
        send_output(term, block, len);
    mem_free(block);
}

int
term_exec_foreground(terminal *term, const unsigned char *command,
                     void (*done)(void *data), void *data)
{
    if (!term->master || !command || !*command)
        return -1;
    // The flag byte 1 gives the console to the command until it ends.
    int len;
    unsigned char *block = str_new(&len);
    if (!block)
        return -1;
    str_add_char(&block, &len, 1);
    str_add(&block, &len, command);
    str_add_char(&block, &len, 0);
    str_add_char(&block, &len, 0);
    int expected = 1 + static_cast<int>(std::strlen(as_chars(command))) + 2;
    int r = -1;
    if (len == expected)
        r = input_spawn_command_then(block, len, done, data);
    mem_free(block);
    return r;
}

void
term_function(terminal *term, int code, const unsigned char *text)
{
    std::size_t n = std::strlen(as_chars(text));
    auto *fn = static_cast<unsigned char *>(mem_alloc(n + 2));
    if (!fn)
        return;
    fn[0] = static_cast<unsigned char>(code);
    std::memcpy(fn + 1, text, n + 1);
    term_exec(term, nullptr, fn);
    mem_free(fn);
}

void
term_set_title(terminal *term, const unsigned char *title)
{
    if (!title)
        return;
    // Titles are UTF-8; an 8-bit terminal gets what its page shows of one.
    int cp = term->spec->charset;
    unsigned char *clean = nullptr;
    bool ascii = true;
    for (const unsigned char *p = title; *p && ascii; p++)
        ascii = *p < 128;
    if (cp == CP_UTF8 || ascii) {
        clean = str_dup(title);
    } else if (const cp_convert_table *t = cp_get_convert_table(CP_UTF8, cp)) {
        clean = convert_text(t, title,
                             static_cast<int>(std::strlen(as_chars(title))), cp,
                             false);
    }
    if (!clean)
        return;
    title_sanitize(clean, cp == CP_UTF8);
    if (term->title && !std::strcmp(as_chars(term->title), as_chars(clean))) {
        mem_free(clean);
        return;
    }
    if (term->title)
        mem_free(term->title);
    term->title = clean;
    term_function(term, TERM_FN_TITLE, clean);
}

// The master's own console.

int
open_console_terminal(int in, int out, int ctl, unsigned char *block, int len,
                      window_handler_fn root_handler)
{
    int fds[2];
    if (make_pipe(fds) < 0) {
        if (block)
            mem_free(block);
        report_error("ERROR: can't create pipe for internal communication");
        return -1;
    }
    for (int fd : fds)
        set_nonblocking(fd);
    // The input side sends the initial event with the block at once; the
    // terminal finds it waiting in the pipe.
    int started =
        input_start(in, out, out, fds[1], ctl, block, block ? len : 0);
    if (block)
        mem_free(block);
    if (started < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    terminal *term = term_init(fds[0], out, root_handler);
    if (!term) {
        input_free_all(); // Closes the write end.
        close(fds[0]);
        return -1;
    }
    install_terminal_signals(term);
    return fds[1];
}

static void
destroy_later(void *term)
{
    term_destroy(static_cast<terminal *>(term));
}

static void
hangup_signal(void *term)
{
    ignore_terminal_signals();
    if (!term) {
        loop_terminate = true;
        return;
    }
    // Deferred: the signal may have come while the terminal is in use.
    defer_call(destroy_later, term);
}

static void
interrupt_signal(void *term)
{
    // The interrupt belongs to an external program holding the console.
    if (input_is_blocked())
        return;
    // A console forwarded to another instance has no terminal here: the
    // interrupt goes to the terminal there, as a local one's does.
    if (!term && !console_input) {
        loop_terminate = true;
        return;
    }
    input_send_interrupt();
}

static void
terminate_signal(void *)
{
    ignore_terminal_signals();
    loop_terminate = true;
    exit_code = EXIT_TERMINATED;
}

void
install_terminal_signals(terminal *term)
{
    signal_install(SIGHUP, hangup_signal, term, false);
    signal_install(SIGINT, interrupt_signal, term, false);
    signal_install(SIGTERM, terminate_signal, term, false);
}

void
ignore_terminal_signals()
{
    signal_install(SIGHUP, nullptr, nullptr, false);
    signal_install(SIGINT, nullptr, nullptr, false);
    signal_install(SIGTERM, nullptr, nullptr, false);
}

// The "terminal" and "terminal2" lines of the configuration files.

static const char ERR_TERMINAL[] = "Error reading terminal specification";

// Bits of the flags field of a terminal line.
enum : int {
    TERM_FLAG_COLOR = 1,
    TERM_FLAG_RESTRICT_852 = 2,
    TERM_FLAG_BLOCK_CURSOR = 4,
};

// "terminal name mode m11 flags charset", or with `old_form` the earlier
// "terminal2 name mode m11 restrict colour charset", which leaves the block
// cursor as it is.
static const char *
read_terminal_line(const unsigned char *value, bool old_form)
{
    const int count = old_form ? 6 : 5;
    unsigned char *t[6];
    if (!read_tokens(value, t, count))
        return ERR_TERMINAL;
    int mode = token_small_number(t[1], 3);
    int m11 = token_small_number(t[2], 1);
    int flags = old_form ? 0 : token_small_number(t[3], 7);
    int restrict_852 = old_form ? token_small_number(t[3], 1) : 0;
    int color = old_form ? token_small_number(t[4], 1) : 0;
    int charset = cp_lookup(t[count - 1]);
    const char *error = nullptr;
    if (mode < 0 || m11 < 0 || flags < 0 || restrict_852 < 0 || color < 0 ||
        charset < 0) {
        error = ERR_TERMINAL;
    } else if (terminal_options *o = terminal_options_new(as_chars(t[0]))) {
        o->mode = mode;
        o->use_11m = m11;
        o->charset = charset;
        if (old_form) {
            o->restrict_852 = restrict_852;
            o->color = color;
        } else {
            o->color = !!(flags & TERM_FLAG_COLOR);
            o->restrict_852 = !!(flags & TERM_FLAG_RESTRICT_852);
            o->block_cursor = !!(flags & TERM_FLAG_BLOCK_CURSOR);
        }
    }
    free_tokens(t, count);
    return error;
}

static const char *
read_terminal(const option_desc *, const unsigned char *value)
{
    return read_terminal_line(value, false);
}

static const char *
read_terminal2(const option_desc *, const unsigned char *value)
{
    return read_terminal_line(value, true);
}

// Oldest first, like the lists of associations and programs, so that the
// order survives a save.
static void
write_terminals(const option_desc *row, unsigned char **s, int *len)
{
    for (list_anchor *l = terminal_options_list.prev;
         l != &terminal_options_list; l = l->prev) {
        terminal_options *o = list_entry<terminal_options>(l);
        int flags = (o->color ? TERM_FLAG_COLOR : 0) |
                    (o->restrict_852 ? TERM_FLAG_RESTRICT_852 : 0) |
                    (o->block_cursor ? TERM_FLAG_BLOCK_CURSOR : 0);
        start_config_line(row, s, len);
        write_quoted(s, len, o->name);
        for (int n : {o->mode, o->use_11m, flags}) {
            str_add_char(s, len, ' ');
            str_add_number(s, len, n);
        }
        str_add_char(s, len, ' ');
        str_add(s, len, cp_mime_name(o->charset));
    }
}

static constexpr config_keyword terminal_keywords[] = {
    {.name = "terminal", .read = read_terminal, .write = write_terminals},
    {.name = "terminal2", .read = read_terminal2},
};

void
terminal_register_keywords()
{
    for (const config_keyword &k : terminal_keywords)
        config_register_keyword(&k);
}
