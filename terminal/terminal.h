// terminal/terminal.h: terminals, their screens of cells, their windows and
// their event streams.
//
// A terminal is the program's side of one user's console. Windows draw into
// its `screen` only; once per turn of the event loop term_redraw_all
// compares `screen` with `last_screen` (what the real terminal shows) and
// writes the difference as escape sequences, in one write per terminal.
//
// The master's own console is written with blocking writes. The socket of
// another instance's console never makes the process wait: what it does
// not take at once is queued in the terminal and written as it drains,
// and while bytes wait the redraw is put off (the windows go on drawing;
// the difference is sent once the queue is empty), so that a console
// stopped or slow costs memory for one redraw and holds up nothing else.
// Commands queue behind the screen bytes up to OUT_QUEUE_MAX and are
// dropped beyond it. `last_screen` always says what the console will show
// once the queue is written; where bytes are lost it is marked unknown
// and the next redraw sends every cell.
//
// Screens hold the cells of core/cell.h, built and read only through its
// helpers.
//
// Events arrive on fd_in as 16-byte records (four 32-bit integers in the
// machine's byte order); the first is EVENT_INIT followed by the initial
// block. Windows get the wider `event`, whose b can carry the address of
// the initial data. The stream is not trusted: bad kinds, events before the
// initial one, sizes outside 1..TERM_SIZE_MAX, initial data over
// INIT_DATA_MAX and repeated initial events are refused; a stream that
// cannot be followed any more destroys its terminal.
//
// Who frees what: window data is freed with the window; a terminal frees
// its windows (top first, each told EVENT_ABORT), buffers and descriptors.
// A window handler must not destroy its terminal or delete windows other
// than itself while an event is being dispatched: it uses defer_call.
//
// Main thread only.
#pragma once

#include "core/cell.h"
#include "core/select.h"

#include <cstdint>

// The screen buffers hold a cell per 32-bit word; SCREEN_UNKNOWN differs
// from every cell, so a cell of `last_screen` holding it is always sent.
using screen_word = std::uint32_t;
inline constexpr screen_word SCREEN_UNKNOWN = 0xFFFFFFFF;

// Frame modes of terminal_options.
enum : int {
    FRAMES_NONE = 0,  // "No frames": ASCII replacements.
    FRAMES_VT100 = 1, // "VT 100 frames": the special graphics set.
    FRAMES_LINUX = 2, // "Linux or OS/2 frames": the codes as they are.
    FRAMES_KOI8R = 3, // "KOI8-R frames".
};

inline constexpr int TERM_OPTIONS_NAME_SIZE = 16;

// How one type of terminal is driven, by the TERM name it reports. The
// records live on terminal_options_list until terminal_options_free_all;
// default_terminal_options serves every other name and is never on it.
struct terminal_options {
    list_anchor link;
    char name[TERM_OPTIONS_NAME_SIZE]; // At most 15 characters.
    int mode;                          // FRAMES_*.
    int use_11m;      // Switch the Linux console to its PC set for frames.
    int restrict_852; // Replace frames that cp850 and cp852 lack.
    int block_cursor; // Park the cursor at the alternative position.
    int color;        // ANSI colours; else monochrome with reverse video.
    int charset;      // Index of the terminal's code page.
};

extern terminal_options default_terminal_options;
extern list_anchor terminal_options_list;

// The frame-character maps, indexed by code - FRAME_FIRST.
extern const unsigned char frame_map_none[FRAME_COUNT];
extern const unsigned char frame_map_vt100[FRAME_COUNT];
extern const unsigned char frame_map_koi8r[FRAME_COUNT];
extern const unsigned char frame_map_852[FRAME_COUNT];
// What UTF-8 output shows for each frame code: the box-drawing, shade and
// block characters of the code page the codes come from (CP 437).
extern const std::uint16_t frame_map_unicode[FRAME_COUNT];

// The character a UTF-8 terminal shows for the frame code of a cell.
inline cell_code
frame_char_unicode(cell_code code)
{
    return code >= FRAME_FIRST && code < FRAME_FIRST + FRAME_COUNT
               ? frame_map_unicode[code - FRAME_FIRST]
               : code;
}

// Event kinds.
enum : int {
    EVENT_INIT = 0,
    EVENT_KEY = 1,
    EVENT_MOUSE = 2,
    EVENT_REDRAW = 3,
    EVENT_RESIZE = 4,
    EVENT_ABORT = 5,
};

// Key codes. A window gets a typed character as its Unicode scalar value
// (0 to UNICODE_MAX) and every other key as one of these, which lie
// above Unicode; the low bits of each are those the keys have always had.
enum : int {
    KEY_SPECIAL = 0x110000, // The first key that is no character.
    KEY_ENTER = KEY_SPECIAL | 0x100,
    KEY_BS = KEY_SPECIAL | 0x101,
    KEY_TAB = KEY_SPECIAL | 0x102,
    KEY_ESC = KEY_SPECIAL | 0x103,
    KEY_LEFT = KEY_SPECIAL | 0x104,
    KEY_RIGHT = KEY_SPECIAL | 0x105,
    KEY_UP = KEY_SPECIAL | 0x106,
    KEY_DOWN = KEY_SPECIAL | 0x107,
    KEY_INS = KEY_SPECIAL | 0x108,
    KEY_DEL = KEY_SPECIAL | 0x109,
    KEY_HOME = KEY_SPECIAL | 0x10A,
    KEY_END = KEY_SPECIAL | 0x10B,
    KEY_PAGE_UP = KEY_SPECIAL | 0x10C,
    KEY_PAGE_DOWN = KEY_SPECIAL | 0x10D,
    KEY_F1 = KEY_SPECIAL | 0x120,
    KEY_F12 = KEY_SPECIAL | 0x12B,
    KEY_CTRL_C = KEY_SPECIAL | 0x200, // The user interrupted; never typed.
    // On the stream only: plus a character typed on a UTF-8 console. A
    // key 128-255 on the stream is a byte of the terminal's code page.
    // The terminal turns both into the character before a window sees it.
    KEY_UNICODE = 0x1000000,
    KEY_UNICODE_LAST = KEY_UNICODE + 0x10FFFF,
};

// Whether a window's key is a typed character (not a special key).
constexpr bool
key_is_char(int key)
{
    return key >= 0 && key < KEY_SPECIAL;
}

// Modifier bits of a key event.
enum : int {
    KEY_MOD_CTRL = 2,
    KEY_MOD_ALT = 4,
};

// Button and action bits of a mouse event. Compare the action as a whole,
// (b & MOUSE_ACTION_MASK) == MOUSE_UP, never a single bit: the wheel uses
// both action bits, and its direction takes the place of the button.
enum : int {
    MOUSE_LEFT = 0,
    MOUSE_MIDDLE = 1,
    MOUSE_RIGHT = 2,
    MOUSE_BUTTON_MASK = 3,
    MOUSE_DOWN = 0,
    MOUSE_UP = 4,
    MOUSE_DRAG = 8,
    MOUSE_WHEEL = 12,
    MOUSE_ACTION_MASK = 12,
    MOUSE_WHEEL_UP = MOUSE_WHEEL | 0,
    MOUSE_WHEEL_DOWN = MOUSE_WHEEL | 1,
};

// An event as it travels on a terminal's input stream.
struct event_wire {
    std::int32_t kind;
    std::int32_t x; // Width, key code or column.
    std::int32_t y; // Height, modifiers or row.
    std::int32_t b; // Mouse bits; otherwise 0.
};
static_assert(sizeof(event_wire) == 16);

// An event as a window receives it. For EVENT_INIT from the stream, b is
// the address of the initial data (its 4-byte length, then the bytes),
// valid only during the call; read it with event_init_data.
struct event {
    int kind;
    int x;
    int y;
    std::intptr_t b;
};

inline const unsigned char *
event_init_data(const event *ev)
{
    return reinterpret_cast<const unsigned char *>(ev->b);
}

// The initial block after the first EVENT_INIT: type name, working
// directory, environment bits, data length, data; the *_AT offsets count
// from the end of the event.
inline constexpr int TERM_NAME_SIZE = 16;
inline constexpr int TERM_CWD_SIZE = 8192;
inline constexpr int INIT_CWD_AT = TERM_NAME_SIZE;
inline constexpr int INIT_ENV_AT = INIT_CWD_AT + TERM_CWD_SIZE;
inline constexpr int INIT_LENGTH_AT = INIT_ENV_AT + 4;
inline constexpr int INIT_DATA_AT = INIT_LENGTH_AT + 4;
inline constexpr int INIT_HEADER_SIZE =
    static_cast<int>(sizeof(event_wire)) + INIT_DATA_AT;
static_assert(INIT_HEADER_SIZE == 8232);
inline constexpr int INIT_DATA_MAX = 64 * 1024;
// Bytes a terminal of another instance may have waiting before commands
// for it are dropped: far more than any sequence of titles and commands a
// console that reads nothing can be sent.
inline constexpr int OUT_QUEUE_MAX = 1024 * 1024;
// Terminal sizes accepted from the stream, in each direction.
inline constexpr int TERM_SIZE_MAX = 4096;

// Terminal functions, carried on the output stream.
enum : int {
    TERM_FN_TITLE = 1,
    TERM_FN_RESIZE = 2, // "columns,rows".
};

struct terminal;
struct window;

// Called for every event the window receives; fwd is 1 when the event was
// passed on from a window that went away.
using window_handler_fn = void (*)(window *win, event *ev, int fwd);

struct window {
    list_anchor link; // On the terminal's `windows`, top first.
    window_handler_fn handler;
    void *data; // Freed with mem_free when the window is deleted.
    int xp, yp; // Reference position for windows placed above this one.
    terminal *term;
};

struct terminal {
    list_anchor link; // On `terminals`, newest first.
    int master;       // The output is the process's own console.
    int fd_in;        // Event stream.
    int fd_out;       // Screen bytes and commands.
    int width, height;
    int environment; // ENV_* bits of the user's console.
    char term_name[TERM_NAME_SIZE];
    char cwd[TERM_CWD_SIZE];
    screen_word *screen;      // What the windows drew; width * height.
    screen_word *last_screen; // What the real terminal shows.
    terminal_options *spec;
    int cx, cy;   // Where the windows want the cursor.
    int lcx, lcy; // Where it was last sent; -1 at first.
    int dirty;
    int redrawing; // 0 idle, 1 a redraw from a window, 2 of all.
    int init_seen; // The initial event has been handled.
    unsigned char *input_buf;
    int input_len;
    list_anchor windows; // Top window first, root window last.
    unsigned char *title;
    // Output for another instance's console that its socket has not taken
    // yet; written by the loop's write handler as the socket drains.
    unsigned char *out_queue;
    int out_len;
    int out_failed; // Writing failed: the peer is gone, nothing more is sent.
};

extern list_anchor terminals;

// Drawing. Every operation sets `dirty`; coordinates outside the screen
// are clipped.
void term_set_cell(terminal *term, int x, int y, cell c);
// The cell at (x, y) with both clamped into the screen; a blank cell when
// the screen has no cells.
cell term_get_cell(terminal *term, int x, int y);
// Keeps the character and frame flag of the cell there, takes the colours
// and bold from attr.
void term_set_color(terminal *term, int x, int y, attr_byte attr);
// Keeps the colours and bold there, takes the character and frame flag
// from c.
void term_set_char(terminal *term, int x, int y, cell c);
// Row y must be on the screen; cells left and right of it are skipped.
void term_put_line(terminal *term, int x, int y, int n, const cell *cells);
void term_set_line_color(terminal *term, int x, int y, int n, attr_byte attr);
void term_fill(terminal *term, int x, int y, int w, int h, cell c);
// Style 1 single lines, 2 or more double lines.
void term_draw_frame(terminal *term, int x, int y, int w, int h, attr_byte attr,
                     int style);
// UTF-8 text up to its NUL, in at most n cells: a wide character takes
// two (and is left out rather than cut by the end or the screen's edge),
// a combining mark joins the character before it or is not shown.
void term_print(terminal *term, int x, int y, int n, const unsigned char *text,
                attr_byte attr);
// (bx, by) is used instead of (x, y) when the terminal type asks for a
// block cursor.
void term_set_cursor(terminal *term, int x, int y, int bx, int by);
// New buffers of w * h cells, everything to be sent again; 0, or -1 with
// the old buffers kept when the size is outside 1..TERM_SIZE_MAX or memory
// ran out.
int term_alloc_screen(terminal *term, int w, int h);
void term_clear(terminal *term);
// Clears the real terminal at once.
void term_erase(terminal *term);
void term_redraw_screen(terminal *term);
void term_redraw_all();

// The record for a TERM name (ignoring case), else the default one.
terminal_options *terminal_options_get(const char *name);
// The record of that name, made if needed; nullptr when memory ran out.
terminal_options *terminal_options_new(const char *name);
void terminal_options_sync();
void terminal_options_free_all();

// Terminals and windows.
// A terminal reading events from fd_in and writing to fd_out, with a root
// window; nullptr when memory ran out. An fd_out other than the console
// is made non-blocking.
terminal *term_init(int fd_in, int fd_out, window_handler_fn root_handler);
void term_destroy(terminal *term);
void term_destroy_all();
void term_check_none();
// Read handler of fd_in: reads and dispatches what arrived.
void term_read_input(void *term);

// The new window, or nullptr (and data is freed) when memory ran out.
window *window_add(terminal *term, window_handler_fn handler, void *data);
window *window_add_at(terminal *term, window_handler_fn handler, void *data,
                      list_anchor *after);
void window_delete(window *win);
void window_delete_ev(window *win, event *ev);
void window_set_pos(window *win, int x, int y);
void window_get_parent_pos(window *win, int *x, int *y);
window *term_root_window(terminal *term);
// A window nobody sees: the first key or mouse event calls fn(data) and
// then goes on to the window below; fn(data) also runs if the window is
// deleted before that. nullptr when memory ran out: then fn never runs and
// data is still the caller's.
window *window_add_empty(terminal *term, handler_fn fn, void *data);

void term_redraw_windows(terminal *term);
void term_resize_windows(terminal *term);
void term_redraw_below(window *win);
void term_redraw_from(window *win);
void term_cls_redraw(terminal *term);
void term_full_redraw_all();

// Runs command on the user's side, then deletes file unless it is nullptr
// or empty. A nullptr command means that file holds a terminal function
// (code byte and argument); an empty command does nothing.
void term_exec(terminal *term, const unsigned char *command,
               const unsigned char *file);
// The same; with foreground set the program gets the console: the
// terminal's input side stops reading it until the program has ended.
void term_exec_flags(terminal *term, const unsigned char *command,
                     const unsigned char *file, int foreground);
// Runs command in the foreground on the master's own console, which it
// has to itself until it ends; then done(data) is called in the loop. 0, or
// -1 (done is never called) on any other terminal or when it could not be
// started.
int term_exec_foreground(terminal *term, const unsigned char *command,
                         void (*done)(void *data), void *data);
void term_function(terminal *term, int code, const unsigned char *text);
// Sends the title (without its control bytes) unless it is already there.
void term_set_title(terminal *term, const unsigned char *title);

// Writes or reads all n bytes, retrying interrupted calls; what was done
// is given back, -1 when nothing could be. After a short write errno says
// why, or is 0 when the descriptor took nothing without an error.
int write_all(int fd, const void *buf, int n);
int read_all(int fd, void *buf, int n);

// The master's own console as a terminal with root_handler as its root
// window's handler, its input side started on `in` and `ctl`; takes the
// initial data block (freed here). Returns the descriptor into which the
// input side writes the console's events (owned by it), or -1.
int open_console_terminal(int in, int out, int ctl, unsigned char *block,
                          int len, window_handler_fn root_handler);

// Routes hang-up, interrupt and termination through the loop: hang-up
// destroys term (or ends the loop without one), interrupt gives the root
// window KEY_CTRL_C (the other instance's, for a console forwarded there),
// termination ends the loop with EXIT_TERMINATED.
void install_terminal_signals(terminal *term);
void ignore_terminal_signals();

// Hands the readers and writer of the "terminal" and "terminal2" lines to
// the option tables; called at start-up.
void terminal_register_keywords();
