// terminal/kbd.h: the console side of a terminal.
//
// The process that owns a real console runs one term_input: it puts the
// console into raw mode, decodes what the keyboard sends (keys, escape
// sequences, mouse reports, UTF-8) into 16-byte events, and writes them to
// the terminal, through a pipe when the terminal lives in this process or
// through the instance socket when it lives in another. For a terminal of
// another instance it also copies the screen bytes to the console and
// carries out the commands and terminal functions embedded in them.
//
// The console is left as it was found on every way out: input_free, a
// fatal error (fatal_exit_hook), a crash signal, and a stop by the user
// (SIGTSTP restores it and stops; the continuation puts raw mode back and
// has the terminal redraw everything).
//
// Who owns what: the input side owns its record, its queues and the
// descriptors on the terminal's side (sock_out, and sock_in when that is
// another descriptor): input_free closes them, so the other end learns that
// the console is gone. The keyboard and console descriptors stay the
// process's.
//
// An escape sequence may arrive in pieces; a lone ESC becomes KEY_ESC only
// when nothing follows within ESCAPE_TIMEOUT_MS. A sequence the decoder
// does not know is consumed whole and gives no event.
//
// Main thread only. decode_key and decode_key_timeout are pure: they touch
// nothing but the decoder state they are given.
#pragma once

#include "core/select.h"
#include "terminal/terminal.h"

#include <termios.h>

inline constexpr int KEY_BUF_SIZE = 32;
inline constexpr int ESCAPE_TIMEOUT_MS = 200;

// What the decoder keeps between two keys.
struct key_decoder {
    int utf8;        // The console sends UTF-8: decode multi-byte characters.
    int last_button; // Mouse button (or twin button set) held, -1 for none.
    int columns;     // Screen size, to clamp mouse positions into.
    int rows;
    int skipping; // Dropping the rest of a sequence longer than the buffer.
};

// What decode_key found at the front of the buffer.
enum : int {
    DECODED_NOTHING = 0,    // Bytes consumed, no event.
    DECODED_EVENT = 1,      // ev is an event for the terminal.
    DECODED_SIZE_QUERY = 2, // A cursor report: send the console's size.
};

struct key_result {
    int used; // Bytes consumed; 0 when the bytes so far are incomplete.
    int what; // DECODED_*.
    event_wire ev;
};

void decoder_init(key_decoder *d, int utf8, int columns, int rows);
// Decodes at most one key or mouse report from the front of buf (len > 0).
key_result decode_key(key_decoder *d, const unsigned char *buf, int len);
// What the front of buf means when nothing more arrived in time: a lone
// ESC is the Escape key; the lead byte of a cut UTF-8 character is dropped.
key_result decode_key_timeout(key_decoder *d, const unsigned char *buf,
                              int len);
// Whether the locale (LC_ALL, else LC_CTYPE, else LANG) asks for UTF-8,
// by the same rule as the code page of a new terminal type.
bool locale_is_utf8();

struct mouse_reader;

// Bits of term_input's flags.
enum : int {
    INPUT_TWIN_MOUSE = 1, // The text-window-system mouse protocol.
};

// A terminal command being collected from the stream of another instance.
enum : int {
    OUT_TEXT = 0,    // Screen bytes, copied to the console.
    OUT_FLAG = 1,    // After a NUL: the block flag comes next.
    OUT_COMMAND = 2, // The command, up to its NUL.
    OUT_FILE = 3,    // The file name, up to its NUL.
};

struct term_input {
    int std_in;       // Keyboard.
    int std_out;      // Console output.
    int sock_in;      // The terminal's output; std_out when it writes itself.
    int sock_out;     // Events towards the terminal.
    int ctl_in;       // Console control (modes, size); negative if none.
    int owns_console; // std_out is the process's console: title, signals.
    int blocked;      // An external program owns the console.
    int mode_saved;   // saved_mode holds the mode to give back.
    termios saved_mode;
    int flags; // INPUT_*.
    unsigned char key_buf[KEY_BUF_SIZE];
    int key_len;
    int timer;                // Pending escape timer, or -1.
    unsigned char *out_queue; // Event bytes sock_out did not take yet.
    int out_len;
    int failed;  // Writing to the terminal failed: released when deferred.
    int resumed; // The stop handler already redrew after a continuation.
    mouse_reader *mouse;
    int title_saved; // The console's own title is on its title stack.
    key_decoder decoder;
    // The command being read from the terminal's output: its block flag,
    // and the command and file name, each ending in a NUL once complete.
    int out_state; // OUT_*.
    int out_flag;
    unsigned char *command;
    int command_len;
};

// The one console side of this process, or nullptr.
extern term_input *console_input;

// Sets the console up and sends the initial block (with init_len bytes of
// init_data, not taken over); 0, or -1 when nothing could be set up.
int input_start(int std_in, int std_out, int sock_in, int sock_out, int ctl_in,
                const unsigned char *init_data, int init_len);
// Gives the console back and frees the record.
void input_free(term_input *inp);
void input_free_all();
bool input_is_blocked();
// Gives the console to a foreground program and takes it back; unblock is
// -1 when raw mode cannot be set again.
void input_block();
int input_unblock();
// {EVENT_RESIZE, columns, rows} with the console's present size.
void input_send_resize();
// {EVENT_KEY, KEY_CTRL_C}: the user interrupted.
void input_send_interrupt();
// Sends event bytes without blocking; what sock_out does not take now is
// queued and written when it can be.
void queue_event_bytes(term_input *inp, const unsigned char *data, int n);
// Carries out a terminal function: code byte, then its argument.
void input_special(const unsigned char *text);
// Runs a command in a worker: the block (not taken over) is the flag byte,
// the command and the file name, each ending in a NUL; the file, when
// named, is removed afterwards. Flag 1 gives the console to the command
// until it ends.
void input_spawn_command(const unsigned char *block, int len);
// The same, and calls done(data) in the loop once the command has ended
// and the console is back; 0, or -1 (done is never called) when the
// command could not be started.
int input_spawn_command_then(const unsigned char *block, int len,
                             void (*done)(void *data), void *data);
