// terminal/kbd.cpp: the console side of a terminal: raw mode, the initial
// block, the decoder of keys and mouse reports, the event queue towards the
// terminal, the terminal's output for another instance, and giving the
// console back.
#include "terminal/kbd.h"

#include "document/charsets.h"

#include "terminal/os_dep.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

term_input *console_input;

// The decoder.

inline constexpr unsigned char ESC = 27;
// Parameters kept of one control sequence; a longer one is unknown.
inline constexpr int CSI_PARAMS_MAX = 8;
inline constexpr int CSI_VALUE_MAX = 99999;

void
decoder_init(key_decoder *d, int utf8, int columns, int rows)
{
    *d = {};
    d->utf8 = utf8;
    d->last_button = -1;
    d->columns = columns;
    d->rows = rows;
}

static key_result
wait_for_more()
{
    return {};
}

static key_result
nothing(int used)
{
    key_result r = {};
    r.used = used;
    r.what = DECODED_NOTHING;
    return r;
}

static key_result
key_event(int used, int key, int modifiers)
{
    key_result r = {};
    r.used = used;
    r.what = DECODED_EVENT;
    r.ev = {EVENT_KEY, key, modifiers, 0};
    return r;
}

static int
clamp_to_size(int v, int size)
{
    if (size > 0 && v >= size)
        v = size - 1;
    return v < 0 ? 0 : v;
}

static key_result
mouse_event(const key_decoder *d, int used, int x, int y, int bits)
{
    key_result r = {};
    r.used = used;
    r.what = DECODED_EVENT;
    r.ev = {EVENT_MOUSE, clamp_to_size(x, d->columns),
            clamp_to_size(y, d->rows), bits};
    return r;
}

// A single byte as a key: the control characters become the keys they are
// typed with, Ctrl plus the letter for those without a key of their own.
static void
translate_byte(unsigned char c, int *key, int *modifiers)
{
    *modifiers = 0;
    switch (c) {
    case 0: // Ctrl-Space on every Linux terminal.
        *key = ' ';
        *modifiers = KEY_MOD_CTRL;
        return;
    case 8:
    case 127:
        *key = KEY_BS;
        return;
    case 9:
        *key = KEY_TAB;
        return;
    case 13:
        *key = KEY_ENTER;
        return;
    case 10:
        *key = KEY_ENTER;
        *modifiers = KEY_MOD_CTRL;
        return;
    case ESC:
        *key = KEY_ESC;
        return;
    default:
        if (c < 32) {
            *key = c + 64;
            *modifiers = KEY_MOD_CTRL;
        } else {
            *key = c;
        }
        return;
    }
}

// The length of the UTF-8 sequence that lead byte c starts; 0 when c
// cannot start one.
static int
utf8_length(unsigned char c)
{
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF)
        return 3;
    if (c >= 0xF0 && c <= 0xF4)
        return 4;
    return 0;
}

// Whether b may follow lead: the ranges that exclude overlong forms,
// surrogates and values above U+10FFFF.
static bool
utf8_second_ok(unsigned char lead, unsigned char b)
{
    switch (lead) {
    case 0xE0:
        return b >= 0xA0 && b <= 0xBF;
    case 0xED:
        return b >= 0x80 && b <= 0x9F;
    case 0xF0:
        return b >= 0x90 && b <= 0xBF;
    case 0xF4:
        return b >= 0x80 && b <= 0x8F;
    default:
        return b >= 0x80 && b <= 0xBF;
    }
}

// The character at buf[at] as a key, with `alt` added to its modifiers.
// On a UTF-8 console a multi-byte character is one key; bytes that are no
// valid character are dropped one at a time.
static key_result
decode_char(const key_decoder *d, const unsigned char *buf, int len, int at,
            int alt)
{
    unsigned char c = buf[at];
    if (c < 0x80 || !d->utf8) {
        int key, modifiers;
        translate_byte(c, &key, &modifiers);
        return key_event(at + 1, key, modifiers | alt);
    }
    int n = utf8_length(c);
    if (n == 0)
        return nothing(at + 1);
    int have = len - at;
    for (int i = 1; i < n && i < have; i++) {
        unsigned char b = buf[at + i];
        if (i == 1 ? !utf8_second_ok(c, b) : (b & 0xC0) != 0x80)
            return nothing(at + 1);
    }
    if (have < n)
        return wait_for_more();
    int value = c & (0x7F >> n);
    for (int i = 1; i < n; i++)
        value = value << 6 | (buf[at + i] & 0x3F);
    if (value < 0xA0) // The C1 controls are no characters to type.
        return nothing(at + n);
    return key_event(at + n, KEY_UNICODE + value, alt);
}

// The modifier parameter of xterm's keys: 1 plus Shift 1, Alt 2, Ctrl 4,
// Meta 8. Shift is no modifier here (a shifted key is its own character or
// the key itself), and Meta counts as Alt.
static int
xterm_modifiers(int parameter)
{
    int m = parameter - 1;
    if (m <= 0)
        return 0;
    int modifiers = 0;
    if (m & (2 | 8))
        modifiers |= KEY_MOD_ALT;
    if (m & 4)
        modifiers |= KEY_MOD_CTRL;
    return modifiers;
}

// One control sequence: ESC, the introducer, parameters, the final byte.
struct sequence {
    int marker; // A private marker ('<', '=', '>', '?') first, else 0.
    int params[CSI_PARAMS_MAX];
    int count;         // Parameters given; 0 when there are no digits or ";".
    bool unknown;      // Intermediate bytes, sub-parameters, too many.
    unsigned char fin; // The final byte.
    int used;          // Bytes up to and including the final byte.
};

enum : int {
    SEQ_COMPLETE = 0,
    SEQ_INCOMPLETE = 1,
    SEQ_BROKEN = 2, // A byte that cannot be in a sequence; `used` ends there.
};

// Reads the parameters and final byte from buf[at]; the grammar of ECMA-48
// control sequences, which SS3 sequences with parameters also follow.
static int
read_sequence(const unsigned char *buf, int len, int at, sequence *s)
{
    *s = {};
    int i = at;
    if (i < len && buf[i] >= 0x3C && buf[i] <= 0x3F)
        s->marker = buf[i++];
    int value = 0;
    bool any = false;
    for (; i < len; i++) {
        unsigned char b = buf[i];
        if (b >= '0' && b <= '9') {
            value = value * 10 + (b - '0');
            if (value > CSI_VALUE_MAX)
                value = CSI_VALUE_MAX;
            any = true;
        } else if (b == ';') {
            if (s->count < CSI_PARAMS_MAX)
                s->params[s->count] = value;
            else
                s->unknown = true;
            s->count++;
            value = 0;
            any = true;
        } else if (b >= 0x3A && b <= 0x3F) {
            s->unknown = true;
        } else if (b >= 0x20 && b <= 0x2F) {
            s->unknown = true;
        } else if (b >= 0x40 && b <= 0x7E) {
            break;
        } else {
            s->used = i;
            return SEQ_BROKEN;
        }
    }
    if (i == len)
        return SEQ_INCOMPLETE;
    if (any) {
        if (s->count < CSI_PARAMS_MAX)
            s->params[s->count] = value;
        else
            s->unknown = true;
        s->count++;
    }
    s->fin = buf[i];
    s->used = i + 1;
    return SEQ_COMPLETE;
}

// Reads the sequence after ESC and its introducer into *s; false, with
// *r what the decoder gives instead, when no key can be made of it: more
// bytes are awaited, or the bytes are dropped.
static bool
take_sequence(key_decoder *d, const unsigned char *buf, int len, sequence *s,
              key_result *r)
{
    switch (read_sequence(buf, len, 2, s)) {
    case SEQ_INCOMPLETE:
        if (len < KEY_BUF_SIZE) {
            *r = wait_for_more();
            return false;
        }
        // Longer than any report this program asks for: drop it whole.
        d->skipping = 1;
        *r = nothing(len);
        return false;
    case SEQ_BROKEN:
        *r = nothing(s->used);
        return false;
    default:
        break;
    }
    if (s->unknown) {
        *r = nothing(s->used);
        return false;
    }
    return true;
}

static int
param(const sequence *s, int i)
{
    return i < s->count ? s->params[i] : 0;
}

// A mouse report in xterm's button code: low bits the button (3 is a
// release in the old form), 4 Shift, 8 Meta, 16 Ctrl, 32 motion, 64 the
// wheel, 128 the extra buttons. `release` is set for SGR's final 'm'.
static key_result
xterm_mouse(key_decoder *d, int used, int code, int x, int y, bool release)
{
    if (code < 0 || code & 128)
        return nothing(used);
    int button = code & 3;
    if (code & 64) {
        // The wheel reports only a "press"; left and right tilts have no
        // event of their own.
        if (release || button > 1)
            return nothing(used);
        return mouse_event(d, used, x, y,
                           button ? MOUSE_WHEEL_DOWN : MOUSE_WHEEL_UP);
    }
    if (code & 32) {
        if (button == 3) // Motion with no button held.
            return nothing(used);
        return mouse_event(d, used, x, y, MOUSE_DRAG | button);
    }
    if (release || button == 3) {
        // The old form does not say which button went up.
        if (button == 3)
            button = d->last_button >= 0 && d->last_button <= MOUSE_RIGHT
                         ? d->last_button
                         : MOUSE_LEFT;
        d->last_button = -1;
        return mouse_event(d, used, x, y, MOUSE_UP | button);
    }
    d->last_button = button;
    return mouse_event(d, used, x, y, MOUSE_DOWN | button);
}

// ESC [ M and three bytes: button code + 32, column + 33, row + 33.
static key_result
x10_mouse(key_decoder *d, const unsigned char *buf, int len, int at)
{
    if (len < at + 3)
        return wait_for_more();
    return xterm_mouse(d, at + 3, buf[at] - 32, buf[at + 1] - 33,
                       buf[at + 2] - 33, false);
}

// ESC [ 5 M and five bytes: the set of buttons held + 32, then column and
// row as two bytes each, 33 plus seven bits.
static key_result
twin_mouse(key_decoder *d, const unsigned char *buf, int len, int at)
{
    // Padded with zeros, the head can leave no room for the five bytes in
    // the key buffer, where waiting for them would never end: no terminal
    // sends such a report, so its head is dropped.
    if (at + 5 > KEY_BUF_SIZE)
        return nothing(at);
    if (len < at + 5)
        return wait_for_more();
    int held = (buf[at] - 32) & 7;
    int x = buf[at + 1] + 128 * buf[at + 2] - 4257;
    int y = buf[at + 3] + 128 * buf[at + 4] - 4257;
    int before = d->last_button >= 0 ? d->last_button & 7 : 0;
    int changed = held ^ before;
    int bits;
    if (!changed) {
        bits = MOUSE_DRAG | MOUSE_LEFT;
    } else if (changed == 1 || changed == 2 || changed == 4) {
        int button = changed == 1   ? MOUSE_LEFT
                     : changed == 2 ? MOUSE_MIDDLE
                                    : MOUSE_RIGHT;
        bits = (before & changed ? MOUSE_UP : MOUSE_DOWN) | button;
    } else {
        bits = MOUSE_DOWN | MOUSE_LEFT;
    }
    d->last_button = held;
    return mouse_event(d, at + 5, x, y, bits);
}

// The keys of ESC [ number ~.
static int
tilde_key(int v)
{
    switch (v) {
    case 1:
    case 7:
        return KEY_HOME;
    case 2:
        return KEY_INS;
    case 3:
        return KEY_DEL;
    case 4:
    case 8:
        return KEY_END;
    case 5:
        return KEY_PAGE_UP;
    case 6:
        return KEY_PAGE_DOWN;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return KEY_F1 + v - 11;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return KEY_F1 + 5 + v - 17;
    case 23:
    case 24:
        return KEY_F1 + 10 + v - 23;
    default:
        return -1;
    }
}

// The keys of ESC [ number z (Sun function keys).
static int
sun_key(int v)
{
    switch (v) {
    case 214:
        return KEY_HOME;
    case 216:
        return KEY_PAGE_UP;
    case 220:
        return KEY_END;
    case 222:
        return KEY_PAGE_DOWN;
    case 247:
        return KEY_INS;
    case 249:
        return KEY_DEL;
    default:
        return -1;
    }
}

// The key of a final byte that means the same after ESC [ and ESC O.
static int
cursor_key(unsigned char fin)
{
    switch (fin) {
    case 'A':
        return KEY_UP;
    case 'B':
        return KEY_DOWN;
    case 'C':
        return KEY_RIGHT;
    case 'D':
        return KEY_LEFT;
    case 'H':
        return KEY_HOME;
    case 'F':
        return KEY_END;
    case 'P':
        return KEY_F1;
    case 'Q':
        return KEY_F1 + 1;
    case 'S':
        return KEY_F1 + 3;
    default:
        return -1;
    }
}

static key_result
csi_key(const sequence *s)
{
    int modifiers = s->count >= 2 ? xterm_modifiers(param(s, 1)) : 0;
    int key = cursor_key(s->fin);
    if (key >= 0)
        return key_event(s->used, key, modifiers);
    switch (s->fin) {
    case 'e':
        return key_event(s->used, KEY_END, modifiers);
    case 'I':
        return key_event(s->used, KEY_PAGE_UP, modifiers);
    case 'Z': // Shift-Tab.
        return key_event(s->used, KEY_TAB, 0);
    case 'R': {
        // xterm's modified F3 shares its final byte with the cursor report.
        if (s->count == 2 && param(s, 0) == 1)
            return key_event(s->used, KEY_F1 + 2, modifiers);
        key_result r = nothing(s->used);
        r.what = DECODED_SIZE_QUERY;
        return r;
    }
    case '~':
        key = tilde_key(param(s, 0));
        return key < 0 ? nothing(s->used) : key_event(s->used, key, modifiers);
    case 'z':
        key = sun_key(param(s, 0));
        return key < 0 ? nothing(s->used) : key_event(s->used, key, modifiers);
    default:
        // Among them ESC [ G and ESC [ E, the keypad's centre key of the
        // Linux console and of VTE.
        return nothing(s->used);
    }
}

// ESC [ ...: keys, mouse reports and the cursor report.
static key_result
decode_csi(key_decoder *d, const unsigned char *buf, int len)
{
    if (len < 3)
        return wait_for_more();
    if (buf[2] == '[') {
        // The function keys of the Linux console: ESC [ [ A to ESC [ [ E.
        if (len < 4)
            return wait_for_more();
        if (buf[3] >= 'A' && buf[3] <= 'L')
            return key_event(4, KEY_F1 + buf[3] - 'A', 0);
        return nothing(3);
    }
    if (buf[2] == 'M')
        return x10_mouse(d, buf, len, 3);
    sequence s;
    key_result r;
    if (!take_sequence(d, buf, len, &s, &r))
        return r;
    if (s.marker == '<') {
        if ((s.fin == 'M' || s.fin == 'm') && s.count == 3)
            return xterm_mouse(d, s.used, param(&s, 0), param(&s, 1) - 1,
                               param(&s, 2) - 1, s.fin == 'm');
        return nothing(s.used);
    }
    if (s.marker) // Answers to queries this program never makes.
        return nothing(s.used);
    if (s.fin == 'M')
        return s.count == 1 && param(&s, 0) == 5
                   ? twin_mouse(d, buf, len, s.used)
                   : nothing(s.used);
    return csi_key(&s);
}

// The keypad in application mode: ESC O and the letters j to y, X and M.
static int
keypad_key(unsigned char fin)
{
    static constexpr char keypad[] = "*+,-./0123456789";
    if (fin >= 'j' && fin <= 'y')
        return keypad[fin - 'j'];
    switch (fin) {
    case 'M':
        return KEY_ENTER;
    case 'X':
        return '=';
    case 'I':
        return KEY_TAB;
    default:
        return -1;
    }
}

// ESC O ...: cursor keys and F1-F4 in application mode, the keypad; older
// terminals put the modifier parameter in between (ESC O 5 A).
static key_result
decode_ss3(key_decoder *d, const unsigned char *buf, int len)
{
    if (len < 3)
        return wait_for_more();
    sequence s;
    key_result r;
    if (!take_sequence(d, buf, len, &s, &r))
        return r;
    if (s.marker)
        return nothing(s.used);
    int modifiers = s.count ? xterm_modifiers(param(&s, s.count - 1)) : 0;
    int key = cursor_key(s.fin);
    if (s.fin == 'R')
        key = KEY_F1 + 2;
    if (key < 0)
        key = keypad_key(s.fin);
    return key < 0 ? nothing(s.used) : key_event(s.used, key, modifiers);
}

// The rest of an over-long sequence, up to its final byte.
static key_result
skip_sequence(key_decoder *d, const unsigned char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        unsigned char b = buf[i];
        if (b >= 0x20 && b <= 0x3F)
            continue;
        d->skipping = 0;
        if (b >= 0x40 && b <= 0x7E)
            return nothing(i + 1);
        if (i == 0)
            return decode_key(d, buf, len);
        return nothing(i);
    }
    return nothing(len);
}

key_result
decode_key(key_decoder *d, const unsigned char *buf, int len)
{
    if (len <= 0)
        return wait_for_more();
    if (d->skipping)
        return skip_sequence(d, buf, len);
    if (buf[0] != ESC)
        return decode_char(d, buf, len, 0, 0);
    if (len < 2)
        return wait_for_more();
    switch (buf[1]) {
    case '[':
        return decode_csi(d, buf, len);
    case 'O':
        return decode_ss3(d, buf, len);
    case ESC:
        // Escape pressed twice; a sequence may start with the second.
        return key_event(len >= 3 && (buf[2] == '[' || buf[2] == 'O') ? 1 : 2,
                         KEY_ESC, 0);
    default:
        // Alt sends ESC before the key.
        return decode_char(d, buf, len, 1, KEY_MOD_ALT);
    }
}

key_result
decode_key_timeout(key_decoder *, const unsigned char *buf, int len)
{
    if (len <= 0)
        return wait_for_more();
    if (buf[0] == ESC)
        return key_event(1, KEY_ESC, 0);
    return nothing(1);
}

bool
locale_is_utf8()
{
    return cp_from_locale() == CP_UTF8;
}

// Giving the console back.

// Start and end of the program's use of the console: the cursor saved,
// the alternate screen (so the shell's screen comes back), the line
// drawing set as G1, and the mouse reports.
static const char START_SEQUENCE[] = "\0337\033[?1049h\033)0";
static const char XTERM_MOUSE_ON[] = "\033[?1000h\033[?1002h\033[?1006h";
static const char TWIN_MOUSE_ON[] = "\033[?9h";
static const char XTERM_MOUSE_OFF[] = "\033[?1006l\033[?1002l\033[?1000l";
static const char TWIN_MOUSE_OFF[] = "\033[?9l";
static const char END_SEQUENCE[] = "\033[2J\033[?1049l\0338\r \b";

// What it takes to give the console back, where a signal handler can read
// it: the bytes to send and the mode to restore.
static struct {
    volatile std::sig_atomic_t taken; // Raw mode and our screen are on.
    volatile std::sig_atomic_t title_saved;
    int out;
    int ctl;
    int have_mode;
    termios mode;
    char end[96];
    int end_len;
} console_state;

// Sends the end sequence and restores the saved mode (and, with `title`,
// the console's own title). Only writes and a mode change, so that a
// signal handler may call it too.
static void
console_give_back(bool title)
{
    if (title && console_state.title_saved) {
        console_state.title_saved = 0;
        console_title_restore(); // A plain write on this platform.
    }
    if (!console_state.taken)
        return;
    console_state.taken = 0;
    write_all(console_state.out, console_state.end, console_state.end_len);
    if (console_state.have_mode)
        tcsetattr(console_state.ctl, TCSANOW, &console_state.mode);
}

// Raw mode from the saved mode; 0, or -1 when the console refused it.
static int
set_raw_mode(term_input *inp)
{
    if (!inp->mode_saved)
        return 0;
    termios raw = inp->saved_mode;
    make_raw_mode(&raw);
    return tcsetattr(inp->ctl_in, TCSANOW, &raw) < 0 ? -1 : 0;
}

static void
send_to_console(term_input *inp, const char *bytes)
{
    draw_begin();
    write_all(inp->std_out, bytes, static_cast<int>(std::strlen(bytes)));
    draw_end();
}

// Raw mode, the start sequence and the mouse reports: the console is the
// program's. -1 when raw mode could not be set.
static int
console_take(term_input *inp)
{
    if (set_raw_mode(inp) < 0)
        return -1;
    send_to_console(inp, START_SEQUENCE);
    send_to_console(inp, inp->flags & INPUT_TWIN_MOUSE ? TWIN_MOUSE_ON
                                                       : XTERM_MOUSE_ON);
    console_state.taken = 1;
    return 0;
}

static void
prepare_give_back(term_input *inp)
{
    const char *mouse_off =
        inp->flags & INPUT_TWIN_MOUSE ? TWIN_MOUSE_OFF : XTERM_MOUSE_OFF;
    std::size_t a = std::strlen(mouse_off);
    std::size_t b = std::strlen(END_SEQUENCE);
    static_assert(sizeof XTERM_MOUSE_OFF + sizeof END_SEQUENCE <=
                  sizeof console_state.end);
    std::memcpy(console_state.end, mouse_off, a);
    std::memcpy(console_state.end + a, END_SEQUENCE, b);
    console_state.end_len = static_cast<int>(a + b);
    console_state.out = inp->std_out;
    console_state.ctl = inp->ctl_in;
    console_state.have_mode = inp->mode_saved;
    console_state.mode = inp->saved_mode;
}

// The title the terminal set last, sent again after a stop.
inline constexpr int TITLE_KEEP = 64;
static unsigned char last_title[TITLE_KEEP] = "Zemta";

static void
remember_title(const unsigned char *title)
{
    std::size_t n = std::strlen(as_chars(title));
    if (n >= sizeof last_title)
        n = sizeof last_title - 1;
    std::memcpy(last_title, title, n);
    last_title[n] = 0;
}

// Whether the console shows UTF-8, as its input is read.
static bool
console_is_utf8()
{
    return console_input ? console_input->decoder.utf8 != 0 : locale_is_utf8();
}

static void
take_title()
{
    console_title_save();
    console_state.title_saved = 1;
    console_title_set(last_title, console_is_utf8());
}

// The crash signals: the console is given back, then the signal goes on to
// the action it had before (the system's, or a sanitizer's).
static constexpr int crash_signals[] = {SIGSEGV, SIGBUS,  SIGFPE,
                                        SIGILL,  SIGABRT, SIGQUIT};
static struct sigaction crash_previous[std::size(crash_signals)];

static void
crash_signal(int sig, siginfo_t *info, void *)
{
    console_give_back(true);
    bool fault = false;
    for (std::size_t i = 0; i < std::size(crash_signals); i++) {
        if (crash_signals[i] != sig)
            continue;
        sigaction(sig, &crash_previous[i], nullptr);
        fault = sig != SIGABRT && sig != SIGQUIT && info->si_code > 0 &&
                info->si_code != SI_KERNEL;
    }
    // A fault happens again when the handler returns, now under the old
    // action; a sent signal must be sent again. It stays blocked until
    // this handler returns.
    if (!fault)
        raise(sig);
}

static void
install_crash_handlers()
{
    for (std::size_t i = 0; i < std::size(crash_signals); i++) {
        struct sigaction sa = {};
        sa.sa_sigaction = crash_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(crash_signals[i], &sa, &crash_previous[i]);
    }
}

static void
remove_crash_handlers()
{
    for (std::size_t i = 0; i < std::size(crash_signals); i++)
        sigaction(crash_signals[i], &crash_previous[i], nullptr);
}

static void
give_back_before_fatal_message()
{
    console_give_back(true);
}

static void
set_default_action(int sig)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

static void stop_signal(void *);
static void continue_signal(void *);

// The console after a stop: title, raw mode, start sequence, and the
// terminal draws everything again, as the shell has drawn over it.
static void
console_resume(term_input *inp)
{
    take_title();
    console_take(inp);
    input_send_resize();
}

// Function of SIGTSTP (Ctrl-Z), run from the loop: give the console back,
// stop as the signal would have stopped us, and take it again once
// continued.
static void
stop_signal(void *)
{
    term_input *inp = console_input;
    if (inp && !inp->blocked)
        console_give_back(true);
    set_default_action(SIGTSTP);
    raise(SIGTSTP); // Returns when the process is continued.
    signal_install(SIGTSTP, stop_signal, nullptr, false);
    inp = console_input;
    if (!inp || inp->blocked)
        return;
    console_resume(inp);
    inp->resumed = 1;
}

// Function of SIGCONT, run from the loop. After our own stop the console
// has been taken back already; after a stop from outside the shell may
// have changed the mode and drawn on the screen.
static void
continue_signal(void *)
{
    term_input *inp = console_input;
    if (!inp || inp->blocked)
        return;
    if (inp->resumed) {
        inp->resumed = 0;
        return;
    }
    set_raw_mode(inp);
    input_send_resize();
}

static void
install_console_signals()
{
    install_crash_handlers();
    fatal_exit_hook = give_back_before_fatal_message;
    signal_install(SIGTSTP, stop_signal, nullptr, false);
    signal_install(SIGCONT, continue_signal, nullptr, false);
}

static void
remove_console_signals()
{
    remove_crash_handlers();
    if (fatal_exit_hook == give_back_before_fatal_message)
        fatal_exit_hook = nullptr;
    signal_install(SIGTSTP, nullptr, nullptr, false);
    signal_install(SIGCONT, nullptr, nullptr, false);
    set_default_action(SIGTSTP);
    set_default_action(SIGCONT);
}

// The event queue.

// Deferred by release_later.
static void
release_failed(void *)
{
    if (console_input && console_input->failed)
        input_free(console_input);
}

// A write towards the terminal failed inside a caller that still uses the
// record: it is released once the stack has unwound.
static void
release_later(term_input *inp)
{
    inp->failed = 1;
    defer_call(release_failed, nullptr);
}

static handler_fn
handler_of(int fd, int kind)
{
    return reinterpret_cast<handler_fn>(get_handler(fd, kind));
}

// Error handler of every descriptor of the input side.
static void
input_error(void *data)
{
    input_free(static_cast<term_input *>(data));
}

// Write handler of sock_out, installed by queue_event_bytes while bytes
// wait; it removes itself when the queue is empty.
static void
queue_write_ready(void *data)
{
    auto *inp = static_cast<term_input *>(data);
    if (!inp->out_len)
        internal_error("event queue empty");
    int n = inp->out_len < 128 ? inp->out_len : 128;
    ssize_t w = write(inp->sock_out, inp->out_queue, static_cast<size_t>(n));
    if (w < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (w <= 0) {
        input_free(inp);
        return;
    }
    inp->out_len -= static_cast<int>(w);
    std::memmove(inp->out_queue, inp->out_queue + w,
                 static_cast<std::size_t>(inp->out_len));
    if (!inp->out_len)
        set_handlers(inp->sock_out, handler_of(inp->sock_out, HANDLER_READ),
                     nullptr, handler_of(inp->sock_out, HANDLER_ERROR), inp);
}

static bool
is_writable(int fd)
{
    pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP));
}

void
queue_event_bytes(term_input *inp, const unsigned char *data, int n)
{
    if (inp->failed || n <= 0)
        return;
    if (!inp->out_len && is_writable(inp->sock_out)) {
        ssize_t w = write(inp->sock_out, data, static_cast<size_t>(n));
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            w = 0;
        else if (w <= 0) {
            release_later(inp);
            return;
        }
        data += w;
        n -= static_cast<int>(w);
        if (!n)
            return;
    }
    std::size_t size =
        static_cast<std::size_t>(inp->out_len) + static_cast<std::size_t>(n);
    void *grown =
        inp->out_queue ? mem_realloc(inp->out_queue, size) : mem_alloc(size);
    if (!grown) {
        release_later(inp);
        return;
    }
    inp->out_queue = static_cast<unsigned char *>(grown);
    std::memcpy(inp->out_queue + inp->out_len, data,
                static_cast<std::size_t>(n));
    inp->out_len += n;
    handler_fn error = handler_of(inp->sock_out, HANDLER_ERROR);
    set_handlers(inp->sock_out, handler_of(inp->sock_out, HANDLER_READ),
                 queue_write_ready, error ? error : input_error, inp);
}

static void
send_event(term_input *inp, int kind, int x, int y, int b)
{
    event_wire w = {kind, x, y, b};
    queue_event_bytes(inp, reinterpret_cast<const unsigned char *>(&w),
                      sizeof w);
}

void
input_send_resize()
{
    term_input *inp = console_input;
    if (!inp)
        return;
    int columns, rows;
    if (console_size(inp->ctl_in, &columns, &rows) < 0)
        return;
    inp->decoder.columns = columns;
    inp->decoder.rows = rows;
    send_event(inp, EVENT_RESIZE, columns, rows, 0);
}

void
input_send_interrupt()
{
    if (console_input)
        send_event(console_input, EVENT_KEY, KEY_CTRL_C, 0, 0);
}

// The keyboard.

static void keyboard_ready(void *data);
static void decode_buffered(term_input *inp);

// Sends what one decoding step found and drops the bytes it used.
static void
consume(term_input *inp, const key_result &r)
{
    if (r.used > inp->key_len)
        internal_error("event queue underflow");
    if (r.what == DECODED_EVENT)
        queue_event_bytes(inp, reinterpret_cast<const unsigned char *>(&r.ev),
                          sizeof r.ev);
    else if (r.what == DECODED_SIZE_QUERY)
        input_send_resize();
    inp->key_len -= r.used;
    std::memmove(inp->key_buf, inp->key_buf + r.used,
                 static_cast<std::size_t>(inp->key_len));
}

// Timer started by decode_buffered when the buffer ends inside a
// sequence: nothing more came, so its first byte stands alone.
static void
escape_timeout(void *data)
{
    auto *inp = static_cast<term_input *>(data);
    inp->timer = -1;
    if (!inp->key_len)
        internal_error("timeout on empty queue");
    consume(inp, decode_key_timeout(&inp->decoder, inp->key_buf, inp->key_len));
    decode_buffered(inp);
}

// Decodes as long as whole keys are buffered; a cut sequence waits for
// its rest or the escape timer.
static void
decode_buffered(term_input *inp)
{
    while (inp->key_len > 0) {
        key_result r = decode_key(&inp->decoder, inp->key_buf, inp->key_len);
        if (!r.used) {
            if (inp->key_len < KEY_BUF_SIZE) {
                inp->timer = timer_add(ESCAPE_TIMEOUT_MS, escape_timeout, inp);
                return;
            }
            // A full buffer cannot wait for more.
            r = decode_key_timeout(&inp->decoder, inp->key_buf, inp->key_len);
        }
        consume(inp, r);
    }
}

// Read handler of std_in.
static void
keyboard_ready(void *data)
{
    auto *inp = static_cast<term_input *>(data);
    if (inp->timer >= 0) {
        timer_kill(inp->timer);
        inp->timer = -1;
    }
    int room = KEY_BUF_SIZE - inp->key_len;
    if (room > 0) {
        ssize_t r = read(inp->std_in, inp->key_buf + inp->key_len,
                         static_cast<size_t>(room));
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            decode_buffered(inp);
            return;
        }
        if (r <= 0) {
            input_free(inp);
            return;
        }
        inp->key_len += static_cast<int>(r);
    }
    decode_buffered(inp);
}

static void
read_keyboard(term_input *inp)
{
    set_handlers(inp->std_in, keyboard_ready, nullptr, input_error, inp);
}

// Installed with watch_console_size while the console is the program's;
// runs from the loop after the console's size changed.
static void
resize_watched(void *)
{
    input_send_resize();
}

// Blocking.

void
input_block()
{
    term_input *inp = console_input;
    if (!inp || inp->blocked)
        return;
    inp->blocked = 1;
    unwatch_console_size(inp->ctl_in);
    console_give_back(false);
    set_handlers(inp->std_in, nullptr, nullptr, input_error, inp);
}

int
input_unblock()
{
    term_input *inp = console_input;
    if (!inp)
        return -1;
    if (!inp->blocked)
        return 0;
    if (console_take(inp) < 0)
        return -1;
    inp->blocked = 0;
    read_keyboard(inp);
    watch_console_size(inp->ctl_in, resize_watched, nullptr);
    return 0;
}

bool
input_is_blocked()
{
    return console_input && console_input->blocked;
}

// Terminal functions and commands.

// "columns,rows": two decimal numbers in the range of a terminal's size.
static bool
parse_size(const unsigned char *text, int *columns, int *rows)
{
    int *out[2] = {columns, rows};
    const unsigned char *p = text;
    for (int k = 0; k < 2; k++) {
        int v = 0;
        if (*p < '0' || *p > '9')
            return false;
        for (; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + (*p - '0');
            if (v > TERM_SIZE_MAX)
                return false;
        }
        if (v < 1 || *p != (k == 0 ? ',' : 0))
            return false;
        *out[k] = v;
        p++;
    }
    return true;
}

void
input_special(const unsigned char *text)
{
    switch (text[0]) {
    case TERM_FN_TITLE:
        remember_title(text + 1);
        console_title_set(text + 1, console_is_utf8());
        return;
    case TERM_FN_RESIZE: {
        int columns, rows;
        if (!parse_size(text + 1, &columns, &rows))
            return;
        console_resize(columns, rows);
        // Whatever the console made of it, the terminal learns its size.
        input_send_resize();
        return;
    }
    default:
        return;
    }
}

// Worker of a command: the block is the flag byte, the command and the
// file name, each ending in a NUL.
static void
run_command(void *data, int)
{
    const char *command = static_cast<const char *>(data) + 1;
    const char *file = command + std::strlen(command) + 1;
    exe(command);
    if (*file)
        unlink(file);
}

// A command running in a worker: its pipe, whether it holds the console,
// and whom to tell when it has ended.
struct running_command {
    int fd;
    bool blocking;
    void (*done)(void *data);
    void *data;
};

// Read and error handler of a command's pipe: the command has ended.
static void
command_finished(void *data)
{
    auto *rc = static_cast<running_command *>(data);
    set_handlers(rc->fd, nullptr, nullptr, nullptr, nullptr);
    close(rc->fd);
    if (rc->blocking && console_input) {
        input_unblock();
        input_send_resize();
    }
    void (*done)(void *) = rc->done;
    void *done_data = rc->data;
    mem_free(rc);
    if (done)
        done(done_data);
}

int
input_spawn_command_then(const unsigned char *block, int len,
                         void (*done)(void *data), void *data)
{
    auto *rc = mem_calloc<running_command>();
    if (!rc)
        return -1;
    rc->blocking = block[0] == 1;
    rc->done = done;
    rc->data = data;
    if (rc->blocking)
        input_block();
    rc->fd = spawn_worker(run_command, block, len);
    if (rc->fd < 0) {
        if (rc->blocking)
            input_unblock();
        mem_free(rc);
        return -1;
    }
    set_handlers(rc->fd, command_finished, nullptr, command_finished, rc);
    return 0;
}

void
input_spawn_command(const unsigned char *block, int len)
{
    (void)input_spawn_command_then(block, len, nullptr, nullptr);
}

inline constexpr int COMMAND_MAX = 64 * 1024;

// A command from the terminal's stream is complete: command and file name
// are in inp->command, each ending in a NUL.
static void
run_terminal_command(term_input *inp)
{
    const char *command = as_chars(inp->command);
    const char *file = command + std::strlen(command) + 1;
    int flag = inp->out_flag;
    if (!*command) {
        input_special(as_bytes(file));
        return;
    }
    if (inp->blocked && flag) {
        if (*file)
            unlink(file);
        return;
    }
    int len;
    unsigned char *block = str_new(&len);
    if (!block)
        return;
    if (str_add_char(&block, &len, static_cast<unsigned char>(flag)) &&
        str_add_bytes(&block, &len, inp->command, inp->command_len))
        input_spawn_command(block, len);
    mem_free(block);
}

// Appends to the command being collected; a command that does not fit is
// marked and later dropped.
static void
collect(term_input *inp, const unsigned char *bytes, int n)
{
    if (!inp->command)
        return;
    if (inp->command_len + n > COMMAND_MAX) {
        mem_free(inp->command);
        inp->command = nullptr;
        report_error("ERROR: command from the terminal too long");
        return;
    }
    if (!str_add_bytes(&inp->command, &inp->command_len, bytes, n)) {
        mem_free(inp->command);
        inp->command = nullptr;
    }
}

// Screen bytes go to the console; a NUL starts a command, which may be
// spread over several reads.
static void
terminal_output(term_input *inp, const unsigned char *buf, int n)
{
    int i = 0;
    while (i < n) {
        if (inp->out_state == OUT_TEXT) {
            const void *nul =
                std::memchr(buf + i, 0, static_cast<size_t>(n - i));
            int end = nul ? static_cast<int>(
                                static_cast<const unsigned char *>(nul) - buf)
                          : n;
            if (end > i && !inp->blocked) {
                draw_begin();
                write_all(inp->std_out, buf + i, end - i);
                draw_end();
            }
            if (!nul)
                return;
            i = end + 1;
            inp->out_state = OUT_FLAG;
            continue;
        }
        if (inp->out_state == OUT_FLAG) {
            inp->out_flag = buf[i++];
            if (inp->command)
                mem_free(inp->command);
            inp->command = str_new(&inp->command_len);
            inp->out_state = OUT_COMMAND;
            continue;
        }
        const void *nul = std::memchr(buf + i, 0, static_cast<size_t>(n - i));
        int end = nul ? static_cast<int>(
                            static_cast<const unsigned char *>(nul) - buf)
                      : n;
        collect(inp, buf + i, end - i);
        if (!nul)
            return;
        collect(inp, as_bytes(""), 1);
        i = end + 1;
        if (inp->out_state == OUT_COMMAND) {
            inp->out_state = OUT_FILE;
            continue;
        }
        inp->out_state = OUT_TEXT;
        if (inp->command)
            run_terminal_command(inp);
        if (inp->command) {
            mem_free(inp->command);
            inp->command = nullptr;
        }
    }
}

// Read handler of sock_in, for the terminal of another instance.
static void
terminal_output_ready(void *data)
{
    auto *inp = static_cast<term_input *>(data);
    unsigned char buf[16384];
    ssize_t n = read(inp->sock_in, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        input_free(inp);
        return;
    }
    terminal_output(inp, buf, static_cast<int>(n));
}

// Start and release.

// The initial event and its block: terminal type, working directory,
// environment bits, the data. 0, or -1 when memory ran out.
static int
send_initial_block(term_input *inp, int columns, int rows,
                   const unsigned char *init_data, int init_len)
{
    std::size_t total = static_cast<std::size_t>(INIT_HEADER_SIZE) +
                        static_cast<size_t>(init_len);
    auto *block = mem_calloc<unsigned char>(total);
    if (!block)
        return -1;
    event_wire w = {EVENT_INIT, columns, rows, 0};
    std::memcpy(block, &w, sizeof w);
    unsigned char *p = block + sizeof w;
    if (const char *term = std::getenv("TERM"))
        std::strncpy(as_chars(p), term, TERM_NAME_SIZE);
    if (unsigned char *cwd = current_directory()) {
        std::strncpy(as_chars(p + INIT_CWD_AT), as_chars(cwd), TERM_CWD_SIZE);
        mem_free(cwd);
    }
    std::int32_t env = detect_environment();
    std::int32_t n = init_len;
    std::memcpy(p + INIT_ENV_AT, &env, sizeof env);
    std::memcpy(p + INIT_LENGTH_AT, &n, sizeof n);
    if (init_len)
        std::memcpy(p + INIT_DATA_AT, init_data,
                    static_cast<std::size_t>(init_len));
    queue_event_bytes(inp, block, static_cast<int>(total));
    mem_free(block);
    return 0;
}

// Callback of the platform's mouse reader: its events are ready records.
static void
mouse_delivered(void *data, const unsigned char *bytes, int n)
{
    queue_event_bytes(static_cast<term_input *>(data), bytes, n);
}

int
input_start(int std_in, int std_out, int sock_in, int sock_out, int ctl_in,
            const unsigned char *init_data, int init_len)
{
    if (console_input)
        internal_error("input_start: the console is already in use");
    if (init_len < 0 || init_len > INIT_DATA_MAX) {
        report_error("ERROR: initial data too long: %d", init_len);
        return -1;
    }
    int columns, rows;
    if (console_size(ctl_in, &columns, &rows) < 0) {
        report_error("ERROR: could not get terminal size");
        return -1;
    }
    auto *inp = mem_calloc<term_input>();
    if (!inp)
        return -1;
    inp->std_in = std_in;
    inp->std_out = std_out;
    inp->sock_in = sock_in;
    inp->sock_out = sock_out;
    inp->ctl_in = ctl_in;
    inp->owns_console = std_out == console_output_fd();
    inp->timer = -1;
    decoder_init(&inp->decoder, locale_is_utf8(), columns, rows);
    const char *term = std::getenv("TERM");
    if (detect_environment() & ENV_TWIN && term && !std::strcmp(term, "linux"))
        inp->flags |= INPUT_TWIN_MOUSE;
    if (ctl_in >= 0 && tcgetattr(ctl_in, &inp->saved_mode) == 0)
        inp->mode_saved = 1;
    console_input = inp;

    read_keyboard(inp);
    if (sock_in != std_out)
        set_handlers(sock_in, terminal_output_ready, nullptr, input_error, inp);
    watch_console_size(ctl_in, resize_watched, nullptr);
    if (send_initial_block(inp, columns, rows, init_data, init_len) < 0) {
        input_free(inp);
        return -1;
    }
    inp->mouse = mouse_watch_start(ctl_in, mouse_delivered, inp);
    prepare_give_back(inp);
    if (inp->owns_console) {
        remember_title(as_bytes("Zemta"));
        take_title();
        install_console_signals();
    }
    console_take(inp);
    return 0;
}

void
input_free(term_input *inp)
{
    if (inp->owns_console)
        remove_console_signals();
    unwatch_console_size(inp->ctl_in);
    console_give_back(true);
    mouse_watch_stop(inp->mouse);
    for (int fd : {inp->std_in, inp->sock_in, inp->std_out, inp->sock_out})
        if (fd >= 0)
            set_handlers(fd, nullptr, nullptr, nullptr, nullptr);
    if (inp->timer >= 0)
        timer_kill(inp->timer);
    if (inp->out_queue)
        mem_free(inp->out_queue);
    if (inp->command)
        mem_free(inp->command);
    // The terminal's end learns that the console is gone.
    if (inp->sock_out >= 0)
        close(inp->sock_out);
    if (inp->sock_in >= 0 && inp->sock_in != inp->sock_out &&
        inp->sock_in != inp->std_out)
        close(inp->sock_in);
    if (console_input == inp)
        console_input = nullptr;
    mem_free(inp);
}

void
input_free_all()
{
    if (console_input)
        input_free(console_input);
}
