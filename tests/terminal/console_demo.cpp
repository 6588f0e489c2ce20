// tests/terminal/console_demo.cpp: the console terminal on a real terminal.
//
// Opens the master's console terminal with a root window that draws a
// double frame around the screen and, inside it, the size and the last
// event it received. The console's input side is not part of the program
// yet, so this program plays it in the plainest way: raw mode, the initial
// event, a resize event on every size change, and every byte typed as a key
// of its own, undecoded. Typing q ends it; the leak check runs at the end.
//
// Built with the tests and started by them in a pseudo-terminal and in
// tmux; never installed.
#include "core/main.h"
#include "core/select.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_mode;
bool mode_saved;
int events_fd = -1;
bool quitting;
char last_event[64] = "none";

void
send_event(int kind, int x, int y)
{
    event_wire w = {kind, x, y, 0};
    write_all(events_fd, &w, sizeof w);
}

void
send_resize(void *)
{
    int columns, rows;
    console_size(console_control_fd(), &columns, &rows);
    send_event(EVENT_RESIZE, columns, rows);
}

// The initial event with its block: the terminal type, the working
// directory, the environment bits and no data.
void
send_init()
{
    int columns, rows;
    console_size(console_control_fd(), &columns, &rows);
    static unsigned char block[INIT_HEADER_SIZE];
    std::memset(block, 0, sizeof block);
    event_wire w = {EVENT_INIT, columns, rows, 0};
    std::memcpy(block, &w, sizeof w);
    unsigned char *p = block + sizeof w;
    if (const char *term = std::getenv("TERM"))
        std::strncpy(reinterpret_cast<char *>(p), term, TERM_NAME_SIZE);
    if (!getcwd(reinterpret_cast<char *>(p + TERM_NAME_SIZE), TERM_CWD_SIZE))
        p[TERM_NAME_SIZE] = 0;
    std::int32_t env = detect_environment();
    std::memcpy(p + TERM_NAME_SIZE + TERM_CWD_SIZE, &env, sizeof env);
    write_all(events_fd, block, sizeof block);
}

void
keys_ready(void *)
{
    unsigned char buf[64];
    ssize_t n = read(console_input_fd(), buf, sizeof buf);
    if (n <= 0 || quitting) {
        set_handlers(console_input_fd(), nullptr, nullptr, nullptr, nullptr);
        if (n <= 0 && !quitting)
            send_event(EVENT_ABORT, 0, 0);
        return;
    }
    for (ssize_t i = 0; i < n; i++)
        send_event(EVENT_KEY, buf[i], 0);
}

void
draw(terminal *term)
{
    attr_byte attr = make_attr(COLOR_WHITE, COLOR_BLACK);
    term_fill(term, 0, 0, term->width, term->height, make_cell(' ', attr));
    term_draw_frame(term, 0, 0, term->width, term->height, attr, 2);
    char line[96];
    std::snprintf(line, sizeof line, "Zemta console %dx%d", term->width,
                  term->height);
    term_print(term, 2, 1, term->width - 3, as_bytes(line), attr);
    std::snprintf(line, sizeof line, "last event: %s", last_event);
    term_print(term, 2, 2, term->width - 3, as_bytes(line), attr);
    term_set_cursor(term, 2, 3, 2, 3);
}

void
quit_later(void *term)
{
    term_destroy(static_cast<terminal *>(term));
}

void
demo_root(window *win, event *ev, int)
{
    switch (ev->kind) {
    case EVENT_INIT:
        std::snprintf(last_event, sizeof last_event, "init %dx%d %s", ev->x,
                      ev->y, win->term->term_name);
        term_set_title(win->term, as_bytes("Zemta console demo"));
        break;
    case EVENT_RESIZE:
    case EVENT_REDRAW:
        std::snprintf(last_event, sizeof last_event, "%s %dx%d",
                      ev->kind == EVENT_RESIZE ? "resize" : "redraw", ev->x,
                      ev->y);
        break;
    case EVENT_KEY:
        std::snprintf(last_event, sizeof last_event, "key 0x%x %d", ev->x,
                      ev->y);
        if (ev->x == 'q' && !quitting) {
            quitting = true;
            defer_call(quit_later, win->term);
        }
        break;
    case EVENT_MOUSE:
        std::snprintf(last_event, sizeof last_event, "mouse %d %d %d", ev->x,
                      ev->y, static_cast<int>(ev->b));
        break;
    default:
        return;
    }
    draw(win->term);
}

void
startup(void *)
{
    int ctl = console_control_fd();
    if (tcgetattr(ctl, &saved_mode) == 0) {
        termios raw = saved_mode;
        make_raw_mode(&raw);
        mode_saved = tcsetattr(ctl, TCSANOW, &raw) == 0;
    }
    unsigned char *block = str_dup("demo");
    events_fd = open_console_terminal(console_input_fd(), console_output_fd(),
                                      ctl, block, 4, demo_root);
    if (events_fd < 0) {
        exit_code = EXIT_TERMINAL_FAILED;
        loop_terminate = true;
        return;
    }
    console_title_save();
    send_init();
    watch_console_size(ctl, send_resize, nullptr);
    set_handlers(console_input_fd(), keys_ready, nullptr, nullptr, nullptr);
}

} // namespace

int
main()
{
    event_loop_run(startup, nullptr);
    set_handlers(console_input_fd(), nullptr, nullptr, nullptr, nullptr);
    term_destroy_all();
    run_deferred_calls();
    console_title_restore();
    write_all(console_output_fd(), "\033[0m\033[2J\033[1;1H", 14);
    if (mode_saved)
        tcsetattr(console_control_fd(), TCSANOW, &saved_mode);
    terminal_options_free_all();
    platform_release();
    check_leaks();
    return exit_code;
}
