// terminal/os_dep.h: what depends on the operating system's console.
//
// The console is the terminal the program was started in: descriptor 0 for
// keys and terminal control, descriptor 1 for screen bytes. There are no
// platform threads for the keyboard or the mouse: keys are read from
// descriptor 0 by the event loop, and the terminal's own mouse reports
// arrive with them, so mouse_watch_start gives none and the drawing hooks
// have nothing to hide. The console size comes from the terminal driver and
// its changes from SIGWINCH, which reaches the loop through a self-pipe.
//
// Commands, worker threads and pipes are the platform's process helpers
// (core/process.h), which every layer may use; this header brings them
// along for the console code.
//
// The window title goes out as OSC 2 with every control byte removed; the
// title the terminal had is kept on its own title stack. The clipboard is a
// buffer in this process; a write also hands the text to the terminal as
// OSC 52, and a read asks wl-paste or xclip first when a display is there.
//
// Main thread only.
#pragma once

#include "core/process.h"
#include "core/select.h"
#include "core/ui_text.h"

#include <termios.h>

struct terminal;

// Environment bits of a console, reported to its terminal in the initial
// block. ENV_OS2VIO is never set here: a Linux console has no resizable
// video mode and no system command for new windows.
enum : int {
    ENV_XWIN = 1,   // In a graphical session: DISPLAY, WAYLAND_DISPLAY or
                    // WINDOWID is set.
    ENV_SCREEN = 2, // Inside screen (STY is set).
    ENV_OS2VIO = 4,
    ENV_TMUX = 8,  // Inside tmux (TMUX is set).
    ENV_TWIN = 16, // Under twin (TWDISPLAY is set).
};

// The console's descriptors: 1 for output, 0 for input and control. A
// terminal whose output descriptor is console_output_fd() is the master's
// own console.
int console_output_fd();
int console_input_fd();
int console_control_fd();

// The size of the terminal on fd, from the driver; a zero or failed answer
// is replaced by COLUMNS and LINES, and those by 80 x 24. -1 when an output
// pointer is missing, else 0.
int console_size(int fd, int *columns, int *rows);
// A terminal cannot be told to change its size from here: always -1.
int console_resize(int columns, int rows);

// Calls fn(data) from the loop after the console's size changed; one watch
// at a time, replacing the previous one. fd names the console and is not
// otherwise used: the size change is reported to the whole process.
void watch_console_size(int fd, handler_fn fn, void *data);
void unwatch_console_size(int fd);

// Mouse events come from the terminal's own reports, so there is never a
// reader: the start gives nullptr and the stop accepts it.
struct mouse_reader;
using mouse_event_fn = void (*)(void *data, const unsigned char *bytes, int n);
mouse_reader *mouse_watch_start(int console, mouse_event_fn fn, void *data);
void mouse_watch_stop(mouse_reader *reader);

// Put around every write of screen bytes to the console. No other thread
// draws on a Linux console, so there is nothing to take or hide.
void draw_begin();
void draw_end();

// The clipboard's text as a new string, or nullptr when there is none.
[[nodiscard]] unsigned char *clipboard_read();
void clipboard_write(const unsigned char *text);

// Removes every control (0-31, 127 and 128-159) from a title in place,
// after turning the blank code 1 into a space: a page's title must not be
// able to send escape sequences to the user's terminal. On a UTF-8 console
// (utf8 set) the controls are characters, and bytes that form none go too;
// otherwise they are bytes.
void title_sanitize(unsigned char *title, bool utf8);
// Pushes the terminal's title on its title stack / pops it back.
void console_title_save();
void console_title_restore();
// Sets the window title (sanitised as title_sanitize does, at most 59
// bytes, never half a UTF-8 character); nullptr does nothing.
void console_title_set(const unsigned char *title, bool utf8);

// The environment bits of this process's console.
int detect_environment();

// A way to open the program in a new console window: the menu text, its hot
// key, and the function that runs the command prefix, program and
// parameters joined by single spaces on the terminal's side.
struct new_window_way {
    text_ref text;
    text_ref hot_key;
    void (*open)(terminal *term, const char *program, const char *parameters);
};

// The ways whose needed bits are all in environment, as a new
// nullptr-terminated array that the caller frees with mem_free; nullptr
// when there is none (or memory ran out).
[[nodiscard]] const new_window_way **list_new_window_ways(int environment);

// Turns a saved terminal mode into the program's raw mode: no echo, no line
// editing, no input translation, 8-bit characters, one byte at a time; the
// interrupt keys, the stop of background output and output processing stay.
void make_raw_mode(termios *mode);

// Releases what the layer holds (the resize pipe, the clipboard buffer).
// Called at the end of shutdown.
void platform_release();
