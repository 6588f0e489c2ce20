// tests/terminal/console_demo.cpp: the console terminal on a real terminal.
//
// Opens the master's console terminal, with its input side, and a root
// window that draws a double frame around the screen and, inside it, the
// size and the last event it received. With ZEMTA_DEMO_LOG set, every
// event is also appended to that file, one line each, so that a test can
// check a whole series of keys. Typing q ends it; ! makes an internal
// error. The leak check runs at the end.
//
// Built with the tests and started by them in a pseudo-terminal and in
// tmux; never installed.
#include "core/main.h"
#include "core/select.h"
#include "terminal/kbd.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool quitting;
char last_event[64] = "none";
std::FILE *event_log;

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
        if (ev->x == 'q' && !ev->y && !quitting) {
            quitting = true;
            defer_call(quit_later, win->term);
        }
        if (ev->x == '!' && !ev->y)
            internal_error("demo: internal error on request");
        break;
    case EVENT_MOUSE:
        std::snprintf(last_event, sizeof last_event, "mouse %d %d %d", ev->x,
                      ev->y, static_cast<int>(ev->b));
        break;
    default:
        return;
    }
    if (event_log) {
        std::fprintf(event_log, "%s\n", last_event);
        std::fflush(event_log);
    }
    draw(win->term);
}

void
startup(void *)
{
    if (const char *path = std::getenv("ZEMTA_DEMO_LOG"))
        event_log = std::fopen(path, "a");
    unsigned char *block = str_dup("demo");
    if (open_console_terminal(console_input_fd(), console_output_fd(),
                              console_control_fd(), block, 4, demo_root) < 0) {
        exit_code = EXIT_TERMINAL_FAILED;
        loop_terminate = true;
    }
}

} // namespace

int
main()
{
    event_loop_run(startup, nullptr);
    term_destroy_all();
    run_deferred_calls();
    input_free_all();
    terminal_options_free_all();
    platform_release();
    if (event_log)
        std::fclose(event_log);
    check_leaks();
    return exit_code;
}
